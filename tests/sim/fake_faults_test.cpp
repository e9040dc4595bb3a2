// The fault switches of the in-process fakes, seen by the project's own clients.
#include <chrono>
#include <future>
#include <memory>
#include <string>

#include <tws/client.hpp>
#include <tws/requests.hpp>

#include <gtest/gtest.h>

#include "fake_dxtrade.hpp"
#include "fake_gateway.hpp"
#include "net/http.hpp"
#include "net/websocket.hpp"

namespace halcyx::sim {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using fake::FakeDxTradeServer;
using tws::fake::FakeGateway;

// Upper bound handed to every blocking wait and request timeout in these tests.
constexpr auto kWait = 5s;
// Long enough that a fault which fires at once is caught, short enough for a quick test.
constexpr auto kDelay = 300ms;

// Connects a project client to the gateway's port under the given client id; the stall test lowers
// handshake_timeout so that a handshake with no answer ends quickly as a time-out.
std::expected<std::shared_ptr<tws::Client>, tws::Error> connect(
    const FakeGateway& gateway, std::int64_t client_id,
    std::chrono::milliseconds handshake_timeout = 10s) {
  tws::ConnectOptions options;
  options.port = gateway.port();
  options.client_id = client_id;
  options.handshake_timeout = handshake_timeout;
  return tws::Client::connect(options);
}

// drop_connections cuts every live session at once. drop_connections_after schedules a single cut,
// and a second call replaces the pending one, so scheduling 1h and then kDelay fires after about
// kDelay. Once the cut has fired, the gateway takes new connections again.
TEST(FakeGatewayFaults, DropsEveryConnectionNowOrAfterADelay) {
  FakeGateway gateway;
  auto first = connect(gateway, 1);
  auto second = connect(gateway, 2);
  ASSERT_TRUE(first && second);
  gateway.drop_connections();
  EXPECT_TRUE(gateway.wait_for_no_sessions(kWait));
  // The first client's request fails within kWait because the drop closed its connection.
  EXPECT_FALSE((*first)->current_time(kWait).has_value());

  // The later call replaces the pending one.
  auto third = connect(gateway, 3);
  ASSERT_TRUE(third);
  const auto start = Clock::now();
  // If this hour-long schedule were kept instead of replaced, wait_for_no_sessions would give up
  // after kWait and fail.
  gateway.drop_connections_after(1h);
  gateway.drop_connections_after(kDelay);
  // Scheduling does not cut anything yet: the third session is still live right after both calls.
  EXPECT_EQ(gateway.live_sessions(), 1u);
  EXPECT_TRUE(gateway.wait_for_no_sessions(kWait));
  // An elapsed time of at least kDelay shows the cut came from the timer and not from the call
  // itself.
  EXPECT_GE(Clock::now() - start, kDelay);
  // Once fired, new connections stay.
  EXPECT_TRUE(connect(gateway, 4).has_value());
}

// refuse_connections_for turns away new connections for a period while sessions already open keep
// working. A period of 0ms lifts a refusal at once, and a short period ends by itself.
TEST(FakeGatewayFaults, RefusesNewConnectionsForAWhile) {
  FakeGateway gateway;
  auto open = connect(gateway, 1);
  ASSERT_TRUE(open);
  gateway.refuse_connections_for(1h);
  EXPECT_FALSE(gateway.accepting());
  const auto refused = connect(gateway, 2);
  ASSERT_FALSE(refused);
  // The refusal reaches the client as connect_failed, with refused-connection text in the message,
  // which is printed if the check fails.
  EXPECT_EQ(refused.error().kind, tws::ErrorKind::connect_failed);
  EXPECT_NE(refused.error().message.find("Connection refused"), std::string::npos)
      << refused.error().message;
  EXPECT_TRUE((*open)->current_time(kWait).has_value());  // open connections stay

  // A zero period ends the hour-long refusal now rather than after the hour.
  gateway.refuse_connections_for(0ms);
  EXPECT_TRUE(gateway.accepting());
  EXPECT_TRUE(connect(gateway, 3).has_value());

  const auto start = Clock::now();
  gateway.refuse_connections_for(kDelay);
  // Inside the kDelay window a connect still fails; wait_for_accepting then blocks until the
  // window has closed.
  EXPECT_FALSE(connect(gateway, 4).has_value());
  EXPECT_TRUE(gateway.wait_for_accepting(kWait));
  EXPECT_GE(Clock::now() - start, kDelay);
  EXPECT_TRUE(connect(gateway, 5).has_value());
}

// set_stalled(true) still accepts connections and reads requests but answers nothing;
// set_stalled(false) releases what was held.
TEST(FakeGatewayFaults, StallAcceptsButAnswersOnlyWhenItEnds) {
  FakeGateway gateway;
  auto open = connect(gateway, 1);
  ASSERT_TRUE(open);
  gateway.set_stalled(true);
  // A new client gets its connection but no handshake answer.
  const auto silent = connect(gateway, 2, 200ms);
  ASSERT_FALSE(silent);
  EXPECT_EQ(silent.error().kind, tws::ErrorKind::timed_out) << silent.error().message;

  // A request on the open connection is read and held.
  auto clock = std::async(std::launch::async, [&] { return (*open)->current_time(kWait); });
  // The gateway has recorded one kReqCurrentTime request, so the request arrived; the zero-length
  // wait that follows shows it is still unanswered.
  ASSERT_TRUE(gateway.wait_for_request(tws::out::kReqCurrentTime, 1, kWait));
  EXPECT_EQ(clock.wait_for(0s), std::future_status::timeout);
  gateway.set_stalled(false);
  // The held request is answered after the stall ends, within its original kWait.
  EXPECT_TRUE(clock.get().has_value());
  EXPECT_TRUE(connect(gateway, 3).has_value());
}

// refuse_logins makes the handshake end as a client_id_in_use error with TWS code 326, and the
// gateway then drops the session.
TEST(FakeGatewayFaults, RefusedLoginIsClientIdInUse) {
  FakeGateway gateway;
  gateway.refuse_logins(true);
  const auto refused = connect(gateway, 1);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, tws::ErrorKind::client_id_in_use);
  EXPECT_EQ(refused.error().tws_code, 326);
  EXPECT_TRUE(gateway.wait_for_no_sessions(kWait));
  gateway.refuse_logins(false);
  EXPECT_TRUE(connect(gateway, 1).has_value());
}

