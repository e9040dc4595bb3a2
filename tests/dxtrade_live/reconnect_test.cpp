// Reconnection of a long-running session: a lost push channel comes back with a new login, the
// new channel's snapshot replaces the state and the subscriptions are sent again; what no retry
// can fix ends the link for good after one try.
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "live_support.hpp"

namespace halcyx::dxtrade {
namespace {

using namespace halcyx::dxtrade::dxtest;
using namespace std::chrono_literals;
using event::LinkStatus;
using fake::FakeReply;

// Retries start after 10 ms and wait at most 40 ms, so several attempts fit into one 5 s wait.
StreamOptions reconnecting() {
  StreamOptions options;
  options.reconnect = true;
  options.backoff.first = 10ms;
  options.backoff.cap = 40ms;
  return options;
}

// Predicate that matches only a LinkState carrying the given status.
std::function<bool(const BrokerEvent&)> link_is(LinkStatus status) {
  return [status](const BrokerEvent& e) {
    const auto* link = std::get_if<event::LinkState>(&e);
    return link != nullptr && link->status == status;
  };
}

// The position symbol marks which channel's snapshot a mirror holds, since each channel can be
// scripted with a different one.
std::string frames_with(std::string_view position_symbol) {
  return accounts_frame("ACC1") + user_settings_frame("ACC1") +
         positions_frame("ACC1", position_symbol);
}

// Connects to `server` and starts the stream with reconnection on; the first event is `up`.
struct Live {
  BrokerSession session;
  EventStream stream;
  AppState mirror;  // what a front end holds: the session's state with every event applied

