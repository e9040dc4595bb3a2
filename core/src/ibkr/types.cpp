/*
 * Converts the gateway's TWS records into the shared records. Numbers arrive as text and go
 * through parse_decimal; order statuses become fixed words, and ICU upper-cases any status without
 * one. OrderBook keeps each order's latest open-order record and latest status under its OrderKey,
 * and rebuilds the complete list on every update. A status that arrives before its open order is
 * stored and used once that order is remembered.
 */
#include "ibkr/types.hpp"

#include <charconv>
#include <cmath>
#include <memory>
#include <system_error>

#include <fmt/format.h>
#include <unicode/ucasemap.h>
#include <unicode/utypes.h>

namespace halcyx::ibkr {

namespace {

// Full Unicode upper-casing of UTF-8 text with the root locale ("ß" becomes "SS").
std::string to_upper_full(std::string_view text) {
  // ASCII-only text skips ICU entirely; only a to z change, so the length stays the same.
  bool ascii = true;
  for (unsigned char c : text) ascii = ascii && c < 0x80;
  if (ascii) {
    std::string out(text);
    for (char& c : out) {
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return out;
  }
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<UCaseMap, decltype(&ucasemap_close)> map(ucasemap_open("", 0, &status),
                                                           &ucasemap_close);
  if (U_FAILURE(status)) return std::string(text);
  // Full case mapping can make text longer ("ß" becomes "SS"), so the first buffer allows three
  // output bytes per input byte plus slack.
  std::string out(text.size() * 3 + 4, '\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    status = U_ZERO_ERROR;
    const int32_t n = ucasemap_utf8ToUpper(map.get(), out.data(), static_cast<int32_t>(out.size()),
                                           text.data(), static_cast<int32_t>(text.size()), &status);
    // On overflow ICU reports the needed length in n, so the second attempt gets n+1 bytes. If it
    // overflows again, the loop ends and the text comes back unchanged.
    if (status == U_BUFFER_OVERFLOW_ERROR) {
      out.assign(static_cast<std::size_t>(n) + 1, '\0');
      continue;
    }
    // Any other ICU failure also returns the text unchanged rather than a partial result.
    if (U_FAILURE(status)) return std::string(text);
    out.resize(static_cast<std::size_t>(n));
    return out;
  }
  return std::string(text);
}

// Order types not listed here pass through as the gateway wrote them.
std::string map_order_type(const std::string& type) {
  if (type == "MKT") return "MARKET";
  if (type == "LMT") return "LIMIT";
  if (type == "STP") return "STOP";
  if (type == "STP LMT") return "STOP_LIMIT";
  return type;
}

// Every other time in force, including an empty one, is treated as DAY.
std::string map_tif(const std::string& tif) {
  if (tif == "GTC") return "GTC";
  if (tif == "IOC") return "IOC";
  if (tif == "GTD") return "GTD";
  return "DAY";
}

}  // namespace

std::string summary_tags_text() {
  std::string out;
  for (std::string_view tag : kSummaryTags) {
    if (!out.empty()) out += ',';
    out += tag;
  }
  return out;
}

// from_chars must consume the whole text. "12.5x" stops at 'x', so ptr != end and the result is
// absent; an out-of-range value fails through ec.
std::optional<double> parse_decimal(std::string_view text) {
  if (text.empty()) return std::nullopt;
  double value = 0.0;
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, value);
  if (ec != std::errc() || ptr != end) return std::nullopt;
  return value;
}

std::string normalize_order_status(std::string_view status) {
  if (status == "ApiPending" || status == "PendingSubmit" || status == "PreSubmitted") {
    return "PENDING";
  }
  if (status == "Submitted") return "WORKING";
  if (status == "Filled") return "FILLED";
  if (status == "Cancelled" || status == "ApiCancelled") return "CANCELLED";
  if (status == "Inactive") return "REJECTED";
  return to_upper_full(status);
}

Account account_from_ibkr(const std::string& code) {
  Account account;
  account.id = code;
  account.accountCode = code;
  account.currency = "USD";
  // Only the "DU" prefix decides paper money; every account is given USD.
  account.paperMoney = code.starts_with("DU");
  return account;
}

Order order_from_ibkr(const tws::OpenOrder& open, const tws::OrderStatus* status) {
  const tws::Order& o = open.order;
  Order order;
  order.account = o.account;
  order.orderId = std::to_string(o.orderId);
  order.orderChainId = order.orderId;
  order.type = map_order_type(o.orderType);
  order.instrument = open.contract.symbol;
  // A status record, when one is given, takes precedence over the status carried in the open
  // order's own state.
  order.status = normalize_order_status(status != nullptr ? status->status : open.state.status);
  // Any action other than "BUY" becomes SELL.
  order.side = o.action == "BUY" ? "BUY" : "SELL";
  order.tif = map_tif(o.tif);
  order.timeInForce = order.tif;
  order.quantity = parse_decimal(o.totalQuantity).value_or(0.0);
  order.limitPrice = o.lmtPrice;
  if (status != nullptr) {
    // An average fill price of zero or less is left unset, since it means nothing has filled.
    if (status->avgFillPrice && *status->avgFillPrice > 0.0) {
      order.averagePrice = status->avgFillPrice;
    }
    order.filledQuantity = parse_decimal(status->filled);
    order.remainingQuantity = parse_decimal(status->remaining);
  }
  return order;
}

bool is_flat(const tws::Position& record) {
  const auto size = parse_decimal(record.position);
  // An unreadable size yields nullopt, so the record counts as not flat and is kept.
  return size && *size == 0.0;
}

Position position_from_ibkr(const tws::Position& record) {
  Position position;
  const std::string con_id = std::to_string(record.contract.conId);
  // The uid joins account and contract id, e.g. account "U1" with conId 42 gives "U1-42".
  position.uid = fmt::format("{}-{}", record.account, con_id);
  position.accountId = record.account;
  position.positionKey = PositionKey{con_id, record.contract.symbol};
  position.quantity = parse_decimal(record.position);
  position.costBasis = record.avgCost;
  if (position.quantity && record.avgCost) {
    // Cost uses the absolute size: a quantity of -100 at avgCost 2.5 gives 250.
    position.cost = std::fabs(*position.quantity) * *record.avgCost;
  }
  position.symbol = record.contract.symbol;
  return position;
}

std::optional<AccountMetrics> metrics_from_summary(
    const std::map<std::string, double, std::less<>>& figures) {
  // An empty map is absent. A non-empty map with none of the nine tags still yields metrics, with
  // every field empty.
  if (figures.empty()) return std::nullopt;
  auto figure = [&](std::string_view tag) -> std::optional<double> {
    const auto it = figures.find(tag);
    if (it == figures.end()) return std::nullopt;
    return it->second;
  };
  AccountMetrics m;
  m.availableFunds = figure("AvailableFunds");
  m.openPl = figure("UnrealizedPnL");
  m.equity = figure("EquityWithLoanValue");
  m.initialMargin = figure("InitMarginReq");
  m.maintenanceMargin = figure("MaintMarginReq");
  m.netLiquidation = figure("NetLiquidation");
  m.cashWithoutLoan = figure("TotalCashValue");
  m.stockBuyingPower = figure("BuyingPower");
  m.dayClosedPl = figure("RealizedPnL");
  return m;
}

std::string security_type_name(std::string_view code) {
  static constexpr std::pair<std::string_view, std::string_view> kNames[] = {
      {"STK", "Stock"},         {"OPT", "Option"},      {"FUT", "Future"},    {"IND", "Index"},
      {"FOP", "FuturesOption"}, {"CASH", "ForexPair"},  {"BAG", "Spread"},    {"WAR", "Warrant"},
      {"CMDTY", "Commodity"},   {"FUND", "MutualFund"}, {"CRYPTO", "Crypto"}, {"CFD", "CFD"},
      {"BOND", "Bond"},         {"NEWS", "News"}};
  for (const auto& [from, to] : kNames) {
    if (code == from) return std::string(to);
  }
  // Unknown codes keep their text, e.g. "XYZ" becomes Other("XYZ").
  return fmt::format("Other(\"{}\")", code);
}

SymbolSuggest suggest_from_ibkr(const tws::ContractDescription& description) {
  const tws::Contract& c = description.contract;
  SymbolSuggest s;
  s.id = std::to_string(c.conId);
  s.name = c.symbol;
  if (!description.description.empty()) s.description = description.description;
  s.type = security_type_name(c.secType);
  if (!c.primaryExchange.empty()) s.exchange = c.primaryExchange;
  return s;
}

Instrument instrument_from_ibkr(const tws::ContractDetails& details) {
  const tws::Contract& c = details.contract;
  Instrument in;
  in.id = std::to_string(c.conId);
  in.symbol = c.symbol;
  // The contract record of a details answer has no description of its own: the long name is it.
  in.description = details.longName;
  in.type = security_type_name(c.secType);
  in.currency = c.currency;
  if (details.minTick && *details.minTick > 0.0) in.priceIncrement = details.minTick;
  in.multiplier = parse_decimal(c.multiplier);
  // The gateway sends the sessions as one text separated by ';'.
  std::string hours;
  std::string_view rest = details.tradingHours;
  // Empty entries are dropped: "a;;b;" becomes "a; b".
  while (!rest.empty()) {
    const auto cut = rest.find(';');
    const std::string_view entry = rest.substr(0, cut);
    if (!entry.empty()) {
      if (!hours.empty()) hours += "; ";
      hours += entry;
    }
    if (cut == std::string_view::npos) break;
    rest.remove_prefix(cut + 1);
  }
  if (!hours.empty()) in.tradingHours = std::move(hours);
  return in;
}

OrderKey order_key(const tws::Order& order) {
  // An order with order id 0 and a nonzero permId is keyed by the permanent id. If both ids are 0,
  // every such order shares the key {false, 0}.
  if (order.orderId == 0 && order.permId != 0) return {true, order.permId};
  return {false, order.orderId};
}

OrderKey order_key(const tws::OrderStatus& status) {
  if (status.orderId == 0 && status.permId != 0) return {true, status.permId};
  return {false, status.orderId};
}

}  // namespace halcyx::ibkr

