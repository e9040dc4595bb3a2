// The shared records: reading them from server JSON, writing an Order, and the time text.
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "json.hpp"
#include "types.hpp"

namespace {

using halcyx::AccountMetrics;
using halcyx::Instrument;
using halcyx::Order;
using halcyx::OrderLeg;
using halcyx::Position;
using halcyx::PositionKey;
using halcyx::json::parse_as;
using halcyx::json::Value;

template <class T>
T read_ok(const std::string& text) {
  // On failure this records a non-fatal error with the message and returns a default T, so the
  // calling test keeps running.
  auto got = parse_as<T>(text);
  EXPECT_TRUE(got.has_value()) << text << ": " << (got ? "" : got.error().message);
  return got ? *got : T{};
}

template <class T>
std::string read_error(const std::string& text) {
  // On an unexpected success it returns an empty string, so the caller's comparison with the
  // expected message also fails.
  auto got = parse_as<T>(text);
  EXPECT_FALSE(got.has_value()) << text;
  return got ? std::string() : got.error().message;
}

TEST(OrderRecord, IdsReadAsTextWhateverTheirJsonType) {
  struct Case {
    const char* json;
    std::optional<std::string> orderId;
  };
  // A number such as 1234567 becomes "1234567", true becomes "true", and an object is re-rendered
  // with its keys sorted. Both null and a missing key leave the id empty.
  const Case cases[] = {
      {R"({"orderId":1234567})", "1234567"}, {R"({"orderId":"1234567"})", "1234567"},
      {R"({"orderId":"A-1"})", "A-1"},       {R"({"orderId":true})", "true"},
      {R"({"orderId":1.5})", "1.5"},         {R"({"orderId":{"b":2,"a":1}})", R"({"a":1,"b":2})"},
      {R"({"orderId":null})", std::nullopt}, {R"({})", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    EXPECT_EQ(read_ok<Order>(c.json).orderId, c.orderId);
  }
  // orderChainId is read as text in the same way, so 987 becomes "987".
  EXPECT_EQ(read_ok<Order>(R"({"orderChainId":987})").orderChainId, "987");
}

TEST(OrderRecord, NumbersAreLenient) {
  struct Case {
    const char* quantity;
    std::optional<double> expected;
  };
  // Lenient numbers never fail: strings, even "12", objects, arrays, booleans and null all leave
  // the field empty.
  const Case cases[] = {
      {"12", 12.0},
      {"12.5", 12.5},
      {R"("NaN")", std::nullopt},
      {R"("12")", std::nullopt},
      {"{}", std::nullopt},
      {"[]", std::nullopt},
      {"false", std::nullopt},
      {"null", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.quantity);
    const std::string q = c.quantity;
    // Each case puts the same value into three places; for q = "12" the text is
    // {"quantity":12,"limitPrice":12,"legs":[{"price":12}]}.
    const auto order = read_ok<Order>(R"({"quantity":)" + q + R"(,"limitPrice":)" + q +
                                      R"(,"legs":[{"price":)" + q + "}]}");
    EXPECT_EQ(order.quantity, c.expected);
    EXPECT_EQ(order.limitPrice, c.expected);
    ASSERT_TRUE(order.legs.has_value());
    ASSERT_EQ(order.legs->size(), 1u);
    EXPECT_EQ(order.legs->front().price, c.expected);
  }
}

TEST(OrderRecord, OtherFieldsAreStrict) {
  // Outside the lenient fields, a wrong JSON type fails the whole read, for example 1.5 for the
  // 64-bit version, or digit text for createdTime.
  EXPECT_EQ(read_error<Order>(R"({"version":1.5})"),
            "invalid type: floating point `1.5`, expected i64");
  EXPECT_EQ(read_error<Order>(R"({"finalStatus":"true"})"),
            "invalid type: string \"true\", expected a boolean");
  EXPECT_EQ(read_error<Order>(R"({"status":7})"), "invalid type: integer `7`, expected a string");
  // An object is called "map" in type messages.
  EXPECT_EQ(read_error<Order>(R"({"legs":{}})"), "invalid type: map, expected a sequence");
  EXPECT_EQ(read_error<Order>(R"({"legs":[{"instrument":1}]})"),
            "invalid type: integer `1`, expected a string");
  EXPECT_EQ(read_error<Order>(R"({"createdTime":"1700000000000"})"),
            "invalid type: string \"1700000000000\", expected i64");
}

TEST(OrderRecord, UnknownKeysAreIgnoredAndRepeatedKeysFail) {
  const auto order = read_ok<Order>(R"({"status":"WORKING","newServerField":[1,2],"side":"BUY"})");
  EXPECT_EQ(order.status, "WORKING");
  EXPECT_EQ(order.side, "BUY");
  EXPECT_EQ(read_error<Order>(R"({"status":"WORKING","status":"FILLED"})"),
            "duplicate field `status`");
  // The lenient readers refuse repeats all the same.
  EXPECT_EQ(read_error<Order>(R"({"orderId":1,"orderId":2})"), "duplicate field `orderId`");
  // The duplicate check also applies to the records nested inside legs.
  EXPECT_EQ(read_error<Order>(R"({"legs":[{"price":1,"price":2}]})"), "duplicate field `price`");
}

TEST(OrderRecord, ReadsAFullServerOrder) {
  // The leg's averagePrice "NaN" is a string, so the lenient reader leaves it empty instead of
  // failing.
  const auto order = read_ok<Order>(R"({
    "account":"default:A1","orderId":1001,"orderCode":"OC-1","version":3,
    "clientOrderId":"cli-9","actionCode":"NEW","legCount":1,"type":"LIMIT","instrument":"AAPL",
    "status":"WORKING","finalStatus":false,"side":"BUY","tif":"DAY",
    "legs":[{"instrument":"AAPL","positionEffect":"OPEN","price":187.5,"legRatio":1,
             "quantity":100,"filledQuantity":0,"remainingQuantity":100,"averagePrice":"NaN"}],
    "issueTime":"2024-01-02T14:30:00Z","transactionTime":null,"orderChainId":"77",
    "quantity":100,"limitPrice":187.5,"averagePrice":null,"filledQuantity":0,
    "remainingQuantity":100,"rejectReason":null,"timeInForce":"DAY",
    "instruments":{"AAPL":{"id":42}},"createdTime":1704205800000,"modifiedTime":1704205800001,
    "lastFillTime":null})");
  Order expected;
  expected.account = "default:A1";
  expected.orderId = "1001";
  expected.orderCode = "OC-1";
  expected.version = 3;
  expected.clientOrderId = "cli-9";
  expected.actionCode = "NEW";
  expected.legCount = 1;
  expected.type = "LIMIT";
  expected.instrument = "AAPL";
  expected.status = "WORKING";
  expected.finalStatus = false;
  expected.side = "BUY";
  expected.tif = "DAY";
  expected.legs =
      std::vector<OrderLeg>{OrderLeg{"AAPL", "OPEN", 187.5, 1.0, 100.0, 0.0, 100.0, std::nullopt}};
  expected.issueTime = "2024-01-02T14:30:00Z";
  expected.orderChainId = "77";
  expected.quantity = 100.0;
  expected.limitPrice = 187.5;
  expected.filledQuantity = 0.0;
  expected.remainingQuantity = 100.0;
  expected.timeInForce = "DAY";
  // instruments is kept as generic JSON, so any server shape passes through.
  expected.instruments = Value::parse(R"({"AAPL":{"id":42}})");
  expected.createdTime = 1704205800000;
  expected.modifiedTime = 1704205800001;
  EXPECT_EQ(order, expected);
}

TEST(PositionRecord, NumbersArePlainAndTheKeyIdIsLenient) {
  // Here only instrumentId is lenient (42 becomes "42"). time and modifiedTime are generic values
  // that keep their JSON type, a number and a string.
  const auto position = read_ok<Position>(R"({
    "uid":"p1","accountId":"A1","positionKey":{"instrumentId":42,"positionCode":"PC1"},
    "quantity":-50,"cost":-5000.5,"costBasis":100.01,"time":1704205800000,
    "modifiedTime":"2024-01-02T14:30:00Z","symbol":null})");
  EXPECT_EQ(position.positionKey, (PositionKey{"42", "PC1"}));
  EXPECT_EQ(position.quantity, -50.0);
  EXPECT_EQ(position.cost, -5000.5);
  EXPECT_EQ(position.time, Value(1704205800000));
  EXPECT_EQ(position.modifiedTime, Value("2024-01-02T14:30:00Z"));
  EXPECT_EQ(position.symbol, std::nullopt);

