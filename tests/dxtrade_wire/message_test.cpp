// The account, order, position, instrument, settings, routing and MESSAGE push types.
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "wire_support.hpp"

namespace halcyx::dxtrade {
namespace {

using testing::decode_message;
using testing::without_got;

TEST(Accounts, ReadsCurrentAndAvailable) {
  // One account is an object with an unknown "other" key, which is ignored. The other is the
  // positional array form: id, code, paper flag.
  const auto d = decode_message("ACCOUNTS", R"({
      "currentAccount": {"id": 1234, "accountCode": "PAPER1", "paperMoney": true},
      "availableAccounts": [
        {"id": "A-1", "accountCode": "C1", "cashType": "MARGIN",
         "tradeAssetTypes": ["STOCK", "OPTION"], "currency": "USD", "other": 1},
        ["A-2", null, false]]})");
  const auto& body = std::get<msg::Accounts>(d.message).body;
  ASSERT_TRUE(body.currentAccount);
  // The id stays a JSON value, here the number 1234, and becomes text only in into_normalized.
  EXPECT_EQ(body.currentAccount->id, json::Value(1234));
  EXPECT_EQ(body.currentAccount->paperMoney, true);
  ASSERT_EQ(body.availableAccounts.size(), 2u);
  // The account fields are id, accountCode, paperMoney, cashType, tradeAssetTypes and currency, in
  // that order.
  EXPECT_EQ(body.availableAccounts[0],
            (DxTradeAccount{"A-1", "C1", std::nullopt, "MARGIN",
                            std::vector<std::string>{"STOCK", "OPTION"}, "USD"}));
  // The third element of the array form is the paper flag.
  EXPECT_EQ(body.availableAccounts[1].paperMoney, false);
  EXPECT_EQ(without_got(d.err), "");
}

TEST(Accounts, DefaultsAndFailures) {
  // An empty object gives a default body: no current account and no available ones.
  EXPECT_EQ(std::get<msg::Accounts>(decode_message("ACCOUNTS", "{}").message).body, AccountsBody{});
  // An account without an id fails the whole body, while a null id below is accepted as null.
  const auto missing_id =
      decode_message("ACCOUNTS", R"({"availableAccounts":[{"accountCode":"C"}]})");
  EXPECT_TRUE(std::holds_alternative<msg::Unknown>(missing_id.message));
  EXPECT_EQ(without_got(missing_id.err),
            "[ws] Failed to parse ACCOUNTS body: missing field `id`\n");
  const auto null_id = decode_message("ACCOUNTS", R"({"availableAccounts":[{"id":null}]})");
  EXPECT_EQ(std::get<msg::Accounts>(null_id.message).body.availableAccounts[0].id, nullptr);
}

TEST(AccountSwitched, TakesAStringAccountIdOnly) {
  struct Case {
    std::string body;
    std::string id;
  };
  // Only a string accountId counts. A number, a null body, an array or an empty object gives empty
  // text, and every case still writes the switch trace.
  for (const Case& c : {Case{R"({"accountId":"ACC2"})", "ACC2"}, Case{R"({"accountId":7})", ""},
                        Case{"null", ""}, Case{R"(["ACC2"])", ""}, Case{"{}", ""}}) {
    const auto d = decode_message("ACCOUNT_SWITCHED", c.body);
    EXPECT_EQ(std::get<msg::AccountSwitched>(d.message).accountId, c.id) << c.body;
    EXPECT_EQ(without_got(d.err), "[ws] ACCOUNT_SWITCHED to " + c.id + "\n");
  }
  // Without a body at all.
  const auto d = testing::decode(R"({"type":"ACCOUNT_SWITCHED"})");
  EXPECT_EQ(std::get<msg::AccountSwitched>(d.frame.messages.at(0)).accountId, "");
}

TEST(AccountMetrics, ReadsAllMetricsWithTheAccountIdText) {
  const auto d =
      decode_message("ACCOUNT_METRICS",
                     R"({"allMetrics":{"equity":1000.5,"openPl":-3,"dayNetPl":null}})", "12345");
  const auto& m = std::get<msg::AccountMetrics>(d.message);
  EXPECT_EQ(m.accountId, "12345");
  EXPECT_EQ(m.metrics.equity, 1000.5);
  EXPECT_EQ(m.metrics.openPl, -3.0);
  EXPECT_EQ(m.metrics.dayNetPl, std::nullopt);

  // With no metrics the message is an Unknown, and no failure is traced.
  for (const char* body : {"{}", R"({"allMetrics":null})"}) {
    const auto none = decode_message("ACCOUNT_METRICS", body);
    EXPECT_TRUE(std::holds_alternative<msg::Unknown>(none.message));
    EXPECT_EQ(without_got(none.err), "") << body;
  }
  // A metric given as a string fails the body.
  const auto bad = decode_message("ACCOUNT_METRICS", R"({"allMetrics":{"equity":"1"}})");
  EXPECT_TRUE(std::holds_alternative<msg::Unknown>(bad.message));
  EXPECT_EQ(
      without_got(bad.err),
      "[ws] Failed to parse ACCOUNT_METRICS body: invalid type: string \"1\", expected f64\n");
}

Order only_order(const testing::DecodedMessage& d) {
  const auto& orders = std::get<msg::Orders>(d.message).orders;
  // EXPECT rather than ASSERT, so an empty list returns a default Order and the caller's checks
  // still run and fail, instead of indexing past the end.
  EXPECT_EQ(orders.size(), 1u);
  return orders.empty() ? Order{} : orders[0];
}

TEST(Orders, CompletesWhatTheServerLeavesOut) {
  // The server leaves out side, instrument and the ISO times. The test checks that they are filled
  // in from quantity, the instruments map keys and the millisecond times.
  const auto d = decode_message("ORDERS", R"([{
      "orderId": 1234567, "quantity": -5, "timeInForce": "DAY",
      "instruments": {"MSFT": {"q": 1}, "AAPL": {"q": 2}, "aapl": {}},
      "createdTime": 1700000000000, "modifiedTime": 1700000005000, "lastFillTime": 1700000009999,
      "legs": [{"instrument": "AAPL", "quantity": "NaN", "price": 101.5}]}])",
                                R"("ACC1")");
  Order o = only_order(d);
  EXPECT_EQ(o.account, "ACC1");
  EXPECT_EQ(o.orderId, "1234567");
  EXPECT_EQ(o.instrument, "AAPL");  // smallest key in byte order
  // A negative quantity completes the side as SELL.
  EXPECT_EQ(o.side, "SELL");
  EXPECT_EQ(o.tif, "DAY");
  // createdTime is in milliseconds and becomes UTC text to the second: 1700000000000 gives
  // 2023-11-14T22:13:20Z.
  EXPECT_EQ(o.issueTime, "2023-11-14T22:13:20Z");
  EXPECT_EQ(o.transactionTime, "2023-11-14T22:13:29Z");  // lastFillTime before modifiedTime
  ASSERT_TRUE(o.legs);
  // A leg quantity of "NaN" in text is absent, not a number.
  EXPECT_EQ((*o.legs)[0].quantity, std::nullopt);
  EXPECT_EQ((*o.legs)[0].price, 101.5);
}

