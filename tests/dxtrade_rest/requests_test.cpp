// The request builders and reply readers of the DXtrade REST operations: exact bodies, URLs,
// request ids, quantity encoding and the reading of search, instrument and pre-check replies.
#include "dxtrade/requests.hpp"

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace halcyx::dxtrade {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Only "SELL", matched exactly, makes the value negative; the magnitude ignores the input's own
// sign. Whole values print without a fraction, but zero prints as 0.0 or -0.0. NaN becomes null.
// Infinity and values beyond the int64 range are clamped to the int64 maximum or minimum, shown by
// the 1e19 cases. A whole number as large as 9007199254740992 still prints without a fraction.
TEST(OrderQuantity, EncodesSignAndWholeness) {
  struct Case {
    const char* side;
    double quantity;
    const char* json;
  };
  const Case cases[] = {
      {"BUY", 100, "100"},
      {"SELL", 100, "-100"},
      {"SELL", 0.5, "-0.5"},
      {"BUY", 0, "0.0"},
      {"SELL", 0, "-0.0"},  // zero keeps the sign the side gives it
      {"BUY", -5, "5"},     // the sign comes from the side only
      {"SELL", -7, "-7"},
      {"sell", 3, "3"},  // the side is compared exactly
      {"BUY", 2.25, "2.25"},
      {"BUY", kNaN, "null"},
      {"BUY", kInf, "9223372036854775807"},
      {"SELL", kInf, "-9223372036854775808"},
      {"BUY", 1e19, "9223372036854775807"},
      {"SELL", 1e19, "-9223372036854775808"},
      {"BUY", 9007199254740992.0, "9007199254740992"},
  };
  for (const auto& c : cases) {
    // The side and quantity are printed with a failure so the failing case can be told apart.
    EXPECT_EQ(order_quantity(c.side, c.quantity).dump(), c.json) << c.side << " " << c.quantity;
  }
}

// Accepted: one optional sign followed only by decimal digits, leading zeros allowed, within int64
// on both ends. Rejected: a value one past either end, a lone sign, an empty string, spaces, a
// decimal point or a second sign.
TEST(InstrumentId, ParsesSignedDecimalOnly) {
  struct Case {
    const char* text;
    std::optional<std::int64_t> id;
  };
  const Case cases[] = {
      {"12345", 12345},
      {"+7", 7},
      {"-42", -42},
      {"007", 7},
      {"9223372036854775807", std::numeric_limits<std::int64_t>::max()},
      {"-9223372036854775808", std::numeric_limits<std::int64_t>::min()},
      {"9223372036854775808", std::nullopt},
      {"-9223372036854775809", std::nullopt},
      {"99999999999999999999", std::nullopt},
      {"-", std::nullopt},
      {"+", std::nullopt},
      {"", std::nullopt},
      {"12a", std::nullopt},
      {" 1", std::nullopt},
      {"1 ", std::nullopt},
      {"+-1", std::nullopt},
      {"1.0", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_instrument_id(c.text), c.id) << c.text;
}

// The base order for every case below: a market buy of 100 AAPL, good for the day. Each case
// changes only what it tests.
OrderParams market_buy() {
  OrderParams p;
  p.symbol = "AAPL";
  p.side = "BUY";
  p.quantity = 100;
  p.order_type = "MARKET";
  p.time_in_force = "DAY";
  return p;
}

// The expected bodies have their keys in alphabetical order. limitPrice is written only for LIMIT
// and STOP_LIMIT with a price set; stopPrice only for STOP_MARKET and STOP_LIMIT. The type is
// matched exactly, so "limit" gets no price. instrumentId appears, as a number, only when
// parse_instrument_id accepts the text. A route adds additionalParameters.DXBRO_ROUTING. The leg's
// effect is OPENING unless set.
TEST(OrderBody, ExactBodies) {
  struct Case {
    const char* name;
    OrderParams params;
    std::optional<std::string> route;
    const char* body;
  };
  // Copies the base order and applies one change, so each case differs from the market buy only
  // where the lambda says.
  auto with = [](auto change) {
    OrderParams p = market_buy();
    change(p);
    return p;
  };
  const Case cases[] = {
      {"market buy", market_buy(), std::nullopt,
       R"({"accountId":"ACC1","legs":[{"positionEffect":"OPENING","ratioQuantity":1,"symbol":"AAPL"}],)"
       R"("orderSide":"BUY","orderType":"MARKET","quantity":100,"requestId":"gwt-uid-1234-TRK",)"
       R"("timeInForce":"DAY"})"},
      {"sell 100", with([](OrderParams& p) { p.side = "SELL"; }), std::nullopt,
       R"({"accountId":"ACC1","legs":[{"positionEffect":"OPENING","ratioQuantity":1,"symbol":"AAPL"}],)"
       R"("orderSide":"SELL","orderType":"MARKET","quantity":-100,"requestId":"gwt-uid-1234-TRK",)"
       R"("timeInForce":"DAY"})"},
      {"sell half", with([](OrderParams& p) {
         p.side = "SELL";
         p.quantity = 0.5;
       }),
       std::nullopt,
       R"({"accountId":"ACC1","legs":[{"positionEffect":"OPENING","ratioQuantity":1,"symbol":"AAPL"}],)"
       R"("orderSide":"SELL","orderType":"MARKET","quantity":-0.5,"requestId":"gwt-uid-1234-TRK",)"
       R"("timeInForce":"DAY"})"},
      {"buy zero", with([](OrderParams& p) { p.quantity = 0; }), std::nullopt,
       R"({"accountId":"ACC1","legs":[{"positionEffect":"OPENING","ratioQuantity":1,"symbol":"AAPL"}],)"
       R"("orderSide":"BUY","orderType":"MARKET","quantity":0.0,"requestId":"gwt-uid-1234-TRK",)"
       R"("timeInForce":"DAY"})"},
      {"limit without price", with([](OrderParams& p) { p.order_type = "LIMIT"; }), std::nullopt,
       R"({"accountId":"ACC1","legs":[{"positionEffect":"OPENING","ratioQuantity":1,"symbol":"AAPL"}],)"
       R"("orderSide":"BUY","orderType":"LIMIT","quantity":100,"requestId":"gwt-uid-1234-TRK",)"
       R"("timeInForce":"DAY"})"},
      {"limit with price", with([](OrderParams& p) {
         p.order_type = "LIMIT";
         p.limit_price = 150.25;
         p.stop_price = 149;
       }),
       std::nullopt,
       R"({"accountId":"ACC1","legs":[{"positionEffect":"OPENING","ratioQuantity":1,"symbol":"AAPL"}],)"
       R"("limitPrice":150.25,"orderSide":"BUY","orderType":"LIMIT","quantity":100,)"
       R"("requestId":"gwt-uid-1234-TRK","timeInForce":"DAY"})"},
      {"market with prices", with([](OrderParams& p) {
         p.limit_price = 150.0;
         p.stop_price = 149.0;
       }),
       std::nullopt,
       R"({"accountId":"ACC1","legs":[{"positionEffect":"OPENING","ratioQuantity":1,"symbol":"AAPL"}],)"
       R"("orderSide":"BUY","orderType":"MARKET","quantity":100,"requestId":"gwt-uid-1234-TRK",)"
       R"("timeInForce":"DAY"})"},
      {"stop market", with([](OrderParams& p) {
         p.order_type = "STOP_MARKET";
         p.limit_price = 150.0;
         p.stop_price = 149.5;
       }),
       std::nullopt,
       R"({"accountId":"ACC1","legs":[{"positionEffect":"OPENING","ratioQuantity":1,"symbol":"AAPL"}],)"
       R"("orderSide":"BUY","orderType":"STOP_MARKET","quantity":100,"requestId":"gwt-uid-1234-TRK",)"
       R"("stopPrice":149.5,"timeInForce":"DAY"})"},
      {"stop limit with both", with([](OrderParams& p) {
         p.order_type = "STOP_LIMIT";
         p.limit_price = 150.0;
         p.stop_price = 149.5;
       }),
       std::nullopt,
       R"({"accountId":"ACC1","legs":[{"positionEffect":"OPENING","ratioQuantity":1,"symbol":"AAPL"}],)"
       R"("limitPrice":150.0,"orderSide":"BUY","orderType":"STOP_LIMIT","quantity":100,)"
       R"("requestId":"gwt-uid-1234-TRK","stopPrice":149.5,"timeInForce":"DAY"})"},
      {"lower-case type gets no price", with([](OrderParams& p) {
         p.order_type = "limit";
         p.limit_price = 150.0;
       }),
       std::nullopt,
       R"({"accountId":"ACC1","legs":[{"positionEffect":"OPENING","ratioQuantity":1,"symbol":"AAPL"}],)"
       R"("orderSide":"BUY","orderType":"limit","quantity":100,"requestId":"gwt-uid-1234-TRK",)"
       R"("timeInForce":"DAY"})"},
      {"instrument id 12345", with([](OrderParams& p) { p.instrument_id = "12345"; }), std::nullopt,
       R"({"accountId":"ACC1","legs":[{"instrumentId":12345,"positionEffect":"OPENING","ratioQuantity":1,)"
       R"("symbol":"AAPL"}],"orderSide":"BUY","orderType":"MARKET","quantity":100,)"
       R"("requestId":"gwt-uid-1234-TRK","timeInForce":"DAY"})"},
      {"instrument id +7", with([](OrderParams& p) { p.instrument_id = "+7"; }), std::nullopt,
       R"({"accountId":"ACC1","legs":[{"instrumentId":7,"positionEffect":"OPENING","ratioQuantity":1,)"
       R"("symbol":"AAPL"}],"orderSide":"BUY","orderType":"MARKET","quantity":100,)"
       R"("requestId":"gwt-uid-1234-TRK","timeInForce":"DAY"})"},
      {"instrument id -", with([](OrderParams& p) { p.instrument_id = "-"; }), std::nullopt,
       R"({"accountId":"ACC1","legs":[{"positionEffect":"OPENING","ratioQuantity":1,"symbol":"AAPL"}],)"
       R"("orderSide":"BUY","orderType":"MARKET","quantity":100,"requestId":"gwt-uid-1234-TRK",)"
       R"("timeInForce":"DAY"})"},
      {"instrument id 12a", with([](OrderParams& p) { p.instrument_id = "12a"; }), std::nullopt,
       R"({"accountId":"ACC1","legs":[{"positionEffect":"OPENING","ratioQuantity":1,"symbol":"AAPL"}],)"
       R"("orderSide":"BUY","orderType":"MARKET","quantity":100,"requestId":"gwt-uid-1234-TRK",)"
       R"("timeInForce":"DAY"})"},
      {"default route and closing leg", with([](OrderParams& p) { p.position_effect = "CLOSING"; }),
       std::string("SMART"),
       R"({"accountId":"ACC1","additionalParameters":{"DXBRO_ROUTING":"SMART"},)"
       R"("legs":[{"positionEffect":"CLOSING","ratioQuantity":1,"symbol":"AAPL"}],)"
       R"("orderSide":"BUY","orderType":"MARKET","quantity":100,"requestId":"gwt-uid-1234-TRK",)"
       R"("timeInForce":"DAY"})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(order_body(c.params, "ACC1", "gwt-uid-1234-TRK", c.route), c.body) << c.name;
  }
}

// An empty account stays an empty string member. A quote and a backslash in the symbol are
// escaped, so the text cannot end the JSON string early.
TEST(OrderBody, EmptyAccountAndOddTextStayInsideStrings) {
  OrderParams p = market_buy();
  p.symbol = "A\"B\\C";
  EXPECT_EQ(
      order_body(p, "", "gwt-uid-1000-T", std::nullopt),
      R"({"accountId":"","legs":[{"positionEffect":"OPENING","ratioQuantity":1,"symbol":"A\"B\\C"}],)"
      R"("orderSide":"BUY","orderType":"MARKET","quantity":100,"requestId":"gwt-uid-1000-T",)"
      R"("timeInForce":"DAY"})");
}

