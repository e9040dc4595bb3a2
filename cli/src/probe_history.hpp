// The "probe-history" diagnostic: asks for today's order history and dumps what arrives.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <ostream>
#include <string>

#include "state.hpp"

namespace halcyx::cli {

// The seams of the probe; the command uses the defaults.
struct ProbeOptions {
  // The current instant; empty reads the system clock.
  std::function<std::chrono::system_clock::time_point()> now;
  // IANA name of the machine's local zone; empty takes TZ when it names a zone, else
  // /etc/localtime.
  std::string local_zone;
  // How long to listen after the history request, for the whole phase.
  std::chrono::milliseconds listen{10'000};
  // --json: standard output stays as it is; the progress lines are left out and a failure is
  // one JSON error line.
  bool json = false;
};

// The history window of "today": from New York midnight of the local calendar date to now.
struct HistoryWindow {
  std::int64_t from_ms = 0;
  std::int64_t to_ms = 0;
  std::string midnight_text;  // "2026-03-02 00:00:00 EST"
  std::string now_text;       // "2026-03-02 09:15:04.250 +01:00" (local)
};

// Computes the window for `now` with the local zone `local_zone` (empty: as in ProbeOptions).
// Errors: a text when a zone is unknown or New York midnight of that date does not exist or
// is ambiguous.
[[nodiscard]] std::expected<HistoryWindow, std::string> history_window(
    std::chrono::system_clock::time_point now, const std::string& local_zone);

// Runs the probe on a connected session; returns the process exit status.
[[nodiscard]] int probe_history(BrokerSession& session, std::ostream& out, std::ostream& err);
[[nodiscard]] int probe_history(BrokerSession& session, std::ostream& out, std::ostream& err,
                                const ProbeOptions& options);

}  // namespace halcyx::cli
