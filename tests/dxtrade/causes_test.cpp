// What a caller does about each failure of the connector: the cause every failure path gives,
// next to its unchanged text.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "debug.hpp"
#include "dx_fixtures.hpp"
#include "hostile_server.hpp"

namespace halcyx::dxtrade {
namespace {

using namespace halcyx::dxtrade::dxtest;
using fake::FakeReply;
using Cause = Error::Cause;

// Each case starts a fresh fake server and lets its setup override one reply or option, then
// checks both the kind and the cause of the connect error. A 401 or 403 at login maps to auth, a
// 400 or a 404 start page to rejected, and a 5xx or a refused push channel to transport. A login
// body marked unsuccessful gives a Login error with cause auth, and a live account gives guard.
TEST(Causes, ConnectFailures) {
  struct Case {
    std::string name;
    std::function<void(fake::FakeDxTradeServer&, ConnectOptions&)> setup;
    Error::Kind kind;
    Cause cause;
  };
  // Builds a setup that answers the login POST with an empty JSON object and the given status.
  const auto reply_to_login = [](int status) {
    return [status](fake::FakeDxTradeServer& s, ConnectOptions&) {
      s.set_reply("POST", "/api/auth/login", FakeReply::json("{}", status));
    };
  };
  const std::vector<Case> cases = {
      {"credential missing",
       [](auto&, ConnectOptions& o) {
         // Every secret lookup fails, so connect stops with a Config error before the login step;
         // the test expects cause auth for it.
         o.read_secret = [](std::string_view) -> Result<std::string> {
           return std::unexpected(Error::config("No such secret"));
         };
       },
       Error::Kind::Config, Cause::auth},
      {"start page 503",
       [](auto& s, auto&) { s.set_reply("GET", "/", FakeReply::text("busy", 503)); },
       Error::Kind::Http, Cause::transport},
      {"start page 404", [](auto& s, auto&) { s.set_reply("GET", "/", FakeReply::text("", 404)); },
       Error::Kind::Http, Cause::rejected},
      {"login 401", reply_to_login(401), Error::Kind::Http, Cause::auth},
      {"login 403", reply_to_login(403), Error::Kind::Http, Cause::auth},
      {"login 400", reply_to_login(400), Error::Kind::Http, Cause::rejected},
      {"login 502", reply_to_login(502), Error::Kind::Http, Cause::transport},
      {"login refused",
       [](auto& s, auto&) {
         s.set_reply("POST", "/api/auth/login",
                     FakeReply::json(R"({"loginInfoTO":{"successful":false}})"));
       },
       Error::Kind::Login, Cause::auth},
      {"push channel refused", [](auto& s, auto&) { s.refuse_push(FakeReply::text("no", 503)); },
       Error::Kind::WebSocket, Cause::transport},
      {"live account",
       [](auto& s, auto&) {
         // Replaces the default script with an accounts frame flagged "false"; the connect_test
         // guard cases show this flag yields a guard error with paper=false.
         s.set_default_push_script({.frames = {accounts_frame("ACC1", "false")}});
       },
       Error::Kind::LiveAccountGuard, Cause::guard},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto server = start_server();
    ASSERT_TRUE(server);
    // The default script announces ACC1, so cases that leave the push channel alone get past the
    // handshake; a case's own setup runs afterwards and can replace it.
    server->set_default_push_script({.frames = {accounts_frame("ACC1")}});
    ConnectOptions options = fast_options();
    c.setup(*server, options);
    auto session = connect_with(config_for(server->base_url()), options);
    ASSERT_FALSE(session);
    EXPECT_EQ(session.error().kind(), c.kind) << session.error().display();
    EXPECT_EQ(session.error().cause(), c.cause) << session.error().display();
  }

  // The server is destroyed at the end of the block, so its URL points at a port where nobody
  // listens. Connecting there is expected to fail with cause transport.
  std::string gone;
  {
    auto server = start_server();
    ASSERT_TRUE(server);
    gone = server->base_url();
  }
  auto session = connect_with(config_for(gone), fast_options());
  ASSERT_FALSE(session);
  EXPECT_EQ(session.error().cause(), Cause::transport);
}

// A handle on a misbehaving server: the pre-check is answered, the request under test is
// treated by `answer` (false: the connection is cut without a reply).
class OutcomeTest : public ::testing::Test {
 protected:
  // Debug output is forced off for each test so that stderr stays free of its lines; TearDown
  // restores the default.
  void SetUp() override { set_debug_override(false); }
  void TearDown() override { set_debug_override(std::nullopt); }

