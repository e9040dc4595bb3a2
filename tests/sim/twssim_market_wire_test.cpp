// halcyx-twssim's market-data messages, decoded by the project's own TWS decoder: a first view
// sends the whole quote, later ones only what moved; depth and prints as the client reads them.
#include <string>
#include <vector>

#include <tws/wire.hpp>

#include <gtest/gtest.h>

#include "market_wire.hpp"

namespace halcyx::twssim {
namespace {

namespace market = sim::market;
using namespace std::chrono_literals;

// One line per message: its fields joined by spaces, checked to be one whole frame.
std::vector<std::string> read(const std::vector<std::string>& frames) {
  std::vector<std::string> lines;
  for (const auto& framed : frames) {
    const auto frame = tws::next_frame(framed);
    EXPECT_EQ(frame.status, tws::FrameStatus::frame);
    EXPECT_EQ(frame.consumed, framed.size());
    std::string line;
    for (auto field : tws::split_fields(frame.body)) {
      line += (line.empty() ? "" : " ") + std::string(field);
    }
    lines.push_back(line);
  }
  return lines;
}

market::Quote quote() {
  market::Quote q;
  q.symbol = "AAPL";
  q.bid = 189.5;
  q.ask = 189.52;
  q.last = 189.51;
  q.bidSize = 300;
  q.askSize = 200;
  q.lastSize = 100;
  q.volume = 5000;
  q.prevClose = 188.25;
  q.time = 1705500000123ms;
  return q;
}

TEST(TwsSimMarketWire, QuoteTicksSendWhatMoved) {
  market::Quote bid_moved = quote();
  bid_moved.bid = 189.49;
  market::Quote ask_size = quote();
  ask_size.askSize = 700;
  market::Quote traded = quote();
  traded.lastSize = 200;
  traded.volume = 5200;
  traded.time = 1705500007000ms;
  struct Case {
    const char* name;
    std::optional<market::Quote> shown;
    market::Quote now;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {"first view",
       std::nullopt,
       quote(),
       {"1 6 1001 1 189.5 300 1", "2 6 1001 0 300", "1 6 1001 2 189.52 200 1", "2 6 1001 3 200",
        "1 6 1001 4 189.51 100 0", "2 6 1001 5 100", "46 6 1001 45 1705500000", "2 6 1001 8 5000",
        "1 6 1001 9 188.25 0 0"}},
      {"nothing moved", quote(), quote(), {}},
      {"bid price", quote(), bid_moved, {"1 6 1001 1 189.49 300 1", "2 6 1001 0 300"}},
      {"ask size only", quote(), ask_size, {"2 6 1001 3 700"}},
      {"a trade at the same price",
       quote(),
       traded,
       {"1 6 1001 4 189.51 200 0", "2 6 1001 5 200", "46 6 1001 45 1705500007", "2 6 1001 8 5200"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(read(quote_ticks(1001, c.shown, c.now)), c.lines);
  }
}

market::Book book(double best_bid, double best_ask) {
  market::Book b;
  b.symbol = "AAPL";
  for (int i = 0; i < 10; ++i) {
    b.bids.push_back({best_bid - i * 0.25, 100.0 * (i + 1), "NYSE"});
    b.asks.push_back({best_ask + i * 0.25, 100.0 * (i + 1), "ARCA"});
  }
  return b;
}

TEST(TwsSimMarketWire, DepthSendsTheRowsAskedForThenOnlyChanges) {
  ShownBook shown;
  // [13, 1, reqId, position, marketMaker, operation, side, price, size, isSmartDepth]
  EXPECT_EQ(read(depth_messages(2001, true, 2, shown, book(100, 100.5))),
            (std::vector<std::string>{
                "13 1 2001 0 NYSE 0 1 100 100 1", "13 1 2001 1 NYSE 0 1 99.75 200 1",
                "13 1 2001 0 ARCA 0 0 100.5 100 1", "13 1 2001 1 ARCA 0 0 100.75 200 1"}));
  EXPECT_EQ(shown.bids.size(), 2u);
  EXPECT_TRUE(depth_messages(2001, true, 2, shown, book(100, 100.5)).empty());
  // Both sides move up a level: the bids gain a row on top, the asks lose their best.
  // [12, 1, reqId, position, operation, side, price, size]
  EXPECT_EQ(read(depth_messages(2001, false, 2, shown, book(100.25, 100.75))),
            (std::vector<std::string>{"12 1 2001 1 2 1 99.75 200", "12 1 2001 0 0 1 100.25 100",
                                      "12 1 2001 1 1 1 100 200", "12 1 2001 0 2 0 100.5 100",
                                      "12 1 2001 0 1 0 100.75 100", "12 1 2001 1 0 0 101 200"}));
}

TEST(TwsSimMarketWire, PrintsAreAllLastTicksInEpochSeconds) {
  const market::Print p{"AAPL", 1705500000999ms, 189.51, 100, "NASDAQ"};
  // [99, reqId, tickType, time, price, size, attrMask, exchange, trade conditions]
  EXPECT_EQ(read({print_tick(3001, 2, p)}),
            (std::vector<std::string>{"99 3001 2 1705500000 189.51 100 0 NASDAQ "}));
}

}  // namespace
}  // namespace halcyx::twssim
