// The client's cancel flag: a request that waits on a silent server ends soon after the flag is
// set (long before its own limits), and every later request fails at once without leaving.
#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "hostile_server.hpp"
#include "net/http.hpp"

namespace halcyx::net {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(HttpCancel, EndsAWaitingRequestAndRefusesLaterOnes) {
  auto server = hostile::Server::start([](hostile::Conn& conn) {
    if (conn.read_request()) conn.hold();  // never answers
  });
  ASSERT_TRUE(server);
  auto cancel = std::make_shared<std::atomic<bool>>(false);
  HttpClientOptions options;
  options.idle_timeout = 120s;
  options.cancel = cancel;
  const HttpClient client(options);

  std::optional<std::expected<HttpResponse, HttpError>> result;
  const auto started = Clock::now();
  std::thread request([&] { result = client.get(server->base_url() + "/slow", {}); });
  // The request is under way once the server has it.
  while (server->requests().empty() && Clock::now() - started < 10s) {
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_EQ(server->requests().size(), 1u);
  cancel->store(true);
  request.join();
  EXPECT_LT(Clock::now() - started, 30s);
  ASSERT_TRUE(result && !*result);
  EXPECT_EQ(result->error().kind, HttpError::Kind::Transport);
  EXPECT_TRUE(result->error().cancelled);
  EXPECT_TRUE(result->error().request_sent);

  auto later = client.get(server->base_url() + "/later", {});
  ASSERT_FALSE(later);
  EXPECT_TRUE(later.error().cancelled);
  EXPECT_FALSE(later.error().request_sent);
  EXPECT_EQ(server->requests().size(), 1u);
}

}  // namespace
}  // namespace halcyx::net
