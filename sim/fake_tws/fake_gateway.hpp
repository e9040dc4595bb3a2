// A fake TWS / IB Gateway on 127.0.0.1 (ephemeral port) for tests and the gateway simulator.
// It speaks the server side at version 176, answers requests from a GatewayScript, records every
// request (decoded fields and raw bytes) and can refuse, stall or drop connections on demand.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <tws/messages.hpp>

namespace tws::fake {

// One request as the gateway received it.
struct Request {
  int session = 0;                  // 1 for the first connection, 2 for the next, ...
  bool handshake = false;           // the "API\0" prefix with the version range
  std::vector<std::string> fields;  // decoded fields (for the handshake: the version range)
  std::string raw;                  // the bytes as received, length prefix included
  [[nodiscard]] int msg_id() const;
};

class Session;

// An open order the gateway knows, with the status it reports after the open order.
struct ScriptedOrder {
  OpenOrder open;
  std::optional<OrderStatus> status;
};

enum class HandshakeMode {
  accept,             // version reply, then managedAccounts + nextValidId after startApi
  close_at_once,      // close the socket as soon as the prefix arrives (no reply)
  close_after_start,  // reply, then close right after startApi without a message
  reject_client_id,   // reply, then error 326 and close after startApi
  stay_silent,        // read everything, answer nothing
  // Hostile: frames that are never the expected reply, as fast as the client takes them, until
  // it hangs up or flood_for has passed.
  flood_before_reply,  // instead of the version reply
  flood_after_start,   // instead of managedAccounts + nextValidId after startApi
};

struct GatewayScript {
  int server_version = 176;
  std::string connection_time = "20240611 10:15:30 EST";
  HandshakeMode handshake = HandshakeMode::accept;
  std::chrono::milliseconds flood_for{5000};
  std::vector<std::string> accounts{"DU1234567"};
  std::int64_t next_valid_id = 1;
  bool farm_notices = true;  // 2104 / 2106 / 2158 after the handshake
  std::vector<Position> positions;
  std::vector<AccountSummaryItem> summary;  // reqId is taken from the request
  std::vector<ScriptedOrder> open_orders;
  std::vector<Pnl> pnl_updates;                   // sent after reqPnL, reqId taken from the request
  std::vector<ContractDetails> contract_details;  // answered when the symbol matches
  std::vector<ContractDescription> symbol_samples;  // filtered by the search pattern
  // Market orders fill at once at fill_price: Filled status, execution, commission report.
  bool fill_market_orders = false;
  double fill_price = 100.0;
  // Errors to answer instead of the default, by outgoing message id (e.g. 62 -> 321).
  std::map<int, std::pair<int, std::string>> errors_for;
  // Runs before the default answer; returns true when it answered the request itself.
  std::function<bool(Session&, const Request&)> on_request;
  // Runs once a session's connection has ended (its id as Session::id() gave it), on that
  // session's thread without the gateway's lock; a simulator drops what it kept for it.
  std::function<void(int session)> on_session_end;
};

// One client connection, as seen by hooks.
class Session {
 public:
  virtual ~Session() = default;
  // Writes framed bytes to the client.
  virtual void send(const std::string& framed) = 0;
  // Closes the connection (the client sees EOF).
  virtual void close() = 0;
  [[nodiscard]] virtual int id() const = 0;
  [[nodiscard]] virtual std::int64_t client_id() const = 0;
};

class FakeGateway {
 public:
  // Listens on 127.0.0.1:port (0: an ephemeral port); listening() tells whether it could bind.
  explicit FakeGateway(GatewayScript script = {}, std::uint16_t port = 0);
  ~FakeGateway();
  FakeGateway(const FakeGateway&) = delete;
  FakeGateway& operator=(const FakeGateway&) = delete;

  [[nodiscard]] std::uint16_t port() const { return port_; }
  [[nodiscard]] bool listening() const { return port_ != 0; }
  // "127.0.0.1:<port>"
  [[nodiscard]] std::string address() const;

