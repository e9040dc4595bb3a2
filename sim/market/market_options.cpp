/*
 * Reads the market switches from the command line into MarketSettings. The caller hands each word
 * index to take_market_option. That function recognises the switch at args[i], moves i onto its
 * value and checks that value, and leaves the settings untouched when it fails. A not_mine answer
 * lets the caller try its own switches. Numbers go through whole_number, which accepts a field
 * only when all of its text is one finite double, and parse_fixed_quote splits the SYMBOL=BID/ASK
 * form.
 */
#include "market_options.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <optional>
#include <system_error>

namespace halcyx::sim::market {
namespace {

// The whole of `text` as a finite number.
std::optional<double> whole_number(std::string_view text) {
  double value = 0;
  const char* end = text.data() + text.size();
  const auto [at, ec] = std::from_chars(text.data(), end, value);
  // A string like "4x" stops early (at != end) and is refused. std::from_chars accepts "inf" and
  // "nan", so isfinite refuses those.
  if (text.empty() || ec != std::errc() || at != end || !std::isfinite(value)) return std::nullopt;
  return value;
}

}  // namespace

std::expected<std::pair<std::string, FixedQuote>, std::string> parse_fixed_quote(
    std::string_view text) {
  const auto equals = text.find('=');
  // The slash is searched for only after the '=', so a slash inside the symbol does not count: for
  // "BRK/B=1/2", equals is 5 and slash is 7.
  const auto slash = text.find('/', equals == std::string_view::npos ? 0 : equals);
  if (equals == std::string_view::npos || equals == 0 || slash == std::string_view::npos) {
    return std::unexpected("--fixed-quote wants SYMBOL=BID/ASK, not \"" + std::string(text) + "\"");
  }
  // For "AAPL=10/11", equals is 4 and slash is 7, so bid reads "10" from substr(5, 2) and ask
  // reads "11" from substr(8).
  const auto bid = whole_number(text.substr(equals + 1, slash - equals - 1));
  const auto ask = whole_number(text.substr(slash + 1));
  if (!bid || !ask || *bid <= 0 || *ask <= 0) {
    return std::unexpected("--fixed-quote prices must be numbers above zero: \"" +
                           std::string(text) + "\"");
  }
  // An ask equal to the bid passes and gives a zero spread.
  if (*ask < *bid) {
    return std::unexpected("--fixed-quote ask below bid: \"" + std::string(text) + "\"");
  }
  return std::pair{std::string(text.substr(0, equals)), FixedQuote{*bid, *ask}};
}

MarketOption take_market_option(std::span<char* const> args, std::size_t& i,
                                MarketSettings& settings, std::string& error) {
  const std::string_view arg = args[i];
  if (arg == "--live") {
    settings.live = true;
    return MarketOption::taken;
  }
  // --live takes no value, so it is handled before the check for a following word.
  if (arg != "--seed" && arg != "--rate" && arg != "--fixed-quote" && arg != "--max-quantity") {
    return MarketOption::not_mine;
  }
  if (i + 1 >= args.size()) {
    error = std::string(arg) + " needs a value";
    return MarketOption::bad;
  }
  // The pre-increment leaves i on the value, which is the last word read, as MarketOption::taken
  // promises.
  const std::string_view value = args[++i];
  if (arg == "--seed") {
    std::uint64_t seed = 0;
    const char* end = value.data() + value.size();
    const auto [at, ec] = std::from_chars(value.data(), end, seed);
    // For an unsigned type, std::from_chars refuses a leading minus, so "-1" fails here.
    if (value.empty() || ec != std::errc() || at != end) {
      error = "--seed wants a whole number from 0, not \"" + std::string(value) + "\"";
      return MarketOption::bad;
    }
    settings.seed = seed;
    return MarketOption::taken;
  }
  if (arg == "--fixed-quote") {
    auto fixed = parse_fixed_quote(value);
    if (!fixed) {
      error = fixed.error();
      return MarketOption::bad;
    }
    // If the same symbol is given twice, the later quote replaces the earlier one.
    settings.fixed_quotes[fixed->first] = fixed->second;
    return MarketOption::taken;
  }
  // Both --rate and --max-quantity parse a plain number, so the value is read once. Any option
  // reaching the code after the --rate branch is --max-quantity.
  const auto number = whole_number(value);
  if (arg == "--rate") {
    if (!number || *number <= 0 || *number > 1000) {
      error = "--rate wants updates per second above 0 and up to 1000, not \"" +
              std::string(value) + "\"";
      return MarketOption::bad;
    }
    settings.rate = *number;
    return MarketOption::taken;
  }
  if (!number || *number <= 0) {
    error = "--max-quantity wants a quantity above zero, not \"" + std::string(value) + "\"";
    return MarketOption::bad;
  }
  // A fractional value such as 2.5 is accepted.
  settings.max_quantity = *number;
  return MarketOption::taken;
}

}  // namespace halcyx::sim::market