TEST(Orders, CompletionRules) {
  struct Case {
    const char* order;
    const char* account_id;
    std::function<void(const Order&)> check;
  };
  const Case cases[] = {
      {R"({"quantity":0})", "null",
       [](const Order& o) {
         // A quantity of zero counts as BUY.
         EXPECT_EQ(o.side, "BUY");
         // Each given field keeps its value, so nothing is filled in for it.
         EXPECT_EQ(o.account, std::nullopt);  // no account id text: account stays absent
         EXPECT_EQ(o.tif, std::nullopt);
         EXPECT_EQ(o.instrument, std::nullopt);
         EXPECT_EQ(o.issueTime, std::nullopt);
         EXPECT_EQ(o.transactionTime, std::nullopt);
       }},
      {R"({"account":"OWN","side":"BUY","quantity":-1,"tif":"GTC","timeInForce":"DAY",
           "instrument":"X","instruments":{"A":1},"issueTime":"t0","transactionTime":"t1",
           "createdTime":0,"lastFillTime":0})",
       "7",
       [](const Order& o) {
         // Fields the order gives outrank derived ones: its own account over the id text, tif over
         // timeInForce, instrument over instruments, and the given times over createdTime and
         // lastFillTime.
         EXPECT_EQ(o.account, "OWN");
         EXPECT_EQ(o.side, "BUY");
         // Given the contrasting input above, its own tif overrides the timeInForce field.
         EXPECT_EQ(o.tif, "GTC");
         EXPECT_EQ(o.instrument, "X");
         EXPECT_EQ(o.issueTime, "t0");
         EXPECT_EQ(o.transactionTime, "t1");
       }},
      {R"({"modifiedTime":-1,"instruments":{}})", "12345",
       [](const Order& o) {
         EXPECT_EQ(o.account, "12345");
         // -1 ms falls on the second before the epoch, so the time rounds down, not toward zero.
         EXPECT_EQ(o.transactionTime, "1969-12-31T23:59:59Z");
         // An empty instruments map gives no instrument, and a missing quantity gives no side.
         EXPECT_EQ(o.instrument, std::nullopt);
         EXPECT_EQ(o.side, std::nullopt);
       }},
      {R"({"instruments":["A"],"quantity":"5"})", "\"\"",
       [](const Order& o) {
         // An instruments array, not an object, gives no instrument. The account id text "\"\"" is
         // an empty string and leaves the account absent.
         EXPECT_EQ(o.instrument, std::nullopt);
         EXPECT_EQ(o.account, std::nullopt);
         EXPECT_EQ(o.side, std::nullopt);  // a quantity that is not a number is absent
       }},
      // Byte order: "z" (0x7A) sorts before "é" (0xC3 0xA9), and "Z" before "a".
      {R"({"instruments":{"é":1,"z":2,"a":3,"Z":4},"quantity":-0.0})", "null",
       [](const Order& o) {
         // "Z" (0x5A) is the smallest key by bytes.
         EXPECT_EQ(o.instrument, "Z");
         EXPECT_EQ(o.side, "BUY");  // -0 is "0 or more"
       }},
      {R"({"instruments":{"é":1,"z":2}})", "null",
       [](const Order& o) { EXPECT_EQ(o.instrument, "z"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.order);
    // Each order is wrapped in a one-element array, which is the ORDERS body form.
    c.check(only_order(decode_message("ORDERS", std::string("[") + c.order + "]", c.account_id)));
  }
}

