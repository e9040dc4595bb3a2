// connect against the fake DXtrade server on 127.0.0.1: requests sent, state gathered, the
// account switch, the live account guard, the user settings write and every failure text.
#include <algorithm>
#include <chrono>
#include <future>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "dx_fixtures.hpp"
#include "dxtrade/dxtrade.hpp"
#include "fake_dxtrade.hpp"

namespace halcyx::dxtrade {
namespace {

using namespace halcyx::dxtrade::dxtest;
using fake::FakeReply;
using fake::PushScript;

// Downcasts the session's handle to read DXtrade-only fields. A dynamic_cast on a reference throws
// std::bad_cast when the type differs, and that fails the test.
DxTradeHandle& dx_handle(BrokerSession& session) {
  return dynamic_cast<DxTradeHandle&>(*session.handle);
}

// Keeps only the text frames the client wrote on the push channel, in recorded order.
std::vector<std::string> texts_sent(const fake::FakeDxTradeServer& server) {
  std::vector<std::string> out;
  for (const auto& m : server.client_messages()) {
    if (m.kind == fake::ClientMessage::Kind::Text) out.push_back(m.data);
  }
  return out;
}

TEST(Connect, PaperAccountSessionWithRequestsInBrowserForm) {
  auto server = start_server();
  ASSERT_TRUE(server);
  // The first message is the tracking id, a '|', then the accounts and user-settings envelopes
  // together; the positions frame follows as a second message.
  server->add_push_script(PushScript{
      {std::string(kTrackingId) + "|" + accounts_frame("ACC1") + user_settings_frame("ACC1"),
       positions_frame("ACC1", "AAPL")}});

  // The trailing "//" on the configured URL is removed: the handle's base_url must equal the
  // server's plain URL.
  auto session = connect_with(config_for(server->base_url() + "//"), fast_options());
  ASSERT_TRUE(session) << session.error().display();

  EXPECT_TRUE(session->state.connected);
  EXPECT_EQ(session->state.status, "Connected");
  EXPECT_EQ(session->state.current_account_id(), "ACC1");
  EXPECT_EQ(session->state.accounts.size(), 2u);
  ASSERT_EQ(session->state.positions.size(), 1u);
  EXPECT_EQ(session->handle->broker_name(), "dxtrade");

  auto& handle = dx_handle(*session);
  EXPECT_EQ(handle.base_url(), server->base_url());
  EXPECT_EQ(handle.csrf_token(), "fake-csrf-token");
  EXPECT_EQ(handle.tracking_id(), kTrackingId);
  EXPECT_EQ(handle.account_id(), "ACC1");
  EXPECT_FALSE(handle.allow_live());
  EXPECT_EQ(handle.default_stock_route(), std::nullopt);  // the user setting existed

  const auto login = server->requests_to("/api/auth/login");
  ASSERT_EQ(login.size(), 1u);
  // The login body is compact JSON with its keys in sorted order, password before username, filled
  // from the secrets the options supply.
  EXPECT_EQ(login[0].body, R"({"password":"demo-pass","username":"demo-user"})");
  // Login sends back only the start page cookie, carries no CSRF header, and uses a fixed desktop
  // browser User-Agent.
  EXPECT_EQ(login[0].header("Cookie"), "JSESSIONID=fake-start-session");
  EXPECT_EQ(login[0].header("X-CSRF-Token"), std::nullopt);
  EXPECT_EQ(login[0].header("Origin"), server->base_url());
  EXPECT_EQ(login[0].header("User-Agent"),
            "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) "
            "Chrome/133.0.0.0 Safari/537.36");

  // The switch is sent even though ACC1 already is current; the channel is not reopened.
  const auto switches = server->requests_to("/api/accounts/switch");
  ASSERT_EQ(switches.size(), 1u);
  EXPECT_EQ(switches[0].query, "accountId=ACC1");
  EXPECT_EQ(switches[0].header("X-CSRF-Token"), "fake-csrf-token");
  // After login the jar holds both the start page cookie and the login cookie, and the switch
  // request sends both.
  const auto cookie = switches[0].header("Cookie").value_or("");
  EXPECT_NE(cookie.find("JSESSIONID=fake-start-session"), std::string::npos) << cookie;
  EXPECT_NE(cookie.find("DXTFID=fake-login-session"), std::string::npos) << cookie;
  EXPECT_EQ(server->push_connection_count(), 1u);
  EXPECT_TRUE(texts_sent(*server).empty());  // no settings write: the route key exists

  const auto upgrades = server->requests_to("/client/connector");
  ASSERT_EQ(upgrades.size(), 1u);
  // The first seven upgrade headers must keep the order upgrade_headers builds; the check still
  // allows further headers after them.
  ASSERT_GE(upgrades[0].headers.size(), 7u);
  const std::vector<std::string> first_names = {"Host",
                                                "Cookie",
                                                "Origin",
                                                "Connection",
                                                "Upgrade",
                                                "Sec-WebSocket-Version",
                                                "Sec-WebSocket-Key"};
  for (std::size_t i = 0; i < first_names.size(); ++i) {
    EXPECT_EQ(upgrades[0].headers[i].first, first_names[i]);
  }
  // Host is the loopback address with the server's actual port.
  EXPECT_EQ(upgrades[0].header("Host"), "127.0.0.1:" + std::to_string(server->port()));
  EXPECT_EQ(upgrades[0].header("User-Agent"), std::nullopt);
  EXPECT_EQ(upgrades[0].query_param("X-Atmosphere-tracking-id"), "0");
  // upgrade_headers leaves the key empty, yet the request on the wire carries a 24-character key,
  // the base64 length of the 16-byte key WebSocket uses.
  EXPECT_EQ(upgrades[0].header("Sec-WebSocket-Key").value_or("").size(), 24u);
}

// Each case breaks one step and compares the full error text. An expected text ending in ": " is
// matched as a prefix only, because the rest comes from a library. Every text is also checked to
// hold no password.
TEST(Connect, FailuresEndConnectWithTheirTexts) {
  struct Case {
    std::string name;
    std::function<void(fake::FakeDxTradeServer&, ConnectOptions&)> setup;
    std::function<std::string(const fake::FakeDxTradeServer&)> expected;
  };
  const std::vector<Case> cases = {
      {"username unreadable",
       [](auto&, ConnectOptions& o) {
         o.read_secret = [](std::string_view) -> Result<std::string> {
           return std::unexpected(Error::config("No such secret"));
         };
       },
       [](const auto&) {
         // The secret named "username" is read first, so its failure is reported as the username,
         // and the password is never asked for.
         return std::string("config error: Failed to load username from keyring: No such secret");
       }},
      {"password unreadable",
       [](auto&, ConnectOptions& o) {
         o.read_secret = [](std::string_view user) -> Result<std::string> {
           if (user == "username") return std::string("u");
           return std::unexpected(Error::config("locked"));
         };
       },
       [](const auto&) {
         return std::string("config error: Failed to load password from keyring: locked");
       }},
      {"start page 500",
       [](auto& s, auto&) { s.set_reply("GET", "/", FakeReply::text("down", 500)); },
       [](const auto& s) { return "HTTP error: HTTP 500 from " + s.base_url() + "/: down"; }},
      {"login redirected to another origin",
       [](auto& s, auto&) {
         // A 307 from login to another origin is refused. The text names the status and the target
         // origin, without the target's path.
         s.set_reply("POST", "/api/auth/login",
                     FakeReply::redirect("http://127.0.0.1:9/steal", 307));
       },
       [](const auto&) {
         return std::string("HTTP error: refused redirect (307) to http://127.0.0.1:9");
       }},
      {"login 401",
       [](auto& s, auto&) {
         s.set_reply("POST", "/api/auth/login",
                     FakeReply::json(R"({"loginInfoTO":{"successful":true}})", 401));
       },
       [](const auto& s) {
         // A 401 text names only the status and the URL. The response body is left out, so a body
         // that echoes the credentials never reaches the message.
         return "HTTP error: HTTP 401 from " + s.base_url() + "/api/auth/login";
       }},
      {"login 401 echoing the password in escapes",
       [](auto& s, auto&) {
         // Per the case name, the body carries the password written with JSON escapes. Leaving the
         // body out of the 401 text keeps it out of the message either way.
         s.set_reply("POST", "/api/auth/login",
                     FakeReply::json(R"({"p":"\u0064\u0065\u006d\u006f-pass"})", 401));
       },
       [](const auto& s) {
         return "HTTP error: HTTP 401 from " + s.base_url() + "/api/auth/login";
       }},
      {"login not JSON",
       [](auto& s, auto&) { s.set_reply("POST", "/api/auth/login", FakeReply::html("<html>")); },
       [](const auto&) { return std::string("IO error: Failed to read JSON: "); }},
      {"successful as text",
       [](auto& s, auto&) {
         // "successful" has to be a JSON boolean; the string "true" counts as failure. The whole
         // body is then shown pretty-printed, with two-space indentation and sorted keys.
         s.set_reply("POST", "/api/auth/login",
                     FakeReply::json(R"({"loginInfoTO":{"successful":"true","b":1},"a":[]})"));
       },
       [](const auto&) {
         return std::string(
             "login failed: Login failed: {\n  \"a\": [],\n  \"loginInfoTO\": {\n    \"b\": 1,\n"
             "    \"successful\": \"true\"\n  }\n}");
       }},
      {"login echoing the password",
       [](auto& s, auto&) {
         // A string value equal to the password is shown as "***" in the printed body.
         s.set_reply("POST", "/api/auth/login",
                     FakeReply::json(R"({"loginInfoTO":{"successful":false,"p":"demo-pass"}})"));
       },
       [](const auto&) {
         return std::string(
             "login failed: Login failed: {\n  \"loginInfoTO\": {\n    \"p\": \"***\",\n"
             "    \"successful\": false\n  }\n}");
       }},
      {"short login name inside the fixed texts",
       [](auto& s, ConnectOptions& o) {
         // The login name "ed" and a password containing a quote and a backslash are masked as
         // whole JSON values. The "ed" inside fixed words such as "failed" stays intact in the
         // expected text.
         o.read_secret = [](std::string_view user) -> Result<std::string> {
           if (user == "username") return std::string("ed");
           return std::string(R"(p"w\)");
         };
         s.set_reply(
             "POST", "/api/auth/login",
             FakeReply::json(R"({"loginInfoTO":{"successful":false,"u":"ed","p":"p\"w\\"}})"));
       },
       [](const auto&) {
         return std::string(
             "login failed: Login failed: {\n  \"loginInfoTO\": {\n    \"p\": \"***\",\n"
             "    \"successful\": false,\n    \"u\": \"***\"\n  }\n}");
       }},
      {"login 401 echoing a login name found in the URL",
       [](auto& s, ConnectOptions& o) {
         // The login name also occurs inside the base URL; the 401 text must still show the URL
         // exactly, with nothing in it starred.
         o.read_secret = [](std::string_view user) -> Result<std::string> {
           if (user == "username") return std::string("127.0");
           return std::string("demo-pass");
         };
         s.set_reply("POST", "/api/auth/login", FakeReply::json(R"({"u":"127.0"})", 401));
       },
       [](const auto& s) {
         return "HTTP error: HTTP 401 from " + s.base_url() + "/api/auth/login";
       }},
      {"push channel refused", [](auto& s, auto&) { s.refuse_push(FakeReply::text("no", 403)); },
       [](const auto&) { return std::string("WebSocket error: "); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto server = start_server();
    ASSERT_TRUE(server);
    ConnectOptions options = fast_options();
    c.setup(*server, options);
    auto session = connect_with(config_for(server->base_url()), options);
    ASSERT_FALSE(session);
    const std::string text = session.error().display();
    const std::string expected = c.expected(*server);
    if (expected.ends_with(": ")) {
      EXPECT_TRUE(text.starts_with(expected)) << text;  // the rest is the library's own text
    } else {
      EXPECT_EQ(text, expected);
    }
    // Whatever step fails, the displayed error never contains the password.
    EXPECT_EQ(text.find("demo-pass"), std::string::npos);
  }
}

// The server is destroyed when its block ends. Connecting to its old address must fail as an Http
// error.
TEST(Connect, NoServerIsAnHttpError) {
  std::string base;
  {
    auto server = start_server();
    ASSERT_TRUE(server);
    base = server->base_url();
  }
  auto session = connect_with(config_for(base), fast_options());
  ASSERT_FALSE(session);
  EXPECT_EQ(session.error().kind(), Error::Kind::Http);
}

// The cases cover several outcomes. A frame flagging ACC1 "false" is refused with paper=false, and
// an empty flag is refused with paper unknown. A channel that closes without any frame is refused
// for account "unknown". With allow_live set, both the flagged frame and the silent channel let
// connect succeed.
TEST(Connect, LiveAccountGuard) {
  struct Case {
    std::string frames;
    bool allow_live;
    std::optional<std::string> account;  // nullopt: connect succeeds
    std::optional<bool> paper;
  };
  const std::vector<Case> cases = {
      {accounts_frame("ACC1", "false"), false, "ACC1", false},
      {accounts_frame("ACC1", ""), false, "ACC1", std::nullopt},
      {"", false, "unknown", std::nullopt},
      {accounts_frame("ACC1", "false"), true, std::nullopt, std::nullopt},
      {"", true, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.frames + (c.allow_live ? " allow_live" : ""));
    auto server = start_server();
    ASSERT_TRUE(server);
    // With no frames, the script closes the channel straight away, so no account is ever reported.
    if (!c.frames.empty())
      server->add_push_script(PushScript{{c.frames}});
    else
      server->add_push_script(PushScript{{}, /*close_after=*/true});
    Config config = config_for(server->base_url());
    config.account.allow_live = c.allow_live;
    auto session = connect_with(config, fast_options());
    if (!c.account) {
      EXPECT_TRUE(session) << session.error().display();
      continue;
    }
    ASSERT_FALSE(session);
    EXPECT_EQ(session.error(), Error::live_account_guard(*c.account, c.paper));
  }
}

// No account is configured and the push channel closes without naming one. Connect must then fail
// before it sends any switch request or any push write.
TEST(Connect, NoAccountAnywhereSendsNoSwitch) {
  auto server = start_server();
  ASSERT_TRUE(server);
  server->add_push_script(PushScript{{}, /*close_after=*/true});
  Config config = config_for(server->base_url());
  auto session = connect_with(config, fast_options());
  ASSERT_FALSE(session);
  EXPECT_TRUE(server->requests_to("/api/accounts/switch").empty());
  EXPECT_TRUE(texts_sent(*server).empty());
}

// The target ACC2 differs from the ACC1 that the first channel reports. The client therefore
// switches, opens a second push channel and takes the tracking id, account and positions from that
// second script.
TEST(Connect, SwitchToAnotherAccountReopensThePushChannel) {
  auto server = start_server();
  ASSERT_TRUE(server);
  const std::string locate_a =
      R"({"id":"L1","symbol":"AAPL","status":"PENDING","requestedQuantity":100})";
  // Scripts are queued in order; the second one feeds the reopened channel and carries its own
  // tracking id.
  server->add_push_script(
      PushScript{{std::string(kTrackingId) + "|" + accounts_frame("ACC1") +
                  envelope("SHORT_LOCATE_DESTINATIONS", R"({"destinationCodes":["LOCA","LOCB"]})") +
                  envelope("SHORT_LOCATE_UPDATE", locate_a)}});
  const std::string second_id = "0a1b2c3d-0000-4000-8000-00000000000b";
  const std::string locate_b =
      R"({"id":"L2","symbol":"MSFT","status":"PENDING","requestedQuantity":5})";
  server->add_push_script(
      PushScript{{second_id + "|" + accounts_frame("ACC2") + user_settings_frame("ACC2") +
                  envelope("SHORT_LOCATE_UPDATE", locate_b) + positions_frame("ACC2", "MSFT")}});
  Config config = config_for(server->base_url());
  config.account.id = "ACC2";
  auto session = connect_with(config, fast_options());
  ASSERT_TRUE(session) << session.error().display();

  EXPECT_EQ(server->push_connection_count(), 2u);
  EXPECT_EQ(server->requests_to("/api/accounts/switch").at(0).query, "accountId=ACC2");
  EXPECT_EQ(session->state.current_account_id(), "ACC2");
  EXPECT_EQ(dx_handle(*session).tracking_id(), second_id);
  EXPECT_EQ(dx_handle(*session).account_id(), "ACC2");
  ASSERT_EQ(session->state.positions.size(), 1u);
  // The new channel had no destinations (the saved ones are kept) but its own requests (the
  // saved ones are dropped).
  EXPECT_EQ(session->state.shortLocateDestinations, (std::vector<std::string>{"LOCA", "LOCB"}));
  ASSERT_EQ(session->state.shortLocateRequests.size(), 1u);
  // The first channel was closed by the client.
  ASSERT_TRUE(server->wait_until([&] {
    for (const auto& m : server->client_messages()) {
      if (m.connection == 0 && m.kind == fake::ClientMessage::Kind::Close) return true;
    }
    return false;
  }));
}

// A 403 answer to the switch is logged to stderr and connect still succeeds. The second log line
// shows ACC1 is already current, so no new push channel is opened.
TEST(Connect, SwitchAnswered403GoesOn) {
  auto server = start_server();
  ASSERT_TRUE(server);
  server->set_reply("POST", "/api/accounts/switch", FakeReply::text("forbidden", 403));
  server->add_push_script(PushScript{{accounts_frame("ACC1") + user_settings_frame("ACC1")}});
  Config config = config_for(server->base_url());
  config.account.id = "ACC1";
  ::testing::internal::CaptureStderr();
  auto session = connect_with(config, fast_options());
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(session) << session.error().display();
  EXPECT_NE(err.find("[auth] switch_account got 403 for account ACC1: forbidden\n"),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("[connect] Account switch: target=ACC1, current=Some(\"ACC1\"), "
                     "needs_new_ws=false\n"),
            std::string::npos)
      << err;
}

TEST(Connect, AccountIdIsPercentEncodedInTheSwitchUrl) {
  auto server = start_server();
  ASSERT_TRUE(server);
  server->add_push_script(PushScript{{accounts_frame("ACC1")}});
  Config config = config_for(server->base_url());
  config.account.id = "A&B C";
  config.account.allow_live = true;
  auto session = connect_with(config, fast_options());
  ASSERT_TRUE(session) << session.error().display();
  // The account id is percent-encoded in the query: '&' becomes %26 and a space becomes %20, not
  // '+'.
  EXPECT_EQ(server->requests_to("/api/accounts/switch").at(0).query, "accountId=A%26B%20C");
}

// When the user settings hold no stock route for the account, connect saves one over the push
// channel as a SAVE_USER_SETTINGS text frame, not over REST. The route is SMART by default. When
// the routing envelope gives the account a STOCK entry, that value is used instead: ROUTE-X here,
// while the OPTION entry is ignored.
TEST(Connect, MissingStockRouteIsSavedOverThePushChannel) {
  struct Case {
    std::string extra_frames;
    std::string route;
  };
  const std::vector<Case> cases = {
      {"", "SMART"},
      {envelope("VEDA_DEFAULT_BROKERAGE_ROUTING",
                R"({"defaultRoutes":{"ACC1":{"STOCK":"ROUTE-X","OPTION":"ROUTE-O"}}})"),
       "ROUTE-X"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.route);
    auto server = start_server();
    ASSERT_TRUE(server);
    server->add_push_script(PushScript{{accounts_frame("ACC1") + c.extra_frames}});
    auto session = connect_with(config_for(server->base_url()), fast_options());
    ASSERT_TRUE(session) << session.error().display();
    // The settings write may arrive after connect returns, so the test waits for one client
    // message before checking.
    ASSERT_TRUE(server->wait_for_client_messages(1));
    EXPECT_EQ(
        texts_sent(*server),
        std::vector<std::string>{R"({"body":{"settings":{"DEFAULT_ORDER_ROUTE_ACC1 STOCK":")" +
                                 c.route + R"("}},"type":"SAVE_USER_SETTINGS"})"});
    EXPECT_EQ(dx_handle(*session).default_stock_route(), c.route);
    EXPECT_TRUE(server->requests_to("/api/users/settings").empty());
  }
}

