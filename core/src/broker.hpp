// The contract between the broker connectors and the rest of the system: events, the request
// handle, the streamer that produces events on a channel, and the session connect returns.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "channel.hpp"
#include "error.hpp"
#include "live/backoff.hpp"
#include "orders/order_request.hpp"
#include "types.hpp"

namespace halcyx {

struct DepthLevel {
  double price = 0.0;
  std::int64_t size = 0;
  std::vector<std::pair<std::string, std::int64_t>> marketMakers;
  friend bool operator==(const DepthLevel&, const DepthLevel&) = default;
};

namespace event {
struct Accounts {
  std::vector<Account> accounts;
  std::optional<Account> current;
  friend bool operator==(const Accounts&, const Accounts&) = default;
};
struct AccountSwitched {
  std::string accountId;
  friend bool operator==(const AccountSwitched&, const AccountSwitched&) = default;
};
struct AccountMetrics {
  halcyx::AccountMetrics metrics;
  std::string accountId;
  friend bool operator==(const AccountMetrics&, const AccountMetrics&) = default;
};
struct Orders {
  std::string accountId;
  std::vector<Order> orders;
  friend bool operator==(const Orders&, const Orders&) = default;
};
struct Positions {
  std::string accountId;
  std::vector<Position> positions;
  friend bool operator==(const Positions&, const Positions&) = default;
};
struct Instruments {
  std::vector<Instrument> instruments;
  friend bool operator==(const Instruments&, const Instruments&) = default;
};
struct PriceUpdate {
  PriceQuote quote;
  friend bool operator==(const PriceUpdate&, const PriceUpdate&) = default;
};
struct ShortLocateDestinations {
  std::vector<std::string> destinations;
  friend bool operator==(const ShortLocateDestinations&, const ShortLocateDestinations&) = default;
};
struct ShortLocateUpdate {
  ShortLocateRequest request;
  friend bool operator==(const ShortLocateUpdate&, const ShortLocateUpdate&) = default;
};
struct OrderRejection {
  std::string code;
  std::string symbol;
  std::string reason;
  friend bool operator==(const OrderRejection&, const OrderRejection&) = default;
};
struct DepthUpdate {
  std::string symbol;
  std::vector<DepthLevel> bids;
  std::vector<DepthLevel> asks;
  friend bool operator==(const DepthUpdate&, const DepthUpdate&) = default;
};
struct TimeAndSale {
  std::string symbol;
  std::string exchange;   // empty when the server gave none
  std::int64_t time = 0;  // epoch milliseconds
  double price = 0.0;
  std::int64_t size = 0;
  friend bool operator==(const TimeAndSale&, const TimeAndSale&) = default;
};
// Account id -> (asset class -> route).
struct DefaultRoutes {
  std::map<std::string, std::map<std::string, std::string>> routes;
  friend bool operator==(const DefaultRoutes&, const DefaultRoutes&) = default;
};
struct UserSettings {
  std::map<std::string, std::string> settings;
  friend bool operator==(const UserSettings&, const UserSettings&) = default;
};
// Sent when a read time-out passes without data, so a blocked consumer wakes up.
struct Tick {
  friend bool operator==(const Tick&, const Tick&) = default;
};
enum class LinkStatus { up, reconnecting, down };
// The state of the link to the broker. Sent only by streamers started with reconnection on, at
// every change: the first `up` after start, `reconnecting` before each new attempt, `down` when
// no more attempts are made.
struct LinkState {
  LinkStatus status = LinkStatus::up;
  int attempt = 0;                        // reconnecting: the attempt that comes next (1, 2, ...)
  std::optional<std::int64_t> nextTryMs;  // reconnecting: when it is made (epoch ms)
  std::string reason;                     // why the link is not up; empty when up
  // Not up: since when the state's values are no longer live (epoch ms).
  std::optional<std::int64_t> staleSinceMs;
  friend bool operator==(const LinkState&, const LinkState&) = default;
};
// The broker's market-data feed, separate from the link: the connection stays open while the
// broker reports its data source lost (interrupted) or back. Applies to every symbol of the
// session's subscriptions; `symbols` names the affected ones when the broker says (empty: all).
struct MarketDataFeed {
  bool interrupted = false;
  std::string reason;  // the broker's words; empty when not interrupted
  std::vector<std::string> symbols;
  friend bool operator==(const MarketDataFeed&, const MarketDataFeed&) = default;
};
}  // namespace event

// "UP", "RECONNECTING", "DOWN".
[[nodiscard]] std::string_view to_string(event::LinkStatus status);

// One message from a producer; the variant's index is the event's position number.
using BrokerEvent =
    std::variant<event::Accounts, event::AccountSwitched, event::AccountMetrics, event::Orders,
                 event::Positions, event::Instruments, event::PriceUpdate,
                 event::ShortLocateDestinations, event::ShortLocateUpdate, event::OrderRejection,
                 event::DepthUpdate, event::TimeAndSale, event::DefaultRoutes, event::UserSettings,
                 event::Tick, event::LinkState, event::MarketDataFeed>;

using EventSender = Sender<BrokerEvent>;
using EventReceiver = Receiver<BrokerEvent>;

// A producer thread. An owned handle (made with a stop function) asks the thread to stop and
// joins it when dropped; one made without a stop function detaches the thread when dropped.
class JoinHandle {
 public:
  using StopFn = std::function<void()>;
  JoinHandle() = default;
  explicit JoinHandle(std::thread thread) : thread_(std::move(thread)) {}
  // `stop` must make the thread end soon (wake its waits); it may be called more than once.
  JoinHandle(std::thread thread, StopFn stop)
      : thread_(std::move(thread)), stop_(std::move(stop)) {}
  JoinHandle(JoinHandle&&) noexcept = default;
  JoinHandle& operator=(JoinHandle&& other) noexcept {
    if (this != &other) {
      release();
      thread_ = std::move(other.thread_);
      stop_ = std::move(other.stop_);
    }
    return *this;
  }
  JoinHandle(const JoinHandle&) = delete;
  JoinHandle& operator=(const JoinHandle&) = delete;
  ~JoinHandle() { release(); }
  // Waits for the thread to end.
  void join() {
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
  }
  // Asks the thread to stop (owned handles only) and waits for it.
  void stop_and_join() {
    if (stop_) stop_();
    join();
  }
  [[nodiscard]] bool owned() const { return static_cast<bool>(stop_); }

