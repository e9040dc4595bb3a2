/*
 * Connects to the gateway and runs a background reader that routes each decoded inbound message to
 * the requests waiting for it. connect() opens the socket, sends the handshake, checks the server
 * version and sends the start message. It then waits until both the managed accounts and the next
 * valid order id have arrived; other messages seen meanwhile are kept for the reader to replay
 * first. A shared Core then holds the socket and routing tables under one mutex. The reader thread
 * dispatches into those tables, and each Client call registers a route, sends its request and
 * returns a Sequence whose cancel callback holds Core only weakly. When reading stops, every route
 * is closed with the reason and later sends fail.
 */
#include "tws/client.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <map>
#include <mutex>
#include <unordered_map>

#include "tws/decoder.hpp"
#include "tws/encoder.hpp"
#include "tws/wire.hpp"

namespace tws {

namespace {

using Clock = std::chrono::steady_clock;

// Copies strerror's text into a std::string right away, so the message does not depend on a later
// strerror call.
std::string errno_text(int err) { return std::strerror(err); }

// Owns a socket descriptor until it is handed over.
class UniqueFd {
 public:
  // Move-only owner of a descriptor: the user-declared move members implicitly delete copying, so
  // no descriptor is closed twice. -1 means nothing is owned.
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  // The old descriptor is closed before the other is taken. The self-check keeps a self-move from
  // closing the descriptor it is about to keep.
  UniqueFd& operator=(UniqueFd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  ~UniqueFd() { reset(); }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  [[nodiscard]] int get() const { return fd_; }
  // Hands the descriptor out without closing it and leaves this owner at -1.
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_ = -1;
};

// Returns 0 once the deadline has passed. Unlike the helper in socket.cpp, it has no upper cap.
int remaining_ms(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return static_cast<int>(std::max<std::int64_t>(0, left.count()));
}

// Blocking send loop with no timeout of its own. It relies on open_socket having restored blocking
// mode, and it returns only when every byte has left, on a reset, or on another error. A partial
// send just advances the view.
std::expected<void, Error> send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      if (err == EPIPE || err == ECONNRESET) {
        return std::unexpected(
            Error(ErrorKind::ConnectionReset, "connection reset by the gateway while sending"));
      }
      return std::unexpected(Error(ErrorKind::Io, "sending to the gateway failed: " + errno_text(err)));
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// Same connect strategy as tcp_connect, except the descriptor lives in a UniqueFd, so every
// continue and every error return closes it. Messages use the caller's address text, and
// ECONNREFUSED gets its own ConnectionRefused kind. The deadline starts after name resolution, so
// resolution time is not counted against the timeout.
std::expected<UniqueFd, Error> open_socket(const GatewayAddress& addr, std::string_view address,
                                           std::chrono::milliseconds timeout) {
  const std::string where(address);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const std::string port = std::to_string(addr.port);
  if (int rc = ::getaddrinfo(addr.host.c_str(), port.c_str(), &hints, &found); rc != 0) {
    return std::unexpected(Error(ErrorKind::Io, "cannot resolve gateway host \"" + addr.host +
                                                    "\": " + ::gai_strerror(rc)));
  }
  const auto deadline = Clock::now() + timeout;
  // This starting value is returned as-is only when getaddrinfo yields no address at all.
  Error last(ErrorKind::Io, "cannot connect to " + where + ": no address to connect to");
  for (addrinfo* ai = found; ai != nullptr; ai = ai->ai_next) {
    UniqueFd fd(::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol));
    if (fd.get() < 0) {
      last = Error(ErrorKind::Io, "cannot create a socket: " + errno_text(errno));
      continue;
    }
    const int flags = ::fcntl(fd.get(), F_GETFL, 0);
    ::fcntl(fd.get(), F_SETFL, flags | O_NONBLOCK);
    int err = 0;
    if (::connect(fd.get(), ai->ai_addr, ai->ai_addrlen) != 0) {
      err = errno;
      if (err == EINPROGRESS) {
        pollfd p{fd.get(), POLLOUT, 0};
        int rc = 0;
        do {
          rc = ::poll(&p, 1, remaining_ms(deadline));
        } while (rc < 0 && errno == EINTR);
        // continue destroys fd, which closes this socket before the next address is tried.
        if (rc == 0) {
          last = Error(ErrorKind::Timeout, "cannot connect to " + where + ": timed out after " +
                                               std::to_string(timeout.count()) + " ms");
          continue;
        }
        socklen_t len = sizeof err;
        ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &len);
      }
    }
    if (err != 0) {
      last = Error(err == ECONNREFUSED ? ErrorKind::ConnectionRefused : ErrorKind::Io,
                   "cannot connect to " + where + ": " + errno_text(err));
      continue;
    }
    ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
    int one = 1;
    ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    ::freeaddrinfo(found);
    return fd;
  }
  ::freeaddrinfo(found);
  return std::unexpected(last);
}

// Reads the handshake's frames with one overall deadline.
class HandshakeReader {
 public:
  // deadline bounds the whole handshake; limit is only the figure quoted in the timeout message.
  HandshakeReader(int fd, Clock::time_point deadline, std::chrono::milliseconds limit)
      : fd_(fd), deadline_(deadline), limit_(limit) {}

