// The strict JSON reader every record uses: exact keys, unknown keys ignored, repeated keys
// refused, wrong types refused naming the expected type, null read as absent, a record's
// array form, and nesting limited to 128 levels. Parsing is simdjson's DOM; values the
// records keep as generic JSON are owned nlohmann::json values.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>
#include <simdjson.h>

namespace halcyx::json {

using Element = simdjson::dom::element;
// The system's generic JSON value: objects keep their members in ascending key order.
using Value = nlohmann::json;

// The reader's message, e.g. "missing field `symbol`".
struct ReadError {
  std::string message;
  friend bool operator==(const ReadError&, const ReadError&) = default;
};

template <class T>
using ReadResult = std::expected<T, ReadError>;
using ReadStatus = std::expected<void, ReadError>;

inline constexpr std::size_t kMaxDepth = 128;

// Parses JSON text. The returned element stays valid until this parser parses again.
class Parser {
 public:
  Parser();
  [[nodiscard]] ReadResult<Element> parse(std::string_view text);

 private:
  simdjson::dom::parser parser_;
};

// One parser per thread, reused: the element of a parse lives until that thread's next parse.
[[nodiscard]] Parser& thread_parser();

// Describes an element's type and value the way the reader's messages do
// (string "1.5", integer `5`, floating point `1.5`, boolean `true`, null, sequence, map).
[[nodiscard]] std::string describe(Element value);
[[nodiscard]] ReadError invalid_type(Element value, std::string_view expected);

// Converts a parsed element into an owned generic value.
[[nodiscard]] Value to_value(Element value);

// Writes a number in its shortest exact form; whole numbers keep one fraction digit (1.0).
[[nodiscard]] std::string format_number(double value);
// Writes a generic value compactly, members in ascending key order, invalid UTF-8 replaced.
[[nodiscard]] std::string dump_compact(const Value& value);
// Writes a generic value with two-space indentation, members in ascending key order.
[[nodiscard]] std::string dump_pretty(const Value& value);

// The lenient readers. Neither fails on type.
// string_or_number: a string unchanged, a number as its JSON text, true/false/arrays/objects
// as their compact JSON text, null as absent.
[[nodiscard]] std::optional<std::string> string_or_number(Element value);
// nan_as_none: any JSON number as a double; every other value (strings such as "NaN" too)
// as absent.
[[nodiscard]] std::optional<double> nan_as_none(Element value);

// Reader<T>::read(out, element) reads one value of type T. Records specialise it through
// read_record and a field table.
template <class T>
struct Reader;

template <class T>
[[nodiscard]] ReadStatus read(T& out, Element value) {
  return Reader<T>::read(out, value);
}

template <>
struct Reader<std::string> {
  static ReadStatus read(std::string& out, Element value);
};
template <>
struct Reader<std::int64_t> {
  static ReadStatus read(std::int64_t& out, Element value);
};
template <>
struct Reader<std::int32_t> {
  static ReadStatus read(std::int32_t& out, Element value);
};
template <>
struct Reader<double> {
  static ReadStatus read(double& out, Element value);
};
template <>
struct Reader<bool> {
  static ReadStatus read(bool& out, Element value);
};
template <>
struct Reader<Value> {
  static ReadStatus read(Value& out, Element value);
};

template <class T>
struct Reader<std::optional<T>> {
  static ReadStatus read(std::optional<T>& out, Element value) {
    if (value.is_null()) {
      out.reset();
      return {};
    }
    T inner{};
    if (auto r = Reader<T>::read(inner, value); !r) return r;
    out = std::move(inner);
    return {};
  }
};

template <class T>
struct Reader<std::vector<T>> {
  static ReadStatus read(std::vector<T>& out, Element value) {
    simdjson::dom::array array;
    if (value.get_array().get(array)) return std::unexpected(invalid_type(value, "a sequence"));
    out.clear();
    // Grown item by item: the declared size is the server's word, and a huge array of items
    // that fail must not reserve memory for all of them first.
    for (Element item : array) {
      T entry{};
      if (auto r = Reader<T>::read(entry, item); !r) return r;
      out.push_back(std::move(entry));
    }
    return {};
  }
};

// A JSON object read as a map; a repeated key keeps its last value.
template <class T>
struct Reader<std::map<std::string, T>> {
  static ReadStatus read(std::map<std::string, T>& out, Element value) {
    simdjson::dom::object object;
    if (value.get_object().get(object)) return std::unexpected(invalid_type(value, "a map"));
    out.clear();
    for (auto member : object) {
      T entry{};
      if (auto r = Reader<T>::read(entry, member.value); !r) return r;
      out.insert_or_assign(std::string(member.key), std::move(entry));
    }
    return {};
  }
};

// One field of a record: its JSON key, how to read it into the record, and whether a
// missing key is an error (required) or leaves the field at its default.
template <class T>
struct Field {
  std::string_view key;
  ReadStatus (*read)(T& out, Element value);
  bool required = false;
};

namespace detail {
template <auto Member>
struct MemberOf;
template <class C, class M, M C::*P>
struct MemberOf<P> {
  using Class = C;
  using Type = M;
};
ReadError missing_field(std::string_view key);
ReadError duplicate_field(std::string_view key);
ReadError invalid_length(std::size_t got, std::string_view record, std::size_t fields);
}  // namespace detail

// A field read with the strict rules of its member's type.
template <auto Member>
constexpr Field<typename detail::MemberOf<Member>::Class> field(std::string_view key,
                                                                bool required = false) {
  using C = typename detail::MemberOf<Member>::Class;
  using M = typename detail::MemberOf<Member>::Type;
  return {key, +[](C& out, Element value) { return Reader<M>::read(out.*Member, value); },
          required};
}

// A field of type std::optional<std::string> read with string_or_number.
template <auto Member>
constexpr Field<typename detail::MemberOf<Member>::Class> string_or_number_field(
    std::string_view key) {
  using C = typename detail::MemberOf<Member>::Class;
  return {key,
          +[](C& out, Element value) -> ReadStatus {
            out.*Member = string_or_number(value);
            return {};
          },
          false};
}

// A field of type std::optional<double> read with nan_as_none.
template <auto Member>
constexpr Field<typename detail::MemberOf<Member>::Class> nan_as_none_field(
    std::string_view key) {
  using C = typename detail::MemberOf<Member>::Class;
  return {key,
          +[](C& out, Element value) -> ReadStatus {
            out.*Member = nan_as_none(value);
            return {};
          },
          false};
}

// Reads a record from a JSON object (keys exact, unknown ignored, repeats refused) or from a
// JSON array holding the fields in table order. `name` is used in messages ("struct Order").
template <class T, std::size_t N>
[[nodiscard]] ReadStatus read_record(T& out, Element value, const std::array<Field<T>, N>& fields,
                                     std::string_view name) {
  static_assert(N <= 64, "field tables are tracked in a 64-bit mask");
  std::uint64_t seen = 0;
  if (value.type() == simdjson::dom::element_type::OBJECT) {
    const simdjson::dom::object object = value.get_object().value_unsafe();
    for (auto member : object) {
      for (std::size_t i = 0; i < N; ++i) {
        if (fields[i].key != member.key) continue;
        const std::uint64_t bit = std::uint64_t{1} << i;
        if (seen & bit) return std::unexpected(detail::duplicate_field(fields[i].key));
        seen |= bit;
        // null means absent: a required field then fails on type, an optional one stays empty.
        if (auto r = fields[i].read(out, member.value); !r) return r;
        break;
      }
    }
  } else if (value.type() == simdjson::dom::element_type::ARRAY) {
    const simdjson::dom::array array = value.get_array().value_unsafe();
    const std::size_t count = array.size();
    if (count > N) return std::unexpected(detail::invalid_length(count, name, N));
    std::size_t i = 0;
    for (Element item : array) {
      if (auto r = fields[i].read(out, item); !r) return r;
      seen |= std::uint64_t{1} << i;
      ++i;
    }
    for (std::size_t j = count; j < N; ++j) {
      if (fields[j].required) return std::unexpected(detail::invalid_length(count, name, N));
    }
    return {};
  } else {
    return std::unexpected(invalid_type(value, name));
  }
  for (std::size_t i = 0; i < N; ++i) {
    if (fields[i].required && !(seen & (std::uint64_t{1} << i))) {
      return std::unexpected(detail::missing_field(fields[i].key));
    }
  }
  return {};
}

// Parses text and reads one value of type T from it.
template <class T>
[[nodiscard]] ReadResult<T> parse_as(std::string_view text) {
  auto root = thread_parser().parse(text);
  if (!root) return std::unexpected(root.error());
  T out{};
  if (auto r = Reader<T>::read(out, *root); !r) return std::unexpected(r.error());
  return out;
}

}  // namespace halcyx::json
