// Header lists shared by the HTTP and WebSocket transports: (name, value) pairs kept in the
// order the caller wants them on the wire.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace halcyx::net {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// Compares two header names the way HTTP does (ASCII case-insensitive).
[[nodiscard]] bool header_name_equals(std::string_view a, std::string_view b);

// Returns the value of the first header called `name` (case-insensitive), if any.
[[nodiscard]] std::optional<std::string> find_header(const HeaderList& headers,
                                                     std::string_view name);

}  // namespace halcyx::net
