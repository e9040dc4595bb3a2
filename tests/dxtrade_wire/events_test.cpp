// Decoded messages to broker events.
#include <string>

#include <gtest/gtest.h>

#include "wire_support.hpp"

namespace halcyx::dxtrade {
namespace {

using testing::decode_message;

// Runs a body through the decoder and then through the mapping, so each test checks both steps at
// once. The account id is the JSON text of the envelope's accountId. "null" stands for no account
// id, while texts such as "\"A1\"" or "9" are carried onto the event.
std::vector<BrokerEvent> events_of(const std::string& type, const std::string& body,
                                   const std::string& account_id = "null") {
  return into_broker_events(decode_message(type, body, account_id).message);
}

TEST(IntoNormalized, IdTextAndAbsentPaperFlag) {
  // A numeric id becomes its decimal text and an absent paper flag stays absent. The fields move
  // from the order (id, code, paper flag, cash type, asset types, currency) into the Account's
  // order, where the paper flag comes last.
  EXPECT_EQ(into_normalized(DxTradeAccount{1234, "C", std::nullopt, "CASH",
                                           std::vector<std::string>{"STOCK"}, "USD"}),
            (Account{"1234", "C", "CASH", std::vector<std::string>{"STOCK"}, "USD", std::nullopt}));
  // A paper flag of false is kept as false and is not turned into absent.
  EXPECT_EQ(into_normalized(DxTradeAccount{"A-1", {}, false, {}, {}, {}}).paperMoney, false);
  // A null id gives an empty id text.
  EXPECT_EQ(into_normalized(DxTradeAccount{nullptr, {}, {}, {}, {}, {}}).id, "");
  // A fractional id keeps its decimal form, so 1.5 gives "1.5".
  EXPECT_EQ(into_normalized(DxTradeAccount{1.5, {}, {}, {}, {}, {}}).id, "1.5");
}

TEST(IntoBrokerEvents, Accounts) {
  // One ACCOUNTS message yields exactly one Accounts event that holds the whole list, not one
  // event per account.
  const auto two = events_of("ACCOUNTS", R"({"availableAccounts":[{"id":1234},{"id":"B"}]})");
  ASSERT_EQ(two.size(), 1u);
  const auto& accounts = std::get<event::Accounts>(two[0]);
  ASSERT_EQ(accounts.accounts.size(), 2u);
  EXPECT_EQ(accounts.accounts[0].id, "1234");
  EXPECT_EQ(accounts.accounts[0].paperMoney, std::nullopt);
  EXPECT_EQ(accounts.accounts[1].id, "B");
  // A body with no currentAccount key leaves current absent.
  EXPECT_EQ(accounts.current, std::nullopt);
  // is_paper() is expected to be true when the body's paperMoney is true.
  const auto current = events_of("ACCOUNTS", R"({"currentAccount":{"id":"C","paperMoney":true}})");
  EXPECT_EQ(std::get<event::Accounts>(current[0]).current->id, "C");
  EXPECT_TRUE(std::get<event::Accounts>(current[0]).current->is_paper());
}

TEST(IntoBrokerEvents, OneEventKinds) {
  EXPECT_EQ(events_of("ACCOUNT_SWITCHED", R"({"accountId":"A2"})"),
            std::vector<BrokerEvent>{event::AccountSwitched{"A2"}});
  // The expected metrics carry only equity. The integer 5 in the body reads as 5.0.
  AccountMetrics metrics;
  metrics.equity = 5.0;
  // The account id text "9" is carried onto the event as it stands.
  EXPECT_EQ(events_of("ACCOUNT_METRICS", R"({"allMetrics":{"equity":5}})", "9"),
            std::vector<BrokerEvent>{(event::AccountMetrics{metrics, "9"})});
  // The quoted account id comes out without its quotes. A positive quantity completes the side as
  // BUY.
  const auto orders = events_of("ORDERS", R"([{"orderId":"1","quantity":2}])", R"("A1")");
  ASSERT_EQ(orders.size(), 1u);
  EXPECT_EQ(std::get<event::Orders>(orders[0]).accountId, "A1");
  EXPECT_EQ(std::get<event::Orders>(orders[0]).orders.at(0).side, "BUY");
  // Both positions arrive in a single Positions event.
  const auto positions = events_of("POSITIONS", R"([{"uid":"P"},{"uid":"Q"}])", R"("A1")");
  EXPECT_EQ(std::get<event::Positions>(positions.at(0)).positions.size(), 2u);
  EXPECT_EQ(std::get<event::Instruments>(events_of("INSTRUMENTS", R"([{"symbol":"A"}])").at(0))
                .instruments.at(0)
                .symbol,
            "A");
  EXPECT_EQ(events_of("SHORT_LOCATE_DESTINATIONS", R"({"destinationCodes":["X"]})"),
            std::vector<BrokerEvent>{event::ShortLocateDestinations{{"X"}}});
  // The routing body maps to an account, then an asset type, then a route, nested in that order.
  EXPECT_EQ(events_of("VEDA_DEFAULT_BROKERAGE_ROUTING", R"({"defaultRoutes":{"A":{"STOCK":"R"}}})"),
            (std::vector<BrokerEvent>{event::DefaultRoutes{{{"A", {{"STOCK", "R"}}}}}}));
  EXPECT_EQ(events_of("USER_SETTINGS", R"({"settings":{"k":"v"}})"),
            (std::vector<BrokerEvent>{event::UserSettings{{{"k", "v"}}}}));
  // A TRADE_LOG entry whose orderStatus is REJECTED maps to an OrderRejection holding the order
  // code, the symbol and the reason.
  EXPECT_EQ(events_of("MESSAGE", R"([{"messageCategory":"TRADE_LOG","parametersTO":{
                "orderStatus":"REJECTED","orderCode":"C","symbol":"S","rejectReason":"R"}}])"),
            std::vector<BrokerEvent>{(event::OrderRejection{"C", "S", "R"})});
}

