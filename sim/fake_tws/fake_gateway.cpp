/*
 * Runs a fake gateway on the loopback interface. The constructor opens a listener and an eventfd,
 * then starts an acceptor thread that accepts connections and also carries out the drop and refuse
 * faults. Each accepted socket becomes a Conn served on its own thread: it checks the "API\0"
 * prefix, splits frames into Requests, records each one and answers it from the script according
 * to the handshake mode. One mutex guards the script, the recorded requests, the connections, the
 * placed orders and the fault state, and the condition variable `changed_` wakes every kind of
 * waiter. Fault setters bump faults_set_ and block until the acceptor has copied it into
 * faults_applied_.
 */
#include "fake_gateway.hpp"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <ctime>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <tws/requests.hpp>
#include <tws/wire.hpp>
#include <unistd.h>

#include "server_messages.hpp"

namespace tws::fake {

namespace {

// Parses field i as a decimal integer. A missing field gives 0, and so does text that from_chars
// cannot parse, because v keeps its 0. Example: {"3","1","42"} with i=2 gives 42, and with i=5
// gives 0.
std::int64_t to_int(const std::vector<std::string>& f, std::size_t i) {
  if (i >= f.size()) return 0;
  std::int64_t v = 0;
  std::from_chars(f[i].data(), f[i].data() + f[i].size(), v);
  return v;
}

// Lets callers read optional trailing fields without their own bounds checks: a field past the end
// reads as empty.
std::string field(const std::vector<std::string>& f, std::size_t i) {
  return i < f.size() ? f[i] : std::string();
}

// Each char goes through unsigned char before std::tolower, because passing a negative char value
// to tolower is undefined.
std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

// Orders in these states are left out of open-order replies, and cancelling one is answered with
// error 10148.
bool is_final(const std::string& status) {
  return status == "Filled" || status == "Cancelled" || status == "ApiCancelled" ||
         status == "Inactive";
}

// Where the request id sits in the requests that carry one.
std::optional<std::int64_t> request_id_of(const Request& r) {
  // Indices count from fields[0], which holds the message id. The result is used only by the
  // errors_for path in answer(); a message not listed here gets -1 there.
  switch (r.msg_id()) {
    case out::kReqAccountSummary:
    case out::kReqContractDetails:
    case out::kReqExecutions:
      return to_int(r.fields, 2);
    case out::kReqPnL:
    case out::kReqMatchingSymbols:
      return to_int(r.fields, 1);
    case out::kPlaceOrder:
      return to_int(r.fields, 1);
    case out::kCancelOrder:
      return to_int(r.fields, 2);
    default:
      return std::nullopt;
  }
}

// Frames the client never waits for during the handshake: three fields before the version
// reply, farm notices and an unknown message after startApi. About 64 KiB per batch.
std::string flood_batch(bool after_start) {
  // The string lengths are given explicitly because the literals contain embedded NULs, which
  // would otherwise end the string at the first '\0'.
  std::string one;
  if (after_start) {
    one = error_message(-1, 2104, "Market data farm connection is OK:usfarm") +
          frame(std::string("999\0"
                            "1\0"
                            "x\0",
                            8));
  } else {
    one =
        frame(std::string("1\0"
                          "2\0"
                          "3\0",
                          6));
  }
  // Repeats the unit until the batch holds at least 65536 bytes, so it may run over by up to one
  // unit.
  std::string batch;
  while (batch.size() < 65536) batch += one;
  return batch;
}

// Opens a non-blocking listening socket on 127.0.0.1:port (0: an ephemeral port). Returns the
// descriptor, or -1 with the reason in `error`.
int open_listener(std::uint16_t port, std::string& error) {
  // The socket is non-blocking, so accept4 returns an error instead of waiting once the backlog is
  // empty; the drain loop in accept_loop relies on this.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) {
    error = std::strerror(errno);
    return -1;
  }
  // SO_REUSEADDR lets the acceptor bind the same port again right after closing it for
  // refuse_connections_for.
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  // errno is read into `error` before close(), which could change it.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 16) != 0) {
    error = std::strerror(errno);
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

// Handshake requests and empty requests report -1, so they never match a real message id. An
// unparsable first field also gives -1.
int Request::msg_id() const {
  if (handshake || fields.empty()) return -1;
  int v = -1;
  std::from_chars(fields[0].data(), fields[0].data() + fields[0].size(), v);
  return v;
}

// Conn owns its socket descriptor and closes it only when the last shared_ptr to it goes away.
// alive_, started_ and client_id_ are read by other threads under mutex_. closed_ is atomic
// because close() sets it without that lock.
class FakeGateway::Conn : public Session {
 public:
  Conn(int fd, int id) : fd_(fd), id_(id) {}
  ~Conn() override { ::close(fd_); }

