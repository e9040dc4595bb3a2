/*
 * Derives normalised origins and resolves Location-style references through libcurl's URL parser,
 * and tells loopback hosts apart with inet_pton. Each parsing call makes its own CURLU handle,
 * which UrlHandle frees on every return path. part copies a libcurl-allocated string into a
 * std::string and releases the original. Nothing is shared between calls, so they need no order.
 */
#include "net/url.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <memory>

#include <arpa/inet.h>
#include <curl/curl.h>
#include <fmt/format.h>
#include <netinet/in.h>

namespace halcyx::net {
namespace {

struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
using UrlHandle = std::unique_ptr<CURLU, UrlDeleter>;

// Returns nothing both when libcurl reports an error and when the part is absent.
std::optional<std::string> part(CURLU* url, CURLUPart which, unsigned flags = 0) {
  char* text = nullptr;
  if (curl_url_get(url, which, &text, flags) != CURLUE_OK || text == nullptr) return std::nullopt;
  std::string out(text);
  curl_free(text);
  return out;
}

std::string lower(std::string text) {
  std::ranges::transform(text, text.begin(),
                         [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

long default_port(std::string_view scheme) {
  if (scheme == "http") return 80;
  if (scheme == "https") return 443;
  return 0;
}

}  // namespace

std::string Origin::text() const {
  if (port == default_port(scheme)) return fmt::format("{}://{}", scheme, host);
  return fmt::format("{}://{}:{}", scheme, host, port);
}

std::optional<Origin> origin_of(std::string_view url) {
  const UrlHandle handle(curl_url());
  if (!handle) return std::nullopt;
  const std::string text(url);
  if (curl_url_set(handle.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME) !=
      CURLUE_OK) {
    return std::nullopt;
  }
  auto scheme = part(handle.get(), CURLUPART_SCHEME);
  auto host = part(handle.get(), CURLUPART_HOST);
  if (!scheme || !host || host->empty()) return std::nullopt;
  Origin origin{lower(std::move(*scheme)), lower(std::move(*host)), 0};
  // CURLU_DEFAULT_PORT fills in the scheme's default port when the URL names none; when no port
  // comes back, port stays 0.
  const auto port = part(handle.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT);
  if (port) {
    const auto [end, ec] = std::from_chars(port->data(), port->data() + port->size(), origin.port);
    // The whole port text must parse as a number; any leftover character rejects the URL.
    if (ec != std::errc{} || end != port->data() + port->size()) return std::nullopt;
  }
  return origin;
}

std::optional<std::string> resolve_url(std::string_view base, std::string_view location) {
  const UrlHandle handle(curl_url());
  if (!handle) return std::nullopt;
  const std::string base_text(base);
  const std::string location_text(location);
  // Setting the location over the parsed base makes libcurl resolve a relative reference against
  // it; CURLU_URLENCODE percent-encodes characters such as spaces in the location.
  if (curl_url_set(handle.get(), CURLUPART_URL, base_text.c_str(), CURLU_NON_SUPPORT_SCHEME) !=
          CURLUE_OK ||
      curl_url_set(handle.get(), CURLUPART_URL, location_text.c_str(),
                   CURLU_NON_SUPPORT_SCHEME | CURLU_URLENCODE) != CURLUE_OK) {
    return std::nullopt;
  }
  return part(handle.get(), CURLUPART_URL);
}

bool is_loopback_host(std::string_view host) {
  std::string h = lower(std::string(host));
  if (h.ends_with('.')) h.pop_back();  // a fully qualified "localhost."
  if (h == "localhost") return true;
  // Strips the brackets so that "[::1]" parses as IPv6 below.
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  in_addr v4{};
  if (inet_pton(AF_INET, h.c_str(), &v4) == 1) {
    // Any address whose first octet is 127 counts, e.g. 127.0.0.2.
    return (ntohl(v4.s_addr) >> 24) == 127;
  }
  in6_addr v6{};
  if (inet_pton(AF_INET6, h.c_str(), &v6) == 1) {
    if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
    return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
  }
  return false;
}

}  // namespace halcyx::net