  // Takes events, applying each to the mirror, until one satisfies `match`.
  std::optional<BrokerEvent> until(const std::function<bool(const BrokerEvent&)>& match) {
    // The mirror applies every event, the matching one included, before the check. So on return it
    // reflects everything taken so far.
    return await_event(stream.events, [&](const BrokerEvent& e) {
      mirror.apply(e);
      return match(e);
    });
  }
};

// The checks here use EXPECT, because gtest's ASSERT only works in functions returning void. A
// failure yields nullopt, which the caller's ASSERT_TRUE then stops on.
std::optional<Live> go_live(fake::FakeDxTradeServer& server) {
  auto session = connect_with(config_for(server.base_url()), fast_options());
  EXPECT_TRUE(session) << session.error().display();
  if (!session) return std::nullopt;
  auto stream = std::move(*session->streamer).start_with(reconnecting());
  EXPECT_TRUE(stream) << stream.error().display();
  if (!stream) return std::nullopt;
  Live live{std::move(*session), std::move(*stream), {}};
  // The mirror starts from the state the connect step read, so the streamed events apply on top of
  // it.
  live.mirror = live.session.state;
  // The first event must equal a default-constructed LinkState. Anything else is reported, but the
  // Live value is still returned.
  auto first = live.stream.events.recv_timeout(5s);
  EXPECT_TRUE(first && *first == BrokerEvent(event::LinkState{}));
  return live;
}

TEST(Reconnect, LostChannelComesBackWithFreshStateAndSubscriptions) {
  auto server = start_server();
  ASSERT_TRUE(server);
  server->set_default_push_script({.frames = {frames_with("AAPL")}});
  // Threads are counted before the session starts, so the final check shows every thread it
  // started has ended.
  const std::size_t threads_before = live_threads();
  auto live = go_live(*server);
  ASSERT_TRUE(live);
  // The first channel's snapshot holds the single AAPL position.
  ASSERT_EQ(live->mirror.positions.size(), 1u);
  ASSERT_TRUE(live->session.handle->subscribe_quotes({"AAPL", "MSFT"}));
  ASSERT_TRUE(live->session.handle->subscribe_depth({"MSFT", "IBM"}, {}));
  // IBM depth is removed again, so only MSFT depth is held. IBM still has a time-and-sale
  // subscription.
  ASSERT_TRUE(live->session.handle->subscribe_depth({}, {"IBM"}));
  ASSERT_TRUE(live->session.handle->subscribe_timeandsale({"IBM"}, {}));
  const auto sent_before = server->requests().size();

  // The next channel knows another position and no working orders.
  server->set_default_push_script({.frames = {frames_with("TSLA")}});
  ASSERT_TRUE(server->drop_push());

  // The loss is reported as `reconnecting`, with the attempt number, the time of the next try,
  // when the data went stale and the cause.
  auto lost = live->until(link_is(LinkStatus::reconnecting));
  ASSERT_TRUE(lost);
  const auto& link = std::get<event::LinkState>(*lost);
  EXPECT_EQ(link.attempt, 1);
  EXPECT_TRUE(link.nextTryMs.has_value());
  EXPECT_TRUE(link.staleSinceMs.has_value());
  EXPECT_NE(link.reason.find("push channel lost"), std::string::npos) << link.reason;
  EXPECT_FALSE(live->mirror.link_up());

  ASSERT_TRUE(live->until(link_is(LinkStatus::up)));
  EXPECT_TRUE(live->mirror.link_up());
  // The new snapshot replaces the old state rather than merging with it: AAPL is gone, TSLA is the
  // only position and no orders remain.
  ASSERT_EQ(live->mirror.positions.size(), 1u);
  EXPECT_EQ(live->mirror.positions[0].symbol, "TSLA");
  EXPECT_TRUE(live->mirror.orders.empty());
  // Two push connections were opened: the first one and the one made by the reconnection.
  EXPECT_EQ(server->push_connection_count(), 2u);

  // Logged in again and subscribed again, with the new session's cookies.
  const auto all = server->requests();
  // The iterator offset has to be signed, hence the cast from the size_t count.
  const std::vector<fake::RecordedRequest> after(all.begin() + static_cast<long>(sent_before),
                                                 all.end());
  std::vector<std::string> paths;
  for (const auto& r : after) paths.push_back(r.method + " " + r.path);
  const auto count = [&](const std::string& path) {
    return std::count(paths.begin(), paths.end(), path);
  };
  // Exactly one full login sequence ran after the drop: page fetch, login and account switch.
  EXPECT_EQ(count("GET /"), 1);
  EXPECT_EQ(count("POST /api/auth/login"), 1);
  EXPECT_EQ(count("POST /api/accounts/switch"), 1);
  EXPECT_EQ(count("PUT /api/marketdata"), 1);
  EXPECT_EQ(count("PUT /api/marketdepth"), 1);
  EXPECT_EQ(count("PUT /api/timeandsale"), 1);
  for (const auto& r : after) {
    // The depth resend carries MSFT but not IBM, because IBM's depth was removed before the drop.
    // IBM still appears in the time-and-sale resend below.
    if (r.path == "/api/marketdepth") {
      EXPECT_NE(r.body.find("MSFT"), std::string::npos) << r.body;
      EXPECT_EQ(r.body.find("IBM"), std::string::npos) << r.body;
    }
    if (r.path == "/api/marketdata") {
      EXPECT_NE(r.body.find("AAPL"), std::string::npos);
    }
    if (r.path == "/api/timeandsale") {
      EXPECT_NE(r.body.find("IBM"), std::string::npos);
    }
  }

  // The new channel carries the stream on.
  ASSERT_TRUE(server->push(positions_frame("ACC1", "NVDA")));
  ASSERT_TRUE(live->until(is<event::Positions>()));
  // A positions frame on the new channel replaces the mirror's positions, so NVDA is now first.
  EXPECT_EQ(live->mirror.positions.at(0).symbol, "NVDA");

  live->session.handle->disconnect();
  // The count is polled for up to 5 s, because threads may still be ending right after disconnect
  // returns.
  EXPECT_TRUE(eventually([&] { return live_threads() == threads_before; }));
}

TEST(Reconnect, WhatNoRetryFixesEndsTheLinkAfterOneTry) {
  struct Case {
    std::string name;
    std::function<void(fake::FakeDxTradeServer&)> refuse;
    std::string reason;
  };
  // Each refusal is set after the first login has already succeeded, so only the reconnection
  // attempt meets it. `reason` is a substring expected in the `down` reason.
  const std::vector<Case> cases = {
      {"login refused",
       [](auto& s) {
         s.set_reply("POST", "/api/auth/login",
                     FakeReply::json(R"({"loginInfoTO":{"successful":false}})"));
       },
       "login failed"},
      {"login 401",
       [](auto& s) { s.set_reply("POST", "/api/auth/login", FakeReply::json("{}", 401)); },
       "HTTP 401"},
      {"live account now",
       [](auto& s) { s.set_default_push_script({.frames = {accounts_frame("ACC1", "false")}}); },
       "live account guard"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new server per case keeps replies and request counts from carrying over between cases.
    auto server = paper_server();
    ASSERT_TRUE(server);
    auto live = go_live(*server);
    ASSERT_TRUE(live);
    c.refuse(*server);
    ASSERT_TRUE(server->drop_push());
    auto down = live->until(link_is(LinkStatus::down));
    ASSERT_TRUE(down);
    EXPECT_NE(std::get<event::LinkState>(*down).reason.find(c.reason), std::string::npos)
        << std::get<event::LinkState>(*down).reason;
    // No further try: the thread is done and the channel ends.
    auto end = live->stream.events.recv_timeout(5s);
    // After `down`, no more events come and the receiver reports Disconnected, so no further
    // attempt is scheduled.
    ASSERT_FALSE(end);
    EXPECT_EQ(end.error(), RecvError::Disconnected);
    // Two logins: the first connect and the single failed retry.
    EXPECT_EQ(server->requests_to("/api/auth/login").size(), 2u);
  }
}

TEST(Reconnect, BusyServerIsTriedAgain) {
  auto server = paper_server();
  ASSERT_TRUE(server);
  auto live = go_live(*server);
  ASSERT_TRUE(live);
  server->set_reply("GET", "/", FakeReply::text("busy", 503));
  ASSERT_TRUE(server->drop_push());
  // Waiting for attempt 2 shows that the 503 reply ended attempt 1 without ending the link, and
  // that another try was scheduled.
  auto second = live->until([](const BrokerEvent& e) {
    const auto* link = std::get_if<event::LinkState>(&e);
    return link != nullptr && link->status == LinkStatus::reconnecting && link->attempt == 2;
  });
  ASSERT_TRUE(second);
  EXPECT_NE(std::get<event::LinkState>(*second).reason.find("HTTP 503"), std::string::npos);
  // With the route cleared, the next try succeeds.
  server->clear_route("GET", "/");
  ASSERT_TRUE(live->until(link_is(LinkStatus::up)));
  // At least three page fetches: the first connect, the refused one or more, and the one that
  // succeeded.
  EXPECT_GE(server->requests_to("/").size(), 3u);
}

TEST(Reconnect, StopWhileWaitingToTryAgain) {
  auto server = paper_server();
  ASSERT_TRUE(server);
  const std::size_t threads_before = live_threads();
  auto session = connect_with(config_for(server->base_url()), fast_options());
  ASSERT_TRUE(session);
  StreamOptions options = reconnecting();
  // This wait is far longer than the 5 s allowed for the threads to end. A passing check therefore
  // means disconnect cut the wait short.
  options.backoff.first = 120s;  // only a stop ends this wait
  auto stream = std::move(*session->streamer).start_with(options);
  ASSERT_TRUE(stream);
  ASSERT_TRUE(server->drop_push());
  ASSERT_TRUE(await_event(stream->events, link_is(LinkStatus::reconnecting)));
  session->handle->disconnect();
  EXPECT_TRUE(eventually([&] { return live_threads() == threads_before; }));
}

TEST(Reconnect, OnlyAskedForItReconnects) {
  auto server = paper_server();
  ASSERT_TRUE(server);
  auto session = connect_with(config_for(server->base_url()), fast_options());
  ASSERT_TRUE(session);
  auto stream = std::move(*session->streamer).start();
  ASSERT_TRUE(stream);
  ASSERT_TRUE(server->drop_push());
  // Without the reconnect option, a drop only ends the channel. No LinkState of any kind is ever
  // sent, and the receiver ends with Disconnected.
  for (;;) {
    auto event = stream->events.recv_timeout(5s);
    if (!event) {
      EXPECT_EQ(event.error(), RecvError::Disconnected);
      break;
    }
    EXPECT_FALSE(std::holds_alternative<event::LinkState>(*event));
  }
  // No second login was made.
  EXPECT_EQ(server->requests_to("/api/auth/login").size(), 1u);

  // A streamer that was handed a bare channel cannot log in again.
  PushTimings timings;
  timings.main_wait = 50ms;
  auto shaken = handshake_with(server->base_url(), "", timings, net::WsOptions{});
  ASSERT_TRUE(shaken);
  // A streamer built from a connection alone refuses reconnection at start, with
  // Cause::unsupported, rather than failing later.
  auto refused = DxTradeStreamer(std::move(shaken->connection)).start_with(reconnecting());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().cause(), Error::Cause::unsupported);
}

}  // namespace
}  // namespace halcyx::dxtrade
