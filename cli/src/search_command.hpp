// `search TEXT`: the broker's symbol search, as a table or a JSON array of SymbolSuggest.
#pragma once

#include "command.hpp"

namespace halcyx::cli {

[[nodiscard]] CommandSpec search_command();

}  // namespace halcyx::cli
