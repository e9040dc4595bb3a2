// `watch`: a stream of one JSON object per line (quotes, depth, prints, orders, positions,
// account metrics and the link's state) until a count, a time or an interrupt ends it.
#pragma once

#include "command.hpp"

namespace halcyx::cli {

[[nodiscard]] CommandSpec watch_command();

}  // namespace halcyx::cli
