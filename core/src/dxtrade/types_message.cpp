// The dispatch on the push type and the account, order, position, instrument, settings,
// routing and MESSAGE bodies.
#include <array>

#include "debug.hpp"
#include "debug_format.hpp"
#include "dxtrade/types.hpp"
#include "dxtrade/types_detail.hpp"

namespace halcyx::json {

namespace {
using dxtrade::AccountMetricsBody;
using dxtrade::AccountsBody;
using dxtrade::DefaultRoutesBody;
using dxtrade::DxTradeAccount;
using dxtrade::UserSettingsBody;

// The tables feed the Reader specializations below, which read_record uses for the ACCOUNTS,
// ACCOUNT_METRICS, USER_SETTINGS and VEDA_DEFAULT_BROKERAGE_ROUTING bodies.
constexpr std::array kDxTradeAccountFields{
    field<&DxTradeAccount::id>("id", true),
    field<&DxTradeAccount::accountCode>("accountCode"),
    field<&DxTradeAccount::paperMoney>("paperMoney"),
    field<&DxTradeAccount::cashType>("cashType"),
    field<&DxTradeAccount::tradeAssetTypes>("tradeAssetTypes"),
    field<&DxTradeAccount::currency>("currency"),
};
// availableAccounts holds DxTradeAccount records, which are read with the table above.
constexpr std::array kAccountsBodyFields{
    field<&AccountsBody::currentAccount>("currentAccount"),
    field<&AccountsBody::availableAccounts>("availableAccounts"),
};
constexpr std::array kAccountMetricsBodyFields{
    field<&AccountMetricsBody::allMetrics>("allMetrics"),
};
constexpr std::array kUserSettingsBodyFields{
    field<&UserSettingsBody::settings>("settings", true),
};
constexpr std::array kDefaultRoutesBodyFields{
    field<&DefaultRoutesBody::defaultRoutes>("defaultRoutes", true),
};
}  // namespace

ReadStatus Reader<DxTradeAccount>::read(DxTradeAccount& out, Element v) {
  return read_record(out, v, kDxTradeAccountFields, "struct DxTradeAccount");
}
ReadStatus Reader<AccountsBody>::read(AccountsBody& out, Element v) {
  return read_record(out, v, kAccountsBodyFields, "struct AccountsBody");
}
ReadStatus Reader<AccountMetricsBody>::read(AccountMetricsBody& out, Element v) {
  return read_record(out, v, kAccountMetricsBodyFields, "struct AccountMetricsBody");
}
ReadStatus Reader<UserSettingsBody>::read(UserSettingsBody& out, Element v) {
  return read_record(out, v, kUserSettingsBodyFields, "struct UserSettingsBody");
}
ReadStatus Reader<DefaultRoutesBody>::read(DefaultRoutesBody& out, Element v) {
  return read_record(out, v, kDefaultRoutesBodyFields, "struct DefaultRoutesBody");
}

}  // namespace halcyx::json

