// halcyx-twssim: a TWS / IB Gateway simulator with a paper login, for trying the Interactive
// Brokers mode of halcyx-cli without an account.
#include <charconv>
#include <cstdio>
#include <cstring>
#include <string_view>

#include <signal.h>

#include "paper_login.hpp"
#include "relay.hpp"

namespace {

constexpr const char* kUsage =
    "Usage: halcyx-twssim [--port PORT]\n"
    "\n"
    "Serves a paper login (accounts DU1234567 and DU7654321) with positions, working orders,\n"
    "an account summary and P&L updates on 127.0.0.1:PORT (default 4002, 0 for any free port).\n"
    "Point halcyx-cli at it with broker_type = \"ibkr\" and gateway_address = "
    "\"127.0.0.1:PORT\".\n";

}  // namespace

int main(int argc, char** argv) {
  std::uint16_t port = 4002;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    }
    if (arg == "--port" && i + 1 < argc) {
      const std::string_view value = argv[++i];
      const auto [ptr, ec] = std::from_chars(value.data(), value.data() + value.size(), port);
      if (ec == std::errc() && ptr == value.data() + value.size()) continue;
    }
    std::fputs(kUsage, stderr);
    return 2;
  }

  // Block the stop signals before any thread starts so that only sigwait below receives them.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  halcyx::twssim::PaperGateway paper(std::chrono::seconds(5));
  auto relay = halcyx::twssim::Relay::start(port, paper.gateway().port());
  if (!relay) {
    std::fprintf(stderr, "halcyx-twssim: cannot listen on 127.0.0.1:%u: %s\n", port,
                 relay.error().c_str());
    return 1;
  }
  std::printf("halcyx-twssim: paper gateway listening on 127.0.0.1:%u\n", (*relay)->port());
  std::printf("config: broker_type = \"ibkr\", gateway_address = \"127.0.0.1:%u\"\n",
              (*relay)->port());
  std::fflush(stdout);

  int signal_number = 0;
  sigwait(&stop, &signal_number);
  std::printf("halcyx-twssim: stopped\n");
  std::fflush(stdout);
  // Sessions may still be open: end without tearing down their threads.
  std::_Exit(0);
}
