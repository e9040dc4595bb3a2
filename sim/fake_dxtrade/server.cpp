/*
 * Implements FakeDxTradeServer on a Boost.Asio io_context run by one background thread. start()
 * builds the shared ServerState, the optional TLS context and CA file, binds the listener and
 * queues the first accept; each accepted socket becomes a plain or TLS session that answers from
 * the ServerState. Route, script, record and stall calls go straight to the ServerState, and push
 * calls find a channel by index and queue work on it. Faults that touch the listener or timers run
 * on the io thread through run_on_io, and ~Impl stops and joins that thread before anything else
 * is destroyed.
 */
#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <unistd.h>

#include "fake_dxtrade.hpp"
#include "sessions.hpp"
#include "state.hpp"
#include "test_certs.hpp"

namespace halcyx::fake {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

struct FakeDxTradeServer::Impl {
  std::shared_ptr<ServerState> state;
  std::shared_ptr<asio::ssl::context> tls;  // outlives the io_context and its connections
  std::string ca_file;
  asio::io_context ioc;
  tcp::acceptor acceptor{ioc};
  tcp::endpoint endpoint;  // where the server listens, with the port it was given
  std::uint16_t port = 0;
  asio::steady_timer drop_timer{ioc};
  asio::steady_timer refuse_timer{ioc};
  // Read from any thread by accepting(); written on the io thread except once in start().
  std::atomic<bool> accepting{false};
  std::thread thread;

  // Runs f on the server thread and returns once it ran.
  template <class F>
  void run_on_io(F f) {
    // A caller already on the io thread (a route handler calling a fault method) would deadlock
    // waiting on the promise, so f runs inline there.
    if (ioc.get_executor().running_in_this_thread()) {
      f();
      return;
    }
    // f and done are captured by reference; that holds because this thread blocks until the
    // handler has set the value.
    std::promise<void> done;
    asio::post(ioc, [&] {
      f();
      done.set_value();
    });
    done.get_future().wait();
  }

  void set_accepting(bool value) {
    accepting = value;
    state->notify_changed();
  }

  // Opens the listener again after a refusal; while the port is still taken, tries again.
  void listen_again() {
    boost::system::error_code ec;
    // The same open/reuse/bind/listen sequence as start(), on the stored endpoint, so the port
    // stays the one clients already know.
    acceptor.open(endpoint.protocol(), ec);
    if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) acceptor.bind(endpoint, ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
      acceptor.close(ec);
      // Retries every 20 ms, for example while another socket still holds the port; accepting()
      // stays false meanwhile.
      refuse_timer.expires_after(std::chrono::milliseconds(20));
      refuse_timer.async_wait([this](boost::system::error_code wait_ec) {
        if (!wait_ec) listen_again();
      });
      return;
    }
    acceptor.non_blocking(true, ec);  // for drop_all's draining accepts only
    set_accepting(true);
    accept();
  }

  // Cuts every connection; a second round (drop_rest, posted after this one) catches sessions
  // whose accept had completed but whose handler had not run yet.
  void drop_all() {
    // Connections the clients see as open may still wait in the backlog.
    boost::system::error_code ec;
    // With the non-blocking listener each synchronous accept either takes one queued connection or
    // fails, which ends the loop; the loop also stops when the listener is closed.
    while (acceptor.is_open()) {
      tcp::socket pending(ioc);
      acceptor.accept(pending, ec);
      if (ec) break;
      pending.close(ec);
    }
    drop_rest();
  }

  void drop_rest() {
    for (const auto& connection : state->open_connections()) connection->cut();
  }

  void accept() {
    acceptor.async_accept([this](boost::system::error_code ec, tcp::socket socket) {
      if (ec) {
        // Closing the listener (a refusal or ~Impl) aborts the pending accept, and re-arming stops
        // there; any other accept error falls through and accepting goes on.
        if (ec == asio::error::operation_aborted || !acceptor.is_open()) return;
      } else if (tls) {
        start_tls_session(std::move(socket), state, tls);
      } else {
        start_plain_session(std::move(socket), state);
      }
      accept();
    });
  }

  // Stopping the io_context and joining the thread first means no handler runs while members are
  // destroyed; release_held is called only after that.
  ~Impl() {
    ioc.stop();
    if (thread.joinable()) thread.join();
    state->release_held();
    if (!ca_file.empty()) {
      std::error_code ignored;
      std::filesystem::remove(ca_file, ignored);
    }
  }
};

