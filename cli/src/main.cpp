// halcyx-cli: connects to the configured broker, prints one report and exits.
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "app.hpp"

int main(int argc, char** argv) {
  // Before any secret is read; a kernel that refuses leaves the process as it was.
  (void)halcyx::cli::forbid_core_dumps();
  const std::vector<std::string> args(argv, argv + argc);
  const int status = halcyx::cli::run(args, std::cout, std::cerr);
  // Connector threads may still be running: end without tearing down global state under them.
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  std::_Exit(status);
}
