// `completions bash|zsh|fish`: shell completion scripts made from the program's own parser, so
// every command, option and known option value completes without a list kept by hand.
#pragma once

#include <string>
#include <vector>

#include "command.hpp"

namespace halcyx::cli {

// What an option's value completes to.
enum class ValueKind {
  none,    // a flag: no value
  free,    // any text (a price, a symbol): nothing is offered
  file,    // a file name (the type name says CONFIG, FILE, PATH or DIR)
  choice,  // one of `values`
};

struct CompletionOption {
  std::vector<std::string> names;  // "-c", "--config"
  std::string description;         // one line
  ValueKind value = ValueKind::none;
  std::string value_name;           // "CONFIG", "TIF"
  std::vector<std::string> values;  // the choices when value is `choice`
  friend bool operator==(const CompletionOption&, const CompletionOption&) = default;
};

struct CompletionPositional {
  std::string name;                 // "SHELL"
  std::vector<std::string> values;  // empty: anything
  friend bool operator==(const CompletionPositional&, const CompletionPositional&) = default;
};

struct CompletionCommand {
  std::string name;
  std::string description;
  std::vector<CompletionOption> options;  // its own, not the program's global ones
  std::vector<CompletionPositional> positionals;
  friend bool operator==(const CompletionCommand&, const CompletionCommand&) = default;
};

struct CompletionModel {
  std::string program;                           // "halcyx-cli"
  std::vector<CompletionOption> global_options;  // valid before and after the command name
  std::vector<CompletionCommand> commands;       // in --help order
  friend bool operator==(const CompletionModel&, const CompletionModel&) = default;
};

// Reads what completes from a parser: its options, and for each named subcommand its options
// (those in option groups included) and positionals. Hidden options (no group) are left out.
// A value's choices come from a set validator (CLI::IsMember); `--tif` without one gets the
// time-in-force words. A nested subcommand's name becomes a choice of its parent's first
// positional and its options join the parent's.
[[nodiscard]] CompletionModel completion_model(const CLI::App& parser);

// The completion script for one shell; each registers itself for model.program when sourced.
// bash defines _<program> (non-alphanumerics as '_') for `complete -F`; zsh works sourced after
// compinit and as an autoloaded _<program> file in $fpath; fish is a list of `complete` lines.
[[nodiscard]] std::string bash_completion(const CompletionModel& model);
[[nodiscard]] std::string zsh_completion(const CompletionModel& model);
[[nodiscard]] std::string fish_completion(const CompletionModel& model);

[[nodiscard]] CommandSpec completions_command();

}  // namespace halcyx::cli
