// The contract between the broker connectors and the rest of the system: events, the request
// handle, the streamer that produces events on a channel, and the session connect returns.
#pragma once

#include <cstdint>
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
  std::string exchange;  // empty when the server gave none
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
}  // namespace event

// One message from a producer; the variant's index is the event's position number.
using BrokerEvent =
    std::variant<event::Accounts, event::AccountSwitched, event::AccountMetrics, event::Orders,
                 event::Positions, event::Instruments, event::PriceUpdate,
                 event::ShortLocateDestinations, event::ShortLocateUpdate, event::OrderRejection,
                 event::DepthUpdate, event::TimeAndSale, event::DefaultRoutes, event::UserSettings,
                 event::Tick>;

using EventSender = Sender<BrokerEvent>;
using EventReceiver = Receiver<BrokerEvent>;

// A producer thread; dropping the handle detaches the thread.
class JoinHandle {
 public:
  JoinHandle() = default;
  explicit JoinHandle(std::thread thread) : thread_(std::move(thread)) {}
  JoinHandle(JoinHandle&&) noexcept = default;
  JoinHandle& operator=(JoinHandle&& other) noexcept {
    if (this != &other) {
      detach();
      thread_ = std::move(other.thread_);
    }
    return *this;
  }
  ~JoinHandle() { detach(); }
  // Waits for the thread to end.
  void join() {
    if (thread_.joinable()) thread_.join();
  }

 private:
  void detach() {
    if (thread_.joinable()) thread_.detach();
  }
  std::thread thread_;
};

struct EventStream {
  EventReceiver events;
  JoinHandle producer;
};

// The request side of a connection, shared between the caller and the connector's threads.
// Operations are callable from several threads at once.
class BrokerHandle {
 public:
  virtual ~BrokerHandle() = default;

  // 1. Submits an order; the connector defines the confirmation text.
  [[nodiscard]] virtual Result<std::string> place_order(
      const std::string& symbol, const std::string& side, double quantity,
      const std::string& order_type, std::optional<double> limit_price,
      std::optional<double> stop_price, const std::string& time_in_force,
      const std::optional<std::string>& position_effect,
      const std::optional<std::string>& instrument_id) = 0;
  // 2.
  [[nodiscard]] virtual Result<std::string> cancel_order(const std::string& account_id,
                                                         const std::string& order_id) = 0;
  // 3.
  [[nodiscard]] virtual Result<std::string> close_position(const std::string& position_code,
                                                           const std::string& symbol) = 0;
  // 4.
  [[nodiscard]] virtual Result<std::vector<SymbolSuggest>> search_symbol(
      const std::string& text) = 0;
  // 5.
  [[nodiscard]] virtual Result<Instrument> get_instrument_info(const std::string& symbol) = 0;
  // 6.
  [[nodiscard]] virtual Status switch_account(const std::string& account_id) = 0;
  // 7.
  [[nodiscard]] virtual Status subscribe_quotes(const std::vector<std::string>& symbols);
  // 8.
  [[nodiscard]] virtual Status subscribe_depth(const std::vector<std::string>& add,
                                               const std::vector<std::string>& remove);
  // 9.
  [[nodiscard]] virtual Status subscribe_timeandsale(const std::vector<std::string>& add,
                                                     const std::vector<std::string>& remove);
  // 10.
  [[nodiscard]] virtual Result<std::vector<Position>> get_positions();
  // 11.
  [[nodiscard]] virtual Result<std::vector<Order>> get_orders();
  // 12. "dxtrade" or "ibkr".
  [[nodiscard]] virtual std::string broker_name() const = 0;
  // 13. Asks for the orders between two times (epoch ms); they arrive as an Orders event.
  [[nodiscard]] virtual Status request_order_history(std::int64_t from_ms, std::int64_t to_ms);
  // 14.
  [[nodiscard]] virtual Status request_short_locate(const std::string& symbol,
                                                    std::int64_t quantity);
  // 15.
  [[nodiscard]] virtual Status accept_short_locate(const std::string& locate_id);
  // 16.
  [[nodiscard]] virtual Status decline_short_locate(const std::string& locate_id);
  // 17.
  virtual void disconnect();
};

// The event side of a connection; start it once.
class BrokerStreamer {
 public:
  virtual ~BrokerStreamer() = default;
  // Starts the producer thread(s) and returns the receiving end with the producer's handle.
  // The streamer is consumed: a second call fails.
  [[nodiscard]] virtual Result<EventStream> start() && = 0;
};

}  // namespace halcyx
