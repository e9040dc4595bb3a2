// The transports against peers that misbehave on the wire: redirects away from the origin,
// silence, dribbling, gzip bombs, control characters in error replies, a WebSocket peer that
// stops reading.
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "hostile_server.hpp"
#include "net/http.hpp"
#include "net/url.hpp"
#include "net/websocket.hpp"
#include "test_support.hpp"

namespace halcyx::net {
namespace {

using fake::FakeReply;
using hostile::Conn;
using hostile::reply_head;
using testing::start_server;
using namespace std::chrono_literals;

// A server that fails to start is recorded as a test failure, but the null pointer is still
// returned, so every caller ASSERTs on it before use.
std::unique_ptr<hostile::Server> start_hostile(hostile::Server::Handler handler) {
  auto server = hostile::Server::start(std::move(handler));
  if (!server) ADD_FAILURE() << "hostile server did not start";
  return server;
}

// Answers every request with 200 "ok" and records it.
std::unique_ptr<hostile::Server> start_recorder() {
  // Loops so that a kept-alive connection can carry several requests. The loop ends when the peer
  // closes or a send fails.
  return start_hostile([](Conn& c) {
    while (c.read_request()) {
      if (!c.send(reply_head(200, {"Content-Length: 2"}) + "ok")) return;
    }
  });
}

// Answers every request with `status` and a Location header.
std::unique_ptr<hostile::Server> start_redirector(int status, std::string location) {
  // status and location are captured by value, so the handler keeps its own copies after this
  // function returns.
  return start_hostile([status, location](Conn& c) {
    while (c.read_request()) {
      // Content-Length 0 lets the client treat the redirect as complete without waiting for a
      // body.
      if (!c.send(reply_head(status, {"Location: " + location, "Content-Length: 0"}))) return;
    }
  });
}

// ---- redirects ----

TEST(HostileHttp, ABodyNeverFollowsARedirectToAnotherOrigin) {
  struct Case {
    std::string method;
    int status;
  };
  // Each case tells the client to go to another origin. 307 and 308 would resend the body, and 302
  // and 303 may turn the request into a GET; all of them must be refused.
  for (const auto& [method, status] : std::vector<Case>{
           {"POST", 307}, {"POST", 308}, {"POST", 302}, {"POST", 303}, {"PUT", 307}}) {
    SCOPED_TRACE(method + " " + std::to_string(status));
    // The recorder listens on another port, so its origin differs from the redirector's even on
    // the same host.
    auto elsewhere = start_recorder();
    ASSERT_TRUE(elsewhere);
    auto server = start_redirector(status, elsewhere->base_url() + "/x");
    ASSERT_TRUE(server);
    HttpClient client;
    HttpRequest request{method,
                        server->base_url() + "/api/auth/login",
                        {},
                        std::string(R"({"password":"secret","username":"u"})")};
    auto reply = client.send(request);
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().kind, HttpError::Kind::Transport);
    // The message names only the target's origin, not its /x path.
    EXPECT_EQ(reply.error().message,
              "refused redirect (" + std::to_string(status) + ") to " + elsewhere->base_url());
    // Zero connections shows the refusal happens before anything is opened to the other origin, so
    // the password is never sent there.
    EXPECT_EQ(elsewhere->connections(), 0u);
    EXPECT_TRUE(elsewhere->requests().empty());
  }
}

TEST(HostileHttp, ABodyFollowsARedirectWithinItsOrigin) {
  auto server = start_server();
  ASSERT_TRUE(server);
  // A relative Location resolves within the same origin, so the 307 is followed and the body is
  // sent again.
  server->set_reply("POST", "/a", FakeReply::redirect("/b", 307));
  server->set_reply("POST", "/b", FakeReply::text("here"));
  HttpClient client;
  auto reply = client.post(server->base_url() + "/a", {}, "payload");
  ASSERT_TRUE(reply) << reply.error().message;
  EXPECT_EQ(reply->body, "here");
  ASSERT_EQ(server->requests().size(), 2u);
  // The second recorded request is the hop to /b, and it still carries the original body.
  EXPECT_EQ(server->requests()[1].body, "payload");
}

TEST(HostileHttp, AGetFollowsARedirectToAnotherHttpOrigin) {
  auto elsewhere = start_recorder();
  ASSERT_TRUE(elsewhere);
  // A GET has no body to carry along, so a 302 to another plain-http origin is followed.
  auto server = start_redirector(302, elsewhere->base_url() + "/x");
  ASSERT_TRUE(server);
  HttpClient client;
  auto reply = client.get(server->base_url() + "/", {});
  ASSERT_TRUE(reply) << reply.error().message;
  EXPECT_EQ(reply->body, "ok");
  // url reports where the reply actually came from, the recorder's /x, not the URL that was asked
  // for.
  EXPECT_EQ(reply->url, elsewhere->base_url() + "/x");
}

TEST(HostileHttp, NoRequestFollowsARedirectFromHttpsToHttp) {
  fake::FakeDxTradeOptions options;
  options.tls = true;
  auto server = start_server(options);
  ASSERT_TRUE(server);
  auto elsewhere = start_recorder();
  ASSERT_TRUE(elsewhere);
  // The TLS server redirects to the plain-http recorder. Leaving https for http is refused even
  // for a GET.
  server->set_reply("GET", "/page", FakeReply::redirect(elsewhere->base_url() + "/x", 301));
  HttpClientOptions client_options;
  // The client trusts the server's test CA only because it is given here.
  client_options.extra_ca_file = server->ca_file();
  HttpClient client(client_options);
  auto reply = client.get(server->base_url() + "/page", {});
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().message, "refused redirect (301) to " + elsewhere->base_url());
  EXPECT_EQ(elsewhere->connections(), 0u);
}

