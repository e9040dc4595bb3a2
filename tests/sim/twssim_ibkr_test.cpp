// End to end: the Interactive Brokers connector against halcyx-twssim's gateway in process.
// Quotes, depth and prints reach the event stream; a crossing limit order fills and the orders
// and positions follow; unsubscribing stops the quotes; a permission refusal is an error.
#include <chrono>
#include <optional>
#include <string>
#include <variant>

#include <gtest/gtest.h>

#include "broker.hpp"
#include "ibkr/ibkr.hpp"
#include "paper_login.hpp"
#include "trading_gateway.hpp"

namespace halcyx::twssim {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Reads events until one is an E that satisfies pred; absent after 10 s.
template <class E, class Pred>
std::optional<E> next_event(EventReceiver& events, Pred pred) {
  const auto deadline = Clock::now() + 10s;
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left <= 0ms) return std::nullopt;
    auto got = events.recv_timeout(left);
    if (!got) return std::nullopt;
    if (auto* e = std::get_if<E>(&*got); e != nullptr && pred(*e)) return std::move(*e);
  }
}

TEST(TwsSimIbkr, ConnectorTradesAndStreamsAgainstTheSimulator) {
  sim::market::MarketSettings settings;
  settings.seed = 5;
  settings.rate = 50;
  settings.fixed_quotes["ZZZ"] = {100.00, 100.02};
  TradingGateway gateway(paper_login_script(), settings);
  ASSERT_TRUE(gateway.gateway().listening());
  ibkr::ConnectSettings connect_settings;
  connect_settings.gateway_address = gateway.gateway().address();
  connect_settings.client_id = 4100;
  auto session = ibkr::connect(connect_settings, ibkr::StreamTimings{300ms, 20ms, 10ms});
  ASSERT_TRUE(session) << session.error().display();
  auto stream = std::move(*session->streamer).start();
  ASSERT_TRUE(stream) << stream.error().display();
  BrokerHandle& handle = *session->handle;
  EventReceiver& events = stream->events;

  ASSERT_TRUE(handle.subscribe_quotes({"ZZZ"}));
  // Updates are partial: the bid and the ask come in updates of their own.
  std::optional<double> bid;
  std::optional<double> ask;
  ASSERT_TRUE(next_event<event::PriceUpdate>(events, [&](const event::PriceUpdate& u) {
    if (u.quote.symbol != "ZZZ") return false;
    if (u.quote.bid) bid = u.quote.bid;
    if (u.quote.ask) ask = u.quote.ask;
    return bid && ask;
  }));
  EXPECT_EQ(bid, 100.00);
  EXPECT_EQ(ask, 100.02);

  ASSERT_TRUE(handle.subscribe_depth({"ZZZ"}, {}));
  const auto book = next_event<event::DepthUpdate>(events, [](const event::DepthUpdate& d) {
    return d.symbol == "ZZZ" && d.bids.size() == 10 && d.asks.size() == 10;
  });
  ASSERT_TRUE(book);
  EXPECT_EQ(book->bids.front().price, 100.00);
  EXPECT_EQ(book->asks.front().price, 100.02);
  EXPECT_GT(book->bids.back().size, 0);

  ASSERT_TRUE(handle.subscribe_timeandsale({"ZZZ"}, {}));
  const auto print = next_event<event::TimeAndSale>(
      events, [](const event::TimeAndSale& t) { return t.symbol == "ZZZ"; });
  ASSERT_TRUE(print);
  EXPECT_TRUE(print->price == 100.00 || print->price == 100.02) << print->price;
  EXPECT_GT(print->size, 0);

  // A buy limit above the ask crosses at once and fills at the ask.
  const auto placed =
      handle.place_order("ZZZ", "BUY", 10, "LIMIT", 100.05, std::nullopt, "DAY", {}, {});
  ASSERT_TRUE(placed) << placed.error().display();
  const auto filled = next_event<event::Orders>(events, [](const event::Orders& o) {
    for (const auto& order : o.orders) {
      if (order.instrument == "ZZZ" && order.status == "FILLED") return true;
    }
    return false;
  });
  ASSERT_TRUE(filled);
  const auto held = next_event<event::Positions>(events, [](const event::Positions& p) {
    for (const auto& position : p.positions) {
      if (position.symbol == "ZZZ" && position.quantity == 10.0) return true;
    }
    return false;
  });
  ASSERT_TRUE(held);

  // After the unsubscribe returns no ZZZ quote reaches the consumer; depth marks the time.
  ASSERT_TRUE(handle.unsubscribe_quotes({"ZZZ"}));
  int books = 0;
  int quotes = 0;
  const auto deadline = Clock::now() + 10s;
  while (books < 10 && Clock::now() < deadline) {
    auto got = events.recv_timeout(1s);
    if (!got) continue;
    if (const auto* d = std::get_if<event::DepthUpdate>(&*got); d && d->symbol == "ZZZ") ++books;
    if (const auto* u = std::get_if<event::PriceUpdate>(&*got); u && u->quote.symbol == "ZZZ") {
      ++quotes;
    }
  }
  EXPECT_EQ(books, 10);
  EXPECT_EQ(quotes, 0);

  // The symbol without permission: refused live and delayed.
  const auto refused = handle.subscribe_quotes({"REJECT"});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().cause(), Error::Cause::rejected);
  handle.disconnect();
}

}  // namespace
}  // namespace halcyx::twssim
