/*
 * Linear searches of the app state; the pointers returned point into state.orders or
 * state.positions and stay valid only while those containers are unchanged.
 */
#include "orders/order_lookup.hpp"

#include <algorithm>

namespace halcyx {

const Order* find_working_order(const AppState& state, std::string_view order_id) {
  const auto found = std::ranges::find_if(
      state.orders, [&](const Order& order) { return order.orderId == order_id; });
  return found == state.orders.end() ? nullptr : &*found;
}

std::string cancel_request_id(const Order& order, std::string_view broker_name) {
  // The chain id is used only for "dxtrade" with one set; otherwise the orderId, or an empty
  // string when that is absent too.
  if (broker_name == "dxtrade" && order.orderChainId) return *order.orderChainId;
  return order.orderId.value_or("");
}

const Position* find_position(const AppState& state, std::string_view symbol) {
  const auto found = std::ranges::find_if(state.positions, [&](const Position& position) {
    // Positions with no quantity or exactly 0.0 are skipped.
    return position.symbol == symbol && position.quantity && *position.quantity != 0.0;
  });
  return found == state.positions.end() ? nullptr : &*found;
}

}  // namespace halcyx
