// The strict JSON reader: key matching, duplicates, types, null, the array form, depth, and the
// lenient field readers.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "json.hpp"

namespace probe {
// A small record with one required field, so the array form's length rules can be seen.
struct Probe {
  // The one required field: the table marks it with true, so a missing key fails the read and null
  // for it is a type error rather than an absent value.
  std::string name;
  // Optional fields stay empty when their key is missing or its value is null. In the array form
  // they also stay empty when the array ends before their position.
  std::optional<std::int64_t> count;
  std::optional<double> price;
  std::optional<bool> flag;
  std::optional<std::vector<std::string>> tags;
  // The defaulted comparison covers all five fields. Each case can therefore check the whole
  // decoded record against its expected value at once.
  friend bool operator==(const Probe&, const Probe&) = default;
};
}  // namespace probe

namespace halcyx::json {
// The Probe specialization of Reader is where parse_as and read obtain the field table that drives
// object and array decoding for this record.
template <>
struct Reader<probe::Probe> {
  static ReadStatus read(probe::Probe& out, Element value) {
    // Entry order is the position order of the array form: ["a",3,1.5,false,["t"]] puts "a" in
    // name, 3 in count, and so on. The "with 5 elements" in the length messages matches the five
    // entries here.
    static constexpr std::array kFields{
        field<&probe::Probe::name>("name", true), field<&probe::Probe::count>("count"),
        field<&probe::Probe::price>("price"),     field<&probe::Probe::flag>("flag"),
        field<&probe::Probe::tags>("tags"),
    };
    // The final argument is the type name used in error text, as in "expected struct Probe" or
    // "expected struct Probe with 5 elements".
    return read_record(out, value, kFields, "struct Probe");
  }
};
}  // namespace halcyx::json

namespace {

using halcyx::json::parse_as;
using probe::Probe;

// One table row. When expected is empty, the read must fail and its message must equal error
// exactly, character for character.
struct RecordCase {
  const char* label;
  const char* text;
  std::optional<Probe> expected;  // absent: the read fails with `error`
  const char* error = "";
};

// Whole numbers written with an exponent are still floats: 1e3 is refused as floating point
// `1000.0`. 9223372036854775808, one past the largest signed 64-bit value, is refused as a type
// mismatch. In the array form, any length from 1 to 5 decodes, because only name is required; 0
// and 6 both fail.
const RecordCase kRecordCases[] = {
    {"plain object", R"({"name":"a","count":3,"price":1.5,"flag":true,"tags":["x","y"]})",
     Probe{"a", 3, 1.5, true, std::vector<std::string>{"x", "y"}}},
    {"keys are case-sensitive", R"({"Name":"x","name":"a","COUNT":9})", Probe{"a"}},
    {"unknown keys ignored", R"({"name":"a","extra":{"deep":[1,{"x":null}]},"more":1})",
     Probe{"a"}},
    {"unknown key repeated is still ignored", R"({"name":"a","x":1,"x":2})", Probe{"a"}},
    {"repeated key", R"({"name":"a","count":1,"count":2})", std::nullopt,
     "duplicate field `count`"},
    {"repeated key even when null", R"({"name":"a","count":null,"count":null})", std::nullopt,
     "duplicate field `count`"},
    {"missing required key", R"({"count":1})", std::nullopt, "missing field `name`"},
    {"text given a number", R"({"name":5})", std::nullopt,
     "invalid type: integer `5`, expected a string"},
    {"integer given a fraction", R"({"name":"a","count":1.5})", std::nullopt,
     "invalid type: floating point `1.5`, expected i64"},
    {"integer given an exponent", R"({"name":"a","count":1e3})", std::nullopt,
     "invalid type: floating point `1000.0`, expected i64"},
    {"integer given a string", R"({"name":"a","count":"3"})", std::nullopt,
     "invalid type: string \"3\", expected i64"},
    {"integer beyond 64 bits signed", R"({"name":"a","count":9223372036854775808})", std::nullopt,
     "invalid type: integer `9223372036854775808`, expected i64"},
    {"number accepts an integer", R"({"name":"a","price":2})", Probe{"a", {}, 2.0}},
    {"number given a string", R"({"name":"a","price":"2"})", std::nullopt,
     "invalid type: string \"2\", expected f64"},
    {"boolean given a number", R"({"name":"a","flag":1})", std::nullopt,
     "invalid type: integer `1`, expected a boolean"},
    {"list given a string", R"({"name":"a","tags":"x"})", std::nullopt,
     "invalid type: string \"x\", expected a sequence"},
    {"list item of the wrong type", R"({"name":"a","tags":["x",1]})", std::nullopt,
     "invalid type: integer `1`, expected a string"},
    {"null is absent", R"({"name":"a","count":null,"price":null,"flag":null,"tags":null})",
     Probe{"a"}},
    {"null for a required key", R"({"name":null})", std::nullopt,
     "invalid type: null, expected a string"},
    {"array form, every field", R"(["a",3,1.5,false,["t"]])",
     Probe{"a", 3, 1.5, false, std::vector<std::string>{"t"}}},
    {"array form, optional tail left out", R"(["a",7])", Probe{"a", 7}},
    {"array form, null inside", R"(["a",null,null])", Probe{"a"}},
    {"array form, too many", R"(["a",1,1.5,true,[],"extra"])", std::nullopt,
     "invalid length 6, expected struct Probe with 5 elements"},
    {"array form, required field left out", R"([])", std::nullopt,
     "invalid length 0, expected struct Probe with 5 elements"},
    {"array form, wrong type inside", R"([1])", std::nullopt,
     "invalid type: integer `1`, expected a string"},
    {"neither object nor array", R"("a")", std::nullopt,
     "invalid type: string \"a\", expected struct Probe"},
};

// SCOPED_TRACE puts the case label into every failure message, so the failing row can be found.
TEST(JsonRecordReader, FollowsTheReadingRules) {
  for (const auto& c : kRecordCases) {
    SCOPED_TRACE(c.label);
    const auto got = parse_as<Probe>(c.text);
    if (c.expected) {
      // A failing ASSERT returns from the test function. The first broken case therefore stops the
      // loop, and the cases after it do not run.
      ASSERT_TRUE(got.has_value()) << got.error().message;
      EXPECT_EQ(*got, *c.expected);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().message, c.error);
    }
  }
}

