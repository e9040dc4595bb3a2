// Encoders of the client's requests at server version 176. Each returns the framed bytes to
// write; encoders with caller text fail with invalid_argument on text that is not printable ASCII.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "tws/error.hpp"
#include "tws/messages.hpp"

namespace tws::out {

inline constexpr int kReqMktData = 1;
inline constexpr int kCancelMktData = 2;
inline constexpr int kPlaceOrder = 3;
inline constexpr int kCancelOrder = 4;
inline constexpr int kReqOpenOrders = 5;
inline constexpr int kReqExecutions = 7;
inline constexpr int kReqIds = 8;
inline constexpr int kReqContractDetails = 9;
inline constexpr int kReqMktDepth = 10;
inline constexpr int kCancelMktDepth = 11;
inline constexpr int kReqAutoOpenOrders = 15;
inline constexpr int kReqAllOpenOrders = 16;
inline constexpr int kReqManagedAccounts = 17;
inline constexpr int kReqCurrentTime = 49;
inline constexpr int kReqGlobalCancel = 58;
inline constexpr int kReqMarketDataType = 59;
inline constexpr int kReqPositions = 61;
inline constexpr int kReqAccountSummary = 62;
inline constexpr int kCancelAccountSummary = 63;
inline constexpr int kCancelPositions = 64;
inline constexpr int kStartApi = 71;
inline constexpr int kReqMatchingSymbols = 81;
inline constexpr int kReqPnL = 92;
inline constexpr int kCancelPnL = 93;
inline constexpr int kReqTickByTickData = 97;
inline constexpr int kCancelTickByTickData = 98;

}  // namespace tws::out

namespace tws {

// The first bytes on the socket: "API\0", then the framed version range "v100..176".
[[nodiscard]] std::string encode_handshake();

[[nodiscard]] std::string encode_start_api(std::int64_t client_id);
[[nodiscard]] std::string encode_req_ids();
[[nodiscard]] std::string encode_req_managed_accounts();
[[nodiscard]] std::string encode_req_current_time();
[[nodiscard]] std::expected<std::string, Error> encode_req_account_summary(std::int64_t req_id,
                                                                           std::string_view group,
                                                                           std::string_view tags);
[[nodiscard]] std::string encode_cancel_account_summary(std::int64_t req_id);
[[nodiscard]] std::string encode_req_positions();
[[nodiscard]] std::string encode_cancel_positions();
[[nodiscard]] std::string encode_req_open_orders();
[[nodiscard]] std::string encode_req_all_open_orders();
[[nodiscard]] std::string encode_req_auto_open_orders(bool auto_bind);
[[nodiscard]] std::string encode_req_global_cancel();
[[nodiscard]] std::expected<std::string, Error> encode_req_pnl(std::int64_t req_id,
                                                               std::string_view account,
                                                               std::string_view model_code);
[[nodiscard]] std::string encode_cancel_pnl(std::int64_t req_id);

// Encodes placeOrder (115 fields for an ordinary order). Combo (BAG) contracts and PEG BENCH
// orders are refused with invalid_argument: this client does not send their extra blocks.
[[nodiscard]] std::expected<std::string, Error> encode_place_order(std::int64_t order_id,
                                                                   const Contract& contract,
                                                                   const Order& order);
[[nodiscard]] std::expected<std::string, Error> encode_cancel_order(
    std::int64_t order_id, std::string_view manual_cancel_time);
[[nodiscard]] std::expected<std::string, Error> encode_req_matching_symbols(
    std::int64_t req_id, std::string_view pattern);
[[nodiscard]] std::expected<std::string, Error> encode_req_contract_details(
    std::int64_t req_id, const Contract& contract);

// Market data. The contract goes out with its 12 market-data fields; combo (BAG) contracts are
// refused with invalid_argument. Options fields are always sent empty.

// reqMarketDataType: 1 live, 2 frozen, 3 delayed, 4 delayed-frozen, for the reqMktData that follow.
[[nodiscard]] std::string encode_req_market_data_type(int type);
// reqMktData (20 fields for a non-combo contract); generic_ticks is a comma-separated id list.
[[nodiscard]] std::expected<std::string, Error> encode_req_mkt_data(
    std::int64_t req_id, const Contract& contract, std::string_view generic_ticks, bool snapshot,
    bool regulatory_snapshot);
[[nodiscard]] std::string encode_cancel_mkt_data(std::int64_t req_id);
// reqMktDepth (18 fields); smart_depth needs the exchange SMART.
[[nodiscard]] std::expected<std::string, Error> encode_req_mkt_depth(std::int64_t req_id,
                                                                     const Contract& contract,
                                                                     int num_rows,
                                                                     bool smart_depth);
// cancelMktDepth: smart_depth as in the request.
[[nodiscard]] std::string encode_cancel_mkt_depth(std::int64_t req_id, bool smart_depth);
// reqTickByTickData (17 fields); tick_type is "Last", "AllLast", "BidAsk" or "MidPoint".
[[nodiscard]] std::expected<std::string, Error> encode_req_tick_by_tick(
    std::int64_t req_id, const Contract& contract, std::string_view tick_type,
    int number_of_ticks, bool ignore_size);
[[nodiscard]] std::string encode_cancel_tick_by_tick(std::int64_t req_id);

}  // namespace tws
