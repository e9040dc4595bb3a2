#include "command.hpp"

namespace halcyx::cli {

std::vector<CommandSpec> command_table() {
  std::vector<CommandSpec> table;
  // One line per command, in --help order.
  return table;
}

}  // namespace halcyx::cli
