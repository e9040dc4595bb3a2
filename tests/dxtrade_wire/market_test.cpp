// QUOTE, TRADE, SUMMARY, LADDER and TIME_AND_SALE bodies.
#include <string>

#include <gtest/gtest.h>

#include "wire_support.hpp"

namespace halcyx::dxtrade {
namespace {

using testing::decode_message;
using testing::without_got;

TEST(Quotes, ElementsWithoutSymbolAreDropped) {
  // The middle element has no symbol.
  const auto d = decode_message("QUOTE", R"([
      {"symbol":"A","bid":1.5,"markPrice":2},
      {"bid":9,"ask":10},
      {"symbol":"C","bid":3,"ask":4,"markPrice":3.5,"date":1700000000000,"volume":5}])");
  // The quote fields are bid, ask, last, time, volume and symbol, in that order. markPrice fills
  // last, and the element without a symbol is dropped while the others keep their order.
  EXPECT_EQ(std::get<msg::Quotes>(d.message).quotes,
            (std::vector<PriceQuote>{{1.5, std::nullopt, 2.0, std::nullopt, std::nullopt, "A"},
                                     {3.0, 4.0, 3.5, 1700000000000, std::nullopt, "C"}}));
  // Dropping an element writes no failure trace.
  EXPECT_EQ(without_got(d.err), "");
}

// The server's QUOTE carries bid, ask, mark price and date only: sizes, the previous close and
// the delayed flag stay absent, even when a body carries keys of those names.
TEST(Quotes, CarryNoSizesCloseOrDelayedFlag) {
  const auto d = decode_message("QUOTE", R"([{"symbol":"A","bid":1,"ask":2,"markPrice":1.5,
      "date":1700000000000,"bidSize":10,"askSize":20,"lastSize":5,"prevClose":1.4,
      "delayed":true}])");
  const auto& quotes = std::get<msg::Quotes>(d.message).quotes;
  ASSERT_EQ(quotes.size(), 1u);
  // The designated fields are set and all the others stay absent, so bidSize, askSize, lastSize,
  // prevClose and delayed in the body leave no mark.
  EXPECT_EQ(
      quotes[0],
      (PriceQuote{.bid = 1.0, .ask = 2.0, .last = 1.5, .time = 1700000000000, .symbol = "A"}));
}

TEST(Trades, MapLastTimeAndVolume) {
  // Only last, time and volume map. quantity, lastDirection and bid are read but not placed.
  // {"symbol":"B"} is kept with every field absent, and {"last":1} is dropped for lack of a
  // symbol.
  const auto d = decode_message("TRADE", R"([
      {"symbol":"A","last":10.25,"volume":1000,"quantity":5,"time":1700000000001,
       "lastDirection":-1,"bid":1},
      {"symbol":"B"},
      {"last":1}])");
  EXPECT_EQ(std::get<msg::Trades>(d.message).quotes,
            (std::vector<PriceQuote>{
                {std::nullopt, std::nullopt, 10.25, 1700000000001, 1000, "A"},
                {std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt, "B"}}));
  // Unused fields are still checked.
  const auto bad = decode_message("TRADE", R"([{"symbol":"A","lastDirection":"UP"}])");
  // A field with the wrong type makes the whole body an Unknown.
  EXPECT_TRUE(std::holds_alternative<msg::Unknown>(bad.message));
  EXPECT_EQ(without_got(bad.err),
            "[ws] Failed to parse TRADE body: invalid type: string \"UP\", expected i64\n");
}

TEST(Summary, ValidatedThenDiscarded) {
  // The fields are read and type-checked, but the message keeps nothing of them.
  const auto d = decode_message(
      "SUMMARY", R"([{"symbol":"A","dayHigh":10,"dayLow":9,"openInterest":3,"quantity":7}])");
  EXPECT_EQ(std::get<msg::Summary>(d.message), msg::Summary{});
  // A fractional openInterest fails because the field is an integer.
  const auto bad = decode_message("SUMMARY", R"([{"symbol":"A","openInterest":1.5}])");
  EXPECT_EQ(
      without_got(bad.err),
      "[ws] Failed to parse SUMMARY body: invalid type: floating point `1.5`, expected i64\n");
}

TEST(MarketBodies, EmptyArraysAreNotFailures) {
  // Each empty array gives an empty message of its own kind, not an Unknown.
  EXPECT_EQ(std::get<msg::Quotes>(decode_message("QUOTE", "[]").message), msg::Quotes{});
  EXPECT_EQ(std::get<msg::Trades>(decode_message("TRADE", "[]").message), msg::Trades{});
  EXPECT_EQ(std::get<msg::Summary>(decode_message("SUMMARY", "[]").message), msg::Summary{});
  EXPECT_EQ(std::get<msg::Ladder>(decode_message("LADDER", "[]").message), msg::Ladder{});
  EXPECT_EQ(std::get<msg::TimeAndSale>(decode_message("TIME_AND_SALE", "[]").message),
            msg::TimeAndSale{});
}

