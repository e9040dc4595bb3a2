// The words every front end shows around an order: the confirmation questions, the answers that
// confirm, and the orders that close a position. Pure.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "orders/order_request.hpp"
#include "types.hpp"

namespace halcyx {

// A price with at least two decimals and no more than needed: 190.5 -> "190.50", 190.555 ->
// "190.555", 3 -> "3.00". Non-finite values as "nan"/"inf".
[[nodiscard]] std::string format_price(double price);
// A quantity in its shortest form: 10 -> "10", 2.5 -> "2.5".
[[nodiscard]] std::string format_quantity(double quantity);

// "Send BUY 10 AAPL LIMIT 190.50 DAY on account U123? [y/N]": side, quantity, symbol, type
// word, the limit price and "stop " + the stop price where present, time in force, account.
// Without a trailing space; a command line adds one before reading the answer.
[[nodiscard]] std::string order_question(const OrderRequest& order);
// "Cancel order 880001 (BUY 10 AAPL) on account U123? [y/N]"; the words in parentheses show
// the order's side, quantity and symbol as far as they are known (left out when none is).
[[nodiscard]] std::string cancel_question(const Order& order, std::string_view account);
// "Close 5 AAPL (SELL MARKET) on account U123? [y/N]" for the closing order.
[[nodiscard]] std::string close_question(const OrderRequest& closing);

// True for "y" or "yes" in any letter case, surrounding white space ignored; anything else
// (the empty answer too) cancels.
[[nodiscard]] bool confirms(std::string_view answer);

// The quantity a half close sends for a position of `quantity`: min(max(floor(|q|/2), 1), |q|).
[[nodiscard]] double half_close_quantity(double quantity);

// The opposite MARKET DAY order that closes the position (half: half_close_quantity of it) on
// `account`. Absent when the position has no symbol or a zero or unknown quantity.
[[nodiscard]] std::optional<OrderRequest> closing_order(const Position& position, bool half,
                                                        std::string_view account);

}  // namespace halcyx
