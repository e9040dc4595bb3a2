/*
 * Builds the confirmation questions front ends print around an order, cancel or close, decides
 * whether an answer confirms, and derives the market order that closes a position. format_price
 * and format_quantity supply the numbers in every question. closing_order relies on
 * half_close_quantity, and close_question can then describe the order it returns. Nothing is kept
 * between calls.
 */
#include "orders/order_text.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>

#include <fmt/format.h>

namespace halcyx {
namespace {

// Narrows the view from both ends without copying, so the result points into the caller's text and
// must not outlive it. The cast to unsigned char keeps std::isspace defined for bytes above 0x7F.
std::string_view trim(std::string_view text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) {
    text.remove_prefix(1);
  }
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) {
    text.remove_suffix(1);
  }
  return text;
}

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  // The size test comes first so std::equal never reads past the end of b. Folding is byte by byte
  // with std::tolower, so only single-byte letters match across case.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

}  // namespace

// Worked: 190.5 prints as "190.5" and gets one '0' appended to make "190.50". 3 prints as "3", has
// no dot and becomes "3.00".
std::string format_price(double price) {
  if (!std::isfinite(price)) return fmt::format("{}", price);
  // The shortest text that reads back as the same double, then padded to two decimals.
  std::string text = fmt::format("{}", price);
  // The shortest form can switch to exponent notation, e.g. 1e-05. The fixed form "0.0000100000"
  // is then cut back by the loop below to "0.00001".
  if (text.find_first_of("eE") != std::string::npos) text = fmt::format("{:.10f}", price);
  const auto dot = text.find('.');
  if (dot == std::string::npos) return text + ".00";
  const std::size_t decimals = text.size() - dot - 1;
  if (decimals < 2) text.append(2 - decimals, '0');
  // A fixed form may carry trailing zeros beyond the second decimal.
  while (text.size() - text.find('.') - 1 > 2 && text.back() == '0') text.pop_back();
  return text;
}

std::string format_quantity(double quantity) {
  // Whole values below 1e15 in magnitude go through long long so they print without a decimal
  // point (10.0 -> "10"). The bound keeps the conversion in range. Anything else, including NaN
  // and inf, uses the shortest double form (2.5 -> "2.5").
  if (std::isfinite(quantity) && quantity == std::trunc(quantity) && std::fabs(quantity) < 1e15) {
    return fmt::format("{}", static_cast<long long>(quantity));
  }
  return fmt::format("{}", quantity);
}

std::string order_question(const OrderRequest& order) {
  std::string prices;
  // For a STOP_LIMIT with limit 190.5 and stop 189 this yields " 190.50 stop 189.00", placed
  // between the type word and the time in force. An absent price adds nothing.
  if (order.limit_price) prices += " " + format_price(*order.limit_price);
  if (order.stop_price) prices += " stop " + format_price(*order.stop_price);
  return fmt::format("Send {} {} {} {}{} {} on account {}? [y/N]", to_string(order.side),
                     format_quantity(order.quantity), order.symbol, to_string(order.type), prices,
                     to_string(order.time_in_force), order.account);
}

std::string cancel_question(const Order& order, std::string_view account) {
  std::string what;
  // Joins only non-empty words, with a single space between them. An empty side or instrument is
  // skipped like an absent one.
  auto add = [&what](std::string_view word) {
    if (word.empty()) return;
    if (!what.empty()) what += ' ';
    what += word;
  };
  if (order.side) add(*order.side);
  if (order.quantity) add(format_quantity(*order.quantity));
  if (order.instrument) add(*order.instrument);
  const std::string id = order.orderId.value_or("");
  // When nothing describes the order, the parentheses are left out. A missing order id prints as
  // an empty id.
  if (what.empty()) return fmt::format("Cancel order {} on account {}? [y/N]", id, account);
  return fmt::format("Cancel order {} ({}) on account {}? [y/N]", id, what, account);
}

std::string close_question(const OrderRequest& closing) {
  return fmt::format("Close {} {} ({} {}) on account {}? [y/N]",
                     format_quantity(closing.quantity), closing.symbol, to_string(closing.side),
                     to_string(closing.type), closing.account);
}

bool confirms(std::string_view answer) {
  const std::string_view word = trim(answer);
  return equals_ignoring_case(word, "y") || equals_ignoring_case(word, "yes");
}

// Worked: 7 -> floor(3.5) = 3. 1 -> floor(0.5) = 0, raised to 1. 0.4 -> raised to 1, then capped
// at 0.4, so the result never exceeds the whole position. The sign is dropped, and the caller
// chooses the side.
double half_close_quantity(double quantity) {
  const double size = std::fabs(quantity);
  return std::min(std::max(std::floor(size / 2.0), 1.0), size);
}

std::optional<OrderRequest> closing_order(const Position& position, bool half,
                                          std::string_view account) {
  if (!position.symbol || position.symbol->empty()) return std::nullopt;
  if (!position.quantity || !std::isfinite(*position.quantity) || *position.quantity == 0.0) {
    return std::nullopt;
  }
  OrderRequest order;
  order.symbol = *position.symbol;
  // A positive quantity (long) closes with SELL and a negative one (short) with BUY. The quantity
  // sent is always the absolute size.
  order.side = *position.quantity > 0 ? OrderSide::sell : OrderSide::buy;
  order.quantity = half ? half_close_quantity(*position.quantity) : std::fabs(*position.quantity);
  // No limit or stop price is set, which is what validate_order requires of a MARKET order.
  order.type = OrderType::market;
  order.time_in_force = TimeInForce::day;
  order.account = std::string(account);
  return order;
}

}  // namespace halcyx