  // The per-connection loop answers any prospectiveMetrics request with 200 and "{}", so only the
  // request under test reaches answer. When answer returns false or a send fails, the loop returns
  // and the connection is dropped.
  void serve(std::function<bool(hostile::Conn&, const std::string& request)> answer) {
    server_ = hostile::Server::start([answer = std::move(answer)](hostile::Conn& conn) {
      while (auto request = conn.read_request()) {
        if (request->find("/api/prospectiveMetrics/") != std::string::npos) {
          if (!conn.send(hostile::reply_head(200, {"Content-Length: 2"}) + "{}")) return;
          continue;
        }
        if (!answer(conn, *request)) return;
      }
    });
    ASSERT_TRUE(server_);
    net::HttpClientOptions options;
    // The 300 ms idle timeout bounds how long the client waits on a connection that never answers.
    options.idle_timeout = std::chrono::milliseconds(300);
    // The handle is built directly rather than through connect. It uses a fixed csrf token,
    // tracking id and route "SMART", an empty jar, account ACC1 and live trading off.
    handle_ = std::make_shared<DxTradeHandle>(server_->base_url(), "csrf", std::string(kTrackingId),
                                              "SMART", net::HttpClient(options), CookieJar{},
                                              "ACC1", false);
  }

  // The three requests that change the account.
  std::vector<std::pair<std::string, Result<std::string>>> send_all() {
    // Sends an order, a cancel and a close, in that order, over the same handle and labels each
    // result. Stderr is captured and thrown away so the client's own messages don't appear in the
    // test output.
    std::vector<std::pair<std::string, Result<std::string>>> out;
    ::testing::internal::CaptureStderr();
    out.emplace_back("order",
                     handle_->place_order("AAPL", "BUY", 1, "MARKET", {}, {}, "DAY", {}, {}));
    out.emplace_back("cancel", handle_->cancel_order("ACC1", "7101"));
    out.emplace_back("close", handle_->close_position("P-1", "AAPL"));
    (void)::testing::internal::GetCapturedStderr();
    return out;
  }

  std::unique_ptr<hostile::Server> server_;
  std::shared_ptr<DxTradeHandle> handle_;
};

// The request was sent but no reply came back, either because the connection was cut at once or
// because nothing answered before the idle timeout. All three calls must then fail as Http errors
// with cause unknown_outcome, and the detail must tell the caller to check.
TEST_F(OutcomeTest, AnswerLostAfterSendingIsAnUnknownOutcome) {
  struct Case {
    std::string name;
    std::function<bool(hostile::Conn&, const std::string&)> answer;
  };
  const std::vector<Case> cases = {
      {"cut after sending", [](hostile::Conn&, const std::string&) { return false; }},
      {"no answer in time",
       [](hostile::Conn& conn, const std::string&) {
         // This case depends on the 300 ms idle timeout set in serve to end the client's wait.
         conn.hold();
         return false;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    serve(c.answer);
    for (const auto& [what, result] : send_all()) {
      SCOPED_TRACE(what);
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().cause(), Cause::unknown_outcome);
      EXPECT_EQ(result.error().kind(), Error::Kind::Http);
      EXPECT_NE(result.error().detail().find("may or may not have reached the server; check"),
                std::string::npos)
          << result.error().detail();
    }
    // Drops this case's server; the next serve call starts a new one and replaces handle_.
    server_.reset();
  }
}

// When the server answers with an error status, the cause follows the status (400 is rejected, 503
// is transport). The text has no "may or may not" wording, because the reply was received.
TEST_F(OutcomeTest, AnsweredOrUnsentFailuresKeepTheirCause) {
  struct Case {
    int status;
    Cause cause;
  };
  for (const Case c : {Case{400, Cause::rejected}, Case{503, Cause::transport}}) {
    SCOPED_TRACE(c.status);
    serve([status = c.status](hostile::Conn& conn, const std::string&) {
      return conn.send(hostile::reply_head(status, {"Content-Length: 4"}) + "nope");
    });
    for (const auto& [what, result] : send_all()) {
      SCOPED_TRACE(what);
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().cause(), c.cause);
      EXPECT_EQ(result.error().display().find("may or may not"), std::string::npos);
    }
    server_.reset();
  }
  // Nobody listening: the request never left.
  serve([](hostile::Conn&, const std::string&) { return false; });
  const std::string base = server_->base_url();
  server_.reset();
  // A default HttpClient is used here, since no connection is made that would need the short idle
  // timeout.
  handle_ = std::make_shared<DxTradeHandle>(base, "csrf", std::string(kTrackingId), "SMART",
                                            net::HttpClient{}, CookieJar{}, "ACC1", false);
  for (const auto& [what, result] : send_all()) {
    SCOPED_TRACE(what);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().cause(), Cause::transport);
  }
}

}  // namespace
}  // namespace halcyx::dxtrade
