// halcyx-cli: connects to the configured broker, prints one report and exits.
#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include <unistd.h>

#include "app.hpp"
#include "connectors.hpp"
#include "debug.hpp"
#include "signals.hpp"

int main(int argc, char** argv) {
  // Before any secret is read; a kernel that refuses leaves the process as it was.
  (void)halcyx::cli::forbid_core_dumps();
  // SIGINT ends a one-shot command with 130, SIGTERM with 143; a command that handles them
  // itself (watch, the trading screen) takes them over when it starts.
  halcyx::cli::exit_on_interrupt();
  // Diagnostics of the command line go to standard error, each line as it comes.
  halcyx::set_diagnostic_sink(halcyx::stderr_sink());
  const std::vector<std::string> args(argv, argv + argc);
  // The session ends inside run: its threads are stopped and joined before main returns.
  const halcyx::cli::Streams streams{.out = std::cout,
                                     .err = std::cerr,
                                     .in = std::cin,
                                     .stdin_terminal = ::isatty(STDIN_FILENO) == 1,
                                     .stderr_terminal = ::isatty(STDERR_FILENO) == 1};
  const int status = halcyx::cli::run(args, streams, halcyx::cli::connect_broker);
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  return status;
}
