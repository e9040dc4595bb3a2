// The client requests halcyx-twssim serves, read from their fields: the market-data requests as
// the protocol document lays them out, orders and P&L as the project's own client encodes them.
#include <string>
#include <vector>

#include <tws/client.hpp>
#include <tws/requests.hpp>
#include <tws/wire.hpp>

#include <gtest/gtest.h>

#include "client_requests.hpp"

namespace halcyx::twssim {
namespace {

// The fields of framed bytes, as the fake gateway records them.
Fields fields_of(const std::string& framed) {
  // Only the first frame in the bytes is split into fields, and its frame status is not checked
  // here.
  Fields f;
  for (auto v : tws::split_fields(tws::next_frame(framed).body)) f.emplace_back(v);
  return f;
}

// Only req_id and symbol are set. Rows, smart and tick_type keep their defaults, and EXPECT_EQ
// compares those defaults as well.
MarketDataRequest subscription(std::int64_t req_id, const std::string& symbol) {
  MarketDataRequest r;
  r.req_id = req_id;
  r.symbol = symbol;
  return r;
}

TEST(TwsSimRequests, ReadsTheMarketDataRequests) {
  // Message id 1 and version 11 come first, then the request id. The generic tick list "233,236"
  // and the snapshot flags are present, but the expected result carries only the id and the
  // symbol.
  const Fields mkt_data = {"1",     "11",     "1001", "0", "AAPL", "STK", "",        "0", "",  "",
                           "SMART", "NASDAQ", "USD",  "",  "",     "0",   "233,236", "0", "0", ""};
  EXPECT_EQ(read_req_mkt_data(mkt_data), subscription(1001, "AAPL"));

  // Fields 15 and 16 are the row count and the smart-depth flag. "10" and "1" become rows 10 and
  // smart true.
  const Fields depth = {"10", "5",     "2001", "0",   "AAPL", "STK", "",   "0", "",
                        "",   "SMART", "",     "USD", "",     "",    "10", "1", ""};
  MarketDataRequest expected_depth = subscription(2001, "AAPL");
  expected_depth.rows = 10;
  expected_depth.smart = true;
  EXPECT_EQ(read_req_mkt_depth(depth), expected_depth);

  // Message 97 has no version field, so the request id sits at index 1, not index 2 as in messages
  // 1 and 10. "AllLast" is the only extra value kept.
  const Fields tbt = {"97",    "3001",   "0",   "AAPL", "STK", "",        "0", "", "",
                      "SMART", "NASDAQ", "USD", "",     "",    "AllLast", "0", "0"};
  MarketDataRequest expected_tbt = subscription(3001, "AAPL");
  expected_tbt.tick_type = "AllLast";
  EXPECT_EQ(read_req_tick_by_tick(tbt), expected_tbt);

  // As our own client writes them.
  const auto aapl = tws::stock_contract("AAPL");
  // The same readers must accept what tws:: encoders produce. value() fails the test if encoding
  // itself failed.
  EXPECT_EQ(
      read_req_mkt_data(fields_of(tws::encode_req_mkt_data(7, aapl, "", false, false).value())),
      subscription(7, "AAPL"));
  EXPECT_EQ(read_req_mkt_depth(fields_of(tws::encode_req_mkt_depth(8, aapl, 10, true).value())),
            [] {
              auto r = subscription(8, "AAPL");
              r.rows = 10;
              r.smart = true;
              return r;
            }());
  // Only the tick type is compared for the tick-by-tick round trip.
  EXPECT_EQ(read_req_tick_by_tick(
                fields_of(tws::encode_req_tick_by_tick(9, aapl, "AllLast", 0, false).value()))
                ->tick_type,
            "AllLast");
  // One reader handles all three cancel messages and returns the request id from each.
  EXPECT_EQ(read_market_data_cancel(fields_of(tws::encode_cancel_mkt_data(7))), 7);
  EXPECT_EQ(read_market_data_cancel(fields_of(tws::encode_cancel_mkt_depth(8, true))), 8);
  EXPECT_EQ(read_market_data_cancel(fields_of(tws::encode_cancel_tick_by_tick(9))), 9);
  EXPECT_EQ(read_req_market_data_type(fields_of(tws::encode_req_market_data_type(3))), 3);

  // These are hand-built cancels. Message 2 carries a version, so the id is at index 2. Depth
  // cancel 11 has a trailing smart flag. Message 98 has no version, so the id is at index 1.
  // Message 4 is not a market-data cancel, so the reader gives nullopt.
  EXPECT_EQ(read_market_data_cancel({"2", "2", "1001"}), 1001);
  EXPECT_EQ(read_market_data_cancel({"11", "1", "2001", "1"}), 2001);
  EXPECT_EQ(read_market_data_cancel({"98", "3001"}), 3001);
  EXPECT_EQ(read_market_data_cancel({"4", "1", "7"}), std::nullopt);
  // Message 59 with version 1 asks for market data type 3.
  EXPECT_EQ(read_req_market_data_type({"59", "1", "3"}), 3);
}

// Refusals cover too few fields, a request id that is not a number ("x"), a place-order cut short,
// and a depth message (id 10) handed to the reqMktData reader.
TEST(TwsSimRequests, RefusesShortOrMalformedRequests) {
  EXPECT_FALSE(read_req_mkt_data({"1", "11", "1001", "0"}));
  EXPECT_FALSE(read_req_mkt_data({"1", "11", "x", "0", "AAPL"}));
  EXPECT_FALSE(read_req_mkt_depth({"10", "5", "2001", "0", "AAPL"}));
  EXPECT_FALSE(read_req_tick_by_tick({"97", "3001", "0", "AAPL"}));
  EXPECT_FALSE(read_place_order({"3", "5", "0", "AAPL"}));
  EXPECT_FALSE(read_req_mkt_data({"10", "5", "2001", "0", "AAPL"}));  // another message
}

// A limit order is checked field by field after going through the project's encoder and back
// through the simulator's reader.
TEST(TwsSimRequests, ReadsOrdersAndPnlAsOurClientSendsThem) {
  tws::Order limit;
  limit.action = "BUY";
  limit.totalQuantity = "100";
  limit.orderType = "LMT";
  limit.lmtPrice = 189.5;
  limit.tif = "GTC";
  limit.account = "DU1234567";
  const auto placed = read_place_order(
      fields_of(tws::encode_place_order(1001, tws::stock_contract("AAPL"), limit).value()));
  ASSERT_TRUE(placed);
  EXPECT_EQ(placed->order.orderId, 1001);
  EXPECT_EQ(placed->contract.symbol, "AAPL");
  EXPECT_EQ(placed->contract.secType, "STK");
  EXPECT_EQ(placed->contract.exchange, "SMART");
  EXPECT_EQ(placed->contract.currency, "USD");
  EXPECT_EQ(placed->order.action, "BUY");
  EXPECT_EQ(placed->order.totalQuantity, "100");
  EXPECT_EQ(placed->order.orderType, "LMT");
  EXPECT_EQ(placed->order.lmtPrice, 189.5);
  EXPECT_EQ(placed->order.auxPrice, std::nullopt);
  EXPECT_EQ(placed->order.tif, "GTC");
  EXPECT_EQ(placed->order.account, "DU1234567");

  // A stop order swaps the prices: the limit is cleared and auxPrice is set. The reader must keep
  // an absent price absent rather than turning it into 0.
  tws::Order stop = limit;
  stop.orderType = "STP";
  stop.lmtPrice.reset();
  stop.auxPrice = 180.25;
  const auto stopped = read_place_order(
      fields_of(tws::encode_place_order(1002, tws::stock_contract("AAPL"), stop).value()));
  ASSERT_TRUE(stopped);
  EXPECT_EQ(stopped->order.lmtPrice, std::nullopt);
  EXPECT_EQ(stopped->order.auxPrice, 180.25);

  EXPECT_EQ(read_cancel_order(fields_of(tws::encode_cancel_order(1001, "").value())), 1001);
  // The request id and account come back as a pair; the empty model code is not part of the
  // result.
  EXPECT_EQ(read_req_pnl(fields_of(tws::encode_req_pnl(9, "DU1234567", "").value())),
            (std::pair<std::int64_t, std::string>{9, "DU1234567"}));
  EXPECT_EQ(read_cancel_pnl(fields_of(tws::encode_cancel_pnl(9))), 9);
}

}  // namespace
}  // namespace halcyx::twssim
