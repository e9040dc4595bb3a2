// The Interactive Brokers connector: a session with TWS or IB Gateway over our TWS API client,
// its snapshots, the three background streams and the request handle.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "broker.hpp"
#include "config.hpp"
#include "error.hpp"
#include "ibkr/market_data.hpp"
#include "state.hpp"
#include "tws/client.hpp"
#include "tws/messages.hpp"
#include "tws/stream.hpp"

namespace halcyx::ibkr {

inline constexpr std::string_view kDefaultGatewayAddress = "127.0.0.1:4002";
inline constexpr std::int32_t kDefaultClientId = 2001;

// Periods of the background streams. The product always runs with the defaults; in-process
// tests pass shorter ones.
struct StreamTimings {
  std::chrono::milliseconds position_poll{10'000};  // between two positions snapshots
  // Kept for callers that name them; the threads now wait until their next turn or a stop
  // request instead of waking in steps.
  std::chrono::milliseconds poll_step{1'000};
  std::chrono::milliseconds order_idle{100};
  // With reconnection on: a socket silent this long gets a current-time probe, and no answer
  // within probe_answer counts as a lost socket.
  std::chrono::milliseconds silence{30'000};
  std::chrono::milliseconds probe_answer{10'000};
};

// The keys of the configuration this connector reads.
struct ConnectSettings {
  std::optional<std::string> gateway_address;
  std::optional<std::int32_t> client_id;
  std::optional<std::string> account_id;
  bool allow_live = false;
};

// Maps a failure of the TWS API client to what a caller does next: transport for the
// network, disconnected for a link that is gone, rejected for the gateway's refusal, invalid
// for a request that cannot be encoded, unsupported for a gateway this client cannot speak to.
[[nodiscard]] Error::Cause cause_of(const tws::Error& error);

// How long a request waits for the gateway's answer. The product always runs with the
// defaults; in-process tests pass shorter ones. Messages show the limits in seconds.
struct RequestDeadlines {
  std::chrono::milliseconds snapshot{30'000};  // each snapshot: positions, open orders, summary
  std::chrono::milliseconds lookup{15'000};    // contract details, symbol search
  std::chrono::milliseconds cancel{10'000};    // the verdict on a cancel
  MarketDataTimings market_data;               // the subscribe calls' waits
};

// Returns a limit in seconds as messages show it: "30", "0.25".
[[nodiscard]] std::string seconds_text(std::chrono::milliseconds limit);

// Returns base + connection_index with 32-bit wrap-around.
[[nodiscard]] std::int32_t effective_client_id(std::int32_t base, std::uint32_t connection_index);

// Returns the hint appended to a connection failure for the client library's error text.
[[nodiscard]] std::string connect_hint(const std::string& error_text);

// An open order with the latest status known for it when the snapshot ended.
struct OpenOrderRecord {
  tws::OpenOrder open;
  std::optional<tws::OrderStatus> status;
};

// What an all-open-orders request delivered: the orders as the snapshot maps them, and the raw
// records with the latest status of each order (to seed the order stream).
struct OpenOrdersSnapshot {
  std::vector<Order> orders;
  std::vector<OpenOrderRecord> records;
};

// The snapshots with their deadline: each fails with the Config error "Timed out waiting for
// {what} from TWS/Gateway after {seconds} s" when its answer is not complete in time. A request
// that cannot be sent, and an error reply, behave as in the fetches below.
[[nodiscard]] Result<std::optional<AccountMetrics>> read_account_summary(
    tws::Client& client, const std::string& account, std::chrono::milliseconds deadline);
[[nodiscard]] Result<std::vector<Position>> read_positions(tws::Client& client,
                                                           const std::string& account,
                                                           std::chrono::milliseconds deadline);
[[nodiscard]] Result<OpenOrdersSnapshot> read_open_orders(tws::Client& client,
                                                          std::chrono::milliseconds deadline);

// Returns the figures of one account from the account summary; absent when the request cannot
// be sent, no figure arrived, or the answer was not complete within the deadline.
[[nodiscard]] std::optional<AccountMetrics> fetch_account_summary(
    tws::Client& client, const std::string& account,
    std::chrono::milliseconds deadline = RequestDeadlines{}.snapshot);
// Returns the non-flat positions of one account; empty (with a diagnostic) when the request
// cannot be sent or its answer was not complete within the deadline.
[[nodiscard]] std::vector<Position> fetch_positions(
    tws::Client& client, const std::string& account,
    std::chrono::milliseconds deadline = RequestDeadlines{}.snapshot);
// Returns the working orders of every account of the login (empty, with a diagnostic, on the
// same failures).
[[nodiscard]] std::vector<Order> fetch_open_orders(
    tws::Client& client, std::chrono::milliseconds deadline = RequestDeadlines{}.snapshot);
[[nodiscard]] OpenOrdersSnapshot fetch_open_orders_snapshot(
    tws::Client& client, std::chrono::milliseconds deadline = RequestDeadlines{}.snapshot);

// What the handle and the stream threads share: the stop request, the subscriptions handed
// to the threads (replaced on reconnection and account switches) and the link's news.
struct LinkHub;

class IbkrHandle final : public BrokerHandle {
 public:
  IbkrHandle(std::shared_ptr<std::atomic<bool>> shutdown, std::shared_ptr<tws::Client> client,
             std::string account, RequestDeadlines deadlines = {}, ConnectSettings settings = {});
  ~IbkrHandle() override;

  // Returns the client, or the Config error "IBKR client disconnected" (cause disconnected)
  // after disconnect. The pointer keeps the connection open for the caller's request.
  [[nodiscard]] Result<std::shared_ptr<tws::Client>> client() const;
  // Returns a copy of the account that requests and streams act for.
  [[nodiscard]] std::string account() const;
  [[nodiscard]] bool shutting_down() const { return shutdown_->load(); }
  [[nodiscard]] const RequestDeadlines& deadlines() const { return deadlines_; }
  [[nodiscard]] const ConnectSettings& settings() const { return settings_; }
  [[nodiscard]] LinkHub& hub() const { return *hub_; }
  [[nodiscard]] MarketData& market_data() const { return *market_data_; }
  // Puts a new client in place of the lost one (reconnection); false after disconnect.
  bool replace_client(std::shared_ptr<tws::Client> client);

  Result<std::string> place_order(const std::string& symbol, const std::string& side,
                                  double quantity, const std::string& order_type,
                                  std::optional<double> limit_price,
                                  std::optional<double> stop_price,
                                  const std::string& time_in_force,
                                  const std::optional<std::string>& position_effect,
                                  const std::optional<std::string>& instrument_id) override;
  Result<std::string> cancel_order(const std::string& account_id,
                                   const std::string& order_id) override;
  Result<std::string> close_position(const std::string& position_code,
                                     const std::string& symbol) override;
  Result<std::vector<SymbolSuggest>> search_symbol(const std::string& text) override;
  Result<Instrument> get_instrument_info(const std::string& symbol) override;
  // Checks the code against the managed accounts (invalid) and the live-account guard (guard),
  // then moves requests, streams and the P&L subscription to it.
  Status switch_account(const std::string& account_id) override;
  // Market data of US stocks (SMART, USD): see MarketData for the waits and the errors.
  // Quotes are added (never replaced) by subscribe_quotes and removed by unsubscribe_quotes.
  Status subscribe_quotes(const std::vector<std::string>& symbols) override;
  Status unsubscribe_quotes(const std::vector<std::string>& symbols) override;
  Status subscribe_depth(const std::vector<std::string>& add,
                         const std::vector<std::string>& remove) override;
  Status subscribe_timeandsale(const std::vector<std::string>& add,
                               const std::vector<std::string>& remove) override;
  Result<std::vector<Position>> get_positions() override;
  Result<std::vector<Order>> get_orders() override;
  std::string broker_name() const override { return "ibkr"; }
  // MARKET -> MKT, LIMIT -> LMT with its limit; STOP and STOP_LIMIT are unsupported (nothing is
  // sent). The order's account must be the handle's account.
  Result<OrderAck> submit_order(const OrderRequest& order) override;
  // Stops the stream threads, closes the connection and returns once the threads have ended
  // (the polling thread joins the other two; its own handle is in the EventStream), with the
  // diagnostic lines (each thread writes its exit line).
  void disconnect() override;
  // The same without any line.
  void shutdown() override;

 private:
  void close(bool announce);
  Result<std::string> send_order(std::int64_t order_id, const tws::Contract& contract,
                                 tws::Order& order, tws::Client& client);

  std::shared_ptr<std::atomic<bool>> shutdown_;
  mutable std::mutex client_mutex_;
  std::optional<std::shared_ptr<tws::Client>> client_;
  mutable std::shared_mutex account_mutex_;
  std::string account_;
  RequestDeadlines deadlines_;
  ConnectSettings settings_;
  std::shared_ptr<LinkHub> hub_;
  std::shared_ptr<MarketData> market_data_;
};

class IbkrStreamer final : public BrokerStreamer {
 public:
  IbkrStreamer(tws::Stream<tws::OrderUpdate> order_updates, tws::Stream<tws::PnlEvent> pnl_updates,
               std::shared_ptr<IbkrHandle> handle, std::shared_ptr<std::atomic<bool>> shutdown,
               std::vector<OpenOrderRecord> known_orders, StreamTimings timings = {});

  // Starts the position-polling thread (which starts, owns and joins the order and P&L streams)
  // and returns the receiving end of their events with the owned handle of that thread:
  // dropping it stops every stream thread quietly and joins it.
  Result<EventStream> start() && override;
  // With reconnection: the first LinkState up right after start, then a lost link is
  // connected again with backoff and the state replaced by fresh snapshots.
  Result<EventStream> start_with(const StreamOptions& options) && override;

 private:
  std::shared_ptr<IbkrHandle> handle_;
  std::shared_ptr<std::atomic<bool>> shutdown_;
  std::vector<OpenOrderRecord> known_orders_;
  StreamTimings timings_;
  bool started_ = false;
};

[[nodiscard]] ConnectSettings settings_from_config(const Config& config);

// Connects to TWS or IB Gateway, selects the account, checks the live-account guard, takes the
// snapshots and opens the order and P&L subscriptions. Config errors (also a configured account
// the login does not manage, and a snapshot not complete within its deadline),
// LiveAccountGuard for a live account without allow_live.
[[nodiscard]] Result<BrokerSession> connect(const Config& config);
[[nodiscard]] Result<BrokerSession> connect(const ConnectSettings& settings,
                                            const StreamTimings& timings = {},
                                            const RequestDeadlines& deadlines = {});

}  // namespace halcyx::ibkr
