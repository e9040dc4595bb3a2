// The mapping of TWS API records to the shared records.
#include "ibkr/types.hpp"

#include <cmath>
#include <string>

#include <gtest/gtest.h>

namespace halcyx::ibkr {
namespace {

// The expected text is compared whole, so both the order and the spelling of each tag count; tags
// are joined by commas with none at the end.
TEST(SummaryTags, ThirtyTagsInRequestOrder) {
  const std::string text = summary_tags_text();
  EXPECT_EQ(text,
            "AccountType,NetLiquidation,TotalCashValue,SettledCash,AccruedCash,BuyingPower,"
            "EquityWithLoanValue,PreviousDayEquityWithLoanValue,GrossPositionValue,RegTEquity,"
            "RegTMargin,SMA,InitMarginReq,MaintMarginReq,AvailableFunds,ExcessLiquidity,Cushion,"
            "FullInitMarginReq,FullMaintMarginReq,FullAvailableFunds,FullExcessLiquidity,"
            "LookAheadNextChange,LookAheadInitMarginReq,LookAheadMaintMarginReq,"
            "LookAheadAvailableFunds,LookAheadExcessLiquidity,HighestSeverity,DayTradesRemaining,"
            "Leverage,$LEDGER:ALL");
}

// Known statuses fold into a smaller set: three pending forms give PENDING, two cancel forms give
// CANCELLED and Inactive gives REJECTED; anything else is upper-cased. Matching is case-sensitive,
// so lower-case submitted becomes SUBMITTED, not WORKING. Upper-casing follows Unicode, so ß grows
// into SS and é becomes É. Empty stays empty.
TEST(NormalizeOrderStatus, Table) {
  const std::pair<std::string, std::string> cases[] = {{"ApiPending", "PENDING"},
                                                       {"PendingSubmit", "PENDING"},
                                                       {"PreSubmitted", "PENDING"},
                                                       {"Submitted", "WORKING"},
                                                       {"Filled", "FILLED"},
                                                       {"Cancelled", "CANCELLED"},
                                                       {"ApiCancelled", "CANCELLED"},
                                                       {"Inactive", "REJECTED"},
                                                       {"PendingCancel", "PENDINGCANCEL"},
                                                       {"submitted", "SUBMITTED"},
                                                       {"", ""},
                                                       {"straße", "STRASSE"},
                                                       {"élan", "ÉLAN"}};
  for (const auto& [in, out] : cases) EXPECT_EQ(normalize_order_status(in), out) << in;
}

// A code is paper only when it starts with upper-case DU: a code without that prefix, lower-case
// du, a lone D and the empty code all give false, and that false is present rather than absent. Id
// and account code both carry the raw code, and currency is always USD.
TEST(AccountFromIbkr, PaperExactlyForDuPrefix) {
  const std::pair<std::string, bool> cases[] = {
      {"DU1234567", true}, {"U1234567", false}, {"du1234567", false}, {"D", false}, {"", false}};
  for (const auto& [code, paper] : cases) {
    const Account a = account_from_ibkr(code);
    EXPECT_EQ(a.id, code);
    EXPECT_EQ(a.accountCode, code);
    EXPECT_EQ(a.currency, "USD");
    EXPECT_EQ(a.paperMoney, std::optional<bool>(paper)) << code;
    EXPECT_FALSE(a.cashType.has_value());
    EXPECT_FALSE(a.tradeAssetTypes.has_value());
  }
}

// Builds a minimal AAPL open order with no contract id and no limit price; its quantity of 100
// matches the remaining of 100 in status_of.
tws::OpenOrder open_order(std::int64_t id, std::string type, std::string tif,
                          std::string action = "BUY") {
  tws::OpenOrder o;
  o.contract.symbol = "AAPL";
  o.order.orderId = id;
  o.order.account = "DU1";
  o.order.action = std::move(action);
  o.order.totalQuantity = "100";
  o.order.orderType = std::move(type);
  o.order.tif = std::move(tif);
  o.state.status = "Submitted";
  return o;
}

// Without a status record the status comes from the open order's state (Submitted gives WORKING),
// order id and chain id are both the decimal id, and all fill figures stay absent.
TEST(OrderFromIbkr, MapsOpenOrderWithoutStatus) {
  tws::OpenOrder o = open_order(7, "LMT", "GTC");
  o.order.lmtPrice = 150.25;
  const Order order = order_from_ibkr(o);
  EXPECT_EQ(order.account, "DU1");
  EXPECT_EQ(order.orderId, "7");
  EXPECT_EQ(order.orderChainId, "7");
  EXPECT_EQ(order.type, "LIMIT");
  EXPECT_EQ(order.instrument, "AAPL");
  EXPECT_EQ(order.status, "WORKING");
  EXPECT_EQ(order.side, "BUY");
  EXPECT_EQ(order.tif, "GTC");
  EXPECT_EQ(order.timeInForce, "GTC");
  EXPECT_EQ(order.quantity, 100.0);
  EXPECT_EQ(order.limitPrice, 150.25);
  EXPECT_FALSE(order.averagePrice || order.filledQuantity || order.remainingQuantity);
  EXPECT_FALSE(order.legs || order.orderCode || order.version || order.finalStatus);
}

// Order types outside the four mapped ones pass through unchanged, as TRAIL and TRAIL LIMIT show.
// Times in force other than GTC, IOC and GTD fall back to DAY in both tif fields, and the
// short-sale actions SSHORT and SLONG count as SELL.
TEST(OrderFromIbkr, TypeTifAndSideTables) {
  const std::pair<std::string, std::string> types[] = {
      {"MKT", "MARKET"},         {"LMT", "LIMIT"},   {"STP", "STOP"},
      {"STP LMT", "STOP_LIMIT"}, {"TRAIL", "TRAIL"}, {"TRAIL LIMIT", "TRAIL LIMIT"}};
  for (const auto& [in, out] : types) {
    EXPECT_EQ(order_from_ibkr(open_order(1, in, "DAY")).type, out) << in;
  }
  const std::pair<std::string, std::string> tifs[] = {
      {"GTC", "GTC"}, {"IOC", "IOC"}, {"GTD", "GTD"}, {"DAY", "DAY"},
      {"FOK", "DAY"}, {"OPG", "DAY"}, {"DTC", "DAY"}, {"AUC", "DAY"}};
  for (const auto& [in, out] : tifs) {
    const Order o = order_from_ibkr(open_order(1, "MKT", in));
    EXPECT_EQ(o.tif, out) << in;
    EXPECT_EQ(o.timeInForce, out) << in;
  }
  const std::pair<std::string, std::string> sides[] = {
      {"BUY", "BUY"}, {"SELL", "SELL"}, {"SSHORT", "SELL"}, {"SLONG", "SELL"}};
  for (const auto& [in, out] : sides) {
    EXPECT_EQ(order_from_ibkr(open_order(1, "MKT", "DAY", in)).side, out) << in;
  }
}

// A status record overrides the open order: its Filled beats the open order's Submitted, and
// filled and remaining are parsed from its text fields.
TEST(OrderFromIbkr, StatusRecordWins) {
  tws::OrderStatus st;
  st.orderId = 7;
  st.status = "Filled";
  st.filled = "40";
  st.remaining = "60";
  st.avgFillPrice = 0.0;
  Order o = order_from_ibkr(open_order(7, "MKT", "DAY"), &st);
  EXPECT_EQ(o.status, "FILLED");
  EXPECT_EQ(o.filledQuantity, 40.0);
  EXPECT_EQ(o.remainingQuantity, 60.0);
  EXPECT_FALSE(o.averagePrice.has_value());  // 0 means no fill price yet
  // A nonzero average fill price is kept as it is.
  st.avgFillPrice = 101.5;
  o = order_from_ibkr(open_order(7, "MKT", "DAY"), &st);
  EXPECT_EQ(o.averagePrice, 101.5);
}

// The uid joins account and contract id with a hyphen. cost is the absolute quantity times the
// average cost, 100 × 12.5 = 1250, so it stays positive for this short position, while costBasis
// keeps the average cost.
TEST(PositionFromIbkr, ShortPositionAndFlatFilter) {
  tws::Position p;
  p.account = "DU1";
  p.contract.conId = 265598;
  p.contract.symbol = "AAPL";
  p.position = "-100";
  p.avgCost = 12.5;
  const Position pos = position_from_ibkr(p);
  EXPECT_EQ(pos.uid, "DU1-265598");
  EXPECT_EQ(pos.accountId, "DU1");
  EXPECT_EQ(pos.positionKey, (PositionKey{"265598", "AAPL"}));
  EXPECT_EQ(pos.quantity, -100.0);
  EXPECT_EQ(pos.cost, 1250.0);
  EXPECT_EQ(pos.costBasis, 12.5);
  EXPECT_EQ(pos.symbol, "AAPL");
  EXPECT_FALSE(pos.openCost || pos.marginRate || pos.time || pos.userLogin);

  // Any text that parses to zero is flat, -0 and 0.0 included; empty and unparsable sizes are not
  // flat.
  const std::pair<std::string, bool> sizes[] = {{"0", true},  {"0.0", true}, {"-0", true},
                                                {"1", false}, {"", false},   {"abc", false}};
  for (const auto& [size, flat] : sizes) {
    p.position = size;
    EXPECT_EQ(is_flat(p), flat) << size;
  }
}

// An empty map gives no metrics at all, not a record of empty fields.
TEST(MetricsFromSummary, TagTable) {
  EXPECT_FALSE(metrics_from_summary({}).has_value());
  const std::map<std::string, double, std::less<>> figures = {
      {"AvailableFunds", 1}, {"UnrealizedPnL", 2},  {"EquityWithLoanValue", 3},
      {"InitMarginReq", 4},  {"MaintMarginReq", 5}, {"NetLiquidation", 6},
      {"TotalCashValue", 7}, {"BuyingPower", 8},    {"RealizedPnL", 9},
      {"SettledCash", 10},   {"Leverage", 11}};
  const auto m = metrics_from_summary(figures);
  ASSERT_TRUE(m);
  // SettledCash and Leverage are supplied, but every field they could set stays at its default in
  // expected, so they map to nothing. Each other figure lands on its own field; for example
  // RealizedPnL 9 becomes dayClosedPl.
  AccountMetrics expected;
  expected.availableFunds = 1;
  expected.openPl = 2;
  expected.equity = 3;
  expected.initialMargin = 4;
  expected.maintenanceMargin = 5;
  expected.netLiquidation = 6;
  expected.cashWithoutLoan = 7;
  expected.stockBuyingPower = 8;
  expected.dayClosedPl = 9;
  EXPECT_EQ(*m, expected);
}

// Unmapped codes, the empty one included, render as Other with the code in double quotes.
TEST(SecurityTypeName, TableAndOther) {
  const std::pair<std::string, std::string> cases[] = {
      {"STK", "Stock"},       {"OPT", "Option"},        {"FUT", "Future"},
      {"IND", "Index"},       {"FOP", "FuturesOption"}, {"CASH", "ForexPair"},
      {"BAG", "Spread"},      {"WAR", "Warrant"},       {"CMDTY", "Commodity"},
      {"FUND", "MutualFund"}, {"CRYPTO", "Crypto"},     {"CFD", "CFD"},
      {"BOND", "Bond"},       {"NEWS", "News"},         {"IOPT", "Other(\"IOPT\")"},
      {"", "Other(\"\")"}};
  for (const auto& [in, out] : cases) EXPECT_EQ(security_type_name(in), out) << in;
}

// An empty description and primary exchange come out absent, not as empty strings; the contract id
// becomes text and the security type goes through security_type_name.
TEST(SuggestFromIbkr, EmptyTextsAreAbsent) {
  tws::ContractDescription d;
  d.contract.conId = 265598;
  d.contract.symbol = "AAPL";
  d.contract.secType = "STK";
  SymbolSuggest s = suggest_from_ibkr(d);
  EXPECT_EQ(s,
            (SymbolSuggest{std::nullopt, "265598", "AAPL", std::nullopt, "Stock", std::nullopt}));
  d.contract.primaryExchange = "NASDAQ";
  d.description = "APPLE INC";
  s = suggest_from_ibkr(d);
  EXPECT_EQ(s.description, "APPLE INC");
  EXPECT_EQ(s.exchange, "NASDAQ");
}

// A minimum tick of 0 gives no price increment, and an empty multiplier gives none either.
// Trading-hour segments are rejoined with a space after each semicolon.
TEST(InstrumentFromIbkr, TickMultiplierAndHours) {
  tws::ContractDetails d;
  d.contract.conId = 265598;
  d.contract.symbol = "AAPL";
  d.contract.secType = "STK";
  d.contract.currency = "USD";
  d.longName = "APPLE INC";
  d.minTick = 0.0;
  d.tradingHours = "20240611:0400-20240611:2000;20240612:CLOSED";
  Instrument in = instrument_from_ibkr(d);
  EXPECT_EQ(in.id, "265598");
  EXPECT_EQ(in.symbol, "AAPL");
  EXPECT_EQ(in.description, "APPLE INC");
  EXPECT_EQ(in.type, "Stock");
  EXPECT_EQ(in.currency, "USD");
  EXPECT_FALSE(in.priceIncrement.has_value());
  EXPECT_FALSE(in.multiplier.has_value());
  EXPECT_EQ(in.tradingHours, "20240611:0400-20240611:2000; 20240612:CLOSED");
  EXPECT_FALSE(in.subtype || in.lotSize || in.precision || in.additionalFields);

  // A nonzero tick is kept, a numeric multiplier is parsed, and empty trading hours become absent.
  d.minTick = 0.01;
  d.contract.multiplier = "100";
  d.tradingHours = "";
  in = instrument_from_ibkr(d);
  EXPECT_EQ(in.priceIncrement, 0.01);
  EXPECT_EQ(in.multiplier, 100.0);
  EXPECT_FALSE(in.tradingHours.has_value());
  // An unparsable multiplier is dropped rather than making the mapping fail.
  d.contract.multiplier = "x";
  EXPECT_FALSE(instrument_from_ibkr(d).multiplier.has_value());
}

// The permanent id defaults to 0; remaining 100 matches the quantity that open_order sets.
tws::OrderStatus status_of(std::int64_t id, std::string status, std::int64_t perm = 0) {
  tws::OrderStatus s;
  s.orderId = id;
  s.permId = perm;
  s.status = std::move(status);
  s.filled = "0";
  s.remaining = "100";
  return s;
}

// Renders each order as id:status. Both optionals are dereferenced, so every order the book
// returns must carry an id and a status.
std::vector<std::string> ids_and_statuses(const std::vector<Order>& orders) {
  std::vector<std::string> out;
  for (const Order& o : orders) out.push_back(*o.orderId + ":" + *o.status);
  return out;
}

// Each update returns the full list in first-seen order, not just the changed order, while seed
// adds an order without returning anything.
TEST(OrderBook, EveryUpdateCarriesTheCompleteList) {
  OrderBook book;
  book.seed(open_order(1, "LMT", "DAY"), status_of(1, "Submitted"));
  // A status before its open order sends nothing; the open order then carries it.
  EXPECT_FALSE(book.on_status(status_of(2, "PreSubmitted")).has_value());
  // The stored PreSubmitted status wins over the open order's Submitted state, so order 2 shows
  // PENDING.
  EXPECT_EQ(ids_and_statuses(book.on_open_order(open_order(2, "MKT", "DAY"))),
            (std::vector<std::string>{"1:WORKING", "2:PENDING"}));
  // A second open order for the same id replaces it in place.
  tws::OpenOrder again = open_order(1, "LMT", "DAY");
  again.order.totalQuantity = "50";
  // Replacing keeps the order's place: id 1 is still first, now with a quantity of 50.
  const auto list = book.on_open_order(again);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].quantity, 50.0);
  // Final states stay in the list.
  EXPECT_EQ(ids_and_statuses(*book.on_status(status_of(1, "Cancelled"))),
            (std::vector<std::string>{"1:CANCELLED", "2:PENDING"}));
}

