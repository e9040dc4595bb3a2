// Every REST operation of DxTradeHandle against the fake server on 127.0.0.1: the request as
// the server received it (method, path, query, headers in order, body), the results, the
// error values and the diagnostics written to standard error.
#include <functional>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include <fmt/format.h>

#include <gtest/gtest.h>

#include "debug.hpp"
#include "dxtrade/dxtrade.hpp"
#include "dxtrade/requests.hpp"
#include "fake_dxtrade.hpp"
#include "net/headers.hpp"

namespace halcyx::dxtrade {
namespace {

using fake::FakeDxTradeServer;
using fake::FakeReply;
using fake::RecordedRequest;

// Tracking id given to every handle made here. The tests expect it back verbatim in the
// X-Atmosphere-tracking-id header and as the tail of the requestId in order bodies.
constexpr const char* kTracking = "0a1b2c3d-0000-4000-8000-00000000000a";

// Each test gets a new fake server and a handle for account ACC1 with route SMART, so the list of
// recorded requests starts empty and counts such as "exactly one request" hold per test.
class RestTest : public ::testing::Test {
 protected:
  // A fatal assertion here stops the test before its body runs. The handle is only built after
  // base_ is known, because make_handle falls back to base_ when no base URL is given.
  void SetUp() override {
    auto started = FakeDxTradeServer::start();
    ASSERT_TRUE(started.has_value()) << started.error();
    server_ = std::move(*started);
    base_ = server_->base_url();
    handle_ = make_handle(std::string("ACC1"), std::string("SMART"));
    // Debug tracing is forced off, so captured stderr holds only the lines printed regardless of
    // debug. Tests that check debug traces switch it on themselves.
    set_debug_override(false);
  }
  // Going back to nullopt drops the override, so a test that turned debug on cannot change what
  // later tests capture.
  void TearDown() override { set_debug_override(std::nullopt); }

  // Every handle gets the CSRF token csrf-xyz, kTracking and a jar holding one session cookie,
  // which is what expect_auth_headers checks. A missing account or route is passed through as
  // nullopt, and a missing base URL becomes the fake server's.
  std::shared_ptr<DxTradeHandle> make_handle(std::optional<std::string> account,
                                             std::optional<std::string> route,
                                             std::optional<std::string> base = std::nullopt) {
    CookieJar jar;
    // Only name=value survives into the Cookie header: expect_auth_headers wants exactly
    // JSESSIONID=abc123, without Path or HttpOnly.
    jar.merge_set_cookie("JSESSIONID=abc123; Path=/; HttpOnly");
    return std::make_shared<DxTradeHandle>(base.value_or(base_), "csrf-xyz", kTracking,
                                           std::move(route), net::HttpClient{}, std::move(jar),
                                           std::move(account), false);
  }

  // The only request the server got.
  RecordedRequest only_request() {
    const auto all = server_->requests();
    // An empty list is a recorded failure, not a crash. A default RecordedRequest is returned, so
    // later checks fail instead of reading past the end.
    EXPECT_EQ(all.size(), 1u);
    return all.empty() ? RecordedRequest{} : all.back();
  }

  // The headers after Host and User-Agent are exactly the handle's list, in order.
  void expect_auth_headers(const RecordedRequest& request) {
    // Host, User-Agent and Content-Length are skipped because they are not in the handle's list.
    // Any other header the server saw must match the handle's list one for one, in name, value and
    // order, and an extra or reordered header fails the comparison.
    fake::HeaderList sent;
    for (const auto& [name, value] : request.headers) {
      if (net::header_name_equals(name, "Host") || net::header_name_equals(name, "User-Agent") ||
          net::header_name_equals(name, "Content-Length")) {
        continue;
      }
      sent.emplace_back(name, value);
    }
    const net::HeaderList expected = handle_->auth_headers();
    // The count is fixed at sixteen, so adding or dropping a header in the handle shows up here
    // even when the sent and expected lists still agree with each other.
    ASSERT_EQ(expected.size(), 16u);
    EXPECT_EQ(sent, fake::HeaderList(expected.begin(), expected.end()));
    // These three values come from make_handle's inputs, so they show that the list carries the
    // handle's own token, tracking id and cookie.
    EXPECT_EQ(request.header("X-Atmosphere-tracking-id"), kTracking);
    EXPECT_EQ(request.header("X-CSRF-Token"), "csrf-xyz");
    EXPECT_EQ(request.header("Cookie"), "JSESSIONID=abc123");
  }

