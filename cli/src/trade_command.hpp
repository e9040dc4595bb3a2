// `halcyx-cli trade [SYMBOL...]`: the full-screen trading screen on the configured broker.
#pragma once

#include "command.hpp"

namespace halcyx::cli {

// The command: connects with the context's connector (the reports' connector), then runs the
// trading screen on the terminal watching the SYMBOLs until the user quits. The terminal is
// taken only once connected: a failure before leaves it untouched and says why on the error
// stream. Diagnostics go to the configuration's tui.debug_log (dropped when unset), never onto
// the screen. Exit status: 0 after q; the usual statuses of a configuration or connection
// failure; 1 when the terminal cannot be used; 128 + the signal's number after SIGINT, SIGTERM
// or SIGHUP.
[[nodiscard]] CommandSpec trade_command();

}  // namespace halcyx::cli
