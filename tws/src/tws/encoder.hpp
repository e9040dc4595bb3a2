// Request encoders: each returns the complete framed bytes of one client message at server
// version 176. Text fields must be printable ASCII; others fail with InvalidArgument.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "tws/error.hpp"
#include "tws/messages.hpp"

namespace tws {

// The opening bytes: "API\0" then the framed version range "v<min>..<max>" (no NUL).
[[nodiscard]] std::string encode_handshake(int min_version = kMinClientVersion,
                                           int max_version = kMaxClientVersion);
[[nodiscard]] std::expected<std::string, Error> encode_start_api(
    int client_id, std::string_view optional_capabilities = "");
[[nodiscard]] std::string encode_req_managed_accounts();
[[nodiscard]] std::string encode_req_ids(int num_ids = 1);
[[nodiscard]] std::string encode_req_current_time();
[[nodiscard]] std::expected<std::string, Error> encode_req_account_summary(int req_id,
                                                                           std::string_view group,
                                                                           std::string_view tags);
[[nodiscard]] std::string encode_cancel_account_summary(int req_id);
[[nodiscard]] std::string encode_req_positions();
[[nodiscard]] std::string encode_cancel_positions();
[[nodiscard]] std::string encode_req_open_orders();
[[nodiscard]] std::string encode_req_all_open_orders();
[[nodiscard]] std::string encode_req_auto_open_orders(bool auto_bind);
[[nodiscard]] std::expected<std::string, Error> encode_req_pnl(int req_id, std::string_view account,
                                                               std::string_view model_code);
[[nodiscard]] std::string encode_cancel_pnl(int req_id);
// placeOrder (115 fields for a plain order); combo, condition and delta-neutral blocks are sent
// empty, so only non-combo orders without conditions can be expressed.
[[nodiscard]] std::expected<std::string, Error> encode_place_order(int order_id,
                                                                   const Contract& contract,
                                                                   const Order& order);
[[nodiscard]] std::expected<std::string, Error> encode_cancel_order(
    int order_id, std::string_view manual_order_cancel_time = "");
[[nodiscard]] std::expected<std::string, Error> encode_req_matching_symbols(
    int req_id, std::string_view pattern);
[[nodiscard]] std::expected<std::string, Error> encode_req_contract_details(
    int req_id, const Contract& contract);

}  // namespace tws
