#include "command.hpp"
#include "info_command.hpp"
#include "quote_command.hpp"
#include "search_command.hpp"

namespace halcyx::cli {

std::vector<CommandSpec> command_table() {
  std::vector<CommandSpec> table;
  // One line per command, in --help order.
  table.push_back(quote_command());
  table.push_back(search_command());
  table.push_back(info_command());
  return table;
}

}  // namespace halcyx::cli
