/*
 * Turns client request messages into request structs. Each message is a list of text fields with
 * the message id first. Every reader starts with is(), which checks that field 0 is the expected
 * id and that the list is long enough for the highest index read later. Numeric fields must parse
 * in full, and a failed required field makes the whole request nullopt. Because a wrong message id
 * also reads as nullopt, a caller can try several readers on the same fields.
 */
#include "client_requests.hpp"

#include <charconv>

#include <tws/requests.hpp>

namespace halcyx::twssim {

namespace {

// The whole field must parse: "12a", "" or an index past the end all give nullopt.
template <class T>
std::optional<T> number(const Fields& f, std::size_t i) {
  if (i >= f.size()) return std::nullopt;
  T v{};
  const auto [ptr, ec] = std::from_chars(f[i].data(), f[i].data() + f[i].size(), v);
  if (ec != std::errc() || ptr != f[i].data() + f[i].size()) return std::nullopt;
  return v;
}

// An empty field means no price was sent, not a parse error.
std::optional<double> price(const Fields& f, std::size_t i) {
  if (i >= f.size() || f[i].empty()) return std::nullopt;
  return number<double>(f, i);
}

MarketDataRequest subscription(std::int64_t req_id, const std::string& symbol) {
  MarketDataRequest r;
  r.req_id = req_id;
  r.symbol = symbol;
  return r;
}

// min_size protects the unchecked f[k] accesses in each reader; reqMktDepth reads f[16], so it
// needs 17 fields.
bool is(const Fields& f, int msg_id, std::size_t min_size) {
  return f.size() >= min_size && number<int>(f, 0) == msg_id;
}

}  // namespace

std::optional<MarketDataRequest> read_req_mkt_data(const Fields& f) {
  // [1, 11, reqId, conId, symbol, ...]
  if (!is(f, tws::out::kReqMktData, 5)) return std::nullopt;
  // The request id sits at index 2 and the symbol at 4, so field 3 (conId) is skipped.
  const auto id = number<std::int64_t>(f, 2);
  if (!id) return std::nullopt;
  return subscription(*id, f[4]);
}

std::optional<MarketDataRequest> read_req_mkt_depth(const Fields& f) {
  // [10, 5, reqId, conId, symbol, ... 12 contract fields ..., numRows, isSmartDepth, options]
  if (!is(f, tws::out::kReqMktDepth, 17)) return std::nullopt;
  const auto id = number<std::int64_t>(f, 2);
  const auto rows = number<int>(f, 15);
  if (!id || !rows) return std::nullopt;
  MarketDataRequest r = subscription(*id, f[4]);
  r.rows = *rows;
  // Only the exact text "1" counts as smart depth; any other value reads as false.
  r.smart = f[16] == "1";
  return r;
}

std::optional<MarketDataRequest> read_req_tick_by_tick(const Fields& f) {
  // [97, reqId, conId, symbol, ... 12 contract fields ..., tickType, numberOfTicks, ignoreSize]
  if (!is(f, tws::out::kReqTickByTickData, 15)) return std::nullopt;
  // This layout has no field between the message id and reqId, so every index is one lower than in
  // reqMktData.
  const auto id = number<std::int64_t>(f, 1);
  if (!id) return std::nullopt;
  MarketDataRequest r = subscription(*id, f[3]);
  // The tick type is copied as text and not checked against the listed values.
  r.tick_type = f[14];
  return r;
}

std::optional<std::int64_t> read_market_data_cancel(const Fields& f) {
  // The two cancels share a layout with the id at 2, while cancelTickByTickData has it at 1.
  if (is(f, tws::out::kCancelMktData, 3) || is(f, tws::out::kCancelMktDepth, 3))
    return number<std::int64_t>(f, 2);
  if (is(f, tws::out::kCancelTickByTickData, 2)) return number<std::int64_t>(f, 1);
  return std::nullopt;
}

std::optional<int> read_req_market_data_type(const Fields& f) {
  if (!is(f, tws::out::kReqMarketDataType, 3)) return std::nullopt;
  return number<int>(f, 2);
}

std::optional<PlaceOrderRequest> read_place_order(const Fields& f) {
  // The account at f[23] is the highest index read, hence 24 fields.
  if (!is(f, tws::out::kPlaceOrder, 24)) return std::nullopt;
  const auto id = number<std::int64_t>(f, 1);
  if (!id) return std::nullopt;
  PlaceOrderRequest r;
  // A missing or bad conId becomes 0 instead of refusing the order.
  r.contract.conId = number<std::int64_t>(f, 2).value_or(0);
  r.contract.symbol = f[3];
  r.contract.secType = f[4];
  r.contract.exchange = f[9];
  r.contract.primaryExchange = f[10];
  r.contract.currency = f[11];
  r.order.orderId = *id;
  r.order.action = f[16];
  // The quantity is kept as text; nothing here checks that it is a number.
  r.order.totalQuantity = f[17];
  r.order.orderType = f[18];
  r.order.lmtPrice = price(f, 19);
  r.order.auxPrice = price(f, 20);
  r.order.tif = f[21];
  r.order.account = f[23];
  return r;
}

std::optional<std::int64_t> read_cancel_order(const Fields& f) {
  if (!is(f, tws::out::kCancelOrder, 3)) return std::nullopt;
  return number<std::int64_t>(f, 2);
}

// The account is passed on as given, even when it is empty.
std::optional<std::pair<std::int64_t, std::string>> read_req_pnl(const Fields& f) {
  if (!is(f, tws::out::kReqPnL, 3)) return std::nullopt;
  const auto id = number<std::int64_t>(f, 1);
  if (!id) return std::nullopt;
  return std::pair{*id, f[2]};
}

std::optional<std::int64_t> read_cancel_pnl(const Fields& f) {
  if (!is(f, tws::out::kCancelPnL, 2)) return std::nullopt;
  return number<std::int64_t>(f, 1);
}

}  // namespace halcyx::twssim
