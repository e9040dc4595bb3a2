/*
 * Drives WsConnection against the fake DXtrade server. Each test starts a server and opens a push
 * connection to /client/connector with a fixed query and header list. It then acts from the server
 * side (scripted frames, push, ping, drop, refuse) and checks what the client reads, writes and
 * reports. The server records every upgrade request and client frame, so tests can check exact
 * headers and payloads. Errors are told apart by WsError::Kind: Timeout leaves the connection
 * open, while Closed and Failed leave is_open false.
 */
#include "net/websocket.hpp"

#include <chrono>
#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "test_support.hpp"

namespace halcyx::net {
namespace {

using namespace std::chrono_literals;
using fake::ClientMessage;
using fake::PushScript;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::names_of;
using testing::start_server;

// Appended as is to the push URL; the server records the query without its leading question mark,
// which is why the header test prefixes one before comparing.
constexpr std::string_view kQuery =
    "?X-Atmosphere-tracking-id=0&X-Atmosphere-Framework=2.3.2-javascript"
    "&X-Atmosphere-Transport=websocket&X-Atmosphere-TrackMessageSize=true"
    "&Content-Type=text%2Fx-gwt-rpc%3B+charset%3DUTF-8&X-atmo-protocol=true"
    "&sessionState=dx-new&guest-mode=false";

std::string host_of(const std::string& base_url) {
  return base_url.substr(base_url.find("://") + 3);
}

std::string push_url(const fake::FakeDxTradeServer& server) {
  std::string base = server.base_url();
  base.replace(0, base.find("://"), base.starts_with("https") ? "wss" : "ws");
  return base + "/client/connector" + std::string(kQuery);
}

// The order here is the order the first test expects on the wire; the key's value is not kept,
// because the client sends its own key in that slot.
HeaderList upgrade_headers(const fake::FakeDxTradeServer& server) {
  return {{"Host", host_of(server.base_url())},
          {"Cookie", "JSESSIONID=abc; DXTFID=def"},
          {"Origin", server.base_url()},
          {"Connection", "Upgrade"},
          {"Upgrade", "websocket"},
          {"Sec-WebSocket-Version", "13"},
          {"Sec-WebSocket-Key", "placeholder"}};
}

// Default options carry no extra CA, so against a TLS server this open fails certificate checks,
// which the untrusted-certificate test relies on.
std::expected<WsConnection, WsError> open_push(const fake::FakeDxTradeServer& server,
                                               WsOptions options = {}) {
  return WsConnection::open(push_url(server), upgrade_headers(server), options);
}

// Turns a read error into marked text so a failed EXPECT_EQ shows the error message instead of a
// bare mismatch.
std::string read_text(WsConnection& ws) {
  auto message = ws.read();
  if (!message) return "<error: " + message.error().message + ">";
  return message->data;
}

TEST(WebSocket, UpgradeRequestHasExactlyTheCallersHeadersInOrder) {
  auto server = start_server();
  ASSERT_TRUE(server);
  auto ws = open_push(*server);
  ASSERT_TRUE(ws) << ws.error().message;

  // Exactly one upgrade must reach the push path; requests_to filters the recorded requests by
  // path.
  const auto upgrades = server->requests_to("/client/connector");
  ASSERT_EQ(upgrades.size(), 1u);
  const auto& r = upgrades[0];
  EXPECT_EQ(r.method, "GET");
  EXPECT_EQ("?" + r.query, kQuery);
  EXPECT_THAT(names_of(r.headers), ElementsAre("Host", "Cookie", "Origin", "Connection", "Upgrade",
                                               "Sec-WebSocket-Version", "Sec-WebSocket-Key"));
  const HeaderList sent = upgrade_headers(*server);
  // The bound i + 1 < size skips the last header, the key, whose value the client replaces; every
  // other value must arrive unchanged.
  for (std::size_t i = 0; i + 1 < sent.size(); ++i) {
    EXPECT_EQ(r.headers[i].second, sent[i].second) << sent[i].first;
  }
  // The key is the client's own: 16 random bytes in base64, new for each connection.
  const std::string key = r.headers.back().second;
  // 16 bytes make 24 base64 characters, ending in "==" because 16 leaves one byte over a multiple
  // of 3.
  EXPECT_EQ(key.size(), 24u);
  EXPECT_TRUE(key.ends_with("=="));
  auto second = open_push(*server);
  ASSERT_TRUE(second) << second.error().message;
  // The second connection's recorded key must differ from the first one's.
  EXPECT_NE(server->requests_to("/client/connector").at(1).headers.back().second, key);
}

TEST(WebSocket, KeyGoesLastWhenTheCallerListsNone) {
  auto server = start_server();
  ASSERT_TRUE(server);
  HeaderList headers = upgrade_headers(*server);
  // Removing the key header leaves a list with no key, yet the client still sends one, placed at
  // the end.
  headers.pop_back();
  auto ws = WsConnection::open(push_url(*server), headers);
  ASSERT_TRUE(ws) << ws.error().message;
  EXPECT_EQ(names_of(server->requests().at(0).headers).back(), "Sec-WebSocket-Key");
}

TEST(WebSocket, ReadsScriptedAndPushedFramesInOrder) {
  auto server = start_server();
  ASSERT_TRUE(server);
  // A push script's frames are sent as soon as the connection opens, in order; the later push
  // comes after them.
  server->add_push_script(PushScript{{"first", "second"}});
  auto ws = open_push(*server);
  ASSERT_TRUE(ws) << ws.error().message;
  ws->set_read_timeout(5s);
  EXPECT_EQ(read_text(*ws), "first");
  EXPECT_EQ(read_text(*ws), "second");
  ASSERT_TRUE(server->push("third"));
  auto third = ws->read();
  ASSERT_TRUE(third) << third.error().message;
  EXPECT_EQ(third->data, "third");
  // A text frame is reported with binary false.
  EXPECT_FALSE(third->binary);
}

TEST(WebSocket, ReadTimeOutLeavesTheConnectionUsable) {
  auto server = start_server();
  ASSERT_TRUE(server);
  auto ws = open_push(*server);
  ASSERT_TRUE(ws) << ws.error().message;
  // The read time-out is 15 seconds until it is set.
  EXPECT_EQ(ws->read_timeout(), 15s);

  ws->set_read_timeout(100ms);
  // Two time-outs in a row show that one time-out does not spoil the next read.
  for (int i = 0; i < 2; ++i) {
    auto quiet = ws->read();
    ASSERT_FALSE(quiet);
    EXPECT_EQ(quiet.error().kind, WsError::Kind::Timeout);
  }
  EXPECT_TRUE(ws->is_open());

  ASSERT_TRUE(server->push("after the quiet"));
  ws->set_read_timeout(5s);
  EXPECT_EQ(read_text(*ws), "after the quiet");
  ASSERT_TRUE(ws->write_text("still writable"));
  ASSERT_TRUE(server->wait_for_client_messages(1));
  EXPECT_EQ(server->client_messages().at(0).data, "still writable");
}

TEST(WebSocket, AnswersPingsWhileReading) {
  auto server = start_server();
  ASSERT_TRUE(server);
  auto ws = open_push(*server);
  ASSERT_TRUE(ws) << ws.error().message;
  // The ping goes out before the text, so the read must answer it and skip it; the pong echoes the
  // ping's payload.
  ASSERT_TRUE(server->ping_push("are you there"));
  ASSERT_TRUE(server->push("after the ping"));
  ws->set_read_timeout(5s);
  EXPECT_EQ(read_text(*ws), "after the ping");  // the ping itself is not a message
  ASSERT_TRUE(server->wait_for_client_messages(1));
  const auto pong = server->client_messages().at(0);
  EXPECT_EQ(pong.kind, ClientMessage::Kind::Pong);
  EXPECT_EQ(pong.data, "are you there");
}

TEST(WebSocket, CloseFrameFromTheServerIsSeenAsClose) {
  auto server = start_server();
  ASSERT_TRUE(server);
  // With close_after the server sends a close frame after the scripted frames; its status 1000
  // appears in the error message.
  server->add_push_script(PushScript{{"last words"}, /*close_after=*/true});
  auto ws = open_push(*server);
  ASSERT_TRUE(ws) << ws.error().message;
  ws->set_read_timeout(5s);
  EXPECT_EQ(read_text(*ws), "last words");
  auto closed = ws->read();
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().kind, WsError::Kind::Closed);
  EXPECT_THAT(closed.error().message, HasSubstr("1000"));
  EXPECT_FALSE(ws->is_open());
  // Once closed, reads keep reporting Closed rather than Failed, and writes fail.
  auto again = ws->read();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind, WsError::Kind::Closed);
  EXPECT_FALSE(ws->write_text("x"));
}

