// halcyx-twssim's gateway in process, driven by the project's own TWS client over loopback:
// orders fill against the simulated market, and statuses, executions, positions and P&L follow.
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include <tws/client.hpp>

#include <gtest/gtest.h>

#include "paper_login.hpp"
#include "trading_gateway.hpp"

namespace halcyx::twssim {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace market = sim::market;

// Bounds every wait in this file, so a missing event fails the test after ten seconds instead of
// hanging it.
constexpr auto kWait = 10s;

// Waits for the first item of `stream` that is a T and satisfies `pred`; nullopt on time-out or
// the end of the stream.
template <class T, class Event, class Pred>
std::optional<T> wait_for(tws::Stream<Event>& stream, Pred pred) {
  // One deadline covers the whole search, not each item. Items of another type, or ones the
  // predicate rejects, are passed over, so a later wait on the same stream starts after the match.
  const auto deadline = Clock::now() + kWait;
  while (auto item = stream.next_until(deadline)) {
    if (const T* value = std::get_if<T>(&*item); value != nullptr && pred(*value)) return *value;
  }
  return std::nullopt;
}

// Every test order is DAY on the same account. The limit is left absent for MKT orders.
tws::Order order(const char* action, const char* quantity, const char* type,
                 std::optional<double> limit = std::nullopt) {
  tws::Order o;
  o.action = action;
  o.totalQuantity = quantity;
  o.orderType = type;
  o.lmtPrice = limit;
  o.tif = "DAY";
  o.account = "DU1234567";
  return o;
}

class TwsSimTrading : public ::testing::Test {
 protected:
  // The gateway runs in process with the paper login script, and the client connects to the
  // address it reports. The order-update stream is opened here, before any order is placed, and
  // every wait in a test shares it.
  void start(market::MarketSettings settings) {
    gateway_ = std::make_unique<TradingGateway>(paper_login_script(), std::move(settings));
    ASSERT_TRUE(gateway_->gateway().listening());
    auto client = tws::Client::connect(gateway_->gateway().address(), 7);
    ASSERT_TRUE(client) << client.error().message;
    client_ = *client;
    auto updates = client_->order_updates();
    ASSERT_TRUE(updates);
    updates_.emplace(std::move(*updates));
  }

  // The final status of an order placed now, with the updates before it.
  std::optional<tws::OrderStatus> place_and_wait(const char* symbol, const tws::Order& o,
                                                 const char* final_status) {
    // Statuses for other orders, and earlier statuses of this one, are passed over until this
    // order reaches final_status.
    const std::int64_t id = client_->next_order_id();
    EXPECT_TRUE(client_->place_order(id, tws::stock_contract(symbol), o));
    return wait_for<tws::OrderStatus>(*updates_, [&](const tws::OrderStatus& s) {
      return s.orderId == id && s.status == final_status;
    });
  }

  // Only ZZZ is pinned to a fixed bid and ask. Other symbols, such as AMZN, move at `rate` updates
  // per second from seed 7.
  static market::MarketSettings fixed(double bid, double ask) {
    market::MarketSettings s;
    s.seed = 7;
    s.rate = 50;
    s.fixed_quotes["ZZZ"] = {bid, ask};
    return s;
  }

