// halcyx-twssim: a TWS / IB Gateway simulator with a paper login, for trying the Interactive
// Brokers mode of halcyx-cli without an account. The fault options and the control port drop,
// refuse or stall connections and refuse logins (see --help).
#include <charconv>
#include <cstdio>
#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include <signal.h>

#include "control_server.hpp"
#include "fault_command.hpp"
#include "paper_login.hpp"

namespace {

constexpr std::string_view kUsage =
    "Usage: halcyx-twssim [--port PORT]\n"
    "\n"
    "Serves a paper login (accounts DU1234567 and DU7654321) with positions, working orders,\n"
    "an account summary and P&L updates on 127.0.0.1:PORT (default 4002, 0 for any free port).\n"
    "Point halcyx-cli at it with broker_type = \"ibkr\" and gateway_address = "
    "\"127.0.0.1:PORT\".\n";

constexpr std::string_view kRefusedLogin =
    "A refused login is answered with error 326 (client id in use), then the connection is\n"
    "closed.\n";

int usage(std::FILE* to, int status, bool with_faults) {
  std::fputs(std::string(kUsage).c_str(), to);
  if (with_faults) {
    std::fputs("\n", to);
    std::fputs(std::string(halcyx::sim::kFaultUsage).c_str(), to);
    std::fputs(std::string(kRefusedLogin).c_str(), to);
  }
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  std::uint16_t port = 4002;
  halcyx::sim::FaultOptions faults;
  const std::span<char* const> args(argv, static_cast<std::size_t>(argc));
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string_view arg = args[i];
    if (arg == "--help" || arg == "-h") return usage(stdout, 0, true);
    if (arg == "--port" && i + 1 < args.size()) {
      const std::string_view value = args[++i];
      const auto [ptr, ec] = std::from_chars(value.data(), value.data() + value.size(), port);
      if (ec == std::errc() && ptr == value.data() + value.size()) continue;
      return usage(stderr, 2, false);
    }
    if (halcyx::sim::take_fault_option(args, i, faults) != halcyx::sim::OptionResult::taken) {
      return usage(stderr, 2, false);
    }
  }

  // Block the stop signals before any thread starts so that only sigwait below receives them.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  halcyx::twssim::PaperGateway paper(std::chrono::seconds(5), port);
  tws::fake::FakeGateway& gateway = paper.gateway();
  if (!gateway.listening()) {
    std::fprintf(stderr, "halcyx-twssim: cannot listen on 127.0.0.1:%u: %s\n", port,
                 gateway.listen_error().c_str());
    return 1;
  }
  halcyx::sim::FakeFaultSwitch fault_switch(gateway);
  halcyx::sim::apply_start_faults(fault_switch, faults);
  std::unique_ptr<halcyx::sim::ControlServer> control;
  if (faults.wants_control()) {
    auto started = halcyx::sim::ControlServer::start(faults.control_port.value_or(0), fault_switch);
    if (!started) {
      std::fprintf(stderr, "halcyx-twssim: cannot listen on 127.0.0.1:%u for control: %s\n",
                   faults.control_port.value_or(0), started.error().c_str());
      return 1;
    }
    control = std::move(*started);
    const auto& control_file = faults.control_port_file;
    if (!control_file.empty() && !halcyx::sim::write_port_file(control_file, control->port())) {
      std::fprintf(stderr, "halcyx-twssim: cannot write %s\n", control_file.c_str());
      return 1;
    }
  }
  std::printf("halcyx-twssim: paper gateway listening on 127.0.0.1:%u\n", gateway.port());
  std::printf("config: broker_type = \"ibkr\", gateway_address = \"127.0.0.1:%u\"\n",
              gateway.port());
  if (control) std::printf("halcyx-twssim: fault control on 127.0.0.1:%u\n", control->port());
  std::fflush(stdout);

  int signal_number = 0;
  sigwait(&stop, &signal_number);
  std::printf("halcyx-twssim: stopped\n");
  std::fflush(stdout);
  // The control port goes first, then the gateway closes its sessions and joins their threads.
  control.reset();
  return 0;
}