  // Returns the next complete frame body. More bytes are read, in 16 KiB chunks, only when buffer_
  // holds no complete frame. An oversize announced length ends the handshake with a Protocol
  // error.
  std::expected<std::string_view, Error> next_frame() {
    for (;;) {
      FrameView f = buffer_.next();
      if (f.status == FrameStatus::Frame) return f.body;
      if (f.status == FrameStatus::TooLarge) {
        return std::unexpected(Error(ErrorKind::Protocol,
                                     "the gateway announced a message of " +
                                         std::to_string(f.length) + " bytes during the handshake"));
      }
      char chunk[16384];
      pollfd p{fd_, POLLIN, 0};
      int rc = 0;
      do {
        rc = ::poll(&p, 1, remaining_ms(deadline_));
      } while (rc < 0 && errno == EINTR);
      // rc == 0 means the single handshake deadline has passed, however many frames were read
      // before.
      if (rc == 0) {
        return std::unexpected(Error(
            ErrorKind::Timeout, "the gateway did not complete the handshake within " +
                                    std::to_string(limit_.count()) +
                                    " ms (is the API connection waiting to be accepted in TWS?)"));
      }
      const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
      if (n > 0) {
        buffer_.append(std::string_view(chunk, static_cast<std::size_t>(n)));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      // recv returned 0: the peer closed the connection cleanly before the handshake finished.
      if (n == 0) {
        return std::unexpected(Error(
            ErrorKind::ConnectionReset,
            "the gateway closed the connection during the handshake (failed to fill whole buffer)"));
      }
      const int err = errno;
      if (err == ECONNRESET) {
        return std::unexpected(
            Error(ErrorKind::ConnectionReset, "connection reset by the gateway during the handshake"));
      }
      return std::unexpected(
          Error(ErrorKind::Io, "reading the gateway's handshake failed: " + errno_text(err)));
    }
  }

  // Moves out the bytes already read past the last handshake frame, so the reader thread resumes
  // exactly where the handshake stopped. Call it only after the last next_frame().
  FrameBuffer take_buffer() { return std::move(buffer_); }

 private:
  int fd_;
  Clock::time_point deadline_;
  std::chrono::milliseconds limit_;
  FrameBuffer buffer_;
};

// End predicates for QueueRoute, which mark the event that completes a request. Account summary,
// positions and PnL never end on an event, so they last until cancelled or until the connection
// closes. Open orders end on OpenOrderEnd, details on ContractDataEnd, and symbols on their single
// SymbolSamples.
bool ends_account_summary(const AccountSummaryEvent&) { return false; }
bool ends_positions(const PositionEvent&) { return false; }
bool ends_open_orders(const OpenOrdersEvent& e) {
  return std::holds_alternative<OpenOrderEnd>(e);
}
bool ends_pnl(const PnlEvent&) { return false; }
// A cancel follows its order's status until one of four final statuses arrives. For example,
// PreSubmitted keeps it open, while Cancelled or Filled ends it.
bool ends_cancel(const CancelEvent& e) {
  if (const auto* s = std::get_if<OrderStatus>(&e)) {
    return s->status == "Cancelled" || s->status == "ApiCancelled" || s->status == "Filled" ||
           s->status == "Inactive";
  }
  return false;
}
bool ends_details(const DetailsEvent& e) { return std::holds_alternative<ContractDataEnd>(e); }
bool ends_symbols(const SymbolsEvent& e) { return std::holds_alternative<SymbolSamples>(e); }

}  // namespace

namespace detail {

// The connection's shared state: socket, routing tables and counters. The reader thread and
// every request hold it; sequences only refer to it weakly.
class Core {
 public:
  // Takes ownership of the socket and the handshake's results. next_order_id seeds the atomic
  // counter that Client::next_order_id hands out.
  Core(UniqueFd fd, int client_id, int server_version, std::string connection_time,
       std::vector<std::string> accounts, int next_order_id)
      : fd_(std::move(fd)),
        client_id_(client_id),
        server_version_(server_version),
        connection_time_(std::move(connection_time)),
        accounts_(std::move(accounts)),
        next_order_id_(next_order_id) {}

