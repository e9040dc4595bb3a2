// The demo simulator's REST side driven by the real connector: a session logged in to the
// simulator's routes places, rejects and cancels orders, searches, reads instrument data and
// asks for the history, and the outcomes arrive as events on the push channel.
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <variant>

#include <gtest/gtest.h>

#include "config.hpp"
#include "demo_account.hpp"
#include "dxtrade/dxtrade.hpp"
#include "fake_dxtrade.hpp"
#include "rest_routes.hpp"

namespace halcyx::dxtrade {
namespace {

using std::chrono::milliseconds;

// Waits are kept short so connect and push startup finish fast. read_secret returns "demo" for any
// key, so no stored secret is read.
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

class SimRest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = fake::FakeDxTradeServer::start();
    ASSERT_TRUE(started.has_value()) << started.error();
    server_ = std::move(*started);
    // The simulator's routes are installed before connecting, since connect_with already talks to
    // the server.
    dxsim::install_rest_routes(*server_);

    Config config;
    config.broker.base_url = server_->base_url();
    auto session = connect_with(config, fast_options());
    ASSERT_TRUE(session.has_value()) << session.error().display();
    handle_ = session->handle;
    // The streamer is consumed by start(), and only then is the session moved into session_.
    auto stream = std::move(*session->streamer).start();
    // Dropping the session would stop the push thread: it lives as long as the test.
    session_.emplace(std::move(*session));
    ASSERT_TRUE(stream.has_value()) << stream.error().display();
    stream_.emplace(std::move(*stream));
  }

  // Takes events until one satisfies `match`; nullopt after five seconds.
  std::optional<BrokerEvent> await(const std::function<bool(const BrokerEvent&)>& match) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < deadline) {
      auto event = stream_->events.recv_timeout(milliseconds(200));
      if (event && match(*event)) return std::move(*event);
      if (!event && event.error() == RecvError::Disconnected) break;
    }
    return std::nullopt;
  }

  static std::function<bool(const BrokerEvent&)> order_with(const std::string& id,
                                                            const std::string& status) {
    // Matches an Orders event holding an order with both this id and this status. Other event
    // kinds never match.
    return [id, status](const BrokerEvent& e) {
      const auto* orders = std::get_if<event::Orders>(&e);
      if (orders == nullptr) return false;
      for (const auto& o : orders->orders) {
        if (o.orderId == id && o.status == status) return true;
      }
      return false;
    };
  }

  std::unique_ptr<fake::FakeDxTradeServer> server_;
  std::shared_ptr<BrokerHandle> handle_;
  std::optional<EventStream> stream_;
  std::optional<BrokerSession> session_;
};

TEST_F(SimRest, ZeroQuantityIsRejectedOnThePushChannel) {
  ::testing::internal::CaptureStderr();
  // With a new simulator per test the first order id is 7101. The REST call succeeds even for zero
  // quantity; the rejection comes only on the push channel, first as a REJECTED order and then as
  // an OrderRejection with id DEMO-7101.
  auto reply = handle_->place_order("AAPL", "BUY", 0, "MARKET", {}, {}, "DAY", {}, {});
  ASSERT_TRUE(reply.has_value()) << reply.error().display();
  EXPECT_NE(reply->find("\"orderId\":7101"), std::string::npos) << *reply;
  EXPECT_TRUE(await(order_with("7101", "REJECTED")).has_value());
  auto rejection =
      await([](const BrokerEvent& e) { return std::holds_alternative<event::OrderRejection>(e); });
  (void)::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(rejection.has_value());
  EXPECT_EQ(std::get<event::OrderRejection>(*rejection),
            (event::OrderRejection{"DEMO-7101", "AAPL", "Order quantity must not be zero"}));
}

TEST_F(SimRest, LimitOrderWorksUntilCanceled) {
  ::testing::internal::CaptureStderr();
  auto reply = handle_->place_order("MSFT", "SELL", 5, "LIMIT", 420.0, {}, "DAY", {}, {});
  (void)::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(reply.has_value()) << reply.error().display();
  EXPECT_TRUE(await(order_with("7101", "WORKING")).has_value());
  ASSERT_TRUE(handle_->cancel_order(std::string(dxsim::kFirstAccount), "7101").has_value());
  EXPECT_TRUE(await(order_with("7101", "CANCELED")).has_value());

  // Once canceled the order is gone, so a second cancel gets a 404 from the simulator.
  auto again = handle_->cancel_order(std::string(dxsim::kFirstAccount), "7101");
  ASSERT_FALSE(again.has_value());
  EXPECT_TRUE(again.error().detail().starts_with("HTTP 404 from ")) << again.error().detail();
}

TEST_F(SimRest, SearchInstrumentCloseAndHistory) {
  // "aa" matches exactly one hit, AAPL with id 1001.
  auto hits = handle_->search_symbol("aa");
  ASSERT_TRUE(hits.has_value()) << hits.error().display();
  ASSERT_EQ(hits->size(), 1u);
  EXPECT_EQ((*hits)[0].name, "AAPL");
  EXPECT_EQ((*hits)[0].id, "1001");

  auto info = handle_->get_instrument_info("MSFT");
  ASSERT_TRUE(info.has_value()) << info.error().display();
  EXPECT_EQ(info->symbol, "MSFT");
  // An unknown symbol fails as Http, not Io.
  EXPECT_EQ(handle_->get_instrument_info("NOPE").error().kind(), Error::Kind::Http);

  // Closing the TSLA position places order 7101, which arrives as COMPLETED.
  ASSERT_TRUE(handle_->close_position("TSLA-S", "TSLA").has_value());
  EXPECT_TRUE(await(order_with("7101", "COMPLETED")).has_value());

  ASSERT_TRUE(handle_->request_order_history(0, 1).has_value());
  // The history arrives as an Orders event with five orders, for the first account.
  auto history = await([](const BrokerEvent& e) {
    const auto* orders = std::get_if<event::Orders>(&e);
    return orders != nullptr && orders->orders.size() == 5;
  });
  ASSERT_TRUE(history.has_value());
  EXPECT_EQ(std::get<event::Orders>(*history).accountId, dxsim::kFirstAccount);
}

}  // namespace
}  // namespace halcyx::dxtrade