TEST(IntoBrokerEvents, QuotesOnePerQuoteInOrder) {
  // QUOTE maps to one PriceUpdate per element, in body order.
  const auto quotes = events_of("QUOTE", R"([{"symbol":"A"},{"symbol":"B"},{"symbol":"C"}])");
  ASSERT_EQ(quotes.size(), 3u);
  EXPECT_EQ(std::get<event::PriceUpdate>(quotes[0]).quote.symbol, "A");
  EXPECT_EQ(std::get<event::PriceUpdate>(quotes[2]).quote.symbol, "C");
  // TRADE also maps to PriceUpdate, and its volume reaches the quote.
  EXPECT_EQ(std::get<event::PriceUpdate>(events_of("TRADE", R"([{"symbol":"T","volume":3}])").at(0))
                .quote.volume,
            3);
  // SUMMARY is decoded but maps to no event at all.
  EXPECT_TRUE(events_of("SUMMARY", R"([{"symbol":"A","dayHigh":1}])").empty());
}

TEST(IntoBrokerEvents, ShortLocateOrdersOneUpdateEach) {
  // With the clock pinned at zero, entries that carry no creation time are expected to get the
  // epoch as createdAt. The override is cleared before the assertions, so a failing ASSERT cannot
  // leave it set for later tests.
  set_clock_override(0);
  const auto events = events_of("SHORT_LOCATE_ORDER", R"([{"orderId":1},{"orderId":2}])");
  set_clock_override(std::nullopt);
  ASSERT_EQ(events.size(), 2u);
  // Numeric orderIds become their decimal text.
  EXPECT_EQ(std::get<event::ShortLocateUpdate>(events[0]).request.id, "1");
  EXPECT_EQ(std::get<event::ShortLocateUpdate>(events[1]).request.id, "2");
  EXPECT_EQ(std::get<event::ShortLocateUpdate>(events[1]).request.createdAt,
            "1970-01-01T00:00:00Z");
  // Here the epoch comes from createdTime 0 in the body itself, with no clock override. Absent
  // texts come out empty, the numeric field comes out zero and the status is Pending.
  EXPECT_EQ(
      events_of("SHORT_LOCATE_STATUS", R"({"id":"I","createdTime":0})"),
      (std::vector<BrokerEvent>{event::ShortLocateUpdate{
          {"I", "", "", "1970-01-01T00:00:00Z", std::nullopt, 0, ShortLocateStatus::Pending}}}));
}