TEST(WebSocket, LostConnectionIsAnError) {
  auto server = start_server();
  ASSERT_TRUE(server);
  auto ws = open_push(*server);
  ASSERT_TRUE(ws) << ws.error().message;
  ws->set_read_timeout(5s);
  // Dropping the push connection sends no close frame, so the loss is reported as Failed, not
  // Closed.
  ASSERT_TRUE(server->drop_push());
  auto lost = ws->read();
  ASSERT_FALSE(lost);
  EXPECT_EQ(lost.error().kind, WsError::Kind::Failed);
  EXPECT_FALSE(ws->is_open());
}

TEST(WebSocket, WritesTextAndClosesWithoutStatusCode) {
  auto server = start_server();
  ASSERT_TRUE(server);
  auto ws = open_push(*server);
  ASSERT_TRUE(ws) << ws.error().message;
  const std::string settings =
      R"({"body":{"settings":{"DEFAULT_ORDER_ROUTE_A1 STOCK":"SMART"}},"type":"SAVE_USER_SETTINGS"})";
  ASSERT_TRUE(ws->write_text(settings));
  // The close frame is sent without a status code, as close_has_code shows; the server must see
  // the text first and then the close.
  ASSERT_TRUE(ws->close());
  EXPECT_FALSE(ws->is_open());
  ASSERT_TRUE(server->wait_for_client_messages(2));
  const auto messages = server->client_messages();
  EXPECT_EQ(messages[0].kind, ClientMessage::Kind::Text);
  EXPECT_EQ(messages[0].data, settings);
  EXPECT_EQ(messages[1].kind, ClientMessage::Kind::Close);
  EXPECT_FALSE(messages[1].close_has_code);
  // Closing twice reports Closed on the second call.
  auto after = ws->close();
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().kind, WsError::Kind::Closed);
}

