// Short-locate bodies. The server speaks two dialects: SHORT_LOCATE_ORDER carries complete
// order records of the locate desk; the four update types carry one partial record in which
// almost anything may be missing. Both end in a ShortLocateRequest.
#include <array>

#include "debug.hpp"
#include "dxtrade/types.hpp"
#include "dxtrade/types_detail.hpp"

namespace halcyx::json {

namespace {
using namespace dxtrade;

// destinationCodes is moved whole into the ShortLocateDestinations message.
constexpr std::array kDestinationsFields{
    field<&ShortLocateDestinationsBody::destinationCodes>("destinationCodes"),
};
// Every field but rejectReason must have exactly its type when present: null fails.
constexpr std::array kOrderWireFields{
    field<&ShortLocateOrderWire::orderId>("orderId", true),
    field<&ShortLocateOrderWire::accountId>("accountId"),
    field<&ShortLocateOrderWire::accountCode>("accountCode"),
    field<&ShortLocateOrderWire::createdTime>("createdTime"),
    field<&ShortLocateOrderWire::state>("state"),
    field<&ShortLocateOrderWire::symbol>("symbol"),
    field<&ShortLocateOrderWire::requestedQuantity>("requestedQuantity"),
    field<&ShortLocateOrderWire::offerQuantity>("offerQuantity"),
    field<&ShortLocateOrderWire::filledQuantity>("filledQuantity"),
    field<&ShortLocateOrderWire::offerPrice>("offerPrice"),
    field<&ShortLocateOrderWire::fillPrice>("fillPrice"),
    field<&ShortLocateOrderWire::totalPrice>("totalPrice"),
    field<&ShortLocateOrderWire::provider>("provider"),
    field<&ShortLocateOrderWire::expiresIn>("expiresIn"),
    field<&ShortLocateOrderWire::rejectReason>("rejectReason"),
};
// Every member here is an optional: a missing key leaves it empty, and from_update chooses a
// fallback for it.
constexpr std::array kUpdateBodyFields{
    field<&ShortLocateUpdateBody::id>("id"),
    field<&ShortLocateUpdateBody::requestId>("requestId"),
    field<&ShortLocateUpdateBody::symbol>("symbol"),
    field<&ShortLocateUpdateBody::requestedQuantity>("requestedQuantity"),
    field<&ShortLocateUpdateBody::quantity>("quantity"),
    field<&ShortLocateUpdateBody::destination>("destination"),
    field<&ShortLocateUpdateBody::status>("status"),
    field<&ShortLocateUpdateBody::availableQuantity>("availableQuantity"),
    field<&ShortLocateUpdateBody::rate>("rate"),
    field<&ShortLocateUpdateBody::ratePerShare>("ratePerShare"),
    field<&ShortLocateUpdateBody::totalCost>("totalCost"),
    field<&ShortLocateUpdateBody::expiresAt>("expiresAt"),
    field<&ShortLocateUpdateBody::expirationTime>("expirationTime"),
    field<&ShortLocateUpdateBody::createdTime>("createdTime"),
    field<&ShortLocateUpdateBody::message>("message"),
};
}  // namespace

ReadStatus Reader<ShortLocateDestinationsBody>::read(ShortLocateDestinationsBody& out, Element v) {
  return read_record(out, v, kDestinationsFields, "struct ShortLocateDestinationsBody");
}
ReadStatus Reader<ShortLocateOrderWire>::read(ShortLocateOrderWire& out, Element v) {
  return read_record(out, v, kOrderWireFields, "struct ShortLocateOrderWire");
}
ReadStatus Reader<ShortLocateUpdateBody>::read(ShortLocateUpdateBody& out, Element v) {
  return read_record(out, v, kUpdateBodyFields, "struct ShortLocateUpdateBody");
}

}  // namespace halcyx::json

