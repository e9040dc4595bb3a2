/*
 * Walks the arguments once. Each argument is offered first to the shared fault parser, then to the
 * market parser, and only then checked for --port. A parser may advance i past a value it
 * consumed. The first unknown or malformed option stops parsing with an error. --help only sets a
 * flag, and parsing goes on.
 */
#include "options.hpp"

#include <charconv>

#include "market_options.hpp"

namespace halcyx::twssim {

std::expected<SimOptions, std::string> parse_options(std::span<char* const> args) {
  SimOptions options;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string_view arg = args[i];
    if (arg == "--help" || arg == "-h") {
      options.help = true;
      continue;
    }
    switch (sim::take_fault_option(args, i, options.faults)) {
      case sim::OptionResult::taken:
        continue;
      case sim::OptionResult::bad:
        return std::unexpected(std::string(arg) + " has a missing or bad value");
      case sim::OptionResult::not_mine:
        break;
    }
    std::string error;
    switch (sim::market::take_market_option(args, i, options.market, error)) {
      case sim::market::MarketOption::taken:
        continue;
      case sim::market::MarketOption::bad:
        return std::unexpected(error);
      case sim::market::MarketOption::not_mine:
        break;
    }
    // Anything neither parser claimed that is not --port is an error, so a misspelled option fails
    // here.
    if (arg != "--port") return std::unexpected("unknown option " + std::string(arg));
    if (i + 1 >= args.size()) return std::unexpected("--port needs a value");
    const std::string_view value = args[++i];
    const auto [ptr, ec] = std::from_chars(value.data(), value.data() + value.size(), options.port);
    // from_chars into a uint16_t rejects values above 65535 as out of range. The end-pointer check
    // rejects trailing text such as "80x".
    if (value.empty() || ec != std::errc() || ptr != value.data() + value.size()) {
      return std::unexpected("--port: bad value \"" + std::string(value) + "\"");
    }
  }
  return options;
}

}  // namespace halcyx::twssim
