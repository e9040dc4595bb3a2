// The stream threads' lifetime and the link: owned threads, a quiet shutdown, and reconnection
// against the fake gateway (drops, refused client ids, the gateway's own link notices, a silent
// socket).
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <tws/requests.hpp>

#include <gtest/gtest.h>

#include "server_messages.hpp"
#include "support.hpp"

namespace halcyx::ibkr {
namespace {

using namespace testing;
using tws::fake::FakeGateway;
using tws::fake::GatewayScript;
using tws::fake::HandshakeMode;

constexpr StreamTimings kFast{300ms, 20ms, 10ms};
const StreamOptions kReconnect{true, BackoffPolicy{20ms, 200ms, 0.0}};

// Threads of this process by name: the connector's and the TWS client's reader.
int named_threads() {
  int n = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    n += name.starts_with("ibkr-") || name == "tws-reader" ? 1 : 0;
  }
  return n;
}

// Waits until the count of named threads is `n` (threads name themselves once running).
bool named_threads_reach(int n) {
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (named_threads() != n) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

struct Started {
  BrokerSession session;
  EventStream stream;
  IbkrHandle* handle = nullptr;
};

Started start(const FakeGateway& gateway, const StreamOptions& options,
              const StreamTimings& timings = kFast) {
  auto session = connect(settings_for(gateway), timings);
  EXPECT_TRUE(session) << session.error().display();
  auto stream = std::move(*session->streamer).start_with(options);
  EXPECT_TRUE(stream) << stream.error().display();
  auto* handle = dynamic_cast<IbkrHandle*>(session->handle.get());
  return Started{std::move(*session), std::move(*stream), handle};
}

// Every event up to the first one that satisfies `last` (included); empty on time-out.
template <class Last>
std::vector<BrokerEvent> events_until(EventReceiver& events, Last last,
                                      std::chrono::milliseconds timeout = 5s) {
  std::vector<BrokerEvent> seen;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    auto got = events.recv_timeout(std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now()));
    if (!got) break;
    seen.push_back(std::move(*got));
    if (last(seen.back())) return seen;
  }
  ADD_FAILURE() << "the awaited event did not come; " << seen.size() << " events before";
  return {};
}

auto link_is(event::LinkStatus status) {
  return [status](const BrokerEvent& e) {
    const auto* link = std::get_if<event::LinkState>(&e);
    return link != nullptr && link->status == status;
  };
}

template <class E>
std::vector<E> only(const std::vector<BrokerEvent>& events) {
  std::vector<E> out;
  for (const BrokerEvent& e : events) {
    if (const auto* x = std::get_if<E>(&e)) out.push_back(*x);
  }
  return out;
}

std::vector<std::string> symbols(const std::vector<Position>& positions) {
  std::vector<std::string> out;
  for (const Position& p : positions) out.push_back(p.symbol.value_or("?"));
  return out;
}

std::vector<std::string> order_ids(const std::vector<Order>& orders) {
  std::vector<std::string> out;
  for (const Order& o : orders) out.push_back(o.orderId.value_or("?"));
  return out;
}

TEST(IbkrThreads, DisconnectStopsAndJoinsEveryThreadAtOnce) {
  FakeGateway gateway(paper_script());
  const int before = named_threads();
  Started s = start(gateway, {}, StreamTimings{});  // the product's 10 s poll period
  // Polling, orders, P&L, market data, the client's reader.
  ASSERT_TRUE(named_threads_reach(before + 5)) << named_threads();
  LineWatch lines;
  const auto begin = std::chrono::steady_clock::now();
  s.handle->disconnect();
  // One stop request ends every wait: no thread sleeps out its period.
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 5s);
  for (const char* line : {"[ibkr] disconnect: setting shutdown flag",
                           "[ibkr] disconnect: client dropped, subscriptions will unblock",
                           "[ibkr] order stream thread exited", "[ibkr] P&L stream thread exited",
                           "[ibkr] market data thread exited",
                           "[ibkr] position polling thread exited"}) {
    EXPECT_EQ(lines.count(line), 1u) << line << " in:\n" << lines.text();
  }
  s.stream.producer.join();
  EXPECT_EQ(named_threads(), before);
  // Without reconnection no link event is ever sent.
  while (auto got = s.stream.events.try_recv()) {
    EXPECT_FALSE(std::holds_alternative<event::LinkState>(*got));
  }
  EXPECT_TRUE(gateway.wait_for_no_sessions());
}