TEST(Orders, TracesTheRawBodyAndFailures) {
  const auto ok = decode_message("ORDERS", R"([{"orderId":"x","b":2,"a":1}])");
  // The raw body trace prints the body with its keys sorted.
  EXPECT_EQ(without_got(ok.err), "[ws] ORDERS raw body: [{\"a\":1,\"b\":2,\"orderId\":\"x\"}]\n");

  // With no body, the raw trace shows null and parsing then fails, expecting a sequence.
  const auto no_body = testing::decode(R"({"type":"ORDERS"})");
  EXPECT_TRUE(std::holds_alternative<msg::Unknown>(no_body.frame.messages.at(0)));
  EXPECT_EQ(without_got(no_body.err),
            "[ws] ORDERS raw body: null\n"
            "[ws] Failed to parse ORDERS body: invalid type: null, expected a sequence\n");

  // A repeated key in an order fails the whole body.
  const auto duplicate = decode_message("ORDERS", R"([{"status":"WORKING","status":"FILLED"}])");
  EXPECT_TRUE(std::holds_alternative<msg::Unknown>(duplicate.message));
  EXPECT_NE(duplicate.err.find("[ws] Failed to parse ORDERS body: duplicate field `status`\n"),
            std::string::npos);
}

TEST(Positions, StrictNumbers) {
  // A numeric instrumentId becomes text. quantity reads as a number and time stays a JSON value.
  const auto d = decode_message(
      "POSITIONS",
      R"([{"uid":"P1","positionKey":{"instrumentId":42,"positionCode":"PC"},"quantity":-10,
           "time":1700000000000,"symbol":"AAPL"}])",
      R"("ACC1")");
  const auto& p = std::get<msg::Positions>(d.message);
  EXPECT_EQ(p.accountId, "ACC1");
  ASSERT_EQ(p.positions.size(), 1u);
  EXPECT_EQ(p.positions[0].positionKey->instrumentId, "42");
  EXPECT_EQ(p.positions[0].quantity, -10.0);
  EXPECT_EQ(p.positions[0].time, json::Value(1700000000000));

  // A quantity given as a string fails, after the raw body is traced.
  const auto bad = decode_message("POSITIONS", R"([{"quantity":"12"}])");
  EXPECT_TRUE(std::holds_alternative<msg::Unknown>(bad.message));
  EXPECT_EQ(without_got(bad.err),
            "[ws] POSITIONS raw body: [{\"quantity\":\"12\"}]\n"
            "[ws] Failed to parse POSITIONS body: invalid type: string \"12\", expected f64\n");
}

