/*
 * Runs the single check every order passes before it is sent, and supplies the quote test and
 * notional value the check uses. check_pre_trade goes in a fixed order and stops at the first
 * refusal: validate_order, link, account, the quantity limit, and then the quote-based steps.
 * quote_problem, check_notional and check_deviation run only when the price came from the quote or
 * a notional or deviation limit is set. Every refusal is a Config error with a cause attached
 * through refuse. Time comes from the context, so results depend only on the inputs.
 */
#include "orders/pre_trade_guard.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

#include <fmt/format.h>

namespace halcyx {

namespace {

// Wraps the error in std::unexpected, so a single return serves both Status and the helpers.
std::unexpected<Error> refuse(Error::Cause cause, std::string text) {
  return std::unexpected(Error::config(std::move(text)).with_cause(cause));
}

// A quote value the checks can use: present, finite and positive.
std::optional<double> usable(const std::optional<double>& price) {
  // Zero, negative and NaN prices count as absent, so the callers fall back to another price or
  // refuse.
  if (price && std::isfinite(*price) && *price > 0.0) return price;
  return std::nullopt;
}

Status check_notional(const OrderRequest& request, const QuoteView& quote, double max) {
  const auto notional = order_notional(request, quote);
  // The refusal names the price the side needs: ask or last for a buy, bid for a sell.
  if (!notional) {
    const std::string_view missing =
        request.side == OrderSide::buy ? "ask or last price" : "bid price";
    return refuse(Error::Cause::guard, fmt::format("no {} for {}", missing, request.symbol));
  }
  // The comparison is strict, so a notional equal to the maximum passes.
  if (*notional > max) {
    return refuse(Error::Cause::guard,
                  fmt::format("order notional {} for {} exceeds max_order_notional {}", *notional,
                              request.symbol, max));
  }
  return {};
}

// The limit price against the last trade price, or the middle of bid and ask when the symbol
// has not traded yet.
Status check_deviation(const OrderRequest& request, const QuoteView& quote, double max_pct) {
  // Market and STOP orders carry no limit price and skip this check.
  if (!request.limit_price) return {};
  double reference = 0.0;
  std::string_view which = "last";
  if (const auto last = usable(quote.last)) {
    reference = *last;
  } else if (const auto bid = usable(quote.bid), ask = usable(quote.ask); bid && ask) {
    reference = (*bid + *ask) / 2.0;
    which = "mid";
  } else {
    return refuse(Error::Cause::guard,
                  fmt::format("no last or bid/ask price for {}", request.symbol));
  }
  const double limit = *request.limit_price;
  // The reference comes from usable and is therefore positive, so the division is defined.
  const double deviation_pct = std::abs(limit - reference) * 100.0 / reference;
  if (deviation_pct > max_pct) {
    return refuse(Error::Cause::guard,
                  fmt::format("limit price {} is {:.2f}% from the {} price {} of {}, more than "
                              "max_price_deviation_pct {}",
                              limit, deviation_pct, which, reference, request.symbol, max_pct));
  }
  return {};
}

}  // namespace

std::optional<Error> quote_problem(std::string_view symbol, const std::optional<QuoteView>& quote,
                                   GuardClock::time_point now) {
  const auto problem = [](std::string text) {
    return Error::config(std::move(text)).with_cause(Error::Cause::guard);
  };
  // Checks run in this order: absent, received before valid_since, interrupted, too old. The first
  // that applies is reported.
  if (!quote) return problem(fmt::format("no quote for {}", symbol));
  if (quote->received_at < quote->valid_since) {
    return problem(
        fmt::format("quote for {} predates its subscription or the last reconnection", symbol));
  }
  if (quote->interrupted) return problem(fmt::format("market data for {} is interrupted", symbol));
  // Age is floored to whole seconds, so 30.9 s counts as 30 and passes, while 31 s fails.
  const auto age = std::chrono::floor<std::chrono::seconds>(now - quote->received_at);
  if (age > kMaxQuoteAge) {
    return problem(fmt::format("quote for {} is {} s old", symbol, age.count()));
  }
  return std::nullopt;
}

std::optional<double> order_notional(const OrderRequest& request, const QuoteView& quote) {
  std::optional<double> market;
  // A buy takes the higher of ask and last, or whichever one is usable.
  if (request.side == OrderSide::buy) {
    const auto ask = usable(quote.ask);
    const auto last = usable(quote.last);
    if (ask && last) {
      market = std::max(*ask, *last);
    } else {
      market = ask ? ask : last;
    }
  } else {
    market = usable(quote.bid);
  }
  if (!market) return std::nullopt;
  std::optional<double> own;
  // STOP_LIMIT uses its limit price and ignores its stop price. A MARKET order has no price of its
  // own and uses the market price. Worked: a buy of 10 LIMIT 101 with ask 100 and last 100.5 gives
  // 10 × max(100.5, 101) = 1010.
  if (needs_limit_price(request.type)) {
    own = request.limit_price;
  } else if (request.type == OrderType::stop) {
    own = request.stop_price;
  }
  return request.quantity * std::max(*market, own.value_or(*market));
}

Status check_pre_trade(const OrderRequest& request, const PreTradeContext& context) {
  HALCYX_TRY(validate_order(request));
  if (!context.link_up) {
    return refuse(Error::Cause::disconnected, "the link to the broker is not up");
  }
  // An empty account is checked only after the link, so an order with both problems reports the
  // link.
  if (request.account.empty()) return refuse(Error::Cause::invalid, "Account required");
  if (!context.current_account) return refuse(Error::Cause::guard, "no current account");
  // Accounts must match exactly, including letter case.
  if (request.account != *context.current_account) {
    return refuse(Error::Cause::guard, fmt::format("order account {} is not the current account {}",
                                                   request.account, *context.current_account));
  }

  // When no risk table is given, a default RiskConfig is used, and its limits decide which checks
  // below run.
  const RiskConfig risk = context.risk.value_or(RiskConfig{});
  if (risk.max_order_quantity && request.quantity > *risk.max_order_quantity) {
    return refuse(Error::Cause::guard,
                  fmt::format("order quantity {} exceeds max_order_quantity {}", request.quantity,
                              *risk.max_order_quantity));
  }

  const bool needs_quote =
      context.price_from_quote || risk.max_order_notional || risk.max_price_deviation_pct;
  // Without a quote-dependent need the quote is never inspected, so a missing or stale quote does
  // not block the order.
  if (!needs_quote) return {};
  // Once this passes, context.quote is present, which the dereferences below rely on.
  if (auto problem = quote_problem(request.symbol, context.quote, context.now)) {
    return std::unexpected(std::move(*problem));
  }
  if (risk.max_order_notional) {
    HALCYX_TRY(check_notional(request, *context.quote, *risk.max_order_notional));
  }
  if (risk.max_price_deviation_pct) {
    HALCYX_TRY(check_deviation(request, *context.quote, *risk.max_price_deviation_pct));
  }
  return {};
}

}  // namespace halcyx
