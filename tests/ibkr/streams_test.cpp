// The three background streams against the fake gateway, with short periods.
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <tws/requests.hpp>

#include <gtest/gtest.h>

#include "server_messages.hpp"
#include "support.hpp"

namespace halcyx::ibkr {
namespace {

using namespace testing;
using tws::fake::FakeGateway;
using tws::fake::GatewayScript;

constexpr StreamTimings kFast{std::chrono::milliseconds(300), std::chrono::milliseconds(20),
                              std::chrono::milliseconds(10)};

struct Started {
  BrokerSession session;
  EventStream stream;
  IbkrHandle* handle = nullptr;
};

Started start(const FakeGateway& gateway, const StreamTimings& timings = kFast) {
  auto session = connect(settings_for(gateway), timings);
  EXPECT_TRUE(session) << session.error().display();
  auto stream = std::move(*session->streamer).start();
  EXPECT_TRUE(stream);
  auto* handle = dynamic_cast<IbkrHandle*>(session->handle.get());
  return Started{std::move(*session), std::move(*stream), handle};
}

std::vector<std::string> ids_and_statuses(const std::vector<Order>& orders) {
  std::vector<std::string> out;
  for (const Order& o : orders) out.push_back(*o.orderId + ":" + *o.status);
  return out;
}

TEST(IbkrStreams, FirstPositionsAfterThePollPeriod) {
  FakeGateway gateway(paper_script());
  const auto begin = std::chrono::steady_clock::now();
  Started s = start(gateway);
  auto got = s.stream.events.recv_timeout(5s);
  ASSERT_TRUE(got);
  const auto* positions = std::get_if<event::Positions>(&*got);
  ASSERT_NE(positions, nullptr) << "first event index " << got->index();
  EXPECT_GE(std::chrono::steady_clock::now() - begin, kFast.position_poll);
  EXPECT_EQ(positions->accountId, "DU1234567");
  EXPECT_EQ(positions->positions.size(), 2u);
}

// The product's own period: the first snapshot comes about ten seconds after start.
TEST(IbkrStreams, ProductPollPeriodIsTenSeconds) {
  FakeGateway gateway(paper_script());
  Started s = start(gateway, StreamTimings{});
  const auto begin = std::chrono::steady_clock::now();
  auto positions = next_event<event::Positions>(s.stream.events, 15s);
  const auto elapsed = std::chrono::steady_clock::now() - begin;
  ASSERT_TRUE(positions);
  EXPECT_GE(elapsed, 9500ms);
  EXPECT_LE(elapsed, 12s);
}

TEST(IbkrStreams, OrderEventsCarryTheCompleteList) {
  FakeGateway gateway(paper_script());
  Started s = start(gateway);
  // A status of an unknown order sends nothing; its open order then carries it.
  gateway.broadcast(tws::fake::order_status(make_status(9, "Submitted", "4", "6")));
  gateway.broadcast(tws::fake::open_order(make_open_order(9, "IBM", "PreSubmitted")));
  auto first = next_event<event::Orders>(s.stream.events);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->accountId, "DU1234567");
  // The snapshot's orders stay, the new one is appended with its stored status.
  EXPECT_EQ(ids_and_statuses(first->orders),
            (std::vector<std::string>{"1:WORKING", "2:PENDING", "9:WORKING"}));
  EXPECT_EQ(first->orders[2].filledQuantity, 4.0);
  EXPECT_EQ(first->orders[2].remainingQuantity, 6.0);