// What the report commands and the history probe do at their end: drop the stream, then the
// session. Nothing may be written then, and nothing may keep running.
TEST(IbkrThreads, DroppingStreamAndSessionIsQuiet) {
  FakeGateway gateway(paper_script());
  const int before = named_threads();
  LineWatch lines;
  {
    auto session = connect(settings_for(gateway), StreamTimings{});
    ASSERT_TRUE(session) << session.error().display();
    auto stream = std::move(*session->streamer).start();
    ASSERT_TRUE(stream);
    const auto begin = std::chrono::steady_clock::now();
    { EventStream gone = std::move(*stream); }
    session->streamer.reset();
    *session = BrokerSession{};
    EXPECT_LT(std::chrono::steady_clock::now() - begin, 5s);  // not the 10 s poll period
  }
  EXPECT_EQ(named_threads(), before);
  for (const std::string& line : lines.lines()) {
    EXPECT_TRUE(line.starts_with("[ibkr] connect")) << line;  // connecting / connected only
  }
  EXPECT_TRUE(gateway.wait_for_no_sessions());
}

TEST(IbkrLink, DropReconnectsWithFreshSnapshotsAndReopenedStreams) {
  FakeGateway gateway(paper_script());
  Started s = start(gateway, kReconnect);
  auto first = s.stream.events.recv_timeout(5s);
  ASSERT_TRUE(first);
  EXPECT_EQ(std::get<event::LinkState>(*first), event::LinkState{});  // up, right after start
  // The first connection's P&L request is written at connect; let the gateway read it before
  // the drop so each connection's request is on record.
  ASSERT_TRUE(gateway.wait_for_request(tws::out::kReqPnL, 1));

  gateway.update_script([](GatewayScript& g) {
    g.positions = {make_position("DU1234567", 208813719, "GOOG", "5", 170.0)};
    g.open_orders = {{make_open_order(5, "GOOG", "Submitted"), make_status(5, "Submitted")}};
  });
  const auto dropped_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                              std::chrono::system_clock::now().time_since_epoch())
                              .count();
  gateway.close_sessions();
  const auto seen = events_until(s.stream.events, link_is(event::LinkStatus::up));
  ASSERT_FALSE(seen.empty());

  const auto links = only<event::LinkState>(seen);
  ASSERT_GE(links.size(), 2u);
  const event::LinkState& lost = links.front();
  EXPECT_EQ(lost.status, event::LinkStatus::reconnecting);
  EXPECT_EQ(lost.attempt, 1);
  EXPECT_EQ(lost.reason, "connection to TWS/Gateway lost");
  ASSERT_TRUE(lost.nextTryMs && lost.staleSinceMs);
  EXPECT_GE(*lost.staleSinceMs, dropped_ms);
  EXPECT_GE(*lost.nextTryMs, *lost.staleSinceMs);
  EXPECT_EQ(links.back(), event::LinkState{});

  // The state is replaced by the new connection's answers; no empty list on the way.
  const auto positions = only<event::Positions>(seen);
  ASSERT_FALSE(positions.empty());
  for (const auto& p : positions) EXPECT_FALSE(p.positions.empty());
  EXPECT_EQ(symbols(positions.back().positions), std::vector<std::string>{"GOOG"});
  const auto orders = only<event::Orders>(seen);
  ASSERT_FALSE(orders.empty());
  EXPECT_EQ(order_ids(orders.back().orders), std::vector<std::string>{"5"});

  // The next client id, and the P&L and order streams open on the new connection.
  const auto starts = gateway.requests_with_id(tws::out::kStartApi);
  ASSERT_EQ(starts.size(), 2u);
  EXPECT_EQ(std::stoll(starts[1].fields.at(2)), std::stoll(starts[0].fields.at(2)) + 1);
  // `up` comes once the request is written; the gateway may not have read it yet.
  ASSERT_TRUE(gateway.wait_for_request(tws::out::kReqPnL, 2));
  const auto pnl = gateway.requests_with_id(tws::out::kReqPnL);
  ASSERT_EQ(pnl.size(), 2u);
  EXPECT_EQ(pnl[1].session, 2);
  tws::Pnl update;
  update.dailyPnL = 3.0;
  gateway.broadcast(tws::fake::pnl(std::stoll(pnl[1].fields.at(1)), update));
  auto metrics = next_event<event::AccountMetrics>(s.stream.events);
  ASSERT_TRUE(metrics);
  EXPECT_EQ(metrics->metrics.dayNetPl, 3.0);
  gateway.broadcast(tws::fake::open_order(make_open_order(9, "IBM", "Submitted")));
  auto later = next_event<event::Orders>(s.stream.events);
  ASSERT_TRUE(later);
  EXPECT_EQ(order_ids(later->orders), (std::vector<std::string>{"5", "9"}));
  // Orders are never sent again on a new connection.
  EXPECT_TRUE(gateway.requests_with_id(tws::out::kPlaceOrder).empty());

  s.handle->disconnect();
  s.stream.producer.join();
}

