/*
 * Turns the text fields of an order form into a checked OrderRequest: make_order_request trims and
 * parses each field in turn and stops at the first error, then validate_order applies the rules
 * that join fields. Every error is a config Error tagged Cause::invalid, and the word parsers list
 * the accepted names so the message tells the user what to type. The to_string functions give the
 * uppercase names that parsing compares against and messages quote.
 */
#include "orders/order_request.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <utility>

#include <fmt/format.h>

#include "utf8.hpp"

namespace halcyx {

std::string_view to_string(OrderSide side) { return side == OrderSide::buy ? "BUY" : "SELL"; }

std::string_view to_string(OrderType type) {
  switch (type) {
    case OrderType::market:
      return "MARKET";
    case OrderType::limit:
      return "LIMIT";
    case OrderType::stop:
      return "STOP";
    case OrderType::stop_limit:
      return "STOP_LIMIT";
  }
  // Reached only for a value outside the enumerators, e.g. one made by a cast.
  return "MARKET";
}

std::string_view to_string(TimeInForce tif) {
  switch (tif) {
    case TimeInForce::day:
      return "DAY";
    case TimeInForce::gtc:
      return "GTC";
    case TimeInForce::ioc:
      return "IOC";
    case TimeInForce::fok:
      return "FOK";
  }
  return "DAY";
}

namespace {

// How much of a refused value an error quotes.
constexpr std::size_t kQuotedChars = 40;

Error invalid(std::string text) {
  return Error::config(std::move(text)).with_cause(Error::Cause::invalid);
}

// All-whitespace text gives an empty view; otherwise the span from the first to the last
// non-space, e.g. "  ioc \n" gives "ioc".
std::string_view trim(std::string_view text) {
  constexpr std::string_view kSpace = " \t\r\n\f\v";
  const auto first = text.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(kSpace) - first + 1);
}

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // ASCII-only folding: only A to Z shift by 32, every other byte compares exactly.
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// Finds `text` among the names of `values`; `what` names the field in the errors.
template <class Enum, std::size_t N>
Result<Enum> parse_word(std::string_view text, std::string_view what,
                        const std::array<Enum, N>& values) {
  // The list is built first so both errors can quote it, e.g. "BUY, SELL".
  std::string accepted;
  for (const Enum value : values) {
    if (!accepted.empty()) accepted += ", ";
    accepted += to_string(value);
  }
  const std::string_view word = trim(text);
  if (word.empty()) {
    return std::unexpected(invalid(fmt::format("No {} given; accepted: {}", what, accepted)));
  }
  for (const Enum value : values) {
    if (equals_ignoring_case(word, to_string(value))) return value;
  }
  // The refused word is quoted through first_chars with the kQuotedChars limit, so a long input
  // does not flood the message.
  return std::unexpected(invalid(fmt::format("Unknown {} \"{}\"; accepted: {}", what,
                                             first_chars(word, kQuotedChars), accepted)));
}

// Reads a finite decimal number; `what` names the field in the errors ("Quantity").
Result<double> parse_number(std::string_view text, std::string_view what) {
  const std::string_view digits = trim(text);
  if (digits.empty()) return std::unexpected(invalid(fmt::format("{} required", what)));
  double value = 0.0;
  const char* end = digits.data() + digits.size();
  // from_chars ignores the locale and rejects a leading '+'; ptr != end rejects trailing text such
  // as "10x", an out-of-range value like "1e999" sets ec, and isfinite rejects "inf" and "nan",
  // which from_chars accepts.
  const auto [ptr, ec] = std::from_chars(digits.data(), end, value);
  if (ec != std::errc{} || ptr != end || !std::isfinite(value)) {
    return std::unexpected(invalid(
        fmt::format("{} \"{}\" is not a finite number", what, first_chars(digits, kQuotedChars))));
  }
  return value;
}

Result<std::optional<double>> parse_price(const std::optional<std::string>& text,
                                          std::string_view what) {
  // A missing or blank price means no price, not an error; only non-blank text is parsed.
  if (!text || trim(*text).empty()) return std::optional<double>{};
  auto value = parse_number(*text, what);
  if (!value) return std::unexpected(std::move(value).error());
  return std::optional<double>{*value};
}

// The rules of one price field: required exactly for the types that carry it, and positive.
Status check_price(const std::optional<double>& price, bool needed, std::string_view what,
                   OrderType type) {
  // Presence must match `needed` both ways: absent when needed and present when not needed are
  // both errors.
  if (needed && !price) {
    return std::unexpected(
        invalid(fmt::format("{} required for {} orders", what, to_string(type))));
  }
  if (!needed && price) {
    return std::unexpected(
        invalid(fmt::format("{} not allowed for {} orders", what, to_string(type))));
  }
  // Negated so NaN fails too; this also covers requests not made by make_order_request.
  if (price && !(std::isfinite(*price) && *price > 0.0)) {
    return std::unexpected(
        invalid(fmt::format("{} {} must be a finite number greater than zero", what, *price)));
  }
  return {};
}

}  // namespace

