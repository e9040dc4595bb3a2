/*
 * Builds the plain text of DXtrade REST requests and reads the replies they get back. Order, close
 * and subscription bodies are assembled as JSON values and dumped compactly, and URLs get each
 * text query value percent-encoded. Request ids come from a chain: random_uuid feeds
 * request_number, which feeds request_id. order_body relies on parse_instrument_id and
 * order_quantity to decide what goes into the leg and the quantity. The json::Reader
 * specializations let parse_as<SearchReply> decode {"root":{"suggests":[...]}}, where a null root
 * or suggests counts as empty.
 */
#include "dxtrade/requests.hpp"

#include <cmath>
#include <limits>
#include <random>

#include <fmt/format.h>

#include "dxtrade/types.hpp"
#include "net/http.hpp"

namespace halcyx::dxtrade {
namespace {

using net::percent_encode_query_value;

// Each string becomes one JSON string element, in input order; an empty vector gives [].
json::Value string_list(const std::vector<std::string>& values) {
  json::Value out = json::Value::array();
  for (const auto& v : values) out.push_back(v);
  return out;
}

// Each symbol yields two entries, ORDER first and then COMPOSITE_REGIONAL. For example,
// ["AAPL","MSFT"] gives four entries: AAPL/ORDER, AAPL/COMPOSITE_REGIONAL, MSFT/ORDER,
// MSFT/COMPOSITE_REGIONAL.
json::Value depth_entries(const std::vector<std::string>& symbols) {
  json::Value out = json::Value::array();
  for (const auto& symbol : symbols) {
    out.push_back({{"modelFilter", "ORDER"}, {"symbol", symbol}});
    out.push_back({{"modelFilter", "COMPOSITE_REGIONAL"}, {"symbol", symbol}});
  }
  return out;
}

// Both keys are always written, even when an array is empty, so a pure add still carries
// "symbolsToRemove":[].
json::Value symbols_to_add_remove(json::Value add, json::Value remove) {
  json::Value body = json::Value::object();
  body["symbolsToAdd"] = std::move(add);
  body["symbolsToRemove"] = std::move(remove);
  return body;
}

// The search reply: {"root": MultiAssetRoot}.
struct SearchReply {
  // Read through list_field, so a null root leaves a default MultiAssetRoot with no suggests
  // instead of failing.
  MultiAssetRoot root;
};

}  // namespace
}  // namespace halcyx::dxtrade

namespace halcyx::json {

namespace {
// A list member where null, like an absent key, means no entries.
template <auto Member>
constexpr auto list_field(std::string_view key) {
  using C = typename detail::MemberOf<Member>::Class;
  using M = typename detail::MemberOf<Member>::Type;
  // The unary + turns the captureless lambda into a plain function pointer, which lets the Field
  // sit in a static constexpr table.
  return Field<C>{key, +[](C& out, Element value) -> ReadStatus {
                    // A null resets the member to a default-constructed M, such as an empty
                    // vector. Any other value goes to Reader<M> and may fail there.
                    if (value.is_null()) {
                      (out.*Member) = M{};
                      return {};
                    }
                    return Reader<M>::read(out.*Member, value);
                  }};
}
}  // namespace

ReadStatus Reader<dxtrade::DxTradeSuggest>::read(dxtrade::DxTradeSuggest& out, Element value) {
  using S = dxtrade::DxTradeSuggest;
  // Built once per process; read_record matches each JSON key to its member through this table.
  static constexpr std::array<Field<S>, 6> kFields{
      field<&S::id>("id"),
      field<&S::name>("name"),
      field<&S::description>("description"),
      field<&S::type>("type"),
      field<&S::exchange>("exchange"),
      field<&S::tickSize>("tickSize"),
  };
  return read_record(out, value, kFields, "struct DxTradeSuggest");
}

ReadStatus Reader<dxtrade::MultiAssetRoot>::read(dxtrade::MultiAssetRoot& out, Element value) {
  using R = dxtrade::MultiAssetRoot;
  // A null suggests reads as an empty vector.
  static constexpr std::array<Field<R>, 1> kFields{list_field<&R::suggests>("suggests")};
  return read_record(out, value, kFields, "struct MultiAssetRoot");
}

// Specialized here rather than in the header because SearchReply lives in this file's anonymous
// namespace.
template <>
struct Reader<dxtrade::SearchReply> {
  static ReadStatus read(dxtrade::SearchReply& out, Element value) {
    using R = dxtrade::SearchReply;
    static constexpr std::array<Field<R>, 1> kFields{list_field<&R::root>("root")};
    return read_record(out, value, kFields, "struct SearchReply");
  }
};

}  // namespace halcyx::json

