/*
 * Checks the wire decoder against example messages, written as hex dumps or escaped strings, and
 * against the fake gateway's encoders. Every test goes through next_frame, which reports a status,
 * the bytes it consumed and the body, and then decode_message, which returns either a variant of
 * message structs or an error. Round-trip tests encode a struct with the fake gateway and decode
 * it back, so encoder and decoder must agree field by field and in order. The hostile tests feed
 * malformed bodies straight to decode_message and peek_header and require a bad_message error or a
 * missing header rather than a crash or a huge allocation.
 */
#include <string>
#include <vector>

#include <tws/decoder.hpp>
#include <tws/wire.hpp>

#include <gtest/gtest.h>

#include "market_messages.hpp"
#include "server_messages.hpp"
#include "test_bytes.hpp"

namespace tws {
namespace {

using test::escaped;
using test::hexdump;

// Decodes one framed message whose length prefix must match its body.
Inbound decode_framed(const std::string& bytes) {
  // EXPECT rather than ASSERT is used here because gtest's ASSERT macros only work in functions
  // returning void, and this helper returns the decoded message.
  auto f = next_frame(bytes);
  EXPECT_EQ(f.status, FrameStatus::frame);
  // Requiring consumed to equal the input size catches a length prefix that is shorter or longer
  // than the body the example actually carries.
  EXPECT_EQ(f.consumed, bytes.size());
  auto decoded = decode_message(f.body);
  EXPECT_TRUE(decoded) << (decoded ? "" : decoded.error().message);
  // On failure an UnknownMessage is returned, so a caller's std::get for the expected type throws
  // bad_variant_access, which gtest reports as a failed test instead of reading a wrong
  // alternative.
  return decoded ? *decoded : Inbound{UnknownMessage{}};
}

// The openOrder the reference run sent for LMT BUY 100 AAPL @ 150.25 GTC (136 fields).
const std::string kOpenOrderExample = escaped(
    R"(\0\0\x02x5\01\00\0AAPL\0STK\0\00\0?\0\0SMART\0USD\0\0\0BUY\0100\0LMT\0150.25\0\0
GTC\0\0DU123456\0\00\0\00\0500001\00\00\00\0\0500001.0/DU123456/100\0\0\0\0\0\0\0
\0\0\00\0\0-1\00\0\0\0\0\0\02147483647\00\00\00\0\03\00\00\0\00\00\0\00\0None\0\0
0\0\0\0\0?\00\00\0\00\00\0\0\0\0\0\00\00\00\02147483647\02147483647\0\0\00\0\0IB\0
0\00\0\00\00\0PreSubmitted\01.7976931348623157E308\01.7976931348623157E308\01.7976931348623157E308\0
1.7976931348623157E308\01.7976931348623157E308\01.7976931348623157E308\01.7976931348623157E308\0
1.7976931348623157E308\01.7976931348623157E308\0\0\0\0\0\00\00\00\0None\01.7976931348623157E308\0
1.7976931348623157E308\01.7976931348623157E308\01.7976931348623157E308\01.7976931348623157E308\0
1.7976931348623157E308\00\0\0\0\0\00\00\00\00\0\0\00\0\0\0\0\0\0)");

TEST(ServerExamples, HandshakeReply) {
  const std::string bytes =
      hexdump(R"(0000  00 00 00 1a 31 37 36 00 32 30 32 34 30 36 31 31  ....176.20240611
0010  20 31 30 3a 31 35 3a 33 30 20 45 53 54 00         10:15:30 EST.)");
  // The handshake reply is not passed to decode_message; only the framing step is shared, and its
  // body goes to the separate server-hello decoder.
  auto f = next_frame(bytes);
  ASSERT_EQ(f.status, FrameStatus::frame);
  auto hello = decode_server_hello(f.body);
  ASSERT_TRUE(hello);
  // The two asserts show what the hello yields: a numeric server version and the connection time
  // kept as one untouched string, including its spaces and zone name.
  EXPECT_EQ(hello->serverVersion, 176);
  EXPECT_EQ(hello->connectionTime, "20240611 10:15:30 EST");
}

TEST(ServerExamples, AccountSummaryWithEmptyCurrencyAndEnd) {
  auto item = std::get<AccountSummaryItem>(decode_framed(hexdump(
      R"(0000  00 00 00 2c 36 33 00 31 00 39 30 30 31 00 44 55  ...,63.1.9001.DU
0010  31 32 33 34 35 36 37 00 41 63 63 6f 75 6e 74 54  1234567.AccountT
0020  79 70 65 00 49 4e 44 49 56 49 44 55 41 4c 00 00  ype.INDIVIDUAL..)")));
  EXPECT_EQ(item.reqId, 9001);
  EXPECT_EQ(item.account, "DU1234567");
  EXPECT_EQ(item.tag, "AccountType");
  EXPECT_EQ(item.value, "INDIVIDUAL");
  // An empty currency field decodes to an empty string rather than failing the message.
  EXPECT_EQ(item.currency, "");
  // The end marker carries only the request id, so it can be matched with the summary items that
  // share that id.
  auto end = std::get<AccountSummaryEnd>(
      decode_framed(hexdump("0000  00 00 00 0a 36 34 00 31 00 39 30 30 31 00")));
  EXPECT_EQ(end.reqId, 9001);
  // A position-end message decodes to its own alternative even though it has no fields beyond its
  // header.
  EXPECT_TRUE(std::holds_alternative<PositionEnd>(
      decode_framed(hexdump("0000  00 00 00 05 36 32 00 31 00"))));
}

TEST(ServerExamples, OptionAndFractionalStockPositions) {
  auto option = std::get<Position>(decode_framed(hexdump(
      R"(0000  00 00 00 5f 36 31 00 33 00 44 55 31 32 33 34 35  ..._61.3.DU12345
0010  36 37 00 37 31 36 34 38 39 35 38 32 00 53 50 59  67.716489582.SPY
0020  00 4f 50 54 00 32 30 32 34 31 32 32 30 00 34 35  .OPT.20241220.45
0030  30 2e 30 00 43 00 31 30 30 00 00 55 53 44 00 53  0.0.C.100..USD.S
0040  50 59 20 20 20 32 34 31 32 32 30 43 30 30 34 35  PY   241220C0045
0050  30 30 30 30 00 53 50 59 00 2d 32 00 35 31 32 2e  0000.SPY.-2.512.
0060  33 37 00                                         37.)")));
  EXPECT_EQ(option.account, "DU1234567");
  EXPECT_EQ(option.contract.conId, 716489582);
  EXPECT_EQ(option.contract.symbol, "SPY");
  EXPECT_EQ(option.contract.secType, "OPT");
  EXPECT_EQ(option.contract.lastTradeDateOrContractMonth, "20241220");
  EXPECT_EQ(option.contract.strike, 450.0);
  EXPECT_EQ(option.contract.right, "C");
  EXPECT_EQ(option.contract.multiplier, "100");
  // An empty exchange is kept as empty text, not replaced by a default value.
  EXPECT_EQ(option.contract.exchange, "");
  EXPECT_EQ(option.contract.currency, "USD");
  EXPECT_EQ(option.contract.localSymbol, "SPY   241220C00450000");
  EXPECT_EQ(option.contract.tradingClass, "SPY");
  // Position sizes are compared as text, so a negative or fractional size stays exactly as sent;
  // the average cost is a double.
  EXPECT_EQ(option.position, "-2");
  EXPECT_EQ(option.avgCost, 512.37);

  auto stock = std::get<Position>(decode_framed(hexdump(
      R"(0000  00 00 00 46 36 31 00 33 00 44 55 31 32 33 34 35  ...F61.3.DU12345
0010  36 37 00 37 36 37 39 32 39 39 31 00 54 53 4c 41  67.76792991.TSLA
0020  00 53 54 4b 00 00 30 2e 30 00 00 00 4e 41 53 44  .STK..0.0...NASD
0030  41 51 00 55 53 44 00 54 53 4c 41 00 4e 4d 53 00  AQ.USD.TSLA.NMS.
0040  30 2e 35 00 31 38 30 2e 31 00                    0.5.180.1.)")));
  EXPECT_EQ(stock.contract.conId, 76792991);
  EXPECT_EQ(stock.contract.exchange, "NASDAQ");
  // The fractional share count 0.5 survives because the size is never converted to an integer.
  EXPECT_EQ(stock.position, "0.5");
  EXPECT_EQ(stock.avgCost, 180.1);
}

TEST(ServerExamples, PnlWithUnsetRealized) {
  auto p = std::get<Pnl>(decode_framed(hexdump(
      R"(0000  00 00 00 2c 39 34 00 39 30 30 32 00 2d 31 32 30  ...,94.9002.-120
0010  2e 35 00 36 38 30 2e 30 00 31 2e 37 39 37 36 39  .5.680.0.1.79769
0020  33 31 33 34 38 36 32 33 31 35 37 45 33 30 38 00  31348623157E308.)")));
  EXPECT_EQ(p.reqId, 9002);
  EXPECT_EQ(p.dailyPnL, -120.5);
  EXPECT_EQ(p.unrealizedPnL, 680.0);
  // The realized value is marked unset on the wire and comes back as std::nullopt rather than as a
  // number that looks like a huge profit.
  EXPECT_EQ(p.realizedPnL, std::nullopt);
}

TEST(ServerExamples, CommissionReportWithUnsetRealizedAndYield) {
  auto c = std::get<CommissionReport>(decode_framed(hexdump(
      R"(0000  00 00 00 54 35 39 00 31 00 30 30 30 32 35 62 34  ...T59.1.00025b4
0010  36 2e 36 33 66 38 66 33 39 63 2e 30 31 2e 30 31  6.63f8f39c.01.01
0020  00 31 2e 30 00 55 53 44 00 31 2e 37 39 37 36 39  .1.0.USD.1.79769
0030  33 31 33 34 38 36 32 33 31 35 37 45 33 30 38 00  31348623157E308.
0040  31 2e 37 39 37 36 39 33 31 33 34 38 36 32 33 31  1.79769313486231
0050  35 37 45 33 30 38 00 00                          57E308..)")));
  EXPECT_EQ(c.execId, "00025b46.63f8f39c.01.01");
  EXPECT_EQ(c.commission, 1.0);
  EXPECT_EQ(c.currency, "USD");
  // Both realized PNL and yield are optional doubles that come back unset here.
  EXPECT_EQ(c.realizedPNL, std::nullopt);
  EXPECT_EQ(c.yield, std::nullopt);
  // The redemption date is a plain integer, not an optional, and is expected to be 0.
  EXPECT_EQ(c.yieldRedemptionDate, 0);
}

TEST(ServerExamples, ErrorsWithIdsCodesAndRejectJson) {
  struct Case {
    std::string bytes;
    std::int64_t id;
    int code;
    std::string message;
    std::string json;
  };
  // Each case pairs a framed error message with the id, code, text and reject JSON the decoder
  // must produce; an empty JSON field must give an empty string.
  const std::vector<Case> cases = {
      {escaped(
           R"(\0\0\0e4\02\03\0201\0Order rejected - reason:The order size must be positive\0{"reason":"size","code":"ZEROQTY"}\0)"),
       3, 201, "Order rejected - reason:The order size must be positive",
       R"({"reason":"size","code":"ZEROQTY"})"},
      {escaped(R"(\0\0\0$4\02\01\0202\0Order Canceled - reason:\0\0)"), 1, 202,
       "Order Canceled - reason:", ""},
      {escaped(R"(\0\0\0F4\02\09999\010147\0OrderId 9999 that needs to be cancelled is not found.\0
\0)"),
       9999, 10147, "OrderId 9999 that needs to be cancelled is not found.", ""},
      {escaped(
           R"(\0\0\0V4\02\02\010148\0OrderId 2 that needs to be cancelled cannot be cancelled, state: Filled.\0
\0)"),
       2, 10148, "OrderId 2 that needs to be cancelled cannot be cancelled, state: Filled.", ""},
  };
  for (const auto& c : cases) {
    auto n = std::get<Notice>(decode_framed(c.bytes));
    EXPECT_EQ(n.id, c.id);
    EXPECT_EQ(n.code, c.code);
    EXPECT_EQ(n.message, c.message);
    EXPECT_EQ(n.advancedOrderRejectJson, c.json);
    // None of these codes counts as informational: rejections and failed cancels are reported as
    // real errors.
    EXPECT_FALSE(is_informational(n.code));
  }
}

TEST(ServerExamples, OpenOrderOfTheReferenceRun) {
  auto f = next_frame(kOpenOrderExample);
  ASSERT_EQ(f.status, FrameStatus::frame);
  // The field count is checked separately, so a decoder that reads too few or too many of the 136
  // fields fails here even when the spot checks below pass.
  EXPECT_EQ(split_fields(f.body).size(), 136u);
  auto oo = std::get<OpenOrder>(decode_framed(kOpenOrderExample));
  EXPECT_EQ(oo.order.orderId, 1);
  EXPECT_EQ(oo.contract.symbol, "AAPL");
  EXPECT_EQ(oo.contract.secType, "STK");
  // A question-mark right is passed through as text rather than treated as missing.
  EXPECT_EQ(oo.contract.right, "?");
  EXPECT_EQ(oo.contract.exchange, "SMART");
  EXPECT_EQ(oo.contract.currency, "USD");
  EXPECT_EQ(oo.order.action, "BUY");
  EXPECT_EQ(oo.order.totalQuantity, "100");
  EXPECT_EQ(oo.order.orderType, "LMT");
  EXPECT_EQ(oo.order.lmtPrice, 150.25);
  // Price fields that the example marks unset must decode to std::nullopt, while the set limit
  // price keeps its value.
  EXPECT_EQ(oo.order.auxPrice, std::nullopt);
  EXPECT_EQ(oo.order.tif, "GTC");
  EXPECT_EQ(oo.order.account, "DU123456");
  EXPECT_EQ(oo.order.clientId, 0);
  EXPECT_EQ(oo.order.permId, 500001);
  EXPECT_EQ(oo.order.trailStopPrice, std::nullopt);
  EXPECT_EQ(oo.state.status, "PreSubmitted");
  EXPECT_EQ(oo.state.commission, std::nullopt);
}

TEST(ServerExamples, FakeGatewayWritesTheReferenceOpenOrder) {
  OpenOrder oo;
  oo.contract.symbol = "AAPL";
  oo.contract.secType = "STK";
  oo.contract.exchange = "SMART";
  oo.contract.currency = "USD";
  oo.order.orderId = 1;
  oo.order.permId = 500001;
  oo.order.action = "BUY";
  oo.order.totalQuantity = "100";
  oo.order.orderType = "LMT";
  oo.order.lmtPrice = 150.25;
  oo.order.tif = "GTC";
  oo.order.account = "DU123456";
  oo.state.status = "PreSubmitted";
  // The comparison is byte for byte, and only the fields above are set, so every other field's
  // default must encode to exactly the placeholder text the example carries.
  EXPECT_EQ(fake::open_order(oo), kOpenOrderExample);
}

TEST(ServerExamples, OpenOrderWithOptionalBlocksStaysAligned) {
  OpenOrder oo;
  oo.contract.symbol = "ES";
  oo.contract.secType = "FUT";
  oo.order.orderId = 77;
  oo.order.orderType = "TRAIL";
  oo.order.totalQuantity = "2";
  oo.order.algoStrategy = "Adaptive";
  // Two algo parameters add a counted block of tag-value pairs, which shifts every later field if
  // the encoder and decoder disagree on its length.
  oo.order.algoParams = {{"adaptivePriority", "Normal"}, {"x", "y"}};
  oo.order.trailStopPrice = 4500.5;
  oo.state.status = "Submitted";
  oo.state.commission = 2.5;
  oo.state.commissionCurrency = "USD";
  auto decoded = std::get<OpenOrder>(decode_framed(fake::open_order(oo)));
  // The fields checked here lie after the optional blocks, so a misaligned block would show up as
  // a wrong status or commission.
  EXPECT_EQ(decoded.order.algoParams, oo.order.algoParams);
  EXPECT_EQ(decoded.order.trailStopPrice, 4500.5);
  EXPECT_EQ(decoded.state.status, "Submitted");
  EXPECT_EQ(decoded.state.commission, 2.5);
  EXPECT_EQ(decoded.state.commissionCurrency, "USD");
}

TEST(ServerExamples, OrderStatusAndOpenOrderEnd) {
  auto s = std::get<OrderStatus>(
      decode_framed(escaped(R"(\0\0\0)3\01\0PreSubmitted\00\0100\00\0500001\00\00\00\0\00\0)")));
  EXPECT_EQ(s.orderId, 1);
  EXPECT_EQ(s.status, "PreSubmitted");
  // Filled and remaining quantities are compared as text, like the other sizes in this file.
  EXPECT_EQ(s.filled, "0");
  EXPECT_EQ(s.remaining, "100");
  EXPECT_EQ(s.avgFillPrice, 0.0);
  EXPECT_EQ(s.permId, 500001);
  EXPECT_EQ(s.clientId, 0);
  EXPECT_EQ(s.whyHeld, "");
  // The open-order end marker decodes to its own alternative from a body holding only its header
  // fields.
  EXPECT_TRUE(std::holds_alternative<OpenOrderEnd>(decode_framed(escaped(R"(\0\0\0\x0553\01\0)"))));
}

TEST(ServerExamples, ContractDataAndItsEnd) {
  auto d = std::get<ContractDetails>(decode_framed(escaped(
      R"(\0\0\x01h10\04001\0AAPL\0STK\0\00\0\0SMART\0USD\0AAPL\0NMS\0NMS\0265598\00.01\0\0
ACTIVETIM,AD,ALERT,ALGO,LMT,MKT,STP,STPLMT,TRAIL\0SMART,AMEX,NYSE,ARCA,ISLAND,IEX\0
1\00\0APPLE INC\0NASDAQ\0\0Technology\0Computers\0Computers\0US/Eastern\020240105:0400-20240105:2000;20240106:CLOSED\0
20240105:0930-20240105:1600;20240106:CLOSED\0\0\01\0ISIN\0US0378331005\01\0\0\026,26,26,26,26,26\0
\0COMMON\00.0001\00.0001\0100\0)")));
  EXPECT_EQ(d.reqId, 4001);
  EXPECT_EQ(d.contract.symbol, "AAPL");
  EXPECT_EQ(d.contract.conId, 265598);
  EXPECT_EQ(d.contract.exchange, "SMART");
  EXPECT_EQ(d.contract.primaryExchange, "NASDAQ");
  // An empty multiplier stays an empty string, while unset numeric fields such as evMultiplier
  // come back as std::nullopt.
  EXPECT_EQ(d.contract.multiplier, "");
  EXPECT_EQ(d.minTick, 0.01);
  EXPECT_EQ(d.longName, "APPLE INC");
  EXPECT_EQ(d.industry, "Technology");
  EXPECT_EQ(d.timeZoneId, "US/Eastern");
  EXPECT_EQ(d.tradingHours, "20240105:0400-20240105:2000;20240106:CLOSED");
  EXPECT_EQ(d.evMultiplier, std::nullopt);
  // The security id list is decoded from a count followed by tag-value pairs; here the count is
  // one, giving a single pair.
  EXPECT_EQ(d.secIdList, (std::vector<TagValue>{{"ISIN", "US0378331005"}}));
  EXPECT_EQ(d.aggGroup, 1);
  EXPECT_EQ(d.marketRuleIds, "26,26,26,26,26,26");
  EXPECT_EQ(d.stockType, "COMMON");
  EXPECT_EQ(d.minSize, "0.0001");
  EXPECT_EQ(d.suggestedSizeIncrement, "100");
  // The end marker's request id must match the id of the details it closes.
  EXPECT_EQ(
      std::get<ContractDetailsEnd>(decode_framed(escaped(R"(\0\0\0\x0a52\01\04001\0)"))).reqId,
      4001);
}

TEST(ServerExamples, SymbolSamplesWithDescriptionsAndIssuerIds) {
  auto s = std::get<SymbolSamples>(decode_framed(escaped(
      R"(\0\0\0t79\05001\02\0265598\0AAPL\0STK\0NASDAQ\0USD\05\0CFD\0OPT\0IOPT\0WAR\0BAG\0
APPLE INC\0\038708990\0AAPL\0STK\0MEXI\0MXN\00\0APPLE INC\0e1234\0)")));
  EXPECT_EQ(s.reqId, 5001);
  // The size is asserted before indexing, so a short list fails the test instead of reading past
  // the end of the vector.
  ASSERT_EQ(s.descriptions.size(), 2u);
  EXPECT_EQ(s.descriptions[0].contract.conId, 265598);
  EXPECT_EQ(s.descriptions[0].contract.primaryExchange, "NASDAQ");
  EXPECT_EQ(s.descriptions[0].derivativeSecTypes,
            (std::vector<std::string>{"CFD", "OPT", "IOPT", "WAR", "BAG"}));
  EXPECT_EQ(s.descriptions[0].description, "APPLE INC");
  EXPECT_EQ(s.descriptions[1].contract.currency, "MXN");
  // A derivative-type count of zero yields an empty vector, and decoding still continues to the
  // description and issuer id that follow.
  EXPECT_TRUE(s.descriptions[1].derivativeSecTypes.empty());
  EXPECT_EQ(s.descriptions[1].contract.issuerId, "e1234");
}

TEST(ServerExamples, ExecutionRoundTripsThroughTheFakeEncoder) {
  Execution e;
  // A request id of -1 must survive the round trip as a signed value.
  e.reqId = -1;
  e.orderId = 5;
  e.contract.conId = 265598;
  e.contract.symbol = "AAPL";
  e.contract.secType = "STK";
  e.execId = "00025b46.63f8f39c.01.01";
  e.time = "20250708 02:35:00 America/New_York";
  e.acctNumber = "DU1234567";
  e.side = "BOT";
  e.shares = "100";
  e.price = 150.25;
  e.permId = 1376327563;
  e.cumQty = "100";
  e.avgPrice = 150.25;
  e.lastLiquidity = 2;
  const std::string bytes = fake::exec_details(e);
  // substr(4) skips the four-byte length prefix, so the 31 counted fields are the body alone; this
  // pins the encoder's layout independently of the decoder.
  EXPECT_EQ(split_fields(std::string_view(bytes).substr(4)).size(), 31u);
  // Decoding the encoder's own bytes checks that the fields it writes line up with what the
  // decoder reads.
  auto d = std::get<Execution>(decode_framed(bytes));
  EXPECT_EQ(d.orderId, 5);
  EXPECT_EQ(d.execId, e.execId);
  EXPECT_EQ(d.time, e.time);
  EXPECT_EQ(d.shares, "100");
  EXPECT_EQ(d.permId, 1376327563);
  EXPECT_EQ(d.lastLiquidity, 2);
}

// A body of exactly these fields.
std::string hostile_body_of(const std::vector<std::string>& fields) {
  std::string body;
  // std::string(1, '\0') is needed because a "\0" literal would convert to an empty string and add
  // no terminator; each field therefore ends with one NUL.
  for (const auto& f : fields) body += f + std::string(1, '\0');
  return body;
}

// The market-data dumps of the reference run, decoded field by field.
TEST(ServerExamples, TopOfBookMessagesOfTheReferenceRun) {
  auto bid = std::get<TickPrice>(decode_framed(hexdump(
      R"(0000  00 00 00 17 31 00 36 00 31 30 30 31 00 31 00 31  ....1.6.1001.1.1
0010  38 39 2e 35 00 33 30 30 00 31 00                 89.5.300.1.)")));
  EXPECT_EQ(bid.reqId, 1001);
  EXPECT_EQ(bid.tickType, tick::kBid);
  EXPECT_DOUBLE_EQ(bid.price, 189.5);
  EXPECT_EQ(bid.size, "300");
  // The attribute mask is read as an integer; the older-version case below shows it defaulting to
  // 0 when absent.
  EXPECT_EQ(bid.attrMask, 1);

  auto volume = std::get<TickSize>(
      decode_framed(hexdump(R"(0000  00 00 00 15 32 00 36 00 31 30 30 36 00 38 00 31  ....2.6.1006.8.1
0010  38 33 34 2e 35 36 37 38 00                       834.5678.)")));
  EXPECT_EQ(volume.reqId, 1006);
  EXPECT_EQ(volume.tickType, tick::kVolume);
  // The volume size keeps its decimal digits because sizes are text.
  EXPECT_EQ(volume.size, "1834.5678");

  auto type = std::get<MarketDataType>(
      decode_framed(hexdump("0000  00 00 00 0c 35 38 00 31 00 31 30 30 31 00 31 00")));
  EXPECT_EQ(type.reqId, 1001);
  EXPECT_EQ(type.marketDataType, 1);

  auto params = std::get<TickReqParams>(
      decode_framed(hexdump(R"(0000  00 00 00 16 38 31 00 31 30 30 31 00 30 2e 30 31  ....81.1001.0.01
0010  00 39 63 30 30 30 31 00 33 00                    .9c0001.3.)")));
  EXPECT_EQ(params.reqId, 1001);
  EXPECT_DOUBLE_EQ(params.minTick, 0.01);
  EXPECT_EQ(params.bboExchange, "9c0001");
  EXPECT_EQ(params.snapshotPermissions, 3);

  EXPECT_EQ(std::get<TickSnapshotEnd>(decode_framed(hexdump(
                "0000  00 00 00 0a 35 37 00 31 00 31 30 30 32 00")))
                .reqId,
            1002);

  // The tick string's value is kept whole, semicolons included; the decoder does not split it into
  // parts.
  auto rt = std::get<TickString>(
      decode_framed(hexdump(R"(0000  00 00 00 3f 34 36 00 36 00 31 30 30 31 00 34 38  ...?46.6.1001.48
0010  00 31 38 39 2e 35 31 3b 31 30 30 3b 31 37 30 35  .189.51;100;1705
0020  35 30 30 30 30 30 31 32 33 3b 33 32 33 38 38 36  500000123;323886
0030  3b 31 38 39 2e 32 33 34 35 36 37 38 39 3b 74 72  ;189.23456789;tr
0040  75 65 00                                         ue.)")));
  EXPECT_EQ(rt.reqId, 1001);
  EXPECT_EQ(rt.tickType, 48);
  EXPECT_EQ(rt.value, "189.51;100;1705500000123;323886;189.23456789;true");

  // test::framed builds a correctly prefixed frame from a list of fields, so this case needs no
  // hand-written hex.
  auto halted = std::get<TickGeneric>(decode_framed(test::framed({"45", "6", "9000", "49", "0.0"})));
  EXPECT_EQ(halted.reqId, 9000);
  EXPECT_EQ(halted.tickType, 49);
  EXPECT_DOUBLE_EQ(halted.value, 0.0);

  // Before version 3 there is no mask, before 2 no size.
  auto old = std::get<TickPrice>(decode_framed(test::framed({"1", "1", "7", "2", "10.5"})));
  EXPECT_EQ(old.reqId, 7);
  EXPECT_DOUBLE_EQ(old.price, 10.5);
  EXPECT_EQ(old.size, "");
  EXPECT_EQ(old.attrMask, 0);
}

TEST(ServerExamples, DepthAndTickByTickOfTheReferenceRun) {
  auto l2 = std::get<MarketDepth>(
      decode_framed(hexdump(R"(0000  00 00 00 21 31 33 00 31 00 32 30 30 31 00 30 00  ...!13.1.2001.0.
0010  4e 53 44 51 00 30 00 31 00 31 38 39 2e 35 00 33  NSDQ.0.1.189.5.3
0020  30 30 00 30 00                                   00.0.)")));
  // The level2 flag records that the message carried a market maker; the level-one message below
  // has none and leaves marketMaker empty.
  EXPECT_TRUE(l2.level2);
  EXPECT_EQ(l2.reqId, 2001);
  EXPECT_EQ(l2.position, 0);
  EXPECT_EQ(l2.marketMaker, "NSDQ");
  EXPECT_EQ(l2.operation, depth::kInsert);
  EXPECT_EQ(l2.side, depth::kBid);
  EXPECT_DOUBLE_EQ(l2.price, 189.5);
  EXPECT_EQ(l2.size, "300");
  EXPECT_FALSE(l2.isSmartDepth);

  auto l1 = std::get<MarketDepth>(
      decode_framed(hexdump(R"(0000  00 00 00 1b 31 32 00 31 00 32 30 30 32 00 30 00  ....12.1.2002.0.
0010  30 00 31 00 34 37 30 2e 31 00 31 32 30 30 00     0.1.470.1.1200.)")));
  EXPECT_FALSE(l1.level2);
  EXPECT_EQ(l1.reqId, 2002);
  EXPECT_EQ(l1.position, 0);
  EXPECT_EQ(l1.marketMaker, "");
  EXPECT_EQ(l1.operation, depth::kInsert);
  EXPECT_EQ(l1.side, depth::kBid);
  EXPECT_DOUBLE_EQ(l1.price, 470.1);
  EXPECT_EQ(l1.size, "1200");

  auto last = std::get<TickByTick>(
      decode_framed(hexdump(R"(0000  00 00 00 2a 39 39 00 33 30 30 31 00 32 00 31 37  ...*99.3001.2.17
0010  30 35 35 30 30 30 30 30 00 31 38 39 2e 35 31 00  05500000.189.51.
0020  31 30 30 00 30 00 4e 41 53 44 41 51 00 00        100.0.NASDAQ..)")));
  EXPECT_EQ(last.reqId, 3001);
  // One TickByTick struct holds all layouts; the tick type chooses which fields are read, so the
  // trade, bid-ask and midpoint cases each fill a different subset.
  EXPECT_EQ(last.tickType, tbt::kAllLast);
  EXPECT_EQ(last.time, 1705500000);
  EXPECT_DOUBLE_EQ(last.price, 189.51);
  EXPECT_EQ(last.size, "100");
  EXPECT_EQ(last.attrMask, 0);
  EXPECT_EQ(last.exchange, "NASDAQ");
  EXPECT_EQ(last.specialConditions, "");

  auto quote = std::get<TickByTick>(
      decode_framed(hexdump(R"(0000  00 00 00 2c 39 39 00 33 30 30 33 00 33 00 31 37  ...,99.3003.3.17
0010  30 35 35 30 30 30 30 33 00 31 38 39 2e 35 00 31  05500003.189.5.1
0020  38 39 2e 35 32 00 33 30 30 00 32 30 30 00 30 00  89.52.300.200.0.)")));
  EXPECT_EQ(quote.reqId, 3003);
  EXPECT_EQ(quote.tickType, tbt::kBidAsk);
  EXPECT_EQ(quote.time, 1705500003);
  EXPECT_DOUBLE_EQ(quote.bidPrice, 189.5);
  EXPECT_DOUBLE_EQ(quote.askPrice, 189.52);
  EXPECT_EQ(quote.bidSize, "300");
  EXPECT_EQ(quote.askSize, "200");
  EXPECT_EQ(quote.attrMask, 0);

  auto mid = std::get<TickByTick>(
      decode_framed(hexdump(R"(0000  00 00 00 1c 39 39 00 33 30 30 34 00 34 00 31 37  ....99.3004.4.17
0010  30 35 35 30 30 30 30 34 00 31 38 39 2e 35 31 00  05500004.189.51.)")));
  EXPECT_EQ(mid.reqId, 3004);
  EXPECT_EQ(mid.tickType, tbt::kMidPoint);
  EXPECT_EQ(mid.time, 1705500004);
  EXPECT_DOUBLE_EQ(mid.midPoint, 189.51);
}

// The fake gateway's encoders write what the decoder reads back, field for field.
TEST(ServerExamples, MarketDataRoundTripsThroughTheFakeEncoders) {
  auto price = std::get<TickPrice>(
      decode_framed(fake::tick_price(TickPrice{8, tick::kAsk, 189.52, "200", 3})));
  EXPECT_EQ(price.tickType, tick::kAsk);
  EXPECT_DOUBLE_EQ(price.price, 189.52);
  EXPECT_EQ(price.size, "200");
  EXPECT_EQ(price.attrMask, 3);
  auto when = std::get<TickString>(
      decode_framed(fake::tick_string(TickString{8, tick::kLastTimestamp, "1705500000"})));
  EXPECT_EQ(when.value, "1705500000");
  auto smart = std::get<MarketDepth>(decode_framed(fake::update_mkt_depth_l2(
      MarketDepth{9, 3, "ARCA", depth::kDelete, depth::kAsk, 10.25, "0.5", true, true})));
  EXPECT_EQ(smart.position, 3);
  EXPECT_EQ(smart.marketMaker, "ARCA");
  EXPECT_EQ(smart.operation, depth::kDelete);
  EXPECT_EQ(smart.side, depth::kAsk);
  EXPECT_EQ(smart.size, "0.5");
  EXPECT_TRUE(smart.isSmartDepth);
  // The exact field list shows the level-one encoding: message id, version, request id, position,
  // operation, side, price and size, with no market maker and neither flag.
  EXPECT_EQ(fake::update_mkt_depth(MarketDepth{2002, 0, "", 0, 1, 470.1, "1200", false, false}),
            test::framed({"12", "1", "2002", "0", "0", "1", "470.1", "1200"}));
  TickByTick trade;
  trade.reqId = 10;
  trade.tickType = tbt::kLast;
  trade.time = 1705500001;
  // A trade with size "0", mask 3 and a condition string containing a space must still round trip
  // unchanged.
  trade.size = "0";
  trade.attrMask = 3;
  trade.exchange = "ARCA";
  trade.specialConditions = "T I";
  auto unreported = std::get<TickByTick>(decode_framed(fake::tick_by_tick(trade)));
  EXPECT_EQ(unreported.tickType, tbt::kLast);
  EXPECT_EQ(unreported.attrMask, 3);
  EXPECT_EQ(unreported.specialConditions, "T I");
  // Only a substring of the notice text is checked, so the rest of the wording may change without
  // breaking this test.
  auto notice = std::get<Notice>(decode_framed(fake::market_data_error(11, 10089)));
  EXPECT_EQ(notice.id, 11);
  EXPECT_EQ(notice.code, 10089);
  EXPECT_NE(notice.message.find("Delayed market data is available"), std::string::npos);
}

TEST(HostileMessages, TruncatedMarketDataFailsCleanly) {
  // Each body stops before a field its message needs, or, in the last case, puts non-numeric text
  // where a number is required.
  const std::vector<std::string> bodies = {
      hostile_body_of({"1", "6", "1001", "1"}), hostile_body_of({"2", "6", "1001"}),
      hostile_body_of({"13", "1", "2001", "0", "NSDQ", "0"}),
      hostile_body_of({"12", "1", "2002", "0", "0"}), hostile_body_of({"99", "3001", "2", "17"}),
      hostile_body_of({"99", "3003", "3", "17", "1.5"}), hostile_body_of({"81", "1001", "0.01"}),
      hostile_body_of({"1", "6", "1001", "x", "1.5", "1", "0"})};
  for (const auto& body : bodies) {
    auto decoded = decode_message(body);
    // The first eight bytes of the body label which case failed.
    ASSERT_FALSE(decoded) << body.substr(0, 8);
    EXPECT_EQ(decoded.error().kind, ErrorKind::bad_message);
  }
  // Unknown tick-by-tick types keep their head; type 0 carries nothing more.
  auto none = decode_message(hostile_body_of({"99", "3001", "0", "17"}));
  // A body just as short as the type-2 case above decodes here, so the tick type decides how many
  // fields are required.
  ASSERT_TRUE(none);
  EXPECT_EQ(std::get<TickByTick>(*none).tickType, 0);
}

// A body of the message id, the given leading fields, then `empty` empty fields.
std::string hostile_body(const std::vector<std::string>& leading, std::size_t empty) {
  // Each appended NUL ends one empty field, so {"79","9001","2000000000"} with 20 gives three
  // fields followed by 20 empty ones, which is the "20 remaining fields" in the expected message.
  std::string body;
  for (const auto& f : leading) {
    body += f;
    body += '\0';
  }
  body.append(empty, '\0');
  return body;
}

// Declared counts are checked before anything is allocated for them: a count the remaining
// fields cannot hold, or items that would cost far more than the message's size, fail the
// message as bad input.
TEST(HostileMessages, ImpossibleCountsFailCleanly) {
  struct Case {
    std::string name;
    std::string body;
    std::string phrase;
  };
  // The managed-accounts body is two header fields followed by one comma list; the loop below adds
  // 600,000 two-byte entries, about 1.2 MB of text in a single field.
  std::string accounts = "15";
  accounts += '\0';
  accounts += '1';
  accounts += '\0';
  for (int i = 0; i < 600000; ++i) accounts += "a,";
  // The first two cases declare more items than the remaining fields can hold; the last two have
  // enough room in bytes but would need far more memory per item than the message's size, and both
  // must be refused before allocation.
  const std::vector<Case> cases = {
      {"symbol samples", hostile_body({"79", "9001", "2000000000"}, 20),
       "declares 2000000000 items, more than its 20 remaining fields can hold"},
      {"derivative types",
       hostile_body({"79", "9001", "1", "265598", "AAPL", "STK", "NASDAQ", "USD", "2000000000"}, 2),
       "declares 2000000000 items"},
      // Enough empty fields for 300,000 descriptions, but they would cost hundreds of MB.
      {"descriptions of empty fields", hostile_body({"79", "9001", "300000"}, 8 * 300000),
       "declares 300000 items, too many for its size"},
      {"managed accounts", accounts, "too many for its size"},
  };
  for (const auto& c : cases) {
    // A wrong count must still produce a bad_message error carrying the phrase that names the
    // check that fired.
    auto decoded = decode_message(c.body);
    ASSERT_FALSE(decoded) << c.name;
    EXPECT_EQ(decoded.error().kind, ErrorKind::bad_message) << c.name;
    EXPECT_NE(decoded.error().message.find(c.phrase), std::string::npos)
        << c.name << ": " << decoded.error().message;
  }
  // A count that fits is read as before.
  auto fits = decode_message(hostile_body({"79", "9001", "1", "1", "A", "STK", "", "USD", "0"}, 2));
  // This body follows the same layout: count 1, one description with its contract fields, a
  // derivative count of 0 and two empty trailing fields, so the count fits and decoding succeeds.
  ASSERT_TRUE(fits) << fits.error().message;
  EXPECT_EQ(std::get<SymbolSamples>(*fits).descriptions.size(), 1u);
}

// The header names the request or order a message is for, without decoding the rest.
TEST(HostileMessages, HeaderIsReadWithoutDecoding) {
  struct Case {
    std::string body;
    std::optional<MessageHeader> header;
  };
  // The target's place depends on the message id: a request id right after the id for some
  // messages, after a version field for others; a missing or non-numeric target, or an unknown id,
  // gives a header without a target, while an id that is not a number, or an empty body, gives no
  // header at all.
  const std::vector<Case> cases = {
      {hostile_body({"79", "9001", "2000000000"}, 1), MessageHeader{79, 9001}},
      {hostile_body({"63", "1", "9002", "DU1"}, 0), MessageHeader{63, 9002}},
      {hostile_body({"3", "42", "Submitted"}, 0), MessageHeader{3, 42}},
      {hostile_body({"10", "x"}, 0), MessageHeader{10, std::nullopt}},
      {hostile_body({"62", "1"}, 0), MessageHeader{62, std::nullopt}},
      {hostile_body({"1", "6", "1001", "1"}, 0), MessageHeader{1, 1001}},
      {hostile_body({"13", "1", "2001"}, 0), MessageHeader{13, 2001}},
      {hostile_body({"58", "1", "1002"}, 0), MessageHeader{58, 1002}},
      {hostile_body({"81", "1003", "0.01"}, 0), MessageHeader{81, 1003}},
      {hostile_body({"99", "3001", "2"}, 0), MessageHeader{99, 3001}},
      {hostile_body({"999"}, 0), MessageHeader{999, std::nullopt}},
      {hostile_body({"abc"}, 0), std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto header = peek_header(c.body);
    // Presence is asserted first so that the dereference of c.header below is only reached when a
    // header is expected.
    ASSERT_EQ(header.has_value(), c.header.has_value()) << c.body.substr(0, 12);
    // Cases that expect no header have nothing more to compare.
    if (!header) continue;
    EXPECT_EQ(header->id, c.header->id);
    EXPECT_EQ(header->target, c.header->target);
  }
}

}  // namespace
}  // namespace tws
