// What long-running sessions need of the client: a close that ends every wait of every holder,
// waits that a stop request ends, and the time of the last bytes from the gateway.
#include <chrono>
#include <optional>
#include <stop_token>
#include <thread>

#include <tws/client.hpp>

#include <gtest/gtest.h>

#include "fake_gateway.hpp"
#include "server_messages.hpp"

namespace tws {
namespace {

using namespace std::chrono_literals;
using fake::FakeGateway;

// A gateway that sends nothing unasked (no farm notices after the handshake).
fake::GatewayScript quiet() {
  fake::GatewayScript s;
  s.farm_notices = false;
  return s;
}

TEST(ClientClose, EndsEveryWaitWhileOtherHoldersKeepTheClient) {
  FakeGateway gateway(quiet());
  auto client = Client::connect(gateway.address(), 11);
  ASSERT_TRUE(client) << client.error().message;
  std::shared_ptr<Client> other = *client;  // another holder keeps the object alive
  auto updates = (*client)->order_updates();
  ASSERT_TRUE(updates);
  std::optional<OrderUpdate> got;
  std::thread waiter([&] { got = updates->next(); });
  (*client)->close();
  waiter.join();  // the blocking wait returned: the subscription has ended
  EXPECT_FALSE(got);
  EXPECT_TRUE(updates->ended());
  EXPECT_FALSE(other->is_connected());
  auto later = other->positions();
  ASSERT_FALSE(later);
  EXPECT_EQ(later.error().kind, ErrorKind::not_connected);
  EXPECT_TRUE(gateway.wait_for_no_sessions());
  (*client)->close();  // twice is harmless
}

TEST(StreamStop, AStopRequestEndsTheWaitButNotTheStream) {
  FakeGateway gateway(quiet());
  auto client = Client::connect(gateway.address(), 12);
  ASSERT_TRUE(client) << client.error().message;
  auto updates = (*client)->order_updates();
  ASSERT_TRUE(updates);
  std::stop_source stop;
  std::optional<OrderUpdate> got;
  std::thread waiter(
      [&] { got = updates->next_until(std::chrono::steady_clock::now() + 1h, stop.get_token()); });
  stop.request_stop();
  waiter.join();
  EXPECT_FALSE(got);
  EXPECT_FALSE(updates->ended());
  // The stream still delivers.
  OrderStatus status;
  status.orderId = 3;
  status.status = "Submitted";
  gateway.broadcast(fake::order_status(status));
  auto next = updates->next(std::stop_source().get_token());
  ASSERT_TRUE(next);
  EXPECT_EQ(std::get<OrderStatus>(*next).orderId, 3);
}

TEST(ClientActivity, LastReceivedMovesWithTheGatewaysBytes) {
  FakeGateway gateway;
  auto client = Client::connect(gateway.address(), 13);
  ASSERT_TRUE(client) << client.error().message;
  const auto before = (*client)->last_received();
  EXPECT_LE(before, std::chrono::steady_clock::now());
  ASSERT_TRUE((*client)->current_time());
  EXPECT_GT((*client)->last_received(), before);
}

}  // namespace
}  // namespace tws
