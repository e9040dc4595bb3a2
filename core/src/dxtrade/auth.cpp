/*
 * Builds the requests of a DXtrade web session that poses as a desktop Chrome browser, and keeps
 * the session's cookies. The start page gets its own navigation header set, while login, switch
 * and REST requests share xhr_headers and differ only in whether a CSRF token and a tracking id
 * are added. Each of these ends with a Cookie header built from a CookieJar. The jar is filled
 * from every reply's set-cookie headers, so a reply must be merged before the next request's
 * headers are built. Client failures are mapped to an Error cause that tells callers whether to
 * retry, give up or stop.
 */
#include "dxtrade/auth.hpp"

#include <utility>

#include <fmt/format.h>

#include "debug.hpp"
#include "net/url.hpp"

namespace halcyx::dxtrade {
namespace {

constexpr std::string_view kJsonContentType = "application/json; charset=UTF-8";
constexpr std::string_view kAcceptLanguage = "en-US,en;q=0.9";
constexpr std::string_view kAcceptEncoding = "gzip, deflate, br, zstd";
constexpr std::string_view kPlatform = R"("Linux")";

// Strips ASCII whitespace at both ends, so " sid " becomes "sid"; an empty or all-space text gives
// an empty view.
std::string_view trim(std::string_view text) {
  constexpr std::string_view kSpace = " \t\r\n\f\v";
  const auto first = text.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(kSpace);
  return text.substr(first, last - first + 1);
}

// The XHR headers shared by login, switch and REST requests; `csrf` and `tracking` are left
// out when absent.
net::HeaderList xhr_headers(std::string_view base_url, const std::string* csrf,
                            const std::string* tracking, std::string cookie) {
  net::HeaderList h;
  // Sixteen is the most headers the steps below add, counted with both optional ones.
  h.reserve(16);
  h.emplace_back("Content-Type", kJsonContentType);
  h.emplace_back("Accept", "*/*");
  h.emplace_back("Accept-Language", kAcceptLanguage);
  h.emplace_back("Accept-Encoding", kAcceptEncoding);
  h.emplace_back("X-Requested-With", "XMLHttpRequest");
  if (csrf) h.emplace_back("X-CSRF-Token", *csrf);
  if (tracking) h.emplace_back("X-Atmosphere-tracking-id", *tracking);
  h.emplace_back("Sec-CH-UA", kSecChUa);
  h.emplace_back("Sec-CH-UA-Mobile", "?0");
  h.emplace_back("Sec-CH-UA-Platform", kPlatform);
  h.emplace_back("Sec-Fetch-Dest", "empty");
  h.emplace_back("Sec-Fetch-Mode", "cors");
  h.emplace_back("Sec-Fetch-Site", "same-origin");
  h.emplace_back("Origin", std::string(base_url));
  h.emplace_back("Referer", std::string(base_url) + "/");
  h.emplace_back("Cookie", std::move(cookie));
  return h;
}

}  // namespace

void CookieJar::merge_from_response(const net::HttpResponse& reply) {
  for (const auto& value : reply.set_cookies()) merge_set_cookie(value);
}

void CookieJar::merge_set_cookie(std::string_view header_value) {
  // Only the part before the first ";" counts, and only the first "=" splits it, so "sid = a=b ;
  // Path=/" stores name "sid" with value "a=b".
  const std::string_view pair = header_value.substr(0, header_value.find(';'));
  const auto eq = pair.find('=');
  if (eq == std::string_view::npos) return;
  cookies_[std::string(trim(pair.substr(0, eq)))] = std::string(trim(pair.substr(eq + 1)));
}

std::string CookieJar::to_header_string() const {
  std::string out;
  // Entries come out in unordered_map order, which can differ from the order the cookies arrived
  // in.
  for (const auto& [name, value] : cookies_) {
    if (!out.empty()) out += "; ";
    out += name;
    out += '=';
    out += value;
  }
  return out;
}

std::optional<std::string> CookieJar::get(const std::string& name) const {
  const auto it = cookies_.find(name);
  if (it == cookies_.end()) return std::nullopt;
  return it->second;
}

net::HeaderList page_headers() {
  return {
      {"Accept",
       "text/html,application/xhtml+xml,application/xml;q=0.9,image/avif,image/webp,image/apng,"
       "*/*;q=0.8"},
      {"Accept-Language", std::string(kAcceptLanguage)},
      {"Accept-Encoding", std::string(kAcceptEncoding)},
      {"Sec-CH-UA", std::string(kSecChUa)},
      {"Sec-CH-UA-Mobile", "?0"},
      {"Sec-CH-UA-Platform", std::string(kPlatform)},
      {"Sec-Fetch-Dest", "document"},
      {"Sec-Fetch-Mode", "navigate"},
      {"Sec-Fetch-Site", "none"},
      {"Sec-Fetch-User", "?1"},
      {"Upgrade-Insecure-Requests", "1"},
  };
}

net::HeaderList login_headers(std::string_view base_url, std::string cookie) {
  return xhr_headers(base_url, nullptr, nullptr, std::move(cookie));
}

net::HeaderList switch_headers(std::string_view base_url, std::string csrf_token,
                               std::string cookie) {
  return xhr_headers(base_url, &csrf_token, nullptr, std::move(cookie));
}

net::HeaderList rest_headers(std::string_view base_url, std::string csrf_token,
                             std::string tracking_id, std::string cookie) {
  return xhr_headers(base_url, &csrf_token, &tracking_id, std::move(cookie));
}

std::optional<std::string> plain_http_warning(std::string_view base_url) {
  const auto origin = net::origin_of(base_url);
  // An unparsable URL, any scheme other than http, or a loopback host gives no warning.
  if (!origin || origin->scheme != "http" || net::is_loopback_host(origin->host)) {
    return std::nullopt;
  }
  return fmt::format("Warning: {} uses http:// \u2014 the login and the session travel unencrypted",
                     base_url);
}

Error::Cause http_cause(const net::HttpError& error) {
  switch (error.kind) {
    case net::HttpError::Kind::Transport:
      return error.cancelled ? Error::Cause::disconnected : Error::Cause::transport;
    case net::HttpError::Kind::BadRequest:
      return Error::Cause::invalid;
    case net::HttpError::Kind::Status:
      break;
  }
  // A Status error without a reply counts as status 0 and so as rejected; for example 503 gives
  // transport and 404 gives rejected.
  const long status = error.reply ? error.reply->status : 0;
  return status >= 500 ? Error::Cause::transport : Error::Cause::rejected;
}

Error to_error(const net::HttpError& error) {
  // Keeps the client's message and adds the cause chosen by http_cause.
  return Error::http(error.message).with_cause(http_cause(error));
}

Status switch_account(const net::HttpClient& http, std::string_view base_url,
                      std::string_view csrf_token, std::string_view account_id, CookieJar& jar) {
  // The id goes into a query: encode it so that "&" or "#" in an id cannot change the request.
  std::string url = std::string(base_url) +
                    "/api/accounts/switch?accountId=" + net::percent_encode_query_value(account_id);
  net::HttpRequest request;
  request.method = "POST";
  request.url = std::move(url);
  request.headers = switch_headers(base_url, std::string(csrf_token), jar.to_header_string());
  auto reply = http.send(request);
  if (reply) {
    jar.merge_from_response(*reply);
    return {};
  }
  const net::HttpError& error = reply.error();
  // An error status that has a reply still updates the cookies and is logged through info_line,
  // then returns success so the caller goes on; every other failure returns an error.
  if (error.kind == net::HttpError::Kind::Status && error.reply) {
    jar.merge_from_response(*error.reply);
    info_line("[auth] switch_account got {} for account {}: {}", error.reply->status, account_id,
              net::reply_excerpt(error.reply->body));
    return {};
  }
  return std::unexpected(to_error(error));
}

}  // namespace halcyx::dxtrade
