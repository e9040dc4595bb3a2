// halcyx-twssim: a TWS / IB Gateway simulator with a paper login and a simulated market, for
// trying the Interactive Brokers mode of halcyx-cli without an account. The fault options and
// the control port drop, refuse or stall connections and refuse logins (see --help).
#include <cstdio>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include <signal.h>

#include "control_server.hpp"
#include "fault_command.hpp"
#include "market_options.hpp"
#include "options.hpp"
#include "paper_login.hpp"
#include "trading_gateway.hpp"

namespace {

constexpr std::string_view kRefusedLogin =
    "A refused login is answered with error 326 (client id in use), then the connection is\n"
    "closed.\n";

void usage(std::FILE* to) {
  std::fputs(std::string(halcyx::twssim::kUsage).c_str(), to);
  std::fputs("\n", to);
  std::fputs(std::string(halcyx::sim::market::kMarketUsage).c_str(), to);
  std::fputs("\n", to);
  std::fputs(std::string(halcyx::sim::kFaultUsage).c_str(), to);
  std::fputs(std::string(kRefusedLogin).c_str(), to);
}

}  // namespace

int main(int argc, char** argv) {
  const std::span<char* const> args(argv, static_cast<std::size_t>(argc));
  const auto parsed = halcyx::twssim::parse_options(args.subspan(1));
  if (!parsed) {
    std::fprintf(stderr, "halcyx-twssim: %s\n", parsed.error().c_str());
    std::fputs(std::string(halcyx::twssim::kUsage).c_str(), stderr);
    return 2;
  }
  if (parsed->help) {
    usage(stdout);
    return 0;
  }
  const std::uint16_t port = parsed->port;
  const halcyx::sim::FaultOptions& faults = parsed->faults;

  // Block the stop signals before any thread starts so that only sigwait below receives them.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  halcyx::twssim::TradingGateway trading(halcyx::twssim::paper_login_script(parsed->market.live),
                                         parsed->market, port);
  tws::fake::FakeGateway& gateway = trading.gateway();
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
  std::printf("halcyx-twssim: %s gateway listening on 127.0.0.1:%u\n",
              parsed->market.live ? "live" : "paper", gateway.port());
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