// ---- time limits ----

TEST(HostileHttp, ASilentServerEndsTheRequestAfterTheIdleLimit) {
  // Pins the defaults before the idle limit is lowered below.
  EXPECT_EQ(HttpClientOptions{}.idle_timeout, 30s);
  EXPECT_EQ(HttpClientOptions{}.total_timeout, 120s);
  auto server = start_hostile([](Conn& c) {
    (void)c.read_request();
    // hold keeps the connection open without sending anything, so only the idle limit can end the
    // request.
    c.hold();
  });
  ASSERT_TRUE(server);
  HttpClientOptions options;
  options.idle_timeout = 1s;
  HttpClient client(options);
  const std::string url = server->base_url() + "/";
  auto reply = client.get(url, {});
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().kind, HttpError::Kind::Transport);
  EXPECT_EQ(reply.error().message, "timed out: no data from " + url + " for 1 s");
}

TEST(HostileHttp, ADribblingServerEndsTheRequestAfterTheTotalLimit) {
  auto server = start_hostile([](Conn& c) {
    (void)c.read_request();
    // The declared 1000000 bytes are never reached: at one byte per 20 ms they would take about
    // 20000 s.
    if (!c.send(reply_head(200, {"Content-Length: 1000000"}))) return;
    while (c.send("x")) ::usleep(20'000);  // a byte every 20 ms: never idle
  });
  ASSERT_TRUE(server);
  HttpClientOptions options;
  options.idle_timeout = 10s;
  // The dribble never trips the 10 s idle limit, so only the 1.5 s total limit can end the
  // request.
  options.total_timeout = 1500ms;
  HttpClient client(options);
  const std::string url = server->base_url() + "/slow";
  const auto started = std::chrono::steady_clock::now();
  auto reply = client.get(url, {});
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().message, "timed out: " + url + " took longer than 1.5 s");
  // The 8 s bound leaves slack above 1.5 s but stays under the 10 s idle limit, so passing shows
  // it was the total limit that fired.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 8s);
}

// ---- size limits ----

// Serves `body` with Content-Encoding gzip to every request.
std::unique_ptr<hostile::Server> start_gzip(const std::string& body) {
  // body is captured by reference, so the caller's string must outlive the server. Each caller
  // keeps it alive in a local that lasts longer.
  return start_hostile([&body](Conn& c) {
    while (c.read_request()) {
      const std::string head = reply_head(
          200, {"Content-Encoding: gzip", "Content-Length: " + std::to_string(body.size())});
      if (!c.send(head) || !c.send(body)) return;
    }
  });
}

