/*
 * Connects to the gateway over TCP, runs the two-stage handshake, then hands the socket to a
 * Connection whose reader thread frames, decodes and routes each message under mutex_ to
 * per-request queues. Client methods register a queue before sending their request and return a
 * Stream whose release callback unregisters it, sometimes sending a cancel. Calls whose reply
 * carries no id are limited to one at a time by busy flags. A MarketDataFeed shares one queue
 * across its requests, and md_answers_ lets a caller wait for a request's first answer. When the
 * socket closes, every registered queue is closed so waiters wake.
 */
#include <algorithm>
#include <atomic>
#include <charconv>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <type_traits>
#include <functional>

#include <pthread.h>
#include <sys/socket.h>
#include <tws/client.hpp>
#include <tws/decoder.hpp>
#include <tws/requests.hpp>
#include <tws/wire.hpp>
#include <unistd.h>

#include "socket.hpp"

namespace tws {

// A notice about a running market-data request ends that request unless is_informational accepts
// its code or the code is 10090, 10091 or 317. Those codes pass to the feed, and the request stays
// registered.
bool ends_market_data(int code) {
  return !is_informational(code) && code != 10090 && code != 10091 && code != 317;
}

namespace detail {

namespace {

using DetailsEvent = std::variant<ContractDetails, End, Notice>;
using SymbolsEvent = std::variant<SymbolSamples, Notice>;

// Request ids live far above the order ids a login uses, so an error's id names one or the other.
constexpr std::int64_t kFirstRequestId = 1 << 30;

// Any of these four statuses closes every cancel stream for the order. Any other status is pushed,
// and the stream keeps waiting.
bool ends_cancel_status(const std::string& status) {
  return status == "Cancelled" || status == "ApiCancelled" || status == "Filled" ||
         status == "Inactive";
}

// Every call returns this error once connected_ is false or the socket is closing.
Error closed_error() {
  return Error{ErrorKind::not_connected, "not connected: the connection to the gateway is closed"};
}

// "30", "0.25": a limit in seconds the way messages show it.
std::string seconds_text(std::chrono::milliseconds limit) {
  char buf[32];
  auto [ptr, ec] = std::to_chars(buf, buf + sizeof buf, static_cast<double>(limit.count()) / 1000);
  // If to_chars fails the text is empty, because ptr is replaced by buf. For example, 250 ms gives
  // "0.25" and 30000 ms gives "30".
  return std::string(buf, ec == std::errc() ? ptr : buf);
}

Error lookup_timed_out(std::chrono::milliseconds limit) {
  return Error{ErrorKind::timed_out, "timed out after " + seconds_text(limit) + " s"};
}

// The gateway's code is kept in the error, so callers can test it without parsing the text.
Error request_error(const Notice& n) {
  return Error{ErrorKind::request_failed, "error " + std::to_string(n.code) + ": " + n.message,
               n.code};
}

// Closes each queue so its blocked readers wake, then drops the registry. This works for both map
// and multimap.
template <class Map>
void close_all(Map& map) {
  for (auto& [key, queue] : map) queue->close();
  map.clear();
}

}  // namespace

// Owns the socket and the reader thread after a successful handshake. Its registries are public so
// Client and MarketDataFeed can add and remove queues under mutex_ directly.
class Connection {
 public:
  // buffer may already hold frames read past the handshake. next_id is the order id the gateway
  // announced during the handshake.
  Connection(int fd, const ConnectOptions& options, ServerHello hello, FrameBuffer buffer,
             std::vector<std::string> accounts, std::int64_t next_id)
      : fd_(fd),
        client_id_(options.client_id),
        hello_(std::move(hello)),
        buffer_(std::move(buffer)),
        accounts_(std::move(accounts)),
        next_order_id_(next_id) {}

  // shutdown is guarded by shut_, so running it here after Client::close does nothing more.
  ~Connection() { shutdown(); }

  // Must run once, after construction. The thread uses this, so the Connection must stay alive
  // until shutdown has joined it.
  void start() {
    reader_ = std::thread([this] {
      ::pthread_setname_np(::pthread_self(), "tws-reader");  // seen in /proc and debuggers
      read_loop();
    });
  }

  // Closes the socket, stops the reader thread and ends every sequence and subscription. A
  // send blocked on a gateway that stopped reading is woken too.
  void shutdown() {
    // exchange lets only the first caller proceed, so concurrent or repeated shutdowns are
    // harmless.
    if (shut_.exchange(true)) return;
    ::shutdown(fd_, SHUT_RDWR);  // the descriptor stays open until the reader has stopped
    // Joining from the reader thread itself would wait on its own end, so that case is skipped.
    if (reader_.joinable() && reader_.get_id() != std::this_thread::get_id()) reader_.join();
    {
      // The descriptor is closed under write_mutex_, so no send can write to it after ::close.
      // Setting closing_ and fd_ -1 makes every later send fail with closed_error.
      std::lock_guard lock(write_mutex_);
      closing_ = true;
      ::close(fd_);
      fd_ = -1;
    }
    // read_loop may already have run this. A second run only closes empty registries.
    end_everything();
  }

  std::expected<void, Error> send(std::string_view bytes) {
    // The lock is held for the whole write, so messages sent from different threads never
    // interleave on the wire.
    std::lock_guard lock(write_mutex_);
    if (fd_ < 0 || closing_ || shut_.load() || !connected_.load()) {
      return std::unexpected(closed_error());
    }
    auto sent = write_all(fd_, bytes);
    // A message cut short leaves the stream unreadable for the gateway: end the connection, so
    // everyone waiting on it learns at once.
    if (!sent) ::shutdown(fd_, SHUT_RDWR);
    return sent;
  }

  // --- registries -------------------------------------------------------------------------

  template <class T>
  using QueuePtr = std::shared_ptr<Queue<T>>;

  // Each call gets a distinct id from the atomic counter, starting at kFirstRequestId.
  std::int64_t new_request_id() { return next_request_id_.fetch_add(1); }

  // Waits until the no-id request of that kind is free (or the connection is gone).
  bool acquire(bool Connection::*busy) {
    std::unique_lock lock(mutex_);
    slot_free_.wait(lock, [&] { return !(this->*busy) || !connected_.load(); });
    // A lost connection wins over a free slot, so no request is sent on a dead socket.
    if (!connected_.load()) return false;
    this->*busy = true;
    return true;
  }
  // The caller must hold mutex_.
  void release_locked(bool Connection::*busy) {
    this->*busy = false;
    slot_free_.notify_all();
  }

