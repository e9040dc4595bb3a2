// cancel: cancels a working order by the id the orders report shows, after confirmation.
#pragma once

#include "command.hpp"

namespace halcyx::cli {

[[nodiscard]] CommandSpec cancel_command();

}  // namespace halcyx::cli