namespace halcyx::dxtrade {

Uuid random_uuid() {
  // One device per thread, so concurrent callers never share it and need no lock.
  thread_local std::random_device device;
  Uuid uuid{};
  // Four 32-bit draws fill the 16 bytes, each word written low byte first.
  for (std::size_t i = 0; i < uuid.size(); i += 4) {
    const std::uint32_t word = device();
    for (std::size_t j = 0; j < 4; ++j) {
      uuid[i + j] = static_cast<std::uint8_t>(word >> (8 * j));
    }
  }
  // The version and variant bits overwrite part of the random bytes, leaving 122 random bits.
  uuid[6] = static_cast<std::uint8_t>((uuid[6] & 0x0F) | 0x40);  // version 4
  uuid[8] = static_cast<std::uint8_t>((uuid[8] & 0x3F) | 0x80);  // RFC 4122 variant
  return uuid;
}

std::string uuid_to_string(const Uuid& uuid) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  // 32 hex digits plus 4 hyphens.
  out.reserve(36);
  for (std::size_t i = 0; i < uuid.size(); ++i) {
    // Hyphens before bytes 4, 6, 8 and 10 give the 8-4-4-4-12 grouping.
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += kHex[uuid[i] >> 4];
    out += kHex[uuid[i] & 0x0F];
  }
  return out;
}

int request_number(const Uuid& uuid) {
  // Horner's rule modulo 9000 gives the remainder of the whole 128-bit number.
  std::uint32_t rest = 0;
  // Because rest stays below 9000, rest*256+byte is at most 8999*256+255 = 2,304,199 and never
  // overflows 32 bits. For example, an all-zero UUID whose last byte is 42 gives rest 42.
  for (const std::uint8_t byte : uuid) rest = (rest * 256 + byte) % 9000;
  // This maps the remainder 0..8999 onto 1000..9999, so the number always has four digits; 42
  // becomes 1042.
  return static_cast<int>(rest) + 1000;
}

std::string request_id(int number, std::string_view tail) {
  return fmt::format("gwt-uid-{}-{}", number, tail);
}

std::string new_request_id(std::string_view tail) {
  // Only 9000 distinct numbers are possible; the tail is appended unchanged.
  return request_id(request_number(random_uuid()), tail);
}

std::optional<std::int64_t> parse_instrument_id(std::string_view text) {
  bool negative = false;
  // At most one sign is taken, so "+" alone or "--5" is rejected.
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  // Accumulate toward the negative side, which holds one more value than the positive side.
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  std::int64_t value = 0;
  for (const char c : text) {
    // Whitespace, a decimal point or a second sign all fail here.
    if (c < '0' || c > '9') return std::nullopt;
    const int digit = c - '0';
    // Checked before multiplying. Since (kMin+digit)/10 truncates toward zero, value*10-digit
    // stays at or above kMin exactly when this test passes.
    if (value < (kMin + digit) / 10) return std::nullopt;
    value = value * 10 - digit;
  }
  if (negative) return value;
  if (value == kMin) return std::nullopt;
  return -value;
}

json::Value order_quantity(std::string_view side, double quantity) {
  // The sign of the input is ignored: BUY -5 becomes 5, and SELL 5 or SELL -5 becomes -5.
  double value = std::fabs(quantity);
  if (side == "SELL") value = -value;
  if (std::isnan(value)) return nullptr;
  // Infinity counts as whole so that it saturates below instead of being sent as a double.
  const bool whole = std::isinf(value) || std::trunc(value) == value;
  // 2.5 stays 2.5, and zero (including -0.0 for SELL) stays floating point.
  if (quantity == 0.0 || !whole) return value;
  // 2^63 is exact as a double; anything at or beyond it saturates.
  constexpr double kLimit = 9223372036854775808.0;
  // For example, 1e19 becomes INT64_MAX, and +infinity does too.
  if (value >= kLimit) return std::numeric_limits<std::int64_t>::max();
  // Exactly -2^63 is not below -kLimit and converts to INT64_MIN unchanged.
  if (value < -kLimit) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(value);
}