TEST(HostileHttp, AGzipBombEndsTheRequestAtTheConfiguredLimit) {
  // 64 MB of zeros compresses to under 1 MB, as the next check confirms, so only the decoded size
  // can exceed the limit.
  const std::string bomb = hostile::gzip_zeros(std::size_t{64} << 20);
  ASSERT_LT(bomb.size(), std::size_t{1} << 20);
  auto server = start_gzip(bomb);
  ASSERT_TRUE(server);
  HttpClientOptions options;
  // 1 << 20 = 1048576 bytes, which the message reports as "1 MB".
  options.max_reply_bytes = std::size_t{1} << 20;
  HttpClient client(options);
  // The caller asks for gzip itself; the client still decodes the reply before the limit is
  // checked.
  auto reply = client.get(server->base_url() + "/", {{"Accept-Encoding", "gzip"}});
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().kind, HttpError::Kind::Transport);
  EXPECT_EQ(reply.error().message, "reply larger than 1 MB");
}

TEST(HostileHttp, TheDefaultLimitIs32MegabytesOfDecodedBody) {
  // 32 << 20 = 33554432 bytes.
  constexpr std::size_t kLimit = std::size_t{32} << 20;
  EXPECT_EQ(HttpClientOptions{}.max_reply_bytes, kLimit);
  const std::string at_limit = hostile::gzip_zeros(kLimit);
  // Together the two bodies show the limit is inclusive: exactly kLimit decoded bytes pass, and
  // one byte more fails.
  const std::string over_limit = hostile::gzip_zeros(kLimit + 1);
  HttpClient client;
  {
    // The scope destroys the first server before the second one starts.
    auto server = start_gzip(at_limit);
    ASSERT_TRUE(server);
    auto reply = client.get(server->base_url() + "/", {{"Accept-Encoding", "gzip"}});
    ASSERT_TRUE(reply) << reply.error().message;
    EXPECT_EQ(reply->body.size(), kLimit);
  }
  auto server = start_gzip(over_limit);
  ASSERT_TRUE(server);
  auto reply = client.get(server->base_url() + "/", {{"Accept-Encoding", "gzip"}});
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().message, "reply larger than 32 MB");
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// GCC announces sanitizers through __SANITIZE_* macros, while Clang reports them through
// __has_feature in the branch below.
#define HALCYX_UNDER_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define HALCYX_UNDER_SANITIZER 1
#endif
#endif

TEST(HostileHttp, RunningOutOfMemoryInsideLibcurlIsAnErrorNotACrash) {
#ifdef HALCYX_UNDER_SANITIZER
  GTEST_SKIP() << "an address-space limit does not work with a sanitizer's shadow memory";
#else
  // The process's mapped size in bytes (VmSize).
  const auto mapped_bytes = [] {
    // Finds the VmSize line, whose value is in kB, and returns it in bytes. It returns 0 if no
    // such line is read.
    std::ifstream status("/proc/self/status");
    std::string key;
    while (status >> key) {
      std::size_t kb = 0;
      // For example, "VmSize: 123456 kB" gives 123456 * 1024 bytes.
      if (key == "VmSize:" && status >> kb) return kb * 1024;
    }
    return std::size_t{0};
  };
  // 1 GB of decoded zeros, far more than the child will be allowed to map.
  const std::string bomb = hostile::gzip_zeros(std::size_t{1} << 30);
  auto server = start_gzip(bomb);
  ASSERT_TRUE(server);
  const std::string url = server->base_url() + "/";
  // Flushing before fork stops buffered output from being written twice, once by each process.
  std::fflush(nullptr);
  // The out-of-memory attempt runs in a child process, so both the address-space limit and any
  // crash stay out of the test runner.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // With no size limit, the body grows until memory runs out inside the write callback.
    const rlim_t limit = mapped_bytes() + (std::size_t{192} << 20);
    const rlimit rl{limit, limit};
    ::setrlimit(RLIMIT_AS, &rl);
    // The child never returns into the test runner.
    try {
      HttpClientOptions options;
      // The largest size_t turns off the client's own size limit, so only the address-space limit
      // can stop the body from growing.
      options.max_reply_bytes = static_cast<std::size_t>(-1);
      HttpClient client(options);
      auto reply = client.get(url, {{"Accept-Encoding", "gzip"}});
      // The exit codes tell the parent what happened: 3 is an unexpected success, 4 an error
      // without a message, 5 an escaped exception and 0 the expected error. _exit skips the
      // destructors and atexit handlers inherited from the test runner.
      if (reply) ::_exit(3);
      std::fprintf(stderr, "child: %s\n", reply.error().message.c_str());
      ::_exit(reply.error().message.empty() ? 4 : 0);
    } catch (...) {
      ::_exit(5);  // an exception came out of the client
    }
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // A signal here means the child crashed instead of returning an error.
  ASSERT_TRUE(WIFEXITED(status)) << "the child died of signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0);
#endif
}

