// The front end's main sequence: parse the command line, load the configuration, connect and
// print one report. main() only wires the real streams and ends the process.
#pragma once

#include <functional>
#include <istream>
#include <ostream>
#include <string>
#include <vector>

#include "command.hpp"
#include "config.hpp"
#include "state.hpp"

namespace halcyx::cli {

// The process's streams and whether stdin / stderr are terminals.
struct Streams {
  std::ostream& out;
  std::ostream& err;
  std::istream& in;
  bool stdin_terminal = false;
  bool stderr_terminal = false;
};

// Makes the process non-dumpable (no core file, no ptrace attach by other users), so the
// password and the session cookie held in memory never land in a core dump. Returns whether the
// kernel accepted it. main() calls it before anything else.
bool forbid_core_dumps();

// "halcyx-cli 0.9.144 (<short commit id>)", what --version prints.
[[nodiscard]] std::string version_line();

// Runs the program on `args` (args[0] is the program name) and returns the exit status. The
// reports: 0 on success, 1 after a configuration, connection or command failure (message on
// `err`), 2 on a usage error; the other commands: see ExitCode. Data goes to `out`, progress
// lines and messages to `err`.
[[nodiscard]] int run(const std::vector<std::string>& args, const Streams& streams,
                      const Connector& connector);
// The same with no input (stdin empty, not a terminal).
[[nodiscard]] int run(const std::vector<std::string>& args, std::ostream& out, std::ostream& err,
                      const Connector& connector);
[[nodiscard]] int run(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

}  // namespace halcyx::cli