TEST(WebSocket, MovesToAnotherThread) {
  auto server = start_server();
  ASSERT_TRUE(server);
  auto opened = open_push(*server);
  ASSERT_TRUE(opened) << opened.error().message;
  opened->set_read_timeout(100ms);
  // The timed-out read happens before the move, so the moved connection must keep working after a
  // time-out.
  auto quiet = opened->read();  // leaves a read pending when the connection moves
  ASSERT_FALSE(quiet);
  ASSERT_TRUE(server->push("hello"));
  ASSERT_TRUE(server->push("from the other side"));

  std::vector<std::string> got;
  // The connection is move-captured into the thread; mutable lets the lambda read and write
  // through its own copy.
  std::thread reader([ws = std::move(*opened), &got]() mutable {
    ws.set_read_timeout(5s);
    for (int i = 0; i < 2; ++i) got.push_back(read_text(ws));
    (void)ws.write_text("bye");
  });
  reader.join();
  EXPECT_THAT(got, ElementsAre("hello", "from the other side"));
  ASSERT_TRUE(server->wait_for_client_messages(1));
  EXPECT_EQ(server->client_messages().at(0).data, "bye");
}

TEST(WebSocket, RefusedUpgradeIsAConnectError) {
  auto server = start_server();
  ASSERT_TRUE(server);
  // The upgrade is answered with a 403 reply, which open reports as a Connect error naming the
  // status.
  server->refuse_push(fake::FakeReply::text("no", 403));
  auto ws = open_push(*server);
  ASSERT_FALSE(ws);
  EXPECT_EQ(ws.error().kind, WsError::Kind::Connect);
  EXPECT_THAT(ws.error().message, HasSubstr("403"));
}

TEST(WebSocket, ConnectFailureIsAConnectError) {
  std::string url;
  HeaderList headers;
  {
    auto server = start_server();
    ASSERT_TRUE(server);
    url = push_url(*server);
    headers = upgrade_headers(*server);
  }
  // The server was destroyed at the end of the block above, so nothing serves the recorded URL's
  // port any more.
  auto ws = WsConnection::open(url, headers);
  ASSERT_FALSE(ws);
  EXPECT_EQ(ws.error().kind, WsError::Kind::Connect);
}