  // Loops over partial sends. MSG_NOSIGNAL keeps a vanished peer from raising SIGPIPE. The write_
  // lock stops frames sent from different threads, such as broadcast and the serve thread, from
  // interleaving.
  void send(const std::string& framed) override {
    std::lock_guard lock(write_);
    std::string_view rest = framed;
    while (!rest.empty()) {
      const ssize_t n = ::send(fd_, rest.data(), rest.size(), MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
  }
  // Uses shutdown rather than close, so the descriptor stays valid for the serve thread, whose
  // recv then returns 0.
  void close() override {
    closed_ = true;
    ::shutdown(fd_, SHUT_RDWR);
  }
  // Writes bytes; false once the client has gone.
  bool write(std::string_view bytes) {
    std::lock_guard lock(write_);
    while (!bytes.empty()) {
      const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }
  [[nodiscard]] int id() const override { return id_; }
  [[nodiscard]] std::int64_t client_id() const override { return client_id_; }

  int fd_;
  int id_;
  std::int64_t client_id_ = -1;
  bool started_ = false;  // startApi accepted
  // Cleared when serve() ends or when answer() refuses startApi; conns_ keeps the Conn either way.
  bool alive_ = true;
  std::atomic<bool> closed_{false};
  std::mutex write_;
};

// If binding fails, port_ stays 0, so listening() is false and no thread is started.
FakeGateway::FakeGateway(GatewayScript script, std::uint16_t port) : script_(std::move(script)) {
  listen_fd_ = open_listener(port, listen_error_);
  if (listen_fd_ < 0) return;  // listening() stays false
  // The eventfd lets other threads interrupt the acceptor's poll.
  wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake_fd_ < 0) {
    listen_error_ = std::strerror(errno);
    ::close(listen_fd_);
    listen_fd_ = -1;
    return;
  }
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  // getsockname gives the real port when port was 0 and the system picked an ephemeral one.
  port_ = ntohs(addr.sin_port);
  accepting_ = true;
  acceptor_ = std::thread([this] { accept_loop(); });
}

// Setting stopping_ and notifying releases stalled sessions and apply_faults waiters. The acceptor
// is joined before listen_fd_ is closed because it uses that descriptor. The sessions are then
// shut down so their recv returns. Serve threads are joined outside the lock because they need
// mutex_ in order to finish.
FakeGateway::~FakeGateway() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  if (acceptor_.joinable()) {
    wake_acceptor();
    acceptor_.join();
  }
  if (listen_fd_ >= 0) ::close(listen_fd_);
  if (wake_fd_ >= 0) ::close(wake_fd_);
  close_sessions();
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mutex_);
    threads.swap(threads_);
  }
  for (auto& t : threads) t.join();
}

std::string FakeGateway::address() const { return "127.0.0.1:" + std::to_string(port_); }

std::vector<Request> FakeGateway::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

std::vector<Request> FakeGateway::requests_with_id(int msg_id) const {
  std::lock_guard lock(mutex_);
  std::vector<Request> found;
  for (const auto& r : requests_) {
    if (r.msg_id() == msg_id) found.push_back(r);
  }
  return found;
}

// The predicate is checked again each time record() notifies. It counts every request since the
// start, not just those after the call: with count=2 and one already recorded, it waits for one
// more.
bool FakeGateway::wait_for_request(int msg_id, std::size_t count,
                                   std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] {
    return static_cast<std::size_t>(std::count_if(requests_.begin(), requests_.end(), [&](auto& r) {
             return r.msg_id() == msg_id;
           })) >= count;
  });
}

// conns_ is only ever appended to, so ended sessions are found through alive_ rather than by their
// absence.
bool FakeGateway::wait_for_no_sessions(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] {
    return std::none_of(conns_.begin(), conns_.end(), [](auto& c) { return c->alive_; });
  });
}