  std::mutex mutex_;  // guards everything below up to the reader
  std::condition_variable slot_free_;
  std::map<std::int64_t, QueuePtr<AccountSummaryEvent>> summaries_;
  std::map<std::int64_t, QueuePtr<PnlEvent>> pnls_;
  std::map<std::int64_t, QueuePtr<DetailsEvent>> details_;
  std::map<std::int64_t, QueuePtr<SymbolsEvent>> symbols_;
  // Keyed by order id. Several cancel calls for the same order can wait at once, so one key may
  // hold many queues.
  std::multimap<std::int64_t, QueuePtr<CancelEvent>> cancels_;
  // Every subscriber in these vectors gets its own copy of each item.
  std::vector<QueuePtr<OrderUpdate>> order_updates_;
  std::vector<QueuePtr<PositionEvent>> positions_;
  Queue<PositionEvent>* positions_waiting_ = nullptr;  // the request that has no End yet
  // Stays true from positions() until PositionEnd, or until the waiting stream is released, so a
  // second request waits for the first End.
  bool positions_busy_ = false;
  // Keeps reqPositions and cancelPositions in the order their decisions were taken.
  std::mutex positions_order_;
  // At most one open-orders request runs at a time, because its End carries no id.
  QueuePtr<OpenOrdersEvent> open_orders_;
  bool open_orders_busy_ = false;
  // The single pending current-time request, closed by the reply.
  QueuePtr<std::int64_t> current_time_;
  bool current_time_busy_ = false;
  // Market data: the running requests by id, the feeds (for the connection's notices), and
  // the first answer of each request until its caller has read it.
  enum class MdKind { quotes, depth, smart_depth, tick_by_tick };
  // One feed's queue is shared by all its requests. kind picks the cancel message to send.
  struct MdRequest {
    QueuePtr<MarketDataEvent> queue;
    MdKind kind = MdKind::quotes;
  };
  // done is set by the first data, by a refusal, or when the wait times out with typed set.
  // failure holds the refusing notice.
  struct MdAnswer {
    bool done = false;
    bool typed = false;  // the market data type (or tick parameters) came
    std::optional<Notice> failure;
  };
  std::map<std::int64_t, MdRequest> market_data_;
  std::map<std::int64_t, MdAnswer> md_answers_;
  std::vector<QueuePtr<MarketDataEvent>> md_feeds_;
  std::condition_variable md_answered_;

  // Returned as a copy under the lock, because the reader replaces accounts_ when ManagedAccounts
  // arrives.
  std::vector<std::string> accounts() {
    std::lock_guard lock(mutex_);
    return accounts_;
  }
  // The atomic add hands each caller a different id. route(NextValidId) only ever raises the
  // counter.
  std::int64_t take_order_id() { return next_order_id_.fetch_add(1); }

  int fd_;
  const std::int64_t client_id_;
  const ServerHello hello_;
  // True from construction. Only end_everything sets it false.
  std::atomic<bool> connected_{true};
  // steady_clock ticks of the last bytes read from the gateway.
  std::atomic<std::chrono::steady_clock::rep> last_received_{
      std::chrono::steady_clock::now().time_since_epoch().count()};

