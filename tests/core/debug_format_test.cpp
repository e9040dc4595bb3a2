// The debug form of values used in traces.
#include "debug_format.hpp"

#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include <gtest/gtest.h>

namespace {

using halcyx::to_debug;

// Whole numbers keep ".0". Plain decimals are used from 0.0001 up to 16 digits, and e-notation (no
// "+", no leading zeros) beyond that: 0.00001 gives 1e-5, 1e16 gives 1e16. The shortest digits
// that read back exactly are used, as in 0.1 + 0.2.
TEST(DebugFormat, Numbers) {
  struct Case {
    double value;
    const char* expected;
  };
  const Case cases[] = {
      {1000.0, "1000.0"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {1.5, "1.5"},
      {-2.25, "-2.25"},
      {0.1 + 0.2, "0.30000000000000004"},
      {0.0001, "0.0001"},
      {0.00001, "1e-5"},
      {1.5e-7, "1.5e-7"},
      {1e15, "1000000000000000.0"},
      {9999999999999998.0, "9999999999999998.0"},
      {1e16, "1e16"},
      {-1.25e20, "-1.25e20"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e308"},
      {std::numeric_limits<double>::quiet_NaN(), "NaN"},
      {std::numeric_limits<double>::infinity(), "inf"},
      {-std::numeric_limits<double>::infinity(), "-inf"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    EXPECT_EQ(to_debug(c.value), c.expected);
  }
}

TEST(DebugFormat, TextsAreQuotedAndEscaped) {
  EXPECT_EQ(to_debug(std::string("A1")), R"("A1")");
  EXPECT_EQ(to_debug(std::string()), R"("")");
  EXPECT_EQ(to_debug(std::string("say \"hi\"\\")), R"("say \"hi\"\\")");
  EXPECT_EQ(to_debug(std::string("a\nb\tc\rd")), R"("a\nb\tc\rd")");
  EXPECT_EQ(to_debug(std::string("\x1b[0m\x7f", 5)), R"("\u{1b}[0m\u{7f}")");
  EXPECT_EQ(to_debug(std::string("nul\0x", 5)), R"("nul\0x")");
  EXPECT_EQ(to_debug(std::string("caf\u00e9 \u2014")), "\"caf\u00e9 \u2014\"");
}

// Optionals appear as Some(...) or None, and pairs as tuples. Maps follow std::map key order, so
// "OPTION" comes before "STOCK" and an empty inner map prints as {}.
TEST(DebugFormat, OptionalsListsAndMaps) {
  using Routes = std::map<std::string, std::map<std::string, std::string>>;
  EXPECT_EQ(to_debug(std::optional<std::string>("A1")), R"(Some("A1"))");
  EXPECT_EQ(to_debug(std::optional<std::string>()), "None");
  EXPECT_EQ(to_debug(std::optional<double>(1000.0)), "Some(1000.0)");
  EXPECT_EQ(to_debug(std::optional<bool>(false)), "Some(false)");
  EXPECT_EQ(to_debug(true), "true");
  EXPECT_EQ(to_debug(std::int64_t{-42}), "-42");
  EXPECT_EQ(to_debug(std::vector<std::string>{"a", "b"}), R"(["a", "b"])");
  EXPECT_EQ(to_debug(std::vector<std::string>{}), "[]");
  EXPECT_EQ(to_debug(Routes{{"A1", {{"STOCK", "ROUTE"}, {"OPTION", "OPT"}}}, {"B2", {}}}),
            R"({"A1": {"OPTION": "OPT", "STOCK": "ROUTE"}, "B2": {}})");
  EXPECT_EQ(to_debug(std::vector<std::pair<std::string, std::int64_t>>{{"NSDQ", 100}}),
            R"([("NSDQ", 100)])");
}

// The outer map uses ", " and ": ", while each JSON value is compact with no spaces and its object
// keys sorted, so {"b":2,"a":"x"} comes out as {"a":"x","b":2}.
TEST(DebugFormat, GenericJsonValuesAsCompactJson) {
  using halcyx::json::Value;
  const std::optional<std::map<std::string, Value>> fields = std::map<std::string, Value>{
      {"tiers", Value::parse(R"([1,{"b":2,"a":"x"}])")}, {"borrowable", Value(true)}};
  EXPECT_EQ(to_debug(fields), R"(Some({"borrowable": true, "tiers": [1,{"a":"x","b":2}]}))");
}

TEST(DebugFormat, FmtViewFormatsLikeToDebug) {
  const std::optional<std::string> id = "A1";
  const std::vector<double> values{1.0, 2.5};
  // dbg wraps a value so that fmt replacement fields produce the same text as to_debug.
  EXPECT_EQ(fmt::format("id={} values={}", halcyx::dbg(id), halcyx::dbg(values)),
            R"(id=Some("A1") values=[1.0, 2.5])");
}

}  // namespace