// A gateway that hangs up on new connections for a while: each failed attempt waits longer,
// and the state keeps its last values (no positions event at all) until a connection is up.
TEST(IbkrLink, FailedAttemptsBackOffAndSendNoPositions) {
  FakeGateway gateway(paper_script());
  const StreamOptions options{true, BackoffPolicy{20ms, 60ms, 0.0}};
  Started s = start(gateway, options);
  gateway.update_script([](GatewayScript& g) { g.handshake = HandshakeMode::close_at_once; });
  gateway.close_sessions();
  const auto refused = events_until(s.stream.events, [](const BrokerEvent& e) {
    const auto* link = std::get_if<event::LinkState>(&e);
    return link != nullptr && link->attempt == 3;
  });
  gateway.update_script([](GatewayScript& g) { g.handshake = HandshakeMode::accept; });
  const auto back = events_until(s.stream.events, link_is(event::LinkStatus::up));
  auto links = only<event::LinkState>(refused);
  ASSERT_GE(links.size(), 4u);  // up, then attempts 1, 2, 3
  links.erase(links.begin());
  for (std::size_t i = 0; i < links.size(); ++i) {
    EXPECT_EQ(links[i].status, event::LinkStatus::reconnecting);
    EXPECT_EQ(links[i].attempt, static_cast<int>(i) + 1);
    EXPECT_EQ(links[i].staleSinceMs, links[0].staleSinceMs);  // stale since the first loss
  }
  EXPECT_NE(links[1].reason.find("Failed to connect to TWS/Gateway"), std::string::npos)
      << links[1].reason;
  // Waits of 20, 40, then 60 ms (the cap).
  EXPECT_GE(*links[1].nextTryMs - *links[0].nextTryMs, 40);
  EXPECT_GE(*links[2].nextTryMs - *links[1].nextTryMs, 60);
  EXPECT_TRUE(only<event::Positions>(refused).empty());
  const auto positions = only<event::Positions>(back);
  ASSERT_FALSE(positions.empty());
  EXPECT_EQ(positions.front().positions.size(), 2u);
  s.handle->disconnect();
  s.stream.producer.join();
}

TEST(IbkrLink, RefusedClientIdThreeTimesIsDown) {
  FakeGateway gateway(paper_script());
  Started s = start(gateway, kReconnect);
  gateway.update_script([](GatewayScript& g) { g.handshake = HandshakeMode::reject_client_id; });
  gateway.close_sessions();
  const auto seen = events_until(s.stream.events, link_is(event::LinkStatus::down));
  const auto links = only<event::LinkState>(seen);
  ASSERT_EQ(links.size(), 5u);  // up, three attempts, down
  for (int attempt = 1; attempt <= 3; ++attempt) {
    EXPECT_EQ(links[attempt].status, event::LinkStatus::reconnecting);
    EXPECT_EQ(links[attempt].attempt, attempt);
  }
  EXPECT_NE(links[4].reason.find("326"), std::string::npos) << links[4].reason;
  EXPECT_TRUE(links[4].staleSinceMs.has_value());
  // No more tries: the threads end and the channel closes.
  RecvError end = RecvError::Empty;
  while (true) {
    auto got = s.stream.events.recv_timeout(5s);
    if (!got) {
      end = got.error();
      break;
    }
  }
  EXPECT_EQ(end, RecvError::Disconnected);
  const auto starts = gateway.requests_with_id(tws::out::kStartApi);
  ASSERT_EQ(starts.size(), 4u);
  for (std::size_t i = 1; i < starts.size(); ++i) {
    EXPECT_EQ(std::stoll(starts[i].fields.at(2)), std::stoll(starts[i - 1].fields.at(2)) + 1);
  }
}