  std::unique_ptr<FakeDxTradeServer> server_;
  std::string base_;
  std::shared_ptr<DxTradeHandle> handle_;
};

// Returns the requestId value, which must be "gwt-uid-", exactly four digits, a dash and
// everything up to the next quote. It returns an empty string when the body has no such field, so
// later regex_match or ends_with checks fail rather than throw.
std::string request_id_of(const std::string& body) {
  static const std::regex id(R"re("requestId":"(gwt-uid-[0-9]{4}-[^"]*)")re");
  std::smatch m;
  return std::regex_search(body, m, id) ? m[1].str() : std::string();
}

TEST_F(RestTest, PlaceOrderPostsPreCheckThenOrderWithTheSameBody) {
  server_->set_reply("POST", "/api/prospectiveMetrics/orders/single",
                     FakeReply::json(R"({"resultingBP":2500.5,"estimatedBPEffect":-10.5,)"
                                     R"("metrics":{"potentialDayTrader":true}})"));
  server_->set_reply("POST", "/api/orders/single", FakeReply::json(R"({"orderId":"O-1"})"));

  ::testing::internal::CaptureStderr();
  // SELL 100 at limit 150.5 with instrument "12345". The eighth argument is absent here, and the
  // body below shows the leg defaulting to positionEffect OPENING. The instrument string is sent
  // as the number 12345.
  auto reply = handle_->place_order("AAPL", "SELL", 100, "LIMIT", 150.5, 149.0, "DAY", std::nullopt,
                                    std::string("12345"));
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(reply.has_value()) << reply.error().display();
  EXPECT_EQ(*reply, R"({"orderId":"O-1"})");

  const auto requests = server_->requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].target, "/api/prospectiveMetrics/orders/single");
  EXPECT_EQ(requests[1].method, "POST");
  EXPECT_EQ(requests[1].target, "/api/orders/single");
  expect_auth_headers(requests[0]);
  expect_auth_headers(requests[1]);
  // Equal bodies mean the pre-check carries the same requestId as the order that follows, rather
  // than its own.
  EXPECT_EQ(requests[0].body, requests[1].body);

  const std::string id = request_id_of(requests[1].body);
  // The counter part is four digits with a non-zero first digit, and the tracking id follows the
  // dash.
  EXPECT_TRUE(std::regex_match(id, std::regex(std::string("gwt-uid-[1-9][0-9]{3}-") + kTracking)))
      << requests[1].body;
  // Keys come out in alphabetical order. The account and the DXBRO_ROUTING route come from the
  // handle. A SELL is sent as a negative quantity, so 100 becomes -100.
  const std::string body =
      R"({"accountId":"ACC1","additionalParameters":{"DXBRO_ROUTING":"SMART"},)"
      R"("legs":[{"instrumentId":12345,"positionEffect":"OPENING","ratioQuantity":1,"symbol":"AAPL"}],)"
      R"("limitPrice":150.5,"orderSide":"SELL","orderType":"LIMIT","quantity":-100,"requestId":")" +
      id + R"(","timeInForce":"DAY"})";
  EXPECT_EQ(requests[1].body, body);
  // These lines are expected with debug off. The summary prints resultingBP with two decimals and
  // estimatedBPEffect with four: 2500.5 gives 2500.50 and -10.5 gives -10.5000. PDT comes from
  // metrics.potentialDayTrader.
  EXPECT_EQ(err,
            "[order] payload: " + body + "\n[order] POST " + base_ +
                "/api/prospectiveMetrics/orders/single (pre-check)\n"
                "[order] pre-check: resultingBP=2500.50, estimatedBPEffect=-10.5000, PDT=true\n"
                "[order] POST " +
                base_ + "/api/orders/single (order)\n");
}