std::size_t FakeGateway::live_sessions() const {
  std::lock_guard lock(mutex_);
  return static_cast<std::size_t>(
      std::count_if(conns_.begin(), conns_.end(), [](auto& c) { return c->alive_; }));
}

// Takes a snapshot under the lock and sends outside it. Sessions that have not passed startApi
// receive nothing.
void FakeGateway::broadcast(const std::string& framed) {
  std::vector<std::shared_ptr<Conn>> conns;
  {
    std::lock_guard lock(mutex_);
    if (stalled_) return;
    for (auto& c : conns_) {
      if (c->alive_ && c->started_) conns.push_back(c);
    }
  }
  for (auto& c : conns) c->send(framed);
}

// While stalled it returns true without sending, so the caller keeps the session's subscriptions.
bool FakeGateway::send_to(int session, const std::string& framed) {
  std::shared_ptr<Conn> conn;
  {
    std::lock_guard lock(mutex_);
    for (auto& c : conns_) {
      if (c->id_ == session && c->alive_ && c->started_ && !c->closed_) conn = c;
    }
    if (!conn) return false;
    if (stalled_) return true;
  }
  conn->send(framed);
  return true;
}

void FakeGateway::close_sessions() {
  {
    std::lock_guard lock(mutex_);
    for (auto& c : conns_) c->close();
  }
  // The notify is needed because wait_while_stalled also watches closed_.
  changed_.notify_all();  // wakes sessions held by a stall
}

// f runs under mutex_ and must not call gateway methods that take the same non-recursive lock.
void FakeGateway::update_script(const std::function<void(GatewayScript&)>& f) {
  std::lock_guard lock(mutex_);
  f(script_);
}

void FakeGateway::drop_connections() {
  // The acceptor drops them, so that connections still waiting to be accepted go too.
  std::unique_lock lock(mutex_);
  // When there is no acceptor thread, apply_faults returns at once, and the close_sessions call
  // below does the closing alone.
  drop_now_ = true;
  apply_faults(lock);
  lock.unlock();
  close_sessions();
}

void FakeGateway::drop_connections_after(std::chrono::milliseconds delay) {
  std::unique_lock lock(mutex_);
  // Replaces any pending deadline; the acceptor bounds its poll timeout by it.
  drop_at_ = std::chrono::steady_clock::now() + delay;
  apply_faults(lock);
}

void FakeGateway::refuse_connections_for(std::chrono::milliseconds duration) {
  std::unique_lock lock(mutex_);
  // A zero duration leaves refuse_until_ at the present, so the acceptor reopens a closed listener
  // straight away.
  refuse_until_ = std::chrono::steady_clock::now() + duration;
  apply_faults(lock);
}

void FakeGateway::set_stalled(bool stalled) {
  {
    std::lock_guard lock(mutex_);
    stalled_ = stalled;
  }
  changed_.notify_all();
}

void FakeGateway::refuse_logins(bool refuse) {
  std::lock_guard lock(mutex_);
  // Affects sessions whose startApi arrives later, because answer() reads script_.handshake at
  // that point.
  script_.handshake = refuse ? HandshakeMode::reject_client_id : HandshakeMode::accept;
}

bool FakeGateway::accepting() const {
  std::lock_guard lock(mutex_);
  return accepting_;
}

bool FakeGateway::wait_for_accepting(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return accepting_; });
}

void FakeGateway::wake_acceptor() const {
  const std::uint64_t one = 1;
  // Adds 1 to the eventfd counter; the acceptor's poll then sees POLLIN.
  [[maybe_unused]] const ssize_t n = ::write(wake_fd_, &one, sizeof one);
}

// Without an acceptor thread nobody would ever raise faults_applied_, so waiting would hang.
// Example: faults_set_ goes from 3 to 4, and the wait ends once the acceptor has copied 4, or once
// stopping_ is set.
void FakeGateway::apply_faults(std::unique_lock<std::mutex>& lock) {
  if (!acceptor_.joinable()) return;
  const std::uint64_t wanted = ++faults_set_;
  wake_acceptor();
  changed_.wait(lock, [&] { return faults_applied_ >= wanted || stopping_; });
}

