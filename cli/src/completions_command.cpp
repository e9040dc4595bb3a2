/*
 * Produces shell completion scripts from the parsed command-line definition. completion_model
 * reads the CLI11 parser into a CompletionModel: the top level's options become global options,
 * and each named subcommand becomes a command with its own options and positionals, with option
 * groups folded in. bash_completion, zsh_completion and fish_completion render that model as a
 * script, using the quoting helpers for each shell's syntax. The completions command ties them
 * together at run time; it needs the whole parser in Context::parser and the shell name bound
 * during parsing.
 */
#include "completions_command.hpp"

#include <algorithm>
#include <memory>
#include <ostream>
#include <string_view>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include "orders/order_request.hpp"

namespace halcyx::cli {
namespace {

// ---- reading the parser ----

// The choices of a set validator, from CLI11's full type name: "TEXT:{DAY,GTC,IOC,FOK}".
std::vector<std::string> set_choices(const std::string& type_name) {
  // Takes the text between the first ":{" and the next '}'. For "TEXT:{DAY,GTC,IOC,FOK}" open is 4
  // and close is 21, so the 15 characters "DAY,GTC,IOC,FOK" are split. A type name without both
  // markers gives no choices.
  const auto open = type_name.find(":{");
  if (open == std::string::npos) return {};
  const auto close = type_name.find('}', open);
  if (close == std::string::npos) return {};
  std::vector<std::string> choices;
  std::string_view rest = std::string_view(type_name).substr(open + 2, close - open - 2);
  // Splits at each comma, and the last piece runs to the end; "{}" gives an empty list because
  // rest starts out empty.
  while (!rest.empty()) {
    const auto comma = rest.find(',');
    choices.emplace_back(rest.substr(0, comma));
    rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
  }
  return choices;
}

// Supplies the --tif option's choices when its type name lists none, in the fixed order day, gtc,
// ioc, fok, spelled as to_string gives them.
std::vector<std::string> time_in_force_words() {
  std::vector<std::string> words;
  for (const TimeInForce tif :
       {TimeInForce::day, TimeInForce::gtc, TimeInForce::ioc, TimeInForce::fok}) {
    words.emplace_back(to_string(tif));
  }
  return words;
}

// Guesses from the value name whether a value is a path: CONFIG exactly, or any name containing
// FILE, PATH or DIR, such as FILENAME.
bool names_a_file(std::string_view type) {
  return type == "CONFIG" || type.find("FILE") != std::string_view::npos ||
         type.find("PATH") != std::string_view::npos || type.find("DIR") != std::string_view::npos;
}

// Newlines become spaces so that each description fits on the single script line it is written to.
std::string one_line(std::string text) {
  std::ranges::replace(text, '\n', ' ');
  return text;
}

CompletionOption read_option(const CLI::Option& option) {
  CompletionOption read;
  for (const std::string& name : option.get_snames()) read.names.push_back("-" + name);
  for (const std::string& name : option.get_lnames()) read.names.push_back("--" + name);
  read.description = one_line(option.get_description());
  // A flag, which expects no value, stops here with only its names and description, so it keeps
  // the value kind it starts with.
  if (option.get_expected_max() == 0 || option.get_type_size_max() == 0) return read;

  const std::string type_name = option.get_type_name();
  // The value name is the type name up to its first colon: "TEXT:{DAY,GTC}" gives "TEXT", and a
  // name without a colon is kept whole.
  read.value_name = type_name.substr(0, type_name.find(':'));
  read.values = set_choices(type_name);
  if (read.values.empty() && std::ranges::find(option.get_lnames(), "tif") !=
                                 option.get_lnames().end()) {
    read.values = time_in_force_words();
  }
  // Choices take precedence over the file guess; otherwise the value name decides between a file
  // and free text.
  if (!read.values.empty()) {
    read.value = ValueKind::choice;
  } else {
    read.value = names_a_file(read.value_name) ? ValueKind::file : ValueKind::free;
  }
  return read;
}

// Adds the options and positionals of `app` and of its option groups (unnamed subcommands).
void read_options(const CLI::App& app, CompletionCommand& into) {
  for (const CLI::Option* option : app.get_options()) {
    if (option->get_group().empty()) continue;  // hidden
    // Positionals keep only their name and any set choices, in the order the parser holds them,
    // and that order becomes their index in the scripts.
    if (option->get_positional()) {
      into.positionals.push_back(
          {.name = option->get_name(true), .values = set_choices(option->get_type_name())});
      continue;
    }
    CompletionOption read = read_option(*option);
    // An option with neither a short nor a long name cannot be typed, so it is skipped.
    if (read.names.empty()) continue;
    // Duplicates are detected by the exact list of names, and the first option read is the one
    // kept.
    const bool known = std::ranges::any_of(
        into.options, [&](const CompletionOption& o) { return o.names == read.names; });
    if (!known) into.options.push_back(std::move(read));
  }
  // Option groups are subcommands with an empty name, and their options count as the parent's own,
  // as with close's --preview and --submit.
  for (const CLI::App* group : app.get_subcommands([](const CLI::App* sub) {
         return sub->get_name().empty();
       })) {
    read_options(*group, into);
  }
}

// Only named subcommands are commands; the unnamed ones are the option groups that read_options
// folds in.
std::vector<const CLI::App*> named_subcommands(const CLI::App& app) {
  return app.get_subcommands([](const CLI::App* sub) { return !sub->get_name().empty(); });
}

// ---- writing scripts ----

std::string function_name(std::string_view program) {
  // Starts with an underscore and turns every character outside a-z, A-Z and 0-9 into one, so
  // "halcyx-cli" gives "_halcyx_cli", which is usable as a shell function name.
  std::string name = "_";
  for (const char c : program) {
    const bool word = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    name += word ? c : '_';
  }
  return name;
}

// Single-quoted for sh-like shells (bash, zsh): ' becomes '\''.
std::string sh_quote(std::string_view text) {
  // Each quote closes the string, adds an escaped quote and reopens the string: it's becomes
  // 'it'\''s'.
  std::string quoted = "'";
  for (const char c : text) {
    if (c == '\'') {
      quoted += "'\\''";
    } else {
      quoted += c;
    }
  }
  return quoted + "'";
}

// Single-quoted for fish: \ and ' are escaped with a backslash.
std::string fish_quote(std::string_view text) {
  // For example, a'b\c becomes 'a\'b\\c'.
  std::string quoted = "'";
  for (const char c : text) {
    if (c == '\'' || c == '\\') quoted += '\\';
    quoted += c;
  }
  return quoted + "'";
}

// Escapes the characters that _arguments and _describe read as syntax.
std::string zsh_escape(std::string_view text, std::string_view special) {
  // The backslash is always escaped, and so is any character that `special` names:
  // zsh_escape("a:b", ":") gives a\:b.
  std::string escaped;
  for (const char c : text) {
    if (c == '\\' || special.find(c) != std::string_view::npos) escaped += '\\';
    escaped += c;
  }
  return escaped;
}

// {"a", "b"} joined with " | " gives "a | b"; the separator is added only once text is non-empty.
std::string joined(const std::vector<std::string>& words, std::string_view separator = " ") {
  std::string text;
  for (const std::string& word : words) {
    if (!text.empty()) text += separator;
    text += word;
  }
  return text;
}

std::vector<std::string> option_names(const std::vector<CompletionOption>& options) {
  std::vector<std::string> names;
  for (const CompletionOption& option : options) {
    names.insert(names.end(), option.names.begin(), option.names.end());
  }
  return names;
}

// Keeps only the options that take a value; the scripts use these names to skip the word that
// follows them.
std::vector<std::string> valued_names(const std::vector<CompletionOption>& options) {
  std::vector<std::string> names;
  for (const CompletionOption& option : options) {
    if (option.value != ValueKind::none) {
      names.insert(names.end(), option.names.begin(), option.names.end());
    }
  }
  return names;
}

// A command's own options, then the global ones it does not name itself (-h is both).
std::vector<CompletionOption> with_globals(const CompletionCommand& command,
                                           const std::vector<CompletionOption>& globals) {
  // Each global is added unless any of its names is already one of the command's own. When both
  // have -h, the command's entry is kept and the global one is dropped.
  std::vector<CompletionOption> options = command.options;
  for (const CompletionOption& global : globals) {
    const bool named = std::ranges::any_of(options, [&](const CompletionOption& own) {
      return std::ranges::find_first_of(own.names, global.names) != own.names.end();
    });
    if (!named) options.push_back(global);
  }
  return options;
}

// One `case` branch per option that takes a value, for `command` ("*" for every command).
void bash_value_cases(std::string& script, std::string_view command,
                      const std::vector<CompletionOption>& options) {
  for (const CompletionOption& option : options) {
    if (option.value == ValueKind::none) continue;
    std::vector<std::string> patterns;
    for (const std::string& name : option.names) {
      // Each name gives a pattern command:name, such as "*:-c" for a global; the script matches
      // these against "$command:$prev".
      patterns.push_back(fmt::format("{}:{}", command, name));
    }
    // Free-text values get an empty reply, so nothing is suggested for them; files use compgen -f,
    // and choices use compgen -W with the quoted word list.
    std::string reply = "COMPREPLY=()";
    if (option.value == ValueKind::file) {
      reply = R"(COMPREPLY=($(compgen -f -- "$cur")))";
    } else if (option.value == ValueKind::choice) {
      reply = fmt::format(R"(COMPREPLY=($(compgen -W {} -- "$cur")))", sh_quote(joined(option.values)));
    }
    script += fmt::format("      {}) {} ;;\n", joined(patterns, " | "), reply);
  }
}

// The _arguments entries of the options, each quoted.
std::vector<std::string> zsh_option_entries(const std::vector<CompletionOption>& options) {
  std::vector<std::string> entries;
  for (const CompletionOption& option : options) {
    // With several names the entry starts with an exclusion list such as "(-c --config)", so zsh
    // stops offering the other names once one of them is on the line.
    const std::string exclusive =
        option.names.size() > 1 ? "(" + joined(option.names) + ")" : std::string();
    std::string value;
    if (option.value != ValueKind::none) {
      // Colons separate the parts of an _arguments spec, so the message escapes them. The action
      // is _files, a parenthesised word list, or a blank that offers nothing.
      const std::string message = zsh_escape(option.value_name, ":");
      if (option.value == ValueKind::file) {
        value = fmt::format(":{}:_files", message);
      } else if (option.value == ValueKind::choice) {
        std::vector<std::string> choices;
        for (const std::string& choice : option.values) {
          choices.push_back(zsh_escape(choice, " ():"));
        }
        value = fmt::format(":{}:({})", message, joined(choices));
      } else {
        value = fmt::format(":{}: ", message);
      }
    }
    // Every name gets its own entry, each carrying the same exclusion list, description and value
    // spec.
    for (const std::string& name : option.names) {
      entries.push_back(sh_quote(
          fmt::format("{}{}[{}]{}", exclusive, name, zsh_escape(option.description, "[]"), value)));
    }
  }
  return entries;
}

}  // namespace

// The top level's options become the global ones; its positionals are discarded along with top.
CompletionModel completion_model(const CLI::App& parser) {
  CompletionModel model;
  model.program = parser.get_name();
  CompletionCommand top;
  read_options(parser, top);
  model.global_options = std::move(top.options);

  for (const CLI::App* sub : named_subcommands(parser)) {
    CompletionCommand command{.name = sub->get_name(),
                              .description = one_line(sub->get_description()),
                              .options = {},
                              .positionals = {}};
    read_options(*sub, command);
    const std::vector<const CLI::App*> nested = named_subcommands(*sub);
    // A subcommand that has named subcommands of its own gets a leading COMMAND positional listing
    // them. Their options are merged into its own, deduplicated by names, because the scripts
    // complete only one level of commands.
    if (!nested.empty()) {
      CompletionPositional choice{.name = "COMMAND", .values = {}};
      for (const CLI::App* inner : nested) {
        choice.values.push_back(inner->get_name());
        CompletionCommand inner_read;
        read_options(*inner, inner_read);
        for (CompletionOption& option : inner_read.options) {
          const bool known = std::ranges::any_of(
              command.options, [&](const CompletionOption& o) { return o.names == option.names; });
          if (!known) command.options.push_back(std::move(option));
        }
      }
      // It is inserted at the front, so the nested command's name is positional 0 and the
      // subcommand's own positionals shift up by one.
      command.positionals.insert(command.positionals.begin(), std::move(choice));
    }
    model.commands.push_back(std::move(command));
  }
  return model;
}

// Generates one function that scans the words before the cursor to find the command and count the
// positionals. It then completes an option's value, a global option or a command name, or the
// command's options and positional choices. The function is registered with complete -F.
std::string bash_completion(const CompletionModel& model) {
  std::vector<std::string> command_names;
  for (const CompletionCommand& command : model.commands) command_names.push_back(command.name);
  const std::string function = function_name(model.program);

  // Doubled braces are fmt's escape for the literal braces of bash's ${...}. The valued list is
  // padded with spaces so that the *" $word "* test matches whole names only.
  std::string script = fmt::format(
      "# bash completion for {0}, made by `{0} completions bash`.\n"
      "{1}() {{\n"
      "  local cur=${{COMP_WORDS[COMP_CWORD]}} prev= command= word= words= i positional=0\n"
      "  ((COMP_CWORD > 0)) && prev=${{COMP_WORDS[COMP_CWORD - 1]}}\n"
      "  # --option=value: bash splits at the '='.\n"
      "  if [[ $cur == = ]]; then\n"
      "    cur=\n"
      "  elif [[ $prev == = ]] && ((COMP_CWORD > 1)); then\n"
      "    prev=${{COMP_WORDS[COMP_CWORD - 2]}}\n"
      "  fi\n"
      "  local valued={2}\n"
      "  # The command is the first word that is neither an option nor an option's value.\n"
      "  for ((i = 1; i < COMP_CWORD; i++)); do\n"
      "    word=${{COMP_WORDS[i]}}\n"
      "    if [[ $word == -* ]]; then\n"
      "      if [[ ${{COMP_WORDS[i + 1]-}} == = ]]; then\n"
      "        i=$((i + 2))\n"
      "      elif [[ $valued == *\" $word \"* ]]; then\n"
      "        i=$((i + 1))\n"
      "      fi\n"
      "    elif [[ -z $command ]]; then\n"
      "      command=$word\n"
      "      case $command in\n",
      model.program, function, sh_quote(" " + joined(valued_names(model.global_options)) + " "));
  for (const CompletionCommand& command : model.commands) {
    const std::vector<std::string> valued = valued_names(command.options);
    // Once the command is known, its value-taking names are appended to $valued, so the values of
    // its own options are skipped too.
    if (!valued.empty()) {
      script += fmt::format("        {}) valued+={} ;;\n", command.name,
                            sh_quote(joined(valued) + " "));
    }
  }
  script +=
      "      esac\n"
      "    else\n"
      "      positional=$((positional + 1))\n"
      "    fi\n"
      "  done\n"
      "  # The value of an option.\n"
      "  if [[ $prev == -* && $valued == *\" $prev \"* ]]; then\n"
      "    case $command:$prev in\n";
  // The command cases come before the "*" cases for globals, and bash's case takes the first
  // pattern that matches, so a command's own option wins over a global option with the same name.
  for (const CompletionCommand& command : model.commands) {
    bash_value_cases(script, command.name, command.options);
  }
  bash_value_cases(script, "*", model.global_options);
  script += fmt::format(
      "      *) COMPREPLY=() ;;\n"
      "    esac\n"
      "    return 0\n"
      "  fi\n"
      "  if [[ -z $command ]]; then\n"
      "    if [[ $cur == -* ]]; then words={0}; else words={1}; fi\n"
      "  else\n"
      "    local options= values=\n"
      "    case $command in\n",
      sh_quote(joined(option_names(model.global_options))), sh_quote(joined(command_names)));
  for (const CompletionCommand& command : model.commands) {
    script += fmt::format(
        "      {})\n        options={}\n", command.name,
        sh_quote(joined(option_names(with_globals(command, model.global_options)))));
    std::string positional_cases;
    // The positional counter equals the number of positionals already typed, so case i completes
    // the positional with index i. Positionals without choices get no case, so values stays empty
    // and nothing is offered.
    for (std::size_t i = 0; i < command.positionals.size(); ++i) {
      if (command.positionals[i].values.empty()) continue;
      positional_cases +=
          fmt::format(" {}) values={} ;;", i, sh_quote(joined(command.positionals[i].values)));
    }
    if (!positional_cases.empty()) {
      script += fmt::format("        case $positional in{} esac\n", positional_cases);
    }
    script += "        ;;\n";
  }
  script += fmt::format(
      "    esac\n"
      "    if [[ $cur == -* ]]; then words=$options; else words=$values; fi\n"
      "  fi\n"
      "  COMPREPLY=($(compgen -W \"$words\" -- \"$cur\"))\n"
      "  return 0\n"
      "}}\n"
      "complete -F {0} {1}\n",
      function, model.program);
  return script;
}

// Emits a #compdef function in which _arguments completes the global options. Through its states
// it offers the command names or, after a command, that command's options and positionals.
std::string zsh_completion(const CompletionModel& model) {
  const std::string function = function_name(model.program);
  std::string script = fmt::format(
      "#compdef {0}\n"
      "# zsh completion for {0}, made by `{0} completions zsh`.\n"
      "{1}() {{\n"
      "  local curcontext=$curcontext state line\n"
      "  local -a global_options commands\n"
      "  global_options=(\n"
      "    {2}\n"
      "  )\n"
      "  commands=(\n",
      model.program, function, joined(zsh_option_entries(model.global_options), "\n    "));
  for (const CompletionCommand& command : model.commands) {
    // _describe reads name:description, so only the name's colons are escaped.
    script += "    " +
              sh_quote(zsh_escape(command.name, ":") + ":" + command.description) + "\n";
  }
  script +=
      "  )\n"
      "  _arguments -C $global_options ': :->command' '*:: :->argument' && return\n"
      "  case $state in\n"
      "    command) _describe -t commands command commands ;;\n"
      "    argument)\n"
      "      case $words[1] in\n";
  for (const CompletionCommand& command : model.commands) {
    script += fmt::format("        {})\n          _arguments \\\n", command.name);
    std::vector<std::string> entries =
        zsh_option_entries(with_globals(command, model.global_options));
    // zsh numbers positionals from 1, hence i + 1; a blank action offers no words.
    for (std::size_t i = 0; i < command.positionals.size(); ++i) {
      const CompletionPositional& positional = command.positionals[i];
      std::string action = " ";
      if (!positional.values.empty()) {
        std::vector<std::string> choices;
        for (const std::string& choice : positional.values) {
          choices.push_back(zsh_escape(choice, " ():"));
        }
        action = "(" + joined(choices) + ")";
      }
      entries.push_back(
          sh_quote(fmt::format("{}:{}:{}", i + 1, zsh_escape(positional.name, ":"), action)));
    }
    for (const std::string& entry : entries) script += "          " + entry + " \\\n";
    script += "          && return\n          ;;\n";
  }
  script += fmt::format(
      "      esac\n"
      "      ;;\n"
      "  esac\n"
      "  return 1\n"
      "}}\n"
      "# Autoloaded from $fpath the file is the function's body; sourced, it registers itself.\n"
      "if [[ $funcstack[1] == {0} ]]; then\n"
      "  {0} \"$@\"\n"
      "else\n"
      "  compdef {0} {1}\n"
      "fi\n",
      function, model.program);
  return script;
}

// Defines helper functions that find the command and its positionals on the line and turns off
// file completion for the program by default. It then writes one complete line per option, per
// command name and per positional with choices.
std::string fish_completion(const CompletionModel& model) {
  const std::string& program = model.program;
  const std::string words = function_name(program) + "_words";
  const std::string command_is = function_name(program) + "_command_is";
  const std::string positional_is = function_name(program) + "_positional_is";
  // Builds one list of value-taking names from the globals and every command, without duplicates,
  // because the words helper does not know which command it is scanning.
  std::vector<std::string> valued = valued_names(model.global_options);
  for (const CompletionCommand& command : model.commands) {
    for (const std::string& name : valued_names(command.options)) {
      if (std::ranges::find(valued, name) == valued.end()) valued.push_back(name);
    }
  }
  std::string script = fmt::format(
      "# fish completion for {0}, made by `{0} completions fish`.\n"
      "# Prints the words of the line that are neither options nor options' values: the command\n"
      "# first, then its positionals.\n"
      "function {1}\n"
      "    set -l words (commandline -opc)\n"
      "    set -e words[1]\n"
      "    set -l skip 0\n"
      "    for word in $words\n"
      "        if test $skip = 1\n"
      "            set skip 0\n"
      "            continue\n"
      "        end\n"
      "        switch $word\n",
      program, words);
  // This case comes before '-*' in the switch, and fish's switch runs the first matching case, so
  // a value-taking option sets skip and its next word is dropped.
  if (!valued.empty()) {
    script += fmt::format(
        "            case {}\n"
        "                set skip 1\n",
        joined(valued));
  }
  // positional_is tests that the command plus index words are already typed, so index 0 is the
  // first positional after the command.
  script += fmt::format(
      "            case '-*'\n"
      "            case '*'\n"
      "                echo $word\n"
      "        end\n"
      "    end\n"
      "end\n"
      "function {0} --argument-names name\n"
      "    set -l words ({1})\n"
      "    test (count $words) -gt 0; and test $words[1] = $name\n"
      "end\n"
      "# True when the word being completed is positional `index` (from 0) of command `name`.\n"
      "function {2} --argument-names name index\n"
      "    set -l words ({1})\n"
      "    {0} $name; and test (count $words) -eq (math $index + 1)\n"
      "end\n"
      "complete -c {3} -f\n",
      command_is, words, positional_is, program);

  const auto option_lines = [&](const std::vector<CompletionOption>& options,
                                const std::string& condition) {
    for (const CompletionOption& option : options) {
      std::string line = fmt::format("complete -c {}{}", program, condition);
      for (const std::string& name : option.names) {
        // A name with two dashes becomes -l without them, and any other name becomes -s with its
        // one dash removed: -c gives -s c.
        line += name.starts_with("--") ? " -l " + name.substr(2) : " -s " + name.substr(1);
      }
      // -x requires a value and keeps files out; -r -F requires a value and offers files again,
      // which the -f line turned off.
      switch (option.value) {
        case ValueKind::none: break;
        case ValueKind::free: line += " -x"; break;
        case ValueKind::file: line += " -r -F"; break;
        case ValueKind::choice: line += " -x -a " + fish_quote(joined(option.values)); break;
      }
      if (!option.description.empty()) line += " -d " + fish_quote(option.description);
      script += line + "\n";
    }
  };
  option_lines(model.global_options, "");
  // Command names are offered only while no non-option word is on the line yet.
  const std::string no_command = fmt::format("test (count ({})) -eq 0", words);
  for (const CompletionCommand& command : model.commands) {
    script += fmt::format("complete -c {} -n {} -a {} -d {}\n", program, fish_quote(no_command),
                          fish_quote(command.name), fish_quote(command.description));
  }
  for (const CompletionCommand& command : model.commands) {
    // A command's options, and its positional choices below, apply only once the first word is
    // that command.
    option_lines(command.options,
                 " -n " + fish_quote(fmt::format("{} {}", command_is, command.name)));
    for (std::size_t i = 0; i < command.positionals.size(); ++i) {
      if (command.positionals[i].values.empty()) continue;
      script += fmt::format(
          "complete -c {} -n {} -a {}\n", program,
          fish_quote(fmt::format("{} {} {}", positional_is, command.name, i)),
          fish_quote(joined(command.positionals[i].values)));
    }
  }
  return script;
}

CommandSpec completions_command() {
  auto shell = std::make_shared<std::string>();
  return CommandSpec{
      .name = "completions",
      .description = "Print a shell completion script (bash, zsh or fish)",
      .examples = "  source <(halcyx-cli completions bash)\n"
                  "  halcyx-cli completions zsh > ~/.zfunc/_halcyx-cli\n"
                  "  halcyx-cli completions fish > ~/.config/fish/completions/halcyx-cli.fish\n",
      .add_options =
          [shell](CLI::App& app) {
            app.add_option("shell", *shell, "The shell to complete for")
                ->required()
                ->type_name("SHELL")
                ->check(CLI::IsMember({"bash", "zsh", "fish"}));
          },
      .run = [shell](Context& context) {
        // Without the parser there is nothing to read, so the command fails with status 1 and kind
        // unsupported.
        if (context.parser == nullptr) {
          return report_failure(context, "unsupported", "No command table to complete from",
                                kExitOther);
        }
        const CompletionModel model = completion_model(*context.parser);
        // IsMember checked the shell during parsing, so anything other than zsh or fish is bash
        // here.
        if (*shell == "zsh") {
          context.out << zsh_completion(model);
        } else if (*shell == "fish") {
          context.out << fish_completion(model);
        } else {
          context.out << bash_completion(model);
        }
        context.out.flush();
        return static_cast<int>(kExitOk);
      }};
}

}  // namespace halcyx::cli