 private:
  // Frames are drained before each recv, so frames left in the buffer by the handshake are routed
  // before any new read. EINTR is retried. A zero-byte read (peer closed), any other error, or
  // unframeable input ends the loop.
  void read_loop() {
    std::string chunk(65536, '\0');
    for (;;) {
      if (!drain_frames()) break;
      const ssize_t n = ::recv(fd_, chunk.data(), chunk.size(), 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      // Relaxed ordering is enough, because the value is read only as a timestamp.
      last_received_.store(std::chrono::steady_clock::now().time_since_epoch().count(),
                           std::memory_order_relaxed);
      buffer_.append(std::string_view(chunk.data(), static_cast<std::size_t>(n)));
    }
    // Hang up too, so the gateway sees the end after bytes that cannot be framed.
    ::shutdown(fd_, SHUT_RDWR);
    end_everything();
  }

  // Decodes and routes every whole frame in the buffer; false when the stream is unusable.
  bool drain_frames() {
    for (;;) {
      // need_more waits for the next recv. bad_input means framing is lost and the stream must
      // end.
      FrameResult f = buffer_.next();
      if (f.status == FrameStatus::need_more) return true;
      if (f.status == FrameStatus::bad_input) return false;
      // Nobody waits for it: not worth decoding (a hostile gateway's big messages end here).
      if (const auto header = peek_header(f.body); !header || !wanted(*header)) continue;
      // The header was wanted, but decoding can still fail.
      auto message = decode_message(f.body);
      if (!message) continue;  // a malformed message is skipped; framing is intact
      dispatch(std::move(*message));
    }
  }

  // True when a request or subscription would take a message with that header.
  bool wanted(const MessageHeader& h) {
    std::lock_guard lock(mutex_);
    // A target that is not a plain integer is left to the decoder.
    const auto has = [&](const auto& map) { return !h.target || map.contains(*h.target); };
    const bool order_listeners = open_orders_ != nullptr || !order_updates_.empty();
    switch (h.id) {
      case in::kAccountSummary:
        return has(summaries_);
      case in::kPnl:
        return has(pnls_);
      case in::kContractData:
        return has(details_);
      case in::kSymbolSamples:
        return has(symbols_);
      case in::kPosition:
        // Positions carry no request id, so any listener takes them.
        return !positions_.empty();
      case in::kMarketDataType:
      case in::kTickPrice:
      case in::kTickSize:
      case in::kTickString:
      case in::kTickGeneric:
      case in::kTickReqParams:
      case in::kTickSnapshotEnd:
      case in::kUpdateMktDepth:
      case in::kUpdateMktDepthL2:
      case in::kTickByTick:
        return has(market_data_);
      case in::kOpenOrder:
        return order_listeners;
      case in::kOrderStatus:
        // An order status is also wanted when a cancel is waiting on that order id.
        return order_listeners || (h.target && cancels_.contains(*h.target));
      case in::kExecDetails:
      case in::kCommissionReport:
        return !order_updates_.empty();
      case in::kError:
      case in::kManagedAccounts:
      case in::kNextValidId:
      case in::kCurrentTime:
      case in::kAccountSummaryEnd:
      case in::kPositionEnd:
      case in::kOpenOrderEnd:
      case in::kContractDataEnd:
      case in::kExecDetailsEnd:
        // These are always decoded, because they end requests or update the connection's state.
        return true;
      default:
        return false;  // ids this client does not read
    }
  }

  void end_everything() {
    std::lock_guard lock(mutex_);
    // connected_ is set under mutex_, and every registration checks it under the same lock. So a
    // queue is either registered before this point and closed here, or refused with closed_error.
    connected_.store(false);
    close_all(summaries_);
    close_all(pnls_);
    close_all(details_);
    close_all(symbols_);
    close_all(cancels_);
    for (auto& q : order_updates_) q->close();
    order_updates_.clear();
    for (auto& q : positions_) q->close();
    positions_.clear();
    if (open_orders_) open_orders_->close();
    open_orders_.reset();
    if (current_time_) current_time_->close();
    current_time_.reset();
    for (auto& q : md_feeds_) q->close();
    md_feeds_.clear();
    // md_answers_ is left in place. A waiter in await_answer sees connected_ false and removes its
    // own entry.
    market_data_.clear();
    md_answered_.notify_all();
    // Wakes acquire and await_answer so they return instead of waiting for a reply that will not
    // come.
    slot_free_.notify_all();
  }

  template <class T>
  void to_order_updates(const T& item) {
    for (auto& q : order_updates_) q->push(item);
  }

  void dispatch(Inbound&& message) {
    // mutex_ is held while routing, so registrations and releases cannot change a registry
    // mid-route.
    std::lock_guard lock(mutex_);
    std::visit([this](auto&& m) { route(std::move(m)); }, std::move(message));
  }

  template <class Map, class Item>
  bool to_request(Map& map, std::int64_t id, Item&& item, bool last) {
    auto it = map.find(id);
    if (it == map.end()) return false;
    if (last) {
      it->second->push_and_close(std::forward<Item>(item));
      map.erase(it);
    } else {
      it->second->push(std::forward<Item>(item));
    }
    return true;
  }

  void route(Notice&& n) {
    // Market-data requests are checked first. A notice routed there goes nowhere else.
    if (n.id >= 0 && market_data_.contains(n.id)) {
      const std::int64_t id = n.id;
      if (!ends_market_data(n.code)) {
        to_market_data(id, std::move(n));
        return;
      }
      // Wakes await_answer with the refusal, so it can return it as an error.
      if (auto answer = md_answers_.find(id); answer != md_answers_.end()) {
        answer->second.done = true;
        answer->second.failure = n;
        md_answered_.notify_all();
      }
      // The refusing notice reaches the feed before the id is dropped, so the caller still sees
      // why.
      market_data_.at(id).queue->push(std::move(n));
      market_data_.erase(id);  // failed: no data follows
      return;
    }
    if (n.id < 0) {
      // A notice with a negative id concerns the connection. Every feed gets it, and it still goes
      // on to the order listeners below.
      for (auto& q : md_feeds_) q->push(n);
    }
    // An error notice ends the request it names. An informational one is pushed and leaves the
    // stream open.
    const bool last = !is_informational(n.code);
    // Short-circuiting stops at the first map holding the id. Request ids come from one counter,
    // so at most one map can hold it.
    if (n.id >= 0 && (to_request(summaries_, n.id, n, last) || to_request(pnls_, n.id, n, last) ||
                      to_request(details_, n.id, n, last) || to_request(symbols_, n.id, n, last))) {
      return;
    }
    // A notice naming an order id reaches every cancel stream for that order. An error closes all
    // of them.
    auto [begin, end] = cancels_.equal_range(n.id);
    for (auto it = begin; it != end;) {
      if (last) {
        it->second->push_and_close(n);
        it = cancels_.erase(it);
      } else {
        it->second->push(n);
        ++it;
      }
    }
    // Any notice not taken above also reaches the open-orders request and every order-update
    // subscriber.
    if (open_orders_) open_orders_->push(n);
    to_order_updates(n);
  }
  void route(ManagedAccounts&& m) { accounts_ = std::move(m.accounts); }
  void route(NextValidId&& n) {
    // The counter only moves up, so ids already handed out are never reissued. For example, a
    // counter at 105 stays 105 when the gateway says 100, and becomes 110 when it says 110. A
    // failed compare_exchange_weak reloads current and retries.
    std::int64_t current = next_order_id_.load();
    while (current < n.orderId && !next_order_id_.compare_exchange_weak(current, n.orderId)) {
    }
  }
  void route(CurrentTime&& t) {
    if (current_time_) current_time_->push_and_close(t.epochSeconds);
    // The reply closed the queue, so the slot's queue is dropped. The busy flag is freed by the
    // stream's release callback.
    current_time_.reset();
  }
  void route(AccountSummaryItem&& item) {
    const std::int64_t id = item.reqId;
    to_request(summaries_, id, std::move(item), false);
  }
  // The summary End is pushed without closing. The subscription stays registered and keeps
  // receiving updates until released.
  void route(AccountSummaryEnd&& e) { to_request(summaries_, e.reqId, End{}, false); }
  void route(Position&& p) {
    for (auto& q : positions_) q->push(p);
  }
  // Queues stay registered after End, so later position updates keep flowing.
  void route(PositionEnd&&) {
    for (auto& q : positions_) q->push(End{});
    positions_waiting_ = nullptr;
    // Frees the positions slot for the next positions() call.
    release_locked(&Connection::positions_busy_);
  }
  void route(Pnl&& p) {
    const std::int64_t id = p.reqId;
    to_request(pnls_, id, std::move(p), false);
  }
  void route(OpenOrder&& o) {
    if (open_orders_) open_orders_->push(o);
    to_order_updates(o);
  }
  void route(OrderStatus&& s) {
    auto [begin, end] = cancels_.equal_range(s.orderId);
    for (auto it = begin; it != end;) {
      if (ends_cancel_status(s.status)) {
        it->second->push_and_close(s);
        it = cancels_.erase(it);
      } else {
        it->second->push(s);
        ++it;
      }
    }
    if (open_orders_) open_orders_->push(s);
    to_order_updates(s);
  }
  void route(OpenOrderEnd&&) {
    // The open-orders request ends with its End. The slot is then free for the next
    // all_open_orders call.
    if (open_orders_) open_orders_->push_and_close(End{});
    open_orders_.reset();
    release_locked(&Connection::open_orders_busy_);
  }
  void route(ContractDetails&& d) {
    const std::int64_t id = d.reqId;
    to_request(details_, id, std::move(d), false);
  }
  // Details rows are collected until this End, which closes and unregisters the request.
  void route(ContractDetailsEnd&& e) { to_request(details_, e.reqId, End{}, true); }
  void route(SymbolSamples&& s) {
    const std::int64_t id = s.reqId;
    // Matching symbols come in a single reply, so it closes the request at once.
    to_request(symbols_, id, std::move(s), true);
  }
  void route(Execution&& e) { to_order_updates(e); }
  void route(ExecutionEnd&&) {}
  void route(CommissionReport&& c) { to_order_updates(c); }
  void route(UnknownMessage&&) {}
  void route(MarketDataType&& m) { to_market_data(m.reqId, std::move(m)); }
  void route(TickPrice&& m) { to_market_data(m.reqId, std::move(m)); }
  void route(TickSize&& m) { to_market_data(m.reqId, std::move(m)); }
  void route(TickString&& m) { to_market_data(m.reqId, std::move(m)); }
  void route(TickGeneric&& m) { to_market_data(m.reqId, std::move(m)); }
  void route(TickReqParams&& m) { to_market_data(m.reqId, std::move(m)); }
  void route(TickSnapshotEnd&& m) {
    const std::int64_t id = m.reqId;
    to_market_data(id, std::move(m));
    // The answer entry is kept, so an await_answer on a snapshot can still see done.
    market_data_.erase(id);  // a snapshot's id is dead after its end
  }
  void route(MarketDepth&& m) { to_market_data(m.reqId, std::move(m)); }
  void route(TickByTick&& m) { to_market_data(m.reqId, std::move(m)); }

  template <class M>
  bool to_market_data(std::int64_t id, M&& m) {
    auto it = market_data_.find(id);
    if (it == market_data_.end()) return false;  // cancelled or ended: dropped
    if (auto answer = md_answers_.find(id); answer != md_answers_.end() && !answer->second.done) {
      // The type (and the tick parameters) may come before a refusal: only data or a notice
      // answers; the type alone makes a time-out a success.
      if constexpr (std::is_same_v<std::decay_t<M>, MarketDataType> ||
                    std::is_same_v<std::decay_t<M>, TickReqParams>) {
        answer->second.typed = true;
      } else {
        answer->second.done = true;
        md_answered_.notify_all();
      }
    }
    // Every message for a running request is pushed, whether or not it answered the request.
    it->second.queue->push(std::forward<M>(m));
    return true;
  }

  // Guards fd_ and closing_ against concurrent sends and shutdown.
  std::mutex write_mutex_;
  bool closing_ = false;
  std::atomic<bool> shut_{false};
  // After start, only the reader thread touches the buffer.
  FrameBuffer buffer_;
  std::vector<std::string> accounts_;
  std::atomic<std::int64_t> next_order_id_;
  std::atomic<std::int64_t> next_request_id_{kFirstRequestId};
  std::thread reader_;
};

namespace {

// The message names the stage and suggests why the gateway might stay silent.
Error handshake_timed_out(const std::string& stage, std::chrono::milliseconds timeout) {
  return Error{ErrorKind::timed_out,
               "timed out after " + std::to_string(timeout.count()) + " ms waiting for " + stage +
                   " (is the API enabled, or is TWS asking to accept the connection?)"};
}

// Reads from the socket during the handshake until the deadline. The clock is compared before
// every read: a gateway that keeps sending can never stretch the deadline.
std::expected<void, Error> fill(int fd, FrameBuffer& buffer, Deadline deadline,
                                const std::string& stage, std::chrono::milliseconds timeout) {
  // An expired deadline fails before reading. A gateway that sends steadily therefore cannot keep
  // the handshake alive.
  if (std::chrono::steady_clock::now() >= deadline) {
    return std::unexpected(handshake_timed_out(stage, timeout));
  }
  char chunk[8192];
  auto n = read_some(fd, chunk, sizeof chunk, deadline);
  if (!n) {
    if (n.error().kind == ErrorKind::timed_out) {
      return std::unexpected(handshake_timed_out(stage, timeout));
    }
    if (n.error().kind == ErrorKind::connection_reset) {
      return std::unexpected(Error{ErrorKind::connection_reset,
                                   "connection reset by the gateway during the handshake"});
    }
    return std::unexpected(n.error());
  }
  // A zero-byte read means the gateway closed the socket.
  if (*n == 0) {
    return std::unexpected(
        Error{ErrorKind::connection_closed,
              "the gateway closed the connection during the handshake (failed to fill whole "
              "buffer)"});
  }
  buffer.append(std::string_view(chunk, *n));
  return {};
}

struct Handshake {
  ServerHello hello;
  std::vector<std::string> accounts;
  std::int64_t next_id = 0;
};

// Sends the opening bytes and waits for a two-field version reply, then checks that the version is
// in range. Next it sends start-API and waits for both ManagedAccounts and NextValidId. One
// deadline covers every stage.
std::expected<Handshake, Error> handshake(int fd, FrameBuffer& buffer,
                                          const ConnectOptions& options) {
  const Deadline deadline = std::chrono::steady_clock::now() + options.handshake_timeout;
  if (auto sent = write_all(fd, encode_handshake()); !sent) return std::unexpected(sent.error());

  Handshake result;
  bool have_hello = false;
  while (!have_hello) {
    if (std::chrono::steady_clock::now() >= deadline) {
      return std::unexpected(
          handshake_timed_out("the gateway's version reply", options.handshake_timeout));
    }
    FrameResult f = buffer.next();
    if (f.status == FrameStatus::bad_input) {
      return std::unexpected(Error{ErrorKind::bad_message, "bad handshake reply: " + f.error});
    }
    if (f.status == FrameStatus::need_more) {
      auto got =
          fill(fd, buffer, deadline, "the gateway's version reply", options.handshake_timeout);
      if (!got) return std::unexpected(got.error());
      continue;
    }
    // The reply is the first frame with exactly two fields; anything before it is skipped.
    if (field_count(f.body) != 2) continue;
    auto hello = decode_server_hello(f.body);
    if (!hello) return std::unexpected(hello.error());
    // A version of -1 is treated as a redirect, whose target is carried in connectionTime.
    if (hello->serverVersion == -1) {
      return std::unexpected(Error{ErrorKind::unsupported_version,
                                   "the gateway redirects to " + hello->connectionTime +
                                       ", which this client does not follow"});
    }
    result.hello = std::move(*hello);
    have_hello = true;
  }
  const int version = result.hello.serverVersion;
  // Accepted versions run from kRequiredServerVersion to kMaxClientVersion. Anything outside that
  // range fails before start-API is sent.
  if (version < kRequiredServerVersion) {
    return std::unexpected(
        Error{ErrorKind::unsupported_version,
              "the gateway's server version " + std::to_string(version) + " is older than " +
                  std::to_string(kRequiredServerVersion) +
                  ", the version this client requires; update TWS or IB Gateway"});
  }
  if (version > kMaxClientVersion) {
    return std::unexpected(Error{ErrorKind::unsupported_version,
                                 "the gateway answered server version " + std::to_string(version) +
                                     ", outside the range v" + std::to_string(kMinClientVersion) +
                                     ".." + std::to_string(kMaxClientVersion) +
                                     " this client offered"});
  }
  if (auto sent = write_all(fd, encode_start_api(options.client_id)); !sent) {
    return std::unexpected(sent.error());
  }

  bool have_accounts = false;
  bool have_id = false;
  std::optional<Notice> rejection;
  // After error 326 the gateway hangs up; wait a moment for that so the text can say so.
  Deadline reject_deadline = deadline;
  bool closed_after_rejection = false;
  const std::string stage = "the gateway's accounts and next order id";
  while (!have_accounts || !have_id) {
    // After a rejection, the shorter reject_deadline applies, and expiring only stops the loop so
    // the 326 can be reported.
    if (std::chrono::steady_clock::now() >= (rejection ? reject_deadline : deadline)) {
      if (!rejection) return std::unexpected(handshake_timed_out(stage, options.handshake_timeout));
      break;
    }
    FrameResult f = buffer.next();
    if (f.status == FrameStatus::bad_input) {
      return std::unexpected(
          Error{ErrorKind::bad_message, "bad message from the gateway: " + f.error});
    }
    if (f.status == FrameStatus::need_more) {
      auto got = fill(fd, buffer, rejection ? reject_deadline : deadline, stage,
                      options.handshake_timeout);
      // A read failure after a rejection is expected. It ends the wait, and a close or reset is
      // noted in the message.
      if (!got) {
        if (!rejection) return std::unexpected(got.error());
        closed_after_rejection = got.error().kind == ErrorKind::connection_closed ||
                                 got.error().kind == ErrorKind::connection_reset;
        break;
      }
      continue;
    }
    // Only three messages matter here; the rest is not worth decoding.
    const auto header = peek_header(f.body);
    if (!header || (header->id != in::kManagedAccounts && header->id != in::kNextValidId &&
                    header->id != in::kError)) {
      continue;
    }
    auto message = decode_message(f.body);
    // A malformed frame is skipped, since its framing was intact.
    if (!message) continue;
    if (auto* accounts = std::get_if<ManagedAccounts>(&*message)) {
      result.accounts = std::move(accounts->accounts);
      have_accounts = true;
    } else if (auto* id = std::get_if<NextValidId>(&*message)) {
      result.next_id = id->orderId;
      have_id = true;
    } else if (auto* notice = std::get_if<Notice>(&*message); notice && notice->code == 326) {
      rejection = *notice;
      // This waits at most one second more, and never past the overall deadline. For example, a
      // rejection at 0.2 s under a 5 s deadline stops waiting at 1.2 s.
      reject_deadline =
          std::min(deadline, std::chrono::steady_clock::now() + std::chrono::seconds(1));
    }
  }
  // A 326 seen at any point fails the connect, even if the accounts and id also arrived.
  if (rejection) {
    std::string text = "client id " + std::to_string(options.client_id) +
                       " is already in use (error 326: " + rejection->message + ")";
    if (closed_after_rejection) {
      text +=
          "; the gateway closed the connection during the handshake (failed to fill whole "
          "buffer)";
    }
    return std::unexpected(Error{ErrorKind::client_id_in_use, std::move(text), 326});
  }
  return result;
}

}  // namespace

}  // namespace detail

using detail::Connection;

// The socket is closed here if the handshake fails. On success it belongs to the Connection, which
// closes it in shutdown. The buffer moves along, so frames already read are not lost.
std::expected<std::shared_ptr<Client>, Error> Client::connect(const ConnectOptions& options) {
  auto fd = detail::tcp_connect(options.host, options.port, options.connect_timeout);
  if (!fd) return std::unexpected(fd.error());
  FrameBuffer buffer;
  auto shake = detail::handshake(*fd, buffer, options);
  if (!shake) {
    ::close(*fd);
    return std::unexpected(shake.error());
  }
  auto connection =
      std::make_shared<Connection>(*fd, options, std::move(shake->hello), std::move(buffer),
                                   std::move(shake->accounts), shake->next_id);
  connection->start();
  return std::shared_ptr<Client>(new Client(std::move(connection)));
}

std::expected<std::shared_ptr<Client>, Error> Client::connect(std::string_view address,
                                                              std::int64_t client_id) {
  ConnectOptions options;
  options.client_id = client_id;
  std::string_view host = address;
  std::string_view port;
  if (!address.empty() && address.front() == '[') {
    const auto close = address.find(']');
    if (close == std::string_view::npos) {
      return std::unexpected(
          Error{ErrorKind::invalid_argument, "bad gateway address " + std::string(address)});
    }
    host = address.substr(1, close - 1);
    if (close + 1 < address.size() && address[close + 1] == ':') port = address.substr(close + 2);
  } else if (const auto colon = address.rfind(':'); colon != std::string_view::npos) {
    host = address.substr(0, colon);
    port = address.substr(colon + 1);
  }
  if (!port.empty()) {
    unsigned value = 0;
    auto [ptr, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
    // The port must be all digits from 1 to 65535, so "0", "70000" and "80x" are rejected.
    if (ec != std::errc() || ptr != port.data() + port.size() || value == 0 || value > 65535) {
      return std::unexpected(Error{ErrorKind::invalid_argument,
                                   "bad port in gateway address " + std::string(address)});
    }
    options.port = static_cast<std::uint16_t>(value);
  }
  if (host.empty()) {
    return std::unexpected(
        Error{ErrorKind::invalid_argument, "no host in gateway address " + std::string(address)});
  }
  options.host = std::string(host);
  return connect(options);
}

Client::Client(std::shared_ptr<Connection> connection) : connection_(std::move(connection)) {}

// Streams and feeds hold only weak_ptrs, so their release callbacks do nothing once the connection
// is gone.
Client::~Client() { connection_->shutdown(); }

int Client::server_version() const { return connection_->hello_.serverVersion; }
const std::string& Client::connection_time() const { return connection_->hello_.connectionTime; }
std::int64_t Client::client_id() const { return connection_->client_id_; }
bool Client::is_connected() const { return connection_->connected_.load(); }
// Rebuilds the time_point from the tick count that read_loop stores.
std::chrono::steady_clock::time_point Client::last_received() const {
  return std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(
      connection_->last_received_.load(std::memory_order_relaxed)));
}
void Client::close() { connection_->shutdown(); }

std::expected<std::vector<std::string>, Error> Client::managed_accounts() const {
  return connection_->accounts();
}

// Each call takes a new id, so calling it twice returns two different ids.
std::int64_t Client::next_order_id() { return connection_->take_order_id(); }

namespace {

// Registers a queue before the request goes out, so no answer can arrive unrouted.
template <class T>
std::shared_ptr<detail::Queue<T>> make_queue() {
  return std::make_shared<detail::Queue<T>>();
}

}  // namespace

// The request is encoded first, so a bad argument fails before anything is registered. The queue
// is then registered, after checking connected_ under mutex_, before the bytes go out. A failed
// send unregisters it again.
std::expected<Stream<AccountSummaryEvent>, Error> Client::account_summary(std::string_view group,
                                                                          std::string_view tags) {
  auto& c = *connection_;
  const std::int64_t id = c.new_request_id();
  auto bytes = encode_req_account_summary(id, group, tags);
  if (!bytes) return std::unexpected(bytes.error());
  auto queue = make_queue<AccountSummaryEvent>();
  {
    std::lock_guard lock(c.mutex_);
    if (!c.connected_.load()) return std::unexpected(detail::closed_error());
    c.summaries_[id] = queue;
  }
  std::weak_ptr<Connection> weak = connection_;
  // A weak_ptr keeps the callback from extending the connection's life. The cancel is sent only
  // when the id was still registered, so a second call sends nothing.
  auto release = [weak, id] {
    if (auto conn = weak.lock()) {
      bool was_open = false;
      {
        std::lock_guard lock(conn->mutex_);
        was_open = conn->summaries_.erase(id) > 0;
      }
      // The send happens outside mutex_, so a blocked write cannot hold up the reader's routing.
      if (was_open) (void)conn->send(encode_cancel_account_summary(id));
    }
  };
  if (auto sent = c.send(*bytes); !sent) {
    release();
    return std::unexpected(sent.error());
  }
  return Stream<AccountSummaryEvent>(queue, release);
}

std::expected<Stream<PositionEvent>, Error> Client::positions() {
  auto& c = *connection_;
  // Takes the positions slot first, waiting while another request has not yet received its End.
  if (!c.acquire(&Connection::positions_busy_)) return std::unexpected(detail::closed_error());
  auto queue = make_queue<PositionEvent>();
  // The order lock is held from registration through the send. A concurrent release therefore
  // either sends its cancel before this request, or sees this queue and sends none.
  std::unique_lock order(c.positions_order_);
  {
    std::lock_guard lock(c.mutex_);
    c.positions_.push_back(queue);
    // Marks this queue as the one still waiting for PositionEnd.
    c.positions_waiting_ = queue.get();
  }
  std::weak_ptr<Connection> weak = connection_;
  auto release = [weak, raw = queue.get()] {
    auto conn = weak.lock();
    if (!conn) return;
    std::lock_guard ordered(conn->positions_order_);
    bool last = false;
    {
      std::lock_guard lock(conn->mutex_);
      auto& list = conn->positions_;
      const auto it =
          std::find_if(list.begin(), list.end(), [&](const auto& q) { return q.get() == raw; });
      if (it == list.end()) return;
      list.erase(it);
      // Releasing before End frees the slot that PositionEnd would have freed.
      if (conn->positions_waiting_ == raw) {
        conn->positions_waiting_ = nullptr;
        conn->release_locked(&Connection::positions_busy_);
      }
      // The cancel goes out only when no subscriber remains and no request is awaiting its End.
      last = list.empty() && !conn->positions_busy_;
    }
    // The gateway keeps one positions stream per connection: cancel it when nobody listens.
    if (last) (void)conn->send(encode_cancel_positions());
  };
  auto sent = c.send(encode_req_positions());
  // Unlocked before release runs, because release takes positions_order_ itself and a std::mutex
  // cannot be locked twice by one thread.
  order.unlock();
  if (!sent) {
    release();
    return std::unexpected(sent.error());
  }
  return Stream<PositionEvent>(queue, release);
}

std::expected<Stream<OpenOrdersEvent>, Error> Client::all_open_orders() {
  auto& c = *connection_;
  // Only one open-orders request may run, because its replies carry no request id.
  if (!c.acquire(&Connection::open_orders_busy_)) return std::unexpected(detail::closed_error());
  auto queue = make_queue<OpenOrdersEvent>();
  {
    std::lock_guard lock(c.mutex_);
    c.open_orders_ = queue;
  }
  std::weak_ptr<Connection> weak = connection_;
  auto release = [weak, raw = queue.get()] {
    if (auto conn = weak.lock()) {
      std::lock_guard lock(conn->mutex_);
      // Comparing the pointer keeps a late release from clearing a newer request's queue and slot.
      if (conn->open_orders_.get() == raw) {
        conn->open_orders_.reset();
        conn->release_locked(&Connection::open_orders_busy_);
      }
    }
  };
  if (auto sent = c.send(encode_req_all_open_orders()); !sent) {
    release();
    return std::unexpected(sent.error());
  }
  return Stream<OpenOrdersEvent>(queue, release);
}

// Sends nothing. It only subscribes to order messages that other requests or the gateway produce.
std::expected<Stream<OrderUpdate>, Error> Client::order_updates() {
  auto& c = *connection_;
  auto queue = make_queue<OrderUpdate>();
  {
    std::lock_guard lock(c.mutex_);
    if (!c.connected_.load()) return std::unexpected(detail::closed_error());
    c.order_updates_.push_back(queue);
  }
  std::weak_ptr<Connection> weak = connection_;
  auto release = [weak, raw = queue.get()] {
    if (auto conn = weak.lock()) {
      std::lock_guard lock(conn->mutex_);
      std::erase_if(conn->order_updates_, [&](const auto& q) { return q.get() == raw; });
    }
  };
  return Stream<OrderUpdate>(queue, release);
}

std::expected<Stream<PnlEvent>, Error> Client::pnl(std::string_view account,
                                                   std::string_view model_code) {
  auto& c = *connection_;
  const std::int64_t id = c.new_request_id();
  auto bytes = encode_req_pnl(id, account, model_code);
  if (!bytes) return std::unexpected(bytes.error());
  auto queue = make_queue<PnlEvent>();
  {
    std::lock_guard lock(c.mutex_);
    if (!c.connected_.load()) return std::unexpected(detail::closed_error());
    c.pnls_[id] = queue;
  }
  std::weak_ptr<Connection> weak = connection_;
  auto release = [weak, id] {
    if (auto conn = weak.lock()) {
      bool was_open = false;
      {
        std::lock_guard lock(conn->mutex_);
        was_open = conn->pnls_.erase(id) > 0;
      }
      if (was_open) (void)conn->send(encode_cancel_pnl(id));
    }
  };
  if (auto sent = c.send(*bytes); !sent) {
    release();
    return std::unexpected(sent.error());
  }
  return Stream<PnlEvent>(queue, release);
}

// Registers nothing. Replies reach order_updates subscribers and any cancel streams for that order
// id.
std::expected<void, Error> Client::place_order(std::int64_t order_id, const Contract& contract,
                                               const Order& order) {
  auto bytes = encode_place_order(order_id, contract, order);
  if (!bytes) return std::unexpected(bytes.error());
  return connection_->send(*bytes);
}

// Keyed by order id. The release callback removes only this call's own queue and sends no further
// request.
std::expected<Stream<CancelEvent>, Error> Client::cancel_order(
    std::int64_t order_id, std::string_view manual_cancel_time) {
  auto& c = *connection_;
  auto bytes = encode_cancel_order(order_id, manual_cancel_time);
  if (!bytes) return std::unexpected(bytes.error());
  auto queue = make_queue<CancelEvent>();
  {
    std::lock_guard lock(c.mutex_);
    if (!c.connected_.load()) return std::unexpected(detail::closed_error());
    c.cancels_.emplace(order_id, queue);
  }
  std::weak_ptr<Connection> weak = connection_;
  auto release = [weak, order_id, raw = queue.get()] {
    if (auto conn = weak.lock()) {
      std::lock_guard lock(conn->mutex_);
      auto [begin, end] = conn->cancels_.equal_range(order_id);
      for (auto it = begin; it != end; ++it) {
        if (it->second.get() == raw) {
          conn->cancels_.erase(it);
          break;
        }
      }
    }
  };
  if (auto sent = c.send(*bytes); !sent) {
    release();
    return std::unexpected(sent.error());
  }
  return Stream<CancelEvent>(queue, release);
}

// Waits for the single symbols reply. Informational notices are skipped, and an error notice
// becomes the result.
std::expected<std::vector<ContractDescription>, Error> Client::matching_symbols(
    std::string_view pattern, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  auto& c = *connection_;
  const std::int64_t id = c.new_request_id();
  auto bytes = encode_req_matching_symbols(id, pattern);
  if (!bytes) return std::unexpected(bytes.error());
  auto queue = make_queue<detail::SymbolsEvent>();
  {
    std::lock_guard lock(c.mutex_);
    if (!c.connected_.load()) return std::unexpected(detail::closed_error());
    c.symbols_[id] = queue;
  }
  std::weak_ptr<Connection> weak = connection_;
  Stream<detail::SymbolsEvent> stream(queue, [weak, id] {
    if (auto conn = weak.lock()) {
      std::lock_guard lock(conn->mutex_);
      conn->symbols_.erase(id);
    }
  });
  if (auto sent = c.send(*bytes); !sent) return std::unexpected(sent.error());
  while (auto item = stream.next_until(deadline)) {
    if (auto* samples = std::get_if<SymbolSamples>(&*item)) return std::move(samples->descriptions);
    const auto& notice = std::get<Notice>(*item);
    if (!is_informational(notice.code)) return std::unexpected(detail::request_error(notice));
  }
  // A loop that ends without the queue having ended means the deadline passed. Otherwise the
  // connection closed the queue.
  if (!stream.ended()) return std::unexpected(detail::lookup_timed_out(timeout));
  return std::unexpected(detail::closed_error());
}

// Collects rows until End. An error notice abandons what was gathered so far.
std::expected<std::vector<ContractDetails>, Error> Client::contract_details(
    const Contract& contract, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  auto& c = *connection_;
  const std::int64_t id = c.new_request_id();
  auto bytes = encode_req_contract_details(id, contract);
  if (!bytes) return std::unexpected(bytes.error());
  auto queue = make_queue<detail::DetailsEvent>();
  {
    std::lock_guard lock(c.mutex_);
    if (!c.connected_.load()) return std::unexpected(detail::closed_error());
    c.details_[id] = queue;
  }
  std::weak_ptr<Connection> weak = connection_;
  Stream<detail::DetailsEvent> stream(queue, [weak, id] {
    if (auto conn = weak.lock()) {
      std::lock_guard lock(conn->mutex_);
      conn->details_.erase(id);
    }
  });
  if (auto sent = c.send(*bytes); !sent) return std::unexpected(sent.error());
  std::vector<ContractDetails> found;
  while (auto item = stream.next_until(deadline)) {
    if (auto* details = std::get_if<ContractDetails>(&*item)) {
      found.push_back(std::move(*details));
    } else if (std::holds_alternative<End>(*item)) {
      return found;
    } else if (const auto& notice = std::get<Notice>(*item); !is_informational(notice.code)) {
      return std::unexpected(detail::request_error(notice));
    }
  }
  if (!stream.ended()) return std::unexpected(detail::lookup_timed_out(timeout));
  return std::unexpected(detail::closed_error());
}

std::expected<std::int64_t, Error> Client::current_time(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  auto& c = *connection_;
  // The current-time reply carries no id, so only one request may wait for it at a time.
  if (!c.acquire(&Connection::current_time_busy_)) return std::unexpected(detail::closed_error());
  auto queue = make_queue<std::int64_t>();
  {
    std::lock_guard lock(c.mutex_);
    c.current_time_ = queue;
  }
  std::weak_ptr<Connection> weak = connection_;
  Stream<std::int64_t> stream(queue, [weak] {
    if (auto conn = weak.lock()) {
      std::lock_guard lock(conn->mutex_);
      conn->current_time_.reset();
      conn->release_locked(&Connection::current_time_busy_);
    }
  });
  if (auto sent = c.send(encode_req_current_time()); !sent) return std::unexpected(sent.error());
  if (auto t = stream.next_until(deadline)) return *t;
  if (!stream.ended()) return std::unexpected(detail::lookup_timed_out(timeout));
  return std::unexpected(detail::closed_error());
}

// ---- market data ----

std::expected<MarketDataFeed, Error> Client::market_data_feed() {
  auto& c = *connection_;
  auto queue = make_queue<MarketDataEvent>();
  {
    std::lock_guard lock(c.mutex_);
    if (!c.connected_.load()) return std::unexpected(detail::closed_error());
    c.md_feeds_.push_back(queue);
  }
  return MarketDataFeed(connection_, std::move(queue));
}

MarketDataFeed::MarketDataFeed(std::weak_ptr<detail::Connection> connection,
                               std::shared_ptr<detail::Queue<MarketDataEvent>> queue)
    : connection_(std::move(connection)), queue_(std::move(queue)) {}

// other keeps an empty queue_, so its destructor's cancel_all does nothing.
MarketDataFeed::MarketDataFeed(MarketDataFeed&& other) noexcept
    : connection_(std::move(other.connection_)), queue_(std::move(other.queue_)) {}

MarketDataFeed& MarketDataFeed::operator=(MarketDataFeed&& other) noexcept {
  if (this != &other) {
    // This feed's own requests are cancelled before it takes over other's.
    cancel_all();
    connection_ = std::move(other.connection_);
    queue_ = std::move(other.queue_);
  }
  return *this;
}

MarketDataFeed::~MarketDataFeed() { cancel_all(); }

namespace {

// Depth and smart depth share one cancel message, told apart by the flag.
std::string cancel_bytes(std::int64_t id, Connection::MdKind kind) {
  switch (kind) {
    case Connection::MdKind::quotes:
      return encode_cancel_mkt_data(id);
    case Connection::MdKind::depth:
      return encode_cancel_mkt_depth(id, false);
    case Connection::MdKind::smart_depth:
      return encode_cancel_mkt_depth(id, true);
    case Connection::MdKind::tick_by_tick:
      return encode_cancel_tick_by_tick(id);
  }
  return {};
}

// Registers the request before its bytes go out, so no reply can arrive unrouted.
std::expected<std::int64_t, Error> send_market_data_request(
    const std::shared_ptr<Connection>& conn,
    const std::shared_ptr<detail::Queue<MarketDataEvent>>& queue, Connection::MdKind kind,
    const std::function<std::expected<std::string, Error>(std::int64_t)>& encode) {
  // Both entries are made under mutex_ before sending. The md_answers_ entry lets await_answer
  // wait for this request's first reply.
  const std::int64_t id = conn->new_request_id();
  auto bytes = encode(id);
  if (!bytes) return std::unexpected(bytes.error());
  {
    std::lock_guard lock(conn->mutex_);
    if (!conn->connected_.load()) return std::unexpected(detail::closed_error());
    conn->market_data_[id] = Connection::MdRequest{queue, kind};
    conn->md_answers_[id] = Connection::MdAnswer{};
  }
  // A failed send removes both entries, so no stale answer can be awaited.
  if (auto sent = conn->send(*bytes); !sent) {
    std::lock_guard lock(conn->mutex_);
    conn->market_data_.erase(id);
    conn->md_answers_.erase(id);
    return std::unexpected(sent.error());
  }
  return id;
}

}  // namespace

// Collects this feed's running requests under mutex_ and sends their cancels outside it. It then
// closes and drops the queue, so readers wake and every later call on the feed returns
// closed_error or nothing.
void MarketDataFeed::cancel_all() {
  if (!queue_) return;
  if (auto conn = connection_.lock()) {
    std::vector<std::pair<std::int64_t, Connection::MdKind>> running;
    {
      std::lock_guard lock(conn->mutex_);
      for (auto it = conn->market_data_.begin(); it != conn->market_data_.end();) {
        if (it->second.queue == queue_) {
          running.emplace_back(it->first, it->second.kind);
          conn->md_answers_.erase(it->first);
          it = conn->market_data_.erase(it);
        } else {
          ++it;
        }
      }
      std::erase(conn->md_feeds_, queue_);
    }
    for (const auto& [id, kind] : running) (void)conn->send(cancel_bytes(id, kind));
  }
  queue_->close();
  queue_.reset();
}

std::expected<void, Error> MarketDataFeed::set_market_data_type(int type) {
  auto conn = connection_.lock();
  // A moved-from or cancelled feed has no queue, and refuses.
  if (!conn || !queue_) return std::unexpected(detail::closed_error());
  return conn->send(encode_req_market_data_type(type));
}

std::expected<std::int64_t, Error> MarketDataFeed::request_quotes(const Contract& contract,
                                                                  std::string_view generic_ticks,
                                                                  bool snapshot,
                                                                  bool regulatory_snapshot) {
  auto conn = connection_.lock();
  if (!conn || !queue_) return std::unexpected(detail::closed_error());
  return send_market_data_request(conn, queue_, Connection::MdKind::quotes, [&](std::int64_t id) {
    return encode_req_mkt_data(id, contract, generic_ticks, snapshot, regulatory_snapshot);
  });
}

std::expected<std::int64_t, Error> MarketDataFeed::request_depth(const Contract& contract,
                                                                 int num_rows, bool smart_depth) {
  auto conn = connection_.lock();
  if (!conn || !queue_) return std::unexpected(detail::closed_error());
  const auto kind = smart_depth ? Connection::MdKind::smart_depth : Connection::MdKind::depth;
  return send_market_data_request(conn, queue_, kind, [&](std::int64_t id) {
    return encode_req_mkt_depth(id, contract, num_rows, smart_depth);
  });
}

std::expected<std::int64_t, Error> MarketDataFeed::request_tick_by_tick(const Contract& contract,
                                                                        std::string_view tick_type,
                                                                        int number_of_ticks,
                                                                        bool ignore_size) {
  auto conn = connection_.lock();
  if (!conn || !queue_) return std::unexpected(detail::closed_error());
  return send_market_data_request(
      conn, queue_, Connection::MdKind::tick_by_tick, [&](std::int64_t id) {
        return encode_req_tick_by_tick(id, contract, tick_type, number_of_ticks, ignore_size);
      });
}

// Waits until data, a refusal, a cancel or a disconnect arrives. When time runs out, success
// requires that the type or tick parameters came. For example, a type with no ticks within the
// timeout counts as accepted, and silence gives timed_out. The entry is erased afterwards, so each
// request can be awaited only once.
std::expected<void, Error> MarketDataFeed::await_answer(std::int64_t req_id,
                                                        std::chrono::milliseconds timeout) {
  auto conn = connection_.lock();
  if (!conn) return std::unexpected(detail::closed_error());
  std::unique_lock lock(conn->mutex_);
  const auto it = conn->md_answers_.find(req_id);
  if (it == conn->md_answers_.end()) {
    return std::unexpected(Error{ErrorKind::invalid_argument,
                                 "no market-data request " + std::to_string(req_id) +
                                     " is waiting for its answer"});
  }
  const bool done = conn->md_answered_.wait_for(lock, timeout, [&] {
    const auto found = conn->md_answers_.find(req_id);
    return found == conn->md_answers_.end() || found->second.done || !conn->connected_.load();
  });
  const auto found = conn->md_answers_.find(req_id);
  // A missing entry means the request was cancelled or already awaited, and that is reported as
  // closed.
  if (found == conn->md_answers_.end() || (!found->second.done && !conn->connected_.load())) {
    if (found != conn->md_answers_.end()) conn->md_answers_.erase(found);
    return std::unexpected(detail::closed_error());
  }
  if (!done) {
    if (!found->second.typed) return std::unexpected(detail::lookup_timed_out(timeout));
    // The type arrived but no data or refusal did, so the request counts as running.
    found->second.done = true;  // accepted; nothing to show yet
  }
  std::optional<Notice> failure = std::move(found->second.failure);
  conn->md_answers_.erase(found);
  if (failure) return std::unexpected(detail::request_error(*failure));
  return {};
}

std::expected<void, Error> MarketDataFeed::cancel(std::int64_t req_id) {
  auto conn = connection_.lock();
  if (!conn || !queue_) return std::unexpected(detail::closed_error());
  std::optional<Connection::MdKind> kind;
  {
    std::lock_guard lock(conn->mutex_);
    // The answer entry is dropped first, so a waiter in await_answer wakes and returns.
    conn->md_answers_.erase(req_id);
    conn->md_answered_.notify_all();
    const auto it = conn->market_data_.find(req_id);
    // An id that is not running, or that belongs to another feed, is a success with nothing sent.
    if (it == conn->market_data_.end() || it->second.queue != queue_) return {};
    kind = it->second.kind;
    conn->market_data_.erase(it);
  }
  return conn->send(cancel_bytes(req_id, *kind));
}

std::optional<MarketDataEvent> MarketDataFeed::next_until(
    std::chrono::steady_clock::time_point deadline, std::stop_token stop) {
  // After cancel_all or a move there is no queue, and this returns nothing at once.
  return queue_ ? queue_->pop_until(deadline, std::move(stop)) : std::nullopt;
}

std::optional<MarketDataEvent> MarketDataFeed::try_next() {
  return queue_ ? queue_->try_pop() : std::nullopt;
}

bool MarketDataFeed::ended() const { return !queue_ || queue_->ended(); }

// Builds a stock contract with fixed secType, exchange and currency values, and only the symbol
// taken from the caller.
Contract stock_contract(std::string_view symbol) {
  Contract c;
  c.symbol = std::string(symbol);
  c.secType = "STK";
  c.exchange = "SMART";
  c.currency = "USD";
  return c;
}

}  // namespace tws
