// halcyx-dxsim: a DXtrade-like server on the loopback interface with a paper account that
// trades on a simulated market, so that halcyx-cli can be tried without a broker account. Any
// login name and password are accepted.
//
//   halcyx-dxsim [--port N] [--port-file PATH] [market options] [fault options]
//
// Serves plain http and ws on 127.0.0.1 until SIGINT or SIGTERM. Subscribed symbols get moving
// quotes, a 10-level book and prints; orders fill against them. The market options fix the seed,
// the speed, quotes and rejections; the fault options and the control port drop, refuse or stall
// connections and refuse logins (see --help).
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>

#include <pthread.h>

#include "control_server.hpp"
#include "dx_market.hpp"
#include "fake_dxtrade.hpp"
#include "fault_command.hpp"
#include "market_options.hpp"
#include "rest_routes.hpp"

namespace {

using halcyx::fake::FakeDxTradeServer;
namespace market = halcyx::sim::market;

constexpr std::string_view kUsage =
    "usage: halcyx-dxsim [--port N] [--port-file PATH] [market options] [fault options]\n";
constexpr std::string_view kHelp =
    "\n"
    "Serves a paper account (DEMO-1 and DEMO-2) over plain http and ws on 127.0.0.1. Any login\n"
    "name and password are accepted; a refused login answers\n"
    "{\"loginInfoTO\":{\"successful\":false}}. Subscribed symbols get QUOTE, TRADE, LADDER and\n"
    "TIME_AND_SALE pushes from a simulated market; orders fill against it.\n"
    "\n"
    "  --port N                  listen on 127.0.0.1:N (default: any free port)\n"
    "  --port-file PATH          write the port to PATH once listening\n"
    "\n";

int usage(std::FILE* to, int status, bool with_help) {
  std::fputs(std::string(kUsage).c_str(), to);
  if (with_help) {
    std::fputs(std::string(kHelp).c_str(), to);
    std::fputs(std::string(market::kMarketUsage).c_str(), to);
    std::fputs("\n", to);
    std::fputs(std::string(halcyx::sim::kFaultUsage).c_str(), to);
  }
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  halcyx::fake::FakeDxTradeOptions options;
  halcyx::sim::FaultOptions faults;
  market::MarketSettings settings;
  std::string port_file;
  const std::span<char* const> args(argv, static_cast<std::size_t>(argc));
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string_view arg = args[i];
    if (arg == "--help" || arg == "-h") return usage(stdout, 0, true);
    if ((arg == "--port" || arg == "--port-file") && i + 1 < args.size()) {
      const std::string value = args[++i];
      if (arg == "--port-file") {
        port_file = value;
        continue;
      }
      char* end = nullptr;
      const long port = std::strtol(value.c_str(), &end, 10);
      if (*end != '\0' || port < 0 || port > 65535) return usage(stderr, 2, false);
      options.port = static_cast<std::uint16_t>(port);
      continue;
    }
    std::string error;
    const auto taken = market::take_market_option(args, i, settings, error);
    if (taken == market::MarketOption::bad) {
      std::fprintf(stderr, "halcyx-dxsim: %s\n", error.c_str());
      return usage(stderr, 2, false);
    }
    if (taken == market::MarketOption::taken) continue;
    if (halcyx::sim::take_fault_option(args, i, faults) != halcyx::sim::OptionResult::taken) {
      return usage(stderr, 2, false);
    }
  }

  // Block the stop signals before any thread starts, so every thread inherits the mask and
  // main can wait for them.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  auto started = FakeDxTradeServer::start(options);
  if (!started) {
    std::fprintf(stderr, "halcyx-dxsim: cannot start: %s\n", started.error().c_str());
    return 1;
  }
  FakeDxTradeServer& server = **started;
  const bool live = settings.live;
  auto trading = halcyx::dxsim::DxMarket::create(server, std::move(settings));
  halcyx::dxsim::install_rest_routes(server, trading);

  halcyx::sim::FakeFaultSwitch fault_switch(server);
  halcyx::sim::apply_start_faults(fault_switch, faults);
  std::unique_ptr<halcyx::sim::ControlServer> control;
  if (faults.wants_control()) {
    auto control_started =
        halcyx::sim::ControlServer::start(faults.control_port.value_or(0), fault_switch);
    if (!control_started) {
      std::fprintf(stderr, "halcyx-dxsim: cannot listen on 127.0.0.1:%u for control: %s\n",
                   faults.control_port.value_or(0), control_started.error().c_str());
      return 1;
    }
    control = std::move(*control_started);
    const auto& control_file = faults.control_port_file;
    if (!control_file.empty() && !halcyx::sim::write_port_file(control_file, control->port())) {
      std::fprintf(stderr, "halcyx-dxsim: cannot write %s\n", control_file.c_str());
      return 1;
    }
  }

  if (!port_file.empty() && !halcyx::sim::write_port_file(port_file, server.port())) {
    std::fprintf(stderr, "halcyx-dxsim: cannot write %s\n", port_file.c_str());
    return 1;
  }
  std::printf("halcyx-dxsim: %s account DEMO-1 (and DEMO-2) on %s\n", live ? "live" : "paper",
              server.base_url().c_str());
  std::printf("halcyx-dxsim: any login name and password are accepted; stop with Ctrl-C\n");
  if (control) std::printf("halcyx-dxsim: fault control on 127.0.0.1:%u\n", control->port());
  std::fflush(stdout);

  // The market moves and pushes on its own thread until a stop signal.
  auto ticker = std::make_unique<halcyx::dxsim::MarketTicker>(trading);

  int signal = 0;
  sigwait(&stop_signals, &signal);
  ticker.reset();
  control.reset();
  std::printf("halcyx-dxsim: stopped\n");
  return 0;
}