  EXPECT_EQ(read_error<Position>(R"({"quantity":"5"})"),
            "invalid type: string \"5\", expected f64");
  // Unlike an Order's numbers, a Position's numbers are strict, so the string "NaN" fails here
  // instead of becoming empty.
  EXPECT_EQ(read_error<Position>(R"({"stopLoss":"NaN"})"),
            "invalid type: string \"NaN\", expected f64");
  EXPECT_EQ(read_ok<PositionKey>(R"({"instrumentId":"X9"})").instrumentId, "X9");
}

TEST(InstrumentRecord, ReadsReferenceData) {
  const auto instrument = read_ok<Instrument>(R"({
    "id":7,"symbol":"MSFT","type":"STOCK","currency":"USD","currencyPrecision":2,
    "precision":-2,"pipsSize":0.01,"lotSize":1,"open":true,
    "additionalFields":{"borrowable":true,"exchange":"NASDAQ","tiers":[1,2]}})");
  EXPECT_EQ(instrument.id, "7");
  EXPECT_EQ(instrument.precision, -2);
  EXPECT_EQ(instrument.lotSize, 1.0);
  ASSERT_TRUE(instrument.additionalFields.has_value());
  EXPECT_EQ(instrument.additionalFields->at("exchange"), Value("NASDAQ"));
  EXPECT_EQ(instrument.additionalFields->at("tiers"), Value::parse("[1,2]"));

  // 2147483648 is one past the largest 32-bit signed value, so it fails as an invalid value. 2.0
  // is a float and fails as an invalid type.
  EXPECT_EQ(read_error<Instrument>(R"({"precision":2147483648})"),
            "invalid value: integer `2147483648`, expected i32");
  EXPECT_EQ(read_error<Instrument>(R"({"precision":2.0})"),
            "invalid type: floating point `2.0`, expected i32");
  // additionalFields must be a JSON object; an array fails with "sequence".
  EXPECT_EQ(read_error<Instrument>(R"({"additionalFields":[]})"),
            "invalid type: sequence, expected a map");
}

