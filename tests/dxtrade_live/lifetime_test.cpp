// The push thread is owned: disconnect (and dropping the session or the stream) stops it at once,
// whatever the read time-out, and leaves no thread behind.
#include <chrono>
#include <memory>
#include <optional>

#include <gtest/gtest.h>

#include "live_support.hpp"

namespace halcyx::dxtrade {
namespace {

using namespace halcyx::dxtrade::dxtest;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Connect options whose push thread only a stop can wake.
ConnectOptions sleepy_options() {
  ConnectOptions options = fast_options();
  options.push.stream_read_timeout = 120s;
  return options;
}

TEST(PushLifetime, DisconnectStopsTheStreamAndLeavesNoThread) {
  auto server = paper_server();
  ASSERT_TRUE(server);
  const std::size_t before = live_threads();
  {
    auto session = connect_with(config_for(server->base_url()), sleepy_options());
    ASSERT_TRUE(session) << session.error().display();
    auto stream = std::move(*session->streamer).start();
    ASSERT_TRUE(stream) << stream.error().display();
    EXPECT_TRUE(stream->producer.owned());
    ASSERT_TRUE(server->push(positions_frame("ACC1", "AAPL")));
    ASSERT_TRUE(await_event(stream->events, is<event::Positions>()));

    const auto started = Clock::now();
    session->handle->disconnect();
    EXPECT_LT(Clock::now() - started, 30s);  // the 120 s read was cut short
    auto end = stream->events.recv_timeout(5s);
    ASSERT_FALSE(end);
    EXPECT_EQ(end.error(), RecvError::Disconnected);
    EXPECT_TRUE(eventually([&] { return live_threads() == before; }))
        << live_threads() << " threads, " << before << " before";
    session->handle->disconnect();  // twice is harmless
    // The session is closed: requests fail at once and say so.
    auto late = session->handle->search_symbol("AAPL");
    ASSERT_FALSE(late);
    EXPECT_EQ(late.error().cause(), Error::Cause::disconnected);
  }
  EXPECT_EQ(live_threads(), before);
}

TEST(PushLifetime, DroppingTheStreamOrTheSessionStopsTheThread) {
  auto server = paper_server();
  ASSERT_TRUE(server);
  const std::size_t before = live_threads();
  for (const bool drop_session_first : {false, true}) {
    SCOPED_TRACE(drop_session_first ? "session first" : "stream first");
    auto session = connect_with(config_for(server->base_url()), sleepy_options());
    ASSERT_TRUE(session) << session.error().display();
    auto stream = std::move(*session->streamer).start();
    ASSERT_TRUE(stream) << stream.error().display();
    std::optional<BrokerSession> held(std::move(*session));
    std::optional<EventStream> running(std::move(*stream));
    const auto started = Clock::now();
    if (drop_session_first) {
      held.reset();
      running.reset();
    } else {
      running.reset();
      held.reset();
    }
    EXPECT_LT(Clock::now() - started, 30s);
    EXPECT_EQ(live_threads(), before);
  }
  // A session whose stream never started closes without waiting.
  auto unstarted = connect_with(config_for(server->base_url()), sleepy_options());
  ASSERT_TRUE(unstarted);
  unstarted->handle->disconnect();
}

}  // namespace
}  // namespace halcyx::dxtrade
