// Shell completion: what is read from a parser, and the scripts loaded in the real shells, for a
// small parser of the test's own and for the real program's `completions` output.
#include <algorithm>
#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>
#include <gtest/gtest.h>

#include "completions_command.hpp"
#include "process.hpp"

namespace halcyx::cli {
namespace {

namespace fs = std::filesystem;
using e2e::ProcessOptions;
using e2e::ProcessResult;
using e2e::run_process;
using e2e::ScratchDir;
using Words = std::set<std::string>;

// A parser with each thing a completion must find: a file option, a flag, a set validator, an
// option group, a hidden option, `--tif` without a set, a positional with choices and a nested
// subcommand.
struct FixtureParser {
  // Every generated script is named after this program name: the bash cases call the function
  // `_trade_tool`, and zsh registers that same function under `trade-tool`.
  CLI::App app{"A tool", "trade-tool"};
  // Several options bind to these same three variables, because only the options' shapes reach the
  // completion model and the parsed values are never read.
  std::string text;
  bool flag = false;
  double number = 0;

  FixtureParser() {
    // The model carries the type name CONFIG as the option's value name and expects the option to
    // take a file as its value.
    app.add_option("-c,--config", text, "Path to config file")->type_name("CONFIG");
    app.add_flag("--json", flag, "JSON output");
    CLI::App* order = app.add_subcommand("order", "Send an order");
    order->add_option("symbol", text, "Symbol")->type_name("SYMBOL");
    // The set validator turns the option into a choice whose values keep the set's order: DAY,
    // then GTC.
    order->add_option("--tif", text, "Time in force")->check(CLI::IsMember({"DAY", "GTC"}));
    // The group's members are expected directly in `order`'s own option list, after `--tif`, with
    // no trace of the group itself.
    CLI::Option_group* kind = order->add_option_group("kind");
    kind->add_flag("--market", flag, "At market");
    kind->add_option("--limit", number, "Limit price");
    // An empty group name hides the option, so it is absent from the model and the case completing
    // `--s` after `order` expects nothing.
    order->add_option("--secret", text, "Not shown")->group("");
    // The description holds brackets, a colon and an apostrophe; the model keeps it as written,
    // and every script built from it must still load in its shell.
    CLI::App* place = app.add_subcommand("place", "Place [quickly]: it's fast");
    place->add_option("--tif", text, "Time in force");
    place->add_option("kind", text, "Kind")->check(CLI::IsMember({"new", "replace"}));
    // Nested subcommands show up in the model as a positional named COMMAND whose values are
    // `quotes` and `orders`. The option of `quotes` is expected among the options of `watch`.
    CLI::App* watch = app.add_subcommand("watch", "Stream events");
    watch->add_subcommand("quotes", "Quotes")->add_option("--count", number, "Events");
    watch->add_subcommand("orders", "Orders");
  }
};

// The model lists each command's options with CLI11's own help option first, then the command's
// options in the order they were added, flattening option-group members in place. It leaves out
// the global options and the option hidden by an empty group. The comparison covers the whole
// CompletionModel, so a change in order or in any field fails here.
TEST(CompletionModel, ReadsEveryCommandOptionValueAndPositional) {
  FixtureParser parser;
  const CompletionOption help{.names = {"-h", "--help"},
                              .description = "Print this help message and exit"};
  const CompletionModel expected{
      .program = "trade-tool",
      .global_options =
          {help,
           {.names = {"-c", "--config"},
            .description = "Path to config file",
            .value = ValueKind::file,
            .value_name = "CONFIG"},
           {.names = {"--json"}, .description = "JSON output"}},
      .commands = {
          {.name = "order",
           .description = "Send an order",
           .options = {help,
                       {.names = {"--tif"},
                        .description = "Time in force",
                        .value = ValueKind::choice,
                        .value_name = "TEXT",
                        .values = {"DAY", "GTC"}},
                       {.names = {"--market"}, .description = "At market"},
                       {.names = {"--limit"},
                        .description = "Limit price",
                        .value = ValueKind::free,
                        .value_name = "FLOAT"}},
           .positionals = {{.name = "symbol", .values = {}}}},
          {.name = "place",
           .description = "Place [quickly]: it's fast",
           .options = {help,
                       {.names = {"--tif"},
                        .description = "Time in force",
                        .value = ValueKind::choice,
                        .value_name = "TEXT",
                        .values = {"DAY", "GTC", "IOC", "FOK"}}},
           .positionals = {{.name = "kind", .values = {"new", "replace"}}}},
          {.name = "watch",
           .description = "Stream events",
           .options = {help,
                       {.names = {"--count"},
                        .description = "Events",
                        .value = ValueKind::free,
                        .value_name = "FLOAT"}},
           .positionals = {{.name = "COMMAND", .values = {"quotes", "orders"}}}},
      }};
  EXPECT_EQ(completion_model(parser.app), expected);
}

// ---- the scripts in the shells ----

bool installed(const std::string& shell) {
  // `command -v` exits with 0 only when the name resolves on the PATH that /bin/sh sees. Tests use
  // this to skip a shell that is not there.
  return run_process("/bin/sh", {"-c", "command -v " + shell}).exit_code == 0;
}

// Keeps the part of each non-empty line before its first tab, so "--json\tJSON output" gives
// "--json". A line with no tab is kept whole, because find returns npos and substr then takes the
// rest. The set drops duplicates and ordering.
Words lines_before_tab(const std::string& text) {
  Words words;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty()) words.insert(line.substr(0, line.find('\t')));
  }
  return words;
}

