// The simulators' shared market: seeded random-walk quotes, a 10-level book and prints per symbol,
// and simulated accounts whose orders fill against those quotes. Pure and deterministic: no I/O,
// no clock (the caller passes the time in), the same seed and calls give the same changes.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace halcyx::sim::market {

// Milliseconds since the Unix epoch; every time in and out of the model.
using Time = std::chrono::milliseconds;

inline constexpr std::size_t kBookDepth = 10;
// The symbol whose orders the model always rejects.
inline constexpr std::string_view kRejectSymbol = "REJECT";

struct FixedQuote {
  double bid = 0;
  double ask = 0;
};

struct MarketSettings {
  std::uint64_t seed = 1;
  // Quote updates per second for each symbol; must be above zero.
  double rate = 4.0;
  // Symbols whose quote stays at these prices (no walk).
  std::map<std::string, FixedQuote, std::less<>> fixed_quotes;
  // Orders above this quantity are rejected; zero means no limit.
  double max_quantity = 0;
  // The accounts are live ones (not paper); the model only carries the flag for the simulators.
  bool live = false;
  // The id of the first order the model numbers itself.
  std::int64_t first_order_id = 10001;
  // Whether symbols the model first meets through an order or a seeded position move without a
  // watch; when false they keep their first quote until watched.
  bool move_unwatched = true;
};

struct Quote {
  std::string symbol;
  double bid = 0;
  double ask = 0;
  double last = 0;
  double bidSize = 0;
  double askSize = 0;
  double lastSize = 0;
  double volume = 0;
  double prevClose = 0;
  Time time{};
};

struct Level {
  double price = 0;
  double size = 0;
  std::string marketMaker;

  friend bool operator==(const Level&, const Level&) = default;
};

// Bids best (highest) first, asks best (lowest) first, kBookDepth each; level 0 is the quote.
struct Book {
  std::string symbol;
  std::vector<Level> bids;
  std::vector<Level> asks;
  Time time{};
};

struct Print {
  std::string symbol;
  Time time{};
  double price = 0;
  double size = 0;
  std::string exchange;
};

enum class Side { buy, sell };
enum class OrderType { market, limit, stop, stop_limit };
enum class OrderStatus { working, filled, cancelled, rejected };

struct OrderRequest {
  std::string symbol;
  Side side = Side::buy;
  OrderType type = OrderType::market;
  // Shares, above zero.
  double quantity = 0;
  std::optional<double> limit_price;  // LIMIT and STOP_LIMIT
  std::optional<double> stop_price;   // STOP and STOP_LIMIT
  // The caller's id for the order (TWS clients choose theirs); the model numbers it otherwise.
  std::optional<std::int64_t> order_id;
};

struct Order {
  std::int64_t id = 0;
  std::string account;
  std::string symbol;
  Side side = Side::buy;
  OrderType type = OrderType::market;
  double quantity = 0;
  double filled_quantity = 0;
  std::optional<double> limit_price;
  std::optional<double> stop_price;
  OrderStatus status = OrderStatus::working;
  double average_fill_price = 0;
  // A stop order whose stop price the market reached (it now works as market or limit).
  bool triggered = false;
  // Why the order was rejected; empty otherwise.
  std::string reason;
  Time created{};
  Time updated{};
};

struct Fill {
  std::int64_t order_id = 0;
  std::string account;
  std::string symbol;
  Side side = Side::buy;
  double quantity = 0;
  double price = 0;
  Time time{};
  // Unique per fill: "<order id>.<fill number>".
  std::string exec_id;
};

struct Position {
  std::string account;
  std::string symbol;
  // Signed: negative is short. Zero after a close (reported once so the simulator can drop it).
  double quantity = 0;
  double average_price = 0;
  double realized_pl = 0;
  // At the current mark (the quote's mid price).
  double unrealized_pl = 0;
  double mark = 0;
};

struct Metrics {
  std::string account;
  double cash = 0;
  double market_value = 0;  // sum of quantity * mark
  double equity = 0;        // cash + market_value
  double open_pl = 0;       // sum of unrealized P&L
  double realized_pl = 0;
  double margin = 0;  // half the gross position value
  double available_funds = 0;
};