  // Two open orders for one id: two events, the order once in each.
  tws::OpenOrder changed = make_open_order(9, "IBM", "Submitted");
  changed.order.lmtPrice = 101.0;
  gateway.broadcast(tws::fake::open_order(changed));
  gateway.broadcast(tws::fake::open_order(changed));
  for (int i = 0; i < 2; ++i) {
    auto next = next_event<event::Orders>(s.stream.events);
    ASSERT_TRUE(next);
    ASSERT_EQ(next->orders.size(), 3u);
    EXPECT_EQ(next->orders[2].limitPrice, 101.0);
  }
  // A final state stays in the list.
  gateway.broadcast(tws::fake::order_status(make_status(1, "Cancelled", "0", "0")));
  auto cancelled = next_event<event::Orders>(s.stream.events);
  ASSERT_TRUE(cancelled);
  EXPECT_EQ(ids_and_statuses(cancelled->orders),
            (std::vector<std::string>{"1:CANCELLED", "2:PENDING", "9:WORKING"}));
}

TEST(IbkrStreams, SwitchAccountMovesOrdersPositionsAndPnl) {
  GatewayScript script = paper_script();
  tws::Pnl first;
  first.dailyPnL = 12.5;
  first.unrealizedPnL = 100.0;  // no realized P&L in this update
  script.pnl_updates = {first};
  FakeGateway gateway(script);
  // A longer period, so that the first poll surely comes after the switch below.
  Started s = start(gateway, StreamTimings{1000ms, 20ms, 10ms});

  auto metrics = next_event<event::AccountMetrics>(s.stream.events);
  ASSERT_TRUE(metrics);
  EXPECT_EQ(metrics->accountId, "DU1234567");
  EXPECT_EQ(metrics->metrics.dayClosedPl, 0.0);
  EXPECT_EQ(metrics->metrics.dayNetPl, 12.5);
  EXPECT_EQ(metrics->metrics.openPl, 100.0);  // from the update, not the summary's 125.75
  EXPECT_EQ(metrics->metrics.availableFunds, 50000.25);
  EXPECT_FALSE(metrics->metrics.settledFunds || metrics->metrics.dayOpenPl);

  gateway.update_script([](GatewayScript& g) { g.pnl_updates.clear(); });
  ASSERT_TRUE(s.handle->switch_account("DU7654321"));
  gateway.broadcast(tws::fake::open_order(make_open_order(9, "IBM", "Submitted")));
  auto orders = next_event<event::Orders>(s.stream.events);
  ASSERT_TRUE(orders);
  EXPECT_EQ(orders->accountId, "DU7654321");
  auto positions = next_event<event::Positions>(s.stream.events);
  ASSERT_TRUE(positions);
  EXPECT_EQ(positions->accountId, "DU7654321");
  ASSERT_EQ(positions->positions.size(), 1u);
  EXPECT_EQ(positions->positions[0].symbol, "MSFT");

  // The P&L moved: the old subscription is cancelled and one for the new account requested.
  ASSERT_TRUE(gateway.wait_for_request(tws::out::kReqPnL, 2));
  ASSERT_TRUE(gateway.wait_for_request(tws::out::kCancelPnL, 1));
  const auto requests = gateway.requests_with_id(tws::out::kReqPnL);
  EXPECT_EQ(gateway.requests_with_id(tws::out::kCancelPnL).at(0).fields.at(1),
            requests.at(0).fields.at(1));
  EXPECT_EQ(requests.at(1).fields.at(2), "DU7654321");
  tws::Pnl second;
  second.dailyPnL = 1.0;
  second.realizedPnL = 7.0;
  gateway.broadcast(tws::fake::pnl(std::stoll(requests.at(1).fields.at(1)), second));
  auto later = next_event<event::AccountMetrics>(s.stream.events);
  ASSERT_TRUE(later);
  EXPECT_EQ(later->accountId, "DU7654321");
  EXPECT_EQ(later->metrics.dayClosedPl, 7.0);
  EXPECT_FALSE(later->metrics.openPl.has_value());
  EXPECT_EQ(later->metrics.availableFunds, 1.0);  // the new account's summary
}

// A refused account summary still lets the P&L update through, without the summary's figures.
TEST(IbkrStreams, PnlUpdateWithoutSummary) {
  GatewayScript script = paper_script();
  script.errors_for[tws::out::kReqAccountSummary] = {321, "Error validating request"};
  tws::Pnl update;
  update.dailyPnL = -3.5;
  update.unrealizedPnL = 1.5;
  update.realizedPnL = -5.0;
  script.pnl_updates = {update};
  FakeGateway gateway(script);
  Started s = start(gateway);
  EXPECT_FALSE(s.session.state.metrics.has_value());
  auto metrics = next_event<event::AccountMetrics>(s.stream.events);
  ASSERT_TRUE(metrics);
  AccountMetrics expected;
  expected.openPl = 1.5;
  expected.dayClosedPl = -5.0;
  expected.dayNetPl = -3.5;
  EXPECT_EQ(metrics->metrics, expected);
  EXPECT_EQ(metrics->accountId, "DU1234567");
}

// When the gateway drops the connection, the P&L stream ends and a poll that cannot ask for
// the positions reports it and sends nothing: an empty list would say "no positions".
TEST(IbkrStreams, LostLinkEndsPnlAndPollsSendNoPositions) {
  FakeGateway gateway(paper_script());
  Started s = start(gateway);
  auto first = next_event<event::Positions>(s.stream.events);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->positions.size(), 2u);
  LineWatch lines;
  gateway.close_sessions();
  // Two failed polls: the second surely found the link gone.
  ASSERT_TRUE(lines.wait_for("[ibkr] failed to fetch positions: ", 2)) << lines.text();
  ASSERT_TRUE(lines.wait_for("[ibkr] P&L stream thread exited")) << lines.text();
  while (auto got = s.stream.events.try_recv()) {
    if (const auto* positions = std::get_if<event::Positions>(&*got)) {
      EXPECT_FALSE(positions->positions.empty());
    }
  }
  s.handle->disconnect();
  s.stream.producer.join();
  EXPECT_TRUE(lines.wait_for("[ibkr] position polling thread exited")) << lines.text();
}

TEST(IbkrStreams, DisconnectEndsAllThreadsAndClosesTheChannel) {
  FakeGateway gateway(paper_script());
  Started s = start(gateway);
  ::testing::internal::CaptureStderr();
  s.handle->disconnect();
  // Drain until the channel reports that every sender is gone.
  RecvError end = RecvError::Empty;
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < deadline) {
    auto got = s.stream.events.recv_timeout(500ms);
    if (!got && got.error() == RecvError::Disconnected) {
      end = RecvError::Disconnected;
      break;
    }
  }
  s.stream.producer.join();
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(end, RecvError::Disconnected);
  for (const char* line :
       {"[ibkr] order stream thread exited\n", "[ibkr] P&L stream thread exited\n",
        "[ibkr] position polling thread exited\n"}) {
    EXPECT_NE(err.find(line), std::string::npos) << line << " in:\n" << err;
  }
  EXPECT_TRUE(gateway.wait_for_no_sessions());
}

TEST(IbkrStreams, DroppedReceiverStopsTheSenders) {
  FakeGateway gateway(paper_script());
  Started s = start(gateway);
  ::testing::internal::CaptureStderr();
  { EventReceiver gone = std::move(s.stream.events); }
  gateway.broadcast(tws::fake::open_order(make_open_order(9, "IBM", "Submitted")));
  s.stream.producer.join();  // polling ends at its next send
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("[ibkr] position polling thread exited\n"), std::string::npos) << err;
}

}  // namespace
}  // namespace halcyx::ibkr
