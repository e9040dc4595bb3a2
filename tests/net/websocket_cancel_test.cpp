// Ending a WebSocket read from another thread: the read that waits returns Cancelled at once,
// whatever its time-out, and the connection is closed for good.
#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "net/websocket.hpp"
#include "test_support.hpp"

namespace halcyx::net {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::start_server;

std::expected<WsConnection, WsError> open_quiet_push(const fake::FakeDxTradeServer& server) {
  std::string url = server.base_url();
  url.replace(0, url.find("://"), url.starts_with("https") ? "wss" : "ws");
  WsOptions options;
  if (server.options().tls) options.extra_ca_file = server.ca_file();
  return WsConnection::open(url + "/client/connector",
                            {{"Host", url.substr(url.find("://") + 3)},
                             {"Connection", "Upgrade"},
                             {"Upgrade", "websocket"},
                             {"Sec-WebSocket-Version", "13"}},
                            options);
}

TEST(WebSocketCancel, WakesABlockedReadAtOnceAndClosesTheConnection) {
  for (const bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "wss" : "ws");
    auto server = start_server({.tls = tls});
    ASSERT_TRUE(server);
    auto opened = open_quiet_push(*server);
    ASSERT_TRUE(opened) << opened.error().message;
    WsCanceller canceller = opened->canceller();
    opened->set_read_timeout(120s);  // only a cancel can end this read in time

    std::optional<std::expected<WsMessage, WsError>> result;
    const auto started = Clock::now();
    std::thread reader([&] { result = opened->read(); });
    canceller.cancel();
    reader.join();
    EXPECT_LT(Clock::now() - started, 30s);
    ASSERT_TRUE(result.has_value());
    ASSERT_FALSE(*result);
    EXPECT_EQ(result->error().kind, WsError::Kind::Cancelled);

    EXPECT_FALSE(opened->is_open());
    auto again = opened->read();
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().kind, WsError::Kind::Cancelled);
    EXPECT_FALSE(opened->write_text("late"));
  }
}

TEST(WebSocketCancel, CancelBeforeTheReadAndAfterTheConnectionIsGone) {
  auto server = start_server();
  ASSERT_TRUE(server);
  server->set_default_push_script({.frames = {"waiting"}});  // there, but the cancel comes first
  auto opened = open_quiet_push(*server);
  ASSERT_TRUE(opened) << opened.error().message;
  WsCanceller canceller = opened->canceller();
  canceller.cancel();
  auto read = opened->read();
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().kind, WsError::Kind::Cancelled);

  { WsConnection gone = std::move(*opened); }
  canceller.cancel();  // outlives the connection harmlessly
  WsCanceller{}.cancel();
  EXPECT_FALSE(opened->is_open());
  opened->canceller().cancel();  // the moved-from connection gives an inert one
}

}  // namespace
}  // namespace halcyx::net
