// The command table: what every command of the front end is given to run, and how a command
// describes itself (name, help, its own options). The report commands stay in app.cpp; every
// other command lives in a file of its own and is listed once in command_table.cpp.
#pragma once

#include <functional>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config.hpp"
#include "error.hpp"
#include "state.hpp"

namespace CLI {
class App;
}

namespace halcyx::cli {

using Connector = std::function<Result<BrokerSession>(const Config&)>;

// The documented exit statuses of the commands beside the five reports (which keep 0, 1, 2).
enum ExitCode : int {
  kExitOk = 0,
  kExitOther = 1,           // config, unsupported, anything else
  kExitUsage = 2,           // usage error or invalid input
  kExitTransport = 3,       // transport, disconnected
  kExitAuth = 4,            // auth
  kExitRejected = 5,        // the broker refused
  kExitGuard = 6,           // the pre-trade or live-account guard refused
  kExitNotConfirmed = 7,    // a confirmation was needed and not given
  kExitUnknownOutcome = 8,  // the request left and its answer was lost
  kExitInterrupted = 130,   // SIGINT
};

// The exit status for an error's cause (see ExitCode).
[[nodiscard]] int exit_code_for(Error::Cause cause);

// What a command runs with.
struct Context {
  std::ostream& out;  // data: reports, JSON documents, streams
  std::ostream& err;  // messages; with --json only JSON error lines (and debug traces)
  std::istream& in;   // answers to confirmation questions
  const Connector& connector;
  std::optional<std::string> config_path;  // -c/--config as given
  bool json = false;                       // --json
  bool stdin_terminal = false;   // questions may be asked (stdin is a terminal)
  bool stderr_terminal = false;  // status lines may be shown (stderr is a terminal)
  const CLI::App* parser = nullptr;  // the whole command line's parser (for completions)
};

// One command beside the reports.
struct CommandSpec {
  std::string name;
  std::string description;  // one line, shown in --help lists
  std::string examples;     // shown at the end of the command's --help
  // Adds the command's own options and positionals; the values it binds must outlive parsing
  // and running (keep them in a shared_ptr captured by both functions).
  std::function<void(CLI::App&)> add_options;
  std::function<int(Context&)> run;
};

// Every command beside the reports, in the order --help lists them.
[[nodiscard]] std::vector<CommandSpec> command_table();

// Writes a failure and returns `exit`: without --json "{what}: {display}" on the error stream
// (server text made printable, as the reports do); with --json one line
// {"error": {"kind": <cause>, "message": <display>, "exit": N}}. `what` may be empty (the
// message alone).
int report_failure(const Context& context, std::string_view what, const Error& error, int exit);
// The same with the exit status from the error's cause.
int report_failure(const Context& context, std::string_view what, const Error& error);
// A failure that is no Error (a usage mistake, a declined confirmation): kind e.g. "usage",
// "not_confirmed".
int report_failure(const Context& context, std::string_view kind, std::string_view message,
                   int exit);

// Loads the configuration (-c or the default path); on failure reports "Error loading config"
// and returns the exit status (1).
[[nodiscard]] std::expected<Config, int> load_config(const Context& context);
// Connects with the context's connector; without --json first says "Connecting to {url}...".
// On failure reports "Connection failed" and returns the exit status for its cause.
[[nodiscard]] std::expected<BrokerSession, int> connect_session(const Context& context,
                                                                const Config& config);

}  // namespace halcyx::cli
