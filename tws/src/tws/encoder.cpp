/*
 * Builds each outgoing client message by adding its fields in wire order to a FieldWriter and
 * returning what finish() gives back. Encoders that take caller text return that result as is, so
 * a field the writer rejects reaches the caller as an error. Encoders that take only numbers,
 * flags and constant texts unwrap it through fixed(). Most messages put a fixed number after the
 * message id (1, 2 or 8), but the PnL, place-order and symbol-search messages do not. The
 * handshake is the one message built without a FieldWriter.
 */
#include "tws/encoder.hpp"

namespace tws {

namespace {

// Dereferences finish() without checking it, so call this only on writers that hold numbers, bools
// and constant texts; caller text here would dereference an error result.
std::string fixed(FieldWriter& w) {
  // Only numbers and constant texts went in, so this cannot fail.
  return *w.finish();
}

}  // namespace

// conId stays 0 and every other field stays empty, so the contract is identified by symbol, type,
// exchange and currency alone.
Contract stock_contract(std::string symbol) {
  Contract c;
  c.symbol = std::move(symbol);
  c.secType = "STK";
  c.exchange = "SMART";
  c.currency = "USD";
  return c;
}

std::string encode_handshake(int min_version, int max_version) {
  // For example, (100, 176) gives "v100..176", while (176, 176) gives just "v176".
  std::string range = "v" + std::to_string(min_version);
  if (max_version != min_version) range += ".." + std::to_string(max_version);
  // The length argument keeps the NUL as the fourth byte; building from the literal alone would
  // stop at the NUL and drop it.
  std::string out("API\0", 4);
  // The version range follows the unframed "API\0" prefix as one frame of its own.
  append_frame(out, range);
  return out;
}

std::expected<std::string, Error> encode_start_api(int client_id,
                                                   std::string_view optional_capabilities) {
  FieldWriter w;
  // The capabilities text comes from the caller, so this can fail and the result is returned
  // unchecked.
  w.add(out::kStartApi).add(2).add(client_id).add(optional_capabilities);
  return w.finish();
}

std::string encode_req_managed_accounts() {
  FieldWriter w;
  w.add(out::kReqManagedAccounts).add(1);
  return fixed(w);
}

std::string encode_req_ids(int num_ids) {
  FieldWriter w;
  w.add(out::kReqIds).add(1).add(num_ids);
  return fixed(w);
}

std::string encode_req_current_time() {
  FieldWriter w;
  w.add(out::kReqCurrentTime).add(1);
  return fixed(w);
}

std::expected<std::string, Error> encode_req_account_summary(int req_id, std::string_view group,
                                                             std::string_view tags) {
  FieldWriter w;
  // Group and tags are caller text, so failure is possible here too.
  w.add(out::kReqAccountSummary).add(1).add(req_id).add(group).add(tags);
  return w.finish();
}

std::string encode_cancel_account_summary(int req_id) {
  FieldWriter w;
  w.add(out::kCancelAccountSummary).add(1).add(req_id);
  return fixed(w);
}

std::string encode_req_positions() {
  FieldWriter w;
  w.add(out::kReqPositions).add(1);
  return fixed(w);
}

std::string encode_cancel_positions() {
  FieldWriter w;
  w.add(out::kCancelPositions).add(1);
  return fixed(w);
}

std::string encode_req_open_orders() {
  FieldWriter w;
  w.add(out::kReqOpenOrders).add(1);
  return fixed(w);
}

std::string encode_req_all_open_orders() {
  FieldWriter w;
  w.add(out::kReqAllOpenOrders).add(1);
  return fixed(w);
}

std::string encode_req_auto_open_orders(bool auto_bind) {
  FieldWriter w;
  w.add(out::kReqAutoOpenOrders).add(1).add(auto_bind);
  return fixed(w);
}

std::expected<std::string, Error> encode_req_pnl(int req_id, std::string_view account,
                                                 std::string_view model_code) {
  FieldWriter w;
  // Unlike most requests, there is no fixed number between the message id and the request id.
  w.add(out::kReqPnl).add(req_id).add(account).add(model_code);
  return w.finish();
}

std::string encode_cancel_pnl(int req_id) {
  FieldWriter w;
  w.add(out::kCancelPnl).add(req_id);
  return fixed(w);
}

std::expected<std::string, Error> encode_place_order(int order_id, const Contract& c,
                                                     const Order& o) {
  FieldWriter w;
  // The field order below must match what the server reads exactly; adding or dropping one field
  // shifts every later field.
  w.add(out::kPlaceOrder).add(order_id);
  // Contract (fields 3-16).
  w.add(c.conId).add(c.symbol).add(c.secType).add(c.lastTradeDateOrContractMonth).add(c.strike);
  w.add(c.right).add(c.multiplier).add(c.exchange).add(c.primaryExchange).add(c.currency);
  w.add(c.localSymbol).add(c.tradingClass).add(c.secIdType).add(c.secId);
  // Main order fields (17-35).
  w.add(o.action).add(o.totalQuantity).add(o.orderType).add(o.lmtPrice).add(o.auxPrice);
  w.add(o.tif).add(o.ocaGroup).add(o.account).add(o.openClose).add(o.origin).add(o.orderRef);
  w.add(o.transmit).add(o.parentId).add(o.blockOrder).add(o.sweepToFill);
  // An unset display size goes out as 0 rather than as an empty field.
  w.add(o.displaySize.value_or(0)).add(o.triggerMethod).add(o.outsideRth).add(o.hidden);
  // Only combo contracts carry these three counts; for any other security type the fields are left
  // out entirely.
  if (c.secType == "BAG") {
    // No legs, no leg prices, no smart-combo routing parameters.
    w.add(0).add(0).add(0);
  }
  w.empty();  // sharesAllocation (deprecated)
  w.add(o.discretionaryAmt).add(o.goodAfterTime).add(o.goodTillDate);
  w.add(o.faGroup).add(o.faMethod).add(o.faPercentage).add(o.faProfile).add(o.modelCode);
  w.add(o.shortSaleSlot).add(o.designatedLocation).add(o.exemptCode).add(o.ocaType);
  w.add(o.rule80A).add(o.settlingFirm).add(o.allOrNone).add(o.minQty).add(o.percentOffset);
  w.add(false).add(false).empty();  // eTradeOnly, firmQuoteOnly, nbboPriceCap (deprecated)
  w.add(0);                         // auctionStrategy
  w.empty().empty().empty().empty().empty();  // startingPrice .. stockRangeUpper
  w.add(false);                               // overridePercentageConstraints
  w.empty().empty();                          // volatility, volatilityType
  w.empty().empty();                          // deltaNeutralOrderType, deltaNeutralAuxPrice
  w.add(false).empty();                       // continuousUpdate, referencePriceType
  w.add(o.trailStopPrice).add(o.trailingPercent);
  w.empty().empty().empty();  // scaleInitLevelSize, scaleSubsLevelSize, scalePriceIncrement
  w.empty().empty().empty();  // scaleTable, activeStartTime, activeStopTime
  w.empty();                  // hedgeType
  w.add(false);               // optOutSmartRouting
  w.add(o.clearingAccount).add(o.clearingIntent).add(o.notHeld);
  w.add(false);  // deltaNeutralContractPresent
  w.add(o.algoStrategy);
  // The parameter count and its tag/value pairs are sent only with a strategy; two parameters give
  // "2, tag1, value1, tag2, value2".
  if (!o.algoStrategy.empty()) {
    w.add(static_cast<int>(o.algoParams.size()));
    for (const auto& p : o.algoParams) w.add(p.tag).add(p.value);
  }
  w.add(o.algoId).add(o.whatIf);
  w.empty();  // orderMiscOptions
  w.add(o.solicited).add(false).add(false);  // solicited, randomizeSize, randomizePrice
  // Only this order type carries these five extra fields.
  if (o.orderType == "PEG BENCH") {
    w.add(0).add(false).add(0.0).add(0.0).empty();
  }
  // A count of 0 means no condition fields follow, which is why orders with conditions cannot be
  // expressed.
  w.add(0);  // conditionsCount
  w.empty();  // adjustedOrderType
  w.empty().empty().empty().empty().empty();  // triggerPrice .. adjustedTrailingAmount
  w.add(0);                                   // adjustableTrailingUnit
  w.empty().empty().empty();  // extOperator, softDollarTierName, softDollarTierValue
  w.add(o.cashQty);
  w.empty().empty().empty().empty();  // MiFID II fields
  w.add(false).add(false).add(false);  // dontUseAutoPriceForHedge, isOmsContainer,
                                       // discretionaryUpToLimitPrice
  w.empty().empty().empty();  // usePriceMgmtAlgo, duration, postToAts
  w.add(false);               // autoCancelParent
  w.empty().empty();          // advancedErrorOverride, manualOrderTime
  // These trailing fields depend on exchange and order type; a plain LMT stock order on SMART adds
  // none of them.
  if (c.exchange == "IBKRATS") w.empty();                  // minTradeQty
  if (o.orderType == "PEG BEST") w.empty().empty();        // minCompeteSize, offset
  if (o.orderType == "PEG MID") w.empty().empty();         // midOffsetAtWhole, AtHalf
  return w.finish();
}

std::expected<std::string, Error> encode_cancel_order(int order_id,
                                                      std::string_view manual_order_cancel_time) {
  FieldWriter w;
  // An empty cancel time, the default, is sent as an empty field.
  w.add(out::kCancelOrder).add(1).add(order_id).add(manual_order_cancel_time);
  return w.finish();
}

std::expected<std::string, Error> encode_req_matching_symbols(int req_id,
                                                              std::string_view pattern) {
  FieldWriter w;
  // Like the PnL request, there is no fixed number after the message id.
  w.add(out::kReqMatchingSymbols).add(req_id).add(pattern);
  return w.finish();
}

std::expected<std::string, Error> encode_req_contract_details(int req_id, const Contract& c) {
  FieldWriter w;
  // Sends every contract field except description, with includeExpired placed between tradingClass
  // and secIdType.
  w.add(out::kReqContractDetails).add(8).add(req_id).add(c.conId).add(c.symbol).add(c.secType);
  w.add(c.lastTradeDateOrContractMonth).add(c.strike).add(c.right).add(c.multiplier);
  w.add(c.exchange).add(c.primaryExchange).add(c.currency).add(c.localSymbol).add(c.tradingClass);
  w.add(c.includeExpired).add(c.secIdType).add(c.secId).add(c.issuerId);
  return w.finish();
}

}  // namespace tws
