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

// Reads "SYMBOL=BID/ASK" (e.g. "AAPL=189.50/189.52"): a non-empty symbol, finite positive
// prices, bid below ask. Errors: the reason as text.
[[nodiscard]] std::expected<std::pair<std::string, sim::market::FixedQuote>, std::string>
parse_fixed_quote(std::string_view text);

// Reads the arguments after the program name. Errors: the reason as text, naming the option.
[[nodiscard]] std::expected<SimOptions, std::string> parse_options(std::span<char* const> args);

// The usage text without the fault switches.
inline constexpr std::string_view kUsage =
    "Usage: halcyx-twssim [--port PORT] [--seed N] [--rate R] [--live]\n"
    "                     [--fixed-quote SYMBOL=BID/ASK]... [--max-quantity Q] [faults]\n"
    "\n"
    "Serves a paper login (accounts DU1234567 and DU7654321) with positions, working orders,\n"
    "an account summary and P&L on 127.0.0.1:PORT (default 4002, 0 for any free port), and a\n"
    "simulated market: quotes, depth and prints for the symbols a client subscribes to; orders\n"
    "fill against it (MARKET at once at the opposite side, LIMIT when the market crosses them)\n"
    "and positions and P&L follow the fills.\n"
    "Point halcyx-cli at it with broker_type = \"ibkr\" and gateway_address = "
    "\"127.0.0.1:PORT\".\n"
    "\n"
    "Market and account:\n"
    "  --seed N                     seed of the random walk (default 1): the same seed, the same\n"
    "                               market\n"
    "  --rate R                     market updates per second (default 4)\n"
    "  --live                       a live login (accounts U1234567 and U7654321)\n"
    "  --fixed-quote SYMBOL=BID/ASK that symbol's quote stays at BID/ASK (repeatable)\n"
    "  --max-quantity Q             reject orders above Q (orders for the symbol REJECT are\n"
    "                               always rejected)\n";

}  // namespace halcyx::twssim