// The shells write their own files under HOME: keep them in the scratch folder.
ProcessOptions in_scratch(const ScratchDir& dir) {
  // Each shell call runs with these variables, so any dump or history file a shell writes goes
  // under the scratch folder.
  return ProcessOptions{.env = {{"HOME", dir.path().string()},
                                {"XDG_CONFIG_HOME", (dir.path() / "config").string()},
                                {"XDG_DATA_HOME", (dir.path() / "data").string()}}};
}

// What bash offers for COMP_WORDS = words (the last one being completed).
Words bash_offers(const fs::path& script, const std::string& function,
                  const std::vector<std::string>& words, const ScratchDir& dir) {
  // Inside `-c`, "bash" becomes $0, the script path $1 and the words $2 onward. After `shift`,
  // "$@" is exactly the words, and COMP_CWORD points at the last one. For {"trade-tool","o"}, $#
  // is 2, so COMP_CWORD is 1. `--norc` keeps the user's startup file out.
  std::vector<std::string> args{
      "--norc", "-c",
      "source \"$1\" && shift && COMP_WORDS=(\"$@\") && COMP_CWORD=$(($# - 1)) && " + function +
          " && printf '%s\\n' \"${COMPREPLY[@]}\"",
      "bash", script.string()};
  args.insert(args.end(), words.begin(), words.end());
  const ProcessResult result = run_process("/bin/bash", args, in_scratch(dir));
  EXPECT_EQ(result.exit_code, 0) << result.err;
  // An empty stderr is required, so a warning printed while the script is sourced or run fails the
  // case even when the offers are right.
  EXPECT_EQ(result.err, "");
  return lines_before_tab(result.out);
}

// What fish offers for the command line `line` (completed at its end).
Words fish_offers(const fs::path& script, const std::string& line, const ScratchDir& dir) {
  // `$argv[1]` is the script and `$argv[2]` the line. `complete -C` prints the candidates for that
  // line with the cursor at its end, one "candidate<TAB>description" per line.
  const ProcessResult result = run_process(
      "/usr/bin/env", {"fish", "--no-config", "-c", "source $argv[1]; complete -C $argv[2]",
                       script.string(), line},
      in_scratch(dir));
  EXPECT_EQ(result.exit_code, 0) << result.err;
  EXPECT_EQ(result.err, "");
  return lines_before_tab(result.out);
}

// Joins with single spaces, so a trailing empty word leaves a trailing space: {"trade-tool",""}
// gives "trade-tool ", which asks fish to complete a new, empty word.
std::string joined_line(const std::vector<std::string>& words) {
  std::string line;
  for (const std::string& word : words) line += (line.empty() ? "" : " ") + word;
  return line;
}

struct Case {
  std::vector<std::string> words;  // as bash splits them; the last is being completed
  Words offered;
  bool bash_only = false;  // bash splits --option=value at the '='; fish does not
};

