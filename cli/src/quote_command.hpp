// `quote SYMBOL...`: the latest quote of each symbol, as a table or a JSON array of PriceQuote.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "command.hpp"

namespace halcyx::cli {

[[nodiscard]] CommandSpec quote_command();

// Connects, subscribes to `symbols`, waits until each has a bid, ask or last (at most `wait`),
// unsubscribes and prints them in the order given. A symbol with nothing by then is shown
// empty, with a note on the error stream. Returns the exit status (see ExitCode).
[[nodiscard]] int run_quote(Context& context, const std::vector<std::string>& symbols,
                            std::chrono::milliseconds wait);

}  // namespace halcyx::cli
