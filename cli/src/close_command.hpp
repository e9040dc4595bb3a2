// close: closes a position (whole or half) at market, with preview and confirmation.
#pragma once

#include "command.hpp"

namespace halcyx::cli {

[[nodiscard]] CommandSpec close_command();

}  // namespace halcyx::cli
