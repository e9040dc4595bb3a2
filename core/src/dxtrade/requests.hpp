// The REST requests of the DXtrade handle as plain text: URLs, JSON bodies, request ids, and the
// reading of the replies that come back as data. No I/O; rest.cpp sends what these build.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error.hpp"
#include "json.hpp"
#include "orders/order_request.hpp"
#include "types.hpp"
#include "utf8.hpp"

namespace halcyx::dxtrade {

// The REST paths under the base URL.
inline constexpr std::string_view kPreCheckPath = "/api/prospectiveMetrics/orders/single";
inline constexpr std::string_view kOrderPath = "/api/orders/single";
inline constexpr std::string_view kCancelPath = "/api/orders/cancel";
inline constexpr std::string_view kClosePath = "/api/positions/close";
inline constexpr std::string_view kSearchPath = "/api/suggest/multiasset";
inline constexpr std::string_view kInstrumentInfoPath = "/api/instruments/info";
inline constexpr std::string_view kSubscribeInstrumentsPath =
    "/api/instruments/subscribeInstrumentSymbols";
inline constexpr std::string_view kMarketDataPath = "/api/marketdata";
inline constexpr std::string_view kMarketDepthPath = "/api/marketdepth";
inline constexpr std::string_view kTimeAndSalePath = "/api/timeandsale";
inline constexpr std::string_view kHistoryPath = "/api/orders/historyToOrders";
inline constexpr std::string_view kLocateIssuePath = "/api/shortlocate/issue";
inline constexpr std::string_view kLocateAcceptPath = "/api/shortlocate/accept";
inline constexpr std::string_view kLocateDeclinePath = "/api/shortlocate/decline";

// The arguments of place_order, as the caller gave them.
struct OrderParams {
  std::string symbol;
  std::string side;  // "BUY", "SELL", ... sent as given
  double quantity = 0.0;
  std::string order_type;  // "MARKET", "LIMIT", "STOP_MARKET", "STOP_LIMIT", ... sent as given
  std::optional<double> limit_price;
  std::optional<double> stop_price;
  std::string time_in_force;
  std::optional<std::string> position_effect;  // "OPENING" when absent
  std::optional<std::string> instrument_id;    // sent only when it reads as an integer
};

// A version-4 UUID: 16 random bytes with the version and variant bits set.
using Uuid = std::array<std::uint8_t, 16>;

// Returns a fresh random version-4 UUID.
[[nodiscard]] Uuid random_uuid();
// Returns the UUID in its hyphenated lower-case form (8-4-4-4-12 hex digits).
[[nodiscard]] std::string uuid_to_string(const Uuid& uuid);
// Returns the request number of a UUID: its 128 bits as a big-endian unsigned number, modulo
// 9000, plus 1000 (so 1000 to 9999).
[[nodiscard]] int request_number(const Uuid& uuid);
// Returns "gwt-uid-{number}-{tail}".
[[nodiscard]] std::string request_id(int number, std::string_view tail);
// Returns a request id with a fresh number and the given tail.
[[nodiscard]] std::string new_request_id(std::string_view tail);

// Reads an instrument id as a signed 64-bit decimal integer: an optional "+" or "-", then one
// or more digits, nothing else, no overflow. Anything else gives nullopt.
[[nodiscard]] std::optional<std::int64_t> parse_instrument_id(std::string_view text);

// Returns the order quantity as sent: the absolute value, negative for the side "SELL". A whole
// non-zero value is a JSON integer (saturated to the 64-bit range, infinities included); zero,
// fractions and NaN stay floating point (NaN is written as null).
[[nodiscard]] json::Value order_quantity(std::string_view side, double quantity);

// Returns the compact order body (members in ascending key order). `route` is the default
// stock route put into additionalParameters when present.
[[nodiscard]] std::string order_body(const OrderParams& order, std::string_view account_id,
                                     std::string_view request_id,
                                     const std::optional<std::string>& route);

// Returns the compact close body {"positionKey":{...},"requestId":...}; the key leaves out
// accountId when there is no account.
[[nodiscard]] std::string close_position_body(const std::optional<std::string>& account_id,
                                              std::string_view position_code,
                                              std::string_view symbol, std::string_view request_id);

// Subscription bodies.
[[nodiscard]] std::string subscribe_instruments_body(const std::vector<std::string>& symbols);
[[nodiscard]] std::string marketdata_body(const std::vector<std::string>& symbols);
// The same request removing quote symbols: {"symbolsToAdd":[],"symbolsToRemove":[symbols]}.
[[nodiscard]] std::string marketdata_remove_body(const std::vector<std::string>& symbols);
[[nodiscard]] std::string marketdepth_body(const std::vector<std::string>& add,
                                           const std::vector<std::string>& remove);
[[nodiscard]] std::string timeandsale_body(const std::vector<std::string>& add,
                                           const std::vector<std::string>& remove);

// URLs with their query. Every text value is percent-encoded, so a value can never add or
// change a query parameter.
[[nodiscard]] std::string cancel_url(std::string_view base_url, std::string_view account_id,
                                     std::string_view order_id);
[[nodiscard]] std::string search_url(std::string_view base_url, std::string_view text);
[[nodiscard]] std::string instrument_info_url(std::string_view base_url, std::string_view symbol);
[[nodiscard]] std::string history_url(std::string_view base_url, std::int64_t from_ms,
                                      std::int64_t to_ms);
[[nodiscard]] std::string locate_issue_url(std::string_view base_url, std::string_view account_id,
                                           std::string_view symbol, std::int64_t quantity);
[[nodiscard]] std::string locate_accept_url(std::string_view base_url, std::string_view account_id,
                                            std::string_view locate_order_id);
[[nodiscard]] std::string locate_decline_url(std::string_view base_url, std::string_view account_id,
                                             std::string_view locate_id);

// The server's name of an order type: "MARKET", "LIMIT", "STOP_MARKET", "STOP_LIMIT".
[[nodiscard]] std::string_view dxtrade_order_type(OrderType type);

// The order id of an order reply ({"orderId": 7101, ...}) as text; nullopt when the reply is not
// an object with a number or text orderId.
[[nodiscard]] std::optional<std::string> order_id_of_reply(std::string_view body);

// One search hit as the server sends it.
struct DxTradeSuggest {
  std::optional<json::Value> id;
  std::optional<std::string> name;
  std::optional<std::string> description;
  std::optional<std::string> type;
  std::optional<std::string> exchange;
  std::optional<double> tickSize;
};

struct MultiAssetRoot {
  std::vector<DxTradeSuggest> suggests;  // empty when the member is absent
};

// Turns a search hit into the shared record (a non-text id becomes its JSON text).
[[nodiscard]] SymbolSuggest into_symbol_suggest(const DxTradeSuggest& suggest);

// Reads a search reply {"root": {"suggests": [...]}}; an absent root or suggests gives no hits.
// Errors: Io "Failed to read JSON: ..." for a body of another shape.
[[nodiscard]] Result<std::vector<SymbolSuggest>> read_search_reply(std::string_view body);

// Reads an instrument info reply. Errors: Io "Failed to read JSON: ...".
[[nodiscard]] Result<Instrument> read_instrument_reply(std::string_view body);

// Returns the "[order]" line describing a pre-check reply body: the buying power figures when
// resultingBP is a number, otherwise the first 500 characters of the body.
[[nodiscard]] std::string precheck_reply_line(std::string_view body);

using halcyx::first_chars;

}  // namespace halcyx::dxtrade

namespace halcyx::json {
template <>
struct Reader<dxtrade::DxTradeSuggest> {
  static ReadStatus read(dxtrade::DxTradeSuggest& out, Element value);
};
template <>
struct Reader<dxtrade::MultiAssetRoot> {
  static ReadStatus read(dxtrade::MultiAssetRoot& out, Element value);
};
}  // namespace halcyx::json