TEST(MarketBodies, OneBadElementFailsTheWholeBody) {
  struct Case {
    const char* type;
    const char* body;
    const char* error;
  };
  // Each case has one element or shape that fails: a bad element after a good one, a map or null
  // where a list belongs, a missing key of the book, level or market maker, a mistyped price or
  // size, or a null print list.
  const Case cases[] = {
      {"QUOTE", R"([{"symbol":"A"},{"symbol":"B","date":1.5}])",
       "invalid type: floating point `1.5`, expected i64"},
      {"QUOTE", R"({"symbol":"A"})", "invalid type: map, expected a sequence"},
      {"QUOTE", "null", "invalid type: null, expected a sequence"},
      {"LADDER", R"([{"bids":[]}])", "missing field `orderBookSymbol`"},
      {"LADDER", R"([{"orderBookSymbol":{"symbol":"A"}}])", "missing field `modelFilter`"},
      {"LADDER",
       R"([{"orderBookSymbol":{"symbol":"A","modelFilter":"ORDER"},"asks":[{"price":1}]}])",
       "missing field `size`"},
      {"LADDER",
       R"([{"orderBookSymbol":{"symbol":"A","modelFilter":"ORDER"},"asks":[{"price":"1","size":1}]}])",
       "invalid type: string \"1\", expected f64"},
      {"LADDER",
       R"([{"orderBookSymbol":{"symbol":"A","modelFilter":"ORDER"},"asks":[{"price":1,"size":1,"marketMakerTOs":[{"size":1}]}]}])",
       "missing field `exchangeCode`"},
      {"TIME_AND_SALE", R"([{"symbol":"A","list":[{"price":1,"size":1}]}])",
       "missing field `time`"},
      {"TIME_AND_SALE", R"([{"symbol":"A","list":[{"time":1,"price":1,"size":"1"}]}])",
       "invalid type: string \"1\", expected i64"},
      {"TIME_AND_SALE", R"([{"symbol":"A","list":null}])",
       "invalid type: null, expected a sequence"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    const auto d = decode_message(c.type, c.body);
    // On any failure the message keeps its type and the whole parsed body as an Unknown.
    const auto& u = std::get<msg::Unknown>(d.message);
    EXPECT_EQ(u.type, c.type);
    EXPECT_EQ(u.body, json::Value::parse(c.body));
    // The trace names the type and the parser's error after "Failed to parse".
    EXPECT_EQ(without_got(d.err),
              std::string("[ws] Failed to parse ") + c.type + " body: " + c.error + "\n");
  }
}

TEST(Ladder, BooksKeptWithDefaults) {
  // Model filters are not checked when decoding: the lowercase "order" book is kept here and is
  // only filtered out by the mapping.
  const auto d = decode_message("LADDER", R"([
      {"orderBookSymbol":{"symbol":"A","modelFilter":"ORDER"},
       "bids":[{"price":10.5,"size":100,"marketMakerTOs":[{"exchangeCode":"NSDQ","size":60},{"exchangeCode":"ARCA"}]}]},
      {"orderBookSymbol":{"symbol":"A","modelFilter":"order"},"asks":[{"price":11,"size":5}]}])");
  const auto& books = std::get<msg::Ladder>(d.message).books;
  ASSERT_EQ(books.size(), 2u);
  // A market maker without a size gets 0, and absent asks become an empty list.
  EXPECT_EQ(books[0],
            (LadderBookWire{{"A", "ORDER"}, {{10.5, 100, {{"NSDQ", 60}, {"ARCA", 0}}}}, {}}));
  // The model filter text is kept exactly as sent.
  EXPECT_EQ(books[1].orderBookSymbol.modelFilter, "order");
  EXPECT_EQ(books[1].asks, (std::vector<LadderLevelWire>{{11.0, 5, {}}}));
}

TEST(TimeAndSale, EntriesWithOptionalExchange) {
  // A print with no exchangeCode or type keeps both absent. A symbol with no list gets an empty
  // one.
  const auto d = decode_message("TIME_AND_SALE", R"([
      {"symbol":"A","list":[{"time":1,"exchangeCode":"Q","price":1.5,"size":10,"type":"T"},
                            {"time":2,"price":2,"size":20}]},
      {"symbol":"B"}])");
  EXPECT_EQ(
      std::get<msg::TimeAndSale>(d.message).symbols,
      (std::vector<TimeAndSaleSymbolWire>{
          {"A", {{1, "Q", 1.5, 10, "T"}, {2, std::nullopt, 2.0, 20, std::nullopt}}}, {"B", {}}}));
}

}  // namespace
}  // namespace halcyx::dxtrade
