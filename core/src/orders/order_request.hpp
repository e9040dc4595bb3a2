// A typed order as a user asked for it. Every path that sends an order (the command line, the
// trading screen) builds one of these and runs it through the pre-trade guard first.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "error.hpp"

namespace halcyx {

enum class OrderSide { buy, sell };
enum class OrderType { market, limit, stop, stop_limit };
enum class TimeInForce { day, gtc, ioc, fok };

struct OrderRequest {
  std::string symbol;
  OrderSide side = OrderSide::buy;
  double quantity = 0.0;
  OrderType type = OrderType::market;
  std::optional<double> limit_price;  // LIMIT and STOP_LIMIT
  std::optional<double> stop_price;   // STOP and STOP_LIMIT
  TimeInForce time_in_force = TimeInForce::day;
  std::string account;  // the account the order is meant for
  friend bool operator==(const OrderRequest&, const OrderRequest&) = default;
};

// What a broker answered to an accepted order: the confirmation text and the broker's order id
// where it gave one.
struct OrderAck {
  std::string text;
  std::optional<std::string> order_id;
  friend bool operator==(const OrderAck&, const OrderAck&) = default;
};

// The names users type and brokers read: "BUY", "SELL"; "MARKET", "LIMIT", "STOP",
// "STOP_LIMIT"; "DAY", "GTC", "IOC", "FOK".
[[nodiscard]] std::string_view to_string(OrderSide side);
[[nodiscard]] std::string_view to_string(OrderType type);
[[nodiscard]] std::string_view to_string(TimeInForce tif);

// Whether the type carries a limit price / a stop price.
[[nodiscard]] constexpr bool needs_limit_price(OrderType type) {
  return type == OrderType::limit || type == OrderType::stop_limit;
}
[[nodiscard]] constexpr bool needs_stop_price(OrderType type) {
  return type == OrderType::stop || type == OrderType::stop_limit;
}

// The words the parsers accept are the names above in any letter case ("buy", "Sell",
// "stop_limit", "gtc"), with surrounding white space ignored. Anything else, the empty text
// included, is a Config error with cause `invalid` that names the value and the accepted words.
[[nodiscard]] Result<OrderSide> parse_side(std::string_view text);
[[nodiscard]] Result<OrderType> parse_order_type(std::string_view text);
[[nodiscard]] Result<TimeInForce> parse_time_in_force(std::string_view text);

// An order as a command line or an order ticket holds it: texts as the user typed them, the
// prices absent where the user gave none. Nothing has a default: side, type and time in force
// must be given, and the account too (a front end that offers a default fills it in where the
// user sees it).
struct OrderFields {
  std::string symbol;
  std::string side;                        // BUY, SELL
  std::string quantity;                    // a decimal number
  std::string type;                        // MARKET, LIMIT, STOP, STOP_LIMIT
  std::optional<std::string> limit_price;  // empty or white space counts as absent
  std::optional<std::string> stop_price;   // likewise
  std::string time_in_force;               // DAY, GTC, IOC, FOK
  std::string account;
};

// Builds the request from user input, refusing (Config error, cause `invalid`, the first
// problem found): an empty symbol or account ("Symbol required", "Account required"), an unknown
// word, a quantity or price that is not a finite decimal number, and whatever validate_order
// refuses. Symbol and account are kept as given, without surrounding white space.
[[nodiscard]] Result<OrderRequest> make_order_request(const OrderFields& fields);

// Checks what an order must satisfy on its own: quantity finite and greater than zero; a limit
// price exactly for LIMIT and STOP_LIMIT, a stop price exactly for STOP and STOP_LIMIT, each
// finite and greater than zero. Refusals are Config errors with cause `invalid`, e.g. "Limit
// price required for LIMIT orders", "Stop price not allowed for LIMIT orders".
[[nodiscard]] Status validate_order(const OrderRequest& request);

}  // namespace halcyx
