/*
 * These tests check the JSON writers for records and for link state. Every declared field is
 * written in declaration order, with absent values as null. Whole numbers held as doubles keep a
 * fraction, NaN becomes null, and nested generic objects come out with their keys sorted
 * ascending. Times are written in UTC with milliseconds.
 */
#include "record_json.hpp"

#include <gtest/gtest.h>

namespace halcyx {
namespace {

TEST(RecordJson, FieldsInDeclarationOrderAbsentAsNullWholeNumbersKeepAFraction) {
  // bidSize is NaN, and it is written as null just like the fields that were never set.
  const PriceQuote quote{.bid = 190.5, .ask = 191.0, .time = 1765618200000, .symbol = "AAPL",
                         .bidSize = std::nan(""), .delayed = false};
  EXPECT_EQ(dump_line(quote_to_json(quote)),
            R"({"bid":190.5,"ask":191.0,"last":null,"time":1765618200000,"volume":null,)"
            R"("symbol":"AAPL","bidSize":null,"askSize":null,"lastSize":null,"prevClose":null,)"
            R"("delayed":false})");
  const Account account{.id = "U1", .tradeAssetTypes = std::vector<std::string>{"STOCK"},
                        .paperMoney = true};
  EXPECT_EQ(dump_line(account_to_json(account)),
            R"({"id":"U1","accountCode":null,"cashType":null,"tradeAssetTypes":["STOCK"],)"
            R"("currency":null,"paperMoney":true})");
  const Position position{.positionKey = PositionKey{.positionCode = "p1"}, .quantity = 10.0,
                          .time = json::Value{{"z", 1}, {"a", 2}}, .symbol = "AAPL"};
  EXPECT_EQ(dump_line(position_to_json(position)),
            R"({"uid":null,"accountId":null,"positionKey":{"instrumentId":null,"positionCode":"p1"},)"
            R"("quantity":10.0,"cost":null,"costBasis":null,"openCost":null,"marginRate":null,)"
            R"("time":{"a":2,"z":1},"modifiedTime":null,"userLogin":null,"takeProfit":null,)"
            R"("stopLoss":null,"symbol":"AAPL"})");
  Instrument instrument{.symbol = "AAPL", .priceIncrement = 0.01};
  instrument.additionalFields = std::map<std::string, json::Value>{{"b", 1}, {"a", "x"}};
  const std::string text = dump_line(instrument_to_json(instrument));
  EXPECT_NE(text.find(R"("priceIncrement":0.01,)"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("additionalFields":{"a":"x","b":1})"), std::string::npos) << text;
}

TEST(RecordJson, TimesCarryMillisecondsInUtc) {
  EXPECT_EQ(epoch_ms_to_iso_ms(1765618200123), "2025-12-13T09:30:00.123Z");
  EXPECT_EQ(epoch_ms_to_iso_ms(0), "1970-01-01T00:00:00.000Z");
  // One millisecond before the epoch falls back into the previous second and reads .999.
  EXPECT_EQ(epoch_ms_to_iso_ms(-1), "1969-12-31T23:59:59.999Z");
}

TEST(RecordJson, LinkNamesAttemptAndNextTryOnlyWhileReconnecting) {
  const event::LinkState up{};
  EXPECT_EQ(dump_line(link_to_json(up, 0)),
            R"({"state":"up","since":"1970-01-01T00:00:00.000Z","attempt":null,"nextTry":null,)"
            R"("reason":null})");
  const event::LinkState again{.status = event::LinkStatus::reconnecting, .attempt = 2,
                               .nextTryMs = 1500, .reason = "connection reset"};
  // since is 1000 ms and nextTryMs is 1500, written as 1.5 s after the epoch. nextTryMs is
  // therefore formatted as a time in its own right, not added to since.
  EXPECT_EQ(dump_line(link_to_json(again, 1000)),
            R"({"state":"reconnecting","since":"1970-01-01T00:00:01.000Z","attempt":2,)"
            R"("nextTry":"1970-01-01T00:00:01.500Z","reason":"connection reset"})");
}

}  // namespace
}  // namespace halcyx
