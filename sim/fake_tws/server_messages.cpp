/*
 * Serializes the gateway's side of the protocol. Body collects fields, each written as text
 * followed by a NUL byte, and framed() hands the body to frame() to produce a sendable message.
 * Every encoder builds a fresh Body, chains fields in message order and returns the framed string,
 * so encoders share no state and may be called in any order. Integers go through std::to_string
 * and doubles through format_double. Absent optional doubles become either kMaxDouble or an empty
 * field, depending on which helper an encoder calls; open_order fills its long tail of fields with
 * constants.
 */
#include "server_messages.hpp"

#include <tws/decoder.hpp>
#include <tws/wire.hpp>

namespace tws::fake {

// The text is appended verbatim and then terminated by a NUL. An empty view yields a lone NUL,
// which is how add_empty writes an empty field.
Body& Body::add(std::string_view text) {
  body_.append(text);
  body_.push_back('\0');
  return *this;
}

// Integers are written in decimal, so -1 becomes the bytes '-1' and a NUL; the int and bool
// overloads funnel into this one, with bools as 1 or 0.
Body& Body::add(std::int64_t value) { return add(std::to_string(value)); }

// Doubles go through format_double, so their text follows that formatter, not std::to_string's
// fixed six decimals.
Body& Body::add(double value) { return add(format_double(value)); }

// nullopt writes the literal text of kMaxDouble rather than a formatted double, so the bytes match
// exactly what the constant spells.
Body& Body::add_or_max(std::optional<double> value) {
  return value ? add(*value) : add(kMaxDouble);
}

// Picks the empty field for nullopt; which helper an encoder uses decides how the client sees an
// unset number.
Body& Body::add_or_empty(std::optional<double> value) { return value ? add(*value) : add_empty(); }

// const and non-destructive: framed() may be called repeatedly, and each call frames the same body
// again.
std::string Body::framed() const { return frame(body_); }

// The hello starts with the server version instead of a message id, followed by the connection
// time text.
std::string server_hello(int version, std::string_view connection_time) {
  return Body().add(version).add(connection_time).framed();
}

// Joins the accounts with commas and adds no separator before the first, so {"A","B"} gives "A,B"
// and an empty vector sends an empty field.
std::string managed_accounts(const std::vector<std::string>& accounts) {
  std::string list;
  for (const auto& a : accounts) list += (list.empty() ? "" : ",") + a;
  return Body().add(in::kManagedAccounts).add(1).add(list).framed();
}

std::string next_valid_id(std::int64_t order_id) {
  return Body().add(in::kNextValidId).add(1).add(order_id).framed();
}

// Seven fields: id, the constant 2, the request id, code, text and advanced_json; callers that
// omit advanced_json still send it as an empty trailing field.
std::string error_message(std::int64_t id, int code, std::string_view text,
                          std::string_view advanced_json) {
  return Body().add(in::kError).add(2).add(id).add(code).add(text).add(advanced_json).framed();
}

std::string current_time(std::int64_t epoch_seconds) {
  return Body().add(in::kCurrentTime).add(1).add(epoch_seconds).framed();
}

// One row per call; value is sent as the struct holds it, and the caller ends the batch with
// account_summary_end.
std::string account_summary(std::int64_t req_id, const AccountSummaryItem& item) {
  return Body()
      .add(in::kAccountSummary)
      .add(1)
      .add(req_id)
      .add(item.account)
      .add(item.tag)
      .add(item.value)
      .add(item.currency)
      .framed();
}

std::string account_summary_end(std::int64_t req_id) {
  return Body().add(in::kAccountSummaryEnd).add(1).add(req_id).framed();
}

// The contract block runs from conId through tradingClass, then the position and its average cost;
// an absent avgCost becomes an empty field.
std::string position(const Position& p) {
  const Contract& c = p.contract;
  Body b;
  b.add(in::kPosition).add(3).add(p.account).add(c.conId).add(c.symbol).add(c.secType);
  b.add(c.lastTradeDateOrContractMonth);
  // A zero strike is written as the literal "0.0"; any other strike goes through format_double.
  b.add(c.strike == 0 ? std::string("0.0") : format_double(c.strike));
  b.add(c.right).add(c.multiplier).add(c.exchange).add(c.currency).add(c.localSymbol);
  b.add(c.tradingClass).add(p.position).add_or_empty(p.avgCost);
  return b.framed();
}

// Carries no payload beyond the id and the constant 1; it ends a series of position messages.
std::string position_end() { return Body().add(in::kPositionEnd).add(1).framed(); }

// Each absent P&L figure is written as kMaxDouble, not as an empty field, and no fixed number
// follows the message id.
std::string pnl(std::int64_t req_id, const Pnl& p) {
  return Body()
      .add(in::kPnl)
      .add(req_id)
      .add_or_max(p.dailyPnL)
      .add_or_max(p.unrealizedPnL)
      .add_or_max(p.realizedPnL)
      .framed();
}

// Writes the contract, order and state fields that the structs carry, and fills every field they
// lack with constants or empty fields, keeping each later field at its expected index.
std::string open_order(const OpenOrder& oo) {
  const Contract& c = oo.contract;
  const Order& o = oo.order;
  const OrderState& s = oo.state;
  Body b;
  b.add(in::kOpenOrder).add(o.orderId).add(c.conId).add(c.symbol).add(c.secType);
  // An empty right is sent as "?" here, while position and exec_details send it as is.
  b.add(c.lastTradeDateOrContractMonth).add(c.strike).add(c.right.empty() ? "?" : c.right);
  b.add(c.multiplier).add(c.exchange).add(c.currency).add(c.localSymbol).add(c.tradingClass);
  b.add(o.action).add(o.totalQuantity).add(o.orderType).add_or_empty(o.lmtPrice);
  b.add_or_empty(o.auxPrice).add(o.tif).add(o.ocaGroup).add(o.account).add(o.openClose);
  b.add(o.origin).add(o.orderRef).add(o.clientId).add(o.permId).add(o.outsideRth).add(o.hidden);
  b.add(0);  // discretionaryAmt
  b.add(o.goodAfterTime);
  // Composed as permId, ".0/", account, "/", totalQuantity; permId 42, account "A" and quantity
  // "100" give "42.0/A/100".
  b.add(std::to_string(o.permId) + ".0/" + o.account + "/" + o.totalQuantity);  // sharesAllocation
  b.add_empty().add_empty().add_empty().add_empty();  // faGroup, faMethod, faPercentage, faProfile
  b.add(o.modelCode).add(o.goodTillDate);
  b.add_empty().add_empty().add_empty();        // rule80A, percentOffset, settlingFirm
  b.add(0).add_empty().add(-1).add(0);          // shortSaleSlot, location, exemptCode, auction
  for (int i = 0; i < 5; ++i) b.add_empty();    // startingPrice .. stockRangeUpper
  b.add(kUnsetInt);                             // displaySize
  b.add(0).add(0).add(0).add_empty();           // blockOrder, sweepToFill, allOrNone, minQty
  b.add(3).add(0).add(0).add_empty();           // ocaType, eTradeOnly, firmQuoteOnly, nbbo
  b.add(o.parentId).add(0).add_empty().add(0);  // parentId, triggerMethod, volatility, type
  b.add("None").add_empty();                    // deltaNeutralOrderType, auxPrice
  b.add(0).add_empty().add_empty().add_empty().add("?").add(0).add(0).add_empty();
  b.add(0).add(0);  // continuousUpdate, referencePriceType
  b.add_or_empty(o.trailStopPrice).add_or_empty(o.trailingPercent);
  b.add_empty().add_empty();                       // basisPoints, basisPointsType
  b.add(c.comboLegsDescrip).add(0).add(0).add(0);  // legs, order legs, routing params
  b.add(kUnsetInt).add(kUnsetInt).add_empty();     // scale sizes, scalePriceIncrement
  b.add_empty();                                   // hedgeType
  b.add(0).add_empty().add("IB").add(0).add(0);    // optOut, clearing account/intent, notHeld, dn
  b.add(o.algoStrategy);
  // The count and the tag/value pairs follow only for a non-empty strategy; an empty one writes
  // just the empty strategy field.
  if (!o.algoStrategy.empty()) {
    b.add(static_cast<std::int64_t>(o.algoParams.size()));
    for (const auto& [tag, value] : o.algoParams) b.add(tag).add(value);
  }
  b.add(0).add(o.whatIf).add(s.status);
  // An empty margin string becomes kMaxDouble; a non-empty one is passed through verbatim as text,
  // so it keeps whatever formatting the caller used.
  const auto margin = [&](const std::string& v) { b.add(v.empty() ? kMaxDouble : v); };
  margin(s.initMarginBefore);
  margin(s.maintMarginBefore);
  margin(s.equityWithLoanBefore);
  margin(s.initMarginChange);
  margin(s.maintMarginChange);
  margin(s.equityWithLoanChange);
  margin(s.initMarginAfter);
  margin(s.maintMarginAfter);
  margin(s.equityWithLoanAfter);
  // Absent commissions become empty fields here, unlike commission_report, which writes absent
  // values as kMaxDouble.
  b.add_or_empty(s.commission).add_or_empty(s.minCommission).add_or_empty(s.maxCommission);
  b.add(s.commissionCurrency).add(s.warningText);
  b.add(0).add(0);    // randomizeSize, randomizePrice
  b.add(0);           // conditionsCount
  b.add("None");      // adjustedOrderType
  b.add(kMaxDouble);  // triggerPrice
  // trailStopPrice appears a second time, and here an absent value is kMaxDouble instead of the
  // empty field used for it earlier.
  b.add_or_max(o.trailStopPrice);
  for (int i = 0; i < 4; ++i) b.add(kMaxDouble);  // lmtPriceOffset .. adjustedTrailingAmount
  b.add(0);                                       // adjustableTrailingUnit
  b.add_empty().add_empty().add_empty();          // soft dollar tier
  b.add_or_empty(o.cashQty);
  b.add(0).add(0).add(0).add(0);              // hedge price, OMS, up to limit, mgmt algo
  b.add_empty().add_empty().add(0);           // duration, postToAts, autoCancelParent
  for (int i = 0; i < 5; ++i) b.add_empty();  // minTradeQty .. midOffsetAtHalf
  return b.framed();
}

// Absent avgFillPrice, lastFillPrice and mktCapPrice are sent as 0 through value_or, neither empty
// nor kMaxDouble.
std::string order_status(const OrderStatus& s) {
  return Body()
      .add(in::kOrderStatus)
      .add(s.orderId)
      .add(s.status)
      .add(s.filled)
      .add(s.remaining)
      .add(s.avgFillPrice.value_or(0))
      .add(s.permId)
      .add(s.parentId)
      .add(s.lastFillPrice.value_or(0))
      .add(s.clientId)
      .add(s.whyHeld)
      .add(s.mktCapPrice.value_or(0))
      .framed();
}

std::string open_order_end() { return Body().add(in::kOpenOrderEnd).add(1).framed(); }

// No fixed number follows the message id; the secIdList count precedes its tag/value pairs, so the
// decoder knows how many pairs to read.
std::string contract_data(std::int64_t req_id, const ContractDetails& d) {
  const Contract& c = d.contract;
  Body b;
  b.add(in::kContractData).add(req_id).add(c.symbol).add(c.secType);
  // A non-empty lastTradeTime is appended after a space, so "20240621" and "16:00" give "20240621
  // 16:00".
  b.add(d.lastTradeTime.empty() ? c.lastTradeDateOrContractMonth
                                : c.lastTradeDateOrContractMonth + " " + d.lastTradeTime);
  b.add(c.strike).add(c.right).add(c.exchange).add(c.currency).add(c.localSymbol);
  b.add(d.marketName).add(c.tradingClass).add(c.conId).add_or_empty(d.minTick).add(c.multiplier);
  b.add(d.orderTypes).add(d.validExchanges).add(d.priceMagnifier).add(d.underConId);
  b.add(d.longName).add(c.primaryExchange).add(d.contractMonth).add(d.industry).add(d.category);
  b.add(d.subcategory).add(d.timeZoneId).add(d.tradingHours).add(d.liquidHours).add(d.evRule);
  b.add_or_empty(d.evMultiplier).add(static_cast<std::int64_t>(d.secIdList.size()));
  for (const auto& [tag, value] : d.secIdList) b.add(tag).add(value);
  b.add(d.aggGroup).add(d.underSymbol).add(d.underSecType).add(d.marketRuleIds);
  b.add(d.realExpirationDate).add(d.stockType).add(d.minSize).add(d.sizeIncrement);
  b.add(d.suggestedSizeIncrement);
  return b.framed();
}

std::string contract_data_end(std::int64_t req_id) {
  return Body().add(in::kContractDataEnd).add(1).add(req_id).framed();
}

// Each description is written as a contract block, then a count of derivative types, then the
// types, then the description and issuerId; the outer count comes first.
std::string symbol_samples(std::int64_t req_id,
                           const std::vector<ContractDescription>& descriptions) {
  Body b;
  b.add(in::kSymbolSamples).add(req_id).add(static_cast<std::int64_t>(descriptions.size()));
  for (const auto& d : descriptions) {
    b.add(d.contract.conId).add(d.contract.symbol).add(d.contract.secType);
    b.add(d.contract.primaryExchange).add(d.contract.currency);
    b.add(static_cast<std::int64_t>(d.derivativeSecTypes.size()));
    for (const auto& t : d.derivativeSecTypes) b.add(t);
    b.add(d.description).add(d.contract.issuerId);
  }
  return b.framed();
}

// Sends the contract block, then the execution fields in message order; absent price, avgPrice and
// evMultiplier become empty fields.
std::string exec_details(const Execution& e) {
  const Contract& c = e.contract;
  Body b;
  b.add(in::kExecDetails).add(e.reqId).add(e.orderId).add(c.conId).add(c.symbol).add(c.secType);
  b.add(c.lastTradeDateOrContractMonth).add(c.strike).add(c.right).add(c.multiplier);
  b.add(c.exchange).add(c.currency).add(c.localSymbol).add(c.tradingClass).add(e.execId);
  b.add(e.time).add(e.acctNumber).add(e.exchange).add(e.side).add(e.shares);
  b.add_or_empty(e.price).add(e.permId).add(e.clientId).add(e.liquidation).add(e.cumQty);
  b.add_or_empty(e.avgPrice).add(e.orderRef).add(e.evRule).add_or_empty(e.evMultiplier);
  b.add(e.modelCode).add(e.lastLiquidity);
  return b.framed();
}

// Absent commission, realized P&L and yield become kMaxDouble.
std::string commission_report(const CommissionReport& c) {
  Body b;
  b.add(in::kCommissionReport).add(1).add(c.execId).add_or_max(c.commission).add(c.currency);
  b.add_or_max(c.realizedPNL).add_or_max(c.yield);
  // A redemption date of 0 is treated as unset and written as an empty field; any other value is
  // written as a number.
  if (c.yieldRedemptionDate != 0) {
    b.add(c.yieldRedemptionDate);
  } else {
    b.add_empty();
  }
  return b.framed();
}

}  // namespace tws::fake
