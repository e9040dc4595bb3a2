/*
 * Implements the strict JSON reader. A Parser wraps a simdjson DOM parser whose elements point
 * into its buffer until its next parse, and thread_parser gives each thread one reused instance.
 * The Reader specialisations check an element's simdjson type and report any mismatch through
 * invalid_type, whose wording comes from describe. to_value copies an element tree into an owned
 * nlohmann value, and format_number, dump_compact and dump_pretty turn numbers and values back
 * into text. The lenient string_or_number and nan_as_none return an empty optional instead of
 * failing.
 */
#include "json.hpp"

#include <cmath>
#include <limits>

#include <fmt/format.h>

namespace halcyx::json {

using simdjson::dom::element_type;

Parser::Parser() {
  // The reader refuses nesting deeper than 128 levels; simdjson enforces it while parsing.
  // A failed allocation surfaces as a parse error later.
  if (parser_.allocate(64 * 1024, kMaxDepth) != simdjson::SUCCESS) return;
}

// Returns the root element or a ReadError. Nesting past kMaxDepth gets its own message; every
// other failure carries simdjson's text.
ReadResult<Element> Parser::parse(std::string_view text) {
  Element root;
  if (auto error = parser_.parse(text.data(), text.size()).get(root)) {
    if (error == simdjson::DEPTH_ERROR) {
      return std::unexpected(ReadError{"recursion limit exceeded"});
    }
    return std::unexpected(ReadError{simdjson::error_message(error)});
  }
  return root;
}

// thread_local builds one Parser per thread on first use, so threads never share simdjson state.
// Each thread must finish with an element before it parses again.
Parser& thread_parser() {
  thread_local Parser parser;
  return parser;
}

// Examples: 5 gives integer `5`, 2.0 gives floating point `2.0` through format_number, and a
// string is quoted and escaped by dumping it as a generic value.
std::string describe(Element value) {
  switch (value.type()) {
    case element_type::STRING:
      return fmt::format("string {}", Value(std::string(value.get_string().value())).dump());
    case element_type::INT64:
      return fmt::format("integer `{}`", value.get_int64().value());
    case element_type::UINT64:
      return fmt::format("integer `{}`", value.get_uint64().value());
    case element_type::DOUBLE:
      return fmt::format("floating point `{}`", format_number(value.get_double().value()));
    case element_type::BOOL:
      return fmt::format("boolean `{}`", value.get_bool().value());
    case element_type::NULL_VALUE:
      return "null";
    case element_type::ARRAY:
      return "sequence";
    case element_type::OBJECT:
      return "map";
  }
  // Fallback for a type the switch does not list.
  return "value";
}

// Example: the string "x" read as i64 gives: invalid type: string "x", expected i64.
ReadError invalid_type(Element value, std::string_view expected) {
  return {fmt::format("invalid type: {}, expected {}", describe(value), expected)};
}

namespace detail {
ReadError missing_field(std::string_view key) { return {fmt::format("missing field `{}`", key)}; }
ReadError duplicate_field(std::string_view key) {
  return {fmt::format("duplicate field `{}`", key)};
}
// Example: invalid length 5, expected struct Order with 3 elements.
ReadError invalid_length(std::size_t got, std::string_view record, std::size_t fields) {
  return {fmt::format("invalid length {}, expected {} with {} elements", got, record, fields)};
}
}  // namespace detail

// Recurses through arrays and objects, and the depth is already bounded by kMaxDepth at parse
// time. Strings are copied out of the parser's buffer, so the result outlives the next parse.
// Signed, unsigned and floating numbers keep their simdjson kind.
Value to_value(Element value) {
  switch (value.type()) {
    case element_type::STRING:
      return Value(std::string(value.get_string().value()));
    case element_type::INT64:
      return Value(value.get_int64().value());
    case element_type::UINT64:
      return Value(value.get_uint64().value());
    case element_type::DOUBLE:
      return Value(value.get_double().value());
    case element_type::BOOL:
      return Value(value.get_bool().value());
    case element_type::NULL_VALUE:
      return Value(nullptr);
    case element_type::ARRAY: {
      Value out = Value::array();
      // Keep the array in a local: a range-for over get_array().value() would iterate a
      // reference into a temporary that is gone before the loop body runs.
      const simdjson::dom::array array = value.get_array().value();
      for (Element item : array) out.push_back(to_value(item));
      return out;
    }
    case element_type::OBJECT: {
      Value out = Value::object();
      // A repeated key keeps its last value, as a generic JSON value does.
      const simdjson::dom::object object = value.get_object().value();
      for (auto member : object) {
        // Assigning through operator[] overwrites, so the last of a repeated key wins.
        out[std::string(member.key)] = to_value(member.value);
      }
      return out;
    }
  }
  return Value();
}

// JSON has no NaN or infinity, so those become null. fmt's {} gives the shortest text that reads
// back exactly, and a whole number such as 2.0 prints as 2, which then gets ".0" appended to give
// 2.0.
std::string format_number(double value) {
  if (!std::isfinite(value)) return "null";
  std::string text = fmt::format("{}", value);
  const auto e = text.find('e');
  if (e == std::string::npos) {
    if (text.find('.') == std::string::npos) text += ".0";
    return text;
  }
  // fmt writes 1e+20 and 1.5e-07; JSON writers write 1e20 and 1.5e-7.
  std::string mantissa = text.substr(0, e);
  // Trace: 1.5e-07 splits into mantissa 1.5 and exponent -07; the sign is kept aside and the zero
  // stripped, giving 1.5e-7.
  std::string exponent = text.substr(e + 1);
  bool negative = false;
  if (!exponent.empty() && (exponent[0] == '+' || exponent[0] == '-')) {
    negative = exponent[0] == '-';
    exponent.erase(0, 1);
  }
  while (exponent.size() > 1 && exponent[0] == '0') exponent.erase(0, 1);
  return mantissa + "e" + (negative ? "-" : "") + exponent;
}

std::string dump_compact(const Value& value) {
  // An indent of -1 writes no newlines, and replace swaps invalid UTF-8 for U+FFFD instead of
  // throwing.
  return value.dump(-1, ' ', false, Value::error_handler_t::replace);
}

std::string dump_pretty(const Value& value) {
  return value.dump(2, ' ', false, Value::error_handler_t::replace);
}

std::optional<std::string> string_or_number(Element value) {
  switch (value.type()) {
    case element_type::NULL_VALUE:
      return std::nullopt;
    case element_type::STRING:
      return std::string(value.get_string().value());
    case element_type::INT64:
      return std::to_string(value.get_int64().value());
    case element_type::UINT64:
      return std::to_string(value.get_uint64().value());
    case element_type::DOUBLE:
      return format_number(value.get_double().value());
    default:
      // Booleans, arrays and objects fall through to their compact JSON text.
      return dump_compact(to_value(value));
  }
}

// Integers are widened to double, so magnitudes beyond 2^53 may round.
std::optional<double> nan_as_none(Element value) {
  switch (value.type()) {
    case element_type::INT64:
      return static_cast<double>(value.get_int64().value());
    case element_type::UINT64:
      return static_cast<double>(value.get_uint64().value());
    case element_type::DOUBLE:
      return value.get_double().value();
    default:
      return std::nullopt;
  }
}

ReadStatus Reader<std::string>::read(std::string& out, Element value) {
  std::string_view text;
  // get returns a nonzero error code when the element is not a string.
  if (value.get_string().get(text)) return std::unexpected(invalid_type(value, "a string"));
  out.assign(text);
  return {};
}

// Only INT64 is accepted. A value too large for int64 parses as UINT64, and it and 1.0 are both
// refused as invalid type.
ReadStatus Reader<std::int64_t>::read(std::int64_t& out, Element value) {
  if (value.type() == element_type::INT64) {
    out = value.get_int64().value();
    return {};
  }
  return std::unexpected(invalid_type(value, "i64"));
}

ReadStatus Reader<std::int32_t>::read(std::int32_t& out, Element value) {
  if (value.type() == element_type::INT64) {
    const std::int64_t wide = value.get_int64().value();
    // Example: 3000000000 fits int64 but not int32, so it fails with invalid value: integer
    // `3000000000`, expected i32.
    if (wide >= std::numeric_limits<std::int32_t>::min() &&
        wide <= std::numeric_limits<std::int32_t>::max()) {
      out = static_cast<std::int32_t>(wide);
      return {};
    }
    return std::unexpected(ReadError{fmt::format("invalid value: integer `{}`, expected i32", wide)});
  }
  return std::unexpected(invalid_type(value, "i32"));
}

ReadStatus Reader<double>::read(double& out, Element value) {
  // Accepts integers as well as doubles; a string such as "NaN" fails on type.
  if (auto n = nan_as_none(value)) {
    out = *n;
    return {};
  }
  return std::unexpected(invalid_type(value, "f64"));
}

ReadStatus Reader<bool>::read(bool& out, Element value) {
  if (value.get_bool().get(out)) return std::unexpected(invalid_type(value, "a boolean"));
  return {};
}

// Never fails, since every element converts.
ReadStatus Reader<Value>::read(Value& out, Element value) {
  out = to_value(value);
  return {};
}

}  // namespace halcyx::json
