#include "orders/order_request.hpp"

namespace halcyx {

std::string_view to_string(OrderSide side) { return side == OrderSide::buy ? "BUY" : "SELL"; }

std::string_view to_string(OrderType type) {
  switch (type) {
    case OrderType::market:
      return "MARKET";
    case OrderType::limit:
      return "LIMIT";
    case OrderType::stop:
      return "STOP";
    case OrderType::stop_limit:
      return "STOP_LIMIT";
  }
  return "MARKET";
}

std::string_view to_string(TimeInForce tif) {
  switch (tif) {
    case TimeInForce::day:
      return "DAY";
    case TimeInForce::gtc:
      return "GTC";
    case TimeInForce::ioc:
      return "IOC";
    case TimeInForce::fok:
      return "FOK";
  }
  return "DAY";
}

}  // namespace halcyx