 private:
  void release() {
    if (!thread_.joinable()) return;
    if (stop_) {
      stop_and_join();
    } else {
      thread_.detach();
    }
    if (thread_.joinable()) thread_.detach();  // dropped on the thread itself
  }
  std::thread thread_;
  StopFn stop_;
};

struct EventStream {
  EventReceiver events;
  JoinHandle producer;
};

// How a streamer runs. The report commands use the defaults: one connection, no link events.
struct StreamOptions {
  // Long-running front ends: when the link drops, connect again with backoff and send LinkState
  // events (the first `up` right after start).
  bool reconnect = false;
  BackoffPolicy backoff;
};

// The request side of a connection, shared between the caller and the connector's threads.
// Operations are callable from several threads at once.
class BrokerHandle {
 public:
  virtual ~BrokerHandle() = default;

  // Sends an order as positional texts (the broker's own words); the connector defines how it
  // reads them and the confirmation text. New code uses submit_order.
  [[nodiscard]] virtual Result<std::string> place_order(
      const std::string& symbol, const std::string& side, double quantity,
      const std::string& order_type, std::optional<double> limit_price,
      std::optional<double> stop_price, const std::string& time_in_force,
      const std::optional<std::string>& position_effect,
      const std::optional<std::string>& instrument_id) = 0;
  // Asks the broker to cancel a working order; the text confirms what the broker answered.
  [[nodiscard]] virtual Result<std::string> cancel_order(const std::string& account_id,
                                                         const std::string& order_id) = 0;
  // Closes a position at market (where the broker offers it).
  [[nodiscard]] virtual Result<std::string> close_position(const std::string& position_code,
                                                           const std::string& symbol) = 0;
  // Returns the broker's symbol suggestions for a search text.
  [[nodiscard]] virtual Result<std::vector<SymbolSuggest>> search_symbol(
      const std::string& text) = 0;
  // Returns the broker's description of one symbol.
  [[nodiscard]] virtual Result<Instrument> get_instrument_info(const std::string& symbol) = 0;
  // Makes another account of the login the one requests and streams act for.
  [[nodiscard]] virtual Status switch_account(const std::string& account_id) = 0;
  // Adds symbols to the set whose quotes arrive as PriceUpdate events (unsubscribe_quotes
  // removes them). Default: nothing.
  [[nodiscard]] virtual Status subscribe_quotes(const std::vector<std::string>& symbols);
  // Adds and removes order-book subscriptions (DepthUpdate events). Default: nothing.
  [[nodiscard]] virtual Status subscribe_depth(const std::vector<std::string>& add,
                                               const std::vector<std::string>& remove);
  // Adds and removes time-and-sales subscriptions (TimeAndSale events). Default: nothing.
  [[nodiscard]] virtual Status subscribe_timeandsale(const std::vector<std::string>& add,
                                                     const std::vector<std::string>& remove);
  // Reads the current account's positions now. Default: none.
  [[nodiscard]] virtual Result<std::vector<Position>> get_positions();
  // Reads the working orders now. Default: none.
  [[nodiscard]] virtual Result<std::vector<Order>> get_orders();
  // "dxtrade" or "ibkr".
  [[nodiscard]] virtual std::string broker_name() const = 0;
  // Asks for the orders between two times (epoch ms); they arrive as an Orders event.
  [[nodiscard]] virtual Status request_order_history(std::int64_t from_ms, std::int64_t to_ms);
  // Asks for shares to borrow; the answer arrives as a ShortLocateUpdate event. Default: the
  // Http error "Short locate not supported", as for the next two.
  [[nodiscard]] virtual Status request_short_locate(const std::string& symbol,
                                                    std::int64_t quantity);
  // Accepts a short-locate offer.
  [[nodiscard]] virtual Status accept_short_locate(const std::string& locate_id);
  // Declines a short-locate offer.
  [[nodiscard]] virtual Status decline_short_locate(const std::string& locate_id);
  // Stops the connector's threads and closes the connection, with the connector's diagnostic
  // lines; operations fail afterwards. Default: nothing.
  virtual void disconnect();
  // Sends a typed order (checked by the pre-trade guard before). A type the back end cannot
  // send is an `unsupported` error, never something else sent in its place. Default:
  // unsupported.
  [[nodiscard]] virtual Result<OrderAck> submit_order(const OrderRequest& order);
  // What dropping the session does: the same as disconnect, without any diagnostic line.
  // Default: nothing.
  virtual void shutdown();
  // Removes symbols from the quote subscription (PriceUpdate events for them stop; events
  // already in flight when it returns are dropped). Default: nothing.
  [[nodiscard]] virtual Status unsubscribe_quotes(const std::vector<std::string>& symbols);
};

// The event side of a connection; start it once.
class BrokerStreamer {
 public:
  virtual ~BrokerStreamer() = default;
  // Starts the producer thread(s) and returns the receiving end with the producer's handle.
  // The streamer is consumed: a second call fails.
  [[nodiscard]] virtual Result<EventStream> start() && = 0;
  // The same with options; a streamer that cannot reconnect refuses `reconnect` (unsupported).
  [[nodiscard]] virtual Result<EventStream> start_with(const StreamOptions& options) &&;
};

}  // namespace halcyx