// The acceptor also keeps the fault timers: it closes the listener while connections are
// refused, opens it again afterwards and drops the sessions when their time has come.
void FakeGateway::accept_loop() {
  using Clock = std::chrono::steady_clock;
  // On each pass it applies the drop and refuse settings under the lock, works out the poll
  // timeout, acknowledges faults_set_, and then polls without the lock.
  for (;;) {
    int timeout_ms = -1;
    const auto wake_by = [&](Clock::time_point at) {
      // Rounding up and adding 1 ms keeps poll from waking just before the deadline and spinning.
      // Example: 2.3 ms left gives ceil 3 + 1 = 4 ms, clamped to 0..60000 and combined with any
      // earlier deadline by min. -1 means no deadline.
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(at - Clock::now()).count() + 1;
      const int ms = static_cast<int>(std::clamp<std::int64_t>(left, 0, 60'000));
      timeout_ms = timeout_ms < 0 ? ms : std::min(timeout_ms, ms);
    };
    {
      std::unique_lock lock(mutex_);
      if (stopping_) return;
      const auto now = Clock::now();
      const bool drop_due = drop_at_ && now >= *drop_at_;
      if (drop_now_ || drop_due) {
        // Connections the clients see as open may still wait in the backlog.
        while (listen_fd_ >= 0) {
          // Ends when the non-blocking accept4 fails, that is, once the backlog is empty.
          const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
          if (fd < 0) break;
          ::close(fd);
        }
        for (auto& c : conns_) c->close();
        drop_now_ = false;
        // A drop_now_ that is not yet due keeps the pending drop_at_.
        if (drop_due) drop_at_.reset();
      }
      if (drop_at_) wake_by(*drop_at_);
      const bool refusing = now < refuse_until_;
      if (refusing) {
        wake_by(refuse_until_);
        if (listen_fd_ >= 0) {
          ::close(listen_fd_);
          listen_fd_ = -1;
        }
      } else if (listen_fd_ < 0) {
        std::string error;
        listen_fd_ = open_listener(port_, error);
        // The 20 ms timeout replaces any longer deadline so that the rebind is retried soon.
        if (listen_fd_ < 0) timeout_ms = 20;  // the port is still taken: try again shortly
      }
      accepting_ = listen_fd_ >= 0;
      // Acknowledges every fault call made up to now; the notify after the unlock releases
      // apply_faults waiters.
      faults_applied_ = faults_set_;
    }
    changed_.notify_all();

    pollfd fds[2] = {{wake_fd_, POLLIN, 0}, {listen_fd_, POLLIN, 0}};
    // While connections are refused, only the eventfd is polled.
    const nfds_t count = listen_fd_ >= 0 ? 2 : 1;
    // A poll error other than EINTR ends the acceptor thread.
    if (::poll(fds, count, timeout_ms) < 0 && errno != EINTR) return;
    if (fds[0].revents != 0) {
      std::uint64_t ignored = 0;
      // Drains the eventfd counter so the next poll does not return at once.
      [[maybe_unused]] const ssize_t n = ::read(wake_fd_, &ignored, sizeof ignored);
    }
    if (count < 2 || (fds[1].revents & POLLIN) == 0) continue;
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;  // EAGAIN, ECONNABORTED, EINTR: back to waiting
    std::lock_guard lock(mutex_);
    // The destructor may have set stopping_ while this thread was polling.
    if (stopping_) {
      ::close(fd);
      return;
    }
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // Session ids start at 1. The thread holds its own shared_ptr to the Conn.
    auto conn = std::make_shared<Conn>(fd, ++sessions_started_);
    conns_.push_back(conn);
    threads_.emplace_back([this, conn] { serve(conn); });
  }
}

// Returns false when the gateway is stopping or the connection was closed; the caller then ends
// the session.
bool FakeGateway::wait_while_stalled(const Conn& conn) {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return !stalled_ || stopping_ || conn.closed_; });
  return !stopping_ && !conn.closed_;
}

void FakeGateway::record(Request request) {
  {
    std::lock_guard lock(mutex_);
    // A request is recorded before any stall wait, so tests can see requests that arrived while
    // stalled.
    requests_.push_back(std::move(request));
  }
  changed_.notify_all();
}

