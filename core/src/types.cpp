/*
 * Produces text forms of the record types and the field tables the strict JSON reader uses to fill
 * them. Order output goes through nlohmann ordered_json, so keys come out in insertion order,
 * which the writers keep equal to the member declaration order. Absent optionals become null and
 * non-finite doubles become null. Reading is table-driven: each Reader specialisation hands its
 * constexpr array of member-pointer and key pairs, plus a type name, to read_record.
 */
#include "types.hpp"

#include <chrono>

#include <fmt/format.h>

namespace halcyx {

std::string_view to_string(ShortLocateStatus status) {
  switch (status) {
    case ShortLocateStatus::Pending: return "Pending";
    case ShortLocateStatus::Quoted: return "Quoted";
    case ShortLocateStatus::Accepted: return "Accepted";
    case ShortLocateStatus::Declined: return "Declined";
    case ShortLocateStatus::Expired: return "Expired";
    case ShortLocateStatus::Failed: return "Failed";
  }
  // Reached only for a value outside the six enumerators, such as a cast integer, which is
  // reported as "Pending".
  return "Pending";
}

std::string epoch_ms_to_iso(std::int64_t epoch_ms) {
  using namespace std::chrono;
  // Years 0..9999 keep the four-digit form; anything outside is not representable.
  constexpr std::int64_t kMinSeconds = -62167219200;  // 0000-01-01T00:00:00Z
  constexpr std::int64_t kMaxSeconds = 253402300799;  // 9999-12-31T23:59:59Z
  // Integer division truncates toward zero. Example: -1500 gives -1 with remainder -500, the next
  // line lowers it to -2, and the result is 1969-12-31T23:59:58Z. For 1500 the result is 1 second,
  // 00:00:01.
  std::int64_t seconds = epoch_ms / 1000;
  if (epoch_ms % 1000 < 0) --seconds;  // toward the earlier second
  // Out-of-range input gives an empty string rather than a timestamp with a year outside four
  // digits.
  if (seconds < kMinSeconds || seconds > kMaxSeconds) return {};
  const sys_seconds tp{std::chrono::seconds{seconds}};
  // floor rounds toward the earlier day, so the time of day stays between 0 and 86399 seconds even
  // for instants before 1970.
  const auto day = floor<days>(tp);
  const year_month_day ymd{day};
  const hh_mm_ss<std::chrono::seconds> hms{tp - day};
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                     hms.hours().count(), hms.minutes().count(), hms.seconds().count());
}

namespace {

using OJson = nlohmann::ordered_json;

OJson opt_number(const std::optional<double>& value) {
  // JSON has no form for NaN or infinity, so those become null like an absent value.
  if (!value || !std::isfinite(*value)) return nullptr;
  return *value;  // a double: the writer keeps one fraction digit for whole numbers
}

template <class T>
OJson opt_plain(const std::optional<T>& value) {
  // Absent becomes null; a present value is converted by nlohmann's own rules for its type.
  if (!value) return nullptr;
  return *value;
}

// The round trip through compact text costs a serialise and a parse per call. It is used for the
// order's free-form instruments value.
OJson raw_value(const json::Value& value) {
  // Generic values keep ascending key order; re-read the compact text into the ordered form.
  return OJson::parse(json::dump_compact(value));
}

OJson leg_to_json(const OrderLeg& leg) {
  // Keys are written in OrderLeg's declaration order, and the doubles go through opt_number.
  OJson out = OJson::object();
  out["instrument"] = opt_plain(leg.instrument);
  out["positionEffect"] = opt_plain(leg.positionEffect);
  out["price"] = opt_number(leg.price);
  out["legRatio"] = opt_number(leg.legRatio);
  out["quantity"] = opt_number(leg.quantity);
  out["filledQuantity"] = opt_number(leg.filledQuantity);
  out["remainingQuantity"] = opt_number(leg.remainingQuantity);
  out["averagePrice"] = opt_number(leg.averagePrice);
  return out;
}

}  // namespace

