// The process-wide debug switch (HALCYX_DEBUG) and the trace writer of the diagnostics.
#pragma once

#include <optional>
#include <string_view>

#include <fmt/format.h>

namespace halcyx {

// True when HALCYX_DEBUG is set to valid UTF-8 text (any such value, the empty one too).
// The variable is read once per process.
[[nodiscard]] bool debug_enabled();

// Returns whether `value` of HALCYX_DEBUG turns the switch on: unset (nullptr) does not, nor
// does a value that is not valid UTF-8.
[[nodiscard]] bool debug_switch_value(const char* value);

// Test seam: forces the switch on or off (nullopt returns to the environment's answer).
void set_debug_override(std::optional<bool> enabled);

// Writes one diagnostic line to standard error.
void write_diagnostic(std::string_view line);

// Writes a line only when the debug switch is on; the arguments are formatted only then.
template <class... Args>
void debug_line(fmt::format_string<Args...> format, Args&&... args) {
  if (debug_enabled()) write_diagnostic(fmt::format(format, std::forward<Args>(args)...));
}

// Writes a line that is always shown.
template <class... Args>
void info_line(fmt::format_string<Args...> format, Args&&... args) {
  write_diagnostic(fmt::format(format, std::forward<Args>(args)...));
}

}  // namespace halcyx
