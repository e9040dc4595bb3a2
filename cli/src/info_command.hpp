// `info SYMBOL`: the broker's instrument record, as aligned `key: value` lines or its JSON.
#pragma once

#include "command.hpp"

namespace halcyx::cli {

[[nodiscard]] CommandSpec info_command();

}  // namespace halcyx::cli
