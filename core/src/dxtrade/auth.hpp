// The browser side of a DXtrade session: the cookie store, the header sets a desktop browser
// sends to the web-trading site, and the account switch request.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "error.hpp"
#include "net/headers.hpp"
#include "net/http.hpp"

namespace halcyx::dxtrade {

// The session cookies by name. Attributes are dropped, nothing expires, a later value for a
// name replaces the earlier one.
class CookieJar {
 public:
  // Stores the cookies of every set-cookie header of `reply`, in order.
  void merge_from_response(const net::HttpResponse& reply);
  // Stores the cookie of one set-cookie header value ("name=value; Path=/; ..."); a first part
  // without "=" is skipped.
  void merge_set_cookie(std::string_view header_value);
  // Returns the Cookie header value: "name=value" entries joined with "; " (no promised
  // order); empty for an empty jar.
  [[nodiscard]] std::string to_header_string() const;
  [[nodiscard]] std::optional<std::string> get(const std::string& name) const;
  [[nodiscard]] std::size_t size() const { return cookies_.size(); }

 private:
  std::unordered_map<std::string, std::string> cookies_;
};

// The Sec-CH-UA value of the Chrome version the client poses as.
inline constexpr std::string_view kSecChUa =
    R"("Not(A:Brand";v="99", "Google Chrome";v="133", "Chromium";v="133")";

// Headers of the start page request (a top-level navigation).
[[nodiscard]] net::HeaderList page_headers();
// Headers of the login request; `base_url` has no trailing "/".
[[nodiscard]] net::HeaderList login_headers(std::string_view base_url, std::string cookie);
// Headers of the account switch request.
[[nodiscard]] net::HeaderList switch_headers(std::string_view base_url, std::string csrf_token,
                                             std::string cookie);
// Headers of a REST request (the handle's auth_headers with its fields filled in).
[[nodiscard]] net::HeaderList rest_headers(std::string_view base_url, std::string csrf_token,
                                           std::string tracking_id, std::string cookie);

// Returns the warning line for a base URL that sends the login and the session in clear text
// to another machine: "http://" with a host that is not a loopback address. Nothing otherwise.
[[nodiscard]] std::optional<std::string> plain_http_warning(std::string_view base_url);

// What a caller does about a failed request: no answer or a 5xx answer -> transport (retry
// later), another error answer -> rejected, a request that could not be built -> invalid, a
// request cancelled by disconnect -> disconnected.
[[nodiscard]] Error::Cause http_cause(const net::HttpError& error);

// Turns a transport failure or an error reply into the session's Http error, with its cause.
[[nodiscard]] Error to_error(const net::HttpError& error);

// Asks the server to make `account_id` the session's current account. A reply with an error
// status is only reported on standard error; a request without any reply is an Http error.
// The reply's cookies go into `jar`.
[[nodiscard]] Status switch_account(const net::HttpClient& http, std::string_view base_url,
                                    std::string_view csrf_token, std::string_view account_id,
                                    CookieJar& jar);

}  // namespace halcyx::dxtrade