TEST(IbkrLink, AccountNoLongerManagedIsDownAtOnce) {
  FakeGateway gateway(paper_script());
  Started s = start(gateway, kReconnect);
  gateway.update_script([](GatewayScript& g) { g.accounts = {"DU7654321"}; });
  gateway.close_sessions();
  const auto seen = events_until(s.stream.events, link_is(event::LinkStatus::down));
  const auto links = only<event::LinkState>(seen);
  ASSERT_EQ(links.size(), 3u);  // up, one attempt, down
  EXPECT_NE(links[2].reason.find("DU1234567"), std::string::npos) << links[2].reason;
  EXPECT_EQ(gateway.requests_with_id(tws::out::kStartApi).size(), 2u);
}

// The gateway's own link to IB: 1100 lost, 1102 back with data kept, 1101 back with data lost.
TEST(IbkrLink, GatewayNoticesKeepTheSocket) {
  FakeGateway gateway(paper_script());
  Started s = start(gateway, kReconnect, StreamTimings{10s, 1s, 100ms});
  const auto notice = [&](int code) {
    gateway.broadcast(tws::fake::error_message(-1, code, "Connectivity notice"));
  };
  notice(1100);
  auto lost = next_event<event::LinkState>(s.stream.events);
  ASSERT_TRUE(lost);
  ASSERT_EQ(lost->status, event::LinkStatus::up);  // the one after start
  lost = next_event<event::LinkState>(s.stream.events);
  ASSERT_TRUE(lost);
  EXPECT_EQ(lost->status, event::LinkStatus::reconnecting);
  EXPECT_EQ(lost->reason, "1100 Connectivity notice");
  EXPECT_TRUE(lost->staleSinceMs.has_value());
  notice(1102);
  auto back = next_event<event::LinkState>(s.stream.events);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, event::LinkState{});

  gateway.update_script([](GatewayScript& g) {
    g.positions.clear();
    g.open_orders.clear();
  });
  notice(1100);
  notice(1101);
  const auto seen = events_until(s.stream.events, link_is(event::LinkStatus::up));
  // After a successful request an empty list is the truth, and it replaces the state.
  const auto positions = only<event::Positions>(seen);
  ASSERT_EQ(positions.size(), 1u);
  EXPECT_TRUE(positions[0].positions.empty());
  const auto orders = only<event::Orders>(seen);
  ASSERT_EQ(orders.size(), 1u);
  EXPECT_TRUE(orders[0].orders.empty());
  EXPECT_EQ(gateway.requests_with_id(tws::out::kStartApi).size(), 1u);
  EXPECT_EQ(gateway.live_sessions(), 1u);

  s.handle->disconnect();
  s.stream.producer.join();
}

// A socket that stays open but says nothing is probed; no answer counts as a lost socket.
TEST(IbkrLink, SilentSocketIsProbedAndReplaced) {
  GatewayScript script = paper_script();
  script.farm_notices = false;
  script.on_request = [](tws::fake::Session& session, const tws::fake::Request& r) {
    return r.msg_id() == tws::out::kReqCurrentTime && session.id() == 1;  // never answered
  };
  FakeGateway gateway(script);
  StreamTimings timings{10s, 1s, 100ms};
  timings.silence = 100ms;
  timings.probe_answer = 150ms;
  Started s = start(gateway, kReconnect, timings);
  const auto seen = events_until(s.stream.events, [&](const BrokerEvent& e) {
    return link_is(event::LinkStatus::up)(e) &&
           gateway.requests_with_id(tws::out::kStartApi).size() == 2;
  });
  const auto links = only<event::LinkState>(seen);
  ASSERT_GE(links.size(), 3u);
  EXPECT_EQ(links[1].reason, "no answer from TWS/Gateway within 0.15 s");
  ASSERT_TRUE(gateway.wait_for_request(tws::out::kReqCurrentTime, 2));  // the new one is probed too
  s.handle->disconnect();
  s.stream.producer.join();
}

}  // namespace
}  // namespace halcyx::ibkr
