// The bracketed debug form the diagnostics use for values: texts quoted and escaped, optionals
// as None or Some(..), lists as [a, b], maps as {k: v}, numbers in their shortest form with
// whole numbers written 1.0.
#pragma once

#include <concepts>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "json.hpp"

namespace halcyx {

// Appends a text in double quotes, with quotes, backslashes and control characters escaped
// ("a\"b", "line\n", "\u{1b}").
void append_debug_text(std::string& out, std::string_view text);
// Appends a number in its shortest exact form: 1000.0, 1.5, 0.0001, 1e16, 1e-5, NaN, inf, -inf.
void append_debug_number(std::string& out, double value);

namespace detail {
template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsVector : std::false_type {};
template <class T, class A>
struct IsVector<std::vector<T, A>> : std::true_type {};
template <class T>
struct IsMap : std::false_type {};
template <class K, class V, class C, class A>
struct IsMap<std::map<K, V, C, A>> : std::true_type {};
template <class T>
struct IsPair : std::false_type {};
template <class A, class B>
struct IsPair<std::pair<A, B>> : std::true_type {};
}  // namespace detail

// Appends the debug form of a value: bool, integers, floating point, texts, generic JSON values
// (compact JSON text), and optionals, vectors, maps and pairs of these.
template <class T>
void append_debug(std::string& out, const T& value) {
  if constexpr (std::is_same_v<T, bool>) {
    out += value ? "true" : "false";
  } else if constexpr (std::is_integral_v<T>) {
    fmt::format_to(std::back_inserter(out), "{}", value);
  } else if constexpr (std::is_floating_point_v<T>) {
    append_debug_number(out, static_cast<double>(value));
  } else if constexpr (std::is_same_v<T, json::Value>) {
    out += json::dump_compact(value);
  } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    append_debug_text(out, std::string_view(value));
  } else if constexpr (detail::IsOptional<T>::value) {
    if (!value) {
      out += "None";
    } else {
      out += "Some(";
      append_debug(out, *value);
      out += ')';
    }
  } else if constexpr (detail::IsVector<T>::value) {
    out += '[';
    bool first = true;
    for (const auto& item : value) {
      if (!first) out += ", ";
      first = false;
      append_debug(out, item);
    }
    out += ']';
  } else if constexpr (detail::IsMap<T>::value) {
    out += '{';
    bool first = true;
    for (const auto& [key, item] : value) {
      if (!first) out += ", ";
      first = false;
      append_debug(out, key);
      out += ": ";
      append_debug(out, item);
    }
    out += '}';
  } else if constexpr (detail::IsPair<T>::value) {
    out += '(';
    append_debug(out, value.first);
    out += ", ";
    append_debug(out, value.second);
    out += ')';
  } else {
    static_assert(sizeof(T) == 0, "no debug form for this type");
  }
}

// Returns the debug form of a value (see append_debug).
template <class T>
[[nodiscard]] std::string to_debug(const T& value) {
  std::string out;
  append_debug(out, value);
  return out;
}

// A value to be written in its debug form by fmt; formatting happens only when the line is
// written, so a disabled trace costs nothing: debug_line("x={}", dbg(value)).
template <class T>
struct DebugView {
  const T& value;
};

template <class T>
[[nodiscard]] DebugView<T> dbg(const T& value) {
  return {value};
}

}  // namespace halcyx

template <class T>
struct fmt::formatter<halcyx::DebugView<T>> {
  constexpr auto parse(fmt::format_parse_context& ctx) { return ctx.begin(); }
  auto format(const halcyx::DebugView<T>& view, fmt::format_context& ctx) const {
    std::string text;
    halcyx::append_debug(text, view.value);
    return std::copy(text.begin(), text.end(), ctx.out());
  }
};
