/*
 * Tests HttpClient against the scriptable fake server. Each test scripts replies or routes, sends
 * requests, and compares what the server recorded (headers in order, bodies, methods, connections)
 * with what was sent, and the replies and errors with what was scripted. A parameterized suite
 * pins the exact header order on the wire. Other tests cover redirects, gzip decoding, Set-Cookie
 * handling, the shapes of status and transport errors, connection reuse, shared use across
 * threads, TLS trust, and query-value percent-encoding.
 */
#include "net/http.hpp"

#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "test_support.hpp"

namespace halcyx::net {
namespace {

using fake::FakeReply;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using testing::names_of;
using testing::start_server;

// The start page's header set as a browser sends it.
const HeaderList kPageHeaders = {
    {"Accept",
     "text/html,application/xhtml+xml,application/xml;q=0.9,image/avif,image/webp,image/apng,*/"
     "*;q=0.8"},
    {"Accept-Language", "en-US,en;q=0.9"},
    {"Accept-Encoding", "gzip, deflate, br, zstd"},
    {"Sec-CH-UA", R"("Not(A:Brand";v="99", "Google Chrome";v="133", "Chromium";v="133")"},
    {"Sec-CH-UA-Mobile", "?0"},
    {"Sec-CH-UA-Platform", R"("Linux")"},
    {"Sec-Fetch-Dest", "document"},
    {"Sec-Fetch-Mode", "navigate"},
    {"Sec-Fetch-Site", "none"},
    {"Sec-Fetch-User", "?1"},
    {"Upgrade-Insecure-Requests", "1"},
};

// Origin and Referer depend on the server's address, which is known only after it starts, so this
// is a function rather than a constant. The empty X-CSRF-Token checks that empty values are sent
// and not dropped.
HeaderList json_headers(const std::string& base) {
  return {{"Content-Type", "application/json; charset=UTF-8"},
          {"Accept", "*/*"},
          {"Accept-Language", "en-US,en;q=0.9"},
          {"Accept-Encoding", "gzip, deflate, br, zstd"},
          {"X-Requested-With", "XMLHttpRequest"},
          {"X-CSRF-Token", ""},
          {"Sec-Fetch-Site", "same-origin"},
          {"Origin", base},
          {"Referer", base + "/"},
          {"Cookie", "A=1; B=2"}};
}

// A request to send, plus the header names expected after the caller's own.
struct OrderCase {
  std::string name;
  std::string method;
  std::string path;
  // A function of the base URL, so a case can include Origin and Referer.
  std::function<HeaderList(const std::string&)> headers;
  std::optional<std::string> body;
  std::vector<std::string> extra_tail;  // what the client adds after the caller's headers
};

// Lets gtest print a case by its name instead of dumping the struct's bytes.
void PrintTo(const OrderCase& c, std::ostream* os) { *os << c.name; }

class HttpHeaderOrder : public ::testing::TestWithParam<OrderCase> {};

// The server sees Host, User-Agent, then exactly the caller's list (empty values included), and
// only Content-Length after it when there is a body.
TEST_P(HttpHeaderOrder, ServerReceivesExactlyTheCallersHeadersInOrder) {
  const OrderCase& c = GetParam();
  auto server = start_server();
  ASSERT_TRUE(server);
  server->set_reply(c.method, c.path, FakeReply::json("{}"));
  HttpClient client;
  // headers is built once and reused, so the sent list and the expected list cannot differ.
  const HeaderList headers = c.headers(server->base_url());
  auto reply = client.send(HttpRequest{c.method, server->base_url() + c.path, headers, c.body});
  ASSERT_TRUE(reply) << reply.error().message;

  const auto requests = server->requests();
  ASSERT_EQ(requests.size(), 1u);
  const auto& got = requests[0].headers;
  std::vector<std::string> expected = {"Host", "User-Agent"};
  for (const auto& h : headers) expected.push_back(h.first);
  for (const auto& h : c.extra_tail) expected.push_back(h);
  EXPECT_THAT(names_of(got), ElementsAreArray(expected));
  // This size check guards the index loop below, which reads got at positions up to headers.size()
  // + 1.
  ASSERT_EQ(got.size(), expected.size());
  // The client's own User-Agent comes second, right after Host.
  EXPECT_EQ(got[1].second, std::string(kDefaultUserAgent));
  for (std::size_t i = 0; i < headers.size(); ++i) {
    // The offset of 2 skips Host and User-Agent.
    EXPECT_EQ(got[i + 2].second, headers[i].second) << headers[i].first;
  }
  EXPECT_EQ(requests[0].method, c.method);
  // A missing body is recorded as empty.
  EXPECT_EQ(requests[0].body, c.body.value_or(""));
}

// The last argument names each instance after its case. PostWithoutBody shows that a POST still
// gets Content-Length when the body is absent.
INSTANTIATE_TEST_SUITE_P(
    Requests, HttpHeaderOrder,
    ::testing::Values(OrderCase{"PageGet",
                                "GET",
                                "/",
                                [](const std::string&) { return kPageHeaders; },
                                std::nullopt,
                                {}},
                      OrderCase{"LoginPost",
                                "POST",
                                "/api/auth/login",
                                json_headers,
                                R"({"password":"p","username":"u"})",
                                {"Content-Length"}},
                      OrderCase{"PostWithoutBody",
                                "POST",
                                "/api/accounts/switch",
                                json_headers,
                                std::nullopt,
                                {"Content-Length"}},
                      // No Accept, Content-Type or Accept-Encoding of the client's own, and no
                      // Expect even for a body large enough for libcurl to want one.
                      OrderCase{"BarePutWithLargeBody",
                                "PUT",
                                "/api/users/settings",
                                [](const std::string&) {
                                  // Paired with a 2 MB body that the client sends without adding
                                  // Expect.
                                  return HeaderList{{"X-CSRF-Token", "t"}};
                                },
                                std::string(2 * 1024 * 1024, 'x'),
                                {"Content-Length"}}),
    [](const auto& p) { return p.param.name; });

TEST(HttpClient, FollowsRedirectsAndReportsTheAnsweringUrl) {
  auto server = start_server();
  ASSERT_TRUE(server);
  // /a redirects to a relative /b with a cookie, and /b redirects to an absolute /c with 301, so
  // three requests are made in all.
  server->set_reply("GET", "/a", FakeReply::redirect("/b").cookie("HOP=1"));
  server->set_reply("GET", "/b", FakeReply::redirect(server->base_url() + "/c", 301));
  server->set_reply("GET", "/c", FakeReply::text("arrived").cookie("FINAL=1"));
  HttpClient client;
  auto reply = client.get(server->base_url() + "/a", {{"Accept", "*/*"}});
  ASSERT_TRUE(reply) << reply.error().message;
  EXPECT_EQ(reply->status, 200);
  EXPECT_EQ(reply->url, server->base_url() + "/c");
  EXPECT_EQ(reply->body, "arrived");
  // Only the final reply's headers are kept.
  EXPECT_THAT(reply->set_cookies(), ElementsAre("FINAL=1"));
  EXPECT_EQ(server->requests().size(), 3u);
}

TEST(HttpClient, FollowsAtMostFiveRedirects) {
  auto server = start_server();
  ASSERT_TRUE(server);
  // Builds the chain /r0 to /r6. From /r1 that is five redirects, and from /r0 it is six, one more
  // than allowed.
  for (int i = 0; i < 6; ++i) {
    server->set_reply("GET", "/r" + std::to_string(i),
                      FakeReply::redirect("/r" + std::to_string(i + 1)));
  }
  server->set_reply("GET", "/r6", FakeReply::text("end"));
  HttpClient client;
  EXPECT_TRUE(client.get(server->base_url() + "/r1", {}));  // five hops
  auto six = client.get(server->base_url() + "/r0", {});
  ASSERT_FALSE(six);
  EXPECT_EQ(six.error().kind, HttpError::Kind::Transport);
  EXPECT_FALSE(six.error().message.empty());
}

TEST(HttpClient, DecodesGzipReplies) {
  auto server = start_server();
  ASSERT_TRUE(server);
  const std::string body(5000, 'z');
  FakeReply reply = FakeReply::json(R"({"big":")" + body + R"("})");
  // gzip makes the fake server compress this reply. The caller's Accept-Encoding below is what
  // invites it.
  reply.gzip = true;
  server->set_reply("GET", "/gz", reply);
  HttpClient client;
  auto got =
      client.get(server->base_url() + "/gz", {{"Accept-Encoding", "gzip, deflate, br, zstd"}});
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(got->body, R"({"big":")" + body + R"("})");
  // The body is decoded, but the Content-Encoding header is kept as received. find_header matches
  // the lowercase name here.
  EXPECT_EQ(find_header(got->headers, "content-encoding"), "gzip");
}

TEST(HttpClient, KeepsEverySetCookieHeaderInOrder) {
  auto server = start_server();
  ASSERT_TRUE(server);
  // Duplicate names, values containing '=' and a value with no '=' at all must all come back raw
  // and in order.
  server->set_reply("GET", "/c",
                    FakeReply::text("ok")
                        .cookie("A=1=2; Path=/; HttpOnly")
                        .cookie("B=x")
                        .cookie("A=3; Secure")
                        .cookie("flag"));
  HttpClient client;
  auto reply = client.get(server->base_url() + "/c", {});
  ASSERT_TRUE(reply) << reply.error().message;
  EXPECT_THAT(reply->set_cookies(),
              ElementsAre("A=1=2; Path=/; HttpOnly", "B=x", "A=3; Secure", "flag"));
}

TEST(HttpClient, ErrorStatusKeepsStatusUrlBodyAndCookies) {
  auto server = start_server();
  ASSERT_TRUE(server);
  server->set_reply("POST", "/api/auth/login",
                    FakeReply::json(R"({"error":"bad credentials"})", 401).cookie("S=1"));
  // A 500 with an empty body, to check the shape of the message.
  server->set_reply("GET", "/boom", FakeReply::text("", 500));
  HttpClient client;

  auto login = client.post(server->base_url() + "/api/auth/login", {}, "{}");
  ASSERT_FALSE(login);
  const HttpError& e = login.error();
  EXPECT_EQ(e.kind, HttpError::Kind::Status);
  ASSERT_TRUE(e.reply);
  EXPECT_EQ(e.reply->status, 401);
  EXPECT_EQ(e.reply->url, server->base_url() + "/api/auth/login");
  EXPECT_EQ(e.reply->body, R"({"error":"bad credentials"})");
  EXPECT_THAT(e.reply->set_cookies(), ElementsAre("S=1"));
  EXPECT_EQ(e.message, "HTTP 401 from " + server->base_url() +
                           R"(/api/auth/login: {"error":"bad credentials"})");

  auto boom = client.get(server->base_url() + "/boom", {});
  ASSERT_FALSE(boom);
  // With an empty body the message ends right after the colon and space.
  EXPECT_EQ(boom.error().message, "HTTP 500 from " + server->base_url() + "/boom: ");
  // 399 is still a success.
  server->set_reply("GET", "/ok", FakeReply::text("fine", 399));
  EXPECT_TRUE(client.get(server->base_url() + "/ok", {}));
}

TEST(HttpClient, TransportFailureKeepsCurlsText) {
  // The server is destroyed at the end of the block, so the URL points at a closed port and the
  // request fails to connect.
  std::string url;
  {
    auto server = start_server();
    ASSERT_TRUE(server);
    url = server->base_url() + "/";
  }  // the port is closed now
  HttpClient client;
  auto reply = client.get(url, {});
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().kind, HttpError::Kind::Transport);
  EXPECT_FALSE(reply.error().reply);
  // libcurl's text names the host it failed to reach.
  EXPECT_THAT(reply.error().message, HasSubstr("127.0.0.1"));

  auto bad = client.get("notascheme://x", {});
  ASSERT_FALSE(bad);
  // An unknown scheme is reported as BadRequest, not Transport.
  EXPECT_EQ(bad.error().kind, HttpError::Kind::BadRequest);
}

TEST(HttpClient, ReusesOneConnectionForSequentialRequests) {
  auto server = start_server();
  ASSERT_TRUE(server);
  HttpClient client;
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(client.get(server->base_url() + "/", {}));
  const auto requests = server->requests();
  ASSERT_EQ(requests.size(), 3u);
  // The first and third requests share a connection id, so the client kept one connection open
  // between requests.
  EXPECT_EQ(requests[0].connection, requests[2].connection);
}

// Four threads share one client and send 15 queries each. The echo route returns the query, so a
// reply crossing over to another thread would show up as a mismatch.
TEST(HttpClient, ServesSeveralThreadsAtOnce) {
  auto server = start_server();
  ASSERT_TRUE(server);
  server->set_route("GET", "/echo",
                    [](const fake::RecordedRequest& r) { return FakeReply::text(r.query); });
  HttpClient client;
  constexpr int kThreads = 4;
  constexpr int kEach = 15;
  // Each thread writes only its own slot, so no lock is needed.
  std::vector<int> failures(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        const std::string q = std::to_string(t) + "-" + std::to_string(i);
        auto reply = client.get(server->base_url() + "/echo?" + q, {});
        if (!reply || reply->body != q) ++failures[t];
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures, std::vector<int>(kThreads, 0));
  // 4 * 15 = 60 requests in total.
  EXPECT_EQ(server->requests().size(), static_cast<std::size_t>(kThreads * kEach));
}

TEST(HttpClientTls, TrustsTheTestCaOnlyWhenGiven) {
  auto server = start_server({.tls = true});
  ASSERT_TRUE(server);
  ASSERT_FALSE(server->ca_file().empty());

  HttpClient trusting({.extra_ca_file = server->ca_file()});
  auto ok = trusting.get(server->base_url() + "/", {});
  ASSERT_TRUE(ok) << ok.error().message;
  EXPECT_THAT(ok->body, HasSubstr(R"(name="csrf")"));

  HttpClient system_roots;
  // Without the extra CA the client uses only the system roots, which do not include the test CA.
  auto refused = system_roots.get(server->base_url() + "/", {});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, HttpError::Kind::Transport);
  EXPECT_THAT(refused.error().message, HasSubstr("certificate"));
}

TEST(HttpClientTls, RefusesACertificateForAnotherName) {
  // The certificate is issued for another name, so verification fails on the name even though the
  // CA is trusted.
  auto server = start_server({.tls = true, .certificate_names = {"other.example"}});
  ASSERT_TRUE(server);
  HttpClient client({.extra_ca_file = server->ca_file()});
  auto reply = client.get(server->base_url() + "/", {});
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().kind, HttpError::Kind::Transport);
  // Nothing is recorded because the failure happens during the TLS handshake, before any HTTP
  // request is sent.
  EXPECT_TRUE(server->requests().empty());
}

TEST(PercentEncodeQueryValue, KeepsUnreservedAndEncodesTheRest) {
  // Only the unreserved characters A–Z, a–z, 0–9, '-', '.', '_' and '~' stay as they are.
  // Everything else, including '%', UTF-8 bytes and NUL, becomes %HH with uppercase hex.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""},
      {"AZaz09-._~", "AZaz09-._~"},
      {"a b", "a%20b"},
      {"a+b&c=d/e?f#g", "a%2Bb%26c%3Dd%2Fe%3Ff%23g"},
      {"%", "%25"},
      {"\xC3\xA9", "%C3%A9"},
      {std::string("\0x", 2), "%00x"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(percent_encode_query_value(in), out) << in;
}

}  // namespace
}  // namespace halcyx::net