TEST(Instruments, ReadsListAndFails) {
  const auto d = decode_message(
      "INSTRUMENTS", R"([{"id":7,"symbol":"AAPL","precision":2,"additionalFields":{"k":[1]}}])");
  const auto& list = std::get<msg::Instruments>(d.message).instruments;
  ASSERT_EQ(list.size(), 1u);
  // A numeric instrument id becomes its decimal text.
  EXPECT_EQ(list[0].id, "7");
  EXPECT_EQ(list[0].precision, 2);
  // A single object, not a list, fails the body.
  const auto bad = decode_message("INSTRUMENTS", R"({"id":7})");
  EXPECT_EQ(without_got(bad.err),
            "[ws] Failed to parse INSTRUMENTS body: invalid type: map, expected a sequence\n");
}

TEST(DefaultRoutes, ReadsTheNestedMap) {
  const auto d = decode_message(
      "VEDA_DEFAULT_BROKERAGE_ROUTING",
      R"({"defaultRoutes":{"ACC2":{"STOCK":"R\"2"},"ACC1":{"STOCK":"ARCA","OPTION":"CBOE"}}})");
  // Routes map an account to asset types, and each asset type to a route.
  const auto& routes = std::get<msg::DefaultRoutes>(d.message).routes;
  EXPECT_EQ(routes.at("ACC1").at("OPTION"), "CBOE");
  // The trace lists the map with its keys sorted and the quote inside "R\"2" escaped.
  EXPECT_EQ(without_got(d.err),
            "[ws] DEFAULT_ROUTES: {\"ACC1\": {\"OPTION\": \"CBOE\", \"STOCK\": \"ARCA\"}, "
            "\"ACC2\": {\"STOCK\": \"R\\\"2\"}}\n");
  const auto missing = decode_message("VEDA_DEFAULT_BROKERAGE_ROUTING", "{}");
  // The routing failure trace names the type without the word "body".
  EXPECT_EQ(without_got(missing.err),
            "[ws] Failed to parse VEDA_DEFAULT_BROKERAGE_ROUTING: missing field `defaultRoutes`\n");
}