// Starts a fresh fake DXtrade server. On a start error it records a non-fatal failure and returns
// nullptr, so callers assert on the pointer before using it.
std::unique_ptr<FakeDxTradeServer> start_dx() {
  auto started = FakeDxTradeServer::start();
  if (!started) ADD_FAILURE() << started.error();
  return started ? std::move(*started) : nullptr;
}

// Builds an HTTP client whose connect attempts give up after kWait.
net::HttpClient http_client(std::chrono::milliseconds idle_timeout = 10s) {
  net::HttpClientOptions options;
  options.idle_timeout = idle_timeout;
  options.connect_timeout = kWait;
  return net::HttpClient(options);
}

// Opens the push WebSocket on the fake's /client/connector path over loopback and sends the
// upgrade headers itself.
std::expected<net::WsConnection, net::WsError> open_push(const FakeDxTradeServer& server) {
  const std::string host = "127.0.0.1:" + std::to_string(server.port());
  return net::WsConnection::open("ws://" + host + "/client/connector",
                                 {{"Host", host},
                                  {"Connection", "Upgrade"},
                                  {"Upgrade", "websocket"},
                                  {"Sec-WebSocket-Version", "13"},
                                  {"Sec-WebSocket-Key", "placeholder"}});
}

// The read ends with a broken connection, not a time-out.
bool cut(net::WsConnection& ws) {
  // With a kWait read timeout, a read returns false when a message arrives or when the read times
  // out. Only another error counts as a cut connection.
  ws.set_read_timeout(kWait);
  const auto message = ws.read();
  return !message && message.error().kind != net::WsError::Kind::Timeout;
}

// Drops work as they do on the gateway, and they are checked on both HTTP and push connections.
TEST(FakeDxTradeFaults, DropsEveryConnectionNowOrAfterADelay) {
  auto server = start_dx();
  ASSERT_TRUE(server);
  const auto http = http_client();
  ASSERT_TRUE(http.get(server->base_url() + "/", {}));
  auto push = open_push(*server);
  ASSERT_TRUE(push) << push.error().message;
  server->drop_connections();
  EXPECT_TRUE(cut(*push));
  // The kept-alive HTTP connection went too: the next request comes on a new one.
  ASSERT_TRUE(http.get(server->base_url() + "/", {}));
  // requests_to records the connection each request came on. Two different values prove that the
  // second GET opened a new socket and did not reuse the dropped one.
  const auto requests = server->requests_to("/");
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_NE(requests[0].connection, requests[1].connection);

  auto later = open_push(*server);
  ASSERT_TRUE(later) << later.error().message;
  const auto start = Clock::now();
  server->drop_connections_after(1h);
  // As on the gateway, this schedule replaces the hour-long one.
  server->drop_connections_after(kDelay);
  EXPECT_TRUE(cut(*later));
  EXPECT_GE(Clock::now() - start, kDelay);
}