// What one call changed, in the order it happened. Positions and metrics are snapshots after the
// change; `accounts` lists the accounts whose fills moved cash or positions.
struct Changes {
  std::vector<Quote> quotes;
  std::vector<Book> books;
  std::vector<Print> prints;
  std::vector<Order> orders;
  std::vector<Fill> fills;
  std::vector<Position> positions;
  std::vector<std::string> accounts;

  [[nodiscard]] bool empty() const {
    return quotes.empty() && books.empty() && prints.empty() && orders.empty() && fills.empty() &&
           positions.empty() && accounts.empty();
  }
};

// Why a cancel, close or place could not act (unknown account or order, nothing to close).
struct Refusal {
  std::string reason;
};

class MarketModel {
 public:
  explicit MarketModel(MarketSettings settings);
  ~MarketModel();
  MarketModel(MarketModel&&) noexcept;
  MarketModel& operator=(MarketModel&&) noexcept;

  [[nodiscard]] const MarketSettings& settings() const;

  // Starts quoting `symbol` (no-op when it moves already); its first quote, or its next one when
  // it was held, comes with the next advance.
  void watch(std::string_view symbol, Time now);
  // Stops moving `symbol`: its quote stays as it is, and orders still fill against it.
  void unwatch(std::string_view symbol);
  // The symbol's current quote and book; nullopt for a symbol the model does not know.
  [[nodiscard]] std::optional<Quote> quote(std::string_view symbol) const;
  [[nodiscard]] std::optional<Book> book(std::string_view symbol) const;

  // Moves every symbol whose next update is due at `now` one step (a symbol late by several
  // steps moves once) and fills the working orders the new quotes reach.
  [[nodiscard]] Changes advance(Time now);
  // The earliest time an advance has something to do; nullopt when no symbol moves.
  [[nodiscard]] std::optional<Time> next_due() const;

  // Opens an account with `cash` (no-op when it exists).
  void open_account(std::string_view account, double cash);
  // Sets the account's position in `symbol` as if bought at `average_price` (start-up data),
  // replacing any position it had there; opens the account with no cash when it is new.
  void seed_position(std::string_view account, std::string_view symbol, double quantity,
                     double average_price, Time now);

  // Places an order: rejected (symbol REJECT, quantity not above zero or above the maximum, a
  // missing price, a duplicate id) as an order with status rejected and a reason; MARKET fills at
  // once at the opposite side; LIMIT fills at once when marketable, else works until the market
  // crosses it; STOP and STOP_LIMIT work until the market reaches the stop price. Refused only
  // for an unknown account.
  [[nodiscard]] std::expected<Changes, Refusal> place(std::string_view account,
                                                      const OrderRequest& request, Time now);
  // Books the order as rejected with `reason`: a rule of the simulator's own (a wire value the
  // broker refuses). Refused only for an unknown account.
  [[nodiscard]] std::expected<Changes, Refusal> reject(std::string_view account,
                                                       const OrderRequest& request,
                                                       std::string reason, Time now);
  // Cancels a working order; refused when the account does not have it working.
  [[nodiscard]] std::expected<Changes, Refusal> cancel(std::string_view account,
                                                       std::int64_t order_id, Time now);
  // Replaces a working order's quantity and prices; refused like cancel. It may fill at once.
  [[nodiscard]] std::expected<Changes, Refusal> modify(std::string_view account,
                                                       std::int64_t order_id, double quantity,
                                                       std::optional<double> limit_price,
                                                       std::optional<double> stop_price, Time now);
  // Closes the account's position in `symbol` with a MARKET order; refused when it is flat.
  [[nodiscard]] std::expected<Changes, Refusal> close(std::string_view account,
                                                      std::string_view symbol, Time now);

  [[nodiscard]] std::vector<std::string> accounts() const;
  [[nodiscard]] std::vector<Order> orders(std::string_view account) const;
  [[nodiscard]] std::optional<Order> order(std::string_view account, std::int64_t order_id) const;
  // Open (non-zero) positions, by symbol.
  [[nodiscard]] std::vector<Position> positions(std::string_view account) const;
  [[nodiscard]] std::optional<Metrics> metrics(std::string_view account) const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

[[nodiscard]] std::string_view to_string(OrderStatus status);
[[nodiscard]] std::string_view to_string(OrderType type);
[[nodiscard]] std::string_view to_string(Side side);

}  // namespace halcyx::sim::market
