/*
 * Decides an order's fate from broker events: observe hands OrderRejection and Orders events to
 * the two handlers and ignores the rest, and once a handler sets a verdict no later event is
 * looked at. on_orders also learns the broker's order code, so a later rejection quoting that code
 * matches. order_id_in_reply supplies the id the watch is built with.
 */
#include "orders/order_outcome.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdint>

#include <nlohmann/json.hpp>

namespace halcyx {
namespace {

// Casts through unsigned char, as std::toupper requires for bytes above 127.
std::string upper(std::string_view text) {
  std::string out(text);
  std::ranges::transform(out, out.begin(),
                         [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return out;
}

bool same_symbol(std::string_view a, std::string_view b) {
  // An empty rejection symbol never matches, not even an empty watched symbol.
  return !a.empty() && upper(a) == upper(b);
}

// States in which the broker holds the order as live or done.
constexpr std::array<std::string_view, 8> kAcceptedStates = {
    "WORKING",   "FILLED",   "PARTIALLY_FILLED", "PARTIAL_FILL",
    "COMPLETED", "ACCEPTED", "CANCELLED",        "CANCELED"};

}  // namespace

OrderOutcomeWatch::OrderOutcomeWatch(std::string symbol, std::optional<std::string> order_id)
    : symbol_(std::move(symbol)), order_id_(std::move(order_id)) {}

const OrderOutcome& OrderOutcomeWatch::observe(const BrokerEvent& event) {
  if (outcome_.verdict != OrderVerdict::pending) return outcome_;
  if (const auto* rejection = std::get_if<event::OrderRejection>(&event)) on_rejection(*rejection);
  if (const auto* orders = std::get_if<event::Orders>(&event)) on_orders(*orders);
  return outcome_;
}

void OrderOutcomeWatch::on_rejection(const event::OrderRejection& rejection) {
  // Comparing a string with an unset optional is false, so with neither id nor learned code only
  // the symbol can match.
  const bool by_code = !rejection.code.empty() &&
                       (rejection.code == order_id_ || rejection.code == order_code_);
  const bool by_symbol = same_symbol(rejection.symbol, symbol_);
  if (!by_code && !by_symbol) return;
  outcome_.verdict = OrderVerdict::rejected;
  outcome_.reason = rejection.reason.empty() ? "rejected by the broker" : rejection.reason;
}

void OrderOutcomeWatch::on_orders(const event::Orders& orders) {
  if (!order_id_) return;
  // Compares each Order::orderId with order_id_; only the first match is used.
  const auto found = std::ranges::find(orders.orders, order_id_, &Order::orderId);
  if (found == orders.orders.end()) return;
  if (found->orderCode) order_code_ = found->orderCode;
  // An absent status becomes "", which neither rejects nor accepts, so the verdict stays pending.
  const std::string status = upper(found->status.value_or(""));
  outcome_.status = status;
  if (status == "REJECTED") {
    outcome_.verdict = OrderVerdict::rejected;
    outcome_.reason = found->rejectReason.value_or("rejected by the broker");
  } else if (std::ranges::find(kAcceptedStates, status) != kAcceptedStates.end()) {
    outcome_.verdict = OrderVerdict::accepted;
  }
}

std::optional<std::string> order_id_in_reply(std::string_view reply) {
  // Parses without exceptions; e.g. {"orderId":42} yields "42", while invalid JSON, a float or a
  // null orderId yields nullopt.
  const nlohmann::json value = nlohmann::json::parse(reply, nullptr, false);
  if (value.is_discarded() || !value.is_object()) return std::nullopt;
  const auto it = value.find("orderId");
  if (it == value.end()) return std::nullopt;
  if (it->is_string()) return it->get<std::string>();
  if (it->is_number_integer()) return std::to_string(it->get<std::int64_t>());
  return std::nullopt;
}

}  // namespace halcyx
