/*
 * Checks the request encoders byte for byte. Expected frames are written three ways: hex dumps and
 * escaped text through the test helpers, and field lists through framed. Field counts come from
 * split_fields once the four leading bytes are skipped. Encoders that take free text or a contract
 * return std::expected and are asserted before use. The other encoders return the string directly.
 * The last tests show that non-ASCII text, control characters and BAG contracts are refused with
 * invalid_argument.
 */
#include <string>

#include <tws/client.hpp>
#include <tws/requests.hpp>
#include <tws/wire.hpp>

#include <gtest/gtest.h>

#include "test_bytes.hpp"

namespace tws {
namespace {

using test::escaped;
using test::hexdump;

// A GTC limit buy used as the base order; other tests change single fields of it.
Order limit_buy_aapl() {
  Order o;
  o.action = "BUY";
  o.totalQuantity = "100";
  o.orderType = "LMT";
  o.lmtPrice = 150.25;
  o.tif = "GTC";
  o.account = "DU123456";
  return o;
}

TEST(RequestBytes, HandshakeAdvertisesV100To176) {
  // The literal holds NUL bytes, so its length is given explicitly; without it the string would
  // stop at the first NUL.
  EXPECT_EQ(encode_handshake(), std::string("API\0\0\0\0\x09v100..176", 17));
}

TEST(RequestBytes, SessionRequestsMatchTheReferenceDumps) {
  EXPECT_EQ(encode_start_api(7), hexdump("0000  00 00 00 08 37 31 00 32 00 37 00 00"));
  auto summary = encode_req_account_summary(
      9001, "All", "NetLiquidation,TotalCashValue,BuyingPower,AccountType,Cushion,$LEDGER:ALL");
  ASSERT_TRUE(summary);
  EXPECT_EQ(*summary,
            hexdump(R"(0000  00 00 00 58 36 32 00 31 00 39 30 30 31 00 41 6c  ...X62.1.9001.Al
0010  6c 00 4e 65 74 4c 69 71 75 69 64 61 74 69 6f 6e  l.NetLiquidation
0020  2c 54 6f 74 61 6c 43 61 73 68 56 61 6c 75 65 2c  ,TotalCashValue,
0030  42 75 79 69 6e 67 50 6f 77 65 72 2c 41 63 63 6f  BuyingPower,Acco
0040  75 6e 74 54 79 70 65 2c 43 75 73 68 69 6f 6e 2c  untType,Cushion,
0050  24 4c 45 44 47 45 52 3a 41 4c 4c 00              $LEDGER:ALL.)"));
  EXPECT_EQ(encode_cancel_account_summary(9001), escaped(R"(\0\0\0\x0a63\01\09001\0)"));
  EXPECT_EQ(encode_req_positions(), hexdump("0000  00 00 00 05 36 31 00 31 00"));
  EXPECT_EQ(encode_cancel_positions(), escaped(R"(\0\0\0\x0564\01\0)"));
  auto pnl = encode_req_pnl(9002, "DU1234567", "");
  ASSERT_TRUE(pnl);
  EXPECT_EQ(*pnl, hexdump(R"(0000  00 00 00 13 39 32 00 39 30 30 32 00 44 55 31 32  ....92.9002.DU12
0010  33 34 35 36 37 00 00                             34567..)"));
  EXPECT_EQ(encode_cancel_pnl(9002), hexdump("0000  00 00 00 08 39 33 00 39 30 30 32 00"));
  EXPECT_EQ(encode_req_ids(), escaped(R"(\0\0\0\x068\01\01\0)"));
  EXPECT_EQ(encode_req_current_time(), escaped(R"(\0\0\0\x0549\01\0)"));
  EXPECT_EQ(encode_req_managed_accounts(), escaped(R"(\0\0\0\x0517\01\0)"));
}

TEST(RequestBytes, PlaceLimitOrderMatchesTheReferenceDump) {
  auto bytes = encode_place_order(1, stock_contract("AAPL"), limit_buy_aapl());
  ASSERT_TRUE(bytes);
  EXPECT_EQ(*bytes,
            hexdump(R"(0000  00 00 00 c1 33 00 31 00 30 00 41 41 50 4c 00 53  ....3.1.0.AAPL.S
0010  54 4b 00 00 30 00 00 00 53 4d 41 52 54 00 00 55  TK..0...SMART..U
0020  53 44 00 00 00 00 00 42 55 59 00 31 30 30 00 4c  SD.....BUY.100.L
0030  4d 54 00 31 35 30 2e 32 35 00 00 47 54 43 00 00  MT.150.25..GTC..
0040  44 55 31 32 33 34 35 36 00 00 30 00 00 31 00 30  DU123456..0..1.0
0050  00 30 00 30 00 30 00 30 00 30 00 30 00 00 30 00  .0.0.0.0.0.0..0.
0060  00 00 00 00 00 00 00 30 00 00 2d 31 00 30 00 00  .......0..-1.0..
0070  00 30 00 00 00 30 00 30 00 00 30 00 00 00 00 00  .0...0.0..0.....
0080  00 30 00 00 00 00 00 30 00 00 00 00 00 00 00 00  .0.....0........
0090  00 00 00 30 00 00 00 30 00 30 00 00 00 30 00 00  ...0...0.0...0..
00a0  30 00 30 00 30 00 30 00 00 00 00 00 00 00 30 00  0.0.0.0.......0.
00b0  00 00 00 00 00 00 00 00 30 00 30 00 30 00 00 00  ........0.0.0...
00c0  00 30 00 00 00                                   .0...)"));
  // Skips the four leading bytes, then counts 115 fields for a plain limit order on SMART.
  EXPECT_EQ(split_fields(std::string_view(*bytes).substr(4)).size(), 115u);
}

TEST(RequestBytes, PlaceMarketOrderMatchesTheReferenceText) {
  Order o;
  o.action = "SELL";
  o.totalQuantity = "10";
  o.orderType = "MKT";
  o.tif = "DAY";
  o.account = "DU123456";
  auto bytes = encode_place_order(2, stock_contract("AAPL"), o);
  ASSERT_TRUE(bytes);
  // The same encoder with a market order; no limit price is set here, unlike limit_buy_aapl.
  EXPECT_EQ(
      *bytes,
      escaped(R"(\0\0\0\xbb3\02\00\0AAPL\0STK\0\00\0\0\0SMART\0\0USD\0\0\0\0\0SELL\010\0MKT\0\0\0
DAY\0\0DU123456\0\00\0\01\00\00\00\00\00\00\00\0\00\0\0\0\0\0\0\0\00\0\0-1\00\0\0
\00\0\0\00\00\0\00\0\0\0\0\0\00\0\0\0\0\00\0\0\0\0\0\0\0\0\0\0\00\0\0\00\00\0\0\0
0\0\00\00\00\00\0\0\0\0\0\0\00\0\0\0\0\0\0\0\0\00\00\00\0\0\0\00\0\0\0)"));
}

TEST(RequestBytes, OrderAndLookupRequestsMatchTheReferenceText) {
  struct Case {
    std::string name;
    std::string bytes;
    std::string expected;
  };
  auto cancel = encode_cancel_order(1, "");
  auto symbols = encode_req_matching_symbols(5001, "AAP");
  auto details = encode_req_contract_details(4001, stock_contract("AAPL"));
  ASSERT_TRUE(cancel && symbols && details);
  // Each case pairs an encoder's output with escaped expected text; the name is streamed into any
  // failure message.
  const std::vector<Case> cases = {
      {"cancelOrder", *cancel, R"(\0\0\0\x074\01\01\0\0)"},
      {"reqOpenOrders", encode_req_open_orders(), R"(\0\0\0\x045\01\0)"},
      {"reqAllOpenOrders", encode_req_all_open_orders(), R"(\0\0\0\x0516\01\0)"},
      {"reqAutoOpenOrders", encode_req_auto_open_orders(true), R"(\0\0\0\x0715\01\01\0)"},
      {"reqGlobalCancel", encode_req_global_cancel(), R"(\0\0\0\x0558\01\0)"},
      {"reqMatchingSymbols", *symbols, R"(\0\0\0\x0c81\05001\0AAP\0)"},
      {"reqContractDetails", *details,
       R"(\0\0\0+9\08\04001\00\0AAPL\0STK\0\00\0\0\0SMART\0\0USD\0\0\00\0\0\0\0)"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.bytes, escaped(c.expected)) << c.name;
}

TEST(RequestBytes, TextOutsidePrintableAsciiIsRefused) {
  // The symbol's last two bytes are outside printable ASCII, so the request is refused.
  auto bad_symbol = encode_req_matching_symbols(1, "caf\xc3\xa9");
  ASSERT_FALSE(bad_symbol);
  EXPECT_EQ(bad_symbol.error().kind, ErrorKind::invalid_argument);
  // A \x01 control byte in the account is refused the same way.
  auto control = encode_req_pnl(1, std::string("DU1\x01", 4), "");
  EXPECT_FALSE(control);
  auto combo = stock_contract("SPY");
  // The BAG security type alone makes the order encoder refuse the contract.
  combo.secType = "BAG";
  EXPECT_FALSE(encode_place_order(1, combo, limit_buy_aapl()));
}

TEST(RequestBytes, OptionalTailsFollowExchangeAndOrderType) {
  auto contract = stock_contract("AAPL");
  Order o = limit_buy_aapl();
  o.orderType = "PEG MID";
  contract.exchange = "IBKRATS";
  auto bytes = encode_place_order(1, contract, o);
  ASSERT_TRUE(bytes);
  // Changing the order type to PEG MID and the exchange to IBKRATS adds optional tail fields: 118
  // fields against the 115 of the plain limit order.
  EXPECT_EQ(split_fields(std::string_view(*bytes).substr(4)).size(), 118u);
}

// Our market-data requests, field by field from the layouts: a US stock on SMART in USD, no
// generic ticks, streaming; depth 10 rows smart; prints AllLast live only.
TEST(RequestBytes, MarketDataRequestsCarryOurValues) {
  using test::framed;
  const Contract aapl = stock_contract("AAPL");
  // The twelve contract fields shared by all three request kinds for a SMART/USD stock.
  const std::vector<std::string> contract = {"0",     "AAPL", "STK", "",    "0", "", "",
                                             "SMART", "",     "USD", "",    ""};
  // Takes head and tail by value so it can append to them. For example, reqMktData has 3 head, 12
  // contract and 5 tail fields, making 20. Depth has 3+12+3=18, and tick-by-tick 2+12+3=17,
  // matching the fields column.
  const auto with_contract = [&](std::vector<std::string> head, std::vector<std::string> tail) {
    head.insert(head.end(), contract.begin(), contract.end());
    head.insert(head.end(), tail.begin(), tail.end());
    return framed(head);
  };
  struct Case {
    const char* name;
    // std::expected lets encoders that can fail sit in the same table; the loop asserts success
    // before dereferencing.
    std::expected<std::string, Error> bytes;
    std::string expected;
    std::size_t fields;
  };
  const Case cases[] = {
      {"reqMarketDataType live", encode_req_market_data_type(1), framed({"59", "1", "1"}), 3},
      {"reqMarketDataType delayed", encode_req_market_data_type(3), framed({"59", "1", "3"}), 3},
      {"reqMktData", encode_req_mkt_data(1073741825, aapl, "", false, false),
       with_contract({"1", "11", "1073741825"}, {"0", "", "0", "0", ""}), 20},
      {"cancelMktData", encode_cancel_mkt_data(1073741825), framed({"2", "2", "1073741825"}), 3},
      {"reqMktDepth", encode_req_mkt_depth(1073741826, aapl, 10, true),
       with_contract({"10", "5", "1073741826"}, {"10", "1", ""}), 18},
      {"cancelMktDepth", encode_cancel_mkt_depth(1073741826, true),
       framed({"11", "1", "1073741826", "1"}), 4},
      {"reqTickByTickData", encode_req_tick_by_tick(1073741827, aapl, "AllLast", 0, false),
       with_contract({"97", "1073741827"}, {"AllLast", "0", "0"}), 17},
      {"cancelTickByTickData", encode_cancel_tick_by_tick(1073741827),
       framed({"98", "1073741827"}), 2},
  };
  for (const auto& c : cases) {
    // Labels any failure in this iteration with the case name.
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(c.bytes);
    EXPECT_EQ(*c.bytes, c.expected);
    // The field count is checked apart from the bytes, so a wrong count in framed or the encoder
    // is named directly.
    EXPECT_EQ(split_fields(std::string_view(*c.bytes).substr(4)).size(), c.fields);
  }
}

// The layouts' own byte dumps (other values: ISLAND, 5 rows, generic ticks, NASDAQ) come out of
// the same encoders.
TEST(RequestBytes, MarketDataRequestsMatchTheReferenceDumps) {
  Contract aapl = stock_contract("AAPL");
  // Unlike the previous test, sets a primary exchange and passes a generic tick list, so these
  // dumps come from the same encoders with other values.
  aapl.primaryExchange = "NASDAQ";
  auto quotes = encode_req_mkt_data(1001, aapl, "233,236", false, false);
  ASSERT_TRUE(quotes);
  EXPECT_EQ(*quotes, hexdump(R"(0000  00 00 00 3c 31 00 31 31 00 31 30 30 31 00 30 00  ...<1.11.1001.0.
0010  41 41 50 4c 00 53 54 4b 00 00 30 00 00 00 53 4d  AAPL.STK..0...SM
0020  41 52 54 00 4e 41 53 44 41 51 00 55 53 44 00 00  ART.NASDAQ.USD..
0030  00 30 00 32 33 33 2c 32 33 36 00 30 00 30 00 00  .0.233,236.0.0..)"));
  Contract island = stock_contract("AAPL");
  island.exchange = "ISLAND";
  // ISLAND as exchange, 5 rows and the last argument false differ from the depth request the feed
  // sends.
  auto depth = encode_req_mkt_depth(2001, island, 5, false);
  ASSERT_TRUE(depth);
  EXPECT_EQ(*depth, hexdump(R"(0000  00 00 00 2d 31 30 00 35 00 32 30 30 31 00 30 00  ...-10.5.2001.0.
0010  41 41 50 4c 00 53 54 4b 00 00 30 00 00 00 49 53  AAPL.STK..0...IS
0020  4c 41 4e 44 00 00 55 53 44 00 00 00 35 00 30 00  LAND..USD...5.0.
0030  00                                               .)"));
  auto prints = encode_req_tick_by_tick(3001, aapl, "AllLast", 0, false);
  ASSERT_TRUE(prints);
  EXPECT_EQ(*prints, hexdump(R"(0000  00 00 00 37 39 37 00 33 30 30 31 00 30 00 41 41  ...797.3001.0.AA
0010  50 4c 00 53 54 4b 00 00 30 00 00 00 53 4d 41 52  PL.STK..0...SMAR
0020  54 00 4e 41 53 44 41 51 00 55 53 44 00 00 00 41  T.NASDAQ.USD...A
0030  6c 6c 4c 61 73 74 00 30 00 30 00                 llLast.0.0.)"));
  EXPECT_EQ(encode_cancel_mkt_depth(2003, true),
            hexdump("0000  00 00 00 0c 31 31 00 31 00 32 30 30 33 00 31 00"));
  EXPECT_EQ(encode_req_market_data_type(3), hexdump("0000  00 00 00 07 35 39 00 31 00 33 00"));
  EXPECT_EQ(encode_cancel_tick_by_tick(3001),
            hexdump("0000  00 00 00 08 39 38 00 33 30 30 31 00"));
}

TEST(RequestBytes, MarketDataRequestsRefuseCombosAndNonAsciiText) {
  Contract bag = stock_contract("AAPL");
  bag.secType = "BAG";
  Contract accented = stock_contract("CAF\xc3\xa9");
  // Both a combo and a contract with non-ASCII symbol bytes are refused by all three market-data
  // encoders.
  for (const Contract& c : {bag, accented}) {
    // Prints the raw symbol bytes, which tells the two loop cases apart.
    SCOPED_TRACE(c.symbol);
    auto quotes = encode_req_mkt_data(1, c, "", false, false);
    auto depth = encode_req_mkt_depth(2, c, 10, true);
    auto prints = encode_req_tick_by_tick(3, c, "AllLast", 0, false);
    ASSERT_FALSE(quotes);
    ASSERT_FALSE(depth);
    ASSERT_FALSE(prints);
    EXPECT_EQ(quotes.error().kind, ErrorKind::invalid_argument);
    EXPECT_EQ(depth.error().kind, ErrorKind::invalid_argument);
    EXPECT_EQ(prints.error().kind, ErrorKind::invalid_argument);
  }
}

}  // namespace
}  // namespace tws
