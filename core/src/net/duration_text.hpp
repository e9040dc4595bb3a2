// Private to the transports: how a configured limit reads in an error text.
#pragma once

#include <chrono>
#include <string>

#include <fmt/format.h>

namespace halcyx::net::detail {

// "30 s", or "0.25 s" for a limit that is not a whole number of seconds.
inline std::string seconds_text(std::chrono::milliseconds limit) {
  if (limit.count() % 1000 == 0) return fmt::format("{} s", limit.count() / 1000);
  return fmt::format("{:g} s", static_cast<double>(limit.count()) / 1000.0);
}

}  // namespace halcyx::net::detail
