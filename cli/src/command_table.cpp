/*
 * Assembles the list of every non-report command from the factory functions in their own files.
 * The push order is the order --help lists them in. Each call of command_table calls every factory
 * once and builds fresh specs with fresh option storage.
 */
#include "cancel_command.hpp"
#include "close_command.hpp"
#include "command.hpp"
#include "completions_command.hpp"
#include "doctor_command.hpp"
#include "info_command.hpp"
#include "order_command.hpp"
#include "quote_command.hpp"
#include "search_command.hpp"
#include "trade_command.hpp"
#include "watch_command.hpp"

namespace halcyx::cli {

std::vector<CommandSpec> command_table() {
  std::vector<CommandSpec> table;
  // One line per command, in --help order.
  table.push_back(quote_command());
  table.push_back(search_command());
  table.push_back(info_command());
  table.push_back(buy_command());
  table.push_back(sell_command());
  table.push_back(cancel_command());
  table.push_back(close_command());
  table.push_back(watch_command());
  table.push_back(trade_command());
  table.push_back(doctor_command());
  table.push_back(completions_command());
  return table;
}

}  // namespace halcyx::cli
