/*
 * Table-driven tests of check_pre_trade. Each case edits a baseline limit buy and a ready context,
 * then expects either a refusal with an exact detail text and cause, or a pass. The refusal cases
 * show a missing, stale or interrupted quote refused whenever price_from_quote, a notional limit
 * or a deviation limit leans on it. The passing cases show such a quote accepted when nothing
 * does. The last test pins needs_confirmation at compile time and checks the default confirmation
 * policy.
 */
#include "orders/pre_trade_guard.hpp"

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace halcyx {
namespace {

using namespace std::chrono_literals;

// Placed a million seconds past the clock's epoch, so the hour-scale offsets subtracted in the
// cases stay after the epoch.
const GuardClock::time_point kNow = GuardClock::time_point{} + 1'000'000s;

// A buy of 10 AAPL at 100 on the current account, against a fresh quote 99 / 101, last 100.
OrderRequest limit_buy() {
  // Notional checks multiply this quantity 10 by a price, so a buy priced at the ask 101 comes to
  // 1010.
  return {.symbol = "AAPL",
          .side = OrderSide::buy,
          .quantity = 10,
          .type = OrderType::limit,
          .limit_price = 100,
          .time_in_force = TimeInForce::day,
          .account = "ACC1"};
}

// No risk config is set, so no limit applies until a case adds one through risk(). The quote is 1
// s old and was received 59 s after its valid_since.
PreTradeContext ready() {
  return {.link_up = true,
          .current_account = "ACC1",
          .quote = QuoteView{.bid = 99,
                             .ask = 101,
                             .last = 100,
                             .received_at = kNow - 1s,
                             .valid_since = kNow - 60s},
          .now = kNow};
}

using Edit = std::function<void(OrderRequest&, PreTradeContext&)>;

// Creates a default RiskConfig on first use, so a case can set a single limit while every other
// field keeps its default. Returns a reference into the context's optional.
RiskConfig& risk(PreTradeContext& c) {
  if (!c.risk) c.risk = RiskConfig{};
  return *c.risk;
}

TEST(PreTradeGuard, RefusesWithTextAndCause) {
  constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
  constexpr double kInf = std::numeric_limits<double>::infinity();
  struct Case {
    Edit edit;
    Error::Cause cause;
    std::string detail;
  };
  using C = Error::Cause;
  // Numbers in the expected texts print without trailing zeros (1010, 9.5, -0.01), while
  // percentages carry two decimals (6.00%).
  const std::vector<Case> cases = {
      // The order itself.
      {[](OrderRequest& r, PreTradeContext&) { r.quantity = 0; }, C::invalid,
       "Quantity 0 must be a finite number greater than zero"},
      {[](OrderRequest& r, PreTradeContext&) { r.quantity = -1; }, C::invalid,
       "Quantity -1 must be a finite number greater than zero"},
      {[&](OrderRequest& r, PreTradeContext&) { r.quantity = kNaN; }, C::invalid,
       "Quantity nan must be a finite number greater than zero"},
      {[&](OrderRequest& r, PreTradeContext&) { r.quantity = kInf; }, C::invalid,
       "Quantity inf must be a finite number greater than zero"},
      {[](OrderRequest& r, PreTradeContext&) { r.limit_price = -0.01; }, C::invalid,
       "Limit price -0.01 must be a finite number greater than zero"},
      {[&](OrderRequest& r, PreTradeContext&) { r.limit_price = kInf; }, C::invalid,
       "Limit price inf must be a finite number greater than zero"},
      {[](OrderRequest& r, PreTradeContext&) { r.limit_price.reset(); }, C::invalid,
       "Limit price required for LIMIT orders"},
      {[](OrderRequest& r, PreTradeContext&) {
         // Resetting the limit leaves a stop order with neither price, and the missing stop price
         // is what gets reported.
         r.type = OrderType::stop;
         r.limit_price.reset();
       },
       C::invalid, "Stop price required for STOP orders"},
      {[](OrderRequest& r, PreTradeContext&) {
         r.type = OrderType::stop_limit;
         // A stop-limit keeps the baseline limit 100, so only the zero stop price is refused.
         r.stop_price = 0;
       },
       C::invalid, "Stop price 0 must be a finite number greater than zero"},
      {[](OrderRequest& r, PreTradeContext&) { r.type = OrderType::market; }, C::invalid,
       "Limit price not allowed for MARKET orders"},
      // The session.
      {[](OrderRequest&, PreTradeContext& c) { c.link_up = false; }, C::disconnected,
       "the link to the broker is not up"},
      {[](OrderRequest&, PreTradeContext& c) { c.current_account.reset(); }, C::guard,
       "no current account"},
      {[](OrderRequest& r, PreTradeContext&) { r.account = "ACC2"; }, C::guard,
       "order account ACC2 is not the current account ACC1"},
      {[](OrderRequest& r, PreTradeContext&) { r.account = ""; }, C::invalid, "Account required"},
      {[](OrderRequest&, PreTradeContext& c) { risk(c).max_order_quantity = 9.5; }, C::guard,
       "order quantity 10 exceeds max_order_quantity 9.5"},
      // The quote, wherever something leans on it.
      {[](OrderRequest&, PreTradeContext& c) {
         // price_from_quote alone makes the quote required.
         c.price_from_quote = true;
         c.quote.reset();
       },
       C::guard, "no quote for AAPL"},
      {[](OrderRequest&, PreTradeContext& c) {
         // A notional limit far above 1010 still needs a quote to price the order, so the missing
         // quote is the refusal.
         risk(c).max_order_notional = 1e9;
         c.quote.reset();
       },
       C::guard, "no quote for AAPL"},
      {[](OrderRequest& r, PreTradeContext& c) {
         // Even a market order, with no limit price to compare, needs a quote once a deviation
         // limit is set.
         r.type = OrderType::market;
         r.limit_price.reset();
         risk(c).max_price_deviation_pct = 50;
         c.quote.reset();
       },
       C::guard, "no quote for AAPL"},
      {[](OrderRequest&, PreTradeContext& c) {
         c.price_from_quote = true;
         // valid_since one millisecond after received_at marks the quote as older than its
         // subscription.
         c.quote->valid_since = c.quote->received_at + 1ms;
       },
       C::guard, "quote for AAPL predates its subscription or the last reconnection"},
      {[](OrderRequest&, PreTradeContext& c) {
         c.price_from_quote = true;
         c.quote->interrupted = true;
       },
       C::guard, "market data for AAPL is interrupted"},
      {[](OrderRequest&, PreTradeContext& c) {
         c.price_from_quote = true;
         // 31 s is over the age limit; the passing cases put the boundary at 30 s.
         c.quote->received_at = kNow - 31s;
       },
       C::guard, "quote for AAPL is 31 s old"},
      {[](OrderRequest&, PreTradeContext& c) {
         risk(c).max_order_notional = 1e9;
         // valid_since is moved back past received_at, so the 3600 s age is what gets refused
         // rather than the subscription check.
         c.quote->valid_since = kNow - 2h;
         c.quote->received_at = kNow - 1h;
       },
       C::guard, "quote for AAPL is 3600 s old"},
      // Limits on the quote's prices.
      {[](OrderRequest&, PreTradeContext& c) { risk(c).max_order_notional = 1009.99; }, C::guard,
       "order notional 1010 for AAPL exceeds max_order_notional 1009.99"},
      {[](OrderRequest& r, PreTradeContext& c) {
         // A buy is priced at the greater of limit and ask. Limit 100 under ask 101 gives 1010
         // against 1009.99, while limit 102 over ask 101 gives 10 * 102 = 1020.
         r.limit_price = 102;
         risk(c).max_order_notional = 1010;
       },
       C::guard, "order notional 1020 for AAPL exceeds max_order_notional 1010"},
      {[](OrderRequest& r, PreTradeContext& c) {
         // A sell is priced at the greater of limit and bid: limit 98 below bid 99 gives 10 * 99 =
         // 990.
         r.side = OrderSide::sell;
         r.limit_price = 98;
         risk(c).max_order_notional = 989;
       },
       C::guard, "order notional 990 for AAPL exceeds max_order_notional 989"},
      {[](OrderRequest& r, PreTradeContext& c) {
         // A stop order is priced at its stop 105, above the ask: 10 * 105 = 1050.
         r.type = OrderType::stop;
         r.limit_price.reset();
         r.stop_price = 105;
         risk(c).max_order_notional = 1049;
       },
       C::guard, "order notional 1050 for AAPL exceeds max_order_notional 1049"},
      {[](OrderRequest&, PreTradeContext& c) {
         risk(c).max_order_notional = 1e9;
         c.quote->ask.reset();
         // A NaN last counts as no last, leaving a buy with no ask and nothing else to price it.
         c.quote->last = std::numeric_limits<double>::quiet_NaN();
       },
       C::guard, "no ask or last price for AAPL"},
      {[](OrderRequest& r, PreTradeContext& c) {
         r.side = OrderSide::sell;
         risk(c).max_order_notional = 1e9;
         // A zero bid counts as no bid for a sell.
         c.quote->bid = 0;
       },
       C::guard, "no bid price for AAPL"},
      {[](OrderRequest& r, PreTradeContext& c) {
         // |106 - 100| / 100 = 6.00% from the last price, above the 5% limit.
         r.limit_price = 106;
         risk(c).max_price_deviation_pct = 5;
       },
       C::guard,
       "limit price 106 is 6.00% from the last price 100 of AAPL, more than "
       "max_price_deviation_pct 5"},
      {[](OrderRequest& r, PreTradeContext& c) {
         r.side = OrderSide::sell;
         // Deviation is measured both ways: 94 is also 6.00% from 100.
         r.limit_price = 94;
         risk(c).max_price_deviation_pct = 5;
       },
       C::guard,
       "limit price 94 is 6.00% from the last price 100 of AAPL, more than "
       "max_price_deviation_pct 5"},
      {[](OrderRequest& r, PreTradeContext& c) {
         r.limit_price = 106;
         risk(c).max_price_deviation_pct = 5;
         // Without a last price, the mid (99 + 101) / 2 = 100 is the reference instead.
         c.quote->last.reset();
       },
       C::guard,
       "limit price 106 is 6.00% from the mid price 100 of AAPL, more than "
       "max_price_deviation_pct 5"},
      {[](OrderRequest&, PreTradeContext& c) {
         risk(c).max_price_deviation_pct = 5;
         c.quote->last.reset();
         // With no last and no ask, neither a last nor a mid can be formed.
         c.quote->ask.reset();
       },
       C::guard, "no last or bid/ask price for AAPL"},
  };
  // Each case starts from fresh copies, so edits never leak between cases.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.detail);
    OrderRequest request = limit_buy();
    PreTradeContext context = ready();
    c.edit(request, context);
    const Status result = check_pre_trade(request, context);
    ASSERT_FALSE(result);
    // Every refusal has kind Config whatever its cause; the cause is what separates a
    // disconnection, a guard refusal and invalid input.
    EXPECT_EQ(result.error().kind(), Error::Kind::Config);
    EXPECT_EQ(result.error().detail(), c.detail);
    EXPECT_EQ(result.error().cause(), c.cause);
  }
}

TEST(PreTradeGuard, PassesUpToEveryBoundary) {
  struct Case {
    std::string name;
    Edit edit;
  };
  const std::vector<Case> cases = {
      {"nothing leans on the quote, so none is needed",
       [](OrderRequest&, PreTradeContext& c) {
         // The quantity limit and the confirm policy are checked without a quote, so removing it
         // still passes.
         c.quote.reset();
         c.risk = RiskConfig{.max_order_quantity = 10, .confirm = ConfirmPolicy::never};
       }},
      {"a stale quote nothing leans on",
       [](OrderRequest&, PreTradeContext& c) {
         // No risk limits and no price_from_quote, so an hour-old, interrupted quote is never
         // looked at.
         c.quote->received_at = kNow - 1h;
         c.quote->interrupted = true;
       }},
      {"exactly 30 s old",
       [](OrderRequest&, PreTradeContext& c) {
         c.price_from_quote = true;
         c.quote->received_at = kNow - 30s;
       }},
      {"30.999 s old counts as 30",
       [](OrderRequest&, PreTradeContext& c) {
         c.price_from_quote = true;
         // Age is truncated to whole seconds: 30.999 s counts as 30 and is within the limit.
         c.quote->received_at = kNow - 30999ms;
       }},
      {"received in the instant of the subscription",
       [](OrderRequest&, PreTradeContext& c) {
         c.price_from_quote = true;
         // Equal times pass; only a quote received strictly before valid_since is refused.
         c.quote->valid_since = c.quote->received_at;
       }},
      {"quantity at its maximum",
       [](OrderRequest&, PreTradeContext& c) { risk(c).max_order_quantity = 10; }},
      {"buy notional at its maximum, priced at the ask above the limit",
       [](OrderRequest&, PreTradeContext& c) { risk(c).max_order_notional = 1010; }},
      {"market buy priced at the last when there is no ask",
       [](OrderRequest& r, PreTradeContext& c) {
         // With no ask, a market buy falls back to the last 100: 10 * 100 = 1000, exactly the
         // limit.
         r.type = OrderType::market;
         r.limit_price.reset();
         c.quote->ask.reset();
         risk(c).max_order_notional = 1000;
       }},
      {"sell notional priced at the limit above the bid",
       [](OrderRequest& r, PreTradeContext& c) {
         // Sell limit 100 beats bid 99, so 10 * 100 = 1000 equals the limit and passes.
         r.side = OrderSide::sell;
         risk(c).max_order_notional = 1000;
       }},
      {"deviation at its maximum, both ways",
       [](OrderRequest& r, PreTradeContext& c) {
         // 105 is exactly 5.00% from the last 100, and equality passes.
         r.limit_price = 105;
         risk(c).max_price_deviation_pct = 5;
       }},
      {"deviation below",
       [](OrderRequest& r, PreTradeContext& c) {
         r.limit_price = 95;
         risk(c).max_price_deviation_pct = 5;
       }},
      {"a market order has no limit price to deviate",
       [](OrderRequest& r, PreTradeContext& c) {
         r.type = OrderType::market;
         r.limit_price.reset();
         // Even a 0.1% limit passes, because a market order has no limit price to compare.
         risk(c).max_price_deviation_pct = 0.1;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    OrderRequest request = limit_buy();
    PreTradeContext context = ready();
    c.edit(request, context);
    const Status result = check_pre_trade(request, context);
    // gtest evaluates the streamed message, and so error(), only when the expectation fails.
    EXPECT_TRUE(result) << result.error().display();
  }
}

TEST(PreTradeGuard, ConfirmationFollowsThePolicy) {
  // static_assert requires needs_confirmation to be constexpr. It asks always under always
  // whatever the flag, under live only when the flag is true, and never under never.
  static_assert(needs_confirmation(ConfirmPolicy::always, false));
  static_assert(needs_confirmation(ConfirmPolicy::live, true));
  static_assert(!needs_confirmation(ConfirmPolicy::live, false));
  static_assert(!needs_confirmation(ConfirmPolicy::never, true));
  EXPECT_EQ(RiskConfig{}.confirm, ConfirmPolicy::live);
}

}  // namespace
}  // namespace halcyx