TEST(UserSettings, ReadsTextValuesOnly) {
  // Only string values are accepted as settings.
  const auto d = decode_message("USER_SETTINGS", R"({"settings":{"a":"1","b":"x"}})");
  EXPECT_EQ(std::get<msg::UserSettings>(d.message).settings,
            (std::map<std::string, std::string>{{"a", "1"}, {"b", "x"}}));
  // The trace gives only the number of keys, not their values.
  EXPECT_EQ(without_got(d.err), "[ws] USER_SETTINGS: 2 keys\n");
  // A numeric value fails the whole settings message.
  const auto numeric = decode_message("USER_SETTINGS", R"({"settings":{"a":"1","b":2}})");
  EXPECT_TRUE(std::holds_alternative<msg::Unknown>(numeric.message));
  EXPECT_EQ(without_got(numeric.err),
            "[ws] Failed to parse USER_SETTINGS: invalid type: integer `2`, expected a string\n");
}

std::string trade_log(const std::string& parameters, const char* category = "TRADE_LOG") {
  // Wraps the parameters in one MESSAGE entry of the given category. The parameters are spliced in
  // raw, so they may be any JSON.
  return std::string(R"({"messageCategory":")") + category + R"(","parametersTO":)" + parameters +
         "}";
}

TEST(OrderRejection, FirstQualifyingEntryWithAReasonWins) {
  struct Case {
    const char* name;
    std::string body;
    std::optional<msg::OrderRejected> expected;
  };
  // The first rejected entry has an empty reason and is skipped, so the second wins. A text
  // orderKey is used as the code, and otherwise orderCode is used. Another category, a status
  // other than REJECTED, parameters that are not an object, or a body that is not an array all
  // give an Unknown MESSAGE with no trace.
  const Case cases[] = {
      {"SecondHasReason",
       "[" + trade_log(R"({"orderStatus":"REJECTED","rejectReason":"","orderKey":"K0"})") + "," +
           trade_log(
               R"({"orderStatus":"REJECTED","rejectReason":"No funds","orderKey":"K1","orderCode":"C1","symbol":"AAPL"})") +
           "]",
       msg::OrderRejected{"K1", "AAPL", "No funds"}},
      {"OrderCodeWhenKeyNotText",
       "[" +
           trade_log(
               R"({"orderStatus":"REJECTED","rejectReason":"r","orderKey":5,"orderCode":"C1"})") +
           "]",
       msg::OrderRejected{"C1", "", "r"}},
      {"OtherCategory",
       "[" + trade_log(R"({"orderStatus":"REJECTED","rejectReason":"r"})", "NEWS") + "]",
       std::nullopt},
      {"NotRejected", "[" + trade_log(R"({"orderStatus":"FILLED","rejectReason":"r"})") + "]",
       std::nullopt},
      {"ParametersNotObject", "[" + trade_log("\"REJECTED\"") + ",1,null]", std::nullopt},
      {"NotAnArray", trade_log(R"({"orderStatus":"REJECTED","rejectReason":"r"})"), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto d = decode_message("MESSAGE", c.body);
    if (c.expected) {
      EXPECT_EQ(std::get<msg::OrderRejected>(d.message), *c.expected);
      // Each rejection writes this trace, with the symbol and reason taken from the result.
      EXPECT_EQ(without_got(d.err), "[ws] ORDER REJECTED: symbol=" + c.expected->symbol +
                                        " reason=" + c.expected->reason + "\n");
    } else {
      EXPECT_EQ(std::get<msg::Unknown>(d.message).type, "MESSAGE");
      EXPECT_EQ(without_got(d.err), "");
    }
  }
}

TEST(Dispatch, UnknownTypesKeepTypeAndBody) {
  // Types match exactly, so the lowercase form, a trailing space and the empty type all fall to
  // Unknown.
  for (const char* type : {"SOMETHING", "quote", "ORDERS ", ""}) {
    const auto d = decode_message(type, R"({"b":[1,{"z":1,"a":2}]})");
    const auto& u = std::get<msg::Unknown>(d.message);
    EXPECT_EQ(u.type, type);
    // The body compares equal to the same object written with its keys in another order.
    EXPECT_EQ(u.body, json::Value::parse(R"({"b":[1,{"a":2,"z":1}]})"));
    EXPECT_EQ(without_got(d.err), "");
  }
}

// Every trace of the dispatch but the rejection is a debug trace: with the switch off, decoding
// and mapping a message that would write one leaves standard error empty.
TEST(Traces, OnlyWrittenWithTheDebugSwitchOn) {
  struct Case {
    const char* type;
    const char* body;
  };
  // Each case writes some trace with debug on: a success trace, a failure trace, or, for NEWS, the
  // mapping's unhandled-message trace.
  const Case cases[] = {
      {"ACCOUNTS", R"({"availableAccounts":null})"},
      {"ACCOUNT_SWITCHED", R"({"accountId":"A"})"},
      {"ACCOUNT_METRICS", R"({"allMetrics":{"equity":"1"}})"},
      {"ORDERS", "[]"},
      {"ORDERS", "null"},
      {"POSITIONS", "[]"},
      {"POSITIONS", "{}"},
      {"QUOTE", "{}"},
      {"TRADE", "{}"},
      {"SUMMARY", "{}"},
      {"LADDER", "{}"},
      {"TIME_AND_SALE", "{}"},
      {"SHORT_LOCATE_DESTINATIONS", R"({"destinationCodes":null})"},
      {"SHORT_LOCATE_ORDER", "[]"},
      {"SHORT_LOCATE_ORDER", "[{}]"},
      {"SHORT_LOCATE_UPDATE", R"({"id":"I"})"},
      {"SHORT_LOCATE_REQUEST", R"({"id":1})"},
      {"SHORT_LOCATE_STATUS", "{}"},
      {"INSTRUMENTS", "{}"},
      {"VEDA_DEFAULT_BROKERAGE_ROUTING", R"({"defaultRoutes":{}})"},
      {"VEDA_DEFAULT_BROKERAGE_ROUTING", "{}"},
      {"USER_SETTINGS", R"({"settings":{}})"},
      {"USER_SETTINGS", "{}"},
      {"NEWS", "{}"},  // the mapping's "Unhandled message" trace
  };
  // Decodes a whole envelope and maps each message, capturing standard error around both steps.
  auto run = [](const Case& c, bool debug) {
    testing::DebugSwitch sw(debug);
    ::testing::internal::CaptureStderr();
    for (DxTradeMessage& m : parse_atmosphere_frame(testing::envelope(c.type, c.body)).messages) {
      (void)into_broker_events(std::move(m));
    }
    return ::testing::internal::GetCapturedStderr();
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.type) + " " + c.body);
    // without_got must leave something, so each case proves it writes more than the "Got message"
    // line.
    EXPECT_NE(without_got(run(c, true)), "");  // the case does write a trace
    EXPECT_EQ(run(c, false), "");
  }
}