namespace halcyx::dxtrade::detail {

namespace {

using json::Element;

// The locate desk's order state word.
ShortLocateStatus status_of_state(std::string_view state) {
  // The desk's order states are mapped onto the same ShortLocateStatus values that
  // status_of_update produces.
  if (state == "LOCATE_OFFER_RECEIVED") return ShortLocateStatus::Quoted;
  if (state == "LOCATE_OFFER_ACCEPTED" || state == "LOCATE_FILLED") {
    return ShortLocateStatus::Accepted;
  }
  if (state == "REJECTED") return ShortLocateStatus::Failed;
  if (state == "EXPIRED") return ShortLocateStatus::Expired;
  return ShortLocateStatus::Pending;  // "PRICE_INQUIRED" and anything unknown
}

// The status word of the update types.
ShortLocateStatus status_of_update(const std::optional<std::string>& status) {
  // An update with no status is taken as still pending.
  if (!status) return ShortLocateStatus::Pending;
  const std::string_view s = *status;
  if (s == "QUOTED" || s == "OFFER" || s == "AVAILABLE") return ShortLocateStatus::Quoted;
  if (s == "ACCEPTED" || s == "FILLED" || s == "CONFIRMED") return ShortLocateStatus::Accepted;
  if (s == "DECLINED" || s == "REJECTED_BY_USER") return ShortLocateStatus::Declined;
  if (s == "EXPIRED" || s == "TIMEOUT") return ShortLocateStatus::Expired;
  if (s == "FAILED" || s == "REJECTED" || s == "ERROR") return ShortLocateStatus::Failed;
  return ShortLocateStatus::Pending;  // "PENDING", "SUBMITTED", "PROCESSING" and the rest
}

// Strings are moved out of w, so each wire can be converted only once; decode_short_locate calls
// this exactly once per wire.
ShortLocateRequest from_order(ShortLocateOrderWire& w) {
  ShortLocateRequest request;
  // The desk's numeric order id becomes the request's text id, for example 4711 becomes "4711".
  request.id = std::to_string(w.orderId);
  request.symbol = std::move(w.symbol);
  request.destination = std::move(w.provider);
  // The desk sends 0 for a time it does not know.
  request.createdAt = epoch_ms_to_iso(w.createdTime > 0 ? w.createdTime : now_epoch_ms());
  // An offer quantity below 1 means no offer yet, so the quote stays absent.
  if (w.offerQuantity >= 1) {
    // expiresIn is converted as epoch milliseconds; a value of zero or less gives an empty expiry.
    request.quote = ShortLocateQuote{w.expiresIn > 0 ? epoch_ms_to_iso(w.expiresIn) : "",
                                     w.offerQuantity, w.offerPrice, w.totalPrice};
  }
  request.requestedQuantity = w.requestedQuantity;
  request.status = status_of_state(w.state);
  return request;
}

// Returns nullopt only when the body has neither an id nor a requestId, since a request without an
// id cannot be matched.
std::optional<ShortLocateRequest> from_update(ShortLocateUpdateBody& w) {
  // A reference and not a copy, so the move below empties whichever member was chosen in w.
  std::optional<std::string>& id = w.id ? w.id : w.requestId;
  if (!id) return std::nullopt;
  ShortLocateRequest request;
  request.id = std::move(*id);
  request.symbol = w.symbol.value_or("");
  request.destination = w.destination.value_or("");
  // The fallback order is requestedQuantity, then quantity, then 0.
  request.requestedQuantity = w.requestedQuantity.value_or(w.quantity.value_or(0));
  request.status = status_of_update(w.status);
  // Unlike from_order, a createdTime that is present is used even when it is 0.
  request.createdAt = epoch_ms_to_iso(w.createdTime ? *w.createdTime : now_epoch_ms());
  // Any one of these fields is enough to build a quote; the missing ones are derived below.
  if (w.availableQuantity || w.rate || w.ratePerShare) {
    ShortLocateQuote quote;
    // The per-share rate is preferred over rate; with neither, the price is 0.
    quote.pricePerShare = w.ratePerShare.value_or(w.rate.value_or(0.0));
    quote.quantity = w.availableQuantity.value_or(request.requestedQuantity);
    // When the total is missing, it is quantity times price: 200 shares at 0.05 give 10.0.
    quote.totalCost =
        w.totalCost.value_or(static_cast<double>(quote.quantity) * quote.pricePerShare);
    // An expiresAt text is kept as sent; otherwise expirationTime is converted from epoch
    // milliseconds; with neither, the expiry stays at its default.
    if (w.expiresAt) {
      quote.expiresAt = std::move(*w.expiresAt);
    } else if (w.expirationTime) {
      quote.expiresAt = epoch_ms_to_iso(*w.expirationTime);
    }
    request.quote = std::move(quote);
  }
  return request;
}

}  // namespace

// Returns nullopt only for types outside the short-locate family; for those types it always
// returns a message or unknown(type, body).
std::optional<DxTradeMessage> decode_short_locate(std::string_view type, Element body) {
  if (type == "SHORT_LOCATE_DESTINATIONS") {
    ShortLocateDestinationsBody destinations;
    if (auto r = json::read(destinations, body); !r) {
      debug_line("[ws] Failed to parse SHORT_LOCATE_DESTINATIONS body: {}", r.error().message);
      return unknown(type, body);
    }
    return msg::ShortLocateDestinations{std::move(destinations.destinationCodes)};
  }
  if (type == "SHORT_LOCATE_ORDER") {
    if (debug_enabled()) debug_line("[ws] SHORT_LOCATE_ORDER raw body: {}", compact(body));
    std::vector<ShortLocateOrderWire> wires;
    if (auto r = read_list(wires, body); !r) {
      debug_line("[ws] Failed to parse SHORT_LOCATE_ORDER body: {}", r.error().message);
      return unknown(type, body);
    }
    msg::ShortLocateOrders orders;
    orders.requests.reserve(wires.size());
    // Every parsed wire becomes a request, and none is filtered out.
    for (ShortLocateOrderWire& w : wires) orders.requests.push_back(from_order(w));
    return orders;
  }
  // The four update types share one body shape, so one reader serves them all.
  if (type == "SHORT_LOCATE_UPDATE" || type == "SHORT_LOCATE_QUOTE" ||
      type == "SHORT_LOCATE_STATUS" || type == "SHORT_LOCATE_REQUEST") {
    if (debug_enabled()) debug_line("[ws] {} raw body: {}", type, compact(body));
    ShortLocateUpdateBody update;
    if (auto r = json::read(update, body); !r) {
      debug_line("[ws] Failed to parse {} body: {}", type, r.error().message);
      return unknown(type, body);
    }
    auto request = from_update(update);
    // The body parsed but had no id or requestId.
    if (!request) {
      debug_line("[ws] Failed to convert {} body to ShortLocateRequest", type);
      return unknown(type, body);
    }
    return msg::ShortLocateUpdate{std::move(*request)};
  }
  return std::nullopt;
}

}  // namespace halcyx::dxtrade::detail
