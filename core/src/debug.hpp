// The process-wide debug switch (HALCYX_DEBUG) and the one sink of every diagnostic and trace
// line. The core never writes to standard error itself: the front end picks where lines go.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>

#include <fmt/format.h>

#include "error.hpp"

namespace halcyx {

// True when HALCYX_DEBUG is set to valid UTF-8 text (any such value, the empty one too).
// The variable is read once per process.
[[nodiscard]] bool debug_enabled();

// Returns whether `value` of HALCYX_DEBUG turns the switch on: unset (nullptr) does not, nor
// does a value that is not valid UTF-8.
[[nodiscard]] bool debug_switch_value(const char* value);

// Test seam: forces the switch on or off (nullopt returns to the environment's answer).
void set_debug_override(std::optional<bool> enabled);

// Receives one finished line (no line feed at its end; control characters already replaced).
// Called from any thread, one line at a time.
using DiagnosticSink = std::function<void(std::string_view line)>;

// Installs the process-wide sink and returns the one it replaces; an empty sink drops lines.
// Until a front end installs one, lines go to standard error.
DiagnosticSink set_diagnostic_sink(DiagnosticSink sink);
// Writes each line with a line feed to standard error, one write per line: the command line's
// sink.
[[nodiscard]] DiagnosticSink stderr_sink();
// Appends each line with a line feed to the file at `path` (created 0600 when missing): the
// sink of a full-screen front end. Io error when the file cannot be opened.
[[nodiscard]] Result<DiagnosticSink> file_sink(const std::filesystem::path& path);

// Hands one diagnostic line to the sink.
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
