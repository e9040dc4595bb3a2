/*
 * Implements the search command: it joins the command-line words into one query, connects, asks
 * the broker for matching symbols and prints them, either as a one-line JSON array or as a table.
 * Option parsing and running share the word list through a shared pointer that both lambdas
 * capture. Configuration, connection and search failures each return their own exit status.
 */
#include "search_command.hpp"

#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>
#include <fmt/format.h>
#include <fmt/ostream.h>

#include "printable.hpp"
#include "record_json.hpp"

namespace halcyx::cli {
namespace {

std::string text_of(const std::optional<std::string>& value) {
  // An absent field becomes an empty cell rather than "?".
  return printable_text(value.value_or(""));
}

// "SYMBOL  TYPE  EXCHANGE  ID  DESCRIPTION", one line per suggestion, or "No symbols match".
void print_suggest_table(const std::vector<SymbolSuggest>& suggests, const std::string& text,
                         std::ostream& out) {
  if (suggests.empty()) {
    // The query echoed back is made printable like every broker text.
    fmt::print(out, "No symbols match {}.\n", printable_text(text));
    return;
  }
  static constexpr std::string_view kLine = "{:<10} {:<8} {:<12} {:>12}  {}";
  // Cells padded to their columns; no spaces left at the line's end.
  const auto row = [&out](const auto&... cells) {
    // The format string is checked only at run time, so each row must pass exactly five cells.
    std::string line = fmt::format(fmt::runtime(kLine), cells...);
    // Strips trailing padding, e.g. on a row with an empty description; on an all-space line
    // find_last_not_of gives npos, and npos + 1 wraps to 0, erasing it all.
    line.erase(line.find_last_not_of(' ') + 1);
    out << line << '\n';
  };
  row("SYMBOL", "TYPE", "EXCHANGE", "ID", "DESCRIPTION");
  out << std::string(60, '-') << '\n';
  for (const SymbolSuggest& suggest : suggests) {
    row(text_of(suggest.name), text_of(suggest.type), text_of(suggest.exchange),
        text_of(suggest.id), text_of(suggest.description));
  }
}

int run_search(Context& context, const std::string& text) {
  auto config = load_config(context);
  // Connecting happens only after the configuration has loaded.
  if (!config) return config.error();
  auto session = connect_session(context, *config);
  if (!session) return session.error();
  auto suggests = session->handle->search_symbol(text);
  if (!suggests) return report_failure(context, "Search failed", suggests.error());
  if (context.json) {
    OrderedJson array = OrderedJson::array();
    // All suggestions go out as a single JSON array line, for tools such as jq.
    for (const SymbolSuggest& suggest : *suggests) array.push_back(suggest_to_json(suggest));
    context.out << dump_line(array) << '\n';
  } else {
    print_suggest_table(*suggests, text, context.out);
  }
  context.out.flush();
  return kExitOk;
}

}  // namespace

CommandSpec search_command() {
  // Shared, so the vector that CLI11 fills during parsing is the same one that run reads later.
  auto words = std::make_shared<std::vector<std::string>>();
  return CommandSpec{
      .name = "search",
      .description = "Search the broker's symbols by name or description",
      .examples =
          "  halcyx-cli search AAPL\n"
          "  halcyx-cli search apple inc\n"
          "  halcyx-cli search NV --json | jq -r '.[].name'\n",
      .add_options =
          [words](CLI::App& app) {
            app.add_option("text", *words, "What to search for (several words are joined)")
                ->required()
                ->type_name("WORD");
          },
      .run =
          [words](Context& context) {
            std::string text;
            // Words are joined with single spaces: "apple" and "inc" give "apple inc".
            for (const std::string& word : *words) text += (text.empty() ? "" : " ") + word;
            return run_search(context, text);
          },
  };
}

}  // namespace halcyx::cli
