// The market-data store: merged quotes, books, the prints ring, feed interruptions and the
// freshness the pre-trade guard reads.
#include "market/market_data.hpp"

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "orders/pre_trade_guard.hpp"
#include "state.hpp"

namespace halcyx {
namespace {

using namespace std::chrono_literals;

// A fixed base time far from the clock's zero. This keeps the default time point, used for
// valid_since, distinct from every time passed to apply.
const MarketClock::time_point kT0 = MarketClock::time_point{} + 1'700'000'000s;

BrokerEvent quote(PriceQuote q) { return event::PriceUpdate{std::move(q)}; }
// Arguments go in the order time, price, size. The exchange is optional and defaults to empty.
BrokerEvent print(std::string symbol, std::int64_t time, double price, std::int64_t size,
                  std::string exchange = "") {
  return event::TimeAndSale{std::move(symbol), std::move(exchange), time, price, size};
}
// An empty symbols list stands for every symbol, as the interruption cases below show.
BrokerEvent feed(bool interrupted, std::vector<std::string> symbols, std::string reason = "") {
  return event::MarketDataFeed{interrupted, std::move(reason), std::move(symbols)};
}
BrokerEvent link(event::LinkStatus status) { return event::LinkState{.status = status}; }
DepthLevel level(double price, std::int64_t size,
                 std::vector<std::pair<std::string, std::int64_t>> makers = {}) {
  return DepthLevel{price, size, std::move(makers)};
}

// Each partial quote overwrites only the fields it carries. Trace: bid goes 10.0 then 10.1, ask
// 10.5 survives from the first update, and delayed set in the first update survives the later
// ones.
TEST(MarketDataQuotes, PartialUpdatesMergeFieldByField) {
  MarketDataStore store;
  store.apply(quote({.bid = 10.0, .ask = 10.5, .symbol = "AAPL", .bidSize = 300, .delayed = true}),
              kT0);
  store.apply(quote({.last = 10.25,
                     .time = 1700000000000,
                     .volume = 5000,
                     .symbol = "AAPL",
                     .lastSize = 100,
                     .prevClose = 9.75}),
              kT0 + 1s);
  store.apply(quote({.bid = 10.1, .symbol = "AAPL", .askSize = 200}), kT0 + 2s);
  store.apply(quote({.bid = 50.0, .symbol = "MSFT"}), kT0 + 3s);

  const SymbolMarket* aapl = store.find("AAPL");
  ASSERT_NE(aapl, nullptr);
  EXPECT_EQ(aapl->quote, (PriceQuote{.bid = 10.1,
                                     .ask = 10.5,
                                     .last = 10.25,
                                     .time = 1700000000000,
                                     .volume = 5000,
                                     .symbol = "AAPL",
                                     .bidSize = 300,
                                     .askSize = 200,
                                     .lastSize = 100,
                                     .prevClose = 9.75,
                                     .delayed = true}));
  // quote_received_at follows the most recent quote (kT0 + 2s), not the first one.
  EXPECT_EQ(aapl->quote_received_at, kT0 + 2s);
  EXPECT_EQ(store.find("MSFT")->quote.bid, 50.0);
  // A symbol's first quote leaves the fields it did not send empty.
  EXPECT_EQ(store.find("MSFT")->quote.ask, std::nullopt);
}

TEST(MarketDataQuotes, AppStateKeepsItsFiveValuesUnderTheSharedMerge) {
  AppState state;
  state.apply(quote({.bid = 1.0, .volume = 7, .symbol = "A", .bidSize = 5}));
  state.apply(quote({.ask = 2.0, .symbol = "A"}));
  // The second quote carries only ask, yet bid and volume from the first remain. AppState
  // therefore merges per field in the same way the store does.
  EXPECT_EQ(state.quotes.at("A"), (QuoteValues{.bid = 1.0, .ask = 2.0, .volume = 7}));
}

TEST(MarketDataBook, EachUpdateReplacesTheWholeBookBestFirst) {
  struct Case {
    std::string name;
    std::vector<DepthLevel> bids, asks;
    OrderBook expected;
  };
  // Bids end up with the highest price first and asks with the lowest first. Levels at the same
  // price keep their arrival order, so 10.0/2 stays before 10.0/4. An empty side in the update
  // empties that side of the book.
  const std::vector<Case> cases = {
      {"in order with market makers",
       {level(10.0, 100, {{"NSDQ", 60}, {"ARCA", 40}}), level(9.9, 50)},
       {level(10.1, 70), level(10.2, 20)},
       {{level(10.0, 100, {{"NSDQ", 60}, {"ARCA", 40}}), level(9.9, 50)},
        {level(10.1, 70), level(10.2, 20)}}},
      {"out of order, equal prices keep their order",
       {level(9.8, 1), level(10.0, 2), level(9.9, 3, {{"X", 3}}), level(10.0, 4)},
       {level(10.3, 5), level(10.1, 6), level(10.2, 7)},
       {{level(10.0, 2), level(10.0, 4), level(9.9, 3, {{"X", 3}}), level(9.8, 1)},
        {level(10.1, 6), level(10.2, 7), level(10.3, 5)}}},
      {"an empty side empties it", {level(10.0, 1)}, {}, {{level(10.0, 1)}, {}}},
      {"both empty", {}, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Copied and moved in, over a book that held more levels before.
    MarketDataStore copied;
    MarketDataStore moved;
    // Five levels per side are placed before the update, so a result with fewer levels proves the
    // book is replaced, not merged level by level.
    const BrokerEvent before =
        event::DepthUpdate{"AAPL",
                           {level(1, 1), level(2, 2), level(3, 3), level(4, 4), level(5, 5)},
                           {level(6, 6), level(7, 7), level(8, 8), level(9, 9), level(10, 10)}};
    copied.apply(before, kT0);
    moved.apply(before, kT0);
    const BrokerEvent update = event::DepthUpdate{"AAPL", c.bids, c.asks};
    copied.apply(update, kT0 + 1s);
    // BrokerEvent(update) passes a temporary, so this store goes through the rvalue path while the
    // other takes the same event as an lvalue. Both must produce the same book.
    moved.apply(BrokerEvent(update), kT0 + 1s);
    EXPECT_EQ(copied.find("AAPL")->book, c.expected);
    EXPECT_EQ(moved.find("AAPL")->book, c.expected);
    // received_at moves to the time of the depth update.
    EXPECT_EQ(copied.find("AAPL")->received_at, kT0 + 1s);
  }
}

TEST(MarketDataPrints, RingKeepsTheLatestOldestFirst) {
  struct Case {
    std::size_t capacity;
    int pushed;
    std::vector<std::int64_t> kept;  // the sizes of the prints kept, oldest first
  };
  const std::vector<Case> cases = {
      {3, 0, {}}, {3, 2, {1, 2}}, {3, 3, {1, 2, 3}}, {3, 7, {5, 6, 7}}, {1, 4, {4}}, {0, 2, {2}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.capacity << " " << c.pushed);
    MarketDataStore store(c.capacity);
    store.apply(quote({.bid = 1.0, .symbol = "A"}), kT0);
    // Print i has time 1000+i, price 10+i and size i. The kept sizes therefore identify exactly
    // which pushes survived.
    for (int i = 1; i <= c.pushed; ++i) store.apply(print("A", 1000 + i, 10.0 + i, i, "Q"), kT0);
    const PrintRing& ring = store.find("A")->prints;
    std::vector<std::int64_t> sizes;
    for (const Print& p : ring.to_vector()) sizes.push_back(p.size);
    EXPECT_EQ(sizes, c.kept);
    EXPECT_EQ(ring.size(), c.kept.size());
    if (c.pushed > 0) {
      // latest() gives a pointer to the newest print. Print's fields go in the order time, price,
      // size, exchange.
      EXPECT_EQ(*ring.latest(), (Print{1000 + c.pushed, 10.0 + c.pushed, c.pushed, "Q"}));
    } else {
      // An empty ring gives a null pointer rather than a print.
      EXPECT_EQ(ring.latest(), nullptr);
    }
  }
  // Both the store and a ring built without arguments default to a capacity of 200.
  EXPECT_EQ(MarketDataStore().print_capacity(), 200u);
  EXPECT_EQ(PrintRing().capacity(), 200u);
}

TEST(MarketDataFreshness, QuoteViewCountsOnlyQuotesAsFresh) {
  MarketDataStore store;
  store.apply(print("A", 1, 10.0, 5), kT0);
  EXPECT_EQ(store.quote_view("A"), std::nullopt);  // prints, but no quote yet
  EXPECT_EQ(store.quote_view("UNSEEN"), std::nullopt);

  store.apply(quote({.bid = 9.9, .ask = 10.1, .last = 10.0, .symbol = "A"}), kT0 + 1s);
  store.apply(event::DepthUpdate{"A", {level(9.9, 1)}, {level(10.1, 1)}}, kT0 + 20s);
  store.apply(print("A", 2, 10.0, 5), kT0 + 40s);

  const SymbolMarket* a = store.find("A");
  // received_at follows every market event, including the print at 40 s. quote_received_at moves
  // only on quotes, so it stays at 1 s.
  EXPECT_EQ(a->received_at, kT0 + 40s);
  EXPECT_EQ(a->quote_received_at, kT0 + 1s);
  const auto view = store.quote_view("A");
  ASSERT_TRUE(view);
  EXPECT_EQ(view->bid, 9.9);
  EXPECT_EQ(view->ask, 10.1);
  EXPECT_EQ(view->last, 10.0);
  EXPECT_EQ(view->received_at, kT0 + 1s);
  // valid_since stays at the zero time point until a subscription or a reconnection sets it.
  EXPECT_EQ(view->valid_since, MarketClock::time_point{});
  EXPECT_FALSE(view->interrupted);
}

// What the guard says of the store's view, for an order priced from the quote.
std::string guard_verdict(const MarketDataStore& store, MarketClock::time_point now) {
  // Everything in the order and context is fixed apart from the quote view, so any change in
  // verdict comes from the store's state.
  const OrderRequest order{.symbol = "A",
                           .side = OrderSide::buy,
                           .quantity = 1,
                           .type = OrderType::limit,
                           .limit_price = 10.0,
                           .account = "ACC1"};
  const PreTradeContext context{.link_up = true,
                                .current_account = "ACC1",
                                .quote = store.quote_view("A"),
                                .now = now,
                                .price_from_quote = true};
  const Status verdict = check_pre_trade(order, context);
  // Gives "ok" on success, otherwise the error's detail text, which the tests search for key
  // phrases.
  return verdict ? "ok" : verdict.error().detail();
}

TEST(MarketDataFreshness, SubscriptionAndReconnectionSetSinceWhenQuotesCount) {
  MarketDataStore store;
  store.apply(quote({.bid = 9.9, .ask = 10.1, .symbol = "A"}), kT0);
  EXPECT_EQ(guard_verdict(store, kT0 + 1s), "ok");

  // A quote received before the subscription time no longer counts. Only the quote at 4 s brings
  // the verdict back to ok.
  store.note_subscribed("A", kT0 + 2s);  // the quote before is a leftover
  EXPECT_EQ(store.quote_view("A")->valid_since, kT0 + 2s);
  EXPECT_NE(guard_verdict(store, kT0 + 3s).find("predates its subscription"), std::string::npos);
  store.apply(quote({.bid = 9.8, .symbol = "A"}), kT0 + 4s);
  EXPECT_EQ(guard_verdict(store, kT0 + 5s), "ok");

  // The first up after start loses nothing.
  store.apply(link(event::LinkStatus::up), kT0 + 6s);
  EXPECT_EQ(store.quote_view("A")->valid_since, kT0 + 2s);
  // After a reconnection only what arrives from then on counts.
  store.apply(link(event::LinkStatus::reconnecting), kT0 + 7s);
  store.apply(link(event::LinkStatus::reconnecting), kT0 + 8s);
  // Reconnecting twice and then coming up moves valid_since to the time of the up (9 s). Another
  // up with no reconnection in between, at 13 s, leaves it at 9 s.
  store.apply(link(event::LinkStatus::up), kT0 + 9s);
  EXPECT_EQ(store.quote_view("A")->valid_since, kT0 + 9s);
  EXPECT_NE(guard_verdict(store, kT0 + 10s).find("last reconnection"), std::string::npos);
  store.apply(quote({.ask = 10.0, .symbol = "A"}), kT0 + 11s);
  EXPECT_EQ(guard_verdict(store, kT0 + 12s), "ok");
  store.apply(link(event::LinkStatus::up), kT0 + 13s);
  EXPECT_EQ(store.quote_view("A")->valid_since, kT0 + 9s);

  // forget drops the symbol's whole entry, so the guard finds no quote at all.
  store.forget("A");
  EXPECT_EQ(store.find("A"), nullptr);
  EXPECT_EQ(guard_verdict(store, kT0 + 14s), "no quote for A");
}

TEST(MarketDataFeedState, InterruptionsForSymbolsOrAllUntilBack) {
  struct Case {
    std::string name;
    std::vector<BrokerEvent> events;
    std::vector<bool> interrupted;  // A, B, C (C never had data)
  };
  // An all-symbols interruption covers C too, though C never had data. Naming one symbol as back
  // clears only that symbol. An all-symbols back also clears symbols interrupted by name.
  const std::vector<Case> cases = {
      {"nothing said", {}, {false, false, false}},
      {"all down", {feed(true, {}, "farm broken")}, {true, true, true}},
      {"all down then back", {feed(true, {}), feed(false, {})}, {false, false, false}},
      {"one down", {feed(true, {"A"})}, {true, false, false}},
      {"one down, all back", {feed(true, {"A"}), feed(false, {})}, {false, false, false}},
      {"one down, another back", {feed(true, {"A"}), feed(false, {"B"})}, {true, false, false}},
      {"all down, one back", {feed(true, {}), feed(false, {"A"})}, {false, true, false}},
      {"all down, one named down, all back",
       {feed(true, {}), feed(true, {"B"}), feed(false, {})},
       {false, false, false}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MarketDataStore store;
    store.apply(quote({.bid = 1.0, .symbol = "A"}), kT0);
    store.apply(quote({.bid = 2.0, .symbol = "B"}), kT0);
    for (const auto& e : c.events) store.apply(e, kT0 + 1s);
    EXPECT_EQ(
        (std::vector<bool>{store.interrupted("A"), store.interrupted("B"), store.interrupted("C")}),
        c.interrupted);
    // quote_view carries the same interruption flag that interrupted() reports for A.
    EXPECT_EQ(store.quote_view("A")->interrupted, c.interrupted[0]);
  }
  MarketDataStore store;
  store.apply(quote({.bid = 1.0, .symbol = "A"}), kT0);
  store.apply(feed(true, {}, "Market data farm connection is broken:usfarm"), kT0);
  // feed_interrupted returns the reason given with the all-symbols interruption.
  EXPECT_EQ(store.feed_interrupted(), "Market data farm connection is broken:usfarm");
  EXPECT_NE(guard_verdict(store, kT0 + 1s).find("interrupted"), std::string::npos);
  store.apply(feed(true, {"A"}, "no data"), kT0);
  // A named interruption followed by an all-symbols back leaves nothing interrupted, so the guard
  // passes again.
  store.apply(feed(false, {}), kT0);
  EXPECT_EQ(guard_verdict(store, kT0 + 1s), "ok");
}

TEST(MarketDataEvents, OnlyMarketDataAndLinkEventsChangeTheStore) {
  MarketDataStore store;
  // Non-market events, and market events with an empty symbol, must not create entries.
  const std::vector<BrokerEvent> others = {
      event::Accounts{},
      event::Orders{"ACC1", {Order{.instrument = "A"}}},
      event::Positions{"ACC1", {Position{.symbol = "A"}}},
      event::Instruments{{Instrument{.symbol = "A"}}},
      event::OrderRejection{"1", "A", "no"},
      event::Tick{},
      quote({.bid = 1.0}),  // no symbol
      event::DepthUpdate{"", {level(1, 1)}, {}},
      print("", 1, 1.0, 1),
  };
  for (const auto& e : others) store.apply(e, kT0);
  // An empty symbol list shows that none of these events added an entry.
  EXPECT_TRUE(store.symbols().empty());
}

}  // namespace
}  // namespace halcyx