TEST(AccountMetricsRecord, ReadsPlainNumbers) {
  const auto metrics =
      read_ok<AccountMetrics>(R"({"equity":1000,"openPl":-2.5,"stockBuyingPower":null})");
  EXPECT_EQ(metrics.equity, 1000.0);
  EXPECT_EQ(metrics.openPl, -2.5);
  EXPECT_EQ(metrics.stockBuyingPower, std::nullopt);
  EXPECT_EQ(read_error<AccountMetrics>(R"({"equity":"1000"})"),
            "invalid type: string \"1000\", expected f64");
}

TEST(AccountRecord, PaperOnlyWhenTheBrokerSaysSo) {
  // paperMoney is unset at first, and an unset flag counts as not paper. Only an explicit true
  // makes the account paper.
  halcyx::Account account{"A1"};
  EXPECT_FALSE(account.is_paper());
  account.paperMoney = false;
  EXPECT_FALSE(account.is_paper());
  account.paperMoney = true;
  EXPECT_TRUE(account.is_paper());
}

TEST(ShortLocateStatus, TextFormIsTheName) {
  using halcyx::ShortLocateStatus;
  EXPECT_EQ(halcyx::to_string(ShortLocateStatus::Pending), "Pending");
  EXPECT_EQ(halcyx::to_string(ShortLocateStatus::Quoted), "Quoted");
  EXPECT_EQ(halcyx::to_string(ShortLocateStatus::Accepted), "Accepted");
  EXPECT_EQ(halcyx::to_string(ShortLocateStatus::Declined), "Declined");
  EXPECT_EQ(halcyx::to_string(ShortLocateStatus::Expired), "Expired");
  EXPECT_EQ(halcyx::to_string(ShortLocateStatus::Failed), "Failed");
}

// ---- writing an Order ----

constexpr const char* kEmptyOrderJson =
    R"({"account":null,"orderId":null,"orderCode":null,"version":null,"clientOrderId":null,)"
    R"("actionCode":null,"legCount":null,"type":null,"instrument":null,"status":null,)"
    R"("finalStatus":null,"side":null,"tif":null,"legs":null,"issueTime":null,)"
    R"("transactionTime":null,"orderChainId":null,"quantity":null,"limitPrice":null,)"
    R"("averagePrice":null,"filledQuantity":null,"remainingQuantity":null,"rejectReason":null,)"
    R"("timeInForce":null,"instruments":null,"createdTime":null,"modifiedTime":null,)"
    R"("lastFillTime":null})";

TEST(OrderWriter, WritesEveryFieldInDeclarationOrderWithNulls) {
  // -1 as the second argument gives the compact single-line form; 2 gives two-space indentation,
  // as in the indented test.
  EXPECT_EQ(halcyx::write_order(Order{}, -1), kEmptyOrderJson);
}

