// What the events after a send say about the order: accepted, rejected or not known yet.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "orders/order_outcome.hpp"

namespace halcyx {
namespace {

// Puts a WORKING order "1" ahead of the order under test, so the watch must pick its order by id,
// not by position. The order code is "DEMO-" plus the id, so "42" gives "DEMO-42", which matches
// rejections that name a code.
event::Orders orders_with(const std::string& id, const std::string& status,
                          std::optional<std::string> reason = std::nullopt) {
  return event::Orders{"ACC1", {Order{.orderId = "1", .status = "WORKING"},
                                Order{.orderId = id,
                                      .orderCode = "DEMO-" + id,
                                      .instrument = "AAPL",
                                      .status = status,
                                      .rejectReason = std::move(reason)}}};
}

// One table row: the events fed in order, and the verdict and reason expected after all of them.
struct OutcomeCase {
  const char* name;
  std::vector<BrokerEvent> events;
  OrderVerdict verdict;
  std::string reason;
};

TEST(OrderOutcome, DecidesFromTheEventsAfterTheSend) {
  // Symbols match in any letter case ("aapl"), a rejected status with no reason gets a default
  // reason, and once a verdict is reached later events do not change it.
  const OutcomeCase cases[] = {
      {"nothing yet", {}, OrderVerdict::pending, ""},
      {"pending status waits", {orders_with("42", "PENDING_NEW")}, OrderVerdict::pending, ""},
      {"another order's fill says nothing", {orders_with("41", "FILLED")}, OrderVerdict::pending,
       ""},
      {"working", {orders_with("42", "WORKING")}, OrderVerdict::accepted, ""},
      {"filled, any letter case", {orders_with("42", "Filled")}, OrderVerdict::accepted, ""},
      {"ran out unfilled", {orders_with("42", "CANCELLED")}, OrderVerdict::accepted, ""},
      {"rejected status with its reason",
       {orders_with("42", "REJECTED", "Not enough buying power")},
       OrderVerdict::rejected,
       "Not enough buying power"},
      {"rejected status without a reason",
       {orders_with("42", "REJECTED")},
       OrderVerdict::rejected,
       "rejected by the broker"},
      // Interactive Brokers: the error for the order id comes before the Inactive status.
      {"rejection naming the order id",
       {event::OrderRejection{"42", "", "Order rejected - reason:no"},
        orders_with("42", "WORKING")},
       OrderVerdict::rejected,
       "Order rejected - reason:no"},
      // DXtrade: the rejection names the order code the order list showed.
      {"rejection naming the order code",
       {orders_with("42", "PENDING"), event::OrderRejection{"DEMO-42", "", "Closed market"}},
       OrderVerdict::rejected,
       "Closed market"},
      {"rejection of the same symbol",
       {event::OrderRejection{"", "aapl", "Halted"}},
       OrderVerdict::rejected,
       "Halted"},
      {"rejection of another symbol", {event::OrderRejection{"", "MSFT", "Halted"}},
       OrderVerdict::pending, ""},
      {"rejection of another order code",
       {event::OrderRejection{"DEMO-41", "", "Halted"}},
       OrderVerdict::pending,
       ""},
      {"the first verdict stays",
       {orders_with("42", "WORKING"), event::OrderRejection{"42", "AAPL", "late"}},
       OrderVerdict::accepted,
       ""},
  };
  for (const OutcomeCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row gets a fresh watch for AAPL with order id 42, so no state carries over. observe's
    // return value is ignored here, and only the final outcome is checked.
    OrderOutcomeWatch watch("AAPL", "42");
    for (const BrokerEvent& e : c.events) (void)watch.observe(e);
    EXPECT_EQ(watch.outcome().verdict, c.verdict);
    EXPECT_EQ(watch.outcome().reason, c.reason);
  }
}

TEST(OrderOutcome, WithoutAnOrderIdOnlyARejectionOfTheSymbolDecides) {
  // With no order id, a FILLED report cannot be tied to this order and leaves the verdict pending;
  // the rejection decides only because its symbol is AAPL, and observe returns that outcome at
  // once.
  OrderOutcomeWatch watch("AAPL", std::nullopt);
  EXPECT_EQ(watch.observe(orders_with("42", "FILLED")).verdict, OrderVerdict::pending);
  EXPECT_EQ(watch.observe(event::OrderRejection{"DEMO-42", "AAPL", "no"}).verdict,
            OrderVerdict::rejected);
}

TEST(OrderOutcome, ReadsTheOrderIdOfABrokerReply) {
  // Only a JSON object whose orderId is a number or a string gives an id, with 7101 turned into
  // the text "7101". A null or missing orderId, plain text and an array all give none.
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {R"({"orderId":7101,"requestId":"r"})", "7101"},
      {R"({"orderId":"A-7"})", "A-7"},
      {R"({"orderId":null})", std::nullopt},
      {R"({"requestId":"r"})", std::nullopt},
      {"Order 12 submitted", std::nullopt},
      {"[1]", std::nullopt},
  };
  for (const auto& [reply, id] : cases) EXPECT_EQ(order_id_in_reply(reply), id) << reply;
}

}  // namespace
}  // namespace halcyx
