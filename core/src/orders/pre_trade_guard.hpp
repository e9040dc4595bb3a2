// The one check every order a user can send passes before it leaves: the order itself, the
// link, the account, the freshness of the quote it leans on and the limits of the [risk] table.
// Pure: the caller gathers what the check needs into a PreTradeContext.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "config.hpp"
#include "error.hpp"
#include "orders/order_request.hpp"

namespace halcyx {

using GuardClock = std::chrono::system_clock;

// A quote older than this (counted in whole seconds) is too old to price or check an order.
inline constexpr std::chrono::seconds kMaxQuoteAge{30};

// What the session knows of the order symbol's quote.
struct QuoteView {
  std::optional<double> bid;
  std::optional<double> ask;
  std::optional<double> last;
  GuardClock::time_point received_at;  // when the latest update arrived
  // The later of the symbol's subscription and the last reconnection: a quote received before
  // it may be a leftover of the old feed.
  GuardClock::time_point valid_since;
  bool interrupted = false;  // the broker said its market data is interrupted
};

struct PreTradeContext {
  bool link_up = false;
  std::optional<std::string> current_account;
  std::optional<QuoteView> quote;  // absent when the session has none for the symbol
  GuardClock::time_point now;
  bool price_from_quote = false;  // the order's price was derived from the quote (a hotkey)
  std::optional<RiskConfig> risk;
};

// Checks an order before it is sent; the first refusal found is returned, all as Config errors:
// - what validate_order refuses, and an empty account: "Account required" (cause invalid);
// - "the link to the broker is not up" (cause disconnected);
// - "no current account", "order account {a} is not the current account {c}" (cause guard);
// - "order quantity {q} exceeds max_order_quantity {max}" (cause guard);
// - when the order's price came from the quote, or max_order_notional or
//   max_price_deviation_pct is set, the quote must be usable (cause guard): "no quote for
//   {symbol}", "quote for {symbol} predates its subscription or the last reconnection",
//   "market data for {symbol} is interrupted", "quote for {symbol} is {n} s old" (more than
//   kMaxQuoteAge in whole seconds: 30 s passes, 31 s does not);
// - "order notional {n} for {symbol} exceeds max_order_notional {max}" (see order_notional),
//   "no ask or last price for {symbol}" / "no bid price for {symbol}" when it cannot be
//   computed (cause guard);
// - "limit price {p} is {d}% from the {last|mid} price {ref} of {symbol}, more than
//   max_price_deviation_pct {max}", "no last or bid/ask price for {symbol}" (cause guard).
// A limit equal to its maximum passes.
[[nodiscard]] Status check_pre_trade(const OrderRequest& request, const PreTradeContext& context);

// Why the symbol's quote cannot price or check an order (the quote part of check_pre_trade, the
// same texts, cause guard): none, older than its subscription or the last reconnection,
// interrupted, or more than kMaxQuoteAge old in whole seconds. Absent when the quote is usable.
// Screens use it to dim stale values, so what looks fresh is what the guard accepts.
[[nodiscard]] std::optional<Error> quote_problem(std::string_view symbol,
                                                 const std::optional<QuoteView>& quote,
                                                 GuardClock::time_point now);

// The order's value for max_order_notional: quantity times the highest of the order's own price
// (the limit price, or the stop price of a STOP order, which trades near it once triggered) and
// the market price it trades against (buys: ask and last; sells: bid). Taking the highest keeps
// the check on the safe side whichever price the order fills at. Absent when the quote lacks
// that market price (no ask and no last for a buy, no bid for a sell).
[[nodiscard]] std::optional<double> order_notional(const OrderRequest& request,
                                                   const QuoteView& quote);

// Whether a front end asks the user to confirm an order: always, only on a live account (the
// default policy), or never.
[[nodiscard]] constexpr bool needs_confirmation(ConfirmPolicy policy, bool live_account) {
  switch (policy) {
    case ConfirmPolicy::always:
      return true;
    case ConfirmPolicy::live:
      return live_account;
    case ConfirmPolicy::never:
      return false;
  }
  return true;
}

}  // namespace halcyx