// Orders with order id 0 cannot be told apart by id, so the book keys them by permanent id: the
// two id-0 orders with permIds 900 and 901 stay separate.
TEST(OrderBook, OrdersPlacedOutsideTheApiAreKeyedByPermanentId) {
  OrderBook book;
  tws::OpenOrder a = open_order(0, "LMT", "DAY");
  a.order.permId = 900;
  tws::OpenOrder b = open_order(0, "LMT", "DAY");
  b.order.permId = 901;
  EXPECT_EQ(book.on_open_order(a).size(), 1u);
  EXPECT_EQ(book.on_open_order(b).size(), 2u);
  // The status carries id 0 with permId 901, so only the second order turns FILLED; the first
  // keeps WORKING from its Submitted state.
  const auto list = book.on_status(status_of(0, "Filled", 901));
  ASSERT_TRUE(list);
  EXPECT_EQ(ids_and_statuses(*list), (std::vector<std::string>{"0:WORKING", "0:FILLED"}));
}

// The whole text must parse: trailing letters and a leading space both fail, the empty string
// gives nothing, and exponent form is accepted.
TEST(ParseDecimal, Forms) {
  EXPECT_EQ(parse_decimal("12.5"), 12.5);
  EXPECT_EQ(parse_decimal("-100"), -100.0);
  EXPECT_EQ(parse_decimal("1e3"), 1000.0);
  EXPECT_FALSE(parse_decimal(""));
  EXPECT_FALSE(parse_decimal("12abc"));
  EXPECT_FALSE(parse_decimal(" 1"));
}

}  // namespace
}  // namespace halcyx::ibkr
