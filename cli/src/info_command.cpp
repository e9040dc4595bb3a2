/*
 * Implements `info`. It loads the configuration, connects, and asks the session handle for one
 * symbol's instrument record. The record is printed as instrument_to_json's object, either whole
 * on one JSON line or as padded key-value lines. The symbol string is shared by the option
 * callback and the run callback, so parsing fills it before run reads it.
 */
#include "info_command.hpp"

#include <algorithm>
#include <memory>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include <CLI/CLI.hpp>
#include <fmt/format.h>
#include <fmt/ostream.h>

#include "printable.hpp"
#include "record_json.hpp"

namespace halcyx::cli {
namespace {

std::string value_text(const OrderedJson& value) {
  // Strings print bare without quotes; numbers, booleans, arrays and objects print as compact
  // JSON.
  return value.is_string() ? value.get<std::string>() : dump_line(value);
}

// The record's fields under their JSON names, in its order, absent ones left out; the
// additional fields follow, each on its own line. Keys are padded so the values line up.
void print_instrument(const Instrument& instrument, std::ostream& out) {
  std::vector<std::pair<std::string, std::string>> lines;
  const OrderedJson record = instrument_to_json(instrument);
  for (const auto& [key, value] : record.items()) {
    if (value.is_null()) continue;
    if (key == "additionalFields") {
      for (const auto& [extra, extra_value] : value.items()) {
        lines.emplace_back(extra, value_text(extra_value));
      }
      continue;
    }
    lines.emplace_back(key, value_text(value));
  }
  std::size_t width = 0;
  // The width is the longest printable key plus one for the colon. With keys "symbol" and
  // "priceIncrement" it is 15, so "symbol:" is padded to 15 columns before the value.
  for (const auto& line : lines) width = std::max(width, printable_text(line.first).size() + 1);
  for (const auto& [key, value] : lines) {
    fmt::print(out, "{:<{}} {}\n", printable_text(key) + ":", width, printable_text(value));
  }
}

int run_info(Context& context, const std::string& symbol) {
  auto config = load_config(context);
  // Failures come back as the exit code to return; the record is looked up only after both loading
  // and connecting succeed.
  if (!config) return config.error();
  auto session = connect_session(context, *config);
  if (!session) return session.error();
  auto instrument = session->handle->get_instrument_info(symbol);
  if (!instrument) return report_failure(context, "Instrument lookup failed", instrument.error());
  if (context.json) {
    context.out << dump_line(instrument_to_json(*instrument)) << '\n';
  } else {
    print_instrument(*instrument, context.out);
  }
  context.out.flush();
  return kExitOk;
}

}  // namespace

CommandSpec info_command() {
  // A shared_ptr lets both lambdas hold the same string after the CommandSpec is copied.
  auto symbol = std::make_shared<std::string>();
  return CommandSpec{
      .name = "info",
      .description = "Show the broker's description of one symbol",
      .examples =
          "  halcyx-cli info AAPL\n"
          "  halcyx-cli info AAPL --json | jq .priceIncrement\n",
      .add_options =
          [symbol](CLI::App& app) {
            app.add_option("symbol", *symbol, "The symbol")->required()->type_name("SYMBOL");
          },
      .run = [symbol](Context& context) { return run_info(context, *symbol); },
  };
}

}  // namespace halcyx::cli