TEST(JsonRecordReader, MalformedTextFailsWithAMessage) {
  // The inputs are a truncated object, empty text, trailing text after a complete value, and a
  // trailing comma inside an array. Only a non-empty message is required here, not its exact
  // wording.
  for (const char* text : {R"({"name":)", "", R"({"name":"a"} x)", "[1,]"}) {
    SCOPED_TRACE(text);
    const auto got = parse_as<Probe>(text);
    ASSERT_FALSE(got.has_value());
    EXPECT_FALSE(got.error().message.empty());
  }
}

// A list's declared length is not trusted: a long array whose first item fails reserves no
// room for the rest, and the usual message comes back.
TEST(JsonRecordReader, ListGrowsWhileReading) {
  // Every item is the integer 0, which is neither an object nor an array, so the first item fails
  // as a Probe.
  constexpr std::size_t kItems = 200000;
  std::string text = "[";
  // The conditional writes the first item without a leading comma, giving "[0,0,...,0]".
  for (std::size_t i = 0; i < kItems; ++i) text += i ? ",0" : "0";
  text += "]";
  // The text is parsed to an element first so that read can fill a vector owned by the test, whose
  // capacity is checked after the failure.
  auto root = halcyx::json::thread_parser().parse(text);
  ASSERT_TRUE(root.has_value());

  std::vector<Probe> out;
  const auto status = halcyx::json::read(out, *root);
  ASSERT_FALSE(status.has_value());
  EXPECT_EQ(status.error().message, "invalid type: integer `0`, expected struct Probe");
  // A capacity below 16 after a 200000-item array shows that no room was reserved from the array's
  // length before the items were read.
  EXPECT_LT(out.capacity(), 16u);

  // Good items still all arrive.
  const auto good = parse_as<std::vector<Probe>>(R"([{"name":"a"},{"name":"b"},["c",1]])");
  ASSERT_TRUE(good.has_value());
  EXPECT_EQ(good->size(), 3u);
  // The third item uses the array form inside a list of records: ["c",1] sets name and count and
  // leaves the rest empty.
  EXPECT_EQ(good->back(), (Probe{.name = "c", .count = 1}));
}

// For example, depth 3 gives "[[[]]]", which is three levels.
std::string nested_arrays(std::size_t depth) {
  return std::string(depth, '[') + std::string(depth, ']');
}

// For example, depth 3 gives {"a":{"a":{}}}: two wrapping objects from the loop, the innermost
// empty object, then two closing braces. The innermost {} counts as one level.
std::string nested_objects(std::size_t depth) {
  std::string text;
  for (std::size_t i = 1; i < depth; ++i) text += R"({"a":)";
  text += "{}";
  text += std::string(depth - 1, '}');
  return text;
}