// The number treats all 16 bytes as one integer and maps it into 1000..9999, as the all-zero case
// (1000) and the all-0xFF case show.
TEST(RequestId, NumberComesFromTheWholeUuid) {
  Uuid zero{};
  EXPECT_EQ(request_number(zero), 1000);
  Uuid ones;
  ones.fill(0xFF);
  EXPECT_EQ(request_number(ones), 8455);  // (2^128 - 1) mod 9000 + 1000
  const Uuid counting = {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef,
                         0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef};
  EXPECT_EQ(request_number(counting), 5215);
  // The string form is lowercase hex grouped 8-4-4-4-12.
  EXPECT_EQ(uuid_to_string(counting), "01234567-89ab-cdef-0123-456789abcdef");
  // The id is "gwt-uid-", the number, a hyphen and the tail, joined as they are.
  EXPECT_EQ(request_id(4321, "tail-x"), "gwt-uid-4321-tail-x");
}

TEST(RequestId, FreshIdsShareTheTailAndVary) {
  // The pattern requires exactly four digits with a nonzero first one, which matches the
  // 1000..9999 range of the number.
  const std::regex form("gwt-uid-([1-9][0-9]{3})-TRACK-1");
  std::vector<std::string> numbers;
  for (int i = 0; i < 20; ++i) {
    const std::string id = new_request_id("TRACK-1");
    std::smatch m;
    ASSERT_TRUE(std::regex_match(id, m, form)) << id;
    numbers.push_back(m[1]);
  }
  // Twenty equal four-digit numbers in a row would mean the random source is stuck.
  EXPECT_NE(std::count(numbers.begin(), numbers.end(), numbers.front()), 20);
}

