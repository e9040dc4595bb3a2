// The cookie store, the header sets of the login sequence, the CSRF scrape and the push URL.
#include "dxtrade/auth.hpp"

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "debug.hpp"
#include "dxtrade/dxtrade.hpp"
#include "dxtrade/ws.hpp"

namespace halcyx::dxtrade {
namespace {

// Collects the header names in list order and drops the values, so a test can compare the exact
// order in which a header set is built.
std::vector<std::string> names(const net::HeaderList& headers) {
  std::vector<std::string> out;
  for (const auto& [name, value] : headers) out.push_back(name);
  return out;
}

// Returns the value of the first header whose name matches exactly, case included. A missing
// header records a non-fatal failure and yields an empty string, so the caller's EXPECT still runs
// and reports the mismatch.
std::string value_of(const net::HeaderList& headers, std::string_view name) {
  for (const auto& [n, v] : headers) {
    if (n == name) return v;
  }
  ADD_FAILURE() << "no header " << name;
  return {};
}

// Each case feeds one Set-Cookie value to a fresh jar. The cookie name is the text before the
// first '=' of the first ';'-separated part, and the value is the text after it. Both are trimmed
// of surrounding spaces, so "  spaced  =  v w  ; Path=/" stores "v w" with its inner space kept.
// Only the first '=' splits, so "A=1=2" stores "1=2". If the first part has no '=', as in
// "HttpOnly; flag=1" or "bare", nothing is stored, even when a later attribute looks like a pair.
TEST(CookieJar, SetCookieValuesAreReadUpToTheFirstSemicolon) {
  struct Case {
    std::string header;
    std::string name;
    std::optional<std::string> value;  // nullopt: nothing stored
  };
  const std::vector<Case> cases = {
      {"JSESSIONID=abc; Path=/; HttpOnly", "JSESSIONID", "abc"},
      {"A=1=2; Secure", "A", "1=2"},
      {"  spaced  =  v w  ; Path=/", "spaced", "v w"},
      {"empty=; Max-Age=0", "empty", ""},
      {"noattrs=x", "noattrs", "x"},
      {"HttpOnly; flag=1", "flag", std::nullopt},
      {"bare", "bare", std::nullopt},
  };
  for (const auto& c : cases) {
    CookieJar jar;
    jar.merge_set_cookie(c.header);
    EXPECT_EQ(jar.get(c.name), c.value) << c.header;
    // The size check proves that the rejected headers store nothing at all, not merely nothing
    // under the name that was looked up.
    EXPECT_EQ(jar.size(), c.value ? 1u : 0u) << c.header;
  }
}

TEST(CookieJar, LaterValueReplacesEarlierAndHeaderJoinsEntries) {
  CookieJar jar;
  // An empty jar gives an empty header string, with no stray separator.
  EXPECT_EQ(jar.to_header_string(), "");
  jar.merge_set_cookie("a=1");
  jar.merge_set_cookie("b=2");
  // Setting "a" again replaces its value in place, so the jar still holds two entries.
  jar.merge_set_cookie("a=3");
  EXPECT_EQ(jar.get("a"), "3");
  const std::string header = jar.to_header_string();
  // The test does not fix the order of entries in the joined header, so either order passes;
  // entries are separated by "; ".
  EXPECT_TRUE(header == "a=3; b=2" || header == "b=2; a=3") << header;

  net::HttpResponse reply;
  // merge_from_response picks up Set-Cookie under any letter case and ignores other headers. It
  // applies the headers in list order, so c=5 overwrites c=4 and the jar ends with four entries:
  // a, b, c and d.
  reply.headers = {{"Set-Cookie", "c=4; Path=/"},
                   {"Content-Type", "text/html"},
                   {"set-cookie", "c=5"},
                   {"SET-COOKIE", "d=6"}};
  jar.merge_from_response(reply);
  EXPECT_EQ(jar.get("c"), "5");
  EXPECT_EQ(jar.get("d"), "6");
  EXPECT_EQ(jar.size(), 4u);
}

// All three XHR-style sets share the same five leading names and the same nine trailing names;
// only the middle differs. Login adds nothing, switch adds the CSRF token, and the REST set adds
// both the CSRF token and the tracking id. The page set is a separate navigation-style list.
TEST(HeaderSets, NamesInBrowserOrder) {
  const std::vector<std::string> xhr_head = {"Content-Type", "Accept", "Accept-Language",
                                             "Accept-Encoding", "X-Requested-With"};
  const std::vector<std::string> xhr_tail = {
      "Sec-CH-UA",      "Sec-CH-UA-Mobile", "Sec-CH-UA-Platform",
      "Sec-Fetch-Dest", "Sec-Fetch-Mode",   "Sec-Fetch-Site",
      "Origin",         "Referer",          "Cookie"};
  // a and middle are taken by value, so each call builds a fresh list and xhr_head stays unchanged
  // for the next comparison.
  auto join = [](std::vector<std::string> a, std::vector<std::string> middle,
                 const std::vector<std::string>& b) {
    a.insert(a.end(), middle.begin(), middle.end());
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  EXPECT_EQ(names(page_headers()),
            (std::vector<std::string>{"Accept", "Accept-Language", "Accept-Encoding", "Sec-CH-UA",
                                      "Sec-CH-UA-Mobile", "Sec-CH-UA-Platform", "Sec-Fetch-Dest",
                                      "Sec-Fetch-Mode", "Sec-Fetch-Site", "Sec-Fetch-User",
                                      "Upgrade-Insecure-Requests"}));
  EXPECT_EQ(names(login_headers("https://h", "")), join(xhr_head, {}, xhr_tail));
  EXPECT_EQ(names(switch_headers("https://h", "t", "")),
            join(xhr_head, {"X-CSRF-Token"}, xhr_tail));
  EXPECT_EQ(names(rest_headers("https://h", "t", "id", "")),
            join(xhr_head, {"X-CSRF-Token", "X-Atmosphere-tracking-id"}, xhr_tail));
}

TEST(HeaderSets, ValuesFilledFromTheSession) {
  const auto page = page_headers();
  EXPECT_EQ(value_of(page, "Accept"),
            "text/html,application/xhtml+xml,application/xml;q=0.9,image/avif,image/webp,"
            "image/apng,*/*;q=0.8");
  EXPECT_EQ(value_of(page, "Sec-Fetch-Dest"), "document");
  // Only the length of Sec-CH-UA is pinned here, not its text.
  EXPECT_EQ(value_of(page, "Sec-CH-UA").size(), 65u);
  EXPECT_EQ(value_of(page, "Sec-CH-UA-Platform"), "\"Linux\"");

  // A base URL with a port shows how the session fields are placed. Origin is the base URL as
  // given, Referer is the same URL with a trailing slash, and Cookie carries the jar string
  // unchanged.
  const auto rest = rest_headers("https://h.example:8443", "tok", "track", "a=1; b=2");
  EXPECT_EQ(value_of(rest, "Content-Type"), "application/json; charset=UTF-8");
  EXPECT_EQ(value_of(rest, "Accept"), "*/*");
  EXPECT_EQ(value_of(rest, "Accept-Encoding"), "gzip, deflate, br, zstd");
  EXPECT_EQ(value_of(rest, "X-CSRF-Token"), "tok");
  EXPECT_EQ(value_of(rest, "X-Atmosphere-tracking-id"), "track");
  EXPECT_EQ(value_of(rest, "Sec-Fetch-Site"), "same-origin");
  EXPECT_EQ(value_of(rest, "Origin"), "https://h.example:8443");
  EXPECT_EQ(value_of(rest, "Referer"), "https://h.example:8443/");
  EXPECT_EQ(value_of(rest, "Cookie"), "a=1; b=2");
}

// The token is the value of the first content attribute that appears after the name="csrf" marker,
// even if that attribute belongs to a later tag. A missing marker, no content after it, an
// unterminated quote or an empty value all give an empty string.
TEST(CsrfToken, FirstContentAfterTheCsrfName) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"(<meta name="csrf" content="tok-1"><meta name="x" content="other">)", "tok-1"},
      {R"(<html><head></head></html>)", ""},
      {R"(<meta name="csrf">)", ""},
      // The content attribute before the name belongs to nobody; the next one is taken.
      {R"(<meta content="early" name="csrf"><meta name="x" content="later">)", "later"},
      {R"(<meta content="early" name="csrf">)", ""},
      {R"(<meta name="csrf" content="unterminated)", ""},
      {R"(<meta name="csrf" content="">)", ""},
  };
  for (const auto& [page, token] : cases) EXPECT_EQ(scrape_csrf_token(page), token) << page;
}