nlohmann::ordered_json order_to_json(const Order& o) {
  // Each assignment appends a key, so the output order is exactly the order of these lines. Moving
  // one changes the written JSON.
  OJson out = OJson::object();
  out["account"] = opt_plain(o.account);
  out["orderId"] = opt_plain(o.orderId);
  out["orderCode"] = opt_plain(o.orderCode);
  out["version"] = opt_plain(o.version);
  out["clientOrderId"] = opt_plain(o.clientOrderId);
  out["actionCode"] = opt_plain(o.actionCode);
  out["legCount"] = opt_plain(o.legCount);
  out["type"] = opt_plain(o.type);
  out["instrument"] = opt_plain(o.instrument);
  out["status"] = opt_plain(o.status);
  out["finalStatus"] = opt_plain(o.finalStatus);
  out["side"] = opt_plain(o.side);
  out["tif"] = opt_plain(o.tif);
  // Absent legs are written as null, while an empty leg list is written as [].
  if (o.legs) {
    OJson legs = OJson::array();
    for (const auto& leg : *o.legs) legs.push_back(leg_to_json(leg));
    out["legs"] = std::move(legs);
  } else {
    out["legs"] = nullptr;
  }
  out["issueTime"] = opt_plain(o.issueTime);
  out["transactionTime"] = opt_plain(o.transactionTime);
  out["orderChainId"] = opt_plain(o.orderChainId);
  out["quantity"] = opt_number(o.quantity);
  out["limitPrice"] = opt_number(o.limitPrice);
  out["averagePrice"] = opt_number(o.averagePrice);
  out["filledQuantity"] = opt_number(o.filledQuantity);
  out["remainingQuantity"] = opt_number(o.remainingQuantity);
  out["rejectReason"] = opt_plain(o.rejectReason);
  out["timeInForce"] = opt_plain(o.timeInForce);
  // The free-form value keeps its own structure, re-read so its keys become ordered.
  out["instruments"] = o.instruments ? raw_value(*o.instruments) : OJson(nullptr);
  out["createdTime"] = opt_plain(o.createdTime);
  out["modifiedTime"] = opt_plain(o.modifiedTime);
  out["lastFillTime"] = opt_plain(o.lastFillTime);
  return out;
}

std::string write_order(const Order& order, int indent) {
  // The arguments are fill character ' ', ensure_ascii false so non-ASCII text stays UTF-8, and
  // the replace handler, which writes U+FFFD for invalid UTF-8 instead of throwing. An indent of
  // -1 gives compact text.
  return order_to_json(order).dump(indent, ' ', false, OJson::error_handler_t::replace);
}

}  // namespace halcyx