namespace halcyx::dxtrade {

namespace {

using json::Element;
using simdjson::dom::element_type;

// The value of a key as a generic JSON object would hold it: the last of repeated keys wins.
std::optional<Element> member(Element object, std::string_view key) {
  // A non-object, such as an array entry that is a bare number, has no members, so the result is
  // empty.
  if (object.type() != element_type::OBJECT) return std::nullopt;
  std::optional<Element> found;
  // Named first: a range-for over the accessor's temporary result would dangle.
  const simdjson::dom::object members = object.get_object().value_unsafe();
  for (auto entry : members) {
    // The loop does not stop at the first match: for {"k":1,"k":2} it returns the element holding
    // 2.
    if (entry.key == key) found = entry.value;
  }
  return found;
}

// A key's string value, or the empty text when it is missing or not a string.
std::string_view string_member(Element object, std::string_view key) {
  const auto value = member(object, key);
  // Missing, null and non-string values all give the empty view, so callers cannot tell them apart
  // from a real empty string.
  if (!value || value->type() != element_type::STRING) return {};
  // The view points into the parsed simdjson document and is valid only while that document lives.
  return value->get_string().value_unsafe();
}

// Fills what the server leaves out of an order from what it does send.
void complete_order(Order& order, const std::string& account_id) {
  // Only fills gaps: a value the server did send is never overwritten, and an empty envelope
  // account id leaves the account unset.
  if (!order.account && !account_id.empty()) order.account = account_id;
  if (!order.instrument && order.instruments && order.instruments->is_object() &&
      !order.instruments->empty()) {
    // Generic objects keep their keys in ascending byte order: the first is the smallest.
    order.instrument = order.instruments->begin().key();
  }
  // The side is taken from the sign of the quantity: -5 gives SELL, and both 0 and 5 give BUY.
  if (!order.side && order.quantity) order.side = *order.quantity >= 0 ? "BUY" : "SELL";
  // If timeInForce is also absent, tif stays absent.
  if (!order.tif) order.tif = order.timeInForce;
  // createdTime is epoch milliseconds; issueTime holds it as ISO text.
  if (!order.issueTime && order.createdTime) order.issueTime = epoch_ms_to_iso(*order.createdTime);
  // The last fill time wins over the modification time; with neither, transactionTime stays
  // absent.
  if (!order.transactionTime) {
    if (order.lastFillTime) {
      order.transactionTime = epoch_ms_to_iso(*order.lastFillTime);
    } else if (order.modifiedTime) {
      order.transactionTime = epoch_ms_to_iso(*order.modifiedTime);
    }
  }
}

// Every failure is logged and turned into unknown(type, body), so a bad body never stops the
// dispatch.
DxTradeMessage decode_accounts(std::string_view type, Element body) {
  msg::Accounts accounts;
  if (auto r = json::read(accounts.body, body); !r) {
    debug_line("[ws] Failed to parse ACCOUNTS body: {}", r.error().message);
    return detail::unknown(type, body);
  }
  return accounts;
}

DxTradeMessage decode_account_switched(Element body) {
  // This decoder never fails: a missing or non-string accountId switches to an empty id.
  msg::AccountSwitched switched{std::string(string_member(body, "accountId"))};
  debug_line("[ws] ACCOUNT_SWITCHED to {}", switched.accountId);
  return switched;
}

DxTradeMessage decode_account_metrics(std::string_view type, Element account_id, Element body) {
  AccountMetricsBody metrics;
  if (auto r = json::read(metrics, body); !r) {
    debug_line("[ws] Failed to parse ACCOUNT_METRICS body: {}", r.error().message);
    return detail::unknown(type, body);
  }
  // A body that parses but lacks allMetrics carries nothing to apply, so it is treated as unknown
  // and not as empty metrics.
  if (!metrics.allMetrics) return detail::unknown(type, body);
  // The account comes from the envelope, not from the body.
  return msg::AccountMetrics{*metrics.allMetrics, value_to_string(account_id)};
}

DxTradeMessage decode_orders(std::string_view type, Element account_id, Element body) {
  // The compact copy of the body is built only when debug output is on.
  if (debug_enabled()) debug_line("[ws] ORDERS raw body: {}", detail::compact(body));
  msg::Orders orders;
  if (auto r = detail::read_list(orders.orders, body); !r) {
    debug_line("[ws] Failed to parse ORDERS body: {}", r.error().message);
    return detail::unknown(type, body);
  }
  // The id must be set before complete_order runs, because it is the fallback account for each
  // order.
  orders.accountId = value_to_string(account_id);
  // Each order is completed in place, after the whole list has parsed.
  for (Order& order : orders.orders) complete_order(order, orders.accountId);
  return orders;
}

DxTradeMessage decode_positions(std::string_view type, Element account_id, Element body) {
  if (debug_enabled()) debug_line("[ws] POSITIONS raw body: {}", detail::compact(body));
  msg::Positions positions;
  if (auto r = detail::read_list(positions.positions, body); !r) {
    debug_line("[ws] Failed to parse POSITIONS body: {}", r.error().message);
    return detail::unknown(type, body);
  }
  // Positions get the envelope's account id but no completion step.
  positions.accountId = value_to_string(account_id);
  return positions;
}

DxTradeMessage decode_instruments(std::string_view type, Element body) {
  msg::Instruments instruments;
  if (auto r = detail::read_list(instruments.instruments, body); !r) {
    debug_line("[ws] Failed to parse INSTRUMENTS body: {}", r.error().message);
    return detail::unknown(type, body);
  }
  return instruments;
}

DxTradeMessage decode_default_routes(std::string_view type, Element body) {
  DefaultRoutesBody routes;
  if (auto r = json::read(routes, body); !r) {
    // The log uses the wire name of the type, so it can be searched for in the server's traffic.
    debug_line("[ws] Failed to parse VEDA_DEFAULT_BROKERAGE_ROUTING: {}", r.error().message);
    return detail::unknown(type, body);
  }
  debug_line("[ws] DEFAULT_ROUTES: {}", dbg(routes.defaultRoutes));
  return msg::DefaultRoutes{std::move(routes.defaultRoutes)};
}

DxTradeMessage decode_user_settings(std::string_view type, Element body) {
  UserSettingsBody settings;
  if (auto r = json::read(settings, body); !r) {
    debug_line("[ws] Failed to parse USER_SETTINGS: {}", r.error().message);
    return detail::unknown(type, body);
  }
  // Only the key count is logged, not the settings themselves.
  debug_line("[ws] USER_SETTINGS: {} keys", settings.settings.size());
  return msg::UserSettings{std::move(settings.settings)};
}

// The server reports a rejected order as a TRADE_LOG entry of a MESSAGE array.
DxTradeMessage decode_rejection(std::string_view type, Element body) {
  // A MESSAGE that is not an array cannot hold a rejection.
  if (body.type() != element_type::ARRAY) return detail::unknown(type, body);
  const simdjson::dom::array entries = body.get_array().value_unsafe();
  for (Element entry : entries) {
    // Entries are checked in order and the first one that qualifies wins, so later rejections in
    // the same body are not reported.
    if (string_member(entry, "messageCategory") != "TRADE_LOG") continue;
    const auto parameters = member(entry, "parametersTO");
    if (!parameters || string_member(*parameters, "orderStatus") != "REJECTED") continue;
    const std::string_view reason = string_member(*parameters, "rejectReason");
    // A rejection without a reason is skipped, and the scan moves on to the next entry.
    if (reason.empty()) continue;
    const std::string_view symbol = string_member(*parameters, "symbol");
    const auto order_key = member(*parameters, "orderKey");
    // A string orderKey is preferred; otherwise orderCode is used, and when both are missing the
    // code is empty.
    const std::string_view code = order_key && order_key->type() == element_type::STRING
                                      ? order_key->get_string().value_unsafe()
                                      : string_member(*parameters, "orderCode");
    info_line("[ws] ORDER REJECTED: symbol={} reason={}", symbol, reason);
    return msg::OrderRejected{std::string(code), std::string(symbol), std::string(reason)};
  }
  // No entry was a rejected trade log with a reason.
  return detail::unknown(type, body);
}

}  // namespace

// Exact type names go to their decoders, and every path returns a message: a type that nothing
// claims, or a body that fails to parse, becomes unknown(type, body).
DxTradeMessage into_message(const WsEnvelope& envelope) {
  const std::string_view type = envelope.type;
  const Element body = envelope.body;
  if (type == "ACCOUNTS") return decode_accounts(type, body);
  if (type == "ACCOUNT_SWITCHED") return decode_account_switched(body);
  if (type == "ACCOUNT_METRICS") return decode_account_metrics(type, envelope.accountId, body);
  if (type == "ORDERS") return decode_orders(type, envelope.accountId, body);
  if (type == "POSITIONS") return decode_positions(type, envelope.accountId, body);
  // The market and short-locate decoders return nullopt for types they do not own, so the chain
  // can go on. Their type names do not overlap, so their order does not matter.
  if (auto market = detail::decode_market(type, body)) return std::move(*market);
  if (auto locate = detail::decode_short_locate(type, body)) return std::move(*locate);
  if (type == "INSTRUMENTS") return decode_instruments(type, body);
  if (type == "VEDA_DEFAULT_BROKERAGE_ROUTING") return decode_default_routes(type, body);
  if (type == "USER_SETTINGS") return decode_user_settings(type, body);
  if (type == "MESSAGE") return decode_rejection(type, body);
  return detail::unknown(type, body);
}

}  // namespace halcyx::dxtrade