TEST_F(RestTest, PreCheckOutcomesNeverStopTheOrder) {
  struct Case {
    const char* name;
    FakeReply precheck;
    std::string line;
  };
  const std::string precheck_url = base_ + "/api/prospectiveMetrics/orders/single";
  // The numeric case shows absent fields printed as defaults: 7 gives 7.00, with estimatedBPEffect
  // 0.0000 and PDT false. A non-JSON reply is echoed raw, and an HTTP failure is logged with the
  // client's error text.
  const Case cases[] = {
      {"numeric", FakeReply::json(R"({"resultingBP":7})"),
       "[order] pre-check: resultingBP=7.00, estimatedBPEffect=0.0000, PDT=false"},
      {"not json", FakeReply::html("<html>busy</html>"),
       "[order] pre-check response: <html>busy</html>"},
      {"failed", FakeReply::text("maintenance", 503),
       "[order] pre-check failed (continuing): HTTP 503 from " + precheck_url + ": maintenance"},
  };
  server_->set_reply("POST", "/api/orders/single", FakeReply::json("{}"));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server_->set_reply("POST", "/api/prospectiveMetrics/orders/single", c.precheck);
    // The server keeps requests across loop passes, so each case counts order POSTs against its
    // own starting point.
    const std::size_t before = server_->requests_to("/api/orders/single").size();
    ::testing::internal::CaptureStderr();
    auto reply = handle_->place_order("MSFT", "BUY", 1, "MARKET", std::nullopt, std::nullopt, "GTC",
                                      std::string("CLOSING"), std::nullopt);
    const std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(reply.has_value()) << reply.error().display();
    EXPECT_EQ(server_->requests_to("/api/orders/single").size(), before + 1);
    // The leading newline and the order POST right after it make the pre-check line appear whole
    // and directly before the order request.
    EXPECT_NE(err.find("\n" + c.line + "\n[order] POST " + base_ + "/api/orders/single (order)\n"),
              std::string::npos)
        << err;
  }
}

TEST_F(RestTest, PlaceOrderFailureIsTheHttpError) {
  server_->set_reply("POST", "/api/prospectiveMetrics/orders/single", FakeReply::json("{}"));
  // The pre-check is answered with {} so that only the order fails. The error text is "HTTP
  // <status> from <url>: <body>", with the reply body verbatim.
  server_->set_reply("POST", "/api/orders/single", FakeReply::json(R"({"error":"bad"})", 400));
  ::testing::internal::CaptureStderr();
  auto reply = handle_->place_order("AAPL", "BUY", 1, "MARKET", std::nullopt, std::nullopt, "DAY",
                                    std::nullopt, std::nullopt);
  (void)::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(reply.has_value());
  EXPECT_EQ(reply.error(),
            Error::http("HTTP 400 from " + base_ + "/api/orders/single: {\"error\":\"bad\"}"));
}

TEST_F(RestTest, OrdersShareTheTrackingTailAndUseTheRouteOnlyWhenKnown) {
  server_->set_reply("POST", "/api/orders/single", FakeReply::json("{}"));
  auto no_route = make_handle(std::string("ACC1"), std::nullopt);
  ::testing::internal::CaptureStderr();
  // Empty braces leave every optional argument unset; only the handle's route differs between
  // these calls.
  ASSERT_TRUE(handle_->place_order("A", "BUY", 1, "MARKET", {}, {}, "DAY", {}, {}).has_value());
  ASSERT_TRUE(handle_->place_order("A", "BUY", 1, "MARKET", {}, {}, "DAY", {}, {}).has_value());
  ASSERT_TRUE(no_route->place_order("A", "BUY", 1, "MARKET", {}, {}, "DAY", {}, {}).has_value());
  (void)::testing::internal::GetCapturedStderr();
  const auto orders = server_->requests_to("/api/orders/single");
  ASSERT_EQ(orders.size(), 3u);
  const std::string first = request_id_of(orders[0].body);
  const std::string second = request_id_of(orders[1].body);
  const std::string tail = std::string("-") + kTracking;
  EXPECT_TRUE(first.ends_with(tail)) << first;
  EXPECT_TRUE(second.ends_with(tail)) << second;
  // Equal lengths mean the counter keeps the same width from one order to the next.
  EXPECT_EQ(first.size(), second.size());
  EXPECT_NE(orders[0].body.find(R"("additionalParameters":{"DXBRO_ROUTING":"SMART"})"),
            std::string::npos);
  EXPECT_NE(orders[1].body.find(R"("additionalParameters":{"DXBRO_ROUTING":"SMART"})"),
            std::string::npos);
  // Without a route the key is left out entirely, not sent as an empty object.
  EXPECT_EQ(orders[2].body.find("additionalParameters"), std::string::npos);
}