// While refusal is on, new HTTP connections fail with a Transport error, yet the push socket
// opened earlier still receives frames.
TEST(FakeDxTradeFaults, RefusesNewConnectionsForAWhile) {
  auto server = start_dx();
  ASSERT_TRUE(server);
  auto push = open_push(*server);
  ASSERT_TRUE(push) << push.error().message;
  server->refuse_connections_for(1h);
  EXPECT_FALSE(server->accepting());
  const auto refused = http_client().get(server->base_url() + "/", {});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, net::HttpError::Kind::Transport) << refused.error().message;
  // A frame pushed during the refusal still reaches the socket opened before it.
  EXPECT_TRUE(server->push("still here"));
  push->set_read_timeout(kWait);
  const auto frame = push->read();
  ASSERT_TRUE(frame) << frame.error().message;  // open connections stay
  EXPECT_EQ(frame->data, "still here");

  server->refuse_connections_for(0ms);
  EXPECT_TRUE(server->accepting());
  EXPECT_TRUE(http_client().get(server->base_url() + "/", {}).has_value());

  const auto start = Clock::now();
  server->refuse_connections_for(kDelay);
  EXPECT_FALSE(http_client().get(server->base_url() + "/", {}).has_value());
  // wait_until waits up to kWait for the predicate, here for the kDelay refusal to run out.
  EXPECT_TRUE(server->wait_until([&] { return server->accepting(); }, kWait));
  EXPECT_GE(Clock::now() - start, kDelay);
  EXPECT_TRUE(http_client().get(server->base_url() + "/", {}).has_value());
}

// While stalled, the server reads and records requests but sends neither HTTP replies nor push
// frames; after the stall both are delivered.
TEST(FakeDxTradeFaults, StallHoldsRepliesAndFramesUntilItEnds) {
  auto server = start_dx();
  ASSERT_TRUE(server);
  auto push = open_push(*server);
  ASSERT_TRUE(push) << push.error().message;
  server->set_stalled(true);

  const auto http = http_client();
  auto reply =
      std::async(std::launch::async, [&] { return http.get(server->base_url() + "/", {}); });
  // The WebSocket upgrade counts as one recorded request and the held GET as the second.
  ASSERT_TRUE(server->wait_for_requests(2, kWait));  // the upgrade and the held request
  EXPECT_EQ(reply.wait_for(0s), std::future_status::timeout);
  EXPECT_TRUE(server->push("held"));
  // A short read timeout lets the missing frame show up quickly as a Timeout.
  push->set_read_timeout(200ms);
  const auto nothing = push->read();
  ASSERT_FALSE(nothing);
  EXPECT_EQ(nothing.error().kind, net::WsError::Kind::Timeout);

  server->set_stalled(false);
  // After the stall the held GET is answered with 200, and the frame pushed during the stall then
  // arrives.
  const auto answered = reply.get();
  ASSERT_TRUE(answered) << answered.error().message;
  EXPECT_EQ(answered->status, 200);
  push->set_read_timeout(kWait);
  const auto frame = push->read();
  ASSERT_TRUE(frame) << frame.error().message;
  EXPECT_EQ(frame->data, "held");
}

// refuse_logins overrides a configured successful login reply. The reply keeps status 200 but has
// an unsuccessful body without the route field, and the request is still recorded.
TEST(FakeDxTradeFaults, RefusedLoginIsUnsuccessfulWhateverTheRoute) {
  auto server = start_dx();
  ASSERT_TRUE(server);
  // A configured reply that would log in successfully, which refuse_logins has to override.
  server->set_reply("POST", "/api/auth/login",
                    fake::FakeReply::json(R"({"loginInfoTO":{"successful":true},"route":1})"));
  const auto http = http_client();
  const auto login = [&] { return http.post(server->base_url() + "/api/auth/login", {}, "{}"); };
  server->refuse_logins(true);
  auto refused = login();
  ASSERT_TRUE(refused) << refused.error().message;
  EXPECT_EQ(refused->status, 200);
  EXPECT_EQ(refused->body, R"({"loginInfoTO":{"successful":false}})");
  EXPECT_EQ(server->requests_to("/api/auth/login").size(), 1u);  // still recorded
  server->refuse_logins(false);
  auto accepted = login();
  ASSERT_TRUE(accepted) << accepted.error().message;
  // With refusal off, the configured reply comes back byte for byte.
  EXPECT_EQ(accepted->body, R"({"loginInfoTO":{"successful":true},"route":1})");
}

}  // namespace
}  // namespace halcyx::sim
