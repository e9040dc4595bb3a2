// halcyx-dxsim's trading in-process, driven by the project's own DXtrade connector: subscribed
// symbols stream quotes, books and prints; orders fill against the simulated market and the
// orders, positions and metrics pushes follow; rejections arrive as the server reports them.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <functional>
#include <optional>
#include <string>
#include <variant>

#include <gtest/gtest.h>

#include "config.hpp"
#include "demo_account.hpp"
#include "dx_market.hpp"
#include "dxtrade/dxtrade.hpp"
#include "fake_dxtrade.hpp"
#include "market_model.hpp"
#include "net/http.hpp"
#include "rest_routes.hpp"
#include "sim_process.hpp"

namespace halcyx::dxtrade {
namespace {

using namespace std::chrono_literals;
using std::chrono::milliseconds;
namespace market = sim::market;

// Shortens the connector's waits and settles so each test runs quickly, and supplies a fixed
// secret instead of reading one.
ConnectOptions fast_options() {
  ConnectOptions o;
  o.push.main_wait = milliseconds(1'500);
  o.push.follow_up_wait = milliseconds(200);
  o.push.stream_read_timeout = milliseconds(200);
  o.switch_settle = milliseconds(20);
  o.drain = milliseconds(150);
  o.drain_read_timeout = milliseconds(50);
  o.settings_settle = milliseconds(10);
  o.read_secret = [](std::string_view) -> Result<std::string> { return std::string("demo"); };
  return o;
}

// The fixed seed makes the simulated market repeat, which the limit-fill test relies on when it
// replays QQQ. FIXD gets a fixed quote, and max_quantity caps orders at 1000.
market::MarketSettings test_settings() {
  market::MarketSettings settings;
  settings.seed = 42;
  settings.rate = 100;
  settings.fixed_quotes.emplace("FIXD", market::FixedQuote{50.00, 50.10});
  settings.max_quantity = 1000;
  return settings;
}

using Match = std::function<bool(const BrokerEvent&)>;

class DxSimTrading : public ::testing::Test {
 protected:
  // Builds the simulated market on the fake server and installs its REST routes before any client
  // connects. It then connects the connector and starts its event stream.
  void SetUp() override {
    auto started = fake::FakeDxTradeServer::start();
    ASSERT_TRUE(started.has_value()) << started.error();
    server_ = std::move(*started);
    auto trading = dxsim::DxMarket::create(*server_, test_settings());
    dxsim::install_rest_routes(*server_, trading);
    ticker_.emplace(trading);
    market_ = trading;

    Config config;
    config.broker.base_url = server_->base_url();
    auto session = connect_with(config, fast_options());
    ASSERT_TRUE(session.has_value()) << session.error().display();
    // handle_ is copied out before the session is moved into session_, which keeps the session
    // alive for the test.
    handle_ = session->handle;
    // start() consumes the streamer, so it is moved out of the session first.
    auto stream = std::move(*session->streamer).start();
    session_.emplace(std::move(*session));
    ASSERT_TRUE(stream.has_value()) << stream.error().display();
    stream_.emplace(std::move(*stream));
  }

  // Takes events until one satisfies `match`; nullopt after ten seconds.
  std::optional<BrokerEvent> await(const Match& match) {
    // Events that do not match are dropped, so a later await cannot see them.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < deadline) {
      auto event = stream_->events.recv_timeout(milliseconds(200));
      if (event && match(*event)) return std::move(*event);
      // A disconnected stream ends the wait early instead of polling until the deadline.
      if (!event && event.error() == RecvError::Disconnected) break;
    }
    return std::nullopt;
  }

  template <class E>
  std::optional<E> await_event(const std::function<bool(const E&)>& match) {
    auto event = await([&](const BrokerEvent& e) {
      // Only events holding alternative E reach match.
      const auto* typed = std::get_if<E>(&e);
      return typed != nullptr && match(*typed);
    });
    if (!event) return std::nullopt;
    return std::get<E>(std::move(*event));
  }

  // Scans each Orders push for the given id and status; if one push lists several matches, the
  // last one is kept.
  std::optional<Order> await_order(const std::string& id, const std::string& status) {
    std::optional<Order> found;
    (void)await_event<event::Orders>([&](const event::Orders& e) {
      for (const auto& o : e.orders) {
        if (o.orderId == id && o.status == status) found = o;
      }
      return found.has_value();
    });
    return found;
  }

  // Members are destroyed in reverse order: session and stream go first, and the server outlives
  // every client object.
  std::unique_ptr<fake::FakeDxTradeServer> server_;
  std::shared_ptr<dxsim::DxMarket> market_;
  std::optional<dxsim::MarketTicker> ticker_;
  std::shared_ptr<BrokerHandle> handle_;
  std::optional<EventStream> stream_;
  std::optional<BrokerSession> session_;
};

TEST_F(DxSimTrading, SubscribedSymbolsGetQuotesBooksAndPrints) {
  // Quotes, depth and time-and-sale are separate subscriptions; the empty second list removes
  // nothing.
  ASSERT_TRUE(handle_->subscribe_quotes({"AAPL"}).has_value());
  ASSERT_TRUE(handle_->subscribe_depth({"AAPL"}, {}).has_value());
  ASSERT_TRUE(handle_->subscribe_timeandsale({"AAPL"}, {}).has_value());

  const auto quote = await_event<event::PriceUpdate>([](const event::PriceUpdate& e) {
    return e.quote.symbol == "AAPL" && e.quote.bid && e.quote.ask;
  });
  ASSERT_TRUE(quote.has_value());
  EXPECT_LT(*quote->quote.bid, *quote->quote.ask);
  EXPECT_NEAR(*quote->quote.bid, 191.20, 191.20 * 0.11);

  // Prints come with the day's volume (the TRADE push).
  const auto traded = await_event<event::PriceUpdate>([](const event::PriceUpdate& e) {
    return e.quote.symbol == "AAPL" && e.quote.volume.value_or(0) > 0;
  });
  ASSERT_TRUE(traded.has_value());
  EXPECT_GT(traded->quote.last.value_or(0), 0);

  const auto book = await_event<event::DepthUpdate>(
      [](const event::DepthUpdate& e) { return e.symbol == "AAPL"; });
  ASSERT_TRUE(book.has_value());
  // Ten levels per side, with bids strictly falling and asks strictly rising from the top, and one
  // market maker on each bid level after the top.
  ASSERT_EQ(book->bids.size(), 10u);
  ASSERT_EQ(book->asks.size(), 10u);
  EXPECT_LT(book->bids[0].price, book->asks[0].price);
  for (std::size_t i = 1; i < 10; ++i) {
    EXPECT_LT(book->bids[i].price, book->bids[i - 1].price);
    EXPECT_GT(book->asks[i].price, book->asks[i - 1].price);
    EXPECT_EQ(book->bids[i].marketMakers.size(), 1u);
  }

  const auto print = await_event<event::TimeAndSale>(
      [](const event::TimeAndSale& e) { return e.symbol == "AAPL"; });
  ASSERT_TRUE(print.has_value());
  EXPECT_GT(print->price, 0);
  EXPECT_GT(print->size, 0);
  EXPECT_FALSE(print->exchange.empty());
  EXPECT_GT(print->time, 1'600'000'000'000);
}

TEST_F(DxSimTrading, RemovedSymbolsStop) {
  ASSERT_TRUE(handle_->subscribe_quotes({"AAPL", "MSFT"}).has_value());
  ASSERT_TRUE(handle_->subscribe_depth({"AAPL", "MSFT"}, {}).has_value());
  ASSERT_TRUE(handle_->subscribe_timeandsale({"MSFT"}, {}).has_value());
  ASSERT_TRUE(await_event<event::DepthUpdate>([](const event::DepthUpdate& e) {
                return e.symbol == "MSFT";
              }).has_value());
  // The removal list is the second argument; the first stays empty.
  ASSERT_TRUE(handle_->subscribe_depth({}, {"MSFT"}).has_value());
  ASSERT_TRUE(handle_->subscribe_timeandsale({}, {"MSFT"}).has_value());
  // Quotes are removed with the same request, MSFT in symbolsToRemove.
  const net::HttpClient http;
  const auto removed = http.put(server_->base_url() + "/api/marketdata", {},
                                R"({"symbolsToAdd":[],"symbolsToRemove":["MSFT"]})");
  ASSERT_TRUE(removed.has_value()) << removed.error().message;
  // The removal must succeed before the fence order is placed.
  ASSERT_EQ(removed->status, 200);

  // Frames already on their way may still carry MSFT. The push channel keeps its order, so
  // once the push of an order placed now arrives, none can follow.
  ::testing::internal::CaptureStderr();
  // The server refuses REJECT, so order 7101 gets a REJECTED push that serves as a fence in the
  // ordered push channel. Anything printed to stderr meanwhile is captured and dropped.
  ASSERT_TRUE(handle_->place_order("REJECT", "BUY", 1, "MARKET", {}, {}, "DAY", {}, {}));
  (void)::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(await_order("7101", "REJECTED").has_value());
  int aapl_books = 0;
  // Stops at the first MSFT event of any kind, or at the twentieth AAPL book, which is the clean
  // outcome.
  const auto stray = await([&](const BrokerEvent& e) {
    if (const auto* d = std::get_if<event::DepthUpdate>(&e)) {
      if (d->symbol == "MSFT") return true;
      return ++aapl_books == 20;
    }
    if (const auto* q = std::get_if<event::PriceUpdate>(&e)) return q->quote.symbol == "MSFT";
    const auto* p = std::get_if<event::TimeAndSale>(&e);
    return p != nullptr && p->symbol == "MSFT";
  });
  ASSERT_TRUE(stray.has_value());
  // Only the twentieth AAPL book may end the wait; any MSFT data fails the test.
  EXPECT_TRUE(std::holds_alternative<event::DepthUpdate>(*stray) &&
              std::get<event::DepthUpdate>(*stray).symbol == "AAPL")
      << "MSFT data after its removal";
}

TEST_F(DxSimTrading, AWorkingLimitFillsWhenTheMarketCrossesIt) {
  // The same settings walk QQQ the same way here: find a price its ask comes down to soon.
  const market::Time start(1'700'000'000'000);
  market::MarketSettings settings = test_settings();
  // With unwatched symbols frozen, the replay moves QQQ only from watch() on, matching the server,
  // where QQQ stays still until subscribed.
  settings.move_unwatched = false;
  market::MarketModel replay(settings);
  replay.watch("QQQ", start);
  const double first_ask = replay.quote("QQQ")->ask;
  double limit = first_ask;
  // 201 steps of 10 ms cover two seconds. The lowest ask seen becomes the limit, so the subscribed
  // market is expected to reach it.
  for (int step = 0; step <= 200; ++step) {
    for (const auto& q : replay.advance(start + step * 10ms).quotes) limit = std::min(limit, q.ask);
  }
  ASSERT_LT(limit, first_ask) << "seed 42 no longer dips; pick another";

  // QQQ stands still until subscribed, so the order rests first.
  ASSERT_TRUE(
      handle_->place_order("QQQ", "BUY", 10, "LIMIT", limit, {}, "DAY", {}, {}).has_value());
  // The first order placed in a fixture gets id 7101.
  const auto working = await_order("7101", "WORKING");
  ASSERT_TRUE(working.has_value());

  ASSERT_TRUE(handle_->subscribe_quotes({"QQQ"}).has_value());
  const auto filled = await_order("7101", "COMPLETED");
  ASSERT_TRUE(filled.has_value());
  EXPECT_DOUBLE_EQ(filled->averagePrice.value_or(0), limit);
  EXPECT_DOUBLE_EQ(filled->filledQuantity.value_or(0), 10);

  const auto positions = await_event<event::Positions>([](const event::Positions& e) {
    return std::ranges::any_of(e.positions, [](const Position& p) { return p.symbol == "QQQ"; });
  });
  ASSERT_TRUE(positions.has_value());
  EXPECT_EQ(positions->accountId, dxsim::kFirstAccount);
  EXPECT_EQ(positions->positions.size(), 4u);  // the three demo positions and QQQ
  const auto qqq =
      std::ranges::find(positions->positions, std::optional<std::string>("QQQ"), &Position::symbol);
  EXPECT_DOUBLE_EQ(qqq->quantity.value_or(0), 10);
  EXPECT_DOUBLE_EQ(qqq->costBasis.value_or(0), limit);

  const auto metrics = await_event<event::AccountMetrics>([&](const event::AccountMetrics& e) {
    // Cash must fall from 85,000 by 10 * limit, within 0.006.
    return std::abs(e.metrics.cashWithoutLoan.value_or(0) - (85'000 - 10 * limit)) < 0.006;
  });
  ASSERT_TRUE(metrics.has_value()) << "no metrics with the cash after the fill";
  EXPECT_EQ(metrics->accountId, dxsim::kFirstAccount);
  // Then the open P&L follows QQQ's mark.
  const double open_pl = metrics->metrics.openPl.value_or(0);
  // A later metrics push with a different openPl shows the open P&L moving after the fill.
  EXPECT_TRUE(await_event<event::AccountMetrics>([&](const event::AccountMetrics& e) {
                return e.metrics.openPl && *e.metrics.openPl != open_pl;
              }).has_value());
}

TEST_F(DxSimTrading, AMarketBuyOfAFixedQuoteFillsAtItsAsk) {
  ASSERT_TRUE(handle_->subscribe_quotes({"FIXD"}).has_value());
  const auto quote = await_event<event::PriceUpdate>(
      [](const event::PriceUpdate& e) { return e.quote.symbol == "FIXD"; });
  ASSERT_TRUE(quote.has_value());
  EXPECT_EQ(quote->quote.bid, 50.00);
  EXPECT_EQ(quote->quote.ask, 50.10);

  // A market buy pays the fixed ask 50.10.
  ASSERT_TRUE(handle_->place_order("FIXD", "BUY", 20, "MARKET", {}, {}, "DAY", {}, {}).has_value());
  const auto filled = await_order("7101", "COMPLETED");
  ASSERT_TRUE(filled.has_value());
  EXPECT_DOUBLE_EQ(filled->averagePrice.value_or(0), 50.10);

  // Closing sells at the bid: 20 * -0.10 realized.
  ASSERT_TRUE(handle_->close_position("FIXD-L", "FIXD").has_value());
  // Closing the position is the second order, 7102.
  const auto closed = await_order("7102", "COMPLETED");
  ASSERT_TRUE(closed.has_value());
  EXPECT_DOUBLE_EQ(closed->averagePrice.value_or(0), 50.00);
  EXPECT_DOUBLE_EQ(closed->quantity.value_or(0), -20);
  const auto metrics = await_event<event::AccountMetrics>([](const event::AccountMetrics& e) {
    // Cash: 85,000 - 20 * 50.10 + 20 * 50.00 = 84,998.
    return e.metrics.cashWithoutLoan && std::abs(*e.metrics.cashWithoutLoan - 84'998) < 0.006;
  });
  ASSERT_TRUE(metrics.has_value());
  EXPECT_NEAR(metrics->metrics.dayClosedPl.value_or(0), -2, 1e-9);
}

TEST_F(DxSimTrading, RejectedOrdersGetTheServersRejection) {
  struct Case {
    std::string symbol;
    double quantity;
    std::string id;
    std::string reason;
  };
  // Ids keep counting within one fixture, so the three orders are 7101, 7102 and 7103. 1001 is one
  // above max_quantity, and zero is refused outright.
  const std::vector<Case> cases = {
      {"REJECT", 1, "7101", "Orders for REJECT are not accepted"},
      {"FIXD", 1001, "7102", "The quantity 1001 is above the maximum of 1000"},
      {"FIXD", 0, "7103", "Order quantity must not be zero"},
  };
  for (const auto& c : cases) {
    ::testing::internal::CaptureStderr();
    const auto reply =
        handle_->place_order(c.symbol, "BUY", c.quantity, "MARKET", {}, {}, "DAY", {}, {});
    (void)::testing::internal::GetCapturedStderr();
    // place_order itself succeeds; the rejection arrives later as pushes.
    ASSERT_TRUE(reply.has_value()) << c.reason;
    EXPECT_TRUE(await_order(c.id, "REJECTED").has_value()) << c.reason;
    const auto rejection =
        await_event<event::OrderRejection>([](const event::OrderRejection&) { return true; });
    ASSERT_TRUE(rejection.has_value()) << c.reason;
    // The rejection names the order as DEMO- followed by its id.
    EXPECT_EQ(*rejection, (event::OrderRejection{"DEMO-" + c.id, c.symbol, c.reason}));
  }
}

// The real binary: its market options reach a client.
TEST(DxSimBinary, MarketOptionsReachTheClient) {
  // --live makes the account live, and --max-quantity 50 sets the cap checked below.
  sim::testing::SimProcess sim({HALCYX_DXSIM_PATH, "--seed", "5", "--rate", "20", "--fixed-quote",
                                "FIXD=10/10.02", "--max-quantity", "50", "--live"});
  std::optional<std::string> banner;
  // Reads output until the line that announces the listening URL; nullopt means the output ended
  // first.
  while ((banner = sim.read_line()) && banner->find("on http://127.0.0.1:") == std::string::npos) {
  }
  ASSERT_TRUE(banner.has_value());
  EXPECT_TRUE(banner->starts_with("halcyx-dxsim: live account DEMO-1 (and DEMO-2) on ")) << *banner;
  Config config;
  config.broker.base_url = banner->substr(banner->find("http://"));

  const auto guarded = connect_with(config, fast_options());
  // A live account is refused with cause guard until allow_live is set.
  ASSERT_FALSE(guarded.has_value());
  EXPECT_EQ(guarded.error().cause(), Error::Cause::guard) << guarded.error().display();

  config.account.allow_live = true;
  auto session = connect_with(config, fast_options());
  ASSERT_TRUE(session.has_value()) << session.error().display();
  auto handle = session->handle;
  auto stream = std::move(*session->streamer).start();
  ASSERT_TRUE(stream.has_value()) << stream.error().display();
  // Unlike the fixture's await, this one keeps polling until the deadline even after a disconnect.
  const auto await = [&](const Match& match) -> std::optional<BrokerEvent> {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < deadline) {
      auto event = stream->events.recv_timeout(milliseconds(200));
      if (event && match(*event)) return std::move(*event);
    }
    return std::nullopt;
  };
  const auto order_with = [](std::string id, std::string status) -> Match {
    return [id, status](const BrokerEvent& e) {
      const auto* orders = std::get_if<event::Orders>(&e);
      return orders != nullptr && std::ranges::any_of(orders->orders, [&](const Order& o) {
               return o.orderId == id && o.status == status;
             });
    };
  };

  ASSERT_TRUE(handle->subscribe_quotes({"FIXD"}).has_value());
  const auto quote = await([](const BrokerEvent& e) {
    const auto* q = std::get_if<event::PriceUpdate>(&e);
    return q != nullptr && q->quote.symbol == "FIXD";
  });
  ASSERT_TRUE(quote.has_value());
  EXPECT_EQ(std::get<event::PriceUpdate>(*quote).quote.bid, 10.00);
  EXPECT_EQ(std::get<event::PriceUpdate>(*quote).quote.ask, 10.02);

  ::testing::internal::CaptureStderr();
  // 50 is within the cap and fills; 51 is one over and is rejected as order 7102.
  ASSERT_TRUE(handle->place_order("FIXD", "BUY", 50, "MARKET", {}, {}, "DAY", {}, {}));
  ASSERT_TRUE(handle->place_order("FIXD", "BUY", 51, "MARKET", {}, {}, "DAY", {}, {}));
  (void)::testing::internal::GetCapturedStderr();
  const auto filled = await(order_with("7101", "COMPLETED"));
  ASSERT_TRUE(filled.has_value());
  const auto& orders = std::get<event::Orders>(*filled).orders;
  // The fill is at the fixed ask 10.02.
  EXPECT_EQ(
      std::ranges::find(orders, std::optional<std::string>("7101"), &Order::orderId)->averagePrice,
      10.02);
  const auto rejection =
      await([](const BrokerEvent& e) { return std::holds_alternative<event::OrderRejection>(e); });
  ASSERT_TRUE(rejection.has_value());
  EXPECT_EQ(
      std::get<event::OrderRejection>(*rejection),
      (event::OrderRejection{"DEMO-7102", "FIXD", "The quantity 51 is above the maximum of 50"}));
}

TEST(DxSimBinary, HelpListsTheOptionsAndBadValuesStopIt) {
  sim::testing::SimProcess help({HALCYX_DXSIM_PATH, "--help"});
  std::string text;
  while (auto line = help.read_line()) text += *line + "\n";
  // Output is read to its end before wait() collects the exit status.
  const int status = help.wait();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  for (const char* option :
       {"--port", "--port-file", "--seed", "--rate", "--live", "--fixed-quote", "--max-quantity",
        "--drop-after", "--refuse-for", "--stall", "--refuse-logins", "--control-port"}) {
    // Each option must appear indented by two spaces and followed by a space.
    EXPECT_NE(text.find(std::string("  ") + option + " "), std::string::npos) << option;
  }

  // A rate of zero is refused, and the process must exit with status 2.
  sim::testing::SimProcess bad({HALCYX_DXSIM_PATH, "--rate", "0"});
  while (bad.read_line()) {
  }
  const int bad_status = bad.wait();
  EXPECT_TRUE(WIFEXITED(bad_status) && WEXITSTATUS(bad_status) == 2) << bad_status;
}

}  // namespace
}  // namespace halcyx::dxtrade
