// Private to the WebSocket transport: the Beast connection shared by the plain and TLS units.
// One async read stays pending; every call runs the connection's own io_context on the calling
// thread until its operation completes or its deadline passes, so a read time-out leaves the
// connection usable and writes never race the pending read.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <fmt/format.h>

#include "net/duration_text.hpp"
#include "net/websocket_impl.hpp"

namespace halcyx::net::detail {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;
using Clock = std::chrono::steady_clock;

// Lays the upgrade request out as the caller listed it, keeping the key the client generated.
inline websocket::stream_base::decorator upgrade_decorator(HeaderList headers) {
  return websocket::stream_base::decorator(
      [headers = std::move(headers)](websocket::request_type& req) {
        const std::string key(req[http::field::sec_websocket_key]);
        req.clear();
        bool key_placed = false;
        for (const auto& [name, value] : headers) {
          if (header_name_equals(name, "Sec-WebSocket-Key")) {
            req.insert(name, key);
            key_placed = true;
          } else {
            req.insert(name, value);
          }
        }
        if (!key_placed) req.insert(http::field::sec_websocket_key, key);
      });
}

// Completion state of one operation; handlers hold it by shared pointer so that returning
// early never leaves a handler pointing at a dead frame.
struct OpState {
  bool done = false;
  beast::error_code ec;
};

// Parts holds the io_context and the websocket stream (and whatever the stream needs, such as
// the TLS context), declared in construction order.
template <class Parts>
class BeastWs final : public WsConnection::Impl {
 public:
  Parts parts;

  // A cancel posts the socket's close to the io_context, so it runs on the thread that runs the
  // connection's operations and never races them.
  BeastWs() {
    cancel_state->wake = [this] { asio::post(parts.ioc, [this] { close_socket(); }); };
  }
  ~BeastWs() override {
    cancel_state->detach();
    shutdown();
  }

  // Runs the io_context until `done` or `deadline` (none: no limit); returns `done`.
  bool pump(const bool& done, std::optional<Clock::time_point> deadline) {
    while (!done) {
      parts.ioc.restart();
      const std::size_t n = deadline ? parts.ioc.run_one_until(*deadline) : parts.ioc.run_one();
      if (n == 0 && (parts.ioc.stopped() || (deadline && Clock::now() >= *deadline))) break;
    }
    return done;
  }

  // Runs one async operation to completion under `deadline`; on the deadline the socket is
  // closed so the operation ends. Returns the operation's error.
  template <class Start>
  beast::error_code run(Start&& start, std::optional<Clock::time_point> deadline = {}) {
    auto st = std::make_shared<OpState>();
    start([st](beast::error_code ec, auto&&...) {
      st->done = true;
      st->ec = ec;
    });
    if (!pump(st->done, deadline)) {
      close_socket();
      pump(st->done, Clock::now() + std::chrono::seconds(2));
      if (!st->done) return asio::error::timed_out;
      return st->ec ? st->ec : beast::error_code(asio::error::timed_out);
    }
    return st->ec;
  }

  std::expected<WsMessage, WsError> read(std::chrono::milliseconds timeout) override {
    if (cancel_state->cancelled.load()) return std::unexpected(cancelled());
    if (!open_) return std::unexpected(*final_error_);
    if (!read_pending_ && !read_ready_) {
      read_pending_ = true;
      parts.ws.async_read(buffer_, [this](beast::error_code ec, std::size_t) {
        read_pending_ = false;
        read_ready_ = true;
        read_ec_ = ec;
      });
    }
    pump(read_ready_, Clock::now() + timeout);
    if (!read_ready_) {
      return std::unexpected(WsError{WsError::Kind::Timeout, "read timed out"});
    }
    read_ready_ = false;
    if (cancel_state->cancelled.load()) return std::unexpected(cancelled());
    if (read_ec_) {
      if (read_ec_ == websocket::error::closed) {
        const auto& reason = parts.ws.reason();
        std::string text = "connection closed by the server";
        if (reason.code != websocket::close_code::none) {
          text += fmt::format(" (code {}", static_cast<unsigned>(reason.code));
          if (!reason.reason.empty()) text += ": " + std::string(reason.reason.c_str());
          text += ")";
        }
        return std::unexpected(finish(WsError::Kind::Closed, std::move(text)));
      }
      return std::unexpected(finish(WsError::Kind::Failed, read_ec_.message()));
    }
    WsMessage message{!parts.ws.got_text(), beast::buffers_to_string(buffer_.data())};
    buffer_.consume(buffer_.size());
    return message;
  }

