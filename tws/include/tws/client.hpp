// Client of the TWS API socket protocol (TWS / IB Gateway, server version 176). One reader
// thread per connection routes every message to the request or subscription that asked for it;
// the client is shared between threads and closes its socket when the last holder drops it.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <stop_token>
#include <string_view>
#include <variant>
#include <vector>

#include "tws/error.hpp"
#include "tws/messages.hpp"
#include "tws/stream.hpp"

namespace tws {

namespace detail {
class Connection;
}

// Everything the gateway sends for the market-data requests of one feed, in arrival order, and
// the connection's own notices (id -1: farm and link notices such as 2103, 2104, 1101).
using MarketDataEvent =
    std::variant<MarketDataType, TickPrice, TickSize, TickString, TickGeneric, TickReqParams,
                 TickSnapshotEnd, MarketDepth, TickByTick, Notice>;

// True when an error with this code ends the market-data request it names: every code but the
// informational ones, 10090 / 10091 (part of the data not subscribed) and 317 (depth reset).
[[nodiscard]] bool ends_market_data(int code);

class Client;

// The market-data requests of one caller and their replies, in one queue: one thread can serve
// any number of subscriptions. Move-only; dropping it cancels every request still running.
class MarketDataFeed {
 public:
  MarketDataFeed(MarketDataFeed&&) noexcept;
  MarketDataFeed& operator=(MarketDataFeed&&) noexcept;
  MarketDataFeed(const MarketDataFeed&) = delete;
  MarketDataFeed& operator=(const MarketDataFeed&) = delete;
  ~MarketDataFeed();

  // Sends reqMarketDataType (1 live, 2 frozen, 3 delayed, 4 delayed-frozen) for the reqMktData
  // that follow on the connection.
  [[nodiscard]] std::expected<void, Error> set_market_data_type(int type);
  // Sends reqMktData, reqMktDepth or reqTickByTickData and returns the request's id; its
  // replies and errors arrive in this feed. invalid_argument for contracts that cannot be
  // encoded, not_connected when the connection is gone.
  [[nodiscard]] std::expected<std::int64_t, Error> request_quotes(
      const Contract& contract, std::string_view generic_ticks = "", bool snapshot = false,
      bool regulatory_snapshot = false);
  [[nodiscard]] std::expected<std::int64_t, Error> request_depth(const Contract& contract,
                                                                 int num_rows, bool smart_depth);
  [[nodiscard]] std::expected<std::int64_t, Error> request_tick_by_tick(
      const Contract& contract, std::string_view tick_type, int number_of_ticks = 0,
      bool ignore_size = false);
  // Waits for the gateway's first answer to a request: data or an informational notice for it
  // (also one that came before the call) is success; an error that ends it is request_failed
  // with the gateway's code and text. The market data type and tick parameters may precede a
  // refusal, so they do not answer; but when only they came within the timeout, that is
  // success too (accepted, nothing to show yet). timed_out when nothing came; not_connected
  // when the connection ended first.
  [[nodiscard]] std::expected<void, Error> await_answer(std::int64_t req_id,
                                                        std::chrono::milliseconds timeout);
  // Stops a request of this feed: nothing of it enters the feed once this returns (replies
  // already queued stay), then the cancel is written. A request that has already ended (an
  // error, a snapshot's end) or is unknown sends nothing.
  [[nodiscard]] std::expected<void, Error> cancel(std::int64_t req_id);

  // The next reply or notice; absent at the deadline, on a stop request, or at the end (then
  // ended() is true: the connection is gone).
  [[nodiscard]] std::optional<MarketDataEvent> next_until(
      std::chrono::steady_clock::time_point deadline, std::stop_token stop = {});
  [[nodiscard]] std::optional<MarketDataEvent> try_next();
  [[nodiscard]] bool ended() const;

 private:
  friend class Client;
  MarketDataFeed(std::weak_ptr<detail::Connection> connection,
                 std::shared_ptr<detail::Queue<MarketDataEvent>> queue);
  void cancel_all();

  std::weak_ptr<detail::Connection> connection_;
  std::shared_ptr<detail::Queue<MarketDataEvent>> queue_;
};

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

  // Opens a feed for market-data requests (nothing is sent yet).
  [[nodiscard]] std::expected<MarketDataFeed, Error> market_data_feed();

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