// ---- error texts ----

TEST(ReplyExcerpt, EscapesControlsAndKeepsAtMost200Characters) {
  struct Case {
    std::string body;
    std::string excerpt;
  };
  const std::vector<Case> cases = {
      {"plain text", "plain text"},
      {std::string("a\0b", 3), "a\\x00b"},
      {"\x1b[2J\r\n\t\x7f", "\\x1B[2J\\x0D\\x0A\\x09\\x7F"},
      {"\xc2\x80 \xc2\x9b \xc2\x9f \xc2\xa0", "\\u0080 \\u009B \\u009F \xc2\xa0"},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"},
      {"\x9b\xff\xe2\x82", "\\x9B\\xFF\\xE2\\x82"},  // bytes that are not UTF-8
      {std::string(300, 'a'), std::string(200, 'a')},
      {[] {
         // Cutting 250 three-byte euro signs down to 200 shows the limit counts characters, not
         // bytes, and never splits a character.
         std::string s;
         for (int i = 0; i < 250; ++i) s += "\xe2\x82\xac";
         return s;
       }(),
       [] {
         std::string s;
         for (int i = 0; i < 200; ++i) s += "\xe2\x82\xac";
         return s;
       }()},
      {std::string(199, 'a') + "\x1b\x1b", std::string(199, 'a') + "\\x1B"},
  };
  // In the last case, 199 'a' plus two ESC keeps only one \x1B: each escape counts as one
  // character, so only the first ESC fits as the 200th. The body is streamed into the failure text
  // so a failing case shows its input.
  for (const auto& [body, excerpt] : cases) EXPECT_EQ(reply_excerpt(body), excerpt) << body;
}

TEST(HostileHttp, AnErrorReplyIsQuotedShortAndEscaped) {
  // The body opens with ESC and BEL control bytes, followed by 500 'p'.
  const std::string body = "\x1b]0;owned\x07" + std::string(500, 'p');
  auto server = start_hostile([&body](Conn& c) {
    while (c.read_request()) {
      if (!c.send(reply_head(401, {"Content-Length: " + std::to_string(body.size())}) + body)) {
        return;
      }
    }
  });
  ASSERT_TRUE(server);
  HttpClient client;
  auto reply = client.get(server->base_url() + "/x", {});
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().kind, HttpError::Kind::Status);
  // The excerpt holds 200 characters: 10 from the opening sequence, with each escaped control
  // counted as one, plus 190 'p'.
  EXPECT_EQ(reply.error().message, "HTTP 401 from " + server->base_url() +
                                       "/x: \\x1B]0;owned\\x07" + std::string(190, 'p'));
  ASSERT_TRUE(reply.error().reply);
  EXPECT_EQ(reply.error().reply->body, body);  // the reply itself stays whole
}

// ---- WebSocket ----

