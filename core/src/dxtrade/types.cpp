/*
 * Supplies the wall clock with a test override, plain-text rendering of JSON values, and small
 * helpers for the wire layer. now_epoch_ms reads an atomic that set_clock_override writes; any
 * stored value other than the sentinel pins the clock. Both value_to_string overloads render
 * scalars directly. Anything else becomes compact JSON, and the element overload gets there by
 * converting to an owned value, so the two agree.
 */
#include "dxtrade/types.hpp"

#include <atomic>
#include <chrono>
#include <limits>

#include "dxtrade/types_detail.hpp"

namespace halcyx::dxtrade {

namespace {
// The int64 minimum marks "no override", so that one instant itself cannot be pinned.
constexpr std::int64_t kNoOverride = std::numeric_limits<std::int64_t>::min();
std::atomic<std::int64_t> g_clock_override{kNoOverride};
}  // namespace

std::int64_t now_epoch_ms() {
  // Relaxed ordering suffices: the override is a lone value and publishes no other memory.
  const std::int64_t fixed = g_clock_override.load(std::memory_order_relaxed);
  if (fixed != kNoOverride) return fixed;
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

void set_clock_override(std::optional<std::int64_t> epoch_ms) {
  g_clock_override.store(epoch_ms.value_or(kNoOverride), std::memory_order_relaxed);
}

std::string value_to_string(const json::Value& value) {
  switch (value.type()) {
    case json::Value::value_t::null:
      return {};
    case json::Value::value_t::string:
      return value.get_ref<const std::string&>();
    case json::Value::value_t::number_integer:
      return std::to_string(value.get<std::int64_t>());
    case json::Value::value_t::number_unsigned:
      return std::to_string(value.get<std::uint64_t>());
    case json::Value::value_t::number_float:
      return json::format_number(value.get<double>());
    default:
      return json::dump_compact(value);
  }
}

std::string value_to_string(json::Element value) {
  using simdjson::dom::element_type;
  switch (value.type()) {
    case element_type::NULL_VALUE:
      return {};
    case element_type::STRING:
      // value_unsafe is reached only after type() has confirmed the kind, so the accessor cannot
      // fail.
      return std::string(value.get_string().value_unsafe());
    case element_type::INT64:
      return std::to_string(value.get_int64().value_unsafe());
    case element_type::UINT64:
      return std::to_string(value.get_uint64().value_unsafe());
    case element_type::DOUBLE:
      return json::format_number(value.get_double().value_unsafe());
    default:
      return detail::compact(value);
  }
}

namespace detail {

json::Element null_element() {
  // A parser of its own that parses nothing else, so the element never goes stale.
  thread_local simdjson::dom::parser parser;
  // Initialised once per thread by parsing the four-byte literal; later calls return the same
  // element.
  thread_local json::Element null = parser.parse("null", 4).value();
  return null;
}

std::string compact(json::Element value) { return json::dump_compact(json::to_value(value)); }

std::size_t char_count(std::string_view text) {
  std::size_t count = 0;
  for (const char c : text) {
    // Counts every byte that is not a continuation byte (10xxxxxx); "é" (C3 A9) counts one.
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++count;
  }
  return count;
}

DxTradeMessage unknown(std::string_view type, json::Element body) {
  // The body is converted to an owned value so the message outlives the parser's document.
  return msg::Unknown{std::string(type), json::to_value(body)};
}

}  // namespace detail

}  // namespace halcyx::dxtrade
