// The live session against the simulators in process, through the project's own connectors:
// what the screen relies on. Orders fill and the state follows, closes and cancels find what the
// user names, events make the wake descriptor readable, a dropped link shows RECONNECTING then
// UP, an Interactive Brokers order the gateway refuses comes back as a rejection, and the
// session ends quickly.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <gtest/gtest.h>
#include <poll.h>

#include "dx_market.hpp"
#include "dxtrade/dxtrade.hpp"
#include "fake_dxtrade.hpp"
#include "ibkr/ibkr.hpp"
#include "live/session.hpp"
#include "market_model.hpp"
#include "orders/order_lookup.hpp"
#include "paper_login.hpp"
#include "rest_routes.hpp"
#include "trading_gateway.hpp"

namespace halcyx::live {
namespace {

using namespace std::chrono_literals;
using std::chrono::milliseconds;
using SteadyClock = std::chrono::steady_clock;

// Seed 7 makes the simulated market repeat between runs. FIXD gets a fixed quote whose ask of
// 50.10 is the value the descriptor test waits for.
sim::market::MarketSettings market_settings() {
  sim::market::MarketSettings settings;
  settings.seed = 7;
  settings.rate = 50;
  settings.fixed_quotes.emplace("FIXD", sim::market::FixedQuote{50.00, 50.10});
  return settings;
}

// Reconnect backoff starts at 10 ms and is capped at 40 ms, so a dropped link is retried many
// times within await's ten-second limit.
LiveOptions fast_reconnect() {
  LiveOptions options;
  options.stream.backoff.first = 10ms;
  options.stream.backoff.cap = 40ms;
  return options;
}

// Waits on the wake descriptor and polls until `holds` is true; false after ten seconds.
bool await(LiveSession& live, const std::function<bool()>& holds) {
  // Each pass polls first so the state is current before holds runs, then sleeps on the wake
  // descriptor for at most 200 ms, so a condition that changes without an event is still
  // rechecked. The poll result is ignored because the loop rechecks the deadline anyway.
  const auto deadline = SteadyClock::now() + 10s;
  while (SteadyClock::now() < deadline) {
    live.poll(LiveClock::now());
    if (holds()) return true;
    pollfd ready{live.wake_fd(), POLLIN, 0};
    (void)::poll(&ready, 1, 200);
  }
  return false;
}

// Waits for the result of request `id`.
std::optional<LiveResult> await_result(LiveSession& live, std::uint64_t id) {
  std::optional<LiveResult> found;
  (void)await(live, [&] {
    // take_results drains the queue, so results for other ids taken here are lost and callers wait
    // for one request at a time. If an id shows up twice, the later result is kept.
    for (auto& result : live.take_results()) {
      if (result.id == id) found = std::move(result);
    }
    return found.has_value();
  });
  return found;
}

// A missing position counts as 0, so a wait for 0.0 also succeeds once the position is gone.
double position_in(const AppState& state, const std::string& symbol) {
  const Position* position = find_position(state, symbol);
  return position == nullptr ? 0.0 : position->quantity.value_or(0.0);
}

// A market DAY order with no prices, for the current account or for an empty account when none is
// set.
OrderRequest market_buy(const std::string& symbol, double quantity, const AppState& state) {
  return OrderRequest{.symbol = symbol, .side = OrderSide::buy, .quantity = quantity,
                      .type = OrderType::market, .limit_price = {}, .stop_price = {},
                      .time_in_force = TimeInForce::day,
                      .account = state.current_account_id().value_or("")};
}

class DxLive : public ::testing::Test {
 protected:
  // A fatal assertion here stops the test before its body runs, so the bodies use live_ without
  // checking it.
  void SetUp() override {
    auto started = fake::FakeDxTradeServer::start();
    ASSERT_TRUE(started.has_value()) << started.error();
    server_ = std::move(*started);
    auto trading = dxsim::DxMarket::create(*server_, market_settings());
    dxsim::install_rest_routes(*server_, trading);
    ticker_.emplace(trading);

    Config config;
    config.broker.base_url = server_->base_url();
    dxtrade::ConnectOptions connect;
    // Short push and settle waits keep the connect fast against the local server.
    connect.push.main_wait = milliseconds(1'500);
    connect.push.follow_up_wait = milliseconds(200);
    connect.push.stream_read_timeout = milliseconds(200);
    connect.switch_settle = milliseconds(20);
    connect.drain = milliseconds(150);
    connect.drain_read_timeout = milliseconds(50);
    connect.settings_settle = milliseconds(10);
    // The secret reader returns a fixed password, so no outside secret is needed.
    connect.read_secret = [](std::string_view) -> Result<std::string> { return "demo"; };
    auto session = dxtrade::connect_with(config, connect);
    ASSERT_TRUE(session.has_value()) << session.error().display();
    auto live = LiveSession::start(std::move(*session), fast_reconnect());
    ASSERT_TRUE(live.has_value()) << live.error().display();
    live_ = std::move(*live);
  }

  // Members are destroyed in reverse order: first the live session, then the ticker, and the
  // server last, so the session shuts down while its server still answers.
  std::unique_ptr<fake::FakeDxTradeServer> server_;
  std::optional<dxsim::MarketTicker> ticker_;
  std::unique_ptr<LiveSession> live_;
};

// Request ids must differ, since await_result matches results by id.
TEST_F(DxLive, OrdersAndClosesFillAndTheStateFollows) {
  LiveSession& live = *live_;
  ASSERT_EQ(live.broker(), "dxtrade");
  live.watch(1, "FIXD", LiveClock::now());
  ASSERT_TRUE(await_result(live, 1).has_value());

  live.submit(2, market_buy("FIXD", 3, live.state()));
  const auto sent = await_result(live, 2);
  ASSERT_TRUE(sent.has_value());
  ASSERT_FALSE(sent->error) << sent->error->display();
  ASSERT_TRUE(sent->ack.has_value());
  // The ack arrives before the fill, so the position is awaited separately.
  ASSERT_TRUE(await(live, [&] { return position_in(live.state(), "FIXD") == 3.0; }));

  // Half of 3 is 1, sent as a SELL MARKET order; the rest through the broker's own close.
  const std::string account = *live.state().current_account_id();
  live.close(3, account, "FIXD", true);
  const auto half = await_result(live, 3);
  ASSERT_TRUE(half && !half->error) << (half ? half->error->display() : "no result");
  // After the half close 2 remain, and the whole close must then take them to 0.
  ASSERT_TRUE(await(live, [&] { return position_in(live.state(), "FIXD") == 2.0; }));
  live.close(4, account, "FIXD", false);
  const auto whole = await_result(live, 4);
  ASSERT_TRUE(whole && !whole->error) << (whole ? whole->error->display() : "no result");
  ASSERT_TRUE(await(live, [&] { return position_in(live.state(), "FIXD") == 0.0; }));
}

// Each bad name must come back as an error of cause invalid whose text contains the case's
// message; half and whole closes of an absent position fail alike.
TEST_F(DxLive, WhatTheUserNamesMustExist) {
  LiveSession& live = *live_;
  const std::string account = *live.state().current_account_id();
  struct Case {
    std::function<void(std::uint64_t)> request;
    const char* message;
  };
  const Case cases[] = {
      {[&](std::uint64_t id) { live.cancel(id, account, "999999"); }, "No working order 999999"},
      {[&](std::uint64_t id) { live.close(id, account, "NOPOS", false); }, "No position in NOPOS"},
      {[&](std::uint64_t id) { live.close(id, account, "NOPOS", true); }, "No position in NOPOS"},
  };
  // The pre-increment makes the ids 11, 12 and 13.
  std::uint64_t id = 10;
  for (const auto& c : cases) {
    c.request(++id);
    const auto result = await_result(live, id);
    ASSERT_TRUE(result.has_value()) << c.message;
    ASSERT_TRUE(result->error.has_value()) << c.message;
    EXPECT_EQ(result->error->cause(), Error::Cause::invalid);
    EXPECT_NE(result->error->display().find(c.message), std::string::npos)
        << result->error->display();
  }
}

TEST_F(DxLive, AWorkingOrderIsCancelledThroughItsChain) {
  LiveSession& live = *live_;
  const std::string account = *live.state().current_account_id();
  // Order 5001 must already be working in the server's starting state before it is cancelled.
  ASSERT_NE(find_working_order(live.state(), "5001"), nullptr);
  live.cancel(1, account, "5001");
  const auto result = await_result(live, 1);
  ASSERT_TRUE(result && !result->error) << (result ? result->error->display() : "no result");
  // The cancelled order stays findable after the cancel, with its status spelled CANCELED.
  ASSERT_TRUE(await(live, [&] {
    const Order* order = find_working_order(live.state(), "5001");
    return order != nullptr && order->status == "CANCELED";
  }));
}

TEST_F(DxLive, EventsWakeTheDescriptorAndStayFresh) {
  LiveSession& live = *live_;
  (void)await(live, [&] { return live.state().link.has_value(); });
  live.poll(LiveClock::now());
  // Nothing watched and drained: the descriptor is quiet.
  pollfd quiet{live.wake_fd(), POLLIN, 0};
  // A zero timeout checks readability without waiting, and 0 means not readable.
  EXPECT_EQ(::poll(&quiet, 1, 0), 0);

  const auto watched_at = LiveClock::now();
  live.watch(1, "FIXD", watched_at);
  pollfd ready{live.wake_fd(), POLLIN, 0};
  // Watching alone must make the descriptor readable within ten seconds, before the session is
  // polled again.
  ASSERT_EQ(::poll(&ready, 1, 10'000), 1);
  ASSERT_TRUE(await(live, [&] {
    const auto quote = live.market().quote_view("FIXD");
    return quote && quote->ask == 50.10;
  }));
  // The quote must not be dated before the watch began, so a quote from earlier does not pass.
  EXPECT_GE(live.market().quote_view("FIXD")->valid_since, watched_at);
  ASSERT_TRUE(live.last_event().has_value());

  live.unwatch(2, "FIXD");
  ASSERT_TRUE(await_result(live, 2).has_value());
  // After unwatch the symbol is gone from the market view.
  EXPECT_EQ(live.market().find("FIXD"), nullptr);
}

TEST_F(DxLive, ADroppedLinkShowsReconnectingThenUp) {
  LiveSession& live = *live_;
  const auto status = [&] {
    return live.state().link ? live.state().link->status : event::LinkStatus::down;
  };
  ASSERT_TRUE(await(live, [&] { return status() == event::LinkStatus::up; }));
  // Connections are refused for 500 ms before the drop, so the first reconnect attempts fail and
  // RECONNECTING lasts long enough to be seen.
  server_->refuse_connections_for(500ms);
  server_->drop_connections();
  ASSERT_TRUE(await(live, [&] { return status() == event::LinkStatus::reconnecting; }));
  EXPECT_FALSE(live.state().link_up());
  ASSERT_TRUE(await(live, [&] { return status() == event::LinkStatus::up; }));
}

TEST_F(DxLive, ShutdownIsQuickWithWorkWaiting) {
  live_->watch(1, "FIXD", LiveClock::now());
  live_->search(2, "AA");
  live_->submit(3, market_buy("FIXD", 1, live_->state()));
  // Three requests are left waiting, and destroying the session must still finish within 3 s.
  const auto begun = SteadyClock::now();
  live_.reset();
  EXPECT_LT(SteadyClock::now() - begun, 3s);
}

TEST(IbLive, AnOrderTheGatewayRefusesComesBackAsARejection) {
  twssim::TradingGateway gateway(twssim::paper_login_script(), market_settings());
  ASSERT_TRUE(gateway.gateway().listening());
  ibkr::ConnectSettings settings;
  settings.gateway_address = gateway.gateway().address();
  settings.client_id = 4200;
  auto session = ibkr::connect(settings, ibkr::StreamTimings{300ms, 20ms, 10ms});
  ASSERT_TRUE(session) << session.error().display();
  auto started = LiveSession::start(std::move(*session), fast_reconnect());
  ASSERT_TRUE(started) << started.error().display();
  LiveSession& live = **started;
  ASSERT_EQ(live.broker(), "ibkr");

  // A good order fills without a rejection; the simulator's REJECT symbol is refused.
  live.submit(1, market_buy("FIXD", 2, live.state()));
  const auto filled = await_result(live, 1);
  ASSERT_TRUE(filled && !filled->error) << (filled ? filled->error->display() : "no result");
  ASSERT_TRUE(await(live, [&] { return position_in(live.state(), "FIXD") == 2.0; }));
  live.submit(2, market_buy("REJECT", 1, live.state()));
  const auto sent = await_result(live, 2);
  // The refused order still gets an ack with an order id; the refusal arrives later as a
  // rejection.
  ASSERT_TRUE(sent && sent->ack && sent->ack->order_id);
  std::vector<event::OrderRejection> rejections;
  ASSERT_TRUE(await(live, [&] {
    for (auto& r : live.take_rejections()) rejections.push_back(std::move(r));
    return !rejections.empty();
  }));
  // Exactly one rejection is expected, since the good FIXD order produced none.
  ASSERT_EQ(rejections.size(), 1u);
  EXPECT_EQ(rejections[0].symbol, "REJECT");
  EXPECT_EQ(rejections[0].code, "REJECTED");
  // The rejection's reason text names the acked order id.
  EXPECT_NE(rejections[0].reason.find(*sent->ack->order_id), std::string::npos);

  // IB has no close of its own: a whole close is an opposite MARKET order.
  live.close(3, *live.state().current_account_id(), "FIXD", false);
  const auto closed = await_result(live, 3);
  ASSERT_TRUE(closed && !closed->error) << (closed ? closed->error->display() : "no result");
  ASSERT_TRUE(await(live, [&] { return position_in(live.state(), "FIXD") == 0.0; }));
}

}  // namespace
}  // namespace halcyx::live