  // closed_ is checked under mu_, but the write happens under write_mu_ only, so a slow write
  // never holds up dispatch. write_mu_ keeps frames sent from different threads from interleaving.
  std::expected<void, Error> send(std::string_view bytes) {
    {
      std::lock_guard lock(mu_);
      if (closed_) return std::unexpected(closed_error_locked());
    }
    std::lock_guard wlock(write_mu_);
    return send_all(fd_.get(), bytes);
  }

  // The flag is set before the shutdown, so the reader, woken when recv returns, reports
  // Disconnected rather than a gateway close. The descriptor itself is closed only when Core is
  // destroyed.
  void shutdown() {
    shutting_down_.store(true);
    ::shutdown(fd_.get(), SHUT_RDWR);
  }

  // Runs on the reader thread. It first replays the messages kept during connect, then drains
  // every complete frame before each recv, so a buffered message never waits for new bytes. It
  // leaves the loop only on an oversize frame or when recv ends or fails, and in every case it
  // calls close_all with the reason.
  void run_reader(FrameBuffer buffer, std::vector<std::string> early) {
    for (const auto& body : early) dispatch_body(body);
    Error reason;
    std::vector<char> chunk(65536);
    for (;;) {
      bool fatal = false;
      for (;;) {
        FrameView f = buffer.next();
        if (f.status == FrameStatus::NeedMore) break;
        // An oversize announced length ends the stream: both directions are shut down and the
        // outer loop stops.
        if (f.status == FrameStatus::TooLarge) {
          reason = Error(ErrorKind::Protocol, "the gateway announced a message of " +
                                                  std::to_string(f.length) +
                                                  " bytes, above the limit of " +
                                                  std::to_string(kMaxMessageSize) + " bytes");
          ::shutdown(fd_.get(), SHUT_RDWR);
          fatal = true;
          break;
        }
        dispatch_body(f.body);
      }
      if (fatal) break;
      const ssize_t n = ::recv(fd_.get(), chunk.data(), chunk.size(), 0);
      if (n > 0) {
        buffer.append(std::string_view(chunk.data(), static_cast<std::size_t>(n)));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      // shutting_down_ is checked first, so a close started by the client is reported as
      // Disconnected whatever recv returned.
      const int err = n < 0 ? errno : 0;
      if (shutting_down_.load()) {
        reason = Error(ErrorKind::Disconnected, "the client closed the connection");
      } else if (n == 0) {
        reason = Error(ErrorKind::ConnectionReset, "the gateway closed the connection");
      } else if (err == ECONNRESET) {
        reason = Error(ErrorKind::ConnectionReset, "connection reset by the gateway");
      } else {
        reason = Error(ErrorKind::Io, "reading from the gateway failed: " + errno_text(err));
      }
      break;
    }
    close_all(reason);
  }

  void dispatch_body(std::string_view body) {
    // A message that fails to decode is dropped here without affecting later frames.
    auto msg = decode_message(body);
    // A message that cannot be read is skipped: the framing keeps the stream in step.
    if (msg) dispatch(*msg);
  }

  // All routing happens under mu_, so registrations and cancellations always see a consistent
  // table. An error whose id matches a request goes only to that request. Any other error with a
  // non-negative id goes to cancel routes for that order id, to the open-orders request and to
  // every update listener. Errors with a negative id go only to update listeners.
  void dispatch(const Inbound& msg) {
    std::lock_guard lock(mu_);
    if (const auto* e = std::get_if<ErrorMessage>(&msg)) {
      bool for_request = false;
      if (e->id >= 0) {
        if (auto it = by_req_.find(e->id); it != by_req_.end()) {
          for_request = true;
          if (it->second->deliver(msg)) by_req_.erase(it);
        }
        if (!for_request) {
          deliver_by_order(e->id, msg);
          if (open_orders_) open_orders_->deliver(msg);
        }
      }
      if (!for_request) deliver_updates(msg);
    } else if (const auto* s = std::get_if<OrderStatus>(&msg)) {
      if (open_orders_) open_orders_->deliver(msg);
      deliver_by_order(s->orderId, msg);
      deliver_updates(msg);
    } else if (std::holds_alternative<OpenOrder>(msg)) {
      if (open_orders_) open_orders_->deliver(msg);
      deliver_updates(msg);
    } else if (std::holds_alternative<OpenOrderEnd>(msg)) {
      // OpenOrderEnd completes the current open-orders request. Its route is dropped, and a caller
      // blocked in all_open_orders may take the slot.
      if (open_orders_) {
        open_orders_->deliver(msg);
        open_orders_.reset();
      }
      if (open_orders_busy_) {
        open_orders_busy_ = false;
        slot_cv_.notify_all();
      }
    } else if (std::holds_alternative<Position>(msg)) {
      if (positions_) positions_->deliver(msg);
    } else if (std::holds_alternative<PositionEnd>(msg)) {
      if (positions_) positions_->deliver(msg);
      // Unlike open orders, the positions route stays installed after PositionEnd, so later
      // position messages still reach it. Only the busy flag is released.
      if (positions_busy_) {
        positions_busy_ = false;
        slot_cv_.notify_all();
      }
    } else if (const auto* n = std::get_if<NextValidId>(&msg)) {
      // Only raises the counter, never lowers it. For example, if the current value is 105 and 100
      // is received, it stays 105. compare_exchange_weak reloads current on failure, so the loop
      // retries against any concurrent next_order_id() call.
      int current = next_order_id_.load();
      while (n->orderId > current && !next_order_id_.compare_exchange_weak(current, n->orderId)) {
      }
    } else if (const auto* a = std::get_if<ManagedAccounts>(&msg)) {
      accounts_ = a->accounts;
    } else if (const auto* x = std::get_if<Execution>(&msg)) {
      // An execution whose reqId matches a request goes only there; otherwise every update
      // listener receives it.
      if (!deliver_by_req(x->reqId, msg)) deliver_updates(msg);
    } else if (std::holds_alternative<CommissionReport>(msg)) {
      deliver_updates(msg);
    } else if (const auto* i = std::get_if<AccountSummaryItem>(&msg)) {
      deliver_by_req(i->reqId, msg);
    } else if (const auto* ae = std::get_if<AccountSummaryEnd>(&msg)) {
      deliver_by_req(ae->reqId, msg);
    } else if (const auto* p = std::get_if<PnL>(&msg)) {
      deliver_by_req(p->reqId, msg);
    } else if (const auto* cd = std::get_if<ContractData>(&msg)) {
      deliver_by_req(cd->reqId, msg);
    } else if (const auto* ce = std::get_if<ContractDataEnd>(&msg)) {
      deliver_by_req(ce->reqId, msg);
    } else if (const auto* ss = std::get_if<SymbolSamples>(&msg)) {
      deliver_by_req(ss->reqId, msg);
    } else if (const auto* ee = std::get_if<ExecDetailsEnd>(&msg)) {
      deliver_by_req(ee->reqId, msg);
    }
  }

  // Runs once the reader stops. It marks the connection closed, closes every route with the reason
  // and empties all tables. It then wakes every thread blocked on a busy slot so each sees closed_
  // and fails.
  void close_all(const Error& reason) {
    std::lock_guard lock(mu_);
    closed_ = true;
    close_reason_ = reason;
    for (auto& [id, r] : by_req_) r->close(reason);
    for (auto& [id, r] : by_order_) r->close(reason);
    for (auto& r : updates_) r->close(reason);
    if (positions_) positions_->close(reason);
    if (open_orders_) open_orders_->close(reason);
    by_req_.clear();
    by_order_.clear();
    updates_.clear();
    positions_.reset();
    open_orders_.reset();
    positions_busy_ = false;
    open_orders_busy_ = false;
    slot_cv_.notify_all();
  }

  // Requires mu_ to be held. ConnectionReset is kept so callers can recognise a gateway reset;
  // every other kind becomes Disconnected. The message gets a prefix in both cases.
  Error closed_error_locked() const {
    Error e = close_reason_.value_or(Error(ErrorKind::Disconnected, "not connected"));
    e.message = "not connected to the gateway: " + e.message;
    if (e.kind != ErrorKind::ConnectionReset) e.kind = ErrorKind::Disconnected;
    return e;
  }

  // ---- registration; all under mu_ ----

  template <class Event>
  std::expected<Sequence<Event>, Error> by_request(const std::shared_ptr<Core>& self, int req_id,
                                                   typename QueueRoute<Event>::EndsFn ends,
                                                   std::string request, std::string cancel_msg) {
    // The route is registered before the request is sent, so a reply arriving right after the send
    // already finds it; if the send fails the entry is removed again. on_cancel holds Core weakly
    // and erases the entry. It sends cancel_msg only if the entry was still present, so a request
    // that already ended sends nothing. An empty cancel_msg never sends anything.
    auto route = std::make_shared<QueueRoute<Event>>(ends);
    {
      std::lock_guard lock(mu_);
      if (closed_) return std::unexpected(closed_error_locked());
      by_req_[req_id] = route;
    }
    std::weak_ptr<Core> weak = self;
    auto on_cancel = [weak, req_id, cancel_msg = std::move(cancel_msg)] {
      auto core = weak.lock();
      if (!core) return;
      bool active = false;
      {
        std::lock_guard lock(core->mu_);
        active = core->by_req_.erase(req_id) > 0;
      }
      if (active && !cancel_msg.empty()) (void)core->send(cancel_msg);
    };
    if (auto sent = send(request); !sent) {
      std::lock_guard lock(mu_);
      by_req_.erase(req_id);
      return std::unexpected(sent.error());
    }
    return Sequence<Event>(route, std::move(on_cancel));
  }

  // fetch_add returns the previous value, so ids start at the initial value and rise by one per
  // request.
  int new_request_id() { return next_req_id_.fetch_add(1); }

  UniqueFd fd_;
  const int client_id_;
  const int server_version_;
  const std::string connection_time_;

  mutable std::mutex mu_;
  std::vector<std::string> accounts_;
  std::unordered_map<int, std::shared_ptr<Route>> by_req_;
  // A multimap, because several cancel_order calls may wait on the same order id at once.
  std::multimap<int, std::shared_ptr<Route>> by_order_;
  std::vector<std::shared_ptr<Route>> updates_;
  std::shared_ptr<Route> positions_;
  std::shared_ptr<Route> open_orders_;
  // Generation counters let an older Sequence's release tell that a newer request now owns the
  // slot, so it leaves that request alone.
  std::uint64_t positions_gen_ = 0;
  std::uint64_t open_orders_gen_ = 0;
  // While a flag is set, a new positions or open-orders request waits on slot_cv_. The flag clears
  // when the current request gets its end marker, is released, or the connection closes.
  bool positions_busy_ = false;
  bool open_orders_busy_ = false;
  std::condition_variable slot_cv_;
  bool closed_ = false;
  std::optional<Error> close_reason_;

  std::mutex write_mu_;
  std::atomic<bool> shutting_down_{false};
  std::atomic<int> next_order_id_;
  // Request ids live far above order ids, so an error's id names one or the other.
  std::atomic<int> next_req_id_{1'000'000'000};

 private:
  // Reports whether a route existed so callers can fall back to another target. The route is
  // removed when it reports this message as its last.
  bool deliver_by_req(int req_id, const Inbound& msg) {
    auto it = by_req_.find(req_id);
    if (it == by_req_.end()) return false;
    if (it->second->deliver(msg)) by_req_.erase(it);
    return true;
  }

  // Delivers to every route waiting on this order id and erases those that finish. erase returns
  // the next iterator, so the walk continues safely.
  void deliver_by_order(int order_id, const Inbound& msg) {
    auto [b, e] = by_order_.equal_range(order_id);
    for (auto it = b; it != e;) {
      if (it->second->deliver(msg)) {
        it = by_order_.erase(it);
      } else {
        ++it;
      }
    }
  }

  void deliver_updates(const Inbound& msg) {
    for (auto& r : updates_) r->deliver(msg);
  }
};

}  // namespace detail

using detail::Core;
using detail::QueueRoute;
using detail::Route;

// Accepts host:port or [host]:port. An unbracketed address with more than one colon is rejected,
// so IPv6 literals must be bracketed. The port must be only digits in 1..65535. For example,
// "[::1]:4002" gives host ::1 and port 4002, while "localhost:0" and "localhost:70000" fail.
std::expected<GatewayAddress, Error> parse_gateway_address(std::string_view address) {
  auto bad = [&] {
    return std::unexpected(Error(ErrorKind::InvalidArgument,
                                 "invalid gateway address \"" + std::string(address) +
                                     "\": expected host:port"));
  };
  GatewayAddress out;
  std::string_view port;
  if (address.starts_with('[')) {
    const auto close = address.find(']');
    if (close == std::string_view::npos || close + 1 >= address.size() ||
        address[close + 1] != ':')
      return bad();
    out.host = std::string(address.substr(1, close - 1));
    port = address.substr(close + 2);
  } else {
    const auto colon = address.rfind(':');
    if (colon == std::string_view::npos || address.find(':') != colon) return bad();
    out.host = std::string(address.substr(0, colon));
    port = address.substr(colon + 1);
  }
  unsigned value = 0;
  auto res = std::from_chars(port.data(), port.data() + port.size(), value);
  if (out.host.empty() || port.empty() || res.ec != std::errc() ||
      res.ptr != port.data() + port.size() || value == 0 || value > 65535)
    return bad();
  out.port = static_cast<std::uint16_t>(value);
  return out;
}

// Order matters here. The start message is encoded before any socket exists. The version reply is
// checked before the start message is sent. The reader thread starts only after the accounts and
// the next order id are both known. Every early return destroys fd, which closes the socket.
std::expected<std::shared_ptr<Client>, Error> Client::connect(std::string_view address,
                                                              int client_id,
                                                              ConnectOptions options) {
  auto addr = parse_gateway_address(address);
  if (!addr) return std::unexpected(addr.error());
  auto start_api = encode_start_api(client_id);
  if (!start_api) return std::unexpected(start_api.error());
  auto fd = open_socket(*addr, address, options.connect_timeout);
  if (!fd) return std::unexpected(fd.error());

  if (auto sent = send_all(fd->get(), encode_handshake()); !sent) {
    return std::unexpected(sent.error());
  }
  HandshakeReader reader(fd->get(), Clock::now() + options.handshake_timeout,
                         options.handshake_timeout);
  std::optional<ServerHello> hello;
  while (!hello) {
    auto body = reader.next_frame();
    if (!body) return std::unexpected(body.error());
    // Anything before the two-field version reply is not for us.
    hello = decode_server_hello(*body);
  }
  // The reported server version must lie between kRequiredServerVersion and kMaxClientVersion;
  // each bound has its own message.
  if (hello->serverVersion < kRequiredServerVersion) {
    return std::unexpected(Error(
        ErrorKind::UnsupportedVersion,
        "TWS/Gateway server version " + std::to_string(hello->serverVersion) +
            " is too old: this client needs server version " +
            std::to_string(kRequiredServerVersion) + " (update TWS or IB Gateway)"));
  }
  if (hello->serverVersion > kMaxClientVersion) {
    return std::unexpected(Error(ErrorKind::UnsupportedVersion,
                                 "TWS/Gateway answered server version " +
                                     std::to_string(hello->serverVersion) +
                                     ", outside the range v" + std::to_string(kMinClientVersion) +
                                     ".." + std::to_string(kMaxClientVersion) +
                                     " that this client offered"));
  }
  if (auto sent = send_all(fd->get(), *start_api); !sent) return std::unexpected(sent.error());

  std::optional<std::vector<std::string>> accounts;
  std::optional<int> next_id;
  std::vector<std::string> early;
  // Waits for both answers in either order. Frames that fail to decode are dropped. Error 326 ends
  // connect with DuplicateClientId and keeps that code. Everything else is saved in early for the
  // reader to dispatch.
  while (!accounts || !next_id) {
    auto body = reader.next_frame();
    if (!body) return std::unexpected(body.error());
    auto msg = decode_message(*body);
    if (!msg) continue;
    if (auto* a = std::get_if<ManagedAccounts>(&*msg)) {
      accounts = a->accounts;
    } else if (auto* n = std::get_if<NextValidId>(&*msg)) {
      next_id = n->orderId;
    } else if (auto* e = std::get_if<ErrorMessage>(&*msg); e != nullptr && e->code == 326) {
      return std::unexpected(Error(ErrorKind::DuplicateClientId,
                                   "client id " + std::to_string(client_id) +
                                       " is already in use (gateway error 326: " + e->text + ")",
                                   326));
    } else {
      early.emplace_back(*body);
    }
  }

  auto core = std::make_shared<Core>(std::move(*fd), client_id, hello->serverVersion,
                                     hello->connectionTime, std::move(*accounts), *next_id);
  // The thread captures core by shared_ptr, which keeps Core alive while it runs. The buffer
  // carries bytes already read past the handshake frames.
  std::thread thread([core, buffer = reader.take_buffer(), early = std::move(early)]() mutable {
    core->run_reader(std::move(buffer), std::move(early));
  });
  return std::shared_ptr<Client>(new Client(std::move(core), std::move(thread)));
}

Client::Client(std::shared_ptr<Core> core, std::thread reader)
    : core_(std::move(core)), reader_(std::move(reader)) {}

// shutdown wakes the blocked recv so join can return. By then the reader has closed every open
// route with Disconnected.
Client::~Client() {
  core_->shutdown();
  if (reader_.joinable()) reader_.join();
}

int Client::server_version() const { return core_->server_version_; }
const std::string& Client::connection_time() const { return core_->connection_time_; }
int Client::client_id() const { return core_->client_id_; }

bool Client::is_connected() const {
  std::lock_guard lock(core_->mu_);
  return !core_->closed_;
}

std::vector<std::string> Client::managed_accounts() const {
  std::lock_guard lock(core_->mu_);
  return core_->accounts_;
}

// Hands out ids locally, one per call. A NextValidId from the gateway can only push the counter
// higher.
int Client::next_order_id() { return core_->next_order_id_.fetch_add(1); }

std::expected<Sequence<AccountSummaryEvent>, Error> Client::account_summary(std::string_view group,
                                                                          std::string_view tags) {
  const int id = core_->new_request_id();
  auto request = encode_req_account_summary(id, group, tags);
  if (!request) return std::unexpected(request.error());
  return core_->by_request<AccountSummaryEvent>(core_, id, &ends_account_summary,
                                                std::move(*request),
                                                encode_cancel_account_summary(id));
}

std::expected<Sequence<PnlEvent>, Error> Client::pnl(std::string_view account,
                                                    std::string_view model_code) {
  const int id = core_->new_request_id();
  auto request = encode_req_pnl(id, account, model_code);
  if (!request) return std::unexpected(request.error());
  return core_->by_request<PnlEvent>(core_, id, &ends_pnl, std::move(*request),
                                     encode_cancel_pnl(id));
}

// Only one positions request runs at a time. The call blocks until the previous request got
// PositionEnd or was released, then closes the previous route without an error and installs its
// own. The captured generation turns an older Sequence's cancel into a no-op once a newer request
// owns the slot. If sending fails, the slot is freed and no cancel message is sent.
std::expected<Sequence<PositionEvent>, Error> Client::positions() {
  auto route = std::make_shared<QueueRoute<PositionEvent>>(&ends_positions);
  std::uint64_t gen = 0;
  {
    std::unique_lock lock(core_->mu_);
    // Waking on closed_ as well keeps a waiter from blocking forever once the connection is gone.
    core_->slot_cv_.wait(lock, [&] { return !core_->positions_busy_ || core_->closed_; });
    if (core_->closed_) return std::unexpected(core_->closed_error_locked());
    core_->positions_busy_ = true;
    gen = ++core_->positions_gen_;
    // The previous request had its end marker; its updates stop here.
    if (core_->positions_) core_->positions_->close(std::nullopt);
    core_->positions_ = route;
  }
  std::weak_ptr<Core> weak = core_;
  auto release = [weak, gen](bool send_cancel) {
    auto core = weak.lock();
    if (!core) return;
    bool current = false;
    {
      std::lock_guard lock(core->mu_);
      current = core->positions_gen_ == gen;
      if (current) {
        core->positions_.reset();
        if (core->positions_busy_) {
          core->positions_busy_ = false;
          core->slot_cv_.notify_all();
        }
      }
    }
    // Only the latest positions request may stop the connection's positions stream.
    if (current && send_cancel) (void)core->send(encode_cancel_positions());
  };
  if (auto sent = core_->send(encode_req_positions()); !sent) {
    release(false);
    return std::unexpected(sent.error());
  }
  return Sequence<PositionEvent>(route, [release] { release(true); });
}

// Same single-slot scheme as positions. Here dispatch drops the route on OpenOrderEnd, and release
// never sends a cancel message because this request has none.
std::expected<Sequence<OpenOrdersEvent>, Error> Client::all_open_orders() {
  auto route = std::make_shared<QueueRoute<OpenOrdersEvent>>(&ends_open_orders);
  std::uint64_t gen = 0;
  {
    std::unique_lock lock(core_->mu_);
    core_->slot_cv_.wait(lock, [&] { return !core_->open_orders_busy_ || core_->closed_; });
    if (core_->closed_) return std::unexpected(core_->closed_error_locked());
    core_->open_orders_busy_ = true;
    gen = ++core_->open_orders_gen_;
    core_->open_orders_ = route;
  }
  std::weak_ptr<Core> weak = core_;
  auto release = [weak, gen] {
    auto core = weak.lock();
    if (!core) return;
    std::lock_guard lock(core->mu_);
    if (core->open_orders_gen_ != gen) return;
    core->open_orders_.reset();
    if (core->open_orders_busy_) {
      core->open_orders_busy_ = false;
      core->slot_cv_.notify_all();
    }
  };
  if (auto sent = core_->send(encode_req_all_open_orders()); !sent) {
    release();
    return std::unexpected(sent.error());
  }
  return Sequence<OpenOrdersEvent>(route, release);
}

// Each call adds an independent listener that has no end predicate and lasts until its Sequence is
// cancelled or the connection closes. It receives order statuses, open orders, executions without
// a matching request, commission reports and errors not tied to a request. The raw route pointer
// is the key used to remove it.
std::expected<Sequence<OrderUpdate>, Error> Client::order_updates() {
  auto route = std::make_shared<QueueRoute<OrderUpdate>>(nullptr);
  {
    std::lock_guard lock(core_->mu_);
    if (core_->closed_) return std::unexpected(core_->closed_error_locked());
    core_->updates_.push_back(route);
  }
  std::weak_ptr<Core> weak = core_;
  Route* key = route.get();
  return Sequence<OrderUpdate>(route, [weak, key] {
    auto core = weak.lock();
    if (!core) return;
    std::lock_guard lock(core->mu_);
    std::erase_if(core->updates_, [key](const auto& r) { return r.get() == key; });
  });
}

// Only encoding or sending can fail here. Status messages for the order reach order_updates
// listeners and any cancel sequences for the same id.
std::expected<void, Error> Client::place_order(int order_id, const Contract& contract,
                                               const Order& order) {
  auto request = encode_place_order(order_id, contract, order);
  if (!request) return std::unexpected(request.error());
  return core_->send(*request);
}

// The route is registered under the order id before sending, so the first status cannot be missed.
// forget removes only this route and leaves other waiters on the same order id in place. The
// sequence ends on one of the final statuses in ends_cancel.
std::expected<Sequence<CancelEvent>, Error> Client::cancel_order(
    int order_id, std::string_view manual_order_cancel_time) {
  auto request = encode_cancel_order(order_id, manual_order_cancel_time);
  if (!request) return std::unexpected(request.error());
  auto route = std::make_shared<QueueRoute<CancelEvent>>(&ends_cancel);
  {
    std::lock_guard lock(core_->mu_);
    if (core_->closed_) return std::unexpected(core_->closed_error_locked());
    core_->by_order_.emplace(order_id, route);
  }
  std::weak_ptr<Core> weak = core_;
  Route* key = route.get();
  auto forget = [weak, order_id, key] {
    auto core = weak.lock();
    if (!core) return;
    std::lock_guard lock(core->mu_);
    auto [b, e] = core->by_order_.equal_range(order_id);
    for (auto it = b; it != e; ++it) {
      if (it->second.get() == key) {
        core->by_order_.erase(it);
        break;
      }
    }
  };
  if (auto sent = core_->send(*request); !sent) {
    forget();
    return std::unexpected(sent.error());
  }
  return Sequence<CancelEvent>(route, forget);
}

namespace {

// Uses the sequence's stored error when it has one; otherwise it returns a generic Disconnected
// error.
template <class Event>
Error ended_without_answer(const Sequence<Event>& seq) {
  if (auto e = seq.error()) return *e;
  return Error(ErrorKind::Disconnected, "the request ended without an answer");
}

}  // namespace

// Blocking call: registers with no cancel message, then waits for the single SymbolSamples reply.
// If the sequence ends without one, the sequence's error is returned.
std::expected<std::vector<ContractDescription>, Error> Client::matching_symbols(
    std::string_view pattern) {
  const int id = core_->new_request_id();
  auto request = encode_req_matching_symbols(id, pattern);
  if (!request) return std::unexpected(request.error());
  auto seq = core_->by_request<SymbolsEvent>(core_, id, &ends_symbols, std::move(*request), "");
  if (!seq) return std::unexpected(seq.error());
  while (auto ev = seq->next()) {
    if (auto* s = std::get_if<SymbolSamples>(&*ev)) return std::move(s->descriptions);
  }
  return std::unexpected(ended_without_answer(*seq));
}

// Blocking call: collects every ContractData until ContractDataEnd arrives. An empty vector is a
// valid answer when the end marker comes first.
std::expected<std::vector<ContractDetails>, Error> Client::contract_details(
    const Contract& contract) {
  const int id = core_->new_request_id();
  auto request = encode_req_contract_details(id, contract);
  if (!request) return std::unexpected(request.error());
  auto seq = core_->by_request<DetailsEvent>(core_, id, &ends_details, std::move(*request), "");
  if (!seq) return std::unexpected(seq.error());
  std::vector<ContractDetails> out;
  while (auto ev = seq->next()) {
    if (auto* d = std::get_if<ContractData>(&*ev)) out.push_back(std::move(d->details));
    if (std::holds_alternative<ContractDataEnd>(*ev)) return out;
  }
  return std::unexpected(ended_without_answer(*seq));
}

}  // namespace tws
