/*
 * Builds each market-data message the gateway sends by chaining fields onto a Body and returning
 * Body::framed(), so every function yields one complete frame ready to send. Fields are written in
 * the order the message defines, straight from the caller's struct, with no range checks. Most
 * messages carry a fixed number right after the message id; tick_req_params and tick_by_tick carry
 * none. market_data_error_text maps a code to its fixed text, and market_data_error wraps that
 * text into an error frame through error_message.
 */
#include "market_messages.hpp"

#include <tws/decoder.hpp>

#include "server_messages.hpp"

namespace tws::fake {

// Fields go out as message id, the constant 1, req_id, type; type is written as given and never
// checked against the 1..4 range.
std::string market_data_type(std::int64_t req_id, int type) {
  return Body().add(in::kMarketDataType).add(1).add(req_id).add(type).framed();
}

// Seven fields after the id: the constant 6, reqId, tickType, price, size and attrMask, each
// written through the Body::add overload that matches its type.
std::string tick_price(const TickPrice& t) {
  return Body()
      .add(in::kTickPrice)
      .add(6)
      .add(t.reqId)
      .add(t.tickType)
      .add(t.price)
      .add(t.size)
      .add(t.attrMask)
      .framed();
}

// Same shape as tick_price without price or attrMask: a size-only update for one tick type.
std::string tick_size(const TickSize& t) {
  return Body().add(in::kTickSize).add(6).add(t.reqId).add(t.tickType).add(t.size).framed();
}

// value is written as a text field, so the struct's string reaches the client unchanged.
std::string tick_string(const TickString& t) {
  return Body().add(in::kTickString).add(6).add(t.reqId).add(t.tickType).add(t.value).framed();
}

std::string tick_generic(const TickGeneric& t) {
  return Body().add(in::kTickGeneric).add(6).add(t.reqId).add(t.tickType).add(t.value).framed();
}

// Unlike its neighbours, this message has no fixed number between the id and reqId, so the decoder
// sees reqId as the second field.
std::string tick_req_params(const TickReqParams& t) {
  return Body()
      .add(in::kTickReqParams)
      .add(t.reqId)
      .add(t.minTick)
      .add(t.bboExchange)
      .add(t.snapshotPermissions)
      .framed();
}

std::string tick_snapshot_end(std::int64_t req_id) {
  return Body().add(in::kTickSnapshotEnd).add(1).add(req_id).framed();
}

// position, operation and side are passed through unchecked, so any values a test puts in
// MarketDepth appear on the wire.
std::string update_mkt_depth(const MarketDepth& d) {
  return Body()
      .add(in::kUpdateMktDepth)
      .add(1)
      .add(d.reqId)
      .add(d.position)
      .add(d.operation)
      .add(d.side)
      .add(d.price)
      .add(d.size)
      .framed();
}

// marketMaker sits between position and operation, and isSmartDepth closes the message after size.
std::string update_mkt_depth_l2(const MarketDepth& d) {
  return Body()
      .add(in::kUpdateMktDepthL2)
      .add(1)
      .add(d.reqId)
      .add(d.position)
      .add(d.marketMaker)
      .add(d.operation)
      .add(d.side)
      .add(d.price)
      .add(d.size)
      .add(d.isSmartDepth)
      .framed();
}

// Writes the common head (id, reqId, tickType, time) first and then switches on tickType for the
// tail; for example kMidPoint gives five fields in total, the four of the head plus midPoint.
std::string tick_by_tick(const TickByTick& t) {
  Body b;
  b.add(in::kTickByTick).add(t.reqId).add(t.tickType).add(t.time);
  switch (t.tickType) {
    case tbt::kLast:
    case tbt::kAllLast:
      // Last and AllLast share one tail layout: trade price, size, attribute mask, exchange and
      // special conditions.
      b.add(t.price).add(t.size).add(t.attrMask).add(t.exchange).add(t.specialConditions);
      break;
    case tbt::kBidAsk:
      // Both prices come before both sizes, and attrMask comes last, unlike the Last layout where
      // it follows size.
      b.add(t.bidPrice).add(t.askPrice).add(t.bidSize).add(t.askSize).add(t.attrMask);
      break;
    case tbt::kMidPoint:
      b.add(t.midPoint);
      break;
    // Any other tickType falls through, so the frame ends right after time.
    default:
      break;
  }
  return b.framed();
}

// Every case returns a string literal, so the returned view stays valid for the whole program;
// unlisted codes give an empty view.
std::string_view market_data_error_text(int code) {
  switch (code) {
    case 101:
      return "Max number of tickers has been reached.";
    case 102:
      return "Duplicate ticker ID.";
    case 200:
      return "No security definition has been found for the request";
    case 300:
      return "Can't find EId with tickerId";
    case 309:
      return "Max number (3) of market depth requests has been reached";
    case 316:
      return "Market depth data has been HALTED. Please re-subscribe.";
    case 317:
      return "Market depth data has been RESET. Please empty deep book contents before applying "
             "any new entries.";
    case 322:
      return "Max number of tick-by-tick requests has been reached";
    case 354:
      return "Requested market data is not subscribed. Delayed market data is available.";
    case 10089:
      return "Requested market data requires additional subscription for API. Delayed market "
             "data is available.";
    case 10090:
      return "Part of requested market data is not subscribed. Subscription-independent ticks "
             "are still active.";
    case 10091:
      return "Part of requested market data requires additional subscription for API.";
    case 10092:
      return "Deep market data is not supported for this combination of security type/exchange";
    case 10167:
      return "Requested market data is not subscribed. Displaying delayed market data.";
    case 10168:
      return "Requested market data is not subscribed. Delayed market data is not enabled.";
    case 10189:
      return "Failed to request tick-by-tick data. No market data permissions for NYSE STK";
    case 10190:
      return "Max number of tick-by-tick requests has been reached.";
    case 1100:
      return "Connectivity between IB and Trader Workstation has been lost.";
    case 1101:
      return "Connectivity between IB and TWS has been restored- data lost.";
    case 1102:
      return "Connectivity between IB and TWS has been restored- data maintained.";
    case 2103:
      return "Market data farm connection is broken:usfarm";
    case 2104:
      return "Market data farm connection is OK:usfarm";
    case 2105:
      return "HMDS data farm connection is broken:ushmds";
    case 2106:
      return "HMDS data farm connection is OK:ushmds";
    case 2108:
      return "Market data farm connection is inactive but should be available upon "
             "demand.usfarm";
    case 2158:
      return "Sec-def data farm connection is OK:secdefnj";
    default:
      return {};
  }
}

// Copies the text into a std::string before appending. Only code 300 gets ':' plus req_id, so
// req_id 7 gives 'Can't find EId with tickerId:7'. An unknown code sends an empty text.
// advanced_json keeps its empty default.
std::string market_data_error(std::int64_t req_id, int code) {
  std::string text(market_data_error_text(code));
  if (code == 300) text += ":" + std::to_string(req_id);
  return error_message(req_id, code, text);
}

}  // namespace tws::fake
