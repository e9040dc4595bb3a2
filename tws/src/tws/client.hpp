// The TWS API client: one TCP connection to TWS or IB Gateway at server version 176, shared
// between threads. A reader thread routes every message to the request that asked for it.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "tws/error.hpp"
#include "tws/messages.hpp"
#include "tws/sequence.hpp"

namespace tws {

namespace detail {
class Core;
}

struct ConnectOptions {
  // Limits on reaching the gateway and on its handshake (TWS may wait for a person to accept the
  // connection). Requests themselves have no time-out: the gateway may be slow.
  std::chrono::milliseconds connect_timeout{10'000};
  std::chrono::milliseconds handshake_timeout{10'000};
};

// Splits "host:port" ("[::1]:4002" for IPv6) into host and port.
struct GatewayAddress {
  std::string host;
  std::uint16_t port = 0;
};
[[nodiscard]] std::expected<GatewayAddress, Error> parse_gateway_address(std::string_view address);

class Client {
 public:
  // Connects, performs the handshake (version range v100..176, startApi with `client_id`) and
  // returns once the gateway has sent both the managed accounts and the next valid order id.
  // Errors: ConnectionRefused, ConnectionReset ("... (failed to fill whole buffer)" when the
  // gateway closed the socket during the handshake), Timeout, UnsupportedVersion,
  // DuplicateClientId, InvalidArgument, Io.
  [[nodiscard]] static std::expected<std::shared_ptr<Client>, Error> connect(
      std::string_view address, int client_id, ConnectOptions options = {});

  // Closes the connection; every open sequence and subscription ends.
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  [[nodiscard]] int server_version() const;
  [[nodiscard]] const std::string& connection_time() const;
  [[nodiscard]] int client_id() const;
  // False once the gateway closed the connection.
  [[nodiscard]] bool is_connected() const;

  // Account codes of the login in the gateway's order, as last sent by the gateway.
  [[nodiscard]] std::vector<std::string> managed_accounts() const;
  // A fresh order id: the counter seeded by nextValidId, one new value per call.
  [[nodiscard]] int next_order_id();

  // Account summary items, then AccountSummaryEnd, then changes until cancelled.
  [[nodiscard]] std::expected<Sequence<AccountSummaryEvent>, Error> account_summary(
      std::string_view group, std::string_view tags);
  // Positions of every account of the login, then PositionEnd, then changes until cancelled.
  // One positions request runs at a time per connection; a second caller waits for the end
  // marker of the first.
  [[nodiscard]] std::expected<Sequence<PositionEvent>, Error> positions();
  // Open orders and statuses of every client of the login, ending with OpenOrderEnd. One at a
  // time per connection, like positions.
  [[nodiscard]] std::expected<Sequence<OpenOrdersEvent>, Error> all_open_orders();
  // Every order status, open order, execution, commission report and notice of the
  // connection from now on; poll it with try_next().
  [[nodiscard]] std::expected<Sequence<OrderUpdate>, Error> order_updates();
  // Daily profit and loss updates of one account; it has no end marker.
  [[nodiscard]] std::expected<Sequence<PnlEvent>, Error> pnl(std::string_view account,
                                                            std::string_view model_code);
  // Sends one order; success means the message was sent.
  [[nodiscard]] std::expected<void, Error> place_order(int order_id, const Contract& contract,
                                                       const Order& order);
  // Sends a cancel and returns the order's replies: statuses and notices, ending with a final
  // status (Cancelled, ApiCancelled, Filled, Inactive) or an error for that order.
  [[nodiscard]] std::expected<Sequence<CancelEvent>, Error> cancel_order(
      int order_id, std::string_view manual_order_cancel_time = "");
  // Contract descriptions matching a ticker prefix or name word; blocks until the answer.
  [[nodiscard]] std::expected<std::vector<ContractDescription>, Error> matching_symbols(
      std::string_view pattern);
  // Every contract matching `contract`; blocks until the end marker. An error such as 200
  // (no security definition) is returned as a Gateway error with its code.
  [[nodiscard]] std::expected<std::vector<ContractDetails>, Error> contract_details(
      const Contract& contract);

 private:
  Client(std::shared_ptr<detail::Core> core, std::thread reader);

  std::shared_ptr<detail::Core> core_;
  std::thread reader_;
};

}  // namespace tws
