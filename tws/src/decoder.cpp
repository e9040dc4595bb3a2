/*
 * Decodes inbound message bodies, whose fields are separated by NUL bytes, into typed `Inbound`
 * values. `decode_message` and `decode_fields` build a `FieldReader` and a per-message `Limits`
 * budget, then `decode` reads the message id and hands the reader to the matching reader function.
 * Each reader pulls fields in a fixed order, skipping fields it does not keep, and passes every
 * declared list count through `Limits` first. Afterwards a `Limits` refusal or a failed reader
 * turns the result into a `bad_message` `Error`. `peek_header` reads only the id and one routing
 * field without decoding the rest, and `decode_server_hello` parses the handshake reply on its
 * own.
 */
#include <algorithm>
#include <charconv>
#include <cstdint>

#include <tws/decoder.hpp>
#include <tws/wire.hpp>

namespace tws {

// True for codes 2100 through 2169 inclusive and for 10167. For example, 2104 gives true and 2170
// gives false.
bool is_informational(int code) { return (code >= 2100 && code <= 2169) || code == 10167; }

namespace {

// Every decode failure in this file is built here, so all of them carry `ErrorKind::bad_message`
// and differ only in their text.
Error bad(std::string text) { return Error{ErrorKind::bad_message, std::move(text)}; }

// What one message may cost beyond its own bytes. A count is trusted only when the fields left
// can hold that many items, and the items of all lists together may take twice the message's
// size (at least 1 MiB, so that no real reply comes near it): a hostile count or a body of
// empty fields cannot make a message cost more than a few times its size.
class Limits {
 public:
  // The budget is the larger of 1 MiB and twice the body size. A 100-byte body gets 1,048,576; a 2
  // MiB body gets 4 MiB.
  explicit Limits(std::size_t body_size)
      : left_(std::max<std::size_t>(std::size_t{1} << 20, 2 * body_size)) {}

  // Reads a declared item count; fails the reader when the items cannot be there or would cost
  // too much. Negative counts read as 0.
  std::int64_t count(FieldReader& r, std::size_t min_fields, std::size_t item_size) {
    // The count field is consumed even when it is then refused, so the reader stays positioned
    // after it.
    const std::int64_t n = r.integer();
    // A read failure returns 0 without recording a reason, so `decode` reports it as truncated or
    // malformed rather than as too many items.
    if (r.failed() || n <= 0) return 0;
    const auto items = static_cast<std::uint64_t>(n);
    // `min_fields` must be nonzero, since it is a divisor. For example, with 10 fields left and 8
    // fields per item, at most 1 item fits, so a declared count of 2 is refused.
    if (items > r.remaining() / min_fields) {
      return refuse(r, "declares " + std::to_string(n) + " items, more than its " +
                           std::to_string(r.remaining()) + " remaining fields can hold");
    }
    // The accepted count is also charged against the shared byte budget; 0 comes back if that
    // charge is refused.
    return take(r, items, item_size) ? n : 0;
  }

  // Accounts for items whose number was found another way; false (reader failed) when too many.
  bool take(FieldReader& r, std::uint64_t items, std::size_t item_size) {
    // With an `item_size` of 0 this check always passes, so lists that are only skipped are
    // limited by the field check alone. For example, with 1000 left, 3 items of 400 (1200) are
    // refused.
    if (items * item_size > left_) {
      refuse(r, "declares " + std::to_string(items) + " items, too many for its size");
      return false;
    }
    // `left_` only shrinks, so every list in one message draws on the same budget, including
    // nested lists such as the derivative types inside symbol samples.
    left_ -= static_cast<std::size_t>(items * item_size);
    return true;
  }

  // Empty means nothing was refused; `decode` tests this before the reader's failure flag.
  [[nodiscard]] const std::string& reason() const { return reason_; }

 private:
  std::int64_t refuse(FieldReader& r, std::string why) {
    // Only the first refusal's text is kept, but every refusal still fails the reader so that
    // loops guarded by `failed()` stop.
    if (reason_.empty()) reason_ = std::move(why);
    r.fail();
    return 0;
  }

