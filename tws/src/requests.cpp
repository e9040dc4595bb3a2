/*
 * Encodes each outgoing client request as one framed wire message. Each function pushes fields
 * into a FieldWriter in the fixed order the gateway reads them, then returns what build()
 * produces. Encoders whose fields are only numbers, booleans or fixed values unwrap that result
 * through must() and return a plain string. Encoders that take caller text or a contract pass the
 * std::expected on, so an encoding error reaches the caller. The handshake is the one message
 * built partly outside FieldWriter. Two helpers write contract fields, because order messages and
 * market-data messages expect different field lists.
 */
#include <tws/requests.hpp>
#include <tws/wire.hpp>

namespace tws {

namespace {

// Requests without caller text cannot fail to encode.
std::string must(std::expected<std::string, Error> framed) {
  // When build() fails the result is an empty string, not an error, so none of the std::string
  // encoders below ever report a failure to their callers.
  return framed ? *framed : std::string();
}

// Writes the 14 contract fields of an order message. These are the identity fields, expiry and
// strike, right and multiplier, venues and currency, then local symbol, trading class and the
// security-id pair. Moving any one of them shifts every field written after it.
void add_contract_for_order(FieldWriter& w, const Contract& c) {
  w.add(c.conId).add(c.symbol).add(c.secType).add(c.lastTradeDateOrContractMonth).add(c.strike);
  w.add(c.right).add(c.multiplier).add(c.exchange).add(c.primaryExchange).add(c.currency);
  w.add(c.localSymbol).add(c.tradingClass).add(c.secIdType).add(c.secId);
}

// The 12 contract fields of the market-data requests (no secIdType/secId, unlike orders).
void add_contract_for_market_data(FieldWriter& w, const Contract& c) {
  w.add(c.conId).add(c.symbol).add(c.secType).add(c.lastTradeDateOrContractMonth).add(c.strike);
  w.add(c.right).add(c.multiplier).add(c.exchange).add(c.primaryExchange).add(c.currency);
  w.add(c.localSymbol).add(c.tradingClass);
}

// Shared refusal for the three market-data encoders. Each checks secType == "BAG" before creating
// a writer, so a refused request produces no bytes.
Error no_combos() {
  return Error{ErrorKind::invalid_argument,
               "combo (BAG) contracts are not supported for market data by this client"};
}

}  // namespace

// Builds the opening bytes of a connection: four raw bytes that are not framed, then one framed
// text giving the offered version range. For example, a minimum of 100 and a maximum of 187 give
// the text "v100..187".
std::string encode_handshake() {
  const std::string range =
      "v" + std::to_string(kMinClientVersion) + ".." + std::to_string(kMaxClientVersion);
  // The explicit length of 4 keeps the trailing NUL. Building the string from the literal alone
  // would stop at the NUL and send only three bytes.
  return std::string("API\0", 4) + frame(range);
}

std::string encode_start_api(std::int64_t client_id) {
  // add_empty() writes a field that is present but empty, so the message has one more field than
  // the values passed in.
  return must(FieldWriter().add(out::kStartApi).add(2).add(client_id).add_empty().build());
}

std::string encode_req_ids() { return must(FieldWriter().add(out::kReqIds).add(1).add(1).build()); }

std::string encode_req_managed_accounts() {
  return must(FieldWriter().add(out::kReqManagedAccounts).add(1).build());
}

std::string encode_req_current_time() {
  return must(FieldWriter().add(out::kReqCurrentTime).add(1).build());
}

// The expected is returned unchanged because group and tags are caller text, which build() may
// reject.
std::expected<std::string, Error> encode_req_account_summary(std::int64_t req_id,
                                                             std::string_view group,
                                                             std::string_view tags) {
  return FieldWriter().add(out::kReqAccountSummary).add(1).add(req_id).add(group).add(tags).build();
}

std::string encode_cancel_account_summary(std::int64_t req_id) {
  return must(FieldWriter().add(out::kCancelAccountSummary).add(1).add(req_id).build());
}

std::string encode_req_positions() {
  return must(FieldWriter().add(out::kReqPositions).add(1).build());
}

std::string encode_cancel_positions() {
  return must(FieldWriter().add(out::kCancelPositions).add(1).build());
}

std::string encode_req_open_orders() {
  return must(FieldWriter().add(out::kReqOpenOrders).add(1).build());
}

std::string encode_req_all_open_orders() {
  return must(FieldWriter().add(out::kReqAllOpenOrders).add(1).build());
}

std::string encode_req_auto_open_orders(bool auto_bind) {
  return must(FieldWriter().add(out::kReqAutoOpenOrders).add(1).add(auto_bind).build());
}

std::string encode_req_global_cancel() {
  return must(FieldWriter().add(out::kReqGlobalCancel).add(1).build());
}

// Unlike most requests here, the PnL request writes no literal field between the message id and
// the request id. Tick-by-tick, matching-symbols and place-order requests follow the same pattern.
std::expected<std::string, Error> encode_req_pnl(std::int64_t req_id, std::string_view account,
                                                 std::string_view model_code) {
  return FieldWriter().add(out::kReqPnL).add(req_id).add(account).add(model_code).build();
}

std::string encode_cancel_pnl(std::int64_t req_id) {
  return must(FieldWriter().add(out::kCancelPnL).add(req_id).build());
}

// Serialises an order as one long, fixed sequence of fields. The caller's Order fills only some
// slots. Every other slot is written as a literal default or an empty field so that later
// positions stay aligned. Only the tail varies, depending on the contract's exchange and the order
// type.
std::expected<std::string, Error> encode_place_order(std::int64_t order_id,
                                                     const Contract& contract, const Order& o) {
  // Both refusals come before the writer exists, so a refused order yields invalid_argument and no
  // partial message.
  if (contract.secType == "BAG") {
    return std::unexpected(
        Error{ErrorKind::invalid_argument, "combo (BAG) orders are not supported by this client"});
  }
  if (o.orderType == "PEG BENCH") {
    return std::unexpected(
        Error{ErrorKind::invalid_argument, "PEG BENCH orders are not supported by this client"});
  }
  FieldWriter w;
  w.add(out::kPlaceOrder).add(order_id);
  add_contract_for_order(w, contract);
  w.add(o.action).add(o.totalQuantity).add(o.orderType).add(o.lmtPrice).add(o.auxPrice);
  w.add(o.tif).add(o.ocaGroup).add(o.account).add(o.openClose).add(o.origin).add(o.orderRef);
  w.add(o.transmit).add(o.parentId);
  w.add(false).add(false);  // blockOrder, sweepToFill
  w.add(0).add(0);          // displaySize, triggerMethod
  w.add(o.outsideRth).add(o.hidden);
  w.add_empty();  // sharesAllocation
  w.add(0.0);     // discretionaryAmt
  w.add(o.goodAfterTime).add(o.goodTillDate);
  w.add_empty().add_empty().add_empty().add_empty();  // faGroup, faMethod, faPercentage, faProfile
  w.add(o.modelCode);
  w.add(0).add_empty().add(-1);               // shortSaleSlot, designatedLocation, exemptCode
  w.add(0).add_empty().add_empty();           // ocaType, rule80A, settlingFirm
  w.add(false).add_empty().add_empty();       // allOrNone, minQty, percentOffset
  w.add(false).add(false).add_empty();        // eTradeOnly, firmQuoteOnly, nbboPriceCap
  w.add(0);                                   // auctionStrategy
  for (int i = 0; i < 5; ++i) w.add_empty();  // startingPrice .. stockRangeUpper
  w.add(false);                               // overridePercentageConstraints
  w.add_empty().add_empty();                  // volatility, volatilityType
  w.add_empty().add_empty();                  // deltaNeutralOrderType, deltaNeutralAuxPrice
  w.add(false).add_empty();                   // continuousUpdate, referencePriceType
  w.add(o.trailStopPrice).add(o.trailingPercent);
  w.add_empty().add_empty().add_empty();  // scaleInitLevelSize, scaleSubsLevelSize, increment
  w.add_empty().add_empty().add_empty();  // scaleTable, activeStartTime, activeStopTime
  w.add_empty();                          // hedgeType
  w.add(false);                           // optOutSmartRouting
  w.add_empty().add_empty();              // clearingAccount, clearingIntent
  w.add(false).add(false);                // notHeld, deltaNeutralContractPresent
  w.add(o.algoStrategy);
  // The algo parameter list, prefixed by its count, is written only when a strategy is named. For
  // example, a strategy "Adaptive" with two parameters writes "Adaptive", 2, tag1, value1, tag2,
  // value2. An empty strategy writes just the empty strategy field.
  if (!o.algoStrategy.empty()) {
    w.add(static_cast<std::int64_t>(o.algoParams.size()));
    for (const auto& [tag, value] : o.algoParams) w.add(tag).add(value);
  }
  w.add_empty();  // algoId
  w.add(o.whatIf);
  w.add_empty();                              // orderMiscOptions
  w.add(false).add(false).add(false);         // solicited, randomizeSize, randomizePrice
  w.add(0);                                   // conditionsCount
  w.add_empty();                              // adjustedOrderType
  for (int i = 0; i < 5; ++i) w.add_empty();  // triggerPrice .. adjustedTrailingAmount
  w.add(0);                                   // adjustableTrailingUnit
  w.add_empty().add_empty().add_empty();  // extOperator, softDollarTierName, softDollarTierValue
  w.add(o.cashQty);
  for (int i = 0; i < 4; ++i) w.add_empty();  // mifid2 decision maker/algo, execution trader/algo
  w.add(false).add(false).add(false);         // dontUseAutoPriceForHedge, isOmsContainer, upToLimit
  w.add_empty().add_empty().add_empty();      // usePriceMgmtAlgo, duration, postToAts
  w.add(false);                               // autoCancelParent
  w.add_empty().add_empty();                  // advancedErrorOverride, manualOrderTime
  // Conditional tail: how many fields follow depends on exact string matches on contract.exchange
  // and orderType. For example, a PEG MID order gets two more empty fields, while a plain LMT
  // order on another exchange gets none.
  if (contract.exchange == "IBKRATS") w.add_empty();         // minTradeQty
  if (o.orderType == "PEG BEST") w.add_empty().add_empty();  // minCompeteSize, compete offset
  if (o.orderType == "PEG MID") w.add_empty().add_empty();   // midOffsetAtWhole, AtHalf
  return w.build();
}

// manual_cancel_time is caller text, so the expected is passed through. An empty view writes an
// empty field.
std::expected<std::string, Error> encode_cancel_order(std::int64_t order_id,
                                                      std::string_view manual_cancel_time) {
  return FieldWriter().add(out::kCancelOrder).add(1).add(order_id).add(manual_cancel_time).build();
}

std::expected<std::string, Error> encode_req_matching_symbols(std::int64_t req_id,
                                                              std::string_view pattern) {
  return FieldWriter().add(out::kReqMatchingSymbols).add(req_id).add(pattern).build();
}

// Writes its contract fields inline rather than through a helper. It inserts includeExpired
// between tradingClass and the security-id pair and appends issuerId at the end, and neither
// helper has that layout.
std::expected<std::string, Error> encode_req_contract_details(std::int64_t req_id,
                                                              const Contract& c) {
  FieldWriter w;
  w.add(out::kReqContractDetails).add(8).add(req_id);
  w.add(c.conId).add(c.symbol).add(c.secType).add(c.lastTradeDateOrContractMonth).add(c.strike);
  w.add(c.right).add(c.multiplier).add(c.exchange).add(c.primaryExchange).add(c.currency);
  w.add(c.localSymbol).add(c.tradingClass).add(c.includeExpired).add(c.secIdType).add(c.secId);
  w.add(c.issuerId);
  return w.build();
}

}  // namespace tws

