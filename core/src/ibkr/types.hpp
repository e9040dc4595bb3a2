// Mapping of TWS API records to the shared records: accounts, positions, orders, account
// summary figures, symbol search hits and contract details. Pure: no socket, no clock.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "../types.hpp"  // the shared records (this file has the same name)
#include "tws/messages.hpp"

namespace halcyx::ibkr {

// The tags of the account summary request, in the order they are sent.
inline constexpr std::array<std::string_view, 30> kSummaryTags = {
    "AccountType",
    "NetLiquidation",
    "TotalCashValue",
    "SettledCash",
    "AccruedCash",
    "BuyingPower",
    "EquityWithLoanValue",
    "PreviousDayEquityWithLoanValue",
    "GrossPositionValue",
    "RegTEquity",
    "RegTMargin",
    "SMA",
    "InitMarginReq",
    "MaintMarginReq",
    "AvailableFunds",
    "ExcessLiquidity",
    "Cushion",
    "FullInitMarginReq",
    "FullMaintMarginReq",
    "FullAvailableFunds",
    "FullExcessLiquidity",
    "LookAheadNextChange",
    "LookAheadInitMarginReq",
    "LookAheadMaintMarginReq",
    "LookAheadAvailableFunds",
    "LookAheadExcessLiquidity",
    "HighestSeverity",
    "DayTradesRemaining",
    "Leverage",
    "$LEDGER:ALL",
};

// The account group of the summary request.
inline constexpr std::string_view kSummaryGroup = "All";

// Returns the summary tags joined with "," as the request carries them.
[[nodiscard]] std::string summary_tags_text();

// Reads a decimal number the way the gateway writes values and quantities ("12.5", "-100",
// "1e3"); absent for an empty text, trailing characters or a value out of range.
[[nodiscard]] std::optional<double> parse_decimal(std::string_view text);

// Maps a TWS order status to the system's words (PENDING, WORKING, FILLED, CANCELLED,
// REJECTED); any other text comes back upper-cased (full Unicode case mapping).
[[nodiscard]] std::string normalize_order_status(std::string_view status);

// Returns the Account of an account code: paper exactly when the code starts with "DU".
[[nodiscard]] Account account_from_ibkr(const std::string& code);

// Returns the Order of an open order, with its latest status record when one is known.
[[nodiscard]] Order order_from_ibkr(const tws::OpenOrder& open,
                                    const tws::OrderStatus* status = nullptr);

// Returns the Position of one position record (account filtering is the caller's).
[[nodiscard]] Position position_from_ibkr(const tws::Position& record);

// True when a position record has a size that reads as zero (an unreadable size is kept).
[[nodiscard]] bool is_flat(const tws::Position& record);

// Builds the metrics from summary figures by tag; absent when no figure is known.
[[nodiscard]] std::optional<AccountMetrics> metrics_from_summary(
    const std::map<std::string, double, std::less<>>& figures);

// Returns the display name of a TWS security type code ("STK" -> "Stock"); unknown codes as
// Other("CODE").
[[nodiscard]] std::string security_type_name(std::string_view code);

// Returns the search hit of one contract description of a symbol search.
[[nodiscard]] SymbolSuggest suggest_from_ibkr(const tws::ContractDescription& description);

// Returns the Instrument of one contract-details record.
[[nodiscard]] Instrument instrument_from_ibkr(const tws::ContractDetails& details);

// Key of an order across messages: the order id, or the permanent id for orders placed outside
// the API (order id 0).
struct OrderKey {
  bool permanent = false;
  std::int64_t id = 0;
  friend auto operator<=>(const OrderKey&, const OrderKey&) = default;
};
[[nodiscard]] OrderKey order_key(const tws::Order& order);
[[nodiscard]] OrderKey order_key(const tws::OrderStatus& status);

}  // namespace halcyx::ibkr

namespace halcyx::ibkr {

// The order stream's memory: every order seen (by order key, in first-seen order) with its latest
// open-order record and latest status. Each update yields the complete list of known orders.
class OrderBook {
 public:
  // Adds an order known before the stream started (the connect snapshot).
  void seed(const tws::OpenOrder& open, const std::optional<tws::OrderStatus>& status);
  // Stores a status; returns the complete list when the order is known, else nothing.
  [[nodiscard]] std::optional<std::vector<Order>> on_status(const tws::OrderStatus& status);
  // Stores an open order and returns the complete list.
  [[nodiscard]] std::vector<Order> on_open_order(const tws::OpenOrder& open);
  // The complete list: every known order with its latest status, in first-seen order.
  [[nodiscard]] std::vector<Order> orders() const;

 private:
  void remember(const tws::OpenOrder& open);
  std::vector<OrderKey> sequence_;
  std::map<OrderKey, tws::OpenOrder> known_;
  std::map<OrderKey, tws::OrderStatus> statuses_;
};

}  // namespace halcyx::ibkr
