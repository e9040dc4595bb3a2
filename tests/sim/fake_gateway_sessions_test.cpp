// The fake gateway's abilities for simulators: sending to one session and hearing when a session
// has ended.
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <variant>
#include <vector>

#include <tws/client.hpp>
#include <tws/requests.hpp>

#include <gtest/gtest.h>

#include "fake_gateway.hpp"
#include "server_messages.hpp"

namespace tws::fake {
namespace {

using namespace std::chrono_literals;

// on_session_end is called with the number of a session that has ended. The vector is guarded by
// the mutex and signalled through the condition variable because the test reads it while waiting
// for the close.
TEST(FakeGatewaySessions, SendsToOneSessionAndReportsItsEnd) {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<int> ended;
  GatewayScript script;
  script.on_session_end = [&](int session) {
    {
      std::lock_guard lock(mutex);
      ended.push_back(session);
    }
    changed.notify_all();
  };
  FakeGateway gateway(script);
  auto first = Client::connect(gateway.address(), 1);
  auto second = Client::connect(gateway.address(), 2);
  ASSERT_TRUE(first && second);
  auto first_pnl = (*first)->pnl("DU1234567", "");
  auto second_pnl = (*second)->pnl("DU1234567", "");
  ASSERT_TRUE(first_pnl && second_pnl);
  ASSERT_TRUE(gateway.wait_for_request(out::kReqPnL, 2));
  // Each session gets only what was sent to it, under the request id it used.
  std::int64_t req_ids[3] = {0, 0, 0};
  for (const auto& r : gateway.requests_with_id(out::kReqPnL)) {
    req_ids[r.session] = std::stoll(r.fields.at(1));
  }
  Pnl update;
  update.dailyPnL = 12.5;
  // send_to addresses one session, and each value must come back only on that session's
  // subscription.
  EXPECT_TRUE(gateway.send_to(1, pnl(req_ids[1], update)));
  Pnl other;
  other.dailyPnL = 7;
  EXPECT_TRUE(gateway.send_to(2, pnl(req_ids[2], other)));
  const auto got = first_pnl->next_for(5s);
  ASSERT_TRUE(got);
  EXPECT_EQ(std::get<Pnl>(*got).dailyPnL, 12.5);
  const auto got_other = second_pnl->next_for(5s);
  ASSERT_TRUE(got_other);
  EXPECT_EQ(std::get<Pnl>(*got_other).dailyPnL, 7);

  (*first)->close();
  std::unique_lock lock(mutex);
  // Waits up to 5s for the close to be reported, and only session 1 may have ended.
  ASSERT_TRUE(changed.wait_for(lock, 5s, [&] { return !ended.empty(); }));
  EXPECT_EQ(ended, std::vector<int>{1});
  lock.unlock();
  // send_to returns false for an ended session and for a number never assigned, while session 2
  // still takes messages.
  EXPECT_FALSE(gateway.send_to(1, pnl(req_ids[1], update)));
  EXPECT_FALSE(gateway.send_to(7, pnl(req_ids[1], update)));  // never was
  EXPECT_TRUE(gateway.send_to(2, pnl(req_ids[2], update)));
}

}  // namespace
}  // namespace tws::fake