TEST(OrderWriter, WritesValuesWithTheirJsonTypes) {
  Order order;
  order.account = "A1";
  order.orderId = "123";
  order.version = 4;
  order.finalStatus = true;
  order.quantity = 5;
  order.averagePrice = 187.25;
  order.filledQuantity = 0.1 + 0.2;
  order.remainingQuantity = std::numeric_limits<double>::quiet_NaN();
  order.limitPrice = std::nullopt;
  order.legs = std::vector<OrderLeg>{OrderLeg{.instrument = "AAPL",
                                              .price = std::numeric_limits<double>::infinity(),
                                              .legRatio = 1,
                                              .quantity = -2.5}};
  order.instruments = Value::parse(R"({"zeta":{"b":[3,{"y":1,"x":2}],"a":null},"alpha":1})");
  order.createdTime = 1704205800000;

  // Integers stay integers (version 4), while doubles always carry a fraction (5 becomes 5.0). NaN
  // and infinity are written as null. 0.1 + 0.2 prints with every digit it needs. instruments keys
  // are sorted at every level, while arrays keep their order.
  const std::string text = halcyx::write_order(order, -1);
  EXPECT_EQ(text,
            R"({"account":"A1","orderId":"123","orderCode":null,"version":4,)"
            R"("clientOrderId":null,"actionCode":null,"legCount":null,"type":null,)"
            R"("instrument":null,"status":null,"finalStatus":true,"side":null,"tif":null,)"
            R"("legs":[{"instrument":"AAPL","positionEffect":null,"price":null,"legRatio":1.0,)"
            R"("quantity":-2.5,"filledQuantity":null,"remainingQuantity":null,)"
            R"("averagePrice":null}],"issueTime":null,"transactionTime":null,)"
            R"("orderChainId":null,"quantity":5.0,"limitPrice":null,"averagePrice":187.25,)"
            R"("filledQuantity":0.30000000000000004,"remainingQuantity":null,)"
            R"("rejectReason":null,"timeInForce":null,)"
            R"("instruments":{"alpha":1,"zeta":{"a":null,"b":[3,{"x":2,"y":1}]}},)"
            R"("createdTime":1704205800000,"modifiedTime":null,"lastFillTime":null})");
}

TEST(OrderWriter, RawInstrumentsFromTheServerComeOutInAscendingKeyOrder) {
  // The orderId read from the number 5 is written back as the string "5".
  const auto order = read_ok<Order>(R"({"orderId":5,"instruments":{"b":2,"a":{"d":1,"c":0}}})");
  const std::string text = halcyx::write_order(order, -1);
  EXPECT_NE(text.find(R"("orderId":"5")"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("instruments":{"a":{"c":0,"d":1},"b":2})"), std::string::npos) << text;
}

TEST(OrderWriter, IndentedFormKeepsTheOrder) {
  Order order;
  order.quantity = 1;
  const std::string text = halcyx::write_order(order, 2);
  // rfind with position 0 can only match at the start, so a result of 0 is a prefix check.
  EXPECT_EQ(text.rfind("{\n  \"account\": null,\n  \"orderId\": null,", 0), 0u) << text;
  EXPECT_NE(text.find("\n  \"quantity\": 1.0,\n"), std::string::npos) << text;
  // The last field closes the object with no trailing comma.
  EXPECT_TRUE(text.ends_with(",\n  \"lastFillTime\": null\n}")) << text;
}

// ---- time text ----

TEST(EpochMsToIso, FormatsUtcSecondsAndRefusesOutOfRange) {
  struct Case {
    std::int64_t ms;
    const char* expected;
  };
  // Milliseconds are dropped by flooring. -1 and -1000 both fall in the second before the epoch,
  // -1001 in the one before that, and 1999 in second 1. One millisecond past either bound shown,
  // or either 64-bit extreme, gives empty text.
  const Case cases[] = {
      {0, "1970-01-01T00:00:00Z"},
      {1999, "1970-01-01T00:00:01Z"},
      {-1, "1969-12-31T23:59:59Z"},
      {-1000, "1969-12-31T23:59:59Z"},
      {-1001, "1969-12-31T23:59:58Z"},
      {951782400000, "2000-02-29T00:00:00Z"},
      {1704205800123, "2024-01-02T14:30:00Z"},
      {253402300799999, "9999-12-31T23:59:59Z"},
      {-62167219200000, "0000-01-01T00:00:00Z"},
      {253402300800000, ""},
      {-62167219200001, ""},
      {std::numeric_limits<std::int64_t>::max(), ""},
      {std::numeric_limits<std::int64_t>::min(), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ms);
    EXPECT_EQ(halcyx::epoch_ms_to_iso(c.ms), c.expected);
  }
}

}  // namespace
