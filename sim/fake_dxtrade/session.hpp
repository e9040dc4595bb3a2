// Private to the fake server: one client connection, HTTP with keep-alive until a push channel
// upgrade turns it into a WebSocket session. Templated on the stream (plain or TLS).
#pragma once

#include <algorithm>
#include <atomic>
#include <deque>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/post.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "state.hpp"

namespace halcyx::fake {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;

// Runs the stream's own opening step (the TLS handshake; nothing for plain TCP), then `next`.
template <class Stream>
struct Opening {
  // Called by HttpSession::start before the first read; next receives the opening step's error
  // code, and reading starts only when it is clear.
  template <class Next>
  static void run(Stream& stream, Next next);
};

// Serves one accepted push connection: frames from the script and from the send calls are queued
// and written one at a time on the stream's executor, while a read loop records every client
// message in the ServerState.
template <class Stream>
class PushSession final : public PushChannel,
                          public std::enable_shared_from_this<PushSession<Stream>> {
 public:
  PushSession(Stream&& stream, std::shared_ptr<ServerState> state)
      : ws_(std::move(stream)), state_(std::move(state)) {}

  // Must run on a session owned by a shared_ptr, as weak_from_this and shared_from_this need that.
  // Registering first gives index_ its number and makes the channel addressable before the
  // handshake ends; script frames queued here wait in write_next until accepted_ is set.
  void start(http::request<http::string_body> request, PushScript script) {
    index_ = state_->register_push(this->weak_from_this());
    for (auto& frame : script.frames) queue_.push_back({Out::Text, std::move(frame)});
    if (script.close_after) queue_.push_back({Out::Close, {}});
    if (script.drop_after) queue_.push_back({Out::Drop, {}});
    request_ = std::move(request);
    ws_.control_callback(
        [weak = this->weak_from_this()](websocket::frame_type kind, beast::string_view payload) {
          auto self = weak.lock();
          if (!self || kind != websocket::frame_type::pong) return;
          self->state_->record_message(
              ClientMessage{self->index_, ClientMessage::Kind::Pong, std::string(payload), false});
        });
    ws_.async_accept(request_, [self = this->shared_from_this()](beast::error_code ec) {
      // A failed handshake marks the channel closed; the queued frames are never sent and the
      // session ends with its last pointer.
      if (ec) {
        self->open_ = false;
        return;
      }
      self->accepted_ = true;
      self->read();
      self->write_next();
    });
  }

  // Callable from any thread: each posts to the stream's executor, so the queue and every flag
  // except open_ change only there.
  void send_text(std::string frame) override { post({Out::Text, std::move(frame)}); }
  void send_close() override { post({Out::Close, {}}); }
  void drop() override { post({Out::Drop, {}}); }
  void send_ping(std::string payload) override { post({Out::Ping, std::move(payload)}); }
  bool is_open() const override { return open_; }
  // A write in flight ends with an error and takes its frame off the queue itself.
  void cut() override {
    // Called on the io thread by drop_rest; the pending read and any write then fail, and their
    // handlers mark the channel closed.
    open_ = false;
    beast::error_code ignored;
    beast::get_lowest_layer(ws_).socket().shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
    beast::get_lowest_layer(ws_).socket().close(ignored);
  }

 private:
  struct Out {
    enum Kind { Text, Ping, Close, Drop } kind;
    std::string data;
  };

  void post(Out out) {
    asio::post(ws_.get_executor(), [self = this->shared_from_this(), out = std::move(out)] {
      self->queue_.push_back(std::move(out));
      self->write_next();
    });
  }

  void write_next() {
    // One outstanding write at a time; before the handshake, while held or once closed, frames
    // stay queued, and an empty queue ends the chain until the next post.
    if (!accepted_ || writing_ || held_ || queue_.empty() || !open_) return;
    auto self = this->shared_from_this();
    // A stalled server sends nothing; the queue goes out when the stall ends.
    held_ = state_->hold_while_stalled([self, executor = ws_.get_executor()] {
      asio::post(executor, [self] {
        self->held_ = false;
        self->write_next();
      });
    });
    if (held_) return;
    // A reference to the deque's front stays valid while later frames are pushed at the back, so
    // out.data backs the async write until its handler pops it.
    Out& out = queue_.front();
    switch (out.kind) {
      case Out::Text:
        writing_ = true;
        ws_.text(true);
        ws_.async_write(asio::buffer(out.data), [self](beast::error_code ec, std::size_t) {
          self->writing_ = false;
          self->queue_.pop_front();
          if (ec) {
            self->open_ = false;
            return;
          }
          self->write_next();
        });
        break;
      case Out::Ping:
        writing_ = true;
        // ping_data holds at most 125 bytes, so a longer payload is cut: a 200-byte payload sends
        // its first 125.
        ping_payload_.assign(out.data.data(),
                             std::min<std::size_t>(out.data.size(), ping_payload_.max_size()));
        ws_.async_ping(ping_payload_, [self](beast::error_code ec) {
          self->writing_ = false;
          self->queue_.pop_front();
          if (ec) {
            self->open_ = false;
            return;
          }
          self->write_next();
        });
        break;
      case Out::Close:
        writing_ = true;
        // After the close handshake the queue is dropped and open_ is false, so frames posted
        // later are discarded by the guard in write_next.
        closing_ = true;
        ws_.async_close(websocket::close_code::normal, [self](beast::error_code) {
          self->writing_ = false;
          self->open_ = false;
          self->queue_.clear();
        });
        break;
      case Out::Drop: {
        // The connection is cut without a close frame; writing_ is false here, so no write is in
        // flight to clean up.
        open_ = false;
        queue_.clear();
        beast::error_code ignored;
        beast::get_lowest_layer(ws_).socket().shutdown(asio::ip::tcp::socket::shutdown_both,
                                                       ignored);
        beast::get_lowest_layer(ws_).socket().close(ignored);
        break;
      }
    }
  }

  void read() {
    ws_.async_read(buffer_, [self = this->shared_from_this()](beast::error_code ec, std::size_t) {
      // A close answering our own close frame is not the client's message.
      if (ec == websocket::error::closed && !self->closing_) {
        // The reason from the client's close frame; close_has_code tells an empty reason sent
        // without a code from one that carried a code.
        const auto& reason = self->ws_.reason();
        self->state_->record_message(ClientMessage{self->index_, ClientMessage::Kind::Close,
                                                   std::string(reason.reason.c_str()),
                                                   reason.code != websocket::close_code::none});
      }
      if (ec) {
        self->open_ = false;
        return;
      }
      const auto kind =
          self->ws_.got_text() ? ClientMessage::Kind::Text : ClientMessage::Kind::Binary;
      self->state_->record_message(
          ClientMessage{self->index_, kind, beast::buffers_to_string(self->buffer_.data()), false});
      self->buffer_.consume(self->buffer_.size());
      self->read();
    });
  }

  websocket::stream<Stream> ws_;
  std::shared_ptr<ServerState> state_;
  http::request<http::string_body> request_;
  beast::flat_buffer buffer_;
  std::deque<Out> queue_;
  websocket::ping_data ping_payload_;
  std::size_t index_ = 0;
  bool accepted_ = false;
  bool writing_ = false;
  bool held_ = false;  // waiting for a stall to end
  bool closing_ = false;
  // Atomic because is_open() is read from other threads through the public push calls.
  std::atomic<bool> open_{true};
};

// Serves HTTP on one accepted connection: reads a request, records it, answers it from the
// ServerState and reads again while keep-alive holds; an accepted push upgrade hands the stream to
// a PushSession.
template <class Stream>
class HttpSession final : public Cuttable,
                          public std::enable_shared_from_this<HttpSession<Stream>> {
 public:
  HttpSession(Stream&& stream, std::shared_ptr<ServerState> state)
      : stream_(std::move(stream)),
        state_(std::move(state)),
        connection_(state_->next_connection_id()) {}

  void start() {
    // Registered before the opening step, so a drop also cuts connections still in their TLS
    // handshake.
    state_->register_http(this->weak_from_this());
    Opening<Stream>::run(stream_, [self = this->shared_from_this()](beast::error_code ec) {
      if (!ec) self->read();
    });
  }

  void cut() override {
    // After the handover stream_ is moved from; the push session has its own cut().
    if (handed_over_) return;
    beast::error_code ignored;
    auto& socket = beast::get_lowest_layer(stream_).socket();
    socket.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
    socket.close(ignored);
  }

 private:
  void read() {
    // A fresh parser per request, since a request_parser serves one message; a body over
    // kBodyLimit (67,108,864 bytes) fails the read, and any read error ends the session without a
    // reply.
    parser_.emplace();
    parser_->body_limit(kBodyLimit);
    http::async_read(stream_, buffer_, *parser_,
                     [self = this->shared_from_this()](beast::error_code ec, std::size_t) {
                       if (ec) return;
                       self->request_ = self->parser_->release();
                       self->on_request();
                     });
  }

  void on_request() {
    RecordedRequest recorded;
    recorded.method = std::string(request_.method_string());
    recorded.target = std::string(request_.target());
    for (const auto& field : request_) {
      recorded.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    }
    recorded.body = request_.body();
    recorded.upgrade = websocket::is_upgrade(request_);
    recorded.connection = connection_;
    complete_request(recorded);
    state_->record_request(recorded);

    // A stalled server has read the request but answers it only when the stall ends.
    auto resume = [self = this->shared_from_this(), executor = stream_.get_executor(),
                   recorded]() mutable {
      asio::post(executor, [self, recorded = std::move(recorded)] { self->answer(recorded); });
    };
    if (state_->hold_while_stalled(std::move(resume))) return;
    answer(recorded);
  }

  void answer(const RecordedRequest& recorded) {
    WireReply reply;
    // Only an upgrade on push_path becomes a push session; an upgrade to any other path is
    // answered like a plain request.
    if (recorded.upgrade && recorded.path == state_->options().push_path) {
      UpgradeDecision decision = state_->answer_upgrade();
      if (decision.accept) {
        // The push session takes the stream (and any bytes already buffered are none: the
        // client waits for the 101 before it sends frames).
        handed_over_ = true;
        auto push = std::make_shared<PushSession<Stream>>(std::move(stream_), state_);
        push->start(std::move(request_), std::move(decision.script));
        return;
      }
      reply = std::move(decision.refusal);
    } else {
      reply = state_->answer_http(recorded);
    }
    write(std::move(reply));
  }

  void write(WireReply reply) {
    // Held in a shared_ptr that the handler captures, so it outlives async_write.
    auto response = std::make_shared<http::response<http::string_body>>();
    response->result(static_cast<unsigned>(reply.status));
    response->version(request_.version());
    for (const auto& [name, value] : reply.headers) response->insert(name, value);
    response->body() = std::move(reply.body);
    response->keep_alive(request_.keep_alive());
    response->prepare_payload();
    http::async_write(
        stream_, *response,
        [self = this->shared_from_this(), response](beast::error_code ec, std::size_t) {
          if (ec) return;
          // Without keep-alive only the send side is shut and no further read starts, so the
          // session ends with its last handler.
          if (!response->keep_alive()) {
            beast::error_code ignored;
            beast::get_lowest_layer(self->stream_)
                .socket()
                .shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
            return;
          }
          self->read();
        });
  }

  Stream stream_;
  std::shared_ptr<ServerState> state_;
  std::size_t connection_;
  bool handed_over_ = false;  // the stream went to a push session
  static constexpr std::uint64_t kBodyLimit = 64 * 1024 * 1024;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  http::request<http::string_body> request_;
};

}  // namespace halcyx::fake