  std::size_t left_;
  std::string reason_;
};

// Below version 2 only the text follows. Otherwise id, code and text follow, plus a trailing JSON
// field that is read only if fields remain.
Notice read_error(FieldReader& r) {
  Notice n;
  const std::int64_t version = r.integer();
  if (version < 2) {
    n.message = r.escaped_text();
    return n;
  }
  n.id = r.integer();
  n.code = static_cast<int>(r.integer());
  n.message = r.escaped_text();
  if (!r.at_end()) n.advancedOrderRejectJson = r.escaped_text();
  return n;
}

// All accounts arrive in one comma-separated text field, which is split here.
ManagedAccounts read_managed_accounts(FieldReader& r, Limits& limits) {
  r.skip();  // version
  ManagedAccounts m;
  const std::string list = r.text();
  // The pieces are charged before splitting, counting commas plus one: "A,B,C" is charged 3, and
  // an empty list is still charged 1.
  const auto pieces = static_cast<std::uint64_t>(std::count(list.begin(), list.end(), ',')) + 1;
  if (!limits.take(r, pieces, sizeof(std::string))) return m;
  std::size_t begin = 0;
  // Using `<=` lets the piece after the last comma be visited, and empty pieces are dropped.
  // "A,,B," yields A at 0..1, nothing at 2, B at 3..4, nothing at 5, then begin 6 ends the loop.
  while (begin <= list.size()) {
    std::size_t comma = list.find(',', begin);
    if (comma == std::string::npos) comma = list.size();
    if (comma > begin) m.accounts.push_back(list.substr(begin, comma - begin));
    begin = comma + 1;
  }
  return m;
}

// The leading version decides whether the trading class (2 and up) and the average cost (3 and up)
// are on the wire.
Position read_position(FieldReader& r) {
  const std::int64_t version = r.integer();
  Position p;
  p.account = r.text();
  Contract& c = p.contract;
  c.conId = r.integer();
  c.symbol = r.text();
  c.secType = r.text();
  c.lastTradeDateOrContractMonth = r.text();
  c.strike = r.number();
  c.right = r.text();
  c.multiplier = r.text();
  c.exchange = r.text();
  c.currency = r.text();
  c.localSymbol = r.text();
  if (version >= 2) c.tradingClass = r.text();
  p.position = r.decimal();
  if (version >= 3) p.avgCost = r.optional_number();
  return p;
}

// Consumes one order condition: its type, then a type-dependent number of fields. Type 1 takes 6,
// types 3 and 4 take 3, type 5 takes 4, types 6 and 7 take 5, and any other type takes 1. A wrong
// count here shifts every later field of the open order.
void read_condition(FieldReader& r) {
  const std::int64_t type = r.integer();
  switch (type) {
    case 1:
      r.skip(6);
      break;  // price
    case 3:   // time
    case 4:
      r.skip(3);
      break;  // margin
    case 5:
      r.skip(4);
      break;  // execution
    case 6:   // volume
    case 7:
      r.skip(5);
      break;  // percent change
    default:
      r.skip(1);
      break;  // unknown: conjunction only, keep going defensively
  }
}

// The reads must match the wire order field for field. One skipped field too many or too few
// misassigns everything after it, often without failing the reader.
OpenOrder read_open_order(FieldReader& r, Limits& limits) {
  OpenOrder oo;
  Contract& c = oo.contract;
  Order& o = oo.order;
  OrderState& s = oo.state;
  o.orderId = r.integer();
  c.conId = r.integer();
  c.symbol = r.text();
  c.secType = r.text();
  c.lastTradeDateOrContractMonth = r.text();
  c.strike = r.number();
  c.right = r.text();
  c.multiplier = r.text();
  c.exchange = r.text();
  c.currency = r.text();
  c.localSymbol = r.text();
  c.tradingClass = r.text();
  o.action = r.text();
  o.totalQuantity = r.decimal();
  o.orderType = r.text();
  o.lmtPrice = r.optional_number();
  o.auxPrice = r.optional_number();
  o.tif = r.text();
  o.ocaGroup = r.text();
  o.account = r.text();
  o.openClose = r.text();
  o.origin = r.integer();
  o.orderRef = r.text();
  o.clientId = r.integer();
  o.permId = r.integer();
  o.outsideRth = r.boolean();
  o.hidden = r.boolean();
  r.skip();  // discretionaryAmt
  o.goodAfterTime = r.text();
  r.skip(5);  // sharesAllocation, faGroup, faMethod, faPercentage, faProfile
  o.modelCode = r.text();
  o.goodTillDate = r.text();
  r.skip(21);  // rule80A .. nbboPriceCap
  o.parentId = r.integer();
  r.skip(3);  // triggerMethod, volatility, volatilityType
  const std::string dn_order_type = r.text();
  r.skip();  // deltaNeutralAuxPrice
  // A nonempty delta-neutral order type brings 8 more fields; an empty one brings none.
  if (!dn_order_type.empty()) r.skip(8);
  r.skip(2);  // continuousUpdate, referencePriceType
  o.trailStopPrice = r.optional_number();
  o.trailingPercent = r.optional_number();
  r.skip(2);  // basisPoints, basisPointsType
  c.comboLegsDescrip = r.text();
  // The 8 here matches the 8 fields read per leg in the loop below, so a count that passes
  // guarantees the fields exist.
  const std::int64_t legs = limits.count(r, 8, sizeof(ComboLeg));
  // A refused count comes back as 0, so this reserves nothing in that case.
  c.comboLegs.reserve(static_cast<std::size_t>(legs));  // a count that passed the limits
  // The loop stops as soon as the reader fails, so a truncated message is not read past its end.
  for (std::int64_t i = 0; i < legs && !r.failed(); ++i) {
    ComboLeg leg;
    leg.conId = r.integer();
    leg.ratio = r.integer();
    leg.action = r.text();
    leg.exchange = r.text();
    leg.openClose = r.integer();
    leg.shortSaleSlot = r.integer();
    leg.designatedLocation = r.text();
    leg.exemptCode = r.integer();
    c.comboLegs.push_back(std::move(leg));
  }
  // These lists are only skipped, so an item size of 0 charges no budget; only the
  // remaining-fields check applies.
  const std::int64_t order_legs = limits.count(r, 1, 0);
  for (std::int64_t i = 0; i < order_legs && !r.failed(); ++i) r.skip();
  const std::int64_t smart_params = limits.count(r, 2, 0);
  for (std::int64_t i = 0; i < smart_params && !r.failed(); ++i) r.skip(2);
  r.skip(2);  // scaleInitLevelSize, scaleSubsLevelSize
  const std::optional<double> scale_increment = r.optional_number();
  // Seven more scale fields follow only when the increment is present and positive; a missing,
  // zero or negative value means none.
  if (scale_increment && *scale_increment > 0) r.skip(7);
  const std::string hedge_type = r.text();
  if (!hedge_type.empty()) r.skip();
  r.skip(4);                   // optOutSmartRouting, clearingAccount, clearingIntent, notHeld
  // A true flag is followed by 3 delta-neutral contract fields.
  if (r.boolean()) r.skip(3);  // delta-neutral contract
  o.algoStrategy = r.text();
  if (!o.algoStrategy.empty()) {
    // The parameter count exists on the wire only when a strategy name was sent.
    const std::int64_t params = limits.count(r, 2, sizeof(TagValue));
    o.algoParams.reserve(static_cast<std::size_t>(params));
    for (std::int64_t i = 0; i < params && !r.failed(); ++i) {
      // The tag is read into a local first because the order in which arguments are evaluated is
      // unspecified; two `r.text()` calls in one `emplace_back` could swap tag and value.
      std::string tag = r.text();
      o.algoParams.emplace_back(std::move(tag), r.text());
    }
  }
  r.skip();  // solicited
  o.whatIf = r.boolean();
  s.status = r.text();
  s.initMarginBefore = r.text();
  s.maintMarginBefore = r.text();
  s.equityWithLoanBefore = r.text();
  s.initMarginChange = r.text();
  s.maintMarginChange = r.text();
  s.equityWithLoanChange = r.text();
  s.initMarginAfter = r.text();
  s.maintMarginAfter = r.text();
  s.equityWithLoanAfter = r.text();
  s.commission = r.optional_number();
  s.minCommission = r.optional_number();
  s.maxCommission = r.optional_number();
  s.commissionCurrency = r.text();
  s.warningText = r.text();
  r.skip(2);  // randomizeSize, randomizePrice
  // This order type carries 5 extra fields.
  if (o.orderType == "PEG BENCH") r.skip(5);
  const std::int64_t conditions = limits.count(r, 2, 0);
  for (std::int64_t i = 0; i < conditions && !r.failed(); ++i) read_condition(r);
  // The two trailing condition fields appear only after a nonempty condition list.
  if (conditions > 0) r.skip(2);
  r.skip();                                                          // adjustedOrderType
  r.skip();                                                          // triggerPrice
  if (auto second = r.optional_number()) o.trailStopPrice = second;  // trailStopPrice again
  r.skip(5);  // lmtPriceOffset .. adjustableTrailingUnit
  r.skip(3);  // soft dollar tier
  o.cashQty = r.optional_number();
  r.skip(4);  // dontUseAutoPriceForHedge, isOmsContainer, discretionaryUpToLimitPrice, mgmt algo
  r.skip(3);  // duration, postToAts, autoCancelParent
  r.skip(5);  // minTradeQty, minCompeteSize, competeAgainstBestOffset, mid offsets
  return oo;
}

OrderStatus read_order_status(FieldReader& r) {
  OrderStatus s;
  s.orderId = r.integer();
  s.status = r.text();
  s.filled = r.decimal();
  s.remaining = r.decimal();
  s.avgFillPrice = r.optional_number();
  s.permId = r.integer();
  s.parentId = r.integer();
  s.lastFillPrice = r.optional_number();
  s.clientId = r.integer();
  s.whyHeld = r.text();
  s.mktCapPrice = r.optional_number();
  return s;
}

ContractDetails read_contract_data(FieldReader& r, Limits& limits) {
  ContractDetails d;
  Contract& c = d.contract;
  d.reqId = r.integer();
  c.symbol = r.text();
  c.secType = r.text();
  // "20250620 08:30 US/Central" or "20250620-08:30": date, then the last trade time.
  const std::string expiry = r.text();
  // Splits the date from the time. "20250620 08:30 US/Central" cuts at 8, giving date "20250620";
  // the time starts at 9, and the next separator at 14 gives "08:30". "20250620-08:30" gives the
  // same pair. With no separator, the whole text is the date and `lastTradeTime` stays unset.
  const std::size_t cut = expiry.find_first_of(" -");
  c.lastTradeDateOrContractMonth = expiry.substr(0, cut);
  if (cut != std::string::npos) {
    const std::size_t from = expiry.find_first_not_of(" -", cut);
    if (from != std::string::npos) {
      const std::size_t end = expiry.find_first_of(" -", from);
      // When no separator follows, `npos` as the length takes the rest of the string.
      d.lastTradeTime = expiry.substr(from, end == std::string::npos ? end : end - from);
    }
  }
  c.strike = r.number();
  c.right = r.text();
  c.exchange = r.text();
  c.currency = r.text();
  c.localSymbol = r.text();
  d.marketName = r.text();
  c.tradingClass = r.text();
  c.conId = r.integer();
  d.minTick = r.optional_number();
  c.multiplier = r.text();
  d.orderTypes = r.text();
  d.validExchanges = r.text();
  d.priceMagnifier = r.integer();
  d.underConId = r.integer();
  d.longName = r.escaped_text();
  c.primaryExchange = r.text();
  d.contractMonth = r.text();
  d.industry = r.text();
  d.category = r.text();
  d.subcategory = r.text();
  d.timeZoneId = r.text();
  d.tradingHours = r.text();
  d.liquidHours = r.text();
  d.evRule = r.text();
  d.evMultiplier = r.optional_number();
  // Each secId entry is a tag and a value, hence at least 2 fields per item.
  const std::int64_t sec_ids = limits.count(r, 2, sizeof(TagValue));
  d.secIdList.reserve(static_cast<std::size_t>(sec_ids));
  for (std::int64_t i = 0; i < sec_ids && !r.failed(); ++i) {
    std::string tag = r.text();
    d.secIdList.emplace_back(std::move(tag), r.text());
  }
  d.aggGroup = r.integer();
  d.underSymbol = r.text();
  d.underSecType = r.text();
  d.marketRuleIds = r.text();
  d.realExpirationDate = r.text();
  d.stockType = r.text();
  d.minSize = r.decimal();
  d.sizeIncrement = r.decimal();
  d.suggestedSizeIncrement = r.decimal();
  return d;
}

SymbolSamples read_symbol_samples(FieldReader& r, Limits& limits) {
  SymbolSamples s;
  s.reqId = r.integer();
  // Each description reads 5 contract fields, a derivative count, a description and an issuer id,
  // which makes the minimum of 8 fields.
  const std::int64_t count = limits.count(r, 8, sizeof(ContractDescription));
  s.descriptions.reserve(static_cast<std::size_t>(count));
  for (std::int64_t i = 0; i < count && !r.failed(); ++i) {
    ContractDescription d;
    d.contract.conId = r.integer();
    d.contract.symbol = r.text();
    d.contract.secType = r.text();
    d.contract.primaryExchange = r.text();
    d.contract.currency = r.text();
    // The nested count is checked against the fields still left and charged to the same budget as
    // the outer list.
    const std::int64_t derivatives = limits.count(r, 1, sizeof(std::string));
    d.derivativeSecTypes.reserve(static_cast<std::size_t>(derivatives));
    for (std::int64_t k = 0; k < derivatives && !r.failed(); ++k) {
      d.derivativeSecTypes.push_back(r.text());
    }
    d.description = r.escaped_text();
    d.contract.issuerId = r.text();
    s.descriptions.push_back(std::move(d));
  }
  return s;
}

// Reads a fixed sequence with no version field and no lists, so it needs no `Limits`.
Execution read_execution(FieldReader& r) {
  Execution e;
  e.reqId = r.integer();
  e.orderId = r.integer();
  Contract& c = e.contract;
  c.conId = r.integer();
  c.symbol = r.text();
  c.secType = r.text();
  c.lastTradeDateOrContractMonth = r.text();
  c.strike = r.number();
  c.right = r.text();
  c.multiplier = r.text();
  c.exchange = r.text();
  c.currency = r.text();
  c.localSymbol = r.text();
  c.tradingClass = r.text();
  e.execId = r.text();
  e.time = r.text();
  e.acctNumber = r.text();
  e.exchange = r.text();
  e.side = r.text();
  e.shares = r.decimal();
  e.price = r.optional_number();
  e.permId = r.integer();
  e.clientId = r.integer();
  e.liquidation = r.integer();
  e.cumQty = r.decimal();
  e.avgPrice = r.optional_number();
  e.orderRef = r.text();
  e.evRule = r.text();
  e.evMultiplier = r.optional_number();
  e.modelCode = r.text();
  e.lastLiquidity = r.integer();
  return e;
}

CommissionReport read_commission_report(FieldReader& r) {
  r.skip();  // version
  CommissionReport c;
  c.execId = r.text();
  c.commission = r.optional_number();
  c.currency = r.text();
  c.realizedPNL = r.optional_number();
  c.yield = r.optional_number();
  // A missing or non-integer redemption date becomes 0.
  c.yieldRedemptionDate = r.optional_integer().value_or(0);
  return c;
}

// The level-2 form adds a market maker before the operation and may end with a smart-depth flag,
// which is read only if fields remain.
MarketDepth read_depth(FieldReader& r, bool level2) {
  r.skip();  // version: its value is not known for sure; nothing depends on it
  MarketDepth d;
  d.level2 = level2;
  d.reqId = r.integer();
  d.position = static_cast<int>(r.integer());
  if (level2) d.marketMaker = r.text();
  d.operation = static_cast<int>(r.integer());
  d.side = static_cast<int>(r.integer());
  d.price = r.number();
  d.size = r.decimal();
  if (level2 && !r.at_end()) d.isSmartDepth = r.boolean();
  return d;
}

TickByTick read_tick_by_tick(FieldReader& r) {
  TickByTick t;
  t.reqId = r.integer();
  t.tickType = static_cast<int>(r.integer());
  t.time = r.integer();
  // Which fields follow the time depends on the tick type; the shared head fields are read before
  // the switch.
  switch (t.tickType) {
    case tbt::kLast:
    case tbt::kAllLast:
      t.price = r.number();
      t.size = r.decimal();
      t.attrMask = static_cast<int>(r.integer());
      t.exchange = r.text();
      t.specialConditions = r.text();
      break;
    case tbt::kBidAsk:
      t.bidPrice = r.number();
      t.askPrice = r.number();
      t.bidSize = r.decimal();
      t.askSize = r.decimal();
      t.attrMask = static_cast<int>(r.integer());
      break;
    case tbt::kMidPoint:
      t.midPoint = r.number();
      break;
    default:
      break;  // 0 (None) carries nothing more; unknown types are kept with their head only
  }
  return t;
}

}  // namespace

// Needs at least two fields. The first must be entirely a decimal integer: "176" passes, while
// "176x" fails the end-pointer check. The second becomes the connection time, converted to UTF-8.
std::expected<ServerHello, Error> decode_server_hello(std::string_view body) {
  const auto fields = split_fields(body);
  if (fields.size() < 2) return std::unexpected(bad("the handshake reply has no connection time"));
  int version = 0;
  const auto f = fields[0];
  auto [ptr, ec] = std::from_chars(f.data(), f.data() + f.size(), version);
  if (ec != std::errc() || ptr != f.data() + f.size()) {
    return std::unexpected(bad("the handshake reply does not start with a server version"));
  }
  return ServerHello{version, to_utf8(fields[1])};
}

namespace {

// Shared by `decode_message` and `decode_fields`. The reader and the limits must come from the
// same message, since the budget is sized from it.
std::expected<Inbound, Error> decode(FieldReader& r, Limits& limits) {
  // Checked before reading the id, so an empty body gets its own error instead of "not a number".
  if (r.size() == 0) return std::unexpected(bad("empty message"));
  const std::int64_t id = r.integer();
  if (r.failed()) return std::unexpected(bad("message id is not a number"));
  Inbound result;
  // Most kinds start with a version field that is skipped. `kPnl` and `kTickReqParams` have none,
  // `kTickPrice` reads its version, and the readers handle their own.
  switch (id) {
    case in::kError:
      result = read_error(r);
      break;
    case in::kManagedAccounts:
      result = read_managed_accounts(r, limits);
      break;
    case in::kNextValidId:
      r.skip();
      result = NextValidId{r.integer()};
      break;
    case in::kCurrentTime:
      r.skip();
      result = CurrentTime{r.integer()};
      break;
    case in::kAccountSummary: {
      r.skip();
      AccountSummaryItem item;
      item.reqId = r.integer();
      item.account = r.text();
      item.tag = r.text();
      item.value = r.text();
      item.currency = r.text();
      result = std::move(item);
      break;
    }
    case in::kAccountSummaryEnd:
      r.skip();
      result = AccountSummaryEnd{r.integer()};
      break;
    case in::kPosition:
      result = read_position(r);
      break;
    case in::kPositionEnd:
      r.skip();
      result = PositionEnd{};
      break;
    case in::kPnl: {
      Pnl p;
      p.reqId = r.integer();
      p.dailyPnL = r.optional_number();
      // The unrealized and realized values are optional at the end and are read only while fields
      // remain.
      if (!r.at_end()) p.unrealizedPnL = r.optional_number();
      if (!r.at_end()) p.realizedPnL = r.optional_number();
      result = p;
      break;
    }
    case in::kOpenOrder:
      result = read_open_order(r, limits);
      break;
    case in::kOrderStatus:
      result = read_order_status(r);
      break;
    case in::kOpenOrderEnd:
      r.skip();
      result = OpenOrderEnd{};
      break;
    case in::kContractData:
      result = read_contract_data(r, limits);
      break;
    case in::kContractDataEnd:
      r.skip();
      result = ContractDetailsEnd{r.integer()};
      break;
    case in::kSymbolSamples:
      result = read_symbol_samples(r, limits);
      break;
    case in::kExecDetails:
      result = read_execution(r);
      break;
    case in::kExecDetailsEnd:
      r.skip();
      result = ExecutionEnd{r.integer()};
      break;
    case in::kCommissionReport:
      result = read_commission_report(r);
      break;
    case in::kMarketDataType: {
      r.skip();
      MarketDataType t;
      t.reqId = r.integer();
      t.marketDataType = static_cast<int>(r.integer());
      result = t;
      break;
    }
    case in::kTickPrice: {
      // Size and mask came with versions 2 and 3; the gateway sends 6.
      const std::int64_t version = r.integer();
      TickPrice t;
      t.reqId = r.integer();
      t.tickType = static_cast<int>(r.integer());
      t.price = r.number();
      // Earlier versions end after the price, so size and mask keep their defaults.
      if (version >= 2) t.size = r.decimal();
      if (version >= 3) t.attrMask = static_cast<int>(r.integer());
      result = std::move(t);
      break;
    }
    case in::kTickSize: {
      r.skip();
      TickSize t;
      t.reqId = r.integer();
      t.tickType = static_cast<int>(r.integer());
      t.size = r.decimal();
      result = std::move(t);
      break;
    }
    case in::kTickString: {
      r.skip();
      TickString t;
      t.reqId = r.integer();
      t.tickType = static_cast<int>(r.integer());
      t.value = r.text();
      result = std::move(t);
      break;
    }
    case in::kTickGeneric: {
      r.skip();
      TickGeneric t;
      t.reqId = r.integer();
      t.tickType = static_cast<int>(r.integer());
      t.value = r.number();
      result = t;
      break;
    }
    case in::kTickReqParams: {
      TickReqParams t;
      t.reqId = r.integer();
      t.minTick = r.number();
      t.bboExchange = r.text();
      t.snapshotPermissions = r.integer();
      result = std::move(t);
      break;
    }
    case in::kTickSnapshotEnd:
      r.skip();
      result = TickSnapshotEnd{r.integer()};
      break;
    case in::kUpdateMktDepth:
      result = read_depth(r, false);
      break;
    case in::kUpdateMktDepthL2:
      result = read_depth(r, true);
      break;
    case in::kTickByTick:
      result = read_tick_by_tick(r);
      break;
    default:
      // Unknown ids return at once, skipping the limit and failure checks; their remaining fields
      // are never read.
      return UnknownMessage{static_cast<int>(id)};
  }
  // A refusal also fails the reader, so it is checked first to report the specific reason instead
  // of the generic malformed text.
  if (!limits.reason().empty()) {
    return std::unexpected(bad("message " + std::to_string(id) + " " + limits.reason()));
  }
  if (r.failed()) {
    return std::unexpected(bad("message " + std::to_string(id) + " is truncated or malformed (" +
                               std::to_string(r.size()) + " fields)"));
  }
  return result;
}

// Reads field `index` of a body as an integer without looking at the fields after it.
std::optional<std::int64_t> integer_field(std::string_view body, std::size_t index) {
  // Skips `index` fields by finding NUL separators. With fewer separators than that, there is no
  // such field and the result is empty. For example, fields 9, 1, 42 with index 2 give 42.
  for (std::size_t i = 0; i < index; ++i) {
    const std::size_t nul = body.find('\0');
    if (nul == std::string_view::npos) return std::nullopt;
    body.remove_prefix(nul + 1);
  }
  // The field ends at the next NUL or at the body's end. An empty field makes `from_chars` fail,
  // so it reads as no value.
  body = body.substr(0, body.find('\0'));
  std::int64_t value = 0;
  auto [ptr, ec] = std::from_chars(body.data(), body.data() + body.size(), value);
  if (ec != std::errc() || ptr != body.data() + body.size()) return std::nullopt;
  return value;
}

}  // namespace

// The budget is sized from the raw body length.
std::expected<Inbound, Error> decode_message(std::string_view body) {
  FieldReader r(body);
  Limits limits(body.size());
  return decode(r, limits);
}

std::expected<Inbound, Error> decode_fields(const std::vector<std::string_view>& fields) {
  std::size_t bytes = 0;
  // Approximates the body length as each field plus one separator: fields "4" and "2" count 4
  // bytes.
  for (const auto f : fields) bytes += f.size() + 1;
  FieldReader r(fields);
  Limits limits(bytes);
  return decode(r, limits);
}

// An id that is missing, non-numeric or outside int range gives no header.
std::optional<MessageHeader> peek_header(std::string_view body) {
  const auto id = integer_field(body, 0);
  if (!id || *id < INT32_MIN || *id > INT32_MAX) return std::nullopt;
  MessageHeader header{static_cast<int>(*id), std::nullopt};
  // The target is the request or order id used for routing. It sits at field 1 for kinds without a
  // version field and at field 2 for kinds whose field 1 is a version, matching the reads in
  // `decode`. Other ids, and unreadable target fields, leave the target empty.
  switch (header.id) {
    case in::kOrderStatus:
    case in::kOpenOrder:
    case in::kContractData:
    case in::kExecDetails:
    case in::kSymbolSamples:
    case in::kPnl:
      header.target = integer_field(body, 1);
      break;
    case in::kTickReqParams:
    case in::kTickByTick:
      header.target = integer_field(body, 1);
      break;
    case in::kAccountSummary:
    case in::kAccountSummaryEnd:
    case in::kContractDataEnd:
    case in::kMarketDataType:
    case in::kTickPrice:
    case in::kTickSize:
    case in::kTickString:
    case in::kTickGeneric:
    case in::kTickSnapshotEnd:
    case in::kUpdateMktDepth:
    case in::kUpdateMktDepthL2:
      header.target = integer_field(body, 2);
      break;
    default:
      break;
  }
  return header;
}

}  // namespace tws