  std::unique_ptr<TradingGateway> gateway_;
  std::shared_ptr<tws::Client> client_;
  std::optional<tws::Stream<tws::OrderUpdate>> updates_;
};

// The waits follow the order the events are expected in: OpenOrder, then Execution, then
// OrderStatus, then CommissionReport. Each wait starts after the previous match.
TEST_F(TwsSimTrading, MarketBuyFillsAtOnceAtTheFixedAsk) {
  start(fixed(100.00, 100.02));
  const std::int64_t id = client_->next_order_id();
  ASSERT_TRUE(client_->place_order(id, tws::stock_contract("ZZZ"), order("BUY", "10", "MKT")));
  const auto submitted = wait_for<tws::OpenOrder>(
      *updates_, [&](const tws::OpenOrder& o) { return o.order.orderId == id; });
  ASSERT_TRUE(submitted);
  EXPECT_EQ(submitted->state.status, "Submitted");
  EXPECT_EQ(submitted->contract.symbol, "ZZZ");
  const auto execution =
      wait_for<tws::Execution>(*updates_, [&](const tws::Execution& e) { return e.orderId == id; });
  ASSERT_TRUE(execution);
  EXPECT_EQ(execution->side, "BOT");
  EXPECT_EQ(execution->shares, "10");
  EXPECT_EQ(execution->price, 100.02);
  EXPECT_EQ(execution->acctNumber, "DU1234567");
  const auto filled = wait_for<tws::OrderStatus>(
      *updates_, [&](const tws::OrderStatus& s) { return s.orderId == id; });
  ASSERT_TRUE(filled);
  EXPECT_EQ(filled->status, "Filled");
  EXPECT_EQ(filled->filled, "10");
  EXPECT_EQ(filled->remaining, "0");
  EXPECT_EQ(filled->avgFillPrice, 100.02);
  const auto commission = wait_for<tws::CommissionReport>(
      *updates_, [&](const tws::CommissionReport& c) { return c.execId == execution->execId; });
  ASSERT_TRUE(commission);
  EXPECT_EQ(commission->commission, 1.0);
}

TEST_F(TwsSimTrading, CrossingLimitOrderFillsAndPositionsAndPnlFollow) {
  market::MarketSettings settings = fixed(100.00, 100.02);
  // A higher rate makes the AMZN ask move more often within kWait, so the resting limit below has
  // more chances to fill.
  settings.rate = 200;
  start(settings);
  auto positions = client_->positions();
  ASSERT_TRUE(positions);
  // The login's positions come first.
  const auto nvda = wait_for<tws::Position>(
      *positions, [](const tws::Position& p) { return p.contract.symbol == "NVDA"; });
  ASSERT_TRUE(nvda);
  EXPECT_EQ(nvda->position, "40");
  EXPECT_EQ(nvda->avgCost, 118.05);
  auto pnl = client_->pnl("DU1234567", "");
  ASSERT_TRUE(pnl);
  // Takes whatever P&L arrives first; nothing has been traded yet, so realized P&L is 0.
  const auto first_pnl = wait_for<tws::Pnl>(*pnl, [](const tws::Pnl&) { return true; });
  ASSERT_TRUE(first_pnl);
  EXPECT_EQ(first_pnl->realizedPnL, 0.0);

  // A buy limit a cent under the ask the market just showed rests (Submitted) until the walk
  // brings the ask down to it; a buy never pays more than its limit.
  const auto probe = place_and_wait("AMZN", order("BUY", "30", "MKT"), "Filled");
  ASSERT_TRUE(probe);
  // A cent under the price just paid. A fill at 123.45, for example, gives a limit of 123.44. The
  // 30 probe shares plus these 20 make the position of 50 awaited below.
  const double limit = *probe->avgFillPrice - 0.01;
  const std::int64_t id = client_->next_order_id();
  ASSERT_TRUE(
      client_->place_order(id, tws::stock_contract("AMZN"), order("BUY", "20", "LMT", limit)));
  const auto working = wait_for<tws::OrderStatus>(
      *updates_, [&](const tws::OrderStatus& s) { return s.orderId == id; });
  ASSERT_TRUE(working);
  EXPECT_EQ(working->status, "Submitted");
  const auto filled = wait_for<tws::OrderStatus>(*updates_, [&](const tws::OrderStatus& s) {
    return s.orderId == id && s.status == "Filled";
  });
  ASSERT_TRUE(filled);
  // The 1e-9 allows for floating-point error in limit, which was computed by subtraction.
  EXPECT_LE(*filled->avgFillPrice, limit + 1e-9);
  EXPECT_TRUE(wait_for<tws::Position>(*positions, [](const tws::Position& p) {
    return p.contract.symbol == "AMZN" && p.position == "50";
  }));

  // A round trip at the fixed quote: bought at the ask, sold at the bid, 0.02 lost per share.
  ASSERT_TRUE(place_and_wait("ZZZ", order("BUY", "10", "MKT"), "Filled"));
  const auto held = wait_for<tws::Position>(
      *positions, [](const tws::Position& p) { return p.contract.symbol == "ZZZ"; });
  ASSERT_TRUE(held);
  EXPECT_EQ(held->position, "10");
  EXPECT_EQ(held->avgCost, 100.02);
  ASSERT_TRUE(place_and_wait("ZZZ", order("SELL", "10", "MKT"), "Filled"));
  const auto flat = wait_for<tws::Position>(
      *positions, [](const tws::Position& p) { return p.contract.symbol == "ZZZ"; });
  ASSERT_TRUE(flat);
  EXPECT_EQ(flat->position, "0");
  // Bought 10 at 100.02 and sold 10 at 100.00: 10 × (100.00 − 100.02) = −0.2 realized.
  EXPECT_TRUE(wait_for<tws::Pnl>(
      *pnl, [](const tws::Pnl& p) { return p.realizedPnL && *p.realizedPnL == -0.2; }));

  // A fresh positions request answers from the simulated account.
  auto again = client_->positions();
  ASSERT_TRUE(again);
  EXPECT_TRUE(wait_for<tws::Position>(*again, [](const tws::Position& p) {
    return p.contract.symbol == "AMZN" && p.position == "50";
  }));
}

// Each rejection comes as a Notice with code 201 and the reason, followed by an Inactive status. A
// max_quantity of 1000 is what makes the 1500-share case fail.
TEST_F(TwsSimTrading, RejectsAsTheGatewayDoes) {
  market::MarketSettings settings = fixed(100.00, 100.02);
  settings.max_quantity = 1000;
  start(settings);
  struct Case {
    const char* name;
    const char* symbol;
    const char* quantity;
    const char* type;
    const char* reason;
  };
  const Case cases[] = {
      {"rejected symbol", "REJECT", "10", "MKT",
       "Order rejected - reason:Orders for REJECT are not accepted"},
      {"above the maximum", "ZZZ", "1500", "MKT",
       "Order rejected - reason:The quantity 1500 is above the maximum of 1000"},
      {"an order type the simulator does not take", "ZZZ", "10", "TRAIL",
       "Order rejected - reason:The simulator does not take TRAIL orders"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::int64_t id = client_->next_order_id();
    ASSERT_TRUE(
        client_->place_order(id, tws::stock_contract(c.symbol), order("BUY", c.quantity, c.type)));
    const auto error =
        wait_for<tws::Notice>(*updates_, [&](const tws::Notice& n) { return n.id == id; });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code, 201);
    EXPECT_EQ(error->message, c.reason);
    const auto status = wait_for<tws::OrderStatus>(
        *updates_, [&](const tws::OrderStatus& s) { return s.orderId == id; });
    ASSERT_TRUE(status);
    EXPECT_EQ(status->status, "Inactive");
  }
}

TEST_F(TwsSimTrading, CancelsAWorkingOrderOnce) {
  start(fixed(100.00, 100.02));
  const std::int64_t id = client_->next_order_id();
  // A buy limit at 95 sits below the fixed ask of 100.02, so it stays Submitted until cancelled.
  ASSERT_TRUE(
      client_->place_order(id, tws::stock_contract("ZZZ"), order("BUY", "10", "LMT", 95.0)));
  ASSERT_TRUE(wait_for<tws::OrderStatus>(*updates_, [&](const tws::OrderStatus& s) {
    return s.orderId == id && s.status == "Submitted";
  }));
  // cancel_order returns its own stream for the Cancelled status. The 202 notice arrives on the
  // shared order-update stream.
  auto cancel = client_->cancel_order(id);
  ASSERT_TRUE(cancel);
  const auto cancelled = wait_for<tws::OrderStatus>(
      *cancel, [](const tws::OrderStatus& s) { return s.status == "Cancelled"; });
  ASSERT_TRUE(cancelled);
  EXPECT_EQ(cancelled->filled, "0");
  const auto notice = wait_for<tws::Notice>(
      *updates_, [&](const tws::Notice& n) { return n.id == id && n.code == 202; });
  ASSERT_TRUE(notice);
  EXPECT_EQ(notice->message, "Order Canceled - reason:");

  // A second cancel of the same id is refused on its own stream with code 10148, naming the
  // Cancelled state.
  auto again = client_->cancel_order(id);
  ASSERT_TRUE(again);
  const auto refused = wait_for<tws::Notice>(*again, [](const tws::Notice&) { return true; });
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->code, 10148);
  EXPECT_EQ(refused->message, "OrderId " + std::to_string(id) +
                                  " that needs to be cancelled cannot be cancelled, state: "
                                  "Cancelled.");
}

}  // namespace
}  // namespace halcyx::twssim