// An empty expected set means the script must offer nothing at all. A case with "=" as its own
// word mirrors how bash splits `--opt=value`, so fish skips it.
const Case kFixtureCases[] = {
    {{"trade-tool", ""}, {"order", "place", "watch"}},
    {{"trade-tool", "o"}, {"order"}},
    {{"trade-tool", "--"}, {"--help", "--config", "--json"}},
    // An option's value is no command.
    {{"trade-tool", "-c", "order", "p"}, {"place"}},
    {{"trade-tool", "--config", "=", "x.toml", "o"}, {"order"}, true},
    {{"trade-tool", "order", "--tif", ""}, {"DAY", "GTC"}},
    {{"trade-tool", "order", "--tif", "=", "G"}, {"GTC"}, true},
    {{"trade-tool", "order", "--tif", "DAY", "--m"}, {"--market"}},
    // Options in a group, the global ones after the command, the hidden one nowhere.
    {{"trade-tool", "order", "--l"}, {"--limit"}},
    {{"trade-tool", "order", "--j"}, {"--json"}},
    {{"trade-tool", "order", "--s"}, {}},
    {{"trade-tool", "order", "--limit", ""}, {}},
    {{"trade-tool", "place", "--tif", ""}, {"DAY", "GTC", "IOC", "FOK"}},
    {{"trade-tool", "place", ""}, {"new", "replace"}},
    {{"trade-tool", "place", "new", ""}, {}},
    {{"trade-tool", "watch", ""}, {"quotes", "orders"}},
    {{"trade-tool", "watch", "quotes", "--co"}, {"--count", "--config"}},
};

// Members are built in declaration order. model_ is read from parser_.app, so it must stay
// declared after parser_.
class FixtureScripts : public ::testing::Test {
 protected:
  ScratchDir dir_;
  FixtureParser parser_;
  CompletionModel model_ = completion_model(parser_.app);
};

TEST_F(FixtureScripts, BashOffersWhatTheParserKnows) {
  const fs::path script = dir_.write("trade-tool.bash", bash_completion(model_));
  for (const Case& c : kFixtureCases) {
    EXPECT_EQ(bash_offers(script, "_trade_tool", c.words, dir_), c.offered)
        << joined_line(c.words);
  }
}

TEST_F(FixtureScripts, FishOffersWhatTheParserKnows) {
  if (!installed("fish")) GTEST_SKIP() << "fish is not installed";
  const fs::path script = dir_.write("trade-tool.fish", fish_completion(model_));
  for (const Case& c : kFixtureCases) {
    // Cases marked bash_only list "=" as a separate word, which a fish command line would not
    // produce.
    if (c.bash_only) continue;
    EXPECT_EQ(fish_offers(script, joined_line(c.words), dir_), c.offered)
        << joined_line(c.words);
  }
}

TEST_F(FixtureScripts, ZshLoadsAndRegistersItself) {
  if (!installed("zsh")) GTEST_SKIP() << "zsh is not installed";
  // The file name follows zsh's convention of a leading underscore for completion functions.
  const fs::path script = dir_.write("_trade-tool", zsh_completion(model_));
  // `zsh -n` only parses the file without running it, so this checks syntax alone.
  const ProcessResult syntax = run_process("/usr/bin/env", {"zsh", "-n", script.string()});
  EXPECT_EQ(syntax.exit_code, 0) << syntax.err;
  // `-f` skips the user's startup files. `compinit -u` skips the insecure-folder check, and `-d`
  // puts the dump file under the scratch HOME. The printed `_comps` entry names the function the
  // script registered for `trade-tool`.
  const ProcessResult loaded = run_process(
      "/usr/bin/env",
      {"zsh", "-f", "-c",
       "autoload -Uz compinit && compinit -u -d \"$HOME/zcompdump\" && source \"$1\" && "
       "print -r -- ${_comps[trade-tool]}",
       "zsh", script.string()},
      in_scratch(dir_));
  EXPECT_EQ(loaded.exit_code, 0) << loaded.err;
  EXPECT_EQ(loaded.out, "_trade_tool\n");
}

// ---- the real program ----