namespace {

// Writes the test CA as PEM to a temp file named by pid and a per-process counter, so two servers
// in one process get -0.pem and then -1.pem.
std::expected<std::string, std::string> write_ca_file(const std::string& pem) {
  static std::atomic<int> counter{0};
  std::error_code ec;
  const auto dir = std::filesystem::temp_directory_path(ec);
  if (ec) return std::unexpected("no temporary directory: " + ec.message());
  const auto path = dir / ("halcyx-fake-ca-" + std::to_string(::getpid()) + "-" +
                           std::to_string(counter++) + ".pem");
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << pem;
  out.close();
  // Checked after close() so that a failure to open, write or flush all give the same error.
  if (!out) return std::unexpected("cannot write " + path.string());
  return path.string();
}

}  // namespace

std::expected<std::unique_ptr<FakeDxTradeServer>, std::string> FakeDxTradeServer::start(
    FakeDxTradeOptions options) {
  try {
    auto impl = std::make_unique<Impl>();
    // tls and the certificate names are copied out before options is moved into the ServerState;
    // later reads go through state->options().
    const bool tls = options.tls;
    const auto names = options.certificate_names;
    impl->state = std::make_shared<ServerState>(std::move(options));
    if (tls) {
      auto certs = make_test_certificates(names);
      if (!certs) return std::unexpected(certs.error());
      auto context = make_server_tls_context(certs->certificate_pem, certs->key_pem);
      if (!context) return std::unexpected(context.error());
      impl->tls = std::move(*context);
      auto file = write_ca_file(certs->ca_pem);
      if (!file) return std::unexpected(file.error());
      impl->ca_file = std::move(*file);
    }
    const auto& o = impl->state->options();
    boost::system::error_code ec;
    const auto address = asio::ip::make_address(o.bind_address, ec);
    if (ec) return std::unexpected("bad bind address " + o.bind_address + ": " + ec.message());
    const tcp::endpoint endpoint(address, o.port);
    impl->acceptor.open(endpoint.protocol(), ec);
    if (!ec) impl->acceptor.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) impl->acceptor.bind(endpoint, ec);
    if (!ec) impl->acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return std::unexpected("cannot listen on " + o.bind_address + ": " + ec.message());
    // With port 0 the kernel chose the port; reading it back gives what port() and base_url()
    // report, and endpoint keeps it so listen_again rebinds the same port.
    impl->port = impl->acceptor.local_endpoint().port();
    impl->endpoint = tcp::endpoint(address, impl->port);
    impl->acceptor.non_blocking(true, ec);  // for drop_all's draining accepts only
    impl->accepting = true;
    // The first accept is queued before the thread starts, so ioc.run() has work and does not
    // return at once.
    impl->accept();
    Impl* raw = impl.get();
    // A raw pointer is enough because ~Impl joins this thread before the Impl is gone.
    impl->thread = std::thread([raw] {
      for (;;) {
        try {
          // run() returns normally only when stopped or out of work, which ends the loop; an
          // exception from a handler is caught and run() is entered again.
          raw->ioc.run();
          return;
        } catch (const std::exception&) {
          // A failing connection must not stop the server; go on serving the others.
        }
      }
    });
    return std::unique_ptr<FakeDxTradeServer>(new FakeDxTradeServer(std::move(impl)));
  } catch (const std::exception& e) {
    return std::unexpected(std::string("fake server start: ") + e.what());
  }
}

FakeDxTradeServer::FakeDxTradeServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
FakeDxTradeServer::~FakeDxTradeServer() = default;

std::uint16_t FakeDxTradeServer::port() const { return impl_->port; }

std::string FakeDxTradeServer::base_url() const {
  const auto& o = impl_->state->options();
  const bool v6 = o.bind_address.find(':') != std::string::npos;
  return std::string(o.tls ? "https://" : "http://") + (v6 ? "[" : "") + o.bind_address +
         (v6 ? "]" : "") + ":" + std::to_string(impl_->port);
}

const std::string& FakeDxTradeServer::ca_file() const { return impl_->ca_file; }
const FakeDxTradeOptions& FakeDxTradeServer::options() const { return impl_->state->options(); }

void FakeDxTradeServer::set_route(std::string method, std::string path, RouteHandler handler) {
  impl_->state->set_route(std::move(method), std::move(path), std::move(handler));
}

void FakeDxTradeServer::set_reply(std::string method, std::string path, FakeReply reply) {
  set_route(std::move(method), std::move(path),
            [reply = std::move(reply)](const RecordedRequest&) { return reply; });
}

void FakeDxTradeServer::clear_route(const std::string& method, const std::string& path) {
  impl_->state->clear_route(method, path);
}

void FakeDxTradeServer::add_push_script(PushScript script) {
  impl_->state->add_push_script(std::move(script));
}

void FakeDxTradeServer::set_default_push_script(PushScript script) {
  impl_->state->set_default_push_script(std::move(script));
}

void FakeDxTradeServer::refuse_push(std::optional<FakeReply> reply) {
  impl_->state->refuse_push(std::move(reply));
}