TEST(RequestId, RandomUuidsAreVersionFour) {
  // The third group must start with 4 and the fourth with 8, 9, a or b. The two calls must also
  // differ.
  const std::regex form("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  const std::string a = uuid_to_string(random_uuid());
  const std::string b = uuid_to_string(random_uuid());
  EXPECT_TRUE(std::regex_match(a, form)) << a;
  EXPECT_TRUE(std::regex_match(b, form)) << b;
  EXPECT_NE(a, b);
}

TEST(ClosePositionBody, KeepsItsMemberOrderAndLeavesOutAnAbsentAccount) {
  // The positionKey members come in the order accountId, positionCode, symbol. When the account is
  // nullopt, its member is left out, not written empty.
  EXPECT_EQ(close_position_body(std::string("ACC1"), "P-1", "AAPL", "gwt-uid-1000-u"),
            R"({"positionKey":{"accountId":"ACC1","positionCode":"P-1","symbol":"AAPL"},)"
            R"("requestId":"gwt-uid-1000-u"})");
  EXPECT_EQ(
      close_position_body(std::nullopt, "P-1", "AAPL", "gwt-uid-1000-u"),
      R"({"positionKey":{"positionCode":"P-1","symbol":"AAPL"},"requestId":"gwt-uid-1000-u"})");
}

TEST(SubscriptionBodies, ExactText) {
  EXPECT_EQ(subscribe_instruments_body({"AAPL", "MSFT"}), R"({"instruments":["AAPL","MSFT"]})");
  EXPECT_EQ(subscribe_instruments_body({}), R"({"instruments":[]})");
  EXPECT_EQ(marketdata_body({"AAPL"}), R"({"symbolsToAdd":["AAPL"],"symbolsToRemove":[]})");
  EXPECT_EQ(marketdata_remove_body({"AAPL", "MSFT"}),
            R"({"symbolsToAdd":[],"symbolsToRemove":["AAPL","MSFT"]})");
  // Each depth symbol expands into two entries, ORDER then COMPOSITE_REGIONAL. Empty add or remove
  // lists are still written as [].
  EXPECT_EQ(marketdepth_body({"AAPL"}, {}),
            R"({"symbolsToAdd":[{"modelFilter":"ORDER","symbol":"AAPL"},)"
            R"({"modelFilter":"COMPOSITE_REGIONAL","symbol":"AAPL"}],"symbolsToRemove":[]})");
  EXPECT_EQ(
      marketdepth_body({}, {"X", "Y"}),
      R"({"symbolsToAdd":[],"symbolsToRemove":[{"modelFilter":"ORDER","symbol":"X"},)"
      R"({"modelFilter":"COMPOSITE_REGIONAL","symbol":"X"},)"
      R"({"modelFilter":"ORDER","symbol":"Y"},{"modelFilter":"COMPOSITE_REGIONAL","symbol":"Y"}]})");
  EXPECT_EQ(marketdepth_body({}, {}), R"({"symbolsToAdd":[],"symbolsToRemove":[]})");
  EXPECT_EQ(timeandsale_body({"A"}, {"B", "C"}),
            R"({"symbolsToAdd":["A"],"symbolsToRemove":["B","C"]})");
}

// Query values keep letters, digits and -._~ as they are; any other byte becomes %XX in uppercase
// hex, a space becoming %20 and not +. So an & or = inside a value cannot start a new parameter.
// Numbers pass through unchecked, even negative ones, and an empty account gives "accountId=".
TEST(Urls, PlainValuesUnchangedOthersEncoded) {
  const std::string b = "http://h:1";
  struct Case {
    std::string got;
    const char* want;
  };
  const Case cases[] = {
      {cancel_url(b, "ACC-1", "O.1_2~3"),
       "http://h:1/api/orders/cancel?accountId=ACC-1&orderChainId=O.1_2~3"},
      {cancel_url(b, "A", "1&accountId=OTHER"),
       "http://h:1/api/orders/cancel?accountId=A&orderChainId=1%26accountId%3DOTHER"},
      {search_url(b, "AAPL"),
       "http://h:1/api/suggest/multiasset?text=AAPL&instrumentTypes=STOCK&instrumentTypes=ETF"
       "&groupBy=NONE"},
      {search_url(b, "AAPL&accountId=OTHER"),
       "http://h:1/api/suggest/multiasset?text=AAPL%26accountId%3DOTHER&instrumentTypes=STOCK"
       "&instrumentTypes=ETF&groupBy=NONE"},
      {search_url(b, "brk b/é"),
       "http://h:1/api/suggest/multiasset?text=brk%20b%2F%C3%A9&instrumentTypes=STOCK"
       "&instrumentTypes=ETF&groupBy=NONE"},
      {instrument_info_url(b, "BRK.B"),
       "http://h:1/api/instruments/info?symbol=BRK.B&timezoneOffset=-300&withExDividends=true"},
      {instrument_info_url(b, "X#y"),
       "http://h:1/api/instruments/info?symbol=X%23y&timezoneOffset=-300&withExDividends=true"},
      {history_url(b, 1772427600000, -5),
       "http://h:1/api/orders/historyToOrders?from=1772427600000&to=-5"},
      {locate_issue_url(b, "ACC1", "GME", 500),
       "http://h:1/api/shortlocate/issue?accountId=ACC1&symbol=GME&quantity=500"},
      {locate_issue_url(b, "", "G?x=1", -1),
       "http://h:1/api/shortlocate/issue?accountId=&symbol=G%3Fx%3D1&quantity=-1"},
      {locate_accept_url(b, "ACC1", "SL-9"),
       "http://h:1/api/shortlocate/accept?accountId=ACC1&shortLocateOrderId=SL-9"},
      {locate_decline_url(b, "A B", "L+1"),
       "http://h:1/api/shortlocate/decline?accountId=A%20B&locateId=L%2B1"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(SearchReply, ReadsHitsInOrder) {
  // The id may be a number, a string, null or an object, and is always read into text. Unknown
  // members such as "extra" and "other" are ignored.
  auto hits = read_search_reply(
      R"({"root":{"suggests":[{"id":42,"name":"AAPL","description":"Apple Inc","type":"STOCK",)"
      R"("exchange":"NASDAQ","tickSize":0.01,"extra":[1]},{"id":"X1","name":"SPY"},)"
      R"({"id":null,"tickSize":null},{"id":{"b":1,"a":2}}]},"other":true})");
  ASSERT_TRUE(hits.has_value()) << hits.error().display();
  ASSERT_EQ(hits->size(), 4u);
  SymbolSuggest first;
  first.id = "42";
  first.name = "AAPL";
  first.description = "Apple Inc";
  first.type = "STOCK";
  first.exchange = "NASDAQ";
  first.tickSize = 0.01;
  EXPECT_EQ((*hits)[0], first);
  EXPECT_EQ((*hits)[1].id, "X1");
  EXPECT_EQ((*hits)[1].name, "SPY");
  EXPECT_EQ((*hits)[1].tickSize, std::nullopt);
  // Null id and null tickSize count as absent, so this hit equals an empty SymbolSuggest.
  EXPECT_EQ((*hits)[2], SymbolSuggest{});
  // An object id is written as compact JSON with its keys sorted, so {"b":1,"a":2} becomes
  // {"a":2,"b":1}.
  EXPECT_EQ((*hits)[3].id, R"({"a":2,"b":1})");
}

// A missing or null root, and a missing, null or empty suggests list, all yield an empty list.
// Text that is not JSON, a suggests object, a wrongly typed member, a duplicated key or a bare
// string all fail with an Io error. Its detail starts with "Failed to read JSON: ".
TEST(SearchReply, EmptyShapesAndFailures) {
  for (const char* empty : {R"({})", R"({"root":{}})", R"({"root":null})",
                            R"({"root":{"suggests":null}})", R"({"root":{"suggests":[]}})"}) {
    auto hits = read_search_reply(empty);
    ASSERT_TRUE(hits.has_value()) << empty << ": " << hits.error().display();
    EXPECT_TRUE(hits->empty()) << empty;
  }
  for (const char* bad :
       {"not json", R"({"root":{"suggests":{}}})", R"({"root":{"suggests":[{"name":5}]}})",
        R"({"root":{"suggests":[{"name":"A","name":"B"}]}})", R"("text")",
        R"({"root":{},"root":{}})"}) {
    auto hits = read_search_reply(bad);
    ASSERT_FALSE(hits.has_value()) << bad;
    EXPECT_EQ(hits.error().kind(), Error::Kind::Io) << bad;
    EXPECT_TRUE(hits.error().detail().starts_with("Failed to read JSON: "))
        << hits.error().detail();
  }
}

TEST(InstrumentReply, ReadsTheRecordOrFailsWithIo) {
  auto instrument = read_instrument_reply(
      R"({"id":"17","symbol":"AAPL","description":"Apple","type":"STOCK","currency":"USD",)"
      R"("precision":2,"lotSize":1,"open":true})");
  ASSERT_TRUE(instrument.has_value()) << instrument.error().display();
  EXPECT_EQ(instrument->symbol, "AAPL");
  EXPECT_EQ(instrument->precision, 2);
  EXPECT_EQ(instrument->open, true);

  auto bad = read_instrument_reply("<html>");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().kind(), Error::Kind::Io);
  EXPECT_TRUE(bad.error().detail().starts_with("Failed to read JSON: "));
  // A member of the wrong type fails the whole record, not just that member.
  auto wrong = read_instrument_reply(R"({"symbol":5})");
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(wrong.error().kind(), Error::Kind::Io);
}

// Figures are written only when resultingBP is a number, with two decimals. estimatedBPEffect gets
// four decimals and becomes 0 when missing or not a number. PDT is true only for a JSON boolean
// true. In any other case the raw body is echoed, cut to 500 characters, so the 600-character body
// shows only 500.
TEST(PreCheckLine, FiguresOrTheBody) {
  const std::string long_body(600, 'x');
  struct Case {
    std::string body;
    std::string line;
  };
  const Case cases[] = {
      {R"({"resultingBP":12345.678,"estimatedBPEffect":-1.23456,"metrics":{"potentialDayTrader":true}})",
       "[order] pre-check: resultingBP=12345.68, estimatedBPEffect=-1.2346, PDT=true"},
      {R"({"resultingBP":100})",
       "[order] pre-check: resultingBP=100.00, estimatedBPEffect=0.0000, PDT=false"},
      {R"({"resultingBP":-2.5,"estimatedBPEffect":"7","metrics":{"potentialDayTrader":"true"}})",
       "[order] pre-check: resultingBP=-2.50, estimatedBPEffect=0.0000, PDT=false"},
      {R"({"resultingBP":1,"estimatedBPEffect":3,"metrics":{"potentialDayTrader":false}})",
       "[order] pre-check: resultingBP=1.00, estimatedBPEffect=3.0000, PDT=false"},
      {R"({"resultingBP":"100"})", R"([order] pre-check response: {"resultingBP":"100"})"},
      {R"({"resultingBP":null})", R"([order] pre-check response: {"resultingBP":null})"},
      {"[1,2]", "[order] pre-check response: [1,2]"},
      {"Service unavailable", "[order] pre-check response: Service unavailable"},
      {"", "[order] pre-check response: "},
      {long_body, "[order] pre-check response: " + std::string(500, 'x')},
  };
  for (const auto& c : cases) EXPECT_EQ(precheck_reply_line(c.body), c.line) << c.body;
}

// Counting goes by UTF-8 code points, so a multibyte sequence is never split. Two é's take four
// bytes, and 'a' plus a three-byte sign takes four.
TEST(FirstChars, CountsCodePointsNotBytes) {
  EXPECT_EQ(first_chars("abc", 5), "abc");
  EXPECT_EQ(first_chars("abc", 2), "ab");
  EXPECT_EQ(first_chars("\xC3\xA9\xC3\xA9\xC3\xA9", 2), "\xC3\xA9\xC3\xA9");
  EXPECT_EQ(first_chars("a\xE2\x82\xAC"
                        "b",
                        2),
            "a\xE2\x82\xAC");
  // A limit of 0 gives an empty string, whatever the input.
  EXPECT_EQ(first_chars("", 0), "");
  EXPECT_EQ(first_chars("abc", 0), "");
}

}  // namespace
}  // namespace halcyx::dxtrade
