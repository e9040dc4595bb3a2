// A fake TWS / IB Gateway on 127.0.0.1 (ephemeral port) for tests and the gateway simulator.
// It speaks the server side at version 176, answers requests from a GatewayScript, records every
// request (decoded fields and raw bytes) and can refuse or drop connections on demand.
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

  // Sends bytes to every connected client (unsolicited order statuses, notices, ...).
  void broadcast(const std::string& framed);
  // Closes every client connection.
  void close_sessions();
  // Runs f with the script under the gateway's lock (to change answers between requests).
  void update_script(const std::function<void(GatewayScript&)>& f);

 private:
  class Conn;
  void accept_loop();
  void serve(const std::shared_ptr<Conn>& conn);
  void record(Request request);
  void answer(Conn& conn, const Request& request);

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  GatewayScript script_;
  std::vector<Request> requests_;
  std::vector<std::shared_ptr<Conn>> conns_;
  std::vector<std::thread> threads_;
  std::map<std::int64_t, ScriptedOrder> placed_;  // orders placed through the gateway
  std::int64_t next_perm_id_ = 500001;
  int listen_fd_ = -1;
  std::uint16_t port_ = 0;
  int sessions_started_ = 0;
  bool stopping_ = false;
  std::thread acceptor_;
};

}  // namespace tws::fake
