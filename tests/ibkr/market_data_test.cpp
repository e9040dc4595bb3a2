// Market data of the connector: the tick mapping, the farm watch, and quotes, depth and prints
// against the fake gateway (delayed fallback, refusals, cancels, notices, resubscription).
#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <tws/requests.hpp>

#include <gtest/gtest.h>

#include "ibkr/market_data.hpp"
#include "market_messages.hpp"
#include "support.hpp"

namespace halcyx::ibkr {
namespace {

using namespace testing;
using tws::fake::FakeGateway;
using tws::fake::GatewayScript;

// ---- pure mapping ----

tws::TickPrice price_tick(int type, double price, const char* size) {
  // Helpers fix reqId at 1 and keep sizes in their text form, as the gateway sends them, so
  // quote_from_tick must parse them; for example "0.5" becomes lastSize 0.5. Market::with_id
  // replaces the id when these ticks go through the gateway.
  tws::TickPrice t;
  t.reqId = 1;
  t.tickType = type;
  t.price = price;
  t.size = size;
  return t;
}

tws::TickSize size_tick(int type, const char* size) {
  tws::TickSize t;
  t.reqId = 1;
  t.tickType = type;
  t.size = size;
  return t;
}

tws::TickString string_tick(int type, const char* value) {
  tws::TickString t;
  t.reqId = 1;
  t.tickType = type;
  t.value = value;
  return t;
}

// The baseline for every expected quote carries only the symbol and the delayed flag. Each
// expected value therefore holds just the one or two fields a single tick sets, which is what a
// partial update means here.
PriceQuote quote(bool delayed = false) {
  PriceQuote q;
  q.symbol = "AAPL";
  q.delayed = delayed;
  return q;
}

TEST(IbkrQuoteMapping, TicksBecomePartialQuotes) {
  struct Case {
    const char* name;
    tws::MarketDataEvent tick;
    bool delayed;
    std::optional<PriceQuote> expected;
  };
  // Applies a setter to the baseline and wraps the result in an optional. The second argument must
  // match the case's delayed flag, because the quote's delayed field is compared too.
  const auto with = [](auto set, bool delayed = false) {
    PriceQuote q = quote(delayed);
    set(q);
    return std::optional<PriceQuote>(q);
  };
  // Worked values: volume "323886.6" is expected as 323887, so volume is rounded rather than
  // truncated. Time "1705500000" in seconds becomes 1705500000000 ms. A price of -1, a size of
  // "2147483647" and a time of "0" all give no update. Ticks outside the quote's fields (day high,
  // RTVolume, the data type message) give none either.
  const std::vector<Case> cases = {
      {"bid with its size", price_tick(1, 189.5, "300"), false, with([](PriceQuote& q) {
         q.bid = 189.5;
         q.bidSize = 300;
       })},
      {"delayed ask", price_tick(67, 189.52, "200"), true, with([](PriceQuote& q) {
         q.ask = 189.52;
         q.askSize = 200;
       }, true)},
      {"last", price_tick(4, 189.51, "0.5"), false, with([](PriceQuote& q) {
         q.last = 189.51;
         q.lastSize = 0.5;
       })},
      {"close is the previous close", price_tick(9, 188.0, "0"),
       false, with([](PriceQuote& q) { q.prevClose = 188.0; })},
      {"delayed close", price_tick(75, 187.0, "0"), true,
       with([](PriceQuote& q) { q.prevClose = 187.0; }, true)},
      {"no bid now", price_tick(1, -1, "0"), false, std::nullopt},
      {"day high is not shown", price_tick(6, 190.0, "0"), false, std::nullopt},
      {"bid size", size_tick(0, "100"), false, with([](PriceQuote& q) { q.bidSize = 100; })},
      {"delayed last size", size_tick(71, "7"), true,
       with([](PriceQuote& q) { q.lastSize = 7; }, true)},
      {"volume", size_tick(8, "323886.6"), false, with([](PriceQuote& q) { q.volume = 323887; })},
      {"unset size", size_tick(3, "2147483647"), false, std::nullopt},
      {"last time in ms", string_tick(45, "1705500000"), false,
       with([](PriceQuote& q) { q.time = 1705500000000; })},
      {"no last time", string_tick(45, "0"), false, std::nullopt},
      {"RTVolume is not read", string_tick(48, "1;2;3;4;5;true"), false, std::nullopt},
      {"market data type", tws::MarketDataType{1, 3}, false, std::nullopt},
  };
  // The symbol is passed apart from the tick, and each case's name is streamed so a failure points
  // to its row.
  for (const Case& c : cases) {
    EXPECT_EQ(quote_from_tick("AAPL", c.tick, c.delayed), c.expected) << c.name;
  }
}

TEST(IbkrQuoteMapping, PrintsAndBooks) {
  // An AllLast print becomes a TimeAndSale whose time is turned from seconds to ms and whose text
  // size "100" becomes 100. The exchange is carried through.
  tws::TickByTick trade;
  trade.reqId = 1;
  trade.tickType = tws::tbt::kAllLast;
  trade.time = 1705500000;
  trade.price = 189.51;
  trade.size = "100";
  trade.exchange = "NASDAQ";
  EXPECT_EQ(print_from_tick("AAPL", trade),
            (event::TimeAndSale{"AAPL", "NASDAQ", 1705500000000, 189.51, 100}));
  // A plain Last tick is also a print.
  trade.tickType = tws::tbt::kLast;
  EXPECT_TRUE(print_from_tick("AAPL", trade));
  // A tick with zero price, zero size and attrMask 1 gives no print.
  tws::TickByTick halted = trade;
  halted.price = 0;
  halted.size = "0";
  halted.attrMask = 1;
  EXPECT_FALSE(print_from_tick("AAPL", halted));
  // A bid/ask tick-by-tick message is not a print.
  tws::TickByTick quote_tick = trade;
  quote_tick.tickType = tws::tbt::kBidAsk;
  EXPECT_FALSE(print_from_tick("AAPL", quote_tick));

  // The bid row names market maker "NSDQ", so its level carries a per-maker breakdown {"NSDQ",
  // 300}. The ask row names none, so its breakdown is empty. The return of apply is not needed
  // here.
  tws::DepthBook book;
  (void)book.apply(tws::MarketDepth{1, 0, "NSDQ", 0, tws::depth::kBid, 189.5, "300", true, true});
  (void)book.apply(tws::MarketDepth{1, 0, "", 0, tws::depth::kAsk, 189.52, "200", false, false});
  // depth_event snapshots the whole book for both sides, not only the last edit.
  const event::DepthUpdate update = depth_event("AAPL", book);
  EXPECT_EQ(update.symbol, "AAPL");
  EXPECT_EQ(update.bids, (std::vector<DepthLevel>{{189.5, 300, {{"NSDQ", 300}}}}));
  EXPECT_EQ(update.asks, (std::vector<DepthLevel>{{189.52, 200, {}}}));
}

// Broken farms mark the data interrupted until every one of them is OK again.
TEST(IbkrFarmWatch, InterruptedUntilEveryBrokenFarmIsBack) {
  // The steps share one watch and run in order. An OK for a farm that was never broken is silent.
  // A second broken farm while already interrupted is silent. usfarm coming back while ushmds is
  // still broken is silent, and only the last broken farm's OK yields the restored feed. An
  // inactive notice (2108) counts as broken, a connecting notice is silent, and a connectivity
  // notice (1102) is silent too.
  FarmWatch farms;
  // Notices are built with id -1 and an empty last field.
  const auto notice = [](int code, const std::string& text) {
    return tws::Notice{-1, code, text, {}};
  };
  using Feed = std::optional<event::MarketDataFeed>;
  // A default MarketDataFeed is the event for restored data: not interrupted, with no reason and
  // no symbols.
  const Feed back = event::MarketDataFeed{};
  struct Step {
    tws::Notice notice;
    Feed expected;
  };
  const std::vector<Step> steps = {
      {notice(2104, "Market data farm connection is OK:usfarm"), std::nullopt},
      {notice(2103, "Market data farm connection is broken:usfarm"),
       event::MarketDataFeed{true, "Market data farm connection is broken:usfarm", {}}},
      {notice(2105, "HMDS data farm connection is broken:ushmds"), std::nullopt},
      {notice(2104, "Market data farm connection is OK:eufarm"), std::nullopt},
      {notice(2104, "Market data farm connection is OK:usfarm"), std::nullopt},
      {notice(2106, "HMDS data farm connection is OK:ushmds"), back},
      {notice(2108, "Market data farm connection is inactive but should be available upon "
                    "demand.usfarm"),
       event::MarketDataFeed{true,
                             "Market data farm connection is inactive but should be available "
                             "upon demand.usfarm",
                             {}}},
      {notice(2119, "Market data farm is connecting:usfarm"), std::nullopt},
      {notice(2104, "Market data farm connection is OK:usfarm"), back},
      {notice(1102, "Connectivity restored"), std::nullopt},
  };
  for (std::size_t i = 0; i < steps.size(); ++i) {
    EXPECT_EQ(farms.on_notice(steps[i].notice), steps[i].expected) << "step " << i;
  }
}

// ---- against the fake gateway ----

const StreamTimings kFast{300ms, 20ms, 10ms};

// The settle window is how long a subscribe call waits for a refusal before it counts as accepted;
// it keeps the QUIET cases short. depth_interval bounds how often DepthUpdates are sent, which the
// burst test relies on.
RequestDeadlines fast_deadlines() {
  RequestDeadlines d;
  d.market_data.first_answer = 5s;
  d.market_data.settle = 200ms;
  d.market_data.depth_interval = 50ms;
  return d;
}

// The gateway's market: how it answers each symbol.
//   AAPL: live quotes (type 1, bid, volume, close), a two-row book, one print;
//   DLYD: live quotes refused (354), delayed ones given (type 3, delayed bid) once type 3 is set;
//   NONE: refused live (10089) and delayed (10089 again);
//   DEEP: depth refused (309); QUIET: depth and prints accepted without a word.
struct Market {
  // Guards delayed_sessions, which answer both writes and reads.
  std::mutex mutex;
  std::set<int> delayed_sessions;  // sessions that asked for type 3