TEST_F(RestTest, CancelSendsDeleteWithEncodedIds) {
  server_->set_reply("DELETE", "/api/orders/cancel", FakeReply::json(R"({"ok":true})"));
  // The order id carries "&accountId=OTHER" to show it cannot add a second accountId parameter.
  auto reply = handle_->cancel_order("ACC9", "OC-1&accountId=OTHER");
  ASSERT_TRUE(reply.has_value()) << reply.error().display();
  EXPECT_EQ(*reply, R"({"ok":true})");
  const RecordedRequest r = only_request();
  EXPECT_EQ(r.method, "DELETE");
  EXPECT_EQ(r.path, "/api/orders/cancel");
  // The query sends accountId first and then the percent-encoded orderChainId, with & as %26 and =
  // as %3D. The body is empty.
  EXPECT_EQ(r.query, "accountId=ACC9&orderChainId=OC-1%26accountId%3DOTHER");
  EXPECT_EQ(r.body, "");
  expect_auth_headers(r);
}

TEST_F(RestTest, CancelAnsweredWith404IsTheHttpError) {
  server_->set_reply("DELETE", "/api/orders/cancel", FakeReply::text("no such order", 404));
  auto reply = handle_->cancel_order("ACC1", "42");
  ASSERT_FALSE(reply.has_value());
  // The URL in the error includes the query, and display() adds the "HTTP error: " prefix to the
  // same text.
  EXPECT_EQ(reply.error(), Error::http("HTTP 404 from " + base_ +
                                       "/api/orders/cancel?accountId=ACC1&orderChainId=42: "
                                       "no such order"));
  EXPECT_EQ(reply.error().display(),
            "HTTP error: HTTP 404 from " + base_ +
                "/api/orders/cancel?accountId=ACC1&orderChainId=42: no such order");
}

TEST_F(RestTest, UnreachableServerIsAnHttpErrorWithTheClientText) {
  // The kind stays Http, but the detail is the client's own connection error, not an "HTTP
  // <status>" line.
  server_.reset();  // nothing listens on the port any more
  auto reply = handle_->cancel_order("ACC1", "42");
  ASSERT_FALSE(reply.has_value());
  EXPECT_EQ(reply.error().kind(), Error::Kind::Http);
  EXPECT_FALSE(reply.error().detail().starts_with("HTTP ")) << reply.error().detail();
  EXPECT_FALSE(reply.error().detail().empty());
}