// When the push channel has closed, the same setting is sent as a PUT to /api/users/settings. It
// carries the CSRF token and the JSON content type, but no Origin header.
TEST(Connect, ClosedPushChannelFallsBackToRestForTheRoute) {
  auto server = start_server();
  ASSERT_TRUE(server);
  server->add_push_script(PushScript{{accounts_frame("ACC1")}, /*close_after=*/true});
  Config config = config_for(server->base_url());
  config.account.id = "ACC1";
  auto session = connect_with(config, fast_options());
  ASSERT_TRUE(session) << session.error().display();
  const auto puts = server->requests_to("/api/users/settings");
  ASSERT_EQ(puts.size(), 1u);
  EXPECT_EQ(puts[0].method, "PUT");
  EXPECT_EQ(puts[0].body, R"({"settings":{"DEFAULT_ORDER_ROUTE_ACC1 STOCK":"SMART"}})");
  EXPECT_EQ(puts[0].header("X-CSRF-Token"), "fake-csrf-token");
  EXPECT_EQ(puts[0].header("Content-Type"), "application/json; charset=UTF-8");
  EXPECT_EQ(puts[0].header("Origin"), std::nullopt);
}

TEST(Connect, CookiesMergedFromGzipRepliesAndSentBack) {
  auto server = start_server();
  ASSERT_TRUE(server);
  // The start page is gzip-compressed. Its first content attribute ("x") comes before the csrf
  // marker, so "tok2" is taken. "flagonly; Secure" stores nothing, A keeps "1=2", and the login's
  // S=second later replaces S=first.
  server->set_reply("GET", "/",
                    FakeReply{200,
                              {{"Content-Type", "text/html"}},
                              R"(<meta content="x" name="csrf"><meta name="y" content="tok2">)",
                              true}
                        .cookie("A=1=2; Path=/")
                        .cookie("S=first")
                        .cookie("flagonly; Secure"));
  FakeReply login = FakeReply::json(R"({"loginInfoTO":{"successful":true}})");
  login.gzip = true;
  login.cookie("S=second; HttpOnly");
  server->set_reply("POST", "/api/auth/login", login);
  server->add_push_script(PushScript{{accounts_frame("ACC1") + user_settings_frame("ACC1")}});
  auto session = connect_with(config_for(server->base_url()), fast_options());
  ASSERT_TRUE(session) << session.error().display();
  EXPECT_EQ(dx_handle(*session).csrf_token(), "tok2");
  const auto cookie =
      server->requests_to("/api/accounts/switch").at(0).header("Cookie").value_or("");
  std::vector<std::string> parts;
  // Splits the Cookie header on "; ", because the jar's order is not fixed. On the last part, find
  // returns npos and substr takes the rest of the string; the parts are then sorted for
  // comparison.
  for (std::size_t start = 0;;) {
    const auto end = cookie.find("; ", start);
    parts.push_back(cookie.substr(start, end - start));
    if (end == std::string::npos) break;
    start = end + 2;
  }
  std::sort(parts.begin(), parts.end());
  EXPECT_EQ(parts, (std::vector<std::string>{"A=1=2", "S=second"}));
  // The upgrade request must carry the very same Cookie string as the switch.
  EXPECT_EQ(server->requests_to("/client/connector").at(0).header("Cookie"), cookie);
}