namespace halcyx::json {

namespace {
// Each entry ties a member pointer to its JSON key. The helper chosen per entry decides how the
// value is read: doubles use nan_as_none_field, and the id-like members use
// string_or_number_field.
constexpr std::array kOrderLegFields{
    field<&OrderLeg::instrument>("instrument"),
    field<&OrderLeg::positionEffect>("positionEffect"),
    nan_as_none_field<&OrderLeg::price>("price"),
    nan_as_none_field<&OrderLeg::legRatio>("legRatio"),
    nan_as_none_field<&OrderLeg::quantity>("quantity"),
    nan_as_none_field<&OrderLeg::filledQuantity>("filledQuantity"),
    nan_as_none_field<&OrderLeg::remainingQuantity>("remainingQuantity"),
    nan_as_none_field<&OrderLeg::averagePrice>("averagePrice"),
};

// Listed in the same order as Order's members and as order_to_json's output. orderId and
// orderChainId are read with string_or_number_field, unlike the other string members.
constexpr std::array kOrderFields{
    field<&Order::account>("account"),
    string_or_number_field<&Order::orderId>("orderId"),
    field<&Order::orderCode>("orderCode"),
    field<&Order::version>("version"),
    field<&Order::clientOrderId>("clientOrderId"),
    field<&Order::actionCode>("actionCode"),
    field<&Order::legCount>("legCount"),
    field<&Order::type>("type"),
    field<&Order::instrument>("instrument"),
    field<&Order::status>("status"),
    field<&Order::finalStatus>("finalStatus"),
    field<&Order::side>("side"),
    field<&Order::tif>("tif"),
    field<&Order::legs>("legs"),
    field<&Order::issueTime>("issueTime"),
    field<&Order::transactionTime>("transactionTime"),
    string_or_number_field<&Order::orderChainId>("orderChainId"),
    nan_as_none_field<&Order::quantity>("quantity"),
    nan_as_none_field<&Order::limitPrice>("limitPrice"),
    nan_as_none_field<&Order::averagePrice>("averagePrice"),
    nan_as_none_field<&Order::filledQuantity>("filledQuantity"),
    nan_as_none_field<&Order::remainingQuantity>("remainingQuantity"),
    field<&Order::rejectReason>("rejectReason"),
    field<&Order::timeInForce>("timeInForce"),
    field<&Order::instruments>("instruments"),
    field<&Order::createdTime>("createdTime"),
    field<&Order::modifiedTime>("modifiedTime"),
    field<&Order::lastFillTime>("lastFillTime"),
};

constexpr std::array kPositionKeyFields{
    string_or_number_field<&PositionKey::instrumentId>("instrumentId"),
    field<&PositionKey::positionCode>("positionCode"),
};

constexpr std::array kPositionFields{
    field<&Position::uid>("uid"),
    field<&Position::accountId>("accountId"),
    field<&Position::positionKey>("positionKey"),
    field<&Position::quantity>("quantity"),
    field<&Position::cost>("cost"),
    field<&Position::costBasis>("costBasis"),
    field<&Position::openCost>("openCost"),
    field<&Position::marginRate>("marginRate"),
    field<&Position::time>("time"),
    field<&Position::modifiedTime>("modifiedTime"),
    field<&Position::userLogin>("userLogin"),
    field<&Position::takeProfit>("takeProfit"),
    field<&Position::stopLoss>("stopLoss"),
    field<&Position::symbol>("symbol"),
};

constexpr std::array kInstrumentFields{
    string_or_number_field<&Instrument::id>("id"),
    field<&Instrument::symbol>("symbol"),
    field<&Instrument::description>("description"),
    field<&Instrument::type>("type"),
    field<&Instrument::subtype>("subtype"),
    field<&Instrument::currency>("currency"),
    field<&Instrument::currencyPrecision>("currencyPrecision"),
    field<&Instrument::precision>("precision"),
    field<&Instrument::pipsSize>("pipsSize"),
    field<&Instrument::quantityIncrement>("quantityIncrement"),
    field<&Instrument::quantityPrecision>("quantityPrecision"),
    field<&Instrument::priceIncrement>("priceIncrement"),
    field<&Instrument::lotSize>("lotSize"),
    field<&Instrument::multiplier>("multiplier"),
    field<&Instrument::open>("open"),
    field<&Instrument::tradingHours>("tradingHours"),
    field<&Instrument::additionalFields>("additionalFields"),
};

constexpr std::array kAccountMetricsFields{
    field<&AccountMetrics::availableFunds>("availableFunds"),
    field<&AccountMetrics::openPl>("openPl"),
    field<&AccountMetrics::equity>("equity"),
    field<&AccountMetrics::initialMargin>("initialMargin"),
    field<&AccountMetrics::maintenanceMargin>("maintenanceMargin"),
    field<&AccountMetrics::netLiquidation>("netLiquidation"),
    field<&AccountMetrics::cashWithoutLoan>("cashWithoutLoan"),
    field<&AccountMetrics::stockBuyingPower>("stockBuyingPower"),
    field<&AccountMetrics::settledFunds>("settledFunds"),
    field<&AccountMetrics::dayClosedPl>("dayClosedPl"),
    field<&AccountMetrics::dayNetPl>("dayNetPl"),
    field<&AccountMetrics::dayOpenPl>("dayOpenPl"),
};
}  // namespace

// Every specialisation below follows the same pattern: its field table plus the record's name go
// to read_record, whose ReadStatus is returned unchanged.
ReadStatus Reader<OrderLeg>::read(OrderLeg& out, Element v) {
  return read_record(out, v, kOrderLegFields, "struct OrderLeg");
}
ReadStatus Reader<Order>::read(Order& out, Element v) {
  return read_record(out, v, kOrderFields, "struct Order");
}
ReadStatus Reader<PositionKey>::read(PositionKey& out, Element v) {
  return read_record(out, v, kPositionKeyFields, "struct PositionKey");
}
ReadStatus Reader<Position>::read(Position& out, Element v) {
  return read_record(out, v, kPositionFields, "struct Position");
}
ReadStatus Reader<Instrument>::read(Instrument& out, Element v) {
  return read_record(out, v, kInstrumentFields, "struct Instrument");
}
ReadStatus Reader<AccountMetrics>::read(AccountMetrics& out, Element v) {
  return read_record(out, v, kAccountMetricsFields, "struct AccountMetrics");
}

}  // namespace halcyx::json