TEST_F(RestTest, ClosePositionBodyWithAndWithoutAccount) {
  server_->set_reply("POST", "/api/positions/close", FakeReply::json(R"({"closed":1})"));
  // The account comes from the handle. The handle without one below leaves the accountId key out
  // of positionKey.
  auto reply = handle_->close_position("P-AAPL", "AAPL");
  ASSERT_TRUE(reply.has_value()) << reply.error().display();
  EXPECT_EQ(*reply, R"({"closed":1})");
  auto no_account = make_handle(std::nullopt, std::nullopt);
  ASSERT_TRUE(no_account->close_position("P-MSFT", "MSFT").has_value());

  const auto closes = server_->requests_to("/api/positions/close");
  ASSERT_EQ(closes.size(), 2u);
  EXPECT_EQ(closes[0].method, "POST");
  EXPECT_EQ(closes[0].query, "");
  expect_auth_headers(closes[0]);
  // The requestId tail must have the shape of a version 4 UUID: a 4 starting the third group and
  // 8, 9, a or b starting the fourth.
  const std::string uuid = "[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}";
  EXPECT_TRUE(std::regex_match(
      closes[0].body,
      std::regex(
          R"(\{"positionKey":\{"accountId":"ACC1","positionCode":"P-AAPL","symbol":"AAPL"\},)"
          R"("requestId":"gwt-uid-[1-9][0-9]{3}-)" +
          uuid + R"("\})")))
      << closes[0].body;
  EXPECT_TRUE(std::regex_match(
      closes[1].body, std::regex(R"(\{"positionKey":\{"positionCode":"P-MSFT","symbol":"MSFT"\},)"
                                 R"("requestId":"gwt-uid-[1-9][0-9]{3}-)" +
                                 uuid + R"("\})")))
      << closes[1].body;
  // Two closes must never share a requestId.
  EXPECT_NE(request_id_of(closes[0].body), request_id_of(closes[1].body));
}

TEST_F(RestTest, SearchReadsHitsAndKeepsTheTextOneValue) {
  server_->set_reply("GET", "/api/suggest/multiasset",
                     FakeReply::json(R"({"root":{"suggests":[{"id":42,"name":"AAPL",)"
                                     R"("exchange":"NASDAQ","tickSize":0.01}]}})"));
  // The text is percent-encoded into one text parameter, so the embedded "&accountId=OTHER" never
  // becomes a parameter of its own (checked below).
  auto hits = handle_->search_symbol("AAPL&accountId=OTHER");
  ASSERT_TRUE(hits.has_value()) << hits.error().display();
  ASSERT_EQ(hits->size(), 1u);
  // The numeric id 42 in the reply is read as the string "42".
  EXPECT_EQ((*hits)[0].id, "42");
  EXPECT_EQ((*hits)[0].exchange, "NASDAQ");
  const RecordedRequest r = only_request();
  EXPECT_EQ(r.method, "GET");
  // Besides text, the query always repeats instrumentTypes for STOCK and ETF and ends with
  // groupBy=NONE.
  EXPECT_EQ(r.target,
            "/api/suggest/multiasset?text=AAPL%26accountId%3DOTHER&instrumentTypes=STOCK"
            "&instrumentTypes=ETF&groupBy=NONE");
  EXPECT_EQ(r.query_param("accountId"), std::nullopt);
  expect_auth_headers(r);
}

TEST_F(RestTest, SearchAndInstrumentFailures) {
  // An HTML reply cannot be parsed as JSON, so it gives an Io error rather than Http.
  server_->set_reply("GET", "/api/suggest/multiasset", FakeReply::html("<html></html>"));
  auto hits = handle_->search_symbol("A");
  ASSERT_FALSE(hits.has_value());
  EXPECT_EQ(hits.error().kind(), Error::Kind::Io);
  EXPECT_TRUE(hits.error().detail().starts_with("Failed to read JSON: "));

  server_->set_reply("GET", "/api/suggest/multiasset", FakeReply::json("{}", 500));
  hits = handle_->search_symbol("A");
  ASSERT_FALSE(hits.has_value());
  EXPECT_EQ(hits.error(),
            Error::http("HTTP 500 from " + base_ +
                        "/api/suggest/multiasset?text=A&instrumentTypes=STOCK&instrumentTypes=ETF"
                        "&groupBy=NONE: {}"));

  // A symbol field holding an array does not fit Instrument and also gives an Io error.
  server_->set_reply("GET", "/api/instruments/info", FakeReply::json(R"({"symbol":["x"]})"));
  auto info = handle_->get_instrument_info("AAPL");
  ASSERT_FALSE(info.has_value());
  EXPECT_EQ(info.error().kind(), Error::Kind::Io);
  EXPECT_TRUE(info.error().detail().starts_with("Failed to read JSON: "));

  // With the route cleared the fake server answers 404. Only the start of the URL is pinned, up to
  // the symbol parameter.
  server_->clear_route("GET", "/api/instruments/info");
  info = handle_->get_instrument_info("AAPL");
  ASSERT_FALSE(info.has_value());
  EXPECT_EQ(info.error().kind(), Error::Kind::Http);
  EXPECT_TRUE(info.error().detail().starts_with("HTTP 404 from " + base_ +
                                                "/api/instruments/info?symbol=AAPL&"));
}

