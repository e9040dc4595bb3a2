// Finding what a user names by the ids and symbols the reports show. Pure.
#pragma once

#include <string>
#include <string_view>

#include "state.hpp"

namespace halcyx {

// The order of the state's working orders (what the orders report lists) whose orderId is
// `order_id`; nullptr when there is none.
[[nodiscard]] const Order* find_working_order(const AppState& state, std::string_view order_id);

// The id a cancel request names for `order`: DXtrade cancels an order through its chain id
// (orderChainId, the orderId when the server sent none); Interactive Brokers by the orderId.
[[nodiscard]] std::string cancel_request_id(const Order& order, std::string_view broker_name);

// The state's position in `symbol` with a non-zero quantity; nullptr when there is none.
[[nodiscard]] const Position* find_position(const AppState& state, std::string_view symbol);

}  // namespace halcyx
