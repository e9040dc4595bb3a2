// Decoder of the messages the gateway sends at server version 176. Pure: one frame body in, one
// record out. Unknown message ids decode to UnknownMessage; extra trailing fields are ignored.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>
#include <vector>

#include "tws/error.hpp"
#include "tws/messages.hpp"

namespace tws::in {

inline constexpr int kTickPrice = 1;
inline constexpr int kTickSize = 2;
inline constexpr int kOrderStatus = 3;
inline constexpr int kError = 4;
inline constexpr int kOpenOrder = 5;
inline constexpr int kNextValidId = 9;
inline constexpr int kContractData = 10;
inline constexpr int kExecDetails = 11;
inline constexpr int kUpdateMktDepth = 12;
inline constexpr int kUpdateMktDepthL2 = 13;
inline constexpr int kManagedAccounts = 15;
inline constexpr int kTickGeneric = 45;
inline constexpr int kTickString = 46;
inline constexpr int kCurrentTime = 49;
inline constexpr int kContractDataEnd = 52;
inline constexpr int kOpenOrderEnd = 53;
inline constexpr int kExecDetailsEnd = 55;
inline constexpr int kTickSnapshotEnd = 57;
inline constexpr int kMarketDataType = 58;
inline constexpr int kCommissionReport = 59;
inline constexpr int kPosition = 61;
inline constexpr int kPositionEnd = 62;
inline constexpr int kAccountSummary = 63;
inline constexpr int kAccountSummaryEnd = 64;
inline constexpr int kSymbolSamples = 79;
inline constexpr int kTickReqParams = 81;
inline constexpr int kPnl = 94;
inline constexpr int kTickByTick = 99;

}  // namespace tws::in

namespace tws {

// The server's first reply: its version and the connection time text.
struct ServerHello {
  int serverVersion = 0;
  std::string connectionTime;
};

// Reads the handshake reply; bad_message when the frame is not "<version>\0<time>\0".
[[nodiscard]] std::expected<ServerHello, Error> decode_server_hello(std::string_view body);

// Decodes one message body; bad_message when a known message is truncated, a number in it
// does not parse, or a declared item count cannot be right (more items than the fields left
// can hold, or more than a message of that size may cost). Costs a few times the body's size
// at most, whatever it holds.
[[nodiscard]] std::expected<Inbound, Error> decode_message(std::string_view body);
[[nodiscard]] std::expected<Inbound, Error> decode_fields(const std::vector<std::string_view>& f);

// A message's id and the request or order id it is addressed to (request id for account
// summary items and ends, P&L, contract data and ends, symbol samples, executions and every
// market-data message; order id for order statuses and open orders), read without decoding the
// rest.
struct MessageHeader {
  int id = 0;
  std::optional<std::int64_t> target;
};
// Returns the header, or absent when the first field is not a message id.
[[nodiscard]] std::optional<MessageHeader> peek_header(std::string_view body);

}  // namespace tws
