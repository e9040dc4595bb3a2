// The fake server's own defaults and scripting, as the connector tests will rely on them.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "net/http.hpp"
#include "test_support.hpp"

namespace halcyx::net {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using testing::start_server;

// Runs the default routes in one sequence. The start page, login, account switch and settings save
// each succeed, and the order route has no default, so it answers 404. The recorder then shows
// what each request carried.
TEST(FakeDxTradeServer, ServesTheDxTradeDefaults) {
  auto server = start_server({.csrf_token = "tok-123"});
  ASSERT_TRUE(server);
  HttpClient client;
  const std::string base = server->base_url();

  auto page = client.get(base + "/", {});
  ASSERT_TRUE(page) << page.error().message;
  // The CSRF token given in the options is placed in the start page's meta tag, so a connector can
  // read it from there.
  EXPECT_THAT(page->body, HasSubstr(R"(<meta name="csrf" content="tok-123">)"));
  EXPECT_EQ(page->set_cookies().size(), 1u);

  auto login = client.post(base + "/api/auth/login", {}, R"({"password":"p","username":"u"})");
  ASSERT_TRUE(login) << login.error().message;
  EXPECT_EQ(login->body, R"({"loginInfoTO":{"successful":true}})");
  EXPECT_EQ(login->set_cookies().size(), 1u);

  EXPECT_TRUE(client.post(base + "/api/accounts/switch?accountId=A%201", {}, ""));
  EXPECT_TRUE(client.put(base + "/api/users/settings", {}, "{}"));
  auto missing = client.get(base + "/api/orders/single", {});
  ASSERT_FALSE(missing);
  // A non-2xx reply comes back as an error, but the error keeps the reply, so the status can still
  // be checked.
  EXPECT_EQ(missing.error().reply->status, 404);

  const auto switches = server->requests_to("/api/accounts/switch");
  ASSERT_EQ(switches.size(), 1u);
  // The recorded query value is kept exactly as sent, still percent-encoded.
  EXPECT_EQ(switches[0].query_param("accountId"), "A%201");
  EXPECT_EQ(server->requests_to("/api/auth/login").at(0).body,
            R"({"password":"p","username":"u"})");
}

// set_route installs a handler that builds the reply from the recorded request. After clear_route
// the path has no default, so the same post fails.
TEST(FakeDxTradeServer, RoutesReplaceDefaultsAndCanBeCleared) {
  auto server = start_server();
  ASSERT_TRUE(server);
  HttpClient client;
  server->set_route("POST", "/api/orders/single", [](const fake::RecordedRequest& r) {
    // Echoes the raw body, so a body of "1" gives {"echo":1}.
    return fake::FakeReply::json(R"({"echo":)" + r.body + "}");
  });
  auto placed = client.post(server->base_url() + "/api/orders/single", {}, "1");
  ASSERT_TRUE(placed);
  EXPECT_EQ(placed->body, R"({"echo":1})");
  server->clear_route("POST", "/api/orders/single");
  EXPECT_FALSE(client.post(server->base_url() + "/api/orders/single", {}, "1"));
}

TEST(FakeDxTradeServer, WaitingEndsOnTheConditionOrTheTimeOut) {
  auto server = start_server();
  ASSERT_TRUE(server);
  // No request has arrived yet, so the wait gives up after 50 ms and returns false.
  EXPECT_FALSE(server->wait_for_requests(1, 50ms));
  // push returns false while nobody is connected to receive it.
  EXPECT_FALSE(server->push("nobody listens"));
  // The request runs on another thread so that wait_for_requests, with its default limit, can see
  // it arrive while this thread blocks.
  std::thread client([&] { (void)HttpClient().get(server->base_url() + "/", {}); });
  EXPECT_TRUE(server->wait_for_requests(1));
  client.join();
}

}  // namespace
}  // namespace halcyx::net