// Exactly 128 levels parse, and 129 fail with the exact recursion message, for both arrays and
// objects.
TEST(JsonDepth, AllowsOneHundredTwentyEightLevelsAndRefusesMore) {
  using halcyx::json::Value;
  EXPECT_TRUE(parse_as<Value>(nested_arrays(128)).has_value());
  EXPECT_TRUE(parse_as<Value>(nested_objects(128)).has_value());

  for (const auto& text : {nested_arrays(129), nested_objects(129)}) {
    const auto got = parse_as<Value>(text);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message, "recursion limit exceeded");
  }
}

TEST(JsonDepth, LimitHoldsAfterTheParserGrowsForALargeDocument) {
  using halcyx::json::Value;
  // Larger than the parser's first allocation, so it must grow and keep the depth limit.
  const std::string padding(200 * 1024, ' ');
  // 200 KiB of leading spaces come before the nested arrays. The accepted and refused depths must
  // be the same as without padding.
  EXPECT_TRUE(parse_as<Value>(padding + nested_arrays(128)).has_value());
  EXPECT_FALSE(parse_as<Value>(padding + nested_arrays(129)).has_value());
}

TEST(JsonDepth, RecordFieldsCountTowardTheLimit) {
  // The record is level 1 and its list level 2: 127 more levels of lists inside still fit.
  std::string deep = R"({"name":"a","extra":)" + nested_arrays(127) + "}";
  EXPECT_TRUE(parse_as<Probe>(deep).has_value());
  deep = R"({"name":"a","extra":)" + nested_arrays(128) + "}";
  // The key "extra" is unknown and its value is ignored, yet its nesting still counts: 128 arrays
  // plus the record make 129 levels.
  EXPECT_FALSE(parse_as<Probe>(deep).has_value());
}

// Reads one value with a lenient reader from JSON text.
template <class F>
auto read_lenient(F reader, const std::string& text) {
  // EXPECT is used instead of ASSERT because a failing ASSERT returns from the function, which a
  // helper that returns a value cannot do.
  auto root = halcyx::json::thread_parser().parse(text);
  EXPECT_TRUE(root.has_value()) << text;
  return reader(*root);
}

TEST(StringOrNumber, TakesAnyValueAsText) {
  struct Case {
    const char* text;
    std::optional<std::string> expected;
  };
  // Numbers are re-rendered, not copied: "1e2" comes back as "100.0", while integers keep no
  // fraction, even 18446744073709551615. Objects come back with their keys sorted ascending at
  // every level. Only null gives an empty result.
  const Case cases[] = {
      {R"("abc")", "abc"},
      {R"("")", ""},
      {"12345", "12345"},
      {"-7", "-7"},
      {"18446744073709551615", "18446744073709551615"},
      {"1.5", "1.5"},
      {"1.0", "1.0"},
      {"1e2", "100.0"},
      {"true", "true"},
      {"false", "false"},
      {R"([1,"a",null])", R"([1,"a",null])"},
      {R"({"b":1,"a":{"d":2,"c":3}})", R"({"a":{"c":3,"d":2},"b":1})"},
      {"null", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(read_lenient(halcyx::json::string_or_number, c.text), c.expected);
  }
}

TEST(NanAsNone, KeepsOnlyJsonNumbers) {
  struct Case {
    const char* text;
    std::optional<double> expected;
  };
  // Only JSON numbers are kept. Strings, including "NaN" and "12", and booleans, objects, arrays
  // and null all give an empty result. 18446744073709551615 becomes the nearest double.
  const Case cases[] = {
      {"12", 12.0},
      {"-3", -3.0},
      {"1.25", 1.25},
      {"1e-3", 0.001},
      {"18446744073709551615", 18446744073709551615.0},
      {R"("NaN")", std::nullopt},
      {R"("12")", std::nullopt},
      {"true", std::nullopt},
      {"{}", std::nullopt},
      {"[1]", std::nullopt},
      {"null", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(read_lenient(halcyx::json::nan_as_none, c.text), c.expected);
  }
}

TEST(RawValue, KeepsAnyValueAsGenericJson) {
  using halcyx::json::Value;
  struct Case {
    const char* text;
    Value expected;
  };
  // The object case builds its expected value from the same keys in a different order, so equality
  // here does not depend on key order in the text.
  const Case cases[] = {
      {"5", Value(5)},
      {"-5", Value(-5)},
      {"2.5", Value(2.5)},
      {R"("x")", Value("x")},
      {"false", Value(false)},
      {"null", Value(nullptr)},
      {R"([1,"a",[true]])", Value::parse(R"([1,"a",[true]])")},
      {R"({"b":1,"a":{"x":null}})", Value::parse(R"({"a":{"x":null},"b":1})")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto got = parse_as<Value>(c.text);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, c.expected);
  }
}

}  // namespace