// A scraped token is kept only if it has at most 512 characters and every character is visible
// ASCII. Otherwise the scrape returns an empty string and, with debug output on, writes one stderr
// line that names the reason.
TEST(CsrfToken, ATokenThatCouldChangeTheRequestCountsAsNone) {
  const auto page = [](const std::string& token) {
    return R"(<meta name="csrf" content=")" + token + R"(">)";
  };
  // 512 characters is the longest accepted length; the 513-character case below is rejected.
  const std::string longest(512, 'k');
  EXPECT_EQ(scrape_csrf_token(page(longest)), longest);
  // Punctuation inside the visible ASCII range passes unchanged.
  EXPECT_EQ(scrape_csrf_token(page("!~az09-_.:/+=")), "!~az09-_.:/+=");
  struct Case {
    std::string name;
    std::string token;
    std::string debug;
  };
  const std::string too_long = "[connect] CSRF token ignored: longer than 512 characters\n";
  const std::string not_visible =
      "[connect] CSRF token ignored: it holds characters other than visible ASCII\n";
  const std::vector<Case> cases = {
      {"513 characters", std::string(513, 'k'), too_long},
      {"CR LF and a header", "tok\r\nX-Evil: 1", not_visible},
      {"LF", "tok\nmore", not_visible},
      {"space", "tok en", not_visible},
      {"tab", "tok\ten", not_visible},
      {"DEL", "tok\x7f", not_visible},
      {"NUL", std::string("tok\0en", 6), not_visible},
      {"non-ASCII", "tok\xc3\xa9", not_visible},
  };
  // Debug output is forced on so that the rejection lines are written. The override is cleared
  // after the loop so that later tests see the default again.
  set_debug_override(true);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ::testing::internal::CaptureStderr();
    // If the CR LF case were sent as a header value, it would put a second header line into the
    // request; an empty token keeps it out.
    EXPECT_EQ(scrape_csrf_token(page(c.token)), "");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.debug);
  }
  set_debug_override(std::nullopt);
}

