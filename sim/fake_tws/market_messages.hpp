// Encoders of the gateway's market-data messages at server version 176 (framed, ready for
// Session::send or FakeGateway::broadcast). Used by the fake gateway's tests and the gateway
// simulator.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <tws/messages.hpp>

namespace tws::fake {

// marketDataType (58): the type delivered for request req_id (1 live .. 4 delayed-frozen).
[[nodiscard]] std::string market_data_type(std::int64_t req_id, int type);
[[nodiscard]] std::string tick_price(const TickPrice& t);
[[nodiscard]] std::string tick_size(const TickSize& t);
[[nodiscard]] std::string tick_string(const TickString& t);
[[nodiscard]] std::string tick_generic(const TickGeneric& t);
[[nodiscard]] std::string tick_req_params(const TickReqParams& t);
[[nodiscard]] std::string tick_snapshot_end(std::int64_t req_id);
// updateMktDepth (12): marketMaker and isSmartDepth are not part of it.
[[nodiscard]] std::string update_mkt_depth(const MarketDepth& d);
// updateMktDepthL2 (13).
[[nodiscard]] std::string update_mkt_depth_l2(const MarketDepth& d);
// tickByTick (99) with the tail its tickType needs (1/2 Last/AllLast, 3 BidAsk, 4 MidPoint; other
// types send the head only).
[[nodiscard]] std::string tick_by_tick(const TickByTick& t);

// The gateway's text for a market-data error or notice code (354, 10089, 10167, 10090, 10091,
// 10168, 101, 102, 200, 300, 309, 10092, 316, 317, 322, 10189, 10190, 2103, 2104, 2105, 2106,
// 2108, 2158, 1100, 1101, 1102); empty for other codes.
[[nodiscard]] std::string_view market_data_error_text(int code);
// error (4) for req_id (-1 for connection notices) with the gateway's text for the code.
[[nodiscard]] std::string market_data_error(std::int64_t req_id, int code);

}  // namespace tws::fake