  // Farm notices are turned off so that only the notices the tests broadcast reach FarmWatch. The
  // handler captures this, so Market must outlive the gateway; each test declares market before
  // gateway for that reason.
  GatewayScript script() {
    GatewayScript s = paper_script();
    s.farm_notices = false;
    s.on_request = [this](tws::fake::Session& session, const tws::fake::Request& r) {
      return answer(session, r);
    };
    return s;
  }

  // Returns true for the requests it handles, including those it answers with silence, and false
  // for every other message id.
  bool answer(tws::fake::Session& session, const tws::fake::Request& r) {
    using namespace tws;
    const int msg = r.msg_id();
    // Field 2 holds the requested type. Only "3" is recorded and nothing ever removes a session,
    // so a session that once asked for delayed data stays delayed.
    if (msg == out::kReqMarketDataType) {
      std::lock_guard lock(mutex);
      if (r.fields.at(2) == "3") delayed_sessions.insert(r.session);
      return true;
    }
    if (msg != out::kReqMktData && msg != out::kReqMktDepth && msg != out::kReqTickByTickData) {
      return false;
    }
    // Tick-by-tick requests have no version field, so their id sits at field 1 rather than 2. The
    // symbol is always two fields after the id.
    const std::size_t at = msg == out::kReqTickByTickData ? 1 : 2;
    const std::int64_t id = std::stoll(r.fields.at(at));
    const std::string symbol = r.fields.at(at + 2);
    bool delayed = false;
    {
      std::lock_guard lock(mutex);
      // The flag is copied under the lock, so the sends below run without holding it.
      delayed = delayed_sessions.contains(r.session);
    }
    // QUIET is accepted without any message for all three request kinds.
    if (symbol == "QUIET") return true;
    if (msg == out::kReqMktData) {
      // NONE is refused whatever the session's type, so both the live attempt and the delayed
      // retry fail.
      if (symbol == "NONE") {
        session.send(fake::market_data_error(id, 10089));
      } else if (symbol == "DLYD" && !delayed) {
        session.send(fake::market_data_error(id, 354));
      } else if (symbol == "DLYD") {
        session.send(fake::market_data_type(id, 3));
        session.send(fake::market_data_error(id, 10167));
        session.send(fake::tick_price(with_id(price_tick(66, 50.25, "10"), id)));
      } else {
        // These are three separate ticks, so the consumer sees three partial quotes rather than
        // one merged quote.
        session.send(fake::market_data_type(id, 1));
        session.send(fake::tick_price(with_id(price_tick(1, 189.5, "300"), id)));
        session.send(fake::tick_size(with_id(size_tick(8, "323886"), id)));
        session.send(fake::tick_price(with_id(price_tick(9, 188.0, "0"), id)));
      }
      return true;
    }
    if (msg == out::kReqMktDepth) {
      // Depth for DEEP is refused with 309. Every other symbol gets a two-row book.
      if (symbol == "DEEP") {
        session.send(fake::market_data_error(id, 309));
        return true;
      }
      // One L2 insert at position 0 on each side, each naming its market maker.
      session.send(fake::update_mkt_depth_l2(row(id, 0, tws::depth::kInsert, tws::depth::kBid,
                                                 189.5, "300", "NSDQ")));
      session.send(fake::update_mkt_depth_l2(row(id, 0, tws::depth::kInsert, tws::depth::kAsk,
                                                 189.52, "200", "ARCA")));
      return true;
    }
    // Tick-by-tick requests get a single AllLast print with the same values the mapping test uses.
    tws::TickByTick trade;
    trade.reqId = id;
    trade.tickType = tws::tbt::kAllLast;
    trade.time = 1705500000;
    trade.price = 189.51;
    trade.size = "100";
    trade.exchange = "NASDAQ";
    session.send(fake::tick_by_tick(trade));
    return true;
  }