TEST_F(RestTest, InstrumentInfoReadsTheInstrument) {
  server_->set_reply("GET", "/api/instruments/info",
                     FakeReply::json(R"({"id":"17","symbol":"BRK.B","type":"STOCK",)"
                                     R"("currency":"USD","precision":2,"lotSize":1})"));
  auto info = handle_->get_instrument_info("BRK.B");
  ASSERT_TRUE(info.has_value()) << info.error().display();
  Instrument expected;
  expected.id = "17";
  expected.symbol = "BRK.B";
  expected.type = "STOCK";
  expected.currency = "USD";
  expected.precision = 2;
  expected.lotSize = 1;
  EXPECT_EQ(*info, expected);
  const RecordedRequest r = only_request();
  EXPECT_EQ(r.method, "GET");
  EXPECT_EQ(r.target,
            "/api/instruments/info?symbol=BRK.B&timezoneOffset=-300&withExDividends=true");
  expect_auth_headers(r);
}

TEST_F(RestTest, SwitchAccountChangesTheAccountAndTakesTheCookies) {
  server_->set_reply("POST", "/api/accounts/switch",
                     FakeReply::json("").cookie("SWITCHED=1; Path=/"));
  ASSERT_TRUE(handle_->switch_account("ACC2").has_value());
  EXPECT_EQ(handle_->account_id(), "ACC2");
  const RecordedRequest sw = only_request();
  EXPECT_EQ(sw.method, "POST");
  EXPECT_EQ(sw.target, "/api/accounts/switch?accountId=ACC2");
  EXPECT_NE(handle_->cookie_header().find("SWITCHED=1"), std::string::npos);

  // Later requests act for the new account; no push connection is opened.
  server_->set_reply("POST", "/api/shortlocate/issue", FakeReply::json("{}"));
  ASSERT_TRUE(handle_->request_short_locate("GME", 10).has_value());
  // Parameter order is accountId, symbol, quantity, and the account is now ACC2.
  EXPECT_EQ(server_->requests().back().query, "accountId=ACC2&symbol=GME&quantity=10");
  // A push connection count of zero shows the switch goes through REST only.
  EXPECT_EQ(server_->push_connection_count(), 0u);
}

TEST_F(RestTest, FailedSwitchKeepsTheAccount) {
  auto unreachable =
      make_handle(std::string("ACC1"), std::nullopt, std::string("http://127.0.0.1:1"));
  auto result = unreachable->switch_account("ACC2");
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind(), Error::Kind::Http);
  EXPECT_EQ(unreachable->account_id(), "ACC1");
}

