/*
 * Checks the simulated market model: orders filled against fixed quotes, position and profit
 * accounting, rejections, cancel, modify and close, and the seeded quote walk with its books and
 * prints. Each test builds its own model through fixed_model or walking_model. Calls that change
 * the model (place, reject, cancel, modify, close) return a Changes record listing the orders,
 * fills, positions and accounts touched, or an error carrying a reason. advance(t) returns
 * whatever quotes, books and prints became due by time t, plus any fills they caused.
 */
#include "market_model.hpp"

#include <algorithm>
#include <cmath>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace halcyx::sim::market {
namespace {

using namespace std::chrono_literals;

// Fixed start time; every clock in these tests is an offset from it.
constexpr Time kStart = Time(1'700'000'000'000);
constexpr std::string_view kAccount = "ACC-1";

// A model with FIX quoted at 100.00 / 100.10 and one account holding 100000 in cash.
MarketModel fixed_model(double max_quantity = 0) {
  MarketSettings settings;
  settings.fixed_quotes.emplace("FIX", FixedQuote{100.00, 100.10});
  settings.max_quantity = max_quantity;
  MarketModel model(std::move(settings));
  model.open_account(kAccount, 100'000);
  return model;
}

// Places the request at kStart, then looks up the stored order by the id in the first reported
// order change.
Order placed(MarketModel& model, const OrderRequest& request) {
  auto changes = model.place(kAccount, request, kStart);
  EXPECT_TRUE(changes.has_value());
  auto order = model.order(kAccount, changes->orders.front().id);
  EXPECT_TRUE(order.has_value());
  return *order;
}

// Buys fill at the ask and sells at the bid. A buy limit at or above 100.10, or a sell limit at or
// below 100.00, fills at the quote and not at its limit, so a buy limit of 100.50 fills at 100.10.
// A buy stop at or below the ask, or a sell stop at or above the bid, triggers. A triggered
// stop-limit fills only when its limit also crosses, so a buy limit of 100.05 against an ask of
// 100.10 stays working.
TEST(MarketModel, NewOrdersFillAgainstTheQuoteOrWork) {
  struct Case {
    std::string name;
    OrderRequest request;
    OrderStatus status;
    // Ignored for working cases, which carry 0 here.
    double fill_price;  // when filled
    bool triggered;
  };
  const auto req = [](Side side, OrderType type, std::optional<double> limit,
                      std::optional<double> stop) {
    // Every case orders 10 of FIX and gives no id.
    return OrderRequest{"FIX", side, type, 10, limit, stop, std::nullopt};
  };
  const std::vector<Case> cases = {
      {"market buy at the ask", req(Side::buy, OrderType::market, {}, {}), OrderStatus::filled,
       100.10, false},
      {"market sell at the bid", req(Side::sell, OrderType::market, {}, {}), OrderStatus::filled,
       100.00, false},
      {"marketable buy limit at the ask", req(Side::buy, OrderType::limit, 100.50, {}),
       OrderStatus::filled, 100.10, false},
      {"buy limit on the ask", req(Side::buy, OrderType::limit, 100.10, {}), OrderStatus::filled,
       100.10, false},
      {"buy limit below the ask works", req(Side::buy, OrderType::limit, 100.09, {}),
       OrderStatus::working, 0, false},
      {"sell limit above the bid works", req(Side::sell, OrderType::limit, 100.01, {}),
       OrderStatus::working, 0, false},
      {"marketable sell limit at the bid", req(Side::sell, OrderType::limit, 99.00, {}),
       OrderStatus::filled, 100.00, false},
      {"buy stop reached fills at the ask", req(Side::buy, OrderType::stop, {}, 100.05),
       OrderStatus::filled, 100.10, true},
      {"buy stop above the ask works", req(Side::buy, OrderType::stop, {}, 101.00),
       OrderStatus::working, 0, false},
      {"sell stop reached fills at the bid", req(Side::sell, OrderType::stop, {}, 100.00),
       OrderStatus::filled, 100.00, true},
      {"sell stop below the bid works", req(Side::sell, OrderType::stop, {}, 99.99),
       OrderStatus::working, 0, false},
      {"stop limit reached but not crossed works triggered",
       req(Side::buy, OrderType::stop_limit, 100.05, 100.05), OrderStatus::working, 0, true},
      {"stop limit reached and crossed fills",
       req(Side::buy, OrderType::stop_limit, 100.20, 100.05), OrderStatus::filled, 100.10, true},
  };
  for (const auto& c : cases) {
    // A fresh model for each case keeps positions from one case out of the next.
    auto model = fixed_model();
    const Order order = placed(model, c.request);
    EXPECT_EQ(order.status, c.status) << c.name;
    EXPECT_EQ(order.triggered, c.triggered) << c.name;
    if (c.status == OrderStatus::filled) {
      EXPECT_DOUBLE_EQ(order.average_fill_price, c.fill_price) << c.name;
      EXPECT_DOUBLE_EQ(order.filled_quantity, 10) << c.name;
      ASSERT_EQ(model.positions(kAccount).size(), 1u) << c.name;
      EXPECT_DOUBLE_EQ(model.positions(kAccount)[0].quantity,
                       c.request.side == Side::buy ? 10 : -10)
          << c.name;
    } else {
      EXPECT_DOUBLE_EQ(order.filled_quantity, 0) << c.name;
      EXPECT_TRUE(model.positions(kAccount).empty()) << c.name;
    }
  }
}

// Trace for a market buy of 30 at the 100.10 ask under id 77: cash drops by 3003, and the mark is
// the mid (100.00 + 100.10) / 2 = 100.05. Market value is 30 × 100.05 = 3001.5, unrealized P&L is
// (100.05 − 100.10) × 30 = −1.5, and equity is cash plus market value, 99998.5. Margin 1500.75 is
// half the market value, and available funds are equity minus margin.
TEST(MarketModel, PlaceReportsTheOrderTheFillThePositionAndTheAccount) {
  auto model = fixed_model();
  const auto changes = model.place(
      kAccount, {"FIX", Side::buy, OrderType::market, 30, {}, {}, std::int64_t{77}}, kStart);
  ASSERT_TRUE(changes.has_value());
  // The order is reported twice: first accepted as working, then filled.
  ASSERT_EQ(changes->orders.size(), 2u);  // accepted, then filled
  EXPECT_EQ(changes->orders[0].status, OrderStatus::working);
  EXPECT_EQ(changes->orders[1].status, OrderStatus::filled);
  EXPECT_EQ(changes->orders[1].id, 77);
  ASSERT_EQ(changes->fills.size(), 1u);
  // The execution id is the order id, a dot, and the fill number.
  EXPECT_EQ(changes->fills[0].exec_id, "77.1");
  EXPECT_DOUBLE_EQ(changes->fills[0].price, 100.10);
  ASSERT_EQ(changes->positions.size(), 1u);
  EXPECT_DOUBLE_EQ(changes->positions[0].quantity, 30);
  EXPECT_DOUBLE_EQ(changes->positions[0].average_price, 100.10);
  EXPECT_DOUBLE_EQ(changes->positions[0].mark, 100.05);
  EXPECT_NEAR(changes->positions[0].unrealized_pl, -1.5, 1e-9);
  EXPECT_EQ(changes->accounts, std::vector<std::string>{std::string(kAccount)});

  const auto metrics = model.metrics(kAccount);
  ASSERT_TRUE(metrics.has_value());
  EXPECT_NEAR(metrics->cash, 100'000 - 3003, 1e-9);
  EXPECT_NEAR(metrics->market_value, 3001.5, 1e-9);
  EXPECT_NEAR(metrics->equity, 100'000 - 1.5, 1e-9);
  EXPECT_NEAR(metrics->open_pl, -1.5, 1e-9);
  EXPECT_NEAR(metrics->margin, 1500.75, 1e-9);
  EXPECT_NEAR(metrics->available_funds, metrics->equity - metrics->margin, 1e-9);
}

// Each case seeds a holding at 90.00, then sends a market order. Worked numbers: 10 at 90 plus 10
// at 100.10 average 95.05. Selling 40 of a 100 long at 100.00 realizes 40 × 10 = 400 and keeps the
// average at 90. A 10 long sold 30 realizes 100 on the closed 10 and leaves −20 at the fill price.
// Buying back 20 of a 50 short at 100.10 realizes 20 × (90 − 100.10) = −202. A flat position
// reports an average of 0.
TEST(MarketModel, PositionsKeepAveragePriceAndRealizedProfit) {
  // FIX fills buys at 100.10 and sells at 100.00.
  struct Case {
    std::string name;
    double held;  // signed, at 90.00
    Side side;
    double quantity;
    double quantity_after;
    double average_after;
    double realized;
  };
  const std::vector<Case> cases = {
      {"opens long", 0, Side::buy, 10, 10, 100.10, 0},
      {"adds to long", 10, Side::buy, 10, 20, 95.05, 0},
      {"reduces long", 100, Side::sell, 40, 60, 90.00, 400},
      {"closes long", 100, Side::sell, 100, 0, 0, 1000},
      {"flips long to short", 10, Side::sell, 30, -20, 100.00, 100},
      {"reduces short at a loss", -50, Side::buy, 20, -30, 90.00, -202},
      {"adds to short", -10, Side::sell, 10, -20, 95.00, 0},
      {"flips short to long", -10, Side::buy, 15, 5, 100.10, -101},
  };
  for (const auto& c : cases) {
    auto model = fixed_model();
    // A held value of 0 means no seeded position.
    if (c.held != 0) model.seed_position(kAccount, "FIX", c.held, 90.00, kStart);
    const auto changes =
        model.place(kAccount, {"FIX", c.side, OrderType::market, c.quantity, {}, {}, {}}, kStart);
    ASSERT_TRUE(changes.has_value()) << c.name;
    ASSERT_EQ(changes->positions.size(), 1u) << c.name;
    const Position& p = changes->positions[0];
    EXPECT_NEAR(p.quantity, c.quantity_after, 1e-9) << c.name;
    EXPECT_NEAR(p.average_price, c.average_after, 1e-9) << c.name;
    EXPECT_NEAR(p.realized_pl, c.realized, 1e-9) << c.name;
    EXPECT_NEAR(model.metrics(kAccount)->realized_pl, c.realized, 1e-9) << c.name;
    // A flat position leaves positions() even though the change still reports it, at quantity 0.
    EXPECT_EQ(model.positions(kAccount).size(), c.quantity_after == 0 ? 0u : 1u) << c.name;
  }
}

// Each rejection still returns Changes with one rejected order carrying the reason, no fills and
// untouched cash. With a maximum of 500, a quantity of 501 is rejected while 500 itself fills.
TEST(MarketModel, RejectsOrdersWithAReasonAndLeavesTheAccountAlone) {
  struct Case {
    OrderRequest request;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {{"REJECT", Side::buy, OrderType::market, 1, {}, {}, {}},
       "Orders for REJECT are not accepted"},
      {{"FIX", Side::buy, OrderType::market, 501, {}, {}, {}},
       "The quantity 501 is above the maximum of 500"},
      {{"FIX", Side::sell, OrderType::market, 0, {}, {}, {}}, "The quantity must be above zero"},
      {{"FIX", Side::buy, OrderType::limit, 5, {}, {}, {}},
       "The order needs a limit price above zero"},
      {{"FIX", Side::buy, OrderType::stop_limit, 5, 100.0, {}, {}},
       "The order needs a stop price above zero"},
      {{"", Side::buy, OrderType::market, 5, {}, {}, {}}, "The order has no symbol"},
  };
  for (const auto& c : cases) {
    auto model = fixed_model(500);
    const auto changes = model.place(kAccount, c.request, kStart);
    ASSERT_TRUE(changes.has_value()) << c.reason;
    ASSERT_EQ(changes->orders.size(), 1u) << c.reason;
    EXPECT_EQ(changes->orders[0].status, OrderStatus::rejected) << c.reason;
    EXPECT_EQ(changes->orders[0].reason, c.reason);
    EXPECT_TRUE(changes->fills.empty()) << c.reason;
    EXPECT_DOUBLE_EQ(model.metrics(kAccount)->cash, 100'000) << c.reason;
  }
  // The simulator's own rules reject through the model too.
  auto own = fixed_model();
  const auto rejected = own.reject(kAccount, {"FIX", Side::buy, OrderType::market, 5, {}, {}, {}},
                                   "Not today", kStart);
  ASSERT_TRUE(rejected.has_value());
  EXPECT_EQ(rejected->orders.at(0).status, OrderStatus::rejected);
  EXPECT_EQ(rejected->orders.at(0).reason, "Not today");
  EXPECT_EQ(own.order(kAccount, rejected->orders.at(0).id)->status, OrderStatus::rejected);
  // For an unknown account, reject returns an error and records no order.
  EXPECT_EQ(own.reject("NOPE", {}, "x", kStart).error().reason, "Unknown account NOPE");

  // The maximum itself is allowed.
  auto model = fixed_model(500);
  EXPECT_EQ(placed(model, {"FIX", Side::buy, OrderType::market, 500, {}, {}, {}}).status,
            OrderStatus::filled);
}

// These return errors rather than Changes: an unknown account, cancelling an order that is not
// working (a filled order and an id never used get the same message), closing a symbol with no
// position, and modifying to a quantity of zero.
TEST(MarketModel, RefusesWhatItCannotActOn) {
  auto model = fixed_model();
  const auto limit = placed(model, {"FIX", Side::buy, OrderType::limit, 5, 99.0, {}, {}});
  const auto filled = placed(model, {"FIX", Side::buy, OrderType::market, 5, {}, {}, {}});

  EXPECT_EQ(model.place("NOPE", {"FIX", Side::buy, OrderType::market, 1, {}, {}, {}}, kStart)
                .error()
                .reason,
            "Unknown account NOPE");
  EXPECT_EQ(model.cancel(kAccount, filled.id, kStart).error().reason,
            "Order " + std::to_string(filled.id) + " is not working");
  EXPECT_EQ(model.cancel(kAccount, 999, kStart).error().reason, "Order 999 is not working");
  EXPECT_EQ(model.close(kAccount, "AAPL", kStart).error().reason, "No position in AAPL");
  EXPECT_EQ(model.modify(kAccount, limit.id, 0, 99.0, {}, kStart).error().reason,
            "The quantity must be above zero");

  // A duplicate id is rejected and the original keeps working.
  const auto dup =
      model.place(kAccount, {"FIX", Side::buy, OrderType::market, 1, {}, {}, limit.id}, kStart);
  ASSERT_TRUE(dup.has_value());
  EXPECT_EQ(dup->orders[0].status, OrderStatus::rejected);
  EXPECT_EQ(model.order(kAccount, limit.id)->status, OrderStatus::working);
}

TEST(MarketModel, CancelModifyAndClose) {
  auto model = fixed_model(50);
  const auto limit = placed(model, {"FIX", Side::buy, OrderType::limit, 5, 99.0, {}, {}});

  // Raising the limit over the ask fills it at once.
  const auto modified = model.modify(kAccount, limit.id, 8, 100.10, {}, kStart + 1s);
  ASSERT_TRUE(modified.has_value());
  EXPECT_EQ(modified->orders.back().status, OrderStatus::filled);
  EXPECT_DOUBLE_EQ(modified->fills.at(0).quantity, 8);

  const auto working = placed(model, {"FIX", Side::sell, OrderType::limit, 5, 150.0, {}, {}});
  const auto cancelled = model.cancel(kAccount, working.id, kStart + 2s);
  ASSERT_TRUE(cancelled.has_value());
  EXPECT_EQ(cancelled->orders.at(0).status, OrderStatus::cancelled);

  // A close above the maximum quantity still goes through.
  model.seed_position(kAccount, "FIX", 100, 90.0, kStart);
  const auto closed = model.close(kAccount, "FIX", kStart + 3s);
  ASSERT_TRUE(closed.has_value());
  EXPECT_EQ(closed->orders.back().status, OrderStatus::filled);
  EXPECT_EQ(closed->orders.back().side, Side::sell);
  EXPECT_DOUBLE_EQ(closed->fills.at(0).quantity, 100);
  EXPECT_TRUE(model.positions(kAccount).empty());
  EXPECT_DOUBLE_EQ(closed->positions.at(0).quantity, 0);
}

// Runs `model` for `duration` in 10 ms steps, keeping every change.
std::vector<Changes> run(MarketModel& model, Time duration) {
  std::vector<Changes> all;
  // The end time is included, so 20s gives 2001 steps; steps with no changes are dropped.
  for (Time t = kStart; t <= kStart + duration; t += 10ms) {
    auto changes = model.advance(t);
    if (!changes.empty()) all.push_back(std::move(changes));
  }
  return all;
}

// Flattens quote and print values into one sequence so two runs can be compared in a single
// equality check.
std::vector<double> quote_trace(const std::vector<Changes>& all) {
  std::vector<double> trace;
  for (const auto& c : all) {
    for (const auto& q : c.quotes) trace.insert(trace.end(), {q.bid, q.ask, q.bidSize, q.volume});
    for (const auto& p : c.prints) trace.insert(trace.end(), {p.price, p.size});
  }
  return trace;
}

// AAPL and ZZZQ walk under the seed at rate quotes per second, while FIX stays at 50.00 / 50.05.
// All three are watched from kStart.
MarketModel walking_model(std::uint64_t seed, double rate = 4.0) {
  MarketSettings settings;
  settings.seed = seed;
  settings.rate = rate;
  settings.fixed_quotes.emplace("FIX", FixedQuote{50.00, 50.05});
  MarketModel model(std::move(settings));
  for (const char* symbol : {"AAPL", "ZZZQ", "FIX"}) model.watch(symbol, kStart);
  return model;
}

TEST(MarketModel, TheSameSeedRepeatsTheMarketAndAnotherSeedDoesNot) {
  auto first = walking_model(7);
  auto again = walking_model(7);
  auto other = walking_model(8);
  const auto trace = quote_trace(run(first, 20s));
  EXPECT_EQ(trace, quote_trace(run(again, 20s)));
  EXPECT_NE(trace, quote_trace(run(other, 20s)));
}

// Quotes and books come paired by index. Each book is kBookDepth deep on both sides, its top level
// equals the quote, and deeper levels get strictly worse. Each print trades at its symbol's bid or
// ask in the same change and becomes the quote's last price.
TEST(MarketModel, QuotesMoveAtTheRateWithABookAndPrintsThatMatchThem) {
  auto model = walking_model(3, 4.0);
  const auto all = run(model, 30s);
  std::map<std::string, int> quotes;
  std::map<std::string, std::set<double>> bids;
  int prints = 0;
  for (const auto& c : all) {
    ASSERT_EQ(c.quotes.size(), c.books.size());
    for (std::size_t i = 0; i < c.quotes.size(); ++i) {
      const Quote& q = c.quotes[i];
      const Book& b = c.books[i];
      ++quotes[q.symbol];
      bids[q.symbol].insert(q.bid);
      ASSERT_EQ(b.symbol, q.symbol);
      ASSERT_LT(q.bid, q.ask);
      ASSERT_EQ(b.bids.size(), kBookDepth);
      ASSERT_EQ(b.asks.size(), kBookDepth);
      EXPECT_DOUBLE_EQ(b.bids[0].price, q.bid);
      EXPECT_DOUBLE_EQ(b.asks[0].price, q.ask);
      EXPECT_DOUBLE_EQ(b.bids[0].size, q.bidSize);
      EXPECT_DOUBLE_EQ(b.asks[0].size, q.askSize);
      for (std::size_t level = 1; level < kBookDepth; ++level) {
        EXPECT_LT(b.bids[level].price, b.bids[level - 1].price);
        EXPECT_GT(b.asks[level].price, b.asks[level - 1].price);
      }
    }
    for (const auto& p : c.prints) {
      ++prints;
      const auto q = std::find_if(c.quotes.begin(), c.quotes.end(),
                                  [&](const Quote& x) { return x.symbol == p.symbol; });
      ASSERT_NE(q, c.quotes.end());
      EXPECT_TRUE(p.price == q->bid || p.price == q->ask);
      EXPECT_DOUBLE_EQ(q->last, p.price);
      EXPECT_FALSE(p.exchange.empty());
      EXPECT_GT(p.size, 0);
    }
  }
  // 4 a second for 30 s, plus the first quote at the start.
  for (const char* symbol : {"AAPL", "ZZZQ", "FIX"}) EXPECT_EQ(quotes[symbol], 121) << symbol;
  EXPECT_GT(prints, 100);
  EXPECT_GT(bids["AAPL"].size(), 3u);
  EXPECT_EQ(bids["FIX"], std::set<double>{50.00});
  EXPECT_DOUBLE_EQ(model.quote("FIX")->ask, 50.05);
  EXPECT_GT(model.quote("AAPL")->volume, 0);
  // The next quote is due one 250 ms step (1 / rate) after the last one at 30s.
  EXPECT_EQ(model.next_due(), kStart + 30s + 250ms);
}

// A buy limit is set 0.05 under the bid, or a sell limit 0.05 over the ask, so it starts working.
// The loop then steps 250 ms at a time, for up to an hour, until a fill. The fill happens at the
// limit price, and the quote that crossed it comes in the same change.
TEST(MarketModel, AWorkingLimitFillsAtItsPriceWhenTheMarketCrossesIt) {
  for (const Side side : {Side::buy, Side::sell}) {
    auto model = walking_model(11);
    model.open_account(kAccount, 100'000);
    (void)model.advance(kStart);
    const Quote start = *model.quote("AAPL");
    const double limit = side == Side::buy ? start.bid - 0.05 : start.ask + 0.05;
    const auto order = placed(model, {"AAPL", side, OrderType::limit, 100, limit, {}, {}});
    ASSERT_EQ(order.status, OrderStatus::working);

    std::optional<Changes> filled;
    for (Time t = kStart; t < kStart + 1h && !filled; t += 250ms) {
      auto changes = model.advance(t);
      if (!changes.fills.empty()) filled = std::move(changes);
    }
    ASSERT_TRUE(filled.has_value()) << to_string(side);
    const Quote& q = filled->quotes.at(0);
    EXPECT_TRUE(side == Side::buy ? q.ask <= limit : q.bid >= limit) << to_string(side);
    EXPECT_DOUBLE_EQ(filled->fills.at(0).price, limit);
    EXPECT_EQ(filled->orders.at(0).status, OrderStatus::filled);
    EXPECT_DOUBLE_EQ(filled->positions.at(0).quantity, side == Side::buy ? 100 : -100);
    EXPECT_EQ(filled->accounts.size(), 1u);
    // Unrealized P&L follows the mark from then on.
    const auto pos = model.positions(kAccount).at(0);
    // The formula (mark − limit) × quantity also covers the short case, where the quantity is
    // negative.
    EXPECT_NEAR(pos.unrealized_pl, (pos.mark - limit) * pos.quantity, 1e-6);
    EXPECT_NEAR(model.metrics(kAccount)->open_pl, pos.unrealized_pl, 1e-6);
  }
}

TEST(MarketModel, ACancelledOrderNeverFills) {
  auto model = walking_model(11);
  model.open_account(kAccount, 100'000);
  (void)model.advance(kStart);
  // Two cents under the bid, so the order starts working and could fill once the market moves
  // down.
  const double limit = model.quote("AAPL")->bid - 0.02;
  const auto order = placed(model, {"AAPL", Side::buy, OrderType::limit, 100, limit, {}, {}});
  ASSERT_TRUE(model.cancel(kAccount, order.id, kStart).has_value());
  // Ten minutes of 250 ms steps must bring no fill at all.
  for (Time t = kStart; t < kStart + 10min; t += 250ms) {
    ASSERT_TRUE(model.advance(t).fills.empty());
  }
  EXPECT_EQ(model.order(kAccount, order.id)->status, OrderStatus::cancelled);
}

}  // namespace
}  // namespace halcyx::sim::market

namespace halcyx::sim::market {
namespace {

// With move_unwatched off, seeding a position gives AAPL a quote that does not move: nothing is
// due and advance returns nothing.
TEST(MarketModel, HeldSymbolsKeepTheirQuoteUntilWatched) {
  MarketSettings settings;
  settings.move_unwatched = false;
  MarketModel model(std::move(settings));
  model.seed_position(kAccount, "AAPL", 10, 190.0, kStart);
  const auto held = model.quote("AAPL");
  ASSERT_TRUE(held.has_value());
  EXPECT_EQ(model.next_due(), std::nullopt);
  EXPECT_TRUE(model.advance(kStart + 10s).empty());

  model.watch("AAPL", kStart + 10s);
  // Watching makes moves due from the watch time itself.
  EXPECT_EQ(model.next_due(), kStart + 10s);
  int moves = 0;
  for (Time t = kStart + 10s; t <= kStart + 20s; t += 250ms) {
    moves += static_cast<int>(model.advance(t).quotes.size());
  }
  // 41 = 10s / 250ms + 1, counting both ends, with one quote per step.
  EXPECT_EQ(moves, 41);

  model.unwatch("AAPL");
  const Quote last = *model.quote("AAPL");
  EXPECT_TRUE(model.advance(kStart + 30s).empty());
  // After unwatch the quote's time stays at its last move.
  EXPECT_EQ(model.quote("AAPL")->time, last.time);
}

}  // namespace
}  // namespace halcyx::sim::market