bool FakeDxTradeServer::push(std::string frame, std::size_t connection) {
  // kLatest picks the newest push connection; true means the frame was queued on the session, and
  // it is written later on the io thread.
  auto channel = impl_->state->channel(connection);
  if (!channel || !channel->is_open()) return false;
  channel->send_text(std::move(frame));
  return true;
}

bool FakeDxTradeServer::close_push(std::size_t connection) {
  auto channel = impl_->state->channel(connection);
  if (!channel || !channel->is_open()) return false;
  channel->send_close();
  return true;
}

bool FakeDxTradeServer::drop_push(std::size_t connection) {
  auto channel = impl_->state->channel(connection);
  if (!channel || !channel->is_open()) return false;
  channel->drop();
  return true;
}

bool FakeDxTradeServer::ping_push(std::string payload, std::size_t connection) {
  auto channel = impl_->state->channel(connection);
  if (!channel || !channel->is_open()) return false;
  channel->send_ping(std::move(payload));
  return true;
}

std::size_t FakeDxTradeServer::push_connection_count() const {
  return impl_->state->push_connection_count();
}

void FakeDxTradeServer::drop_connections() {
  // Two separate posts: sessions whose accept completed before the first round register in
  // handlers queued between the rounds, and the second round cuts those.
  impl_->run_on_io([this] { impl_->drop_all(); });
  impl_->run_on_io([this] { impl_->drop_rest(); });
}

void FakeDxTradeServer::drop_connections_after(std::chrono::milliseconds delay) {
  impl_->run_on_io([this, delay] {
    impl_->drop_timer.expires_after(delay);
    // Re-arming the timer cancels an earlier wait, which then gets an error and does nothing; this
    // is how a later call replaces the pending one.
    impl_->drop_timer.async_wait([impl = impl_.get()](boost::system::error_code ec) {
      if (ec) return;
      impl->drop_all();
      asio::post(impl->ioc, [impl] { impl->drop_rest(); });
    });
  });
}

void FakeDxTradeServer::refuse_connections_for(std::chrono::milliseconds duration) {
  impl_->run_on_io([this, duration] {
    Impl& impl = *impl_;
    // Cancels a pending reopen or rebind retry from an earlier call, so only the latest duration
    // counts.
    impl.refuse_timer.cancel();
    // A zero or negative duration reopens at once, and only if an earlier refusal left the
    // listener closed.
    if (duration <= std::chrono::milliseconds::zero()) {
      if (!impl.acceptor.is_open()) impl.listen_again();
      return;
    }
    if (impl.acceptor.is_open()) {
      boost::system::error_code ignored;
      // Closing aborts the pending async accept, whose handler stops re-arming until listen_again
      // calls accept() again.
      impl.acceptor.close(ignored);
      impl.set_accepting(false);
    }
    impl.refuse_timer.expires_after(duration);
    // impl is captured by reference; the timer and its io_context belong to impl and are stopped
    // before it is destroyed.
    impl.refuse_timer.async_wait([&impl](boost::system::error_code ec) {
      if (!ec) impl.listen_again();
    });
  });
}

void FakeDxTradeServer::set_stalled(bool stalled) { impl_->state->set_stalled(stalled); }

void FakeDxTradeServer::refuse_logins(bool refuse) { impl_->state->refuse_logins(refuse); }

bool FakeDxTradeServer::accepting() const { return impl_->accepting; }

std::vector<RecordedRequest> FakeDxTradeServer::requests() const {
  return impl_->state->requests();
}

std::vector<RecordedRequest> FakeDxTradeServer::requests_to(std::string_view path) const {
  std::vector<RecordedRequest> out;
  for (auto& r : impl_->state->requests()) {
    if (r.path == path) out.push_back(std::move(r));
  }
  return out;
}

std::vector<ClientMessage> FakeDxTradeServer::client_messages() const {
  return impl_->state->client_messages();
}

bool FakeDxTradeServer::wait_until(const std::function<bool()>& condition,
                                   std::chrono::milliseconds timeout) const {
  return impl_->state->wait_until(condition, timeout);
}

bool FakeDxTradeServer::wait_for_requests(std::size_t count,
                                          std::chrono::milliseconds timeout) const {
  return wait_until([&] { return requests().size() >= count; }, timeout);
}

bool FakeDxTradeServer::wait_for_client_messages(std::size_t count,
                                                 std::chrono::milliseconds timeout) const {
  return wait_until([&] { return client_messages().size() >= count; }, timeout);
}

bool FakeDxTradeServer::wait_for_push_connections(std::size_t count,
                                                  std::chrono::milliseconds timeout) const {
  return wait_until([&] { return push_connection_count() >= count; }, timeout);
}

}  // namespace halcyx::fake
