#include "debug.hpp"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "printable.hpp"

namespace halcyx {
namespace {
// -1: use the environment, 0: forced off, 1: forced on.
std::atomic<int> g_override{-1};
}  // namespace

bool debug_switch_value(const char* value) { return value != nullptr && is_utf8(value); }

bool debug_enabled() {
  const int forced = g_override.load(std::memory_order_relaxed);
  if (forced >= 0) return forced == 1;
  static const bool from_env = debug_switch_value(std::getenv("HALCYX_DEBUG"));
  return from_env;
}

void set_debug_override(std::optional<bool> enabled) {
  g_override.store(enabled ? (*enabled ? 1 : 0) : -1, std::memory_order_relaxed);
}

void write_diagnostic(std::string_view line) {
  // Many lines quote server text: no control character reaches the terminal. Line feeds stay,
  // since some diagnostics span lines on purpose (an indented reply); none uses tabs.
  std::string text = printable_lines(line);
  text.push_back('\n');
  // One write per line so lines of different threads do not interleave.
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

}  // namespace halcyx