  // Copies a helper tick and moves it to the gateway's request id, since the helpers fix it at 1.
  template <class T>
  static T with_id(T t, std::int64_t id) {
    t.reqId = id;
    return t;
  }
  // Used by the gateway's L2 rows and by tests that push rows themselves, including with an empty
  // market maker.
  static tws::MarketDepth row(std::int64_t id, int position, int op, int side, double price,
                              const char* size, const char* mm) {
    return tws::MarketDepth{id, position, mm, op, side, price, size, true, true};
  }
};

// handle points at the session's handle object and stays usable only while session is alive within
// the same Started.
struct Started {
  BrokerSession session;
  EventStream stream;
  IbkrHandle* handle = nullptr;
};

// Connects with the fast timings and deadlines, then moves the streamer out to start the event
// stream. The handle is downcast because the tests call its IBKR-specific subscribe methods.
Started start(const FakeGateway& gateway, const StreamOptions& options = {}) {
  auto session = connect(settings_for(gateway), kFast, fast_deadlines());
  EXPECT_TRUE(session) << session.error().display();
  auto stream = std::move(*session->streamer).start_with(options);
  EXPECT_TRUE(stream) << stream.error().display();
  auto* handle = dynamic_cast<IbkrHandle*>(session->handle.get());
  return Started{std::move(*session), std::move(*stream), handle};
}

// The request id of the n-th request with that message id (tick-by-tick has no version field).
std::int64_t request_id(const FakeGateway& gateway, int msg_id, std::size_t n = 0) {
  // n counts in the order the gateway received the requests; at() throws if fewer than n + 1 were
  // seen.
  const auto requests = gateway.requests_with_id(msg_id);
  const std::size_t at = msg_id == tws::out::kReqTickByTickData ? 1 : 2;
  return std::stoll(requests.at(n).fields.at(at));
}

// The next PriceUpdate whose quote satisfies pred, skipping others.
template <class Pred>
std::optional<PriceQuote> next_quote(EventReceiver& events, Pred pred) {
  // The 5 s deadline is shared across skipped updates, and each wait gets only the time left. It
  // returns nullopt once the time runs out or a wait fails.
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (std::chrono::steady_clock::now() < deadline) {
    auto update = next_event<event::PriceUpdate>(
        events, std::chrono::duration_cast<std::chrono::milliseconds>(
                    deadline - std::chrono::steady_clock::now()));
    if (!update) return std::nullopt;
    if (pred(update->quote)) return update->quote;
  }
  return std::nullopt;
}

TEST(IbkrMarketData, LiveQuotesArriveAsPartialUpdates) {
  Market market;
  FakeGateway gateway(market.script());
  Started s = start(gateway);
  ASSERT_TRUE(s.handle->subscribe_quotes({"AAPL"}));
  // Live data is asked for first, then the quote with our fields.
  const auto types = gateway.requests_with_id(tws::out::kReqMarketDataType);
  ASSERT_EQ(types.size(), 1u);
  EXPECT_EQ(types[0].raw, tws::encode_req_market_data_type(1));
  const std::int64_t id = request_id(gateway, tws::out::kReqMktData);
  EXPECT_EQ(gateway.requests_with_id(tws::out::kReqMktData).at(0).raw,
            *tws::encode_req_mkt_data(id, tws::stock_contract("AAPL"), "", false, false));

  // Each tick arrives as its own partial quote; the volume quote below has no bid.
  auto bid = next_quote(s.stream.events, [](const PriceQuote& q) { return q.bid.has_value(); });
  ASSERT_TRUE(bid);
  PriceQuote expected = quote();
  expected.bid = 189.5;
  expected.bidSize = 300;
  EXPECT_EQ(*bid, expected);
  auto volume = next_quote(s.stream.events, [](const PriceQuote& q) { return q.volume.has_value(); });
  ASSERT_TRUE(volume);
  EXPECT_EQ(volume->volume, 323886);
  EXPECT_FALSE(volume->bid);
  auto close = next_quote(s.stream.events, [](const PriceQuote& q) { return q.prevClose.has_value(); });
  ASSERT_TRUE(close);
  EXPECT_EQ(close->prevClose, 188.0);

  // A symbol already subscribed is not asked for twice.
  ASSERT_TRUE(s.handle->subscribe_quotes({"AAPL"}));
  EXPECT_EQ(gateway.requests_with_id(tws::out::kReqMktData).size(), 1u);
  s.handle->disconnect();
}

// 354 / 10089 on live data: the connection switches to delayed data and asks once more; a
// second refusal is an error with the gateway's code and text, and nothing more is asked.
TEST(IbkrMarketData, DelayedFallbackAndSecondRefusal) {
  Market market;
  FakeGateway gateway(market.script());
  Started s = start(gateway);
  ASSERT_TRUE(s.handle->subscribe_quotes({"DLYD"}));
  // The types are 1, then 3 after the 354 refusal. Two quote requests follow: the live one
  // refused, then the retry. The retried quote comes from delayed tick 66 and carries delayed =
  // true.
  const auto types = gateway.requests_with_id(tws::out::kReqMarketDataType);
  ASSERT_EQ(types.size(), 2u);
  EXPECT_EQ(types[1].raw, tws::encode_req_market_data_type(3));
  EXPECT_EQ(gateway.requests_with_id(tws::out::kReqMktData).size(), 2u);
  auto delayed = next_quote(s.stream.events, [](const PriceQuote& q) { return q.bid.has_value(); });
  ASSERT_TRUE(delayed);
  EXPECT_EQ(delayed->symbol, "DLYD");
  EXPECT_EQ(delayed->bid, 50.25);
  EXPECT_EQ(delayed->delayed, true);

  // NONE is refused on both attempts. The error is rejected, and its detail carries the symbol,
  // the code and the gateway's text.
  auto refused = s.handle->subscribe_quotes({"NONE"});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().cause(), Error::Cause::rejected);
  const std::string text = refused.error().detail();
  EXPECT_NE(text.find("NONE"), std::string::npos) << text;
  EXPECT_NE(text.find("10089"), std::string::npos) << text;
  EXPECT_NE(text.find("requires additional subscription"), std::string::npos) << text;
  // Once with live data (type 3 already set: the connection stays delayed), once more.
  EXPECT_EQ(gateway.requests_with_id(tws::out::kReqMktData).size(), 4u);
  EXPECT_EQ(gateway.requests_with_id(tws::out::kReqMarketDataType).size(), 2u);
  // A refused symbol is not subscribed: asking again asks the gateway again.
  EXPECT_FALSE(s.handle->subscribe_quotes({"NONE"}));
  EXPECT_EQ(gateway.requests_with_id(tws::out::kReqMktData).size(), 6u);
  s.handle->disconnect();
}

TEST(IbkrMarketData, DepthIsTheWholeBookAndResetEmptiesIt) {
  Market market;
  FakeGateway gateway(market.script());
  Started s = start(gateway);
  ASSERT_TRUE(s.handle->subscribe_depth({"AAPL"}, {}));
  // Asks for 10 rows with the final flag set true.
  EXPECT_EQ(gateway.requests_with_id(tws::out::kReqMktDepth).at(0).raw,
            *tws::encode_req_mkt_depth(request_id(gateway, tws::out::kReqMktDepth),
                                       tws::stock_contract("AAPL"), 10, true));
  // Waits for an update with the given numbers of bid and ask levels, skipping others. The first
  // row alone yields a one-sided book before both rows arrive.
  const auto book_with = [&](std::size_t bids, std::size_t asks) {
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (std::chrono::steady_clock::now() < deadline) {
      auto update = next_event<event::DepthUpdate>(s.stream.events, 5s);
      if (!update) break;
      if (update->bids.size() == bids && update->asks.size() == asks) return update;
    }
    return std::optional<event::DepthUpdate>();
  };
  auto full = book_with(1, 1);
  ASSERT_TRUE(full);
  EXPECT_EQ(full->symbol, "AAPL");
  EXPECT_EQ(full->bids, (std::vector<DepthLevel>{{189.5, 300, {{"NSDQ", 300}}}}));
  EXPECT_EQ(full->asks, (std::vector<DepthLevel>{{189.52, 200, {{"ARCA", 200}}}}));

  const std::int64_t id = request_id(gateway, tws::out::kReqMktDepth);
  // Error 317 on the depth id empties the book, and an update with no levels follows. A plain row
  // with no market maker then refills one bid level with an empty breakdown.
  gateway.broadcast(tws::fake::market_data_error(id, 317));
  ASSERT_TRUE(book_with(0, 0));
  gateway.broadcast(tws::fake::update_mkt_depth(
      Market::row(id, 0, tws::depth::kInsert, tws::depth::kBid, 189.48, "100", "")));
  auto refilled = book_with(1, 0);
  ASSERT_TRUE(refilled);
  EXPECT_EQ(refilled->bids, (std::vector<DepthLevel>{{189.48, 100, {}}}));
  s.handle->disconnect();
}

// A burst of edits makes few DepthUpdates (at most one per interval), the last one the final
// book.
TEST(IbkrMarketData, DepthBurstsAreCoalesced) {
  Market market;
  FakeGateway gateway(market.script());
  Started s = start(gateway);
  ASSERT_TRUE(s.handle->subscribe_depth({"QUIET"}, {}));
  const std::int64_t id = request_id(gateway, tws::out::kReqMktDepth);
  // The first edit inserts row 0 and the other 199 update it, raising the price by 0.01 each time.
  // The final price is 100 + 199 / 100 = 101.99, computed by the same expression on both sides so
  // the exact compare holds.
  constexpr int kEdits = 200;
  for (int i = 0; i < kEdits; ++i) {
    gateway.broadcast(tws::fake::update_mkt_depth(Market::row(
        id, 0, i == 0 ? tws::depth::kInsert : tws::depth::kUpdate, tws::depth::kBid,
        100.0 + i / 100.0, "1", "")));
  }
  int updates = 0;
  std::optional<event::DepthUpdate> last;
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  // Reads until the final price appears; every wait must yield an update.
  while (std::chrono::steady_clock::now() < deadline) {
    auto update = next_event<event::DepthUpdate>(s.stream.events, 5s);
    ASSERT_TRUE(update);
    ++updates;
    last = update;
    if (!update->bids.empty() && update->bids[0].price == 100.0 + (kEdits - 1) / 100.0) break;
  }
  ASSERT_TRUE(last);
  EXPECT_EQ(last->bids.size(), 1u);
  EXPECT_EQ(last->bids[0].price, 100.0 + (kEdits - 1) / 100.0);
  // Fewer updates than edits shows the edits were coalesced.
  EXPECT_LT(updates, kEdits);
  s.handle->disconnect();
}

TEST(IbkrMarketData, PrintsAndRefusedSubscriptions) {
  Market market;
  FakeGateway gateway(market.script());
  Started s = start(gateway);
  ASSERT_TRUE(s.handle->subscribe_timeandsale({"AAPL"}, {}));
  // Asks for "AllLast" with 0 and false.
  EXPECT_EQ(gateway.requests_with_id(tws::out::kReqTickByTickData).at(0).raw,
            *tws::encode_req_tick_by_tick(request_id(gateway, tws::out::kReqTickByTickData),
                                          tws::stock_contract("AAPL"), "AllLast", 0, false));
  auto print = next_event<event::TimeAndSale>(s.stream.events);
  ASSERT_TRUE(print);
  EXPECT_EQ(*print, (event::TimeAndSale{"AAPL", "NASDAQ", 1705500000000, 189.51, 100}));

  // One refusal fails the call; the other symbols of the call are subscribed all the same.
  auto refused = s.handle->subscribe_depth({"DEEP", "AAPL"}, {});
  ASSERT_FALSE(refused);
  auto book = next_event<event::DepthUpdate>(s.stream.events);
  ASSERT_TRUE(book);
  EXPECT_EQ(book->symbol, "AAPL");
  EXPECT_EQ(refused.error().cause(), Error::Cause::rejected);
  EXPECT_NE(refused.error().detail().find("309"), std::string::npos) << refused.error().detail();
  EXPECT_NE(refused.error().detail().find("Max number (3) of market depth requests"),
            std::string::npos);
  // A quiet tape is accepted once the settle window passed without a refusal.
  EXPECT_TRUE(s.handle->subscribe_timeandsale({"QUIET"}, {}));
  s.handle->disconnect();
  // After disconnect, subscribing fails with disconnected.
  auto after = s.handle->subscribe_quotes({"AAPL"});
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().cause(), Error::Cause::disconnected);
}

