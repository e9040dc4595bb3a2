#include "options.hpp"

#include <charconv>
#include <cmath>

namespace halcyx::twssim {

namespace {

template <class T>
bool parse_number(std::string_view text, T& value) {
  const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  return ec == std::errc() && ptr == text.data() + text.size() && !text.empty();
}

bool parse_price(std::string_view text, double& value) {
  return parse_number(text, value) && std::isfinite(value) && value > 0;
}

}  // namespace

std::expected<std::pair<std::string, sim::market::FixedQuote>, std::string> parse_fixed_quote(
    std::string_view text) {
  const auto eq = text.find('=');
  const auto slash = text.find('/', eq == std::string_view::npos ? 0 : eq);
  if (eq == std::string_view::npos || slash == std::string_view::npos) {
    return std::unexpected("--fixed-quote takes SYMBOL=BID/ASK, not \"" + std::string(text) + "\"");
  }
  const std::string_view symbol = text.substr(0, eq);
  sim::market::FixedQuote quote;
  if (symbol.empty()) return std::unexpected(std::string("--fixed-quote needs a symbol"));
  if (!parse_price(text.substr(eq + 1, slash - eq - 1), quote.bid) ||
      !parse_price(text.substr(slash + 1), quote.ask)) {
    return std::unexpected("--fixed-quote " + std::string(symbol) +
                           ": the prices must be positive numbers");
  }
  if (quote.bid >= quote.ask) {
    return std::unexpected("--fixed-quote " + std::string(symbol) +
                           ": the bid must be below the ask");
  }
  return std::pair{std::string(symbol), quote};
}

std::expected<SimOptions, std::string> parse_options(std::span<char* const> args) {
  SimOptions options;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string_view arg = args[i];
    if (arg == "--help" || arg == "-h") {
      options.help = true;
      continue;
    }
    if (arg == "--live") {
      options.market.live = true;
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
    const bool with_value = arg == "--port" || arg == "--seed" || arg == "--rate" ||
                            arg == "--fixed-quote" || arg == "--max-quantity";
    if (!with_value) return std::unexpected("unknown option " + std::string(arg));
    if (i + 1 >= args.size()) return std::unexpected(std::string(arg) + " needs a value");
    const std::string_view value = args[++i];
    const auto bad = [&] {
      return std::unexpected(std::string(arg) + ": bad value \"" + std::string(value) + "\"");
    };
    if (arg == "--port") {
      if (!parse_number(value, options.port)) return bad();
    } else if (arg == "--seed") {
      if (!parse_number(value, options.market.seed)) return bad();
    } else if (arg == "--rate") {
      // At most a thousand updates a second: the ticker's period is whole milliseconds.
      double& rate = options.market.rate;
      if (!parse_number(value, rate) || !(rate > 0) || rate > 1000) {
        return bad();
      }
    } else if (arg == "--max-quantity") {
      if (!parse_price(value, options.market.max_quantity)) return bad();
    } else {
      auto quote = parse_fixed_quote(value);
      if (!quote) return std::unexpected(quote.error());
      options.market.fixed_quotes[quote->first] = quote->second;
    }
  }
  return options;
}

}  // namespace halcyx::twssim
