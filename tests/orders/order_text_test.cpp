/*
 * Tests the text shown around orders: price formatting, the questions asked before sending,
 * cancelling or closing, and what counts as a yes. It also tests the half-close size and the
 * closing order built from a position. A last block checks order and position lookup in AppState.
 */
#include "orders/order_text.hpp"

#include <gtest/gtest.h>

namespace halcyx {
namespace {

TEST(OrderText, PricesKeepTwoDecimalsAndNoMoreThanNeeded) {
  // Prices show at least two decimals and more only when the value has them: 190.555 keeps three,
  // and 1e-7 is written out in full with no exponent.
  const std::pair<double, const char*> cases[] = {
      {190.5, "190.50"}, {190.555, "190.555"}, {3.0, "3.00"},  {0.0001, "0.0001"},
      {1e-7, "0.0000001"}, {12345678.9, "12345678.90"}, {0.1, "0.10"}};
  for (const auto& [price, text] : cases) EXPECT_EQ(format_price(price), text) << price;
}

TEST(OrderText, OrderQuestionNamesEverythingThatIsSent) {
  OrderRequest order{.symbol = "AAPL", .side = OrderSide::buy, .quantity = 10,
                     .type = OrderType::limit, .limit_price = 190.5,
                     .time_in_force = TimeInForce::day, .account = "U123"};
  // The question names side, quantity, symbol, type, prices, time in force and account; a whole
  // quantity has no decimals, while prices get two.
  EXPECT_EQ(order_question(order), "Send BUY 10 AAPL LIMIT 190.50 DAY on account U123? [y/N]");
  order.type = OrderType::stop_limit;
  order.stop_price = 189;
  order.side = OrderSide::sell;
  order.quantity = 2.5;
  order.time_in_force = TimeInForce::gtc;
  EXPECT_EQ(order_question(order),
            "Send SELL 2.5 AAPL STOP_LIMIT 190.50 stop 189.00 GTC on account U123? [y/N]");
  order.type = OrderType::market;
  order.limit_price.reset();
  order.stop_price.reset();
  // A market order with no prices leaves out both price parts.
  EXPECT_EQ(order_question(order), "Send SELL 2.5 AAPL MARKET GTC on account U123? [y/N]");
}

TEST(OrderText, CancelAndCloseQuestions) {
  const Order order{.orderId = "880001", .instrument = "AAPL", .side = "BUY", .quantity = 10.0};
  EXPECT_EQ(cancel_question(order, "U123"),
            "Cancel order 880001 (BUY 10 AAPL) on account U123? [y/N]");
  // An order with no side, quantity or instrument drops the part in brackets.
  EXPECT_EQ(cancel_question(Order{.orderId = "7"}, "U1"), "Cancel order 7 on account U1? [y/N]");
  const Position position{.quantity = 10.0, .symbol = "AAPL"};
  // Passing true asks for a half close, so a long 10 gives a market SELL of 5.
  const auto closing = closing_order(position, true, "U123");
  ASSERT_TRUE(closing);
  EXPECT_EQ(close_question(*closing), "Close 5 AAPL (SELL MARKET) on account U123? [y/N]");
}

TEST(OrderText, OnlyYesConfirms) {
  // Only "y" or "yes" confirms, in any letter case and with whitespace trimmed; partial or longer
  // words do not.
  for (const char* yes : {"y", "Y", "yes", "YES", " yEs \n"}) EXPECT_TRUE(confirms(yes)) << yes;
  for (const char* no : {"", "n", "no", "yy", "ye", "yes please", "1"}) {
    EXPECT_FALSE(confirms(no)) << no;
  }
}

TEST(OrderText, HalfCloseIsAtLeastOneAndAtMostThePosition) {
  // Half the size, rounded down and ignoring sign, but at least 1 and never more than the
  // position: -11 gives 5, 3 gives 1 and 0.5 stays 0.5.
  const std::pair<double, double> cases[] = {{10, 5}, {-11, 5}, {1, 1}, {-1, 1}, {0.5, 0.5},
                                             {3, 1}, {2, 1}};
  for (const auto& [quantity, half] : cases) {
    EXPECT_EQ(half_close_quantity(quantity), half) << quantity;
  }
}

TEST(OrderText, ClosingOrderIsTheOppositeMarketOrder) {
  // A short of -7 closes with a market BUY of 7, with no prices or time in force set.
  const auto closing = closing_order(Position{.quantity = -7.0, .symbol = "MSFT"}, false, "A1");
  ASSERT_TRUE(closing);
  EXPECT_EQ(*closing, (OrderRequest{.symbol = "MSFT", .side = OrderSide::buy, .quantity = 7,
                                    .type = OrderType::market, .account = "A1"}));
  // A flat position or one without a symbol gives no closing order.
  EXPECT_FALSE(closing_order(Position{.quantity = 0.0, .symbol = "MSFT"}, false, "A1"));
  EXPECT_FALSE(closing_order(Position{.quantity = 3.0}, false, "A1"));
}

}  // namespace
}  // namespace halcyx

#include "orders/order_lookup.hpp"

namespace halcyx {
namespace {

// A missing order id gives null. cancel_request_id uses the chain id for "dxtrade" when there is
// one, otherwise the order id; for "ibkr" it uses the order id. A position with zero quantity is
// not found, while MSFT returns the address of the stored element.
TEST(OrderLookup, FindsWhatTheReportsShow) {
  AppState state;
  state.orders = {Order{.orderId = "1", .orderChainId = "c1"}, Order{.orderId = "2"}};
  state.positions = {Position{.quantity = 0.0, .symbol = "AAPL"},
                     Position{.quantity = 3.0, .symbol = "MSFT"}};
  ASSERT_NE(find_working_order(state, "2"), nullptr);
  EXPECT_EQ(find_working_order(state, "3"), nullptr);
  EXPECT_EQ(cancel_request_id(state.orders[0], "dxtrade"), "c1");
  EXPECT_EQ(cancel_request_id(state.orders[0], "ibkr"), "1");
  EXPECT_EQ(cancel_request_id(state.orders[1], "dxtrade"), "2");
  EXPECT_EQ(find_position(state, "AAPL"), nullptr);
  EXPECT_EQ(find_position(state, "MSFT"), &state.positions[1]);
}

}  // namespace
}  // namespace halcyx