// Removing a symbol writes its cancel; what the gateway still sends for it is dropped while
// the other symbols go on. Ending the session cancels the rest.
TEST(IbkrMarketData, CancelsAtRemovalAndSessionEnd) {
  Market market;
  FakeGateway gateway(market.script());
  Started s = start(gateway);
  ASSERT_TRUE(s.handle->subscribe_quotes({"AAPL"}));
  ASSERT_TRUE(s.handle->subscribe_depth({"AAPL"}, {}));
  ASSERT_TRUE(s.handle->subscribe_timeandsale({"AAPL"}, {}));
  const std::int64_t quotes = request_id(gateway, tws::out::kReqMktData);
  ASSERT_TRUE(s.handle->unsubscribe_quotes({"AAPL"}));
  // The cancel is awaited rather than read at once.
  ASSERT_TRUE(gateway.wait_for_request(tws::out::kCancelMktData));
  EXPECT_EQ(gateway.requests_with_id(tws::out::kCancelMktData).at(0).raw,
            tws::encode_cancel_mkt_data(quotes));
  // An ask of 999 on the cancelled id must be dropped. The marker print sent after it shows that
  // the stream kept flowing past that point.
  gateway.broadcast(tws::fake::tick_price(Market::with_id(price_tick(2, 999.0, "1"), quotes)));
  // A marker after it, on the prints that stay.
  tws::TickByTick marker;
  marker.reqId = request_id(gateway, tws::out::kReqTickByTickData);
  marker.tickType = tws::tbt::kLast;
  marker.time = 1705500009;
  marker.price = 1.5;
  marker.size = "9";
  gateway.broadcast(tws::fake::tick_by_tick(marker));
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  bool marker_seen = false;
  // Every event up to the marker is checked for the stale 999 ask.
  while (!marker_seen && std::chrono::steady_clock::now() < deadline) {
    auto got = s.stream.events.recv_timeout(5s);
    ASSERT_TRUE(got);
    if (const auto* p = std::get_if<event::PriceUpdate>(&*got)) {
      EXPECT_NE(p->quote.ask, 999.0) << "an event after the cancel";
    }
    if (const auto* t = std::get_if<event::TimeAndSale>(&*got)) marker_seen = t->size == 9;
  }
  EXPECT_TRUE(marker_seen);

  // Ending the session cancels the depth and print subscriptions that remain. The quotes already
  // cancelled are not cancelled a second time.
  s.handle->disconnect();
  ASSERT_TRUE(gateway.wait_for_request(tws::out::kCancelMktDepth));
  ASSERT_TRUE(gateway.wait_for_request(tws::out::kCancelTickByTickData));
  EXPECT_EQ(gateway.requests_with_id(tws::out::kCancelMktDepth).at(0).raw,
            tws::encode_cancel_mkt_depth(request_id(gateway, tws::out::kReqMktDepth), true));
  EXPECT_EQ(gateway.requests_with_id(tws::out::kCancelTickByTickData).at(0).raw,
            tws::encode_cancel_tick_by_tick(request_id(gateway, tws::out::kReqTickByTickData)));
  EXPECT_EQ(gateway.requests_with_id(tws::out::kCancelMktData).size(), 1u);
}