// The command names `halcyx-cli --help` lists under "Subcommands:".
Words listed_commands() {
  // Reads the indented lines that follow "Subcommands:" and stops at the first line that is not
  // indented. The name runs from column 2 to the next space: "  buy  Buy" gives "buy". With no
  // later space, find returns npos and substr takes the rest of the line.
  const ProcessResult help = e2e::run_cli({"--help"});
  Words names;
  std::istringstream lines(help.out);
  bool in_list = false;
  for (std::string line; std::getline(lines, line);) {
    if (line == "Subcommands:") {
      in_list = true;
    } else if (in_list && line.starts_with("  ")) {
      names.insert(line.substr(2, line.find(' ', 2) - 2));
    } else if (in_list) {
      break;
    }
  }
  return names;
}

class ProgramScripts : public ::testing::Test {
 protected:
  void SetUp() override {
    commands_ = listed_commands();
    // ASSERT ends the test in SetUp when the command is missing, so no later case runs against a
    // program that cannot write scripts.
    ASSERT_TRUE(commands_.contains("completions"));
  }
  // The program's own script for `shell`, saved in the scratch folder.
  fs::path script(const std::string& shell) {
    const ProcessResult made = e2e::run_cli({"completions", shell});
    EXPECT_EQ(made.exit_code, 0) << made.err;
    return dir_.write("halcyx-cli." + shell, made.out);
  }
  // The cases every shell must pass: each listed command by its first letters, and the
  // values the program's own options know.
  std::vector<Case> cases() const {
    // Expected offers are derived from the help listing. For each command, its first two letters
    // must offer every listed command that shares that prefix. For example, if "order" and
    // "orders" were both listed, "or" would expect both. A one-letter name is used whole.
    std::vector<Case> all{{{"halcyx-cli", ""}, commands_},
                          {{"halcyx-cli", "completions", ""}, {"bash", "zsh", "fish"}}};
    for (const std::string& name : commands_) {
      Words offered;
      for (const std::string& other : commands_) {
        if (other.starts_with(name.substr(0, 2))) offered.insert(other);
      }
      all.push_back({{"halcyx-cli", name.substr(0, 2)}, offered});
    }
    if (commands_.contains("buy")) {
      // After buy's two arguments, `--tif` is expected to offer these four values.
      all.push_back({{"halcyx-cli", "buy", "AAPL", "10", "--tif", ""}, {"DAY", "GTC", "IOC", "FOK"}});
    }
    return all;
  }

  ScratchDir dir_;
  Words commands_;
};

TEST_F(ProgramScripts, BashOffersEveryCommand) {
  const fs::path bash = script("bash");
  for (const Case& c : cases()) {
    EXPECT_EQ(bash_offers(bash, "_halcyx_cli", c.words, dir_), c.offered) << joined_line(c.words);
  }
}

TEST_F(ProgramScripts, BashOffersBuyForB) {
  if (!commands_.contains("buy")) GTEST_SKIP() << "this build has no buy command yet";
  // This checks only that "buy" is among the offers, so other commands starting with "b" do not
  // fail it.
  EXPECT_TRUE(bash_offers(script("bash"), "_halcyx_cli", {"halcyx-cli", "b"}, dir_).contains("buy"));
}

TEST_F(ProgramScripts, FishOffersEveryCommand) {
  if (!installed("fish")) GTEST_SKIP() << "fish is not installed";
  const fs::path fish = script("fish");
  for (const Case& c : cases()) {
    EXPECT_EQ(fish_offers(fish, joined_line(c.words), dir_), c.offered) << joined_line(c.words);
  }
}

TEST_F(ProgramScripts, ZshScriptIsValid) {
  if (!installed("zsh")) GTEST_SKIP() << "zsh is not installed";
  // Only syntax is checked for zsh, unlike the loading check done for the fixture's script.
  const ProcessResult syntax = run_process("/usr/bin/env", {"zsh", "-n", script("zsh").string()});
  EXPECT_EQ(syntax.exit_code, 0) << syntax.err;
}

TEST(CompletionsCommand, RefusesAnUnknownShellAsAUsageError) {
  const ProcessResult result = e2e::run_cli({"completions", "powershell"});
  // Exit code 2 marks a usage error. Nothing may reach stdout, and stderr must name the rejected
  // shell.
  EXPECT_EQ(result.exit_code, 2);
  EXPECT_EQ(result.out, "");
  EXPECT_NE(result.err.find("powershell"), std::string::npos) << result.err;
}

}  // namespace
}  // namespace halcyx::cli