std::string order_body(const OrderParams& order, std::string_view account_id,
                       std::string_view request_id, const std::optional<std::string>& route) {
  json::Value leg = json::Value::object();
  leg["positionEffect"] = order.position_effect.value_or("OPENING");
  leg["ratioQuantity"] = 1;
  leg["symbol"] = order.symbol;
  if (order.instrument_id) {
    // An instrument id that does not parse is dropped silently; the order still goes out without
    // it.
    if (auto id = parse_instrument_id(*order.instrument_id)) leg["instrumentId"] = *id;
  }

  json::Value body = json::Value::object();
  body["accountId"] = account_id;
  // Always a single leg, with ratioQuantity fixed at 1.
  body["legs"] = json::Value::array({std::move(leg)});
  body["orderSide"] = order.side;
  body["orderType"] = order.order_type;
  body["timeInForce"] = order.time_in_force;
  body["requestId"] = request_id;
  if (route) body["additionalParameters"] = {{"DXBRO_ROUTING", *route}};
  body["quantity"] = order_quantity(order.side, order.quantity);
  // The order type is matched exactly and is case-sensitive. A price that the type does not take
  // is left out, so a MARKET order never carries limitPrice even if one was given.
  const bool takes_limit = order.order_type == "LIMIT" || order.order_type == "STOP_LIMIT";
  const bool takes_stop = order.order_type == "STOP_MARKET" || order.order_type == "STOP_LIMIT";
  if (takes_limit && order.limit_price) body["limitPrice"] = *order.limit_price;
  if (takes_stop && order.stop_price) body["stopPrice"] = *order.stop_price;
  return json::dump_compact(body);
}