// Positions that arrive before ACCOUNTS are buffered and applied once the accounts come. The
// tracking id is taken from the frame carrying ACCOUNTS (id_b), not from the first or last frame.
// The 400 ms follow-up wait still picks up the user settings that arrive after it.
TEST(Handshake, TrackingIdsAndTheFollowUpWait) {
  auto server = start_server();
  ASSERT_TRUE(server);
  PushTimings timings;
  timings.main_wait = std::chrono::milliseconds(5'000);
  timings.follow_up_wait = std::chrono::milliseconds(400);
  const std::string id_a = "aaaaaaaa-0000-4000-8000-000000000000";
  const std::string id_b = "bbbbbbbb-0000-4000-8000-000000000000";
  const std::string id_c = "cccccccc-0000-4000-8000-000000000000";
  auto started = std::chrono::steady_clock::now();
  // Runs the handshake on another thread so this thread can push frames while it waits.
  auto result = std::async(std::launch::async, [&] {
    return handshake_with(server->base_url(), "k=v", timings, net::WsOptions{});
  });
  // Frames are pushed only after the connection exists, so none can be sent to no one.
  ASSERT_TRUE(server->wait_for_push_connections(1));
  server->push(id_a + "|" + positions_frame("ACC1", "AAPL"));
  server->push(id_b + "|" + accounts_frame("ACC1"));
  server->push(id_c + "|" + user_settings_frame("ACC1"));
  auto shaken = result.get();
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_TRUE(shaken) << shaken.error().display();
  EXPECT_EQ(shaken->tracking_id, id_b);
  EXPECT_EQ(shaken->state.positions.size(), 1u);  // buffered, then applied with ACCOUNTS
  EXPECT_TRUE(shaken->state.has_user_route());    // arrived in the follow-up wait
  EXPECT_TRUE(shaken->state.connected);
  // A quiet server ends the follow-up wait on time, not after a 15 s read.
  EXPECT_LT(took, std::chrono::seconds(4));
}

// A channel that closes and a channel that stays silent both yield status Connected. The closed
// one gives no accounts and no tracking id.
TEST(Handshake, QuietOrClosingServerGivesAnEmptyConnectedState) {
  auto server = start_server();
  ASSERT_TRUE(server);
  server->add_push_script(PushScript{{}, /*close_after=*/true});
  PushTimings timings;
  timings.main_wait = std::chrono::milliseconds(300);
  auto closed = handshake_with(server->base_url(), "", timings, net::WsOptions{});
  ASSERT_TRUE(closed) << closed.error().display();
  EXPECT_TRUE(closed->state.accounts.empty());
  EXPECT_TRUE(closed->tracking_id.empty());
  EXPECT_EQ(closed->state.status, "Connected");

  // The second call, with no further script queued, is expected to come back after the 300 ms wait
  // with its connection still open.
  auto quiet = handshake_with(server->base_url(), "", timings, net::WsOptions{});
  ASSERT_TRUE(quiet) << quiet.error().display();
  EXPECT_TRUE(quiet->connection.is_open());
}

TEST(Handshake, UnusableUrlIsAWebSocketErrorBeforeAnyConnection) {
  // Each of these URLs fails while the request is being built, so no connection is attempted: an
  // ftp scheme, port 65536 and a string with no scheme.
  for (const char* base : {"ftp://127.0.0.1", "ws://127.0.0.1:65536", "no scheme"}) {
    SCOPED_TRACE(base);
    auto shaken = handshake_with(base, "", PushTimings{}, net::WsOptions{});
    ASSERT_FALSE(shaken);
    EXPECT_EQ(shaken.error().kind(), Error::Kind::WebSocket);
    EXPECT_TRUE(shaken.error().detail().starts_with("Failed to build WS request: "))
        << shaken.error().display();
  }
}

// Without trusting the test CA, connect fails as an Http error. Adding the server's CA file lets
// the same server connect.
TEST(Handshake, TlsWithTheTestCa) {
  fake::FakeDxTradeOptions options;
  options.tls = true;
  auto server = start_server(options);
  ASSERT_TRUE(server);
  server->add_push_script(PushScript{{accounts_frame("ACC1") + user_settings_frame("ACC1")}});
  ConnectOptions connect_options = fast_options();
  auto untrusted = connect_with(config_for(server->base_url()), connect_options);
  ASSERT_FALSE(untrusted);
  EXPECT_EQ(untrusted.error().kind(), Error::Kind::Http);

  connect_options.extra_ca_file = server->ca_file();
  auto session = connect_with(config_for(server->base_url()), connect_options);
  ASSERT_TRUE(session) << session.error().display();
  EXPECT_EQ(session->state.current_account_id(), "ACC1");
}

// A start-page token containing CR LF is dropped by the scrape. The switch then sends an empty
// X-CSRF-Token and no injected header, while the cookie from that same reply is still kept.
TEST(Connect, AStartPageTokenWithALineBreakIsNotSent) {
  auto server = start_server();
  ASSERT_TRUE(server);
  server->set_reply("GET", "/",
                    FakeReply::html("<meta name=\"csrf\" content=\"tok\r\nX-Evil: 1\">")
                        .cookie("JSESSIONID=start"));
  server->add_push_script(PushScript{{accounts_frame("ACC1") + user_settings_frame("ACC1")}});
  auto session = connect_with(config_for(server->base_url()), fast_options());
  ASSERT_TRUE(session) << session.error().display();
  EXPECT_EQ(dx_handle(*session).csrf_token(), "");
  const auto switches = server->requests_to("/api/accounts/switch");
  ASSERT_EQ(switches.size(), 1u);
  EXPECT_EQ(switches[0].header("X-CSRF-Token"), "");
  EXPECT_EQ(switches[0].header("X-Evil"), std::nullopt);
  EXPECT_NE(switches[0].header("Cookie").value_or("").find("JSESSIONID=start"), std::string::npos);
}

// The warning is printed once and ends with a newline; the base URL in it has its trailing slash
// removed. It appears even though the failing secret read stops connect before any request is
// sent.
TEST(Connect, WarnsOnceWhenTheLoginWouldTravelInClearText) {
  ConnectOptions options = fast_options();
  options.read_secret = [](std::string_view) -> Result<std::string> {
    return std::unexpected(Error::config("stop here"));  // before any request is sent
  };
  ::testing::internal::CaptureStderr();
  auto session = connect_with(config_for("http://trade.example.com/"), options);
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(session);
  EXPECT_EQ(err,
            "Warning: http://trade.example.com uses http:// \u2014 the login and the session "
            "travel unencrypted\n");

  auto server = start_server();
  ASSERT_TRUE(server);
  server->add_push_script(PushScript{{accounts_frame("ACC1") + user_settings_frame("ACC1")}});
  ::testing::internal::CaptureStderr();
  // The fake server on loopback triggers no warning.
  auto local = connect_with(config_for(server->base_url()), fast_options());
  const std::string local_err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(local) << local.error().display();
  EXPECT_EQ(local_err.find("Warning:"), std::string::npos) << local_err;
}

}  // namespace
}  // namespace halcyx::dxtrade