TEST(ValueToString, PlainTextOfEachKind) {
  struct Case {
    const char* json;
    const char* text;
  };
  // null gives empty text and a string loses its quotes. Numbers keep their written form,
  // including 2.0, 1e20 and the largest unsigned 64-bit value. Arrays and objects come out as
  // compact JSON, with object keys sorted.
  for (const Case& c :
       {Case{"null", ""}, Case{"\"a b\"", "a b"}, Case{"12345", "12345"}, Case{"-7", "-7"},
        Case{"18446744073709551615", "18446744073709551615"}, Case{"1.5", "1.5"},
        Case{"2.0", "2.0"}, Case{"1e20", "1e20"}, Case{"true", "true"},
        Case{"[1,\"x\"]", "[1,\"x\"]"}, Case{"{\"b\":1,\"a\":null}", "{\"a\":null,\"b\":1}"}}) {
    const auto root = json::thread_parser().parse(c.json);
    ASSERT_TRUE(root) << c.json;
    EXPECT_EQ(value_to_string(*root), c.text) << c.json;
    // The same text must come from the thread parser's result and from a parsed Value.
    EXPECT_EQ(value_to_string(json::Value::parse(c.json)), c.text) << c.json;
  }
}

}  // namespace
}  // namespace halcyx::dxtrade