TEST(PlainHttpWarning, OnlyForHttpToAnotherMachine) {
  struct Case {
    std::string base_url;
    bool warns;
  };
  const std::vector<Case> cases = {
      {"http://trade.example.com", true},   {"http://10.1.2.3:8080/dx", true},
      {"HTTP://Trade.Example.com", true},   {"http://0.0.0.0:1", true},
      {"https://trade.example.com", false}, {"http://127.0.0.1:5555", false},
      {"http://127.9.8.7", false},          {"http://localhost:8080", false},
      {"http://[::1]:8080", false},         {"not a url", false},
  };
  for (const auto& [base_url, warns] : cases) {
    const auto warning = plain_http_warning(base_url);
    EXPECT_EQ(warning.has_value(), warns) << base_url;
    if (warning) {
      // The warning repeats the base URL exactly as it was passed, including its upper-case
      // spelling.
      EXPECT_EQ(*warning, "Warning: " + base_url +
                              " uses http:// \u2014 the login and the session travel unencrypted");
    }
  }
}

// push_url maps https to wss and http to ws, and keeps the host, port and path. It then appends
// /client/connector and a fixed Atmosphere query whose tracking id is 0.
TEST(PushUrl, SchemeHostAndQuery) {
  const std::string query =
      "?X-Atmosphere-tracking-id=0&X-Atmosphere-Framework=2.3.2-javascript"
      "&X-Atmosphere-Transport=websocket&X-Atmosphere-TrackMessageSize=true"
      "&Content-Type=text%2Fx-gwt-rpc%3B+charset%3DUTF-8&X-atmo-protocol=true"
      "&sessionState=dx-new&guest-mode=false";
  EXPECT_EQ(push_url("https://H:8443/app"), "wss://H:8443/app/client/connector" + query);
  EXPECT_EQ(push_url("http://127.0.0.1:9000"), "ws://127.0.0.1:9000/client/connector" + query);

  // upgrade_headers returns exactly these seven headers in this order. Host is host:port without
  // scheme or path, Origin is the whole base URL including its path, and the key is left empty.
  const auto headers = upgrade_headers("https://H:8443/app", "a=1");
  EXPECT_EQ(headers, (net::HeaderList{{"Host", "H:8443"},
                                      {"Cookie", "a=1"},
                                      {"Origin", "https://H:8443/app"},
                                      {"Connection", "Upgrade"},
                                      {"Upgrade", "websocket"},
                                      {"Sec-WebSocket-Version", "13"},
                                      {"Sec-WebSocket-Key", ""}}));
  // A base URL without a scheme is used whole as the Host value.
  EXPECT_EQ(value_of(upgrade_headers("hostonly", ""), "Host"), "hostonly");
}

}  // namespace
}  // namespace halcyx::dxtrade
