// The simulated market and account as DXtrade push messages: QUOTE, TRADE, LADDER,
// TIME_AND_SALE, ORDERS, POSITIONS, ACCOUNT_METRICS, ACCOUNTS and the rejection MESSAGE. Pure:
// records in, framed "<length>|<json>" text out.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "market_model.hpp"

namespace halcyx::dxsim {

// What DXtrade keeps on an order that the market model does not.
struct OrderTerms {
  std::string time_in_force = "DAY";
  std::string position_effect = "OPENING";
};

// The account figures as the server reports them under "allMetrics".
struct DxMetrics {
  double equity = 0;
  double cashWithoutLoan = 0;
  double availableFunds = 0;
  double openPl = 0;
  double initialMargin = 0;
  double maintenanceMargin = 0;
  double dayClosedPl = 0;
};

// Empty strings for empty lists, so callers can concatenate what they have.
[[nodiscard]] std::string quote_message(const std::vector<sim::market::Quote>& quotes);
// TRADE carries last, its size and the day's volume.
[[nodiscard]] std::string trade_message(const std::vector<sim::market::Quote>& quotes);
// SUMMARY carries the previous day's close.
[[nodiscard]] std::string summary_message(const std::vector<sim::market::Quote>& quotes);
// One "ORDER" book per symbol, every level with its market maker.
[[nodiscard]] std::string ladder_message(const std::vector<sim::market::Book>& books);
// The prints grouped by symbol in first-seen order.
[[nodiscard]] std::string time_and_sale_message(const std::vector<sim::market::Print>& prints);

// The DXtrade words for the model's order states: WORKING, COMPLETED, CANCELED, REJECTED.
[[nodiscard]] std::string_view dx_status(sim::market::OrderStatus status);
// One order as the ORDERS body lists it; `now_ms` is its modifiedTime.
[[nodiscard]] std::string order_json(const sim::market::Order& order, const OrderTerms& terms,
                                     std::int64_t now_ms);
// An ORDERS message from orders already written by order_json.
[[nodiscard]] std::string orders_message(std::string_view account,
                                         const std::vector<std::string>& orders);
[[nodiscard]] std::string positions_message(std::string_view account,
                                            const std::vector<sim::market::Position>& positions);
[[nodiscard]] std::string metrics_message(std::string_view account, const DxMetrics& metrics);
// The server's report of a rejected order: a TRADE_LOG entry of a MESSAGE array.
[[nodiscard]] std::string rejection_message(std::string_view account, std::string_view symbol,
                                            std::int64_t order_id, std::string_view reason);

}  // namespace halcyx::dxsim
