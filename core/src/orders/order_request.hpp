// A typed order as a user asked for it. Every path that sends an order (the command line, the
// trading screen) builds one of these and runs it through the pre-trade guard first.
#pragma once

#include <optional>
#include <string>
#include <string_view>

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

}  // namespace halcyx