TEST(WebSocket, UnusableUrlsAreRefused) {
  // Wrong scheme, empty host, empty host with a port, port 0, port above 65535, a non-numeric
  // port, an unclosed IPv6 bracket and no scheme must all be refused as BadUrl. The header list is
  // empty, so the URL check comes before any connect.
  for (const char* url : {"http://127.0.0.1/x", "ws://", "ws://:80/", "ws://host:0/",
                          "ws://host:65536/", "ws://host:8x/", "wss://[::1/", "no scheme"}) {
    auto ws = WsConnection::open(url, {});
    ASSERT_FALSE(ws) << url;
    EXPECT_EQ(ws.error().kind, WsError::Kind::BadUrl) << url;
  }
}

TEST(WebSocketTls, TalksOverTlsWithTheTestCa) {
  auto server = start_server({.tls = true});
  ASSERT_TRUE(server);
  server->add_push_script(PushScript{{"secure hello"}});
  // The server's test CA is trusted through extra_ca_file, so the handshake succeeds.
  auto ws = open_push(*server, {.extra_ca_file = server->ca_file()});
  ASSERT_TRUE(ws) << ws.error().message;
  ws->set_read_timeout(5s);
  EXPECT_EQ(read_text(*ws), "secure hello");
  // A time-out over TLS must also leave the connection writable.
  ws->set_read_timeout(100ms);
  auto quiet = ws->read();
  ASSERT_FALSE(quiet);
  EXPECT_EQ(quiet.error().kind, WsError::Kind::Timeout);
  ASSERT_TRUE(ws->write_text("secure reply"));
  ASSERT_TRUE(server->wait_for_client_messages(1));
  EXPECT_EQ(server->client_messages().at(0).data, "secure reply");
  // The header order is kept over TLS as well.
  EXPECT_THAT(names_of(server->requests().at(0).headers),
              ElementsAre("Host", "Cookie", "Origin", "Connection", "Upgrade",
                          "Sec-WebSocket-Version", "Sec-WebSocket-Key"));
}

TEST(WebSocketTls, RefusesUntrustedOrMisnamedCertificates) {
  auto server = start_server({.tls = true});
  ASSERT_TRUE(server);
  // Without the test CA, the server's certificate is not trusted, and the error message names the
  // certificate.
  auto untrusted = open_push(*server);
  ASSERT_FALSE(untrusted);
  EXPECT_EQ(untrusted.error().kind, WsError::Kind::Connect);
  EXPECT_THAT(untrusted.error().message, HasSubstr("certificate"));

  // Here the CA is trusted, but the certificate names only other.example, so it does not match the
  // address in the URL.
  auto misnamed_server = start_server({.tls = true, .certificate_names = {"other.example"}});
  ASSERT_TRUE(misnamed_server);
  auto misnamed = open_push(*misnamed_server, {.extra_ca_file = misnamed_server->ca_file()});
  ASSERT_FALSE(misnamed);
  EXPECT_EQ(misnamed.error().kind, WsError::Kind::Connect);
  // A failed TLS handshake means no upgrade request reaches either server.
  EXPECT_TRUE(server->requests().empty());
  EXPECT_TRUE(misnamed_server->requests().empty());
}

TEST(WebSocketTls, ChecksTheHostNameOfANamedHost) {
  auto server = start_server({.tls = true, .certificate_names = {"localhost"}});
  ASSERT_TRUE(server);
  const std::string port = std::to_string(server->port());
  // Both opens send the same headers, and only the URL's host differs, so the result turns on
  // which name is checked against the certificate.
  const HeaderList headers = {{"Host", "localhost:" + port},
                              {"Connection", "Upgrade"},
                              {"Upgrade", "websocket"},
                              {"Sec-WebSocket-Version", "13"},
                              {"Sec-WebSocket-Key", ""}};
  // The certificate names localhost only: the address 127.0.0.1 does not match it.
  auto by_ip = WsConnection::open("wss://127.0.0.1:" + port + "/client/connector", headers,
                                  {.extra_ca_file = server->ca_file()});
  ASSERT_FALSE(by_ip);
  auto by_name = WsConnection::open("wss://localhost:" + port + "/client/connector", headers,
                                    {.extra_ca_file = server->ca_file()});
  ASSERT_TRUE(by_name) << by_name.error().message;
}

}  // namespace
}  // namespace halcyx::net