std::string close_position_body(const std::optional<std::string>& account_id,
                                std::string_view position_code, std::string_view symbol,
                                std::string_view request_id) {
  // Written in this member order whatever the keys sort to.
  nlohmann::ordered_json key = nlohmann::ordered_json::object();
  // With no account, the key holds only positionCode and symbol.
  if (account_id) key["accountId"] = *account_id;
  key["positionCode"] = position_code;
  key["symbol"] = symbol;
  nlohmann::ordered_json body = nlohmann::ordered_json::object();
  body["positionKey"] = std::move(key);
  body["requestId"] = request_id;
  // The dump is compact (indent -1). Invalid UTF-8 in any value is replaced with U+FFFD instead of
  // throwing.
  return body.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::string subscribe_instruments_body(const std::vector<std::string>& symbols) {
  return json::dump_compact({{"instruments", string_list(symbols)}});
}

std::string marketdata_body(const std::vector<std::string>& symbols) {
  // Adds the symbols and removes none.
  return json::dump_compact(symbols_to_add_remove(string_list(symbols), json::Value::array()));
}

std::string marketdata_remove_body(const std::vector<std::string>& symbols) {
  return json::dump_compact(symbols_to_add_remove(json::Value::array(), string_list(symbols)));
}

std::string marketdepth_body(const std::vector<std::string>& add,
                             const std::vector<std::string>& remove) {
  // Both lists are expanded through depth_entries, so each symbol appears twice on its side.
  return json::dump_compact(symbols_to_add_remove(depth_entries(add), depth_entries(remove)));
}

std::string timeandsale_body(const std::vector<std::string>& add,
                             const std::vector<std::string>& remove) {
  return json::dump_compact(symbols_to_add_remove(string_list(add), string_list(remove)));
}

std::string cancel_url(std::string_view base_url, std::string_view account_id,
                       std::string_view order_id) {
  // The base URL is inserted verbatim. Each path constant starts with '/', so base_url should
  // carry no trailing slash.
  return fmt::format("{}{}?accountId={}&orderChainId={}", base_url, kCancelPath,
                     percent_encode_query_value(account_id), percent_encode_query_value(order_id));
}

std::string search_url(std::string_view base_url, std::string_view text) {
  // The instrument types and grouping are fixed; only text varies. instrumentTypes is a repeated
  // parameter.
  return fmt::format("{}{}?text={}&instrumentTypes=STOCK&instrumentTypes=ETF&groupBy=NONE",
                     base_url, kSearchPath, percent_encode_query_value(text));
}

std::string instrument_info_url(std::string_view base_url, std::string_view symbol) {
  // timezoneOffset and withExDividends are fixed, not taken from the caller.
  return fmt::format("{}{}?symbol={}&timezoneOffset=-300&withExDividends=true", base_url,
                     kInstrumentInfoPath, percent_encode_query_value(symbol));
}

std::string history_url(std::string_view base_url, std::int64_t from_ms, std::int64_t to_ms) {
  // The times are integers and are written as plain digits without encoding.
  return fmt::format("{}{}?from={}&to={}", base_url, kHistoryPath, from_ms, to_ms);
}

std::string locate_issue_url(std::string_view base_url, std::string_view account_id,
                             std::string_view symbol, std::int64_t quantity) {
  return fmt::format("{}{}?accountId={}&symbol={}&quantity={}", base_url, kLocateIssuePath,
                     percent_encode_query_value(account_id), percent_encode_query_value(symbol),
                     quantity);
}

std::string locate_accept_url(std::string_view base_url, std::string_view account_id,
                              std::string_view locate_order_id) {
  return fmt::format("{}{}?accountId={}&shortLocateOrderId={}", base_url, kLocateAcceptPath,
                     percent_encode_query_value(account_id),
                     percent_encode_query_value(locate_order_id));
}

std::string locate_decline_url(std::string_view base_url, std::string_view account_id,
                               std::string_view locate_id) {
  return fmt::format("{}{}?accountId={}&locateId={}", base_url, kLocateDeclinePath,
                     percent_encode_query_value(account_id), percent_encode_query_value(locate_id));
}

SymbolSuggest into_symbol_suggest(const DxTradeSuggest& suggest) {
  SymbolSuggest out;
  // An absent id leaves out.id at its default; any present JSON value is turned to text.
  if (suggest.id) out.id = value_to_string(*suggest.id);
  out.name = suggest.name;
  out.description = suggest.description;
  out.type = suggest.type;
  out.exchange = suggest.exchange;
  out.tickSize = suggest.tickSize;
  return out;
}

Result<std::vector<SymbolSuggest>> read_search_reply(std::string_view body) {
  auto reply = json::parse_as<SearchReply>(body);
  // The parse error's message is kept after the prefix.
  if (!reply) return std::unexpected(Error::io("Failed to read JSON: " + reply.error().message));
  std::vector<SymbolSuggest> out;
  // An absent or null root or suggests reaches here as an empty list and returns no hits.
  out.reserve(reply->root.suggests.size());
  for (const auto& suggest : reply->root.suggests) out.push_back(into_symbol_suggest(suggest));
  return out;
}

Result<Instrument> read_instrument_reply(std::string_view body) {
  auto instrument = json::parse_as<Instrument>(body);
  if (!instrument) {
    return std::unexpected(Error::io("Failed to read JSON: " + instrument.error().message));
  }
  return std::move(*instrument);
}

std::string precheck_reply_line(std::string_view body) {
  // The parse uses this thread's simdjson parser, so the DOM is only valid until that parser's
  // next parse on the same thread.
  auto root = json::thread_parser().parse(body);
  if (root && root->is_object()) {
    const simdjson::dom::object object = root->get_object().value_unsafe();
    json::Element resulting;
    // get() returns an error code, so false means the key was found; value_unsafe below is used
    // only after the type checks.
    if (!object.at_key("resultingBP").get(resulting) && resulting.is_number()) {
      double effect = 0.0;
      json::Element effect_value;
      // A missing or non-numeric estimatedBPEffect reads as 0, and a missing potentialDayTrader
      // reads as false.
      if (!object.at_key("estimatedBPEffect").get(effect_value) && effect_value.is_number()) {
        effect = effect_value.get_double().value_unsafe();
      }
      bool day_trader = false;
      json::Element metrics;
      json::Element flag;
      if (!object.at_key("metrics").get(metrics) && metrics.is_object() &&
          !metrics.at_key("potentialDayTrader").get(flag) && flag.is_bool()) {
        day_trader = flag.get_bool().value_unsafe();
      }
      // For example, {"resultingBP":1234.5} gives "resultingBP=1234.50, estimatedBPEffect=0.0000,
      // PDT=false".
      return fmt::format("[order] pre-check: resultingBP={:.2f}, estimatedBPEffect={:.4f}, PDT={}",
                         resulting.get_double().value_unsafe(), effect, day_trader);
    }
  }
  // Reached for a parse failure, a non-object body, or a missing or non-numeric resultingBP.
  return fmt::format("[order] pre-check response: {}", first_chars(body, 500));
}

std::string_view dxtrade_order_type(OrderType type) {
  switch (type) {
    case OrderType::market:
      return "MARKET";
    case OrderType::limit:
      return "LIMIT";
    case OrderType::stop:
      return "STOP_MARKET";
    case OrderType::stop_limit:
      return "STOP_LIMIT";
  }
  // Only reached for a value outside the four enumerators.
  return "MARKET";
}

std::optional<std::string> order_id_of_reply(std::string_view body) {
  auto root = json::thread_parser().parse(body);
  if (!root || !root->is_object()) return std::nullopt;
  // The simdjson DOM is converted into json::Value before the lookup.
  const json::Value reply = json::to_value(*root);
  const auto id = reply.find("orderId");
  if (id == reply.end()) return std::nullopt;
  if (id->is_string()) return id->get<std::string>();
  // A numeric id becomes its JSON text, so 7101 gives "7101". A null, bool, array or object id
  // gives nullopt.
  if (id->is_number()) return id->dump();
  return std::nullopt;
}

}  // namespace halcyx::dxtrade
