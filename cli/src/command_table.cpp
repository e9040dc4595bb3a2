#include "command.hpp"
#include "doctor_command.hpp"
#include "watch_command.hpp"

namespace halcyx::cli {

std::vector<CommandSpec> command_table() {
  std::vector<CommandSpec> table;
  // One line per command, in --help order.
  table.push_back(watch_command());
  table.push_back(doctor_command());
  return table;
}

}  // namespace halcyx::cli
