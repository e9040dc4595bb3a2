// Short-locate push types: destinations, the locate desk's orders and the four update types.
#include <string>

#include <gtest/gtest.h>

#include "wire_support.hpp"

namespace halcyx::dxtrade {
namespace {

using testing::decode_message;
using testing::without_got;

// A fixed clock in milliseconds; kNowText is the text the decoder is expected to write wherever it
// falls back to the clock.
constexpr std::int64_t kNow = 1700000000000;
constexpr const char* kNowText = "2023-11-14T22:13:20Z";

// Every test here runs with the clock overridden to kNow, and TearDown clears the override so
// tests outside this fixture see the real clock.
class ShortLocate : public ::testing::Test {
 protected:
  void SetUp() override { set_clock_override(kNow); }
  void TearDown() override { set_clock_override(std::nullopt); }
};

TEST_F(ShortLocate, Destinations) {
  // Destinations keep the order they arrive in ("B" before "A"), not sorted order.
  EXPECT_EQ(
      std::get<msg::ShortLocateDestinations>(
          decode_message("SHORT_LOCATE_DESTINATIONS", R"({"destinationCodes":["B","A"]})").message)
          .destinations,
      (std::vector<std::string>{"B", "A"}));
  // A body with no destinationCodes key reads as the default value, an empty list.
  EXPECT_EQ(std::get<msg::ShortLocateDestinations>(
                decode_message("SHORT_LOCATE_DESTINATIONS", "{}").message),
            msg::ShortLocateDestinations{});
  const auto bad = decode_message("SHORT_LOCATE_DESTINATIONS", R"({"destinationCodes":[1]})");
  EXPECT_EQ(without_got(bad.err),
            "[ws] Failed to parse SHORT_LOCATE_DESTINATIONS body: invalid type: integer `1`, "
            "expected a string\n");
}

// Wraps the comma-separated elements in one array body; if decoding fails, std::get throws
// bad_variant_access, which gtest reports as an error in the calling test.
std::vector<ShortLocateRequest> orders_of(const std::string& elements) {
  const auto d = decode_message("SHORT_LOCATE_ORDER", "[" + elements + "]");
  return std::get<msg::ShortLocateOrders>(d.message).requests;
}

TEST_F(ShortLocate, OrderBuildsTheRequest) {
  const auto requests = orders_of(R"(
      {"orderId":42,"accountId":"A","accountCode":"C","createdTime":1704164645000,
       "state":"LOCATE_OFFER_RECEIVED","symbol":"GME","requestedQuantity":500,
       "offerQuantity":100,"filledQuantity":0,"offerPrice":0.05,"fillPrice":0,
       "totalPrice":5.5,"provider":"LOC1","expiresIn":1704168245000,"rejectReason":null},
      {"orderId":-7,"offerQuantity":0,"offerPrice":9,"expiresIn":1704168245000})");
  ASSERT_EQ(requests.size(), 2u);
  // orderId 42 becomes the text "42", createdTime 1704164645000 becomes "2024-01-02T03:04:05Z",
  // expiresIn one hour later becomes the quote's "04:04:05" expiry, and requestedQuantity 500, not
  // offerQuantity 100, is the request's quantity.
  EXPECT_EQ(requests[0],
            (ShortLocateRequest{"42", "GME", "LOC1", "2024-01-02T03:04:05Z",
                                ShortLocateQuote{"2024-01-02T04:04:05Z", 100, 0.05, 5.5}, 500,
                                ShortLocateStatus::Quoted}));
  // No offer quantity: no quote; no created time: the clock's time.
  EXPECT_EQ(requests[1], (ShortLocateRequest{"-7", "", "", kNowText, std::nullopt, 0,
                                             ShortLocateStatus::Pending}));
  // An offer without an expiry has an empty expiry text; createdTime 0 means unknown.
  const auto offer = orders_of(R"({"orderId":1,"offerQuantity":100,"createdTime":0})");
  // offerQuantity alone is enough for a quote; the missing price and total read as 0.0.
  EXPECT_EQ(offer[0].quote, (ShortLocateQuote{"", 100, 0.0, 0.0}));
  // createdTime 0 falls back to the clock in orders, whereas the update test below expects 0 to
  // render as the epoch.
  EXPECT_EQ(offer[0].createdAt, kNowText);
}

TEST_F(ShortLocate, OrderStateWords) {
  // Words are matched case-sensitively: "expired" and the empty word fall to Pending, as do
  // CANCELLED and any word not listed.
  const std::pair<const char*, ShortLocateStatus> cases[] = {
      {"PRICE_INQUIRED", ShortLocateStatus::Pending},
      {"LOCATE_OFFER_RECEIVED", ShortLocateStatus::Quoted},
      {"LOCATE_OFFER_ACCEPTED", ShortLocateStatus::Accepted},
      {"LOCATE_FILLED", ShortLocateStatus::Accepted},
      {"REJECTED", ShortLocateStatus::Failed},
      {"EXPIRED", ShortLocateStatus::Expired},
      {"CANCELLED", ShortLocateStatus::Pending},
      {"expired", ShortLocateStatus::Pending},
      {"", ShortLocateStatus::Pending},
  };
  for (const auto& [state, status] : cases) {
    EXPECT_EQ(orders_of(std::string(R"({"orderId":1,"state":")") + state + "\"}")[0].status, status)
        << state;
  }
}

// Each failure is reported after a raw-body line; offerPrice null fails as "expected f64", so for
// this field null is not read as absent.
TEST_F(ShortLocate, OrderFailures) {
  const std::pair<const char*, const char*> cases[] = {
      {R"({"orderId":"42"})", "invalid type: string \"42\", expected i64"},
      {R"({"symbol":"A"})", "missing field `orderId`"},
      {R"({"orderId":1,"symbol":null})", "invalid type: null, expected a string"},
      {R"({"offerQuantity":"100","orderId":1})", "invalid type: string \"100\", expected i64"},
      {R"({"offerPrice":null,"orderId":1})", "invalid type: null, expected f64"},
  };
  for (const auto& [element, error] : cases) {
    const std::string body = std::string("[") + element + "]";
    const auto d = decode_message("SHORT_LOCATE_ORDER", body);
    EXPECT_TRUE(std::holds_alternative<msg::Unknown>(d.message)) << element;
    EXPECT_EQ(without_got(d.err), "[ws] SHORT_LOCATE_ORDER raw body: " + body +
                                      "\n[ws] Failed to parse SHORT_LOCATE_ORDER body: " + error +
                                      "\n");
  }
  // A body that is a single object, not an array of orders, does not decode to orders.
  const auto d = decode_message("SHORT_LOCATE_ORDER", R"({"orderId":1})");
  EXPECT_TRUE(std::holds_alternative<msg::Unknown>(d.message));
}

// Records a failure but returns a default request instead of throwing, so the caller's comparison
// still runs and reports the difference.
ShortLocateRequest update_of(const std::string& body, const char* type = "SHORT_LOCATE_UPDATE") {
  const auto d = decode_message(type, body);
  EXPECT_TRUE(std::holds_alternative<msg::ShortLocateUpdate>(d.message)) << d.err;
  if (!std::holds_alternative<msg::ShortLocateUpdate>(d.message)) return {};
  return std::get<msg::ShortLocateUpdate>(d.message).request;
}

TEST_F(ShortLocate, UpdateBuildsTheRequest) {
  struct Case {
    const char* name;
    std::string body;
    ShortLocateRequest expected;
  };
  // OnlyRequestId uses requestId as the id; IdBeforeRequestId shows id wins and createdTime 0
  // gives the epoch; the next case gives a total of 200 × 0.05 = 10.0; the next shows ratePerShare
  // 0.1 beating rate 0.2, totalCost 99 beating the product, and requestedQuantity 100 beating
  // quantity 7.
  const Case cases[] = {
      {"OnlyRequestId",
       R"({"requestId":"R1","status":"OFFER"})",
       {"R1", "", "", kNowText, std::nullopt, 0, ShortLocateStatus::Quoted}},
      {"IdBeforeRequestId",
       R"({"id":"I1","requestId":"R1","symbol":"GME","destination":"D","quantity":300,"createdTime":0})",
       {"I1", "GME", "D", "1970-01-01T00:00:00Z", std::nullopt, 300, ShortLocateStatus::Pending}},
      {"QuoteFromRateAndAvailable",
       R"({"id":"I","availableQuantity":200,"rate":0.05})",
       {"I", "", "", kNowText, ShortLocateQuote{"", 200, 0.05, 10.0}, 0,
        ShortLocateStatus::Pending}},
      {"RatePerShareAndTotalCostWin",
       R"({"id":"I","requestedQuantity":100,"quantity":7,"ratePerShare":0.1,"rate":0.2,"totalCost":99,"expirationTime":1704164645000})",
       {"I", "", "", kNowText, ShortLocateQuote{"2024-01-02T03:04:05Z", 100, 0.1, 99.0}, 100,
        ShortLocateStatus::Pending}},
      {"ExpiresAtAsReceived",
       R"({"id":"I","rate":0.5,"quantity":4,"expiresAt":"soon","expirationTime":1})",
       {"I", "", "", kNowText, ShortLocateQuote{"soon", 4, 0.5, 2.0}, 4,
        ShortLocateStatus::Pending}},
      {"ExpiryIgnoredWithoutQuote",
       R"({"id":"I","expiresAt":"soon","totalCost":5})",
       {"I", "", "", kNowText, std::nullopt, 0, ShortLocateStatus::Pending}},
  };
  for (const Case& c : cases) {
    // Tags any failure inside the loop with the case's name, since the cases share one EXPECT
    // line.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(update_of(c.body), c.expected);
  }
}

TEST_F(ShortLocate, UpdateStatusWordsAndTypes) {
  // Update status words are a separate table from order states: "Quoted" in the wrong case and the
  // order word LOCATE_FILLED both fall to Pending.
  const std::pair<const char*, ShortLocateStatus> cases[] = {
      {"PENDING", ShortLocateStatus::Pending},
      {"SUBMITTED", ShortLocateStatus::Pending},
      {"PROCESSING", ShortLocateStatus::Pending},
      {"QUOTED", ShortLocateStatus::Quoted},
      {"OFFER", ShortLocateStatus::Quoted},
      {"AVAILABLE", ShortLocateStatus::Quoted},
      {"ACCEPTED", ShortLocateStatus::Accepted},
      {"FILLED", ShortLocateStatus::Accepted},
      {"CONFIRMED", ShortLocateStatus::Accepted},
      {"DECLINED", ShortLocateStatus::Declined},
      {"REJECTED_BY_USER", ShortLocateStatus::Declined},
      {"EXPIRED", ShortLocateStatus::Expired},
      {"TIMEOUT", ShortLocateStatus::Expired},
      {"FAILED", ShortLocateStatus::Failed},
      {"REJECTED", ShortLocateStatus::Failed},
      {"ERROR", ShortLocateStatus::Failed},
      {"Quoted", ShortLocateStatus::Pending},
      {"LOCATE_FILLED", ShortLocateStatus::Pending},
  };
  for (const auto& [word, status] : cases) {
    EXPECT_EQ(update_of(std::string(R"({"id":"I","status":")") + word + "\"}").status, status)
        << word;
  }
  // The four type names all decode to the same ShortLocateUpdate, and each writes a raw-body line
  // to err even when it succeeds.
  for (const char* type : {"SHORT_LOCATE_UPDATE", "SHORT_LOCATE_QUOTE", "SHORT_LOCATE_STATUS",
                           "SHORT_LOCATE_REQUEST"}) {
    const auto d = decode_message(type, R"({"id":"I"})");
    EXPECT_EQ(std::get<msg::ShortLocateUpdate>(d.message).request.id, "I");
    EXPECT_EQ(without_got(d.err), std::string("[ws] ") + type + " raw body: {\"id\":\"I\"}\n");
  }
}

TEST_F(ShortLocate, UpdateFailures) {
  // With neither id nor requestId, the body parses but conversion fails, so the second line reads
  // "convert" rather than "parse".
  const auto no_id = decode_message("SHORT_LOCATE_QUOTE", R"({"symbol":"A","rate":1})");
  EXPECT_EQ(std::get<msg::Unknown>(no_id.message).type, "SHORT_LOCATE_QUOTE");
  // The raw-body line lists rate before symbol, not in the order the input gave them.
  EXPECT_EQ(without_got(no_id.err),
            "[ws] SHORT_LOCATE_QUOTE raw body: {\"rate\":1,\"symbol\":\"A\"}\n"
            "[ws] Failed to convert SHORT_LOCATE_QUOTE body to ShortLocateRequest\n");
  // A numeric id fails at the parse stage, before any conversion.
  const auto numeric_id = decode_message("SHORT_LOCATE_STATUS", R"({"id":5})");
  EXPECT_TRUE(std::holds_alternative<msg::Unknown>(numeric_id.message));
  EXPECT_EQ(without_got(numeric_id.err),
            "[ws] SHORT_LOCATE_STATUS raw body: {\"id\":5}\n"
            "[ws] Failed to parse SHORT_LOCATE_STATUS body: invalid type: integer `5`, "
            "expected a string\n");
  // A list holding an object is not accepted as an update body.
  const auto list = decode_message("SHORT_LOCATE_UPDATE", R"([{"id":"I"}])");
  EXPECT_TRUE(std::holds_alternative<msg::Unknown>(list.message));
}

}  // namespace
}  // namespace halcyx::dxtrade
