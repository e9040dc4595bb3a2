// Typed orders on DXtrade: each type, side and time in force goes out in the server's words with
// the prices its type needs, and an order for another account never leaves.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include "debug.hpp"
#include "dx_fixtures.hpp"

namespace halcyx::dxtrade {
namespace {

using namespace halcyx::dxtrade::dxtest;
using fake::FakeReply;

// Each test gets its own fake server and a handle bound to ACC1 that is built directly, so no
// connect exchange runs first.
class SubmitOrder : public ::testing::Test {
 protected:
  void SetUp() override {
    // Debug output is forced off for each test and handed back to its default in TearDown.
    set_debug_override(false);
    server_ = start_server();
    ASSERT_TRUE(server_);
    // Every POST to the order endpoint gets this same reply, so each case expects order id 7101
    // and this exact text.
    server_->set_reply("POST", "/api/orders/single", FakeReply::json(R"({"orderId":7101})"));
    handle_ =
        std::make_shared<DxTradeHandle>(server_->base_url(), "csrf", std::string(kTrackingId),
                                        "SMART", net::HttpClient{}, CookieJar{}, "ACC1", false);
  }
  void TearDown() override { set_debug_override(std::nullopt); }

  // Captures stderr around the call and throws it away, so the handle's messages do not reach the
  // test output.
  Result<OrderAck> submit(const OrderRequest& order) {
    ::testing::internal::CaptureStderr();
    auto ack = handle_->submit_order(order);
    (void)::testing::internal::GetCapturedStderr();
    return ack;
  }

  std::unique_ptr<fake::FakeDxTradeServer> server_;
  std::shared_ptr<DxTradeHandle> handle_;
};

TEST_F(SubmitOrder, TypesSidesAndTimesInForceInTheServersWords) {
  struct Case {
    OrderRequest order;
    std::string type, side, tif;
    std::optional<double> limit, stop;
  };
  // Every case orders 3 AAPL on ACC1; only side, type, prices and time in force vary.
  const auto order = [](OrderSide side, OrderType type, std::optional<double> limit,
                        std::optional<double> stop, TimeInForce tif) {
    return OrderRequest{"AAPL", side, 3, type, limit, stop, tif, "ACC1"};
  };
  const std::vector<Case> cases = {
      // A price the type does not take is left out.
      {order(OrderSide::buy, OrderType::market, 9.0, 8.0, TimeInForce::day), "MARKET", "BUY", "DAY",
       std::nullopt, std::nullopt},
      {order(OrderSide::sell, OrderType::limit, 101.5, std::nullopt, TimeInForce::gtc), "LIMIT",
       "SELL", "GTC", 101.5, std::nullopt},
      {order(OrderSide::sell, OrderType::stop, std::nullopt, 95.25, TimeInForce::ioc),
       "STOP_MARKET", "SELL", "IOC", std::nullopt, 95.25},
      {order(OrderSide::buy, OrderType::stop_limit, 102.0, 101.0, TimeInForce::fok), "STOP_LIMIT",
       "BUY", "FOK", 102.0, 101.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type + " " + c.side);
    // The count taken before the call lets each case check that exactly one new request went out.
    const std::size_t before = server_->requests_to("/api/orders/single").size();
    auto ack = submit(c.order);
    ASSERT_TRUE(ack) << ack.error().display();
    EXPECT_EQ(ack->order_id, "7101");
    EXPECT_EQ(ack->text, R"({"orderId":7101})");
    const auto sent = server_->requests_to("/api/orders/single");
    ASSERT_EQ(sent.size(), before + 1);
    const auto body = nlohmann::json::parse(sent.back().body);
    EXPECT_EQ(body["orderType"], c.type);
    EXPECT_EQ(body["orderSide"], c.side);
    EXPECT_EQ(body["timeInForce"], c.tif);
    EXPECT_EQ(body["accountId"], "ACC1");
    // Quantity is signed by side: a SELL of 3 is sent as -3 and a BUY as 3.
    EXPECT_EQ(body["quantity"], c.side == "SELL" ? -3 : 3);
    // A missing key maps to nullopt, so the market case, given limit 9.0 and stop 8.0, passes only
    // if neither key is sent.
    EXPECT_EQ(body.contains("limitPrice") ? std::optional(body["limitPrice"].get<double>())
                                          : std::nullopt,
              c.limit);
    EXPECT_EQ(
        body.contains("stopPrice") ? std::optional(body["stopPrice"].get<double>()) : std::nullopt,
        c.stop);
  }
}

// Each refusal is checked for its cause. The last check covers all three cases together: the
// server saw no request at all.
TEST_F(SubmitOrder, RefusedBeforeAnythingIsSent) {
  struct Case {
    std::string name;
    OrderRequest order;
    Error::Cause cause;
  };
  const std::vector<Case> cases = {
      {"another account",
       {"AAPL", OrderSide::buy, 1, OrderType::market, {}, {}, TimeInForce::day, "ACC2"},
       Error::Cause::guard},
      {"limit without price",
       {"AAPL", OrderSide::buy, 1, OrderType::limit, {}, {}, TimeInForce::day, "ACC1"},
       Error::Cause::invalid},
      {"stop without price",
       {"AAPL", OrderSide::buy, 1, OrderType::stop_limit, 5.0, {}, TimeInForce::day, "ACC1"},
       Error::Cause::invalid},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto ack = submit(c.order);
    ASSERT_FALSE(ack);
    EXPECT_EQ(ack.error().cause(), c.cause) << ack.error().display();
  }
  EXPECT_TRUE(server_->requests().empty());
}

}  // namespace
}  // namespace halcyx::dxtrade
