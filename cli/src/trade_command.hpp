// `halcyx-cli trade [SYMBOL...]`: the full-screen trading screen on the configured broker.
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "app.hpp"
#include "config.hpp"

namespace halcyx::cli {

// Connects with `connector` (the reports' connector), then runs the trading screen on the
// terminal watching `symbols` until the user quits. The terminal is taken only once connected:
// a failure before leaves it untouched and says why on `err`. Diagnostics go to the
// configuration's tui.debug_log (none when unset), never onto the screen. Returns the exit
// status: 0 after q, 1 on a failure, 128 + the signal's number after SIGINT, SIGTERM or SIGHUP.
[[nodiscard]] int run_trade(const Config& config, const std::vector<std::string>& symbols,
                            std::ostream& err, const Connector& connector);

}  // namespace halcyx::cli
