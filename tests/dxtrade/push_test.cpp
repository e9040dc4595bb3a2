// The push thread: events in frame order, a Tick per read time-out, and its three ends (close
// message, dropped receiver, lost connection), each closing the channel.
#include <chrono>
#include <memory>
#include <string>
#include <variant>

#include <gtest/gtest.h>

#include "dx_fixtures.hpp"
#include "dxtrade/ws.hpp"
#include "fake_dxtrade.hpp"

namespace halcyx::dxtrade {
namespace {

using namespace halcyx::dxtrade::dxtest;
using std::chrono::milliseconds;

constexpr milliseconds kReadTimeout{200};

// A started push thread on a fresh connection to `server`.
struct Started {
  EventStream stream;
};

Started start_stream(fake::FakeDxTradeServer& server) {
  PushTimings timings;
  timings.main_wait = milliseconds(50);
  auto shaken = handshake_with(server.base_url(), "", timings, net::WsOptions{});
  EXPECT_TRUE(shaken) << shaken.error().display();
  std::unique_ptr<BrokerStreamer> streamer =
      std::make_unique<DxTradeStreamer>(std::move(shaken->connection), kReadTimeout);
  auto stream = std::move(*streamer).start();
  EXPECT_TRUE(stream) << stream.error().display();
  auto again = std::move(*streamer).start();
  EXPECT_FALSE(again);
  return Started{std::move(*stream)};
}

// Receives until something other than a Tick arrives (or the channel ends).
std::expected<BrokerEvent, RecvError> next_non_tick(EventReceiver& events) {
  for (;;) {
    auto event = events.recv_timeout(milliseconds(5'000));
    if (!event || !std::holds_alternative<event::Tick>(*event)) return event;
  }
}

TEST(PushThread, EventsInFrameOrderThenTicks) {
  auto server = start_server();
  ASSERT_TRUE(server);
  auto started = start_stream(*server);
  auto& events = started.stream.events;
  ASSERT_TRUE(server->push(positions_frame("ACC1", "AAPL") + user_settings_frame("ACC1")));
  auto first = next_non_tick(events);
  ASSERT_TRUE(first);
  EXPECT_TRUE(std::holds_alternative<event::Positions>(*first));
  auto second = events.recv_timeout(milliseconds(5'000));
  ASSERT_TRUE(second);
  EXPECT_TRUE(std::holds_alternative<event::UserSettings>(*second));

  // Silence: one Tick per read time-out, not a burst.
  auto previous = std::chrono::steady_clock::now();
  for (int i = 0; i < 3; ++i) {
    auto tick = events.recv_timeout(milliseconds(5'000));
    ASSERT_TRUE(tick);
    EXPECT_TRUE(std::holds_alternative<event::Tick>(*tick));
    const auto now = std::chrono::steady_clock::now();
    EXPECT_GE(now - previous, kReadTimeout - milliseconds(50));
    previous = now;
  }
}

TEST(PushThread, EndsOnCloseMessageAndOnLostConnection) {
  for (const bool drop : {false, true}) {
    SCOPED_TRACE(drop ? "lost connection" : "close message");
    auto server = start_server();
    ASSERT_TRUE(server);
    auto started = start_stream(*server);
    ASSERT_TRUE(server->push(positions_frame("ACC1", "AAPL")));
    ASSERT_TRUE(next_non_tick(started.stream.events));
    ASSERT_TRUE(drop ? server->drop_push() : server->close_push());
    auto end = next_non_tick(started.stream.events);
    ASSERT_FALSE(end);
    EXPECT_EQ(end.error(), RecvError::Disconnected);
    started.stream.producer.join();
  }
}

TEST(PushThread, DroppedReceiverEndsTheThreadWithACloseFrame) {
  auto server = start_server();
  ASSERT_TRUE(server);
  auto started = start_stream(*server);
  { EventReceiver gone = std::move(started.stream.events); }
  // The next Tick fails to send; the thread closes the connection without a status code.
  ASSERT_TRUE(server->wait_until([&] {
    for (const auto& m : server->client_messages()) {
      if (m.kind == fake::ClientMessage::Kind::Close) return !m.close_has_code;
    }
    return false;
  }));
  started.stream.producer.join();
}

}  // namespace
}  // namespace halcyx::dxtrade