TEST(IbkrMarketData, FarmNoticesMarkTheFeedInterrupted) {
  Market market;
  FakeGateway gateway(market.script());
  Started s = start(gateway);
  ASSERT_TRUE(s.handle->subscribe_quotes({"AAPL"}));
  // Notices come as errors with id -1. The reason and empty symbol list checked below are what the
  // connector reports for 2103.
  gateway.broadcast(tws::fake::market_data_error(-1, 2103));
  auto broken = next_event<event::MarketDataFeed>(s.stream.events);
  ASSERT_TRUE(broken);
  EXPECT_TRUE(broken->interrupted);
  EXPECT_EQ(broken->reason, "Market data farm connection is broken:usfarm");
  EXPECT_TRUE(broken->symbols.empty());
  gateway.broadcast(tws::fake::market_data_error(-1, 2104));
  auto back = next_event<event::MarketDataFeed>(s.stream.events);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, event::MarketDataFeed{});
  s.handle->disconnect();
}

// A new connection and the gateway's 1101 both get every subscription again; the new ids'
// data flows.
TEST(IbkrMarketData, SubscriptionsAreSentAgainAfterReconnectionAnd1101) {
  Market market;
  FakeGateway gateway(market.script());
  // Stream options with a short backoff, so the reconnection later in this test happens quickly.
  Started s = start(gateway, StreamOptions{true, BackoffPolicy{20ms, 200ms, 0.0}});
  ASSERT_TRUE(s.handle->subscribe_quotes({"AAPL", "DLYD"}));
  ASSERT_TRUE(s.handle->subscribe_depth({"AAPL"}, {}));
  ASSERT_TRUE(s.handle->subscribe_timeandsale({"AAPL"}, {}));
  const std::size_t quotes_before = gateway.requests_with_id(tws::out::kReqMktData).size();
  // DLYD needs a live attempt and a delayed retry, which makes three.
  ASSERT_EQ(quotes_before, 3u);  // AAPL, DLYD live, DLYD delayed

  // After 1101, AAPL and DLYD are each asked once on the same session, since that session is
  // already delayed, and depth and prints are asked once more.
  gateway.broadcast(tws::fake::market_data_error(-1, 1101));
  ASSERT_TRUE(gateway.wait_for_request(tws::out::kReqMktData, quotes_before + 2));
  ASSERT_TRUE(gateway.wait_for_request(tws::out::kReqMktDepth, 2));
  ASSERT_TRUE(gateway.wait_for_request(tws::out::kReqTickByTickData, 2));

  // Closing the sessions forces session 2. It sends type 1 and AAPL, then type 3 and DLYD, without
  // a fresh live attempt for DLYD, giving two more quote requests.
  gateway.close_sessions();
  ASSERT_TRUE(gateway.wait_for_request(tws::out::kReqMktDepth, 3, 10s));
  ASSERT_TRUE(gateway.wait_for_request(tws::out::kReqTickByTickData, 3, 10s));
  ASSERT_TRUE(gateway.wait_for_request(tws::out::kReqMktData, quotes_before + 4, 10s));
  const auto requests = gateway.requests_with_id(tws::out::kReqMktData);
  EXPECT_EQ(requests.back().session, 2);
  // Live data first on the new connection, and delayed again for the symbol that needed it.
  const auto types = gateway.requests_with_id(tws::out::kReqMarketDataType);
  ASSERT_GE(types.size(), 3u);
  EXPECT_EQ(types[types.size() - 2].session, 2);
  EXPECT_EQ(types[types.size() - 2].fields.at(2), "1");
  EXPECT_EQ(types.back().fields.at(2), "3");
  // The new connection's quotes reach the consumer.
  const std::int64_t fresh = std::stoll(requests.back().fields.at(2));
  const std::int64_t aapl = std::stoll(requests[requests.size() - 2].fields.at(2));
  gateway.broadcast(tws::fake::tick_price(Market::with_id(price_tick(4, 201.5, "5"), aapl)));
  auto last = next_quote(s.stream.events, [](const PriceQuote& q) { return q.last == 201.5; });
  ASSERT_TRUE(last);
  EXPECT_EQ(last->symbol, requests[requests.size() - 2].fields.at(4));
  EXPECT_NE(fresh, aapl);
  s.handle->disconnect();
}

}  // namespace
}  // namespace halcyx::ibkr