void FakeGateway::serve(const std::shared_ptr<Conn>& conn) {
  // The handshake mode and flood_for are read once per connection; only startApi handling reads
  // script_.handshake again.
  HandshakeMode mode;
  std::chrono::milliseconds flood_for;
  {
    std::lock_guard lock(mutex_);
    mode = script_.handshake;
    flood_for = script_.flood_for;
  }
  // Floods without holding the gateway's lock; ends when the client hangs up.
  const auto flood = [&](bool after_start) {
    const std::string batch = flood_batch(after_start);
    const auto until = std::chrono::steady_clock::now() + flood_for;
    while (std::chrono::steady_clock::now() < until && conn->write(batch)) {
    }
  };
  std::string pending;
  bool prefix_seen = false;
  bool version_seen = false;
  char chunk[65536];
  for (;;) {
    const ssize_t n = ::recv(conn->fd_, chunk, sizeof chunk, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    pending.append(chunk, static_cast<std::size_t>(n));
    if (!prefix_seen) {
      if (pending.size() < 4) continue;
      // Anything other than the "API\0" prefix in the first 4 bytes ends the connection.
      if (pending.compare(0, 4, std::string_view("API\0", 4)) != 0) break;
      if (mode == HandshakeMode::close_at_once) break;
      prefix_seen = true;
    }
    bool stop = false;
    for (;;) {
      // Until the version frame is parsed, the 4 prefix bytes stay at the front of pending, so
      // parsing starts after them. The handshake's raw bytes and the erase both include the
      // prefix.
      const std::size_t offset = version_seen ? 0 : 4;
      FrameResult f = next_frame(std::string_view(pending).substr(offset));
      if (f.status == FrameStatus::bad_input) {
        stop = true;
        break;
      }
      if (f.status == FrameStatus::need_more) break;
      Request request;
      request.session = conn->id_;
      request.raw = pending.substr(0, offset + f.consumed);
      for (auto v : split_fields(f.body)) request.fields.emplace_back(v);
      if (!version_seen) {
        request.handshake = true;
        // The handshake body is kept whole, as a single field.
        request.fields = {std::string(f.body)};
      }
      pending.erase(0, offset + f.consumed);
      record(request);
      // The stall happens after recording and before answering.
      if (!wait_while_stalled(*conn)) {
        stop = true;
        break;
      }
      // Marks the version as seen so later frames are parsed without the offset; they are recorded
      // but never answered.
      if (mode == HandshakeMode::stay_silent) {
        version_seen = true;
        continue;
      }
      if (!version_seen && mode == HandshakeMode::flood_before_reply) {
        flood(false);
        stop = true;
        break;
      }
      if (!version_seen) {
        version_seen = true;
        // The lock is taken because script_ is read.
        std::lock_guard lock(mutex_);
        conn->send(server_hello(script_.server_version, script_.connection_time));
        continue;
      }
      if (mode == HandshakeMode::flood_after_start && request.msg_id() == out::kStartApi) {
        flood(true);
        stop = true;
        break;
      }
      answer(*conn, request);
      // answer() clears alive_ when it refuses startApi.
      if (!conn->alive_) {
        stop = true;
        break;
      }
    }
    if (stop) break;
  }
  // The connection is marked dead and waiters are notified under the lock. The end hook runs
  // outside the lock so it may call back into the gateway.
  conn->close();
  std::function<void(int)> ended;
  {
    std::lock_guard lock(mutex_);
    conn->alive_ = false;
    ended = script_.on_session_end;
  }
  changed_.notify_all();
  if (ended) ended(conn->id_);
}

void FakeGateway::answer(Conn& conn, const Request& request) {
  const auto& f = request.fields;
  const int id = request.msg_id();
  if (id == out::kStartApi) {
    std::unique_lock lock(mutex_);
    // client_id_ is set before the checks, even when startApi is then refused.
    conn.client_id_ = to_int(f, 2);
    // A duplicate is another alive, started session using the same client id.
    const bool duplicate = std::any_of(conns_.begin(), conns_.end(), [&](auto& c) {
      return c.get() != &conn && c->alive_ && c->started_ && c->client_id_ == conn.client_id_;
    });
    if (script_.handshake == HandshakeMode::close_after_start) {
      // Clearing alive_ makes serve() stop and close the socket without sending anything.
      conn.alive_ = false;
      return;
    }
    if (script_.handshake == HandshakeMode::reject_client_id || duplicate) {
      conn.send(error_message(-1, 326,
                              "Unable to connect as the client id is already in use. Retry with a "
                              "unique client id."));
      conn.alive_ = false;
      return;
    }
    conn.started_ = true;
    conn.send(managed_accounts(script_.accounts));
    conn.send(next_valid_id(script_.next_valid_id));
    if (script_.farm_notices) {
      conn.send(error_message(-1, 2104, "Market data farm connection is OK:usfarm"));
      conn.send(error_message(-1, 2106, "HMDS data farm connection is OK:ushmds"));
      conn.send(error_message(-1, 2158, "Sec-def data farm connection is OK:secdefnj"));
    }
    return;
  }

  // The hook is copied under the lock and called without it, so it may use send_to or
  // update_script.
  std::function<bool(Session&, const Request&)> hook;
  {
    std::lock_guard lock(mutex_);
    hook = script_.on_request;
  }
  if (hook && hook(conn, request)) return;

  // The lock is held across every send that follows.
  std::unique_lock lock(mutex_);
  const GatewayScript& s = script_;
  if (auto it = s.errors_for.find(id); it != s.errors_for.end()) {
    conn.send(
        error_message(request_id_of(request).value_or(-1), it->second.first, it->second.second));
    return;
  }
  switch (id) {
    case out::kReqIds: {
      std::int64_t next = s.next_valid_id;
      // placed_ is ordered by order id. Example: next_valid_id 1 with orders 5 and 9 placed gives
      // 10.
      if (!placed_.empty()) next = std::max(next, placed_.rbegin()->first + 1);
      conn.send(next_valid_id(next));
      break;
    }
    case out::kReqManagedAccounts:
      conn.send(managed_accounts(s.accounts));
      break;
    case out::kReqCurrentTime:
      conn.send(current_time(std::time(nullptr)));
      break;
    case out::kReqAccountSummary: {
      const std::int64_t req = to_int(f, 2);
      for (const auto& item : s.summary) conn.send(account_summary(req, item));
      conn.send(account_summary_end(req));
      break;
    }
    case out::kReqPositions:
      for (const auto& p : s.positions) conn.send(position(p));
      conn.send(position_end());
      break;
    case out::kReqOpenOrders:
    case out::kReqAllOpenOrders: {
      auto send_order = [&](const ScriptedOrder& o) {
        conn.send(open_order(o.open));
        if (o.status) conn.send(order_status(*o.status));
      };
      // Sends the scripted open orders first, then placed orders that are not in a final state.
      for (const auto& o : s.open_orders) send_order(o);
      for (const auto& [oid, o] : placed_) {
        if (!is_final(o.open.state.status)) send_order(o);
      }
      conn.send(open_order_end());
      break;
    }
    case out::kReqPnL: {
      const std::int64_t req = to_int(f, 1);
      for (const auto& p : s.pnl_updates) conn.send(pnl(req, p));
      break;
    }
    case out::kPlaceOrder: {
      // Fields are read at fixed positions of the placeOrder layout. A quantity that cannot be
      // parsed or is not above zero is rejected with error 201, and the order's state is Inactive.
      const std::int64_t oid = to_int(f, 1);
      ScriptedOrder o;
      o.open.contract.symbol = field(f, 3);
      o.open.contract.secType = field(f, 4);
      o.open.contract.exchange = field(f, 9);
      o.open.contract.currency = field(f, 11);
      o.open.order.orderId = oid;
      o.open.order.clientId = conn.client_id_;
      o.open.order.permId = next_perm_id_++;
      o.open.order.action = field(f, 16);
      o.open.order.totalQuantity = field(f, 17);
      o.open.order.orderType = field(f, 18);
      o.open.order.lmtPrice = decimal_to_double(field(f, 19));
      o.open.order.tif = field(f, 21);
      o.open.order.account = field(f, 23);
      const auto qty = decimal_to_double(o.open.order.totalQuantity);
      const bool reject = !qty || *qty <= 0;
      if (reject) {
        conn.send(error_message(oid, 201, "Order rejected - reason:The order size must be positive",
                                R"({"reason":"size","code":"ZEROQTY"})"));
      }
      o.open.state.status = reject ? "Inactive" : "PreSubmitted";
      OrderStatus st;
      st.orderId = oid;
      st.status = o.open.state.status;
      st.filled = "0";
      st.remaining = o.open.order.totalQuantity;
      st.permId = o.open.order.permId;
      st.clientId = conn.client_id_;
      o.status = st;
      conn.send(open_order(o.open));
      conn.send(order_status(st));
      // An accepted market order fills at once. The client receives a Filled status, an execution
      // whose execId is built from permId, the open order again as Filled, and then a commission
      // report.
      if (!reject && s.fill_market_orders && o.open.order.orderType == "MKT") {
        st.status = "Filled";
        st.filled = o.open.order.totalQuantity;
        st.remaining = "0";
        st.avgFillPrice = s.fill_price;
        st.lastFillPrice = s.fill_price;
        conn.send(order_status(st));
        Execution e;
        e.orderId = oid;
        e.contract = o.open.contract;
        e.execId = "0000e0d0." + std::to_string(o.open.order.permId) + ".01.01";
        e.time = "20240611 10:15:31 US/Eastern";
        e.acctNumber = o.open.order.account;
        e.exchange = "NYSE";
        e.side = o.open.order.action == "BUY" ? "BOT" : "SLD";
        e.shares = o.open.order.totalQuantity;
        e.price = s.fill_price;
        e.permId = o.open.order.permId;
        e.clientId = conn.client_id_;
        e.cumQty = e.shares;
        e.avgPrice = s.fill_price;
        conn.send(exec_details(e));
        o.open.state.status = "Filled";
        conn.send(open_order(o.open));
        CommissionReport c;
        c.execId = e.execId;
        c.commission = 1.0;
        c.currency = "USD";
        conn.send(commission_report(c));
        o.status = st;
      }
      // Replaces any earlier order with the same id.
      placed_[oid] = o;
      break;
    }
    case out::kCancelOrder: {
      const std::int64_t oid = to_int(f, 2);
      ScriptedOrder* order = nullptr;
      if (auto it = placed_.find(oid); it != placed_.end()) order = &it->second;
      // This loop runs after the placed_ lookup, so a scripted order with the same id takes
      // precedence. script_ is modified through its non-const name.
      for (auto& o : script_.open_orders) {
        if (o.open.order.orderId == oid) order = &o;
      }
      const std::string oid_text = std::to_string(oid);
      if (order == nullptr) {
        conn.send(error_message(
            oid, 10147, "OrderId " + oid_text + " that needs to be cancelled is not found."));
        break;
      }
      if (is_final(order->open.state.status)) {
        conn.send(error_message(oid, 10148,
                                "OrderId " + oid_text +
                                    " that needs to be cancelled cannot be cancelled, state: " +
                                    order->open.state.status + "."));
        break;
      }
      // When the order has no stored status, the reply starts from a default OrderStatus.
      OrderStatus st = order->status.value_or(OrderStatus{});
      st.orderId = oid;
      st.permId = order->open.order.permId;
      st.status = "PendingCancel";
      conn.send(order_status(st));
      st.status = "Cancelled";
      conn.send(order_status(st));
      conn.send(error_message(oid, 202, "Order Canceled - reason:"));
      order->open.state.status = "Cancelled";
      order->status = st;
      break;
    }
    case out::kReqMatchingSymbols: {
      const std::int64_t req = to_int(f, 1);
      const std::string pattern = lower(field(f, 2));
      std::vector<ContractDescription> found;
      for (const auto& d : s.symbol_samples) {
        // An empty pattern matches every symbol by prefix, but it never matches a description.
        // Example: "aap" matches symbol "AAPL".
        if (lower(d.contract.symbol).starts_with(pattern) ||
            (!pattern.empty() && lower(d.description).find(pattern) != std::string::npos)) {
          found.push_back(d);
        }
      }
      conn.send(symbol_samples(req, found));
      break;
    }
    case out::kReqContractDetails: {
      const std::int64_t req = to_int(f, 2);
      const std::int64_t con_id = to_int(f, 3);
      const std::string symbol = field(f, 4);
      const std::string sec_type = field(f, 5);
      bool any = false;
      for (const auto& d : s.contract_details) {
        // A non-zero conId matches on conId alone. Otherwise both symbol and secType must match,
        // and an empty secType accepts any type.
        const bool match = con_id != 0 ? d.contract.conId == con_id
                                       : d.contract.symbol == symbol &&
                                             (sec_type.empty() || d.contract.secType == sec_type);
        if (match) {
          conn.send(contract_data(req, d));
          any = true;
        }
      }
      if (any) {
        conn.send(contract_data_end(req));
      } else {
        // When nothing matched, the reply is error 200 in place of the end marker.
        conn.send(error_message(req, 200, "No security definition has been found for the request"));
      }
      break;
    }
    default:
      break;  // cancels and requests without an answer
  }
}

}  // namespace tws::fake
