// Reads the client requests the simulator answers from their fields (as the fake gateway
// records them: the message id first). Pure; a request too short for its layout reads as
// nullopt.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <tws/messages.hpp>

namespace halcyx::twssim {

using Fields = std::vector<std::string>;

// reqMktData, reqMktDepth and reqTickByTickData: the request id and the contract's symbol.
struct MarketDataRequest {
  std::int64_t req_id = 0;
  std::string symbol;
  int rows = 0;           // reqMktDepth: numRows
  bool smart = false;     // reqMktDepth: isSmartDepth
  std::string tick_type;  // reqTickByTickData: "Last", "AllLast", "BidAsk", "MidPoint"
  bool operator==(const MarketDataRequest&) const = default;
};

struct PlaceOrderRequest {
  tws::Contract contract;
  tws::Order order;  // orderId, action, totalQuantity, orderType, lmtPrice, auxPrice, tif, account
};

[[nodiscard]] std::optional<MarketDataRequest> read_req_mkt_data(const Fields& f);
[[nodiscard]] std::optional<MarketDataRequest> read_req_mkt_depth(const Fields& f);
[[nodiscard]] std::optional<MarketDataRequest> read_req_tick_by_tick(const Fields& f);
// The request id of cancelMktData, cancelMktDepth or cancelTickByTickData (by message id);
// nullopt for any other message.
[[nodiscard]] std::optional<std::int64_t> read_market_data_cancel(const Fields& f);
// The market data type of reqMarketDataType (1 live .. 4 delayed-frozen).
[[nodiscard]] std::optional<int> read_req_market_data_type(const Fields& f);
[[nodiscard]] std::optional<PlaceOrderRequest> read_place_order(const Fields& f);
// The order id of cancelOrder.
[[nodiscard]] std::optional<std::int64_t> read_cancel_order(const Fields& f);
// The request id and account of reqPnL.
[[nodiscard]] std::optional<std::pair<std::int64_t, std::string>> read_req_pnl(const Fields& f);
// The request id of cancelPnL.
[[nodiscard]] std::optional<std::int64_t> read_cancel_pnl(const Fields& f);

}  // namespace halcyx::twssim