TEST(IntoBrokerEvents, LadderOnlyOrderBooksPassLevelsThrough) {
  // Only books whose modelFilter is exactly "ORDER" are kept. PRICE, the lowercase form and the
  // form with a trailing space are dropped, so only A and E survive.
  const auto events = events_of("LADDER", R"([
      {"orderBookSymbol":{"symbol":"A","modelFilter":"ORDER"},
       "bids":[{"price":10.4,"size":5},{"price":10.5,"size":100,
                "marketMakerTOs":[{"exchangeCode":"NSDQ","size":60},{"exchangeCode":"ARCA"}]}],
       "asks":[{"price":10.6,"size":1},{"price":10.6,"size":2}]},
      {"orderBookSymbol":{"symbol":"B","modelFilter":"PRICE"}},
      {"orderBookSymbol":{"symbol":"C","modelFilter":"order"}},
      {"orderBookSymbol":{"symbol":"D","modelFilter":"ORDER "}},
      {"orderBookSymbol":{"symbol":"E","modelFilter":"ORDER"}}])");
  ASSERT_EQ(events.size(), 2u);
  // Levels pass through unchanged and in order, including two asks at the same price. A market
  // maker without a size gets 0.
  EXPECT_EQ(std::get<event::DepthUpdate>(events[0]),
            (event::DepthUpdate{"A",
                                {{10.4, 5, {}}, {10.5, 100, {{"NSDQ", 60}, {"ARCA", 0}}}},
                                {{10.6, 1, {}}, {10.6, 2, {}}}}));
  // A kept book with no bids or asks still yields an event, with both sides empty.
  EXPECT_EQ(std::get<event::DepthUpdate>(events[1]), (event::DepthUpdate{"E", {}, {}}));
}

TEST(IntoBrokerEvents, TimeAndSaleOnePerPrint) {
  const auto events = events_of("TIME_AND_SALE", R"([
      {"symbol":"A","list":[{"time":1,"exchangeCode":"Q","price":1.5,"size":10,"type":"T"},
                            {"time":2,"price":2,"size":20}]},
      {"symbol":"Z","list":[]},
      {"symbol":"B","list":[{"time":3,"price":3,"size":30}]}])");
  // The mapping gives one event per print across all symbols, in order. The symbol with an empty
  // list adds nothing, and a missing exchangeCode becomes empty text.
  EXPECT_EQ(events, (std::vector<BrokerEvent>{event::TimeAndSale{"A", "Q", 1, 1.5, 10},
                                              event::TimeAndSale{"A", "", 2, 2.0, 20},
                                              event::TimeAndSale{"B", "", 3, 3.0, 30}}));
}

TEST(IntoBrokerEvents, UnknownGivesNothingAndATruncatedTrace) {
  // The text is 300 characters, so the body runs past the 200-character limit of the trace.
  const std::string long_text(300, 'x');
  // The message is built directly as an Unknown, without the decoder, so the only trace is the
  // mapping's own.
  const DxTradeMessage message = msg::Unknown{"NEWS", json::Value{{"t", long_text}}};
  {
    // The braces end this switch's scope before the switch is set to off below.
    testing::DebugSwitch on(true);
    ::testing::internal::CaptureStderr();
    EXPECT_TRUE(into_broker_events(message).empty());
    // The expected trace holds the body as compact JSON text, cut to its first 200 characters.
    const std::string body = R"({"t":")" + long_text + "\"}";
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "[ws] Unhandled message type=NEWS body=" + body.substr(0, 200) + "\n");
  }
  testing::DebugSwitch off(false);
  ::testing::internal::CaptureStderr();
  // With debug off the mapping still gives nothing, and it writes no trace.
  EXPECT_TRUE(into_broker_events(message).empty());
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

}  // namespace
}  // namespace halcyx::dxtrade
