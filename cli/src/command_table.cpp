#include "command.hpp"
#include "completions_command.hpp"

namespace halcyx::cli {

std::vector<CommandSpec> command_table() {
  std::vector<CommandSpec> table;
  // One line per command, in --help order.
  table.push_back(completions_command());
  return table;
}

}  // namespace halcyx::cli