TEST_F(RestTest, SubscriptionsSendTheirBodiesAndTraceInDebug) {
  set_debug_override(true);
  server_->set_reply("PUT", "/api/instruments/subscribeInstrumentSymbols", FakeReply::json("{}"));
  // The 503 on marketdata is only traced; subscribe_quotes still returns success.
  server_->set_reply("PUT", "/api/marketdata", FakeReply::text("busy", 503));
  server_->set_reply("PUT", "/api/marketdepth", FakeReply::json(R"({"depth":"ok"})"));
  // The 600-character reply is traced cut to its first 500 characters.
  server_->set_reply("PUT", "/api/timeandsale", FakeReply::json(std::string(600, 'y')));

  ::testing::internal::CaptureStderr();
  // Each subscribe_quotes call makes two PUTs, instruments first and then marketdata, so three
  // calls give four requests.
  EXPECT_TRUE(handle_->subscribe_quotes({"AAPL", "MSFT"}).has_value());
  EXPECT_TRUE(handle_->subscribe_depth({"AAPL"}, {}).has_value());
  EXPECT_TRUE(handle_->subscribe_timeandsale({"AAPL"}, {"MSFT"}).has_value());
  const std::string err = ::testing::internal::GetCapturedStderr();

  const auto requests = server_->requests();
  ASSERT_EQ(requests.size(), 4u);
  const char* paths[] = {"/api/instruments/subscribeInstrumentSymbols", "/api/marketdata",
                         "/api/marketdepth", "/api/timeandsale"};
  const std::string bodies[] = {
      R"({"instruments":["AAPL","MSFT"]})",
      R"({"symbolsToAdd":["AAPL","MSFT"],"symbolsToRemove":[]})",
      R"({"symbolsToAdd":[{"modelFilter":"ORDER","symbol":"AAPL"},)"
      R"({"modelFilter":"COMPOSITE_REGIONAL","symbol":"AAPL"}],"symbolsToRemove":[]})",
      R"({"symbolsToAdd":["AAPL"],"symbolsToRemove":["MSFT"]})",
  };
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(requests[i].method, "PUT");
    EXPECT_EQ(requests[i].target, paths[i]);
    EXPECT_EQ(requests[i].body, bodies[i]);
    expect_auth_headers(requests[i]);
  }
  // Each request is traced as "[tag] PUT url body=...", followed by the response or failure line.
  // The tags differ by call: instruments, quotes, depth and tas.
  const std::string expected =
      "[instruments] PUT " + base_ + paths[0] + " body=" + bodies[0] + "\n" +
      "[instruments] subscribe response: {}\n" + "[quotes] PUT " + base_ + paths[1] +
      " body=" + bodies[1] + "\n" + "[quotes] marketdata subscribe failed: HTTP 503 from " + base_ +
      paths[1] + ": busy\n" + "[depth] PUT " + base_ + paths[2] + " body=" + bodies[2] + "\n" +
      "[depth] marketdepth subscribe response: {\"depth\":\"ok\"}\n" + "[tas] PUT " + base_ +
      paths[3] + " body=" + bodies[3] + "\n" +
      "[tas] timeandsale subscribe response: " + std::string(500, 'y') + "\n";
  EXPECT_EQ(err, expected);
}

TEST_F(RestTest, SubscriptionsAreSilentWithoutDebugAndNeverFail) {
  ::testing::internal::CaptureStderr();
  // No replies are set, so the fake server answers 404 to all four PUTs. The calls still succeed
  // and print nothing with debug off.
  EXPECT_TRUE(handle_->subscribe_quotes({"AAPL"}).has_value());  // both answered 404
  EXPECT_TRUE(handle_->subscribe_depth({}, {}).has_value());
  EXPECT_TRUE(handle_->subscribe_timeandsale({}, {}).has_value());
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(server_->requests().size(), 4u);
  // Empty symbol lists are still sent, as empty arrays.
  EXPECT_EQ(server_->requests()[2].body, R"({"symbolsToAdd":[],"symbolsToRemove":[]})");
}

TEST_F(RestTest, OrderHistoryPostsAnEmptyBodyAndReportsAFailure) {
  set_debug_override(true);
  server_->set_reply("POST", "/api/orders/historyToOrders", FakeReply::json(""));
  ::testing::internal::CaptureStderr();
  // The times are passed as-is into from and to, and the POST carries an empty body.
  EXPECT_TRUE(handle_->request_order_history(1772427600000, 1772460904250).has_value());
  const std::string url = base_ + "/api/orders/historyToOrders?from=1772427600000&to=1772460904250";
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "[orders] POST " + url + "\n[orders] historyToOrders request accepted\n");
  const RecordedRequest r = only_request();
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.body, "");
  expect_auth_headers(r);

  server_->set_reply("POST", "/api/orders/historyToOrders", FakeReply::text("gone", 410));
  ::testing::internal::CaptureStderr();
  // A failure is returned as Http with the client text, and is also traced with debug on.
  auto failed = handle_->request_order_history(1772427600000, 1772460904250);
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), Error::http("HTTP 410 from " + url + ": gone"));
  EXPECT_EQ(err, "[orders] POST " + url + "\n[orders] historyToOrders failed: HTTP 410 from " +
                     url + ": gone\n");
}