Result<OrderSide> parse_side(std::string_view text) {
  return parse_word(text, "order side", std::array{OrderSide::buy, OrderSide::sell});
}

Result<OrderType> parse_order_type(std::string_view text) {
  return parse_word(
      text, "order type",
      std::array{OrderType::market, OrderType::limit, OrderType::stop, OrderType::stop_limit});
}

Result<TimeInForce> parse_time_in_force(std::string_view text) {
  return parse_word(
      text, "time in force",
      std::array{TimeInForce::day, TimeInForce::gtc, TimeInForce::ioc, TimeInForce::fok});
}

Status validate_order(const OrderRequest& request) {
  // Written as a negation so NaN, infinities, zero and negatives all fail.
  if (!(std::isfinite(request.quantity) && request.quantity > 0.0)) {
    return std::unexpected(invalid(
        fmt::format("Quantity {} must be a finite number greater than zero", request.quantity)));
  }
  HALCYX_TRY(check_price(request.limit_price, needs_limit_price(request.type), "Limit price",
                         request.type));
  HALCYX_TRY(
      check_price(request.stop_price, needs_stop_price(request.type), "Stop price", request.type));
  return {};
}

Result<OrderRequest> make_order_request(const OrderFields& fields) {
  OrderRequest request;
  // Fields are checked in form order, symbol through account, and the first failure is returned,
  // so a later field's error shows only once the earlier ones are valid.
  request.symbol = std::string(trim(fields.symbol));
  if (request.symbol.empty()) return std::unexpected(invalid("Symbol required"));

  auto side = parse_side(fields.side);
  if (!side) return std::unexpected(std::move(side).error());
  request.side = *side;

  auto quantity = parse_number(fields.quantity, "Quantity");
  if (!quantity) return std::unexpected(std::move(quantity).error());
  request.quantity = *quantity;

  auto type = parse_order_type(fields.type);
  if (!type) return std::unexpected(std::move(type).error());
  request.type = *type;

  // Prices are parsed whatever the type; whether one is allowed is left to validate_order below.
  auto limit = parse_price(fields.limit_price, "Limit price");
  if (!limit) return std::unexpected(std::move(limit).error());
  request.limit_price = *limit;

  auto stop = parse_price(fields.stop_price, "Stop price");
  if (!stop) return std::unexpected(std::move(stop).error());
  request.stop_price = *stop;

  auto tif = parse_time_in_force(fields.time_in_force);
  if (!tif) return std::unexpected(std::move(tif).error());
  request.time_in_force = *tif;

  request.account = std::string(trim(fields.account));
  if (request.account.empty()) return std::unexpected(invalid("Account required"));

  // Cross-field checks run last: a quantity of 0 parses fine above but is refused here as not
  // greater than zero.
  HALCYX_TRY(validate_order(request));
  return request;
}

}  // namespace halcyx
