/*
 * Matches header names with ASCII-only case folding, so bytes outside A to Z must match exactly.
 * find_header scans the list in order and returns the value of the first name that matches.
 */
#include "net/headers.hpp"

#include <algorithm>

namespace halcyx::net {

namespace {
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
}  // namespace

bool header_name_equals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                            [](char x, char y) { return lower(x) == lower(y); });
}

std::optional<std::string> find_header(const HeaderList& headers, std::string_view name) {
  for (const auto& [n, v] : headers) {
    if (header_name_equals(n, name)) return v;
  }
  return std::nullopt;
}

}  // namespace halcyx::net