TEST_F(RestTest, ShortLocatesSucceedOrFailWithTheirTexts) {
  set_debug_override(true);
  struct Case {
    const char* name;
    std::string path;
    std::string query;
    std::function<Status()> call;
    std::string debug_post;
    std::string debug_reply;
    std::string debug_failure;
    std::string error_prefix;
  };
  // Each case gives the expected query, the call, a debug template with {} for the URL, the reply
  // trace and the error prefix. An empty reply trace means accept and decline log no reply, while
  // issue does. Spaces and & in arguments are percent-encoded: "GME X" becomes GME%20X and "L&1"
  // becomes L%261.
  const Case cases[] = {
      {"issue", "/api/shortlocate/issue", "accountId=ACC1&symbol=GME%20X&quantity=500",
       [&] { return handle_->request_short_locate("GME X", 500); }, "[sls] POST {}",
       "[sls] issue response: {\"quote\":1}",
       "[sls] issue failed: ", "Short locate issue failed: "},
      {"accept", "/api/shortlocate/accept", "accountId=ACC1&shortLocateOrderId=SL-1",
       [&] { return handle_->accept_short_locate("SL-1"); }, "[sls] POST {} (accept)", "",
       "[sls] accept failed: ", "Short locate accept failed: "},
      {"decline", "/api/shortlocate/decline", "accountId=ACC1&locateId=L%261",
       [&] { return handle_->decline_short_locate("L&1"); }, "[sls] POST {} (decline)", "",
       "[sls] decline failed: ", "Short locate decline failed: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string url = base_ + c.path + "?" + c.query;
    // The template is a runtime string, so fmt::runtime is needed to format it.
    const std::string post_line = fmt::format(fmt::runtime(c.debug_post), url) + "\n";

    server_->set_reply("POST", c.path, FakeReply::json(R"({"quote":1})"));
    ::testing::internal::CaptureStderr();
    EXPECT_TRUE(c.call().has_value());
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              post_line + (c.debug_reply.empty() ? "" : c.debug_reply + "\n"));
    const RecordedRequest r = server_->requests().back();
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.path, c.path);
    EXPECT_EQ(r.query, c.query);
    EXPECT_EQ(r.body, "");
    expect_auth_headers(r);

    server_->set_reply("POST", c.path, FakeReply::text("denied", 403));
    ::testing::internal::CaptureStderr();
    auto failed = c.call();
    const std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_FALSE(failed.has_value());
    const std::string client_text = "HTTP 403 from " + url + ": denied";
    // The returned error is the case's prefix plus the client text. The trace uses its own prefix
    // followed by the same text.
    EXPECT_EQ(failed.error(), Error::http(c.error_prefix + client_text));
    EXPECT_EQ(err, post_line + c.debug_failure + client_text + "\n");
  }
}

TEST_F(RestTest, LocatesWithoutAccountSendAnEmptyOne) {
  auto no_account = make_handle(std::nullopt, std::nullopt);
  server_->set_reply("POST", "/api/shortlocate/accept", FakeReply::json("{}"));
  ASSERT_TRUE(no_account->accept_short_locate("SL-2").has_value());
  // A handle without an account still sends accountId, with an empty value.
  EXPECT_EQ(only_request().query, "accountId=&shortLocateOrderId=SL-2");
}

TEST_F(RestTest, BrokerNameAndDefaults) {
  EXPECT_EQ(handle_->broker_name(), "dxtrade");
  // Positions and orders come back as empty lists, and disconnect sends nothing, without any
  // request reaching the server.
  auto positions = handle_->get_positions();
  ASSERT_TRUE(positions.has_value());
  EXPECT_TRUE(positions->empty());
  auto orders = handle_->get_orders();
  ASSERT_TRUE(orders.has_value());
  EXPECT_TRUE(orders->empty());
  handle_->disconnect();
  EXPECT_TRUE(server_->requests().empty());
}

}  // namespace
}  // namespace halcyx::dxtrade
