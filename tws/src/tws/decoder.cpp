/*
 * Turns message bodies received from the gateway into typed Inbound values. decode_message reads
 * the leading message id and hands the same FieldReader to decode_body, which reads fields
 * strictly in wire order; the helper readers cover the long open-order, contract-details and
 * position layouts and skip fields the result types do not keep. The reader keeps the first
 * failure, loops stop once it has failed, and decode_message turns a failed reader into a Protocol
 * error instead of returning the partly built value. decode_server_hello separately parses the
 * handshake reply of server version and connection time.
 */
#include "tws/decoder.hpp"

#include <algorithm>

namespace tws {

namespace {

// Skips one order condition by its type code: price conditions carry six fields, time and margin
// three, execution four, volume and percent change five. Any other code, 2 included, fails the
// reader, because the number of fields that follow cannot be known.
void read_condition(FieldReader& r) {
  const int type = r.i32();
  switch (type) {
    case 1:  // price: conjunction, isMore, value, conId, exchange, triggerMethod
      r.skip(6);
      break;
    case 3:  // time
    case 4:  // margin
      r.skip(3);
      break;
    case 5:  // execution: conjunction, secType, exchange, symbol
      r.skip(4);
      break;
    case 6:  // volume
    case 7:  // percent change
      r.skip(5);
      break;
    default:
      r.fail("unknown order condition type " + std::to_string(type));
  }
}

// Reads a repetition count, refusing counts that cannot fit in what is left of the message.
int count(FieldReader& r) {
  const int n = r.i32();
  // Returning 0 after failing makes the caller's loop run zero times; the cap of 1,000,000 also
  // keeps products such as routing * 2 far below the int limit.
  if (n < 0 || n > 1'000'000) {
    r.fail("invalid repetition count " + std::to_string(n));
    return 0;
  }
  return n;
}

// Every read and skip here consumes fields in order, so a miscounted skip shifts every later field
// into the wrong member. Several blocks are present only depending on values read earlier in the
// same message.
OpenOrder read_open_order(FieldReader& r) {
  OpenOrder m;
  Contract& c = m.contract;
  Order& o = m.order;
  OrderState& s = m.orderState;
  m.orderId = r.i32();
  o.orderId = m.orderId;
  c.conId = r.i64();
  c.symbol = r.str();
  c.secType = r.str();
  c.lastTradeDateOrContractMonth = r.str();
  c.strike = r.dbl();
  c.right = r.str();
  // A right of "?" means no right and is stored as empty.
  if (c.right == "?") c.right.clear();
  c.multiplier = r.str();
  c.exchange = r.str();
  c.currency = r.str();
  c.localSymbol = r.str();
  c.tradingClass = r.str();
  o.action = r.str();
  o.totalQuantity = r.decimal();
  o.orderType = r.str();
  o.lmtPrice = r.opt_dbl();
  o.auxPrice = r.opt_dbl();
  o.tif = r.str();
  o.ocaGroup = r.str();
  o.account = r.str();
  o.openClose = r.str();
  o.origin = r.i32();
  o.orderRef = r.str();
  o.clientId = r.i32();
  o.permId = r.i64();
  o.outsideRth = r.boolean();
  o.hidden = r.boolean();
  o.discretionaryAmt = r.dbl();
  o.goodAfterTime = r.str();
  r.skip();  // sharesAllocation
  o.faGroup = r.str();
  o.faMethod = r.str();
  o.faPercentage = r.str();
  o.faProfile = r.str();
  o.modelCode = r.str();
  o.goodTillDate = r.str();
  o.rule80A = r.str();
  o.percentOffset = r.opt_dbl();
  o.settlingFirm = r.str();
  o.shortSaleSlot = r.i32();
  o.designatedLocation = r.str();
  o.exemptCode = r.i32();
  r.skip();  // auctionStrategy
  r.skip(5);  // startingPrice, stockRefPrice, delta, stockRangeLower, stockRangeUpper
  o.displaySize = r.opt_i32();
  o.blockOrder = r.boolean();
  o.sweepToFill = r.boolean();
  o.allOrNone = r.boolean();
  o.minQty = r.opt_i32();
  o.ocaType = r.i32();
  r.skip(3);  // eTradeOnly, firmQuoteOnly, nbboPriceCap
  o.parentId = r.i32();
  o.triggerMethod = r.i32();
  r.skip(2);  // volatility, volatilityType
  // Read raw because only its emptiness decides whether the delta-neutral block follows.
  const std::string_view dn_type = r.raw();
  r.skip();  // deltaNeutralAuxPrice
  if (!dn_type.empty()) r.skip(8);  // the delta-neutral block, present also for "None"
  r.skip(2);  // continuousUpdate, referencePriceType
  o.trailStopPrice = r.opt_dbl();
  o.trailingPercent = r.opt_dbl();
  r.skip(2);  // basisPoints, basisPointsType
  r.skip();   // comboLegsDescrip
  const int legs = count(r);
  // Each combo leg is eight fields, all skipped.
  for (int k = 0; k < legs && r.ok(); ++k) r.skip(8);
  const int leg_prices = count(r);
  r.skip(leg_prices);
  const int routing = count(r);
  // Each routing parameter is a tag and a value, hence two fields per entry.
  r.skip(routing * 2);
  r.skip(2);  // scaleInitLevelSize, scaleSubsLevelSize
  const auto scale_increment = r.opt_dbl();
  // The seven scale fields follow only for a present, positive increment: an empty field or 0
  // skips none of them.
  if (scale_increment && *scale_increment > 0) r.skip(7);
  const std::string_view hedge = r.raw();
  if (!hedge.empty()) r.skip();  // hedgeParam
  r.skip();                      // optOutSmartRouting
  o.clearingAccount = r.str();
  o.clearingIntent = r.str();
  o.notHeld = r.boolean();
  // The boolean says whether the three delta-neutral contract fields follow.
  if (r.boolean()) r.skip(3);  // delta-neutral contract: conId, delta, price
  o.algoStrategy = r.str();
  // The parameter count is sent only when an algo strategy is named; an empty strategy has no
  // count field at all.
  if (!o.algoStrategy.empty()) {
    const int params = count(r);
    for (int k = 0; k < params && r.ok(); ++k) {
      TagValue tv;
      tv.tag = r.str();
      tv.value = r.str();
      o.algoParams.push_back(std::move(tv));
    }
  }
  o.solicited = r.boolean();
  o.whatIf = r.boolean();
  s.status = r.str();
  s.initMarginBefore = r.str();
  s.maintMarginBefore = r.str();
  s.equityWithLoanBefore = r.str();
  s.initMarginChange = r.str();
  s.maintMarginChange = r.str();
  s.equityWithLoanChange = r.str();
  s.initMarginAfter = r.str();
  s.maintMarginAfter = r.str();
  s.equityWithLoanAfter = r.str();
  s.commission = r.opt_dbl();
  s.minCommission = r.opt_dbl();
  s.maxCommission = r.opt_dbl();
  s.commissionCurrency = r.str();
  s.warningText = r.str();
  r.skip(2);  // randomizeSize, randomizePrice
  // The five pegged-to-benchmark fields exist only for this order type.
  if (o.orderType == "PEG BENCH") r.skip(5);
  const int conditions = count(r);
  for (int k = 0; k < conditions && r.ok(); ++k) read_condition(r);
  // The two condition flags are sent only when at least one condition was listed.
  if (conditions > 0) r.skip(2);  // conditionsIgnoreRth, conditionsCancelOrder
  r.skip(2);                      // adjustedOrderType, triggerPrice
  if (auto trail = r.opt_dbl()) o.trailStopPrice = trail;  // the second copy wins
  r.skip(5);  // lmtPriceOffset .. adjustableTrailingUnit
  r.skip(3);  // softDollarTier name, value, display name
  o.cashQty = r.opt_dbl();
  r.skip(4);  // dontUseAutoPriceForHedge, isOmsContainer, discretionaryUpToLimitPrice,
              // usePriceMgmtAlgo
  r.skip(3);  // duration, postToAts, autoCancelParent
  r.skip(5);  // minTradeQty, minCompeteSize, competeAgainstBestOffset, midOffsetAtWhole, AtHalf
  return m;
}

// Reads one contract-details record; the first field, reqId, has already been read by the caller.
ContractDetails read_contract_details(FieldReader& r) {
  ContractDetails d;
  Contract& c = d.contract;
  c.symbol = r.str();
  c.secType = r.str();
  {
    // "20250620 08:30 US/Central": the date, then the last trade time.
    const std::string last = r.str();
    // A field containing a dash is split on dashes, otherwise on spaces; runs of separators yield
    // no empty pieces. "20250620 08:30 US/Central" gives "20250620", "08:30" and "US/Central": the
    // first becomes the date, the second lastTradeTime, and the time zone piece is dropped.
    const bool dash = last.find('-') != std::string::npos;
    std::vector<std::string> parts;
    std::size_t i = 0;
    while (i < last.size()) {
      while (i < last.size() && (dash ? last[i] == '-' : last[i] == ' ')) ++i;
      std::size_t j = i;
      while (j < last.size() && !(dash ? last[j] == '-' : last[j] == ' ')) ++j;
      if (j > i) parts.push_back(last.substr(i, j - i));
      i = j;
    }
    if (!parts.empty()) c.lastTradeDateOrContractMonth = parts[0];
    if (parts.size() > 1) d.lastTradeTime = parts[1];
  }
  c.strike = r.dbl();
  c.right = r.str();
  c.exchange = r.str();
  c.currency = r.str();
  c.localSymbol = r.str();
  d.marketName = r.str();
  c.tradingClass = r.str();
  c.conId = r.i64();
  d.minTick = r.dbl();
  c.multiplier = r.str();
  d.orderTypes = r.str();
  d.validExchanges = r.str();
  d.priceMagnifier = r.i32();
  d.underConId = r.i32();
  d.longName = unescape_unicode(r.str());
  c.primaryExchange = r.str();
  d.contractMonth = r.str();
  d.industry = r.str();
  d.category = r.str();
  d.subcategory = r.str();
  d.timeZoneId = r.str();
  d.tradingHours = r.str();
  d.liquidHours = r.str();
  d.evRule = r.str();
  d.evMultiplier = r.dbl();
  // The security id list is a count followed by tag and value pairs.
  const int ids = count(r);
  for (int k = 0; k < ids && r.ok(); ++k) {
    TagValue tv;
    tv.tag = r.str();
    tv.value = r.str();
    d.secIdList.push_back(std::move(tv));
  }
  d.aggGroup = r.i32();
  d.underSymbol = r.str();
  d.underSecType = r.str();
  d.marketRuleIds = r.str();
  d.realExpirationDate = r.str();
  d.stockType = r.str();
  d.minSize = r.decimal();
  d.sizeIncrement = r.decimal();
  d.suggestedSizeIncrement = r.decimal();
  return d;
}

// `version` is the Position message's own version field: tradingClass is on the wire only from
// version 2.
Contract read_position_contract(FieldReader& r, int version) {
  Contract c;
  c.conId = r.i64();
  c.symbol = r.str();
  c.secType = r.str();
  c.lastTradeDateOrContractMonth = r.str();
  c.strike = r.dbl();
  c.right = r.str();
  c.multiplier = r.str();
  c.exchange = r.str();
  c.currency = r.str();
  c.localSymbol = r.str();
  if (version >= 2) c.tradingClass = r.str();
  return c;
}

// Cases that begin with r.skip() drop a per-message version field. An unrecognised id reads
// nothing and becomes UnknownMessage, so the reader stays ok and no error results.
std::expected<Inbound, Error> decode_body(int id, FieldReader& r) {
  switch (id) {
    case in::kError: {
      ErrorMessage m;
      r.skip();  // version
      m.id = r.i32();
      m.code = r.i32();
      m.text = unescape_unicode(r.str());
      // The reject JSON is a trailing field, read only when more fields remain.
      if (!r.at_end()) m.advancedOrderRejectJson = unescape_unicode(r.str());
      return m;
    }
    case in::kOrderStatus: {
      OrderStatus m;
      m.orderId = r.i32();
      m.status = r.str();
      m.filled = r.decimal();
      m.remaining = r.decimal();
      m.avgFillPrice = r.dbl();
      m.permId = r.i64();
      m.parentId = r.i32();
      m.lastFillPrice = r.dbl();
      m.clientId = r.i32();
      m.whyHeld = r.str();
      // mktCapPrice may be absent at the end of the message.
      if (!r.at_end()) m.mktCapPrice = r.opt_dbl();
      return m;
    }
    case in::kOpenOrder:
      return read_open_order(r);
    case in::kOpenOrderEnd:
      return OpenOrderEnd{};
    case in::kNextValidId: {
      r.skip();
      return NextValidId{r.i32()};
    }
    case in::kManagedAccounts: {
      r.skip();
      ManagedAccounts m;
      const std::string list = r.str();
      std::size_t i = 0;
      // `<=` lets the piece after the last comma be taken, and empty pieces are dropped.
      // "DU1,,DU2," gives DU1 and DU2: the empty piece between the commas and the end after the
      // final comma add nothing.
      while (i <= list.size()) {
        std::size_t j = list.find(',', i);
        if (j == std::string::npos) j = list.size();
        if (j > i) m.accounts.push_back(list.substr(i, j - i));
        i = j + 1;
      }
      return m;
    }
    case in::kCurrentTime: {
      r.skip();
      return CurrentTime{r.i64()};
    }
    case in::kAccountSummary: {
      r.skip();
      AccountSummaryItem m;
      m.reqId = r.i32();
      m.account = r.str();
      m.tag = r.str();
      m.value = r.str();
      m.currency = r.str();
      return m;
    }
    case in::kAccountSummaryEnd: {
      r.skip();
      return AccountSummaryEnd{r.i32()};
    }
    case in::kPosition: {
      // This version decides whether tradingClass and avgCost are present.
      const int version = r.i32();
      Position m;
      m.account = r.str();
      m.contract = read_position_contract(r, version);
      m.position = r.decimal();
      if (version >= 3) m.avgCost = r.opt_dbl();
      return m;
    }
    case in::kPositionEnd:
      return PositionEnd{};
    case in::kPnl: {
      PnL m;
      m.reqId = r.i32();
      m.dailyPnL = r.opt_dbl();
      // Unrealized and realized PnL are trailing fields, each read only if fields remain.
      if (!r.at_end()) m.unrealizedPnL = r.opt_dbl();
      if (!r.at_end()) m.realizedPnL = r.opt_dbl();
      return m;
    }
    case in::kExecDetails: {
      Execution m;
      m.reqId = r.i32();
      m.orderId = r.i32();
      Contract& c = m.contract;
      c.conId = r.i64();
      c.symbol = r.str();
      c.secType = r.str();
      c.lastTradeDateOrContractMonth = r.str();
      c.strike = r.dbl();
      c.right = r.str();
      c.multiplier = r.str();
      c.exchange = r.str();
      c.currency = r.str();
      c.localSymbol = r.str();
      c.tradingClass = r.str();
      m.execId = r.str();
      m.time = r.str();
      m.acctNumber = r.str();
      m.exchange = r.str();
      m.side = r.str();
      m.shares = r.decimal();
      m.price = r.dbl();
      m.permId = r.i64();
      m.clientId = r.i32();
      m.liquidation = r.i32();
      m.cumQty = r.decimal();
      m.avgPrice = r.dbl();
      m.orderRef = r.str();
      m.evRule = r.str();
      m.evMultiplier = r.opt_dbl();
      m.modelCode = r.str();
      m.lastLiquidity = r.i32();
      return m;
    }
    case in::kExecDetailsEnd: {
      r.skip();
      return ExecDetailsEnd{r.i32()};
    }
    case in::kCommissionReport: {
      r.skip();
      CommissionReport m;
      m.execId = r.str();
      m.commission = r.dbl();
      m.currency = r.str();
      m.realizedPNL = r.opt_dbl();
      m.yield = r.opt_dbl();
      m.yieldRedemptionDate = r.i32();
      return m;
    }
    case in::kContractData: {
      ContractData m;
      m.reqId = r.i32();
      m.details = read_contract_details(r);
      return m;
    }
    case in::kContractDataEnd: {
      r.skip();
      return ContractDataEnd{r.i32()};
    }
    case in::kSymbolSamples: {
      SymbolSamples m;
      m.reqId = r.i32();
      // Each description holds a nested count of derivative security types, so one corrupt count
      // ends both loops once the reader fails.
      const int n = count(r);
      for (int k = 0; k < n && r.ok(); ++k) {
        ContractDescription d;
        d.contract.conId = r.i64();
        d.contract.symbol = r.str();
        d.contract.secType = r.str();
        d.contract.primaryExchange = r.str();
        d.contract.currency = r.str();
        const int derivs = count(r);
        for (int j = 0; j < derivs && r.ok(); ++j) d.derivativeSecTypes.push_back(r.str());
        d.contract.description = unescape_unicode(r.str());
        d.contract.issuerId = r.str();
        m.descriptions.push_back(std::move(d));
      }
      return m;
    }
    case in::kOrderBound: {
      OrderBound m;
      m.permId = r.i64();
      m.clientId = r.i32();
      m.orderId = r.i32();
      return m;
    }
    default:
      return UnknownMessage{id};
  }
}

}  // namespace

// The id is read raw and parsed; a missing, non-numeric, negative or above-100000 id is a Protocol
// error before any dispatch. A failure inside the body gives an error naming the id and the
// reader's message.
std::expected<Inbound, Error> decode_message(std::string_view body) {
  FieldReader r(body);
  const std::string_view id_text = r.raw();
  const auto id = parse_int(id_text);
  if (!r.ok() || !id || *id < 0 || *id > 100000) {
    return std::unexpected(Error(ErrorKind::Protocol, "message without a valid message id"));
  }
  auto msg = decode_body(static_cast<int>(*id), r);
  if (!r.ok()) {
    return std::unexpected(
        Error(ErrorKind::Protocol, "cannot read message " + std::to_string(*id) + ": " + r.error()));
  }
  return msg;
}

// The hello must be exactly two fields, version then time; any extra field, a failed read or a
// version outside 0..1,000,000 yields nullopt, and the range check makes the narrowing to int
// exact.
std::optional<ServerHello> decode_server_hello(std::string_view body) {
  FieldReader r(body);
  const std::string_view version = r.raw();
  const std::string time = r.str();
  if (!r.ok() || !r.at_end()) return std::nullopt;
  const auto v = parse_int(version);
  if (!v || *v < 0 || *v > 1'000'000) return std::nullopt;
  return ServerHello{static_cast<int>(*v), time};
}

}  // namespace tws
