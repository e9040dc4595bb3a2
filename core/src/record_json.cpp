/*
 * Turns broker records and link state into nlohmann ordered_json objects. ordered_json keeps
 * insertion order, so the order of assignments in each writer is the order of the printed fields.
 * Absent optionals become null through plain_or_null. Doubles go through number_or_null, which
 * also turns NaN and inf into null. Generic values are re-parsed from their compact text so their
 * keys stay in ascending order. dump_line then renders one compact line.
 */
#include "record_json.hpp"

#include <chrono>
#include <cmath>

#include <fmt/format.h>

namespace halcyx {
namespace {

// Used for fields that are not doubles. It passes values through unchanged, so a double written
// with it would not have NaN or inf filtered out.
template <class T>
OrderedJson plain_or_null(const std::optional<T>& value) {
  if (!value) return nullptr;
  return *value;
}

OrderedJson generic(const std::optional<json::Value>& value) {
  // Generic values keep ascending key order; re-read the compact text into the ordered form.
  if (!value) return nullptr;
  // The re-parse keeps the key order of the compact text, because ordered_json keeps keys in the
  // order they are read.
  return OrderedJson::parse(json::dump_compact(*value));
}

}  // namespace

OrderedJson number_or_null(const std::optional<double>& value) {
  // JSON has no literal for NaN or infinity, so these values are written as null.
  if (!value || !std::isfinite(*value)) return nullptr;
  return *value;
}

OrderedJson account_to_json(const Account& a) {
  OrderedJson out = OrderedJson::object();
  // id is written as is, without a null case, as is symbol in quote_to_json.
  out["id"] = a.id;
  out["accountCode"] = plain_or_null(a.accountCode);
  out["cashType"] = plain_or_null(a.cashType);
  out["tradeAssetTypes"] = plain_or_null(a.tradeAssetTypes);
  out["currency"] = plain_or_null(a.currency);
  out["paperMoney"] = plain_or_null(a.paperMoney);
  return out;
}

OrderedJson metrics_to_json(const AccountMetrics& m) {
  OrderedJson out = OrderedJson::object();
  out["availableFunds"] = number_or_null(m.availableFunds);
  out["openPl"] = number_or_null(m.openPl);
  out["equity"] = number_or_null(m.equity);
  out["initialMargin"] = number_or_null(m.initialMargin);
  out["maintenanceMargin"] = number_or_null(m.maintenanceMargin);
  out["netLiquidation"] = number_or_null(m.netLiquidation);
  out["cashWithoutLoan"] = number_or_null(m.cashWithoutLoan);
  out["stockBuyingPower"] = number_or_null(m.stockBuyingPower);
  out["settledFunds"] = number_or_null(m.settledFunds);
  out["dayClosedPl"] = number_or_null(m.dayClosedPl);
  out["dayNetPl"] = number_or_null(m.dayNetPl);
  out["dayOpenPl"] = number_or_null(m.dayOpenPl);
  return out;
}

OrderedJson position_to_json(const Position& p) {
  OrderedJson out = OrderedJson::object();
  out["uid"] = plain_or_null(p.uid);
  out["accountId"] = plain_or_null(p.accountId);
  // An absent key is written as null rather than left out, so every record has the same fields.
  if (p.positionKey) {
    OrderedJson key = OrderedJson::object();
    key["instrumentId"] = plain_or_null(p.positionKey->instrumentId);
    key["positionCode"] = plain_or_null(p.positionKey->positionCode);
    out["positionKey"] = std::move(key);
  } else {
    out["positionKey"] = nullptr;
  }
  out["quantity"] = number_or_null(p.quantity);
  out["cost"] = number_or_null(p.cost);
  out["costBasis"] = number_or_null(p.costBasis);
  out["openCost"] = number_or_null(p.openCost);
  out["marginRate"] = number_or_null(p.marginRate);
  out["time"] = generic(p.time);
  out["modifiedTime"] = generic(p.modifiedTime);
  out["userLogin"] = plain_or_null(p.userLogin);
  out["takeProfit"] = number_or_null(p.takeProfit);
  out["stopLoss"] = number_or_null(p.stopLoss);
  out["symbol"] = plain_or_null(p.symbol);
  return out;
}

OrderedJson quote_to_json(const PriceQuote& q) {
  OrderedJson out = OrderedJson::object();
  out["bid"] = number_or_null(q.bid);
  out["ask"] = number_or_null(q.ask);
  out["last"] = number_or_null(q.last);
  out["time"] = plain_or_null(q.time);
  out["volume"] = plain_or_null(q.volume);
  out["symbol"] = q.symbol;
  out["bidSize"] = number_or_null(q.bidSize);
  out["askSize"] = number_or_null(q.askSize);
  out["lastSize"] = number_or_null(q.lastSize);
  out["prevClose"] = number_or_null(q.prevClose);
  out["delayed"] = plain_or_null(q.delayed);
  return out;
}

OrderedJson suggest_to_json(const SymbolSuggest& s) {
  OrderedJson out = OrderedJson::object();
  out["tickSize"] = number_or_null(s.tickSize);
  out["id"] = plain_or_null(s.id);
  out["name"] = plain_or_null(s.name);
  out["description"] = plain_or_null(s.description);
  out["type"] = plain_or_null(s.type);
  out["exchange"] = plain_or_null(s.exchange);
  return out;
}

OrderedJson instrument_to_json(const Instrument& i) {
  OrderedJson out = OrderedJson::object();
  out["id"] = plain_or_null(i.id);
  out["symbol"] = plain_or_null(i.symbol);
  out["description"] = plain_or_null(i.description);
  out["type"] = plain_or_null(i.type);
  out["subtype"] = plain_or_null(i.subtype);
  out["currency"] = plain_or_null(i.currency);
  out["currencyPrecision"] = plain_or_null(i.currencyPrecision);
  out["precision"] = plain_or_null(i.precision);
  out["pipsSize"] = number_or_null(i.pipsSize);
  out["quantityIncrement"] = number_or_null(i.quantityIncrement);
  out["quantityPrecision"] = plain_or_null(i.quantityPrecision);
  out["priceIncrement"] = number_or_null(i.priceIncrement);
  out["lotSize"] = number_or_null(i.lotSize);
  out["multiplier"] = number_or_null(i.multiplier);
  out["open"] = plain_or_null(i.open);
  out["tradingHours"] = plain_or_null(i.tradingHours);
  if (i.additionalFields) {
    OrderedJson fields = OrderedJson::object();  // std::map: ascending key order
    // Each member value goes through generic, so nested objects also keep ascending key order.
    for (const auto& [key, value] : *i.additionalFields) fields[key] = generic(value);
    out["additionalFields"] = std::move(fields);
  } else {
    out["additionalFields"] = nullptr;
  }
  return out;
}

std::string epoch_ms_to_iso_ms(std::int64_t epoch_ms) {
  const std::string seconds = epoch_ms_to_iso(epoch_ms);  // "...:SSZ"
  // epoch_ms_to_iso gives "" outside its year range, and that empty text is passed on unchanged.
  if (seconds.empty()) return seconds;
  // The double modulo keeps the remainder in 0..999 for negative input too: 1500 -> 500, -1 ->
  // 999.
  const std::int64_t millis = ((epoch_ms % 1000) + 1000) % 1000;
  // Drops the trailing 'Z' and adds it back after the milliseconds: "...:00Z" becomes
  // "...:00.500Z".
  return fmt::format("{}.{:03}Z", seconds.substr(0, seconds.size() - 1), millis);
}

OrderedJson link_to_json(const event::LinkState& link, std::int64_t since_ms) {
  OrderedJson out = OrderedJson::object();
  switch (link.status) {
    case event::LinkStatus::up: out["state"] = "up"; break;
    case event::LinkStatus::reconnecting: out["state"] = "reconnecting"; break;
    case event::LinkStatus::down: out["state"] = "down"; break;
  }
  out["since"] = epoch_ms_to_iso_ms(since_ms);
  const bool reconnecting = link.status == event::LinkStatus::reconnecting;
  // attempt is null unless reconnecting. nextTry also needs nextTryMs and is null when that is
  // absent.
  out["attempt"] = reconnecting ? OrderedJson(link.attempt) : OrderedJson(nullptr);
  out["nextTry"] = reconnecting && link.nextTryMs ? OrderedJson(epoch_ms_to_iso_ms(*link.nextTryMs))
                                                   : OrderedJson(nullptr);
  // reason is null when the link is up or the reason is empty.
  out["reason"] = link.status != event::LinkStatus::up && !link.reason.empty()
                      ? OrderedJson(link.reason)
                      : OrderedJson(nullptr);
  return out;
}

std::string dump_line(const OrderedJson& value) {
  // An indent of -1 gives compact output with no line feed. ensure_ascii false keeps non-ASCII
  // text as UTF-8, and the replace handler writes U+FFFD for invalid UTF-8 instead of throwing.
  return value.dump(-1, ' ', false, OrderedJson::error_handler_t::replace);
}

}  // namespace halcyx
