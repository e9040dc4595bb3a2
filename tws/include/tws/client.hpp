// Client of the TWS API socket protocol (TWS / IB Gateway, server version 176). One reader
// thread per connection routes every message to the request or subscription that asked for it;
// the client is shared between threads and closes its socket when the last holder drops it.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "tws/error.hpp"
#include "tws/messages.hpp"
#include "tws/stream.hpp"

namespace tws {

namespace detail {
class Connection;
}

// Default limit of the blocking lookups (symbol search, contract details, the gateway's clock).
inline constexpr std::chrono::milliseconds kLookupTimeout{15000};

struct ConnectOptions {
  std::string host = "127.0.0.1";
  std::uint16_t port = 4002;
  std::int64_t client_id = 0;
  // Limit for the TCP connect.
  std::chrono::milliseconds connect_timeout{5000};
  // Limit for the handshake until both managedAccounts and nextValidId have arrived (TWS may
  // show its "accept incoming connection" dialog first).
  std::chrono::milliseconds handshake_timeout{10000};
};

class Client {
 public:
  // Connects, performs the handshake and startApi, and returns once the gateway has sent both
  // its managed accounts and the next valid order id. Errors: connect_failed (the text contains
  // "Connection refused" when refused), timed_out, connection_closed / connection_reset (the
  // text contains "fill whole buffer" / "connection reset"), unsupported_version,
  // client_id_in_use.
  [[nodiscard]] static std::expected<std::shared_ptr<Client>, Error> connect(
      const ConnectOptions& options);
  // Same, with the address as "host:port" (IPv6 as "[::1]:port").
  [[nodiscard]] static std::expected<std::shared_ptr<Client>, Error> connect(
      std::string_view address, std::int64_t client_id);

  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  [[nodiscard]] int server_version() const;
  [[nodiscard]] const std::string& connection_time() const;
  [[nodiscard]] std::int64_t client_id() const;
  // False once the gateway closed the connection or the socket failed.
  [[nodiscard]] bool is_connected() const;
  // When the last bytes from the gateway arrived (the handshake's end before any other).
  [[nodiscard]] std::chrono::steady_clock::time_point last_received() const;
  // Closes the connection now, also while other holders keep the client: every sequence and
  // subscription ends and later requests fail with not_connected.
  void close();

  // Returns the account codes of the login in the gateway's order (the copy sent at connect,
  // replaced by any later managedAccounts message).
  [[nodiscard]] std::expected<std::vector<std::string>, Error> managed_accounts() const;

  // Returns a fresh order id: the counter seeded by nextValidId, one new id per call.
  [[nodiscard]] std::int64_t next_order_id();

  // Requests the account summary: items, End, then pushed changes until cancelled.
  [[nodiscard]] std::expected<Stream<AccountSummaryEvent>, Error> account_summary(
      std::string_view group, std::string_view tags);

  // Requests the positions of every account of the login: positions, End, then changes until
  // cancelled. One positions request runs per connection at a time: a second caller waits
  // until the first has its End.
  [[nodiscard]] std::expected<Stream<PositionEvent>, Error> positions();

  // Requests every open order of the login: open orders, statuses and notices, then End (after
  // which the sequence ends). Runs one at a time per connection, like positions().
  [[nodiscard]] std::expected<Stream<OpenOrdersEvent>, Error> all_open_orders();

  // Subscribes to every order status, open order, execution, commission report and notice of
  // the connection. Nothing is sent to the gateway.
  [[nodiscard]] std::expected<Stream<OrderUpdate>, Error> order_updates();

  // Subscribes to the daily P&L of an account; ends only on cancel, an error for the request
  // or the end of the connection.
  [[nodiscard]] std::expected<Stream<PnlEvent>, Error> pnl(std::string_view account,
                                                           std::string_view model_code);

  // Sends placeOrder; success means the message was written.
  [[nodiscard]] std::expected<void, Error> place_order(std::int64_t order_id,
                                                       const Contract& contract,
                                                       const Order& order);

  // Sends cancelOrder and returns the statuses and notices for that order. The sequence ends
  // after a Cancelled/ApiCancelled/Filled/Inactive status or a non-informational error for the
  // order (202, 10147, 10148, ...), which is its last item.
  [[nodiscard]] std::expected<Stream<CancelEvent>, Error> cancel_order(
      std::int64_t order_id, std::string_view manual_cancel_time = "");

  // Searches symbols; an error for the request comes back as request_failed with its code,
  // no answer within timeout as timed_out "timed out after {seconds} s".
  [[nodiscard]] std::expected<std::vector<ContractDescription>, Error> matching_symbols(
      std::string_view pattern, std::chrono::milliseconds timeout = kLookupTimeout);

  // Requests contract details until their end marker; request_failed on an error for the
  // request (e.g. 200, no security definition), timed_out when the end marker has not come
  // within timeout.
  [[nodiscard]] std::expected<std::vector<ContractDetails>, Error> contract_details(
      const Contract& contract, std::chrono::milliseconds timeout = kLookupTimeout);

  // Asks the gateway for its clock (epoch seconds): a cheap probe that the link is alive.
  [[nodiscard]] std::expected<std::int64_t, Error> current_time(
      std::chrono::milliseconds timeout = kLookupTimeout);

 private:
  explicit Client(std::shared_ptr<detail::Connection> connection);
  std::shared_ptr<detail::Connection> connection_;
};

// Returns a stock contract on SMART in USD.
[[nodiscard]] Contract stock_contract(std::string_view symbol);

}  // namespace tws
