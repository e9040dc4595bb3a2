// The simulators' market switches on the command line (--seed, --rate, --live, --fixed-quote,
// --max-quantity), read into MarketSettings. Pure: words in, settings or the reason out.
#pragma once

#include <cstddef>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "market_model.hpp"

namespace halcyx::sim::market {

enum class MarketOption {
  not_mine,  // args[i] is not a market option
  taken,     // read (with its value; i is on the last word read)
  bad,       // a market option with a missing or bad value; the reason is in `error`
};

// Takes the market option at args[i] and its value into `settings`.
[[nodiscard]] MarketOption take_market_option(std::span<char* const> args, std::size_t& i,
                                              MarketSettings& settings, std::string& error);

// Reads "SYMBOL=BID/ASK" (prices above zero, ask not below bid). Errors: the reason.
[[nodiscard]] std::expected<std::pair<std::string, FixedQuote>, std::string> parse_fixed_quote(
    std::string_view text);

inline constexpr std::string_view kMarketUsage =
    "Market, for tests and demos:\n"
    "  --seed N                  seed of the random walk (default 1): the same seed, the same "
    "market\n"
    "  --rate R                  quote updates per second for each symbol (default 4)\n"
    "  --live                    the accounts are live ones, not paper\n"
    "  --fixed-quote SYMBOL=BID/ASK  that symbol's quote stays at BID/ASK (repeatable)\n"
    "  --max-quantity Q          reject orders for more than Q shares\n"
    "  Orders for the symbol REJECT are always rejected.\n";

}  // namespace halcyx::sim::market