  std::expected<void, WsError> write_text(std::string_view text) override {
    if (cancel_state->cancelled.load()) return std::unexpected(cancelled());
    if (!open_) return std::unexpected(*final_error_);
    parts.ws.text(true);
    const auto deadline = Clock::now() + write_timeout;
    const beast::error_code ec = run(
        [&](auto handler) {
          parts.ws.async_write(asio::buffer(text.data(), text.size()), std::move(handler));
        },
        deadline);
    if (ec) {
      if (Clock::now() >= deadline) {
        return std::unexpected(finish(
            WsError::Kind::Failed, "write timed out after " + seconds_text(this->write_timeout)));
      }
      const auto kind =
          ec == websocket::error::closed ? WsError::Kind::Closed : WsError::Kind::Failed;
      return std::unexpected(finish(kind, ec.message()));
    }
    return {};
  }

  std::expected<void, WsError> close() override {
    if (!open_) return std::unexpected(*final_error_);
    const beast::error_code ec = run(
        [&](auto handler) {
          parts.ws.async_close(websocket::close_reason(websocket::close_code::none),
                               std::move(handler));
        },
        Clock::now() + std::chrono::seconds(2));
    finish(WsError::Kind::Closed, "connection closed by the client");
    shutdown();
    if (ec == asio::error::timed_out) {
      return std::unexpected(WsError{WsError::Kind::Timeout, "no close answer from the server"});
    }
    if (ec && ec != websocket::error::closed && ec != asio::error::operation_aborted) {
      return std::unexpected(WsError{WsError::Kind::Failed, ec.message()});
    }
    return {};
  }

  bool is_open() const override { return open_; }

  // Ends the connection for good: later calls return `error`.
  WsError finish(WsError::Kind kind, std::string text) {
    if (open_) {
      open_ = false;
      final_error_ = WsError{kind == WsError::Kind::Closed ? kind : WsError::Kind::Failed, text};
    }
    return WsError{kind, std::move(text)};
  }

  // The end of a cancelled connection: closed for good, later calls say so too.
  WsError cancelled() {
    close_socket();
    finish(WsError::Kind::Closed, "connection closed by the client");
    return WsError{WsError::Kind::Cancelled, "read cancelled"};
  }

  void close_socket() {
    beast::error_code ignored;
    beast::get_lowest_layer(parts.ws).socket().close(ignored);
  }

  // Closes the socket and lets every pending handler finish before the members go.
  void shutdown() {
    close_socket();
    parts.ioc.restart();
    parts.ioc.run_for(std::chrono::seconds(2));
  }

 private:
  beast::flat_buffer buffer_;
  bool read_pending_ = false;
  bool read_ready_ = false;
  beast::error_code read_ec_;
  bool open_ = true;
  std::optional<WsError> final_error_;
};

inline WsError connect_error(std::string_view step, const beast::error_code& ec) {
  return WsError{WsError::Kind::Connect, fmt::format("{}: {}", step, ec.message())};
}

// Resolves and connects the lowest layer of `conn` under its expiry.
template <class Conn>
std::expected<void, WsError> connect_tcp(Conn& conn, const WsTarget& target,
                                         const WsOptions& options) {
  auto& tcp = beast::get_lowest_layer(conn.parts.ws);
  beast::error_code ec;
  asio::ip::tcp::resolver resolver(conn.parts.ioc);
  const auto results = resolver.resolve(target.host, target.port, ec);
  if (ec) return std::unexpected(connect_error("resolve " + target.host, ec));
  tcp.expires_after(options.connect_timeout);
  ec = conn.run([&](auto handler) {
    tcp.async_connect(results,
                      [h = std::move(handler)](beast::error_code e, auto&&) mutable { h(e); });
  });
  if (ec) return std::unexpected(connect_error("connect", ec));
  return {};
}

// Sends the caller's upgrade request and checks the answer; turns expiry off afterwards.
template <class Conn>
std::expected<void, WsError> upgrade(Conn& conn, const WsTarget& target,
                                     const HeaderList& headers) {
  auto& ws = conn.parts.ws;
  ws.set_option(upgrade_decorator(headers));
  auto response = std::make_shared<websocket::response_type>();
  const beast::error_code ec = conn.run([&](auto handler) {
    ws.async_handshake(*response, target.host + ":" + target.port, target.target,
                       std::move(handler));
  });
  if (ec) {
    if (ec == websocket::error::upgrade_declined) {
      return std::unexpected(WsError{
          WsError::Kind::Connect, fmt::format("upgrade refused: HTTP {} {}", response->result_int(),
                                              std::string(response->reason()))});
    }
    return std::unexpected(connect_error("upgrade", ec));
  }
  beast::get_lowest_layer(ws).expires_never();
  return {};
}

}  // namespace halcyx::net::detail
