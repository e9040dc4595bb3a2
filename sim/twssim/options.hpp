// The command line of halcyx-twssim: where it listens, how the simulated market moves and which
// orders it refuses, plus the fault switches every simulator shares.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "fault_command.hpp"
#include "market_model.hpp"

namespace halcyx::twssim {

struct SimOptions {
  std::uint16_t port = 4002;
  // Seed, rate (updates per second), fixed quotes, maximum quantity (0: none) and whether the
  // login is a live one (U-prefixed account codes) instead of a paper one.
  sim::market::MarketSettings market;
  sim::FaultOptions faults;
  bool help = false;
};

// Reads the arguments after the program name. Errors: the reason as text, naming the option.
[[nodiscard]] std::expected<SimOptions, std::string> parse_options(std::span<char* const> args);

// The usage text without the market and fault switches (market_options.hpp, fault_command.hpp).
inline constexpr std::string_view kUsage =
    "Usage: halcyx-twssim [--port PORT] [market options] [faults]\n"
    "\n"
    "Serves a paper login (accounts DU1234567 and DU7654321; with --live U1234567 and U7654321)\n"
    "with positions, working orders, an account summary and P&L on 127.0.0.1:PORT (default\n"
    "4002, 0 for any free port), and a simulated market: quotes, depth and prints for the symbols\n"
    "a client subscribes to; orders fill against it (MARKET at once at the opposite side, LIMIT\n"
    "when the market crosses them) and positions and P&L follow the fills. The symbol REJECT has\n"
    "no market-data permission (errors 354, 10168, 10189).\n"
    "Point halcyx-cli at it with broker_type = \"ibkr\" and gateway_address = "
    "\"127.0.0.1:PORT\".\n";

}  // namespace halcyx::twssim
