// halcyx-cli: connects to the configured broker, prints one report and exits.
#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "app.hpp"
#include "debug.hpp"

int main(int argc, char** argv) {
  // Before any secret is read; a kernel that refuses leaves the process as it was.
  (void)halcyx::cli::forbid_core_dumps();
  // Diagnostics of the command line go to standard error, each line as it comes.
  halcyx::set_diagnostic_sink(halcyx::stderr_sink());
  const std::vector<std::string> args(argv, argv + argc);
  // The session ends inside run: its threads are stopped and joined before main returns.
  const int status = halcyx::cli::run(args, std::cout, std::cerr);
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  return status;
}
