// The JSON reading rules every body goes through: exact types, required and defaulted fields,
// duplicates, nulls, the array form of a record and the nesting limit. A body that breaks a
// rule becomes msg::Unknown after the type's failure trace naming the reader's complaint.
#include <string>

#include <gtest/gtest.h>

#include "wire_support.hpp"

namespace halcyx::dxtrade {
namespace {

using testing::decode_message;
using testing::without_got;

// One row of the parameterized table: name becomes the test's name, type is the message type
// handed to decode_message with body, and error is the reader's complaint expected in the failure
// line.
struct RuleCase {
  const char* name;
  const char* type;
  std::string body;
  std::string error;  // empty: the body reads
};

// Carries no state of its own and exists only so TEST_P can draw each RuleCase through GetParam().
class ReadingRules : public ::testing::TestWithParam<RuleCase> {};

TEST_P(ReadingRules, ReadOrFailWithTheReadersMessage) {
  const RuleCase& c = GetParam();
  const auto d = decode_message(c.type, c.body);
  // get_if yields nullptr unless the decoded message is msg::Unknown, so one pointer answers both
  // branches below.
  const auto* unknown = std::get_if<msg::Unknown>(&d.message);
  if (c.error.empty()) {
    EXPECT_EQ(unknown, nullptr) << d.err;
    // A body that reads may still leave other lines in err, such as a raw-body line; only a
    // "Failed" line counts against it.
    EXPECT_EQ(d.err.find("Failed"), std::string::npos) << d.err;
  } else {
    // ASSERT rather than EXPECT, because the lines below dereference unknown and must not run when
    // it is null.
    ASSERT_NE(unknown, nullptr);
    EXPECT_EQ(unknown->type, c.type);
    // The Unknown keeps the body as a parsed JSON value, so it is compared against a fresh parse
    // of the same text rather than against the string.
    EXPECT_EQ(unknown->body, json::Value::parse(c.body));
    // The failure line comes last (after a raw-body line for the types that write one).
    const std::string line =
        std::string("[ws] Failed to parse ") + c.type + " body: " + c.error + "\n";
    // The suffix check runs on err after without_got, not on the raw err.
    const std::string err = without_got(d.err);
    // The size guard comes first so substr never gets a start position past the end when err is
    // shorter than the expected line.
    EXPECT_TRUE(err.size() >= line.size() && err.substr(err.size() - line.size()) == line) << err;
  }
}

// The last argument names each instantiated test after RuleCase::name, so every name in the table
// must be unique and usable as a gtest test name.
INSTANTIATE_TEST_SUITE_P(
    Body, ReadingRules,
    ::testing::Values(
        // integer: no fraction, no exponent, no string, within 64 bits
        RuleCase{"IntegerReads", "QUOTE", R"([{"symbol":"A","date":-1700000000000}])", ""},
        RuleCase{"IntegerAsFloat", "QUOTE", R"([{"symbol":"A","date":1.5}])",
                 "invalid type: floating point `1.5`, expected i64"},
        RuleCase{"IntegerWithZeroFraction", "QUOTE", R"([{"symbol":"A","date":1.0}])",
                 "invalid type: floating point `1.0`, expected i64"},
        RuleCase{"IntegerWithExponent", "QUOTE", R"([{"symbol":"A","date":1e3}])",
                 "invalid type: floating point `1000.0`, expected i64"},
        RuleCase{"IntegerAsString", "QUOTE", R"([{"symbol":"A","date":"1.5"}])",
                 "invalid type: string \"1.5\", expected i64"},
        RuleCase{"IntegerBeyond64Bits", "QUOTE", R"([{"symbol":"A","date":9223372036854775808}])",
                 "invalid type: integer `9223372036854775808`, expected i64"},
        // number: any JSON number, never a string
        RuleCase{"NumberFromInteger", "QUOTE", R"([{"symbol":"A","bid":2}])", ""},
        RuleCase{"NumberAsString", "QUOTE", R"([{"symbol":"A","bid":"1.5"}])",
                 "invalid type: string \"1.5\", expected f64"},
        RuleCase{"NaNString", "QUOTE", R"([{"symbol":"A","bid":"NaN"}])",
                 "invalid type: string \"NaN\", expected f64"},
        // text and boolean
        RuleCase{"TextAsNumber", "QUOTE", R"([{"symbol":5}])",
                 "invalid type: integer `5`, expected a string"},
        RuleCase{"BooleanAsString", "ACCOUNTS",
                 R"({"availableAccounts":[{"id":"1","paperMoney":"true"}]})",
                 "invalid type: string \"true\", expected a boolean"},
        // optional: null is absent
        RuleCase{"OptionalNull", "QUOTE", R"([{"symbol":"A","bid":null,"date":null}])", ""},
        // required and defaulted fields
        RuleCase{"RequiredMissing", "TIME_AND_SALE", R"([{"list":[]}])", "missing field `symbol`"},
        RuleCase{"RequiredNull", "TIME_AND_SALE", R"([{"symbol":null}])",
                 "invalid type: null, expected a string"},
        RuleCase{"DefaultedListMissing", "TIME_AND_SALE", R"([{"symbol":"A"}])", ""},
        RuleCase{"NullWhereListRequired", "LADDER",
                 R"([{"orderBookSymbol":{"symbol":"A","modelFilter":"ORDER"},"bids":null}])",
                 "invalid type: null, expected a sequence"},
        RuleCase{"NullListOfDestinations", "SHORT_LOCATE_DESTINATIONS",
                 R"({"destinationCodes":null})", "invalid type: null, expected a sequence"},
        // keys
        RuleCase{"UnknownKeysIgnored", "QUOTE", R"([{"symbol":"A","extra":{"x":[1]}}])", ""},
        RuleCase{"DuplicateField", "QUOTE", R"([{"symbol":"A","bid":1,"symbol":"B"}])",
                 "duplicate field `symbol`"},
        RuleCase{"KeysAreCaseSensitive", "TIME_AND_SALE", R"([{"Symbol":"A"}])",
                 "missing field `symbol`"},
        // the array form of a record
        RuleCase{"ArrayForm", "QUOTE", R"([["A",1.5,1.6,1.55,1700000000000]])", ""},
        RuleCase{"ArrayFormShortWithDefaults", "LADDER",
                 R"([[["A","ORDER"],[[10.5,100]],[[10.6,200,[["NSDQ"]]]]]])", ""},
        RuleCase{"ArrayFormTrade", "TRADE", R"([["A",10.5,100,5,1700000000000,-1]])", ""},
        RuleCase{"ArrayFormSummary", "SUMMARY", R"([["A",1,2,3,4,5,6,7]])", ""},
        RuleCase{"ArrayFormPrints", "TIME_AND_SALE",
                 R"([["A",[[1,"Q",1.5,10,"T"],[2,null,2,20]]]])", ""},
        RuleCase{"ArrayFormMetrics", "ACCOUNT_METRICS", R"([[1,2,3]])", ""},
        RuleCase{"ArrayFormSettings", "USER_SETTINGS", R"([{"a":"b"}])", ""},
        RuleCase{"ArrayFormRoutes", "VEDA_DEFAULT_BROKERAGE_ROUTING", R"([{"A":{"STOCK":"R"}}])",
                 ""},
        RuleCase{"ArrayFormDestinations", "SHORT_LOCATE_DESTINATIONS", R"([["X","Y"]])", ""},
        RuleCase{"ArrayFormLocateOrder", "SHORT_LOCATE_ORDER", R"([[42,"A","C",0,"EXPIRED"]])", ""},
        RuleCase{"ArrayFormLocateUpdate", "SHORT_LOCATE_UPDATE", R"(["I",null,"GME",100])", ""},
        RuleCase{"DuplicateInLocateUpdate", "SHORT_LOCATE_UPDATE", R"({"id":"a","id":"b"})",
                 "duplicate field `id`"},
        RuleCase{"DuplicateInLadderSymbol", "LADDER",
                 R"([{"orderBookSymbol":{"symbol":"A","modelFilter":"ORDER","symbol":"B"}}])",
                 "duplicate field `symbol`"},
        RuleCase{"DuplicateInPrint", "TIME_AND_SALE",
                 R"([{"symbol":"A","list":[{"time":1,"price":1,"size":1,"time":2}]}])",
                 "duplicate field `time`"},
        RuleCase{"ArrayFormTooLong", "QUOTE", R"([["A",1.5,1.6,1.55,1700000000000,1]])",
                 "invalid length 6, expected struct QuoteWire with 5 elements"},
        RuleCase{"ArrayFormMissingRequired", "LADDER",
                 R"([{"orderBookSymbol":["A","ORDER"],"bids":[[10.5]]}])",
                 "invalid length 1, expected struct LadderLevelWire with 3 elements"},
        RuleCase{"ArrayFormWrongType", "QUOTE", R"([[1]])",
                 "invalid type: integer `1`, expected a string"},
        // the body itself
        RuleCase{"BodyNotAnArray", "QUOTE", R"({"symbol":"A"})",
                 "invalid type: map, expected a sequence"},
        RuleCase{"ElementNotARecord", "QUOTE", R"(["A"])",
                 "invalid type: string \"A\", expected struct QuoteWire"}),
    [](const ::testing::TestParamInfo<RuleCase>& p) { return std::string(p.param.name); });

// Nesting: the envelope object is one level, its body the rest.
std::string nested_body(int depth) {
  // Builds depth opening brackets followed by as many closing ones, e.g. depth 3 gives "[[[]]]".
  return std::string(static_cast<std::size_t>(depth), '[') +
         std::string(static_cast<std::size_t>(depth), ']');
}

// The envelope object adds one level, so a body of 127 brackets reaches 128 levels in total and
// still reads, while 128 brackets reach 129 and are refused.
TEST(ReadingRules, NestingDeeperThan128IsRefused) {
  const auto at_limit = testing::decode(testing::envelope("X", nested_body(127)));
  // At the limit the envelope reads and the body, of a type X that nothing recognises, comes back
  // as a single msg::Unknown.
  ASSERT_EQ(at_limit.frame.messages.size(), 1u);
  EXPECT_EQ(std::get<msg::Unknown>(at_limit.frame.messages[0]).type, "X");

  const auto beyond = testing::decode(testing::envelope("X", nested_body(128)));
  // Beyond the limit the whole envelope fails, so no message of any kind is produced.
  EXPECT_TRUE(beyond.frame.messages.empty());
  // rfind with position 0 is a starts-with test; the raw text that follows the prefix is not
  // checked.
  EXPECT_EQ(beyond.err.rfind("[ws] Failed to parse envelope: recursion limit exceeded | raw: ", 0),
            0u)
      << beyond.err;
}

}  // namespace
}  // namespace halcyx::dxtrade