namespace halcyx::ibkr {

void OrderBook::remember(const tws::OpenOrder& open) {
  const OrderKey key = order_key(open.order);
  // The record is replaced on every call, but the key is appended to sequence_ only the first
  // time. This keeps the list in first-seen order with no duplicates.
  const auto [it, inserted] = known_.insert_or_assign(key, open);
  if (inserted) sequence_.push_back(key);
}

void OrderBook::seed(const tws::OpenOrder& open, const std::optional<tws::OrderStatus>& status) {
  remember(open);
  // remember runs first, so the key is already in sequence_ when its status is stored.
  if (status) statuses_.insert_or_assign(order_key(open.order), *status);
}

std::optional<std::vector<Order>> OrderBook::on_status(const tws::OrderStatus& status) {
  const OrderKey key = order_key(status);
  // The status is stored even for an unknown order, so a later open order picks it up. Until then
  // no list is produced.
  statuses_.insert_or_assign(key, status);
  if (!known_.contains(key)) return std::nullopt;
  return orders();
}

std::vector<Order> OrderBook::on_open_order(const tws::OpenOrder& open) {
  remember(open);
  return orders();
}

std::vector<Order> OrderBook::orders() const {
  std::vector<Order> out;
  out.reserve(sequence_.size());
  for (const OrderKey& key : sequence_) {
    const auto status = statuses_.find(key);
    // at() finds every key, because remember inserts a key into known_ before appending it to
    // sequence_.
    out.push_back(
        order_from_ibkr(known_.at(key), status == statuses_.end() ? nullptr : &status->second));
  }
  return out;
}

}  // namespace halcyx::ibkr