TEST(HostileWebSocket, AWriteThePeerNeverReadsTimesOut) {
  EXPECT_EQ(WsOptions{}.write_timeout, 10s);
  auto server = start_hostile([](Conn& c) {
    const auto upgrade = c.read_request();
    if (!upgrade) return;
    // The accept value is derived from the client's key, as the WebSocket handshake requires. A
    // missing header counts as an empty key.
    const auto key = hostile::header_of(*upgrade, "Sec-WebSocket-Key");
    if (!c.send(reply_head(
            101, {"Upgrade: websocket", "Connection: Upgrade",
                  "Sec-WebSocket-Accept: " + hostile::websocket_accept(key.value_or(""))}))) {
      return;
    }
    c.hold();  // reads nothing more
  });
  ASSERT_TRUE(server);
  // Host is passed explicitly in the header list below, using the port the server actually bound.
  const std::string host = "127.0.0.1:" + std::to_string(server->port());
  WsOptions options;
  options.write_timeout = 500ms;
  auto ws = WsConnection::open("ws://" + host + "/push",
                               {{"Host", host},
                                {"Upgrade", "websocket"},
                                {"Connection", "Upgrade"},
                                {"Sec-WebSocket-Version", "13"},
                                {"Sec-WebSocket-Key", ""}},
                               options);
  ASSERT_TRUE(ws) << ws.error().message;
  // 64 MB is far more than the socket buffers hold. Once they fill, the write blocks until the 500
  // ms write limit ends it.
  const std::string big(std::size_t{64} << 20, 'x');
  auto written = ws->write_text(big);
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().kind, WsError::Kind::Failed);
  EXPECT_EQ(written.error().message, "write timed out after 0.5 s");
  // A write that times out also closes the connection.
  EXPECT_FALSE(ws->is_open());
}

// ---- URLs ----

TEST(Url, LoopbackHosts) {
  struct Case {
    std::string host;
    bool loopback;
  };
  // Loopback means localhost (case-insensitive, with an optional trailing dot), any 127.x.x.x
  // address, ::1 with or without brackets, and IPv4-mapped 127 addresses. Names that merely
  // contain a loopback label, and unspecified addresses, are not loopback.
  const std::vector<Case> cases = {
      {"localhost", true},
      {"LocalHost", true},
      {"localhost.", true},
      {"127.0.0.1", true},
      {"127.255.1.2", true},
      {"::1", true},
      {"[::1]", true},
      {"::ffff:127.0.0.1", true},
      {"128.0.0.1", false},
      {"10.0.0.1", false},
      {"0.0.0.0", false},
      {"::", false},
      {"example.com", false},
      {"localhost.example.com", false},
      {"127.0.0.1.nip.io", false},
      {"", false},
  };
  for (const auto& [host, loopback] : cases) EXPECT_EQ(is_loopback_host(host), loopback) << host;
}

TEST(Url, OriginsAndResolvedLocations) {
  // The scheme and host are lowercased.
  const auto a = origin_of("HTTP://Example.COM/x?y");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->text(), "http://example.com");
  // The default port 80 is dropped, so an explicit :80 gives the same origin.
  EXPECT_EQ(origin_of("http://example.com:80/"), a);
  EXPECT_NE(origin_of("https://example.com/"), a);
  EXPECT_EQ(origin_of("http://127.0.0.1:5555/x")->text(), "http://127.0.0.1:5555");
  EXPECT_EQ(origin_of("https://[::1]:8443/")->text(), "https://[::1]:8443");
  // A relative reference has no origin.
  EXPECT_FALSE(origin_of("/relative"));
  // An absolute path replaces the base's path and query, and a relative one replaces only the last
  // segment. A scheme-relative one keeps only the scheme, and a full URL replaces everything.
  EXPECT_EQ(resolve_url("http://h:1/a/b?q", "/c"), "http://h:1/c");
  EXPECT_EQ(resolve_url("http://h:1/a/b", "c"), "http://h:1/a/c");
  EXPECT_EQ(resolve_url("http://h:1/a", "//other:2/d"), "http://other:2/d");
  EXPECT_EQ(resolve_url("https://h/a", "http://x/"), "http://x/");
}

}  // namespace
}  // namespace halcyx::net
