// URL pieces the transports decide on: the origin a request goes to, and whether a host name
// stays on this machine.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace halcyx::net {

// The scheme, host and port of an absolute URL, normalised (lower-case scheme and host, the
// scheme's default port filled in when absent).
struct Origin {
  std::string scheme;
  std::string host;  // IPv6 addresses keep their brackets
  long port = 0;

  // "scheme://host", with ":port" when it is not the scheme's default.
  [[nodiscard]] std::string text() const;
  friend bool operator==(const Origin&, const Origin&) = default;
};

// Returns the origin of `url` (absolute, with a scheme and a host), or nothing.
[[nodiscard]] std::optional<Origin> origin_of(std::string_view url);

// Returns `location` resolved against `base` (both as a browser reads a Location header), or
// nothing when it cannot be resolved.
[[nodiscard]] std::optional<std::string> resolve_url(std::string_view base,
                                                     std::string_view location);

// True for a host that always means this machine: "localhost", an IPv4 address in
// 127.0.0.0/8, and ::1 (with or without brackets, also as ::ffff:127.x.x.x).
[[nodiscard]] bool is_loopback_host(std::string_view host);

}  // namespace halcyx::net