namespace tws {

// type is written as given; this encoder checks no range.
std::string encode_req_market_data_type(int type) {
  return must(FieldWriter().add(out::kReqMarketDataType).add(1).add(type).build());
}

// The delta-neutral flag is written as false, so no delta-neutral contract fields follow, and the
// trailing options field is always empty. generic_ticks is caller text copied verbatim.
std::expected<std::string, Error> encode_req_mkt_data(std::int64_t req_id, const Contract& contract,
                                                      std::string_view generic_ticks,
                                                      bool snapshot, bool regulatory_snapshot) {
  if (contract.secType == "BAG") return std::unexpected(no_combos());
  FieldWriter w;
  w.add(out::kReqMktData).add(11).add(req_id);
  add_contract_for_market_data(w, contract);
  w.add(false);  // no delta-neutral contract
  w.add(generic_ticks).add(snapshot).add(regulatory_snapshot).add_empty();  // options: empty
  return w.build();
}

std::string encode_cancel_mkt_data(std::int64_t req_id) {
  return must(FieldWriter().add(out::kCancelMktData).add(2).add(req_id).build());
}

// num_rows and smart_depth are written without any check. The contract goes through the same
// 12-field helper used by market data.
std::expected<std::string, Error> encode_req_mkt_depth(std::int64_t req_id,
                                                       const Contract& contract, int num_rows,
                                                       bool smart_depth) {
  if (contract.secType == "BAG") return std::unexpected(no_combos());
  FieldWriter w;
  w.add(out::kReqMktDepth).add(5).add(req_id);
  add_contract_for_market_data(w, contract);
  w.add(num_rows).add(smart_depth).add_empty();  // options: empty
  return w.build();
}

std::string encode_cancel_mkt_depth(std::int64_t req_id, bool smart_depth) {
  return must(FieldWriter().add(out::kCancelMktDepth).add(1).add(req_id).add(smart_depth).build());
}

// No literal field follows the message id here, unlike the market-data and depth requests.
// tick_type is caller text written verbatim.
std::expected<std::string, Error> encode_req_tick_by_tick(std::int64_t req_id,
                                                          const Contract& contract,
                                                          std::string_view tick_type,
                                                          int number_of_ticks, bool ignore_size) {
  if (contract.secType == "BAG") return std::unexpected(no_combos());
  FieldWriter w;
  w.add(out::kReqTickByTickData).add(req_id);
  add_contract_for_market_data(w, contract);
  w.add(tick_type).add(number_of_ticks).add(ignore_size);
  return w.build();
}

std::string encode_cancel_tick_by_tick(std::int64_t req_id) {
  return must(FieldWriter().add(out::kCancelTickByTickData).add(req_id).build());
}

}  // namespace tws