  // Every request received so far, in arrival order.
  [[nodiscard]] std::vector<Request> requests() const;
  // Requests with that outgoing message id.
  [[nodiscard]] std::vector<Request> requests_with_id(int msg_id) const;
  // Waits until at least count requests with that id have arrived; false on time-out.
  bool wait_for_request(int msg_id, std::size_t count = 1,
                        std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;
  // Waits until no client is connected; false on time-out.
  bool wait_for_no_sessions(std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;
  [[nodiscard]] std::size_t live_sessions() const;

  // Sends bytes to every connected client (unsolicited order statuses, notices, ...); nothing
  // while stalled.
  void broadcast(const std::string& framed);
  // Sends bytes to one started session (by Session::id()); nothing while stalled. Returns false
  // when that session has ended or never started, so a simulator can drop its subscriptions.
  bool send_to(int session, const std::string& framed);
  // Closes every client connection.
  void close_sessions();
  // Runs f with the script under the gateway's lock (to change answers between requests).
  void update_script(const std::function<void(GatewayScript&)>& f);

  // Faults, as a gateway that restarts or hangs shows them. All take effect before they return.
  // Closes every client connection now, those not yet accepted too.
  void drop_connections();
  // Closes every client connection once `delay` has passed; a later call replaces the pending
  // one.
  void drop_connections_after(std::chrono::milliseconds delay);
  // Closes the listening socket for `duration` (clients see "connection refused"), then listens
  // on the same port again; zero listens again at once. Open connections stay.
  void refuse_connections_for(std::chrono::milliseconds duration);
  // Stalled, the gateway accepts and reads but answers nothing: requests that arrive are
  // recorded and answered only when the stall ends; broadcasts are not sent.
  void set_stalled(bool stalled);
  // Refusing logins, startApi is answered with error 326 (client id in use) and the connection
  // closed, as HandshakeMode::reject_client_id does.
  void refuse_logins(bool refuse);
  // Whether the listening socket is open; waits until it is (false on time-out).
  [[nodiscard]] bool accepting() const;
  bool wait_for_accepting(std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;
  // Why the gateway could not listen (the socket call's text); empty when listening().
  [[nodiscard]] const std::string& listen_error() const { return listen_error_; }

 private:
  class Conn;
  void accept_loop();
  void serve(const std::shared_ptr<Conn>& conn);
  void record(Request request);
  void answer(Conn& conn, const Request& request);
  // Waits while the gateway is stalled; false when the connection or the gateway ended.
  bool wait_while_stalled(const Conn& conn);
  // Wakes the acceptor and waits until it has applied the latest fault settings.
  void apply_faults(std::unique_lock<std::mutex>& lock);
  void wake_acceptor() const;

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  GatewayScript script_;
  std::vector<Request> requests_;
  std::vector<std::shared_ptr<Conn>> conns_;
  std::vector<std::thread> threads_;
  std::map<std::int64_t, ScriptedOrder> placed_;  // orders placed through the gateway
  std::int64_t next_perm_id_ = 500001;
  int listen_fd_ = -1;  // -1 while connections are refused; owned by the acceptor thread
  int wake_fd_ = -1;    // eventfd that wakes the acceptor
  std::uint16_t port_ = 0;
  std::string listen_error_;
  int sessions_started_ = 0;
  bool stopping_ = false;
  bool stalled_ = false;
  bool accepting_ = false;
  bool drop_now_ = false;
  std::optional<std::chrono::steady_clock::time_point> drop_at_;
  std::chrono::steady_clock::time_point refuse_until_{};
  std::uint64_t faults_set_ = 0;      // bumped by every fault call that the acceptor applies
  std::uint64_t faults_applied_ = 0;  // the last value the acceptor has applied
  std::thread acceptor_;
};

}  // namespace tws::fake
