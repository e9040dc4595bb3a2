// The broker-neutral records both connectors produce and the state and reports consume.
// Field names are the DXtrade server's JSON keys; records with a JSON form read through the
// strict reader of json.hpp.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json.hpp"

namespace halcyx {

struct OrderLeg {
  std::optional<std::string> instrument;
  std::optional<std::string> positionEffect;
  std::optional<double> price;
  std::optional<double> legRatio;
  std::optional<double> quantity;
  std::optional<double> filledQuantity;
  std::optional<double> remainingQuantity;
  std::optional<double> averagePrice;
  friend bool operator==(const OrderLeg&, const OrderLeg&) = default;
};

struct Order {
  std::optional<std::string> account;
  std::optional<std::string> orderId;
  std::optional<std::string> orderCode;
  std::optional<std::int64_t> version;
  std::optional<std::string> clientOrderId;
  std::optional<std::string> actionCode;
  std::optional<std::int64_t> legCount;
  std::optional<std::string> type;
  std::optional<std::string> instrument;
  std::optional<std::string> status;
  std::optional<bool> finalStatus;
  std::optional<std::string> side;
  std::optional<std::string> tif;
  std::optional<std::vector<OrderLeg>> legs;
  std::optional<std::string> issueTime;
  std::optional<std::string> transactionTime;
  std::optional<std::string> orderChainId;
  std::optional<double> quantity;
  std::optional<double> limitPrice;
  std::optional<double> averagePrice;
  std::optional<double> filledQuantity;
  std::optional<double> remainingQuantity;
  std::optional<std::string> rejectReason;
  std::optional<std::string> timeInForce;
  std::optional<json::Value> instruments;
  std::optional<std::int64_t> createdTime;
  std::optional<std::int64_t> modifiedTime;
  std::optional<std::int64_t> lastFillTime;
  friend bool operator==(const Order&, const Order&) = default;
};

struct PositionKey {
  std::optional<std::string> instrumentId;
  std::optional<std::string> positionCode;
  friend bool operator==(const PositionKey&, const PositionKey&) = default;
};

struct Position {
  std::optional<std::string> uid;
  std::optional<std::string> accountId;
  std::optional<PositionKey> positionKey;
  std::optional<double> quantity;
  std::optional<double> cost;
  std::optional<double> costBasis;
  std::optional<double> openCost;
  std::optional<double> marginRate;
  std::optional<json::Value> time;
  std::optional<json::Value> modifiedTime;
  std::optional<std::string> userLogin;
  std::optional<double> takeProfit;
  std::optional<double> stopLoss;
  std::optional<std::string> symbol;
  friend bool operator==(const Position&, const Position&) = default;
};

struct Instrument {
  std::optional<std::string> id;
  std::optional<std::string> symbol;
  std::optional<std::string> description;
  std::optional<std::string> type;
  std::optional<std::string> subtype;
  std::optional<std::string> currency;
  std::optional<std::int32_t> currencyPrecision;
  std::optional<std::int32_t> precision;
  std::optional<double> pipsSize;
  std::optional<double> quantityIncrement;
  std::optional<std::int32_t> quantityPrecision;
  std::optional<double> priceIncrement;
  std::optional<double> lotSize;
  std::optional<double> multiplier;
  std::optional<bool> open;
  std::optional<std::string> tradingHours;
  std::optional<std::map<std::string, json::Value>> additionalFields;
  friend bool operator==(const Instrument&, const Instrument&) = default;
};

struct AccountMetrics {
  std::optional<double> availableFunds;
  std::optional<double> openPl;
  std::optional<double> equity;
  std::optional<double> initialMargin;
  std::optional<double> maintenanceMargin;
  std::optional<double> netLiquidation;
  std::optional<double> cashWithoutLoan;
  std::optional<double> stockBuyingPower;
  std::optional<double> settledFunds;
  std::optional<double> dayClosedPl;
  std::optional<double> dayNetPl;
  std::optional<double> dayOpenPl;
  friend bool operator==(const AccountMetrics&, const AccountMetrics&) = default;
};

struct Account {
  std::string id;
  std::optional<std::string> accountCode;
  std::optional<std::string> cashType;
  std::optional<std::vector<std::string>> tradeAssetTypes;
  std::optional<std::string> currency;
  std::optional<bool> paperMoney;
  // A paper account only when the broker said so.
  [[nodiscard]] bool is_paper() const { return paperMoney.value_or(false); }
  friend bool operator==(const Account&, const Account&) = default;
};

// A level-1 quote or a partial update of one: absent fields leave stored values alone.
struct PriceQuote {
  std::optional<double> bid;
  std::optional<double> ask;
  std::optional<double> last;
  std::optional<std::int64_t> time;
  std::optional<std::int64_t> volume;
  std::string symbol;
  // Absent when the broker gives none.
  std::optional<double> bidSize;
  std::optional<double> askSize;
  std::optional<double> lastSize;
  std::optional<double> prevClose;
  std::optional<bool> delayed;  // true: the broker sends delayed data for this symbol
  friend bool operator==(const PriceQuote&, const PriceQuote&) = default;
};

struct SymbolSuggest {
  std::optional<double> tickSize;
  std::optional<std::string> id;
  std::optional<std::string> name;
  std::optional<std::string> description;
  std::optional<std::string> type;
  std::optional<std::string> exchange;
  friend bool operator==(const SymbolSuggest&, const SymbolSuggest&) = default;
};

enum class ShortLocateStatus { Pending, Quoted, Accepted, Declined, Expired, Failed };
[[nodiscard]] std::string_view to_string(ShortLocateStatus status);

struct ShortLocateQuote {
  std::string expiresAt;
  std::int64_t quantity = 0;
  double pricePerShare = 0.0;
  double totalCost = 0.0;
  friend bool operator==(const ShortLocateQuote&, const ShortLocateQuote&) = default;
};

struct ShortLocateRequest {
  std::string id;
  std::string symbol;
  std::string destination;
  std::string createdAt;
  std::optional<ShortLocateQuote> quote;
  std::int64_t requestedQuantity = 0;
  ShortLocateStatus status = ShortLocateStatus::Pending;
  friend bool operator==(const ShortLocateRequest&, const ShortLocateRequest&) = default;
};

// Converts epoch milliseconds to "%Y-%m-%dT%H:%M:%SZ" (UTC), dropping the milliseconds
// (toward the earlier second for negative values). Out of the representable range: "".
[[nodiscard]] std::string epoch_ms_to_iso(std::int64_t epoch_ms);

// Writes an order as a JSON object: every field in declaration order, absent ones as null,
// numbers in shortest form with whole numbers as 1.0, non-finite numbers as null.
[[nodiscard]] nlohmann::ordered_json order_to_json(const Order& order);
// The same, as text; indent < 0 is compact, otherwise that many spaces per level.
[[nodiscard]] std::string write_order(const Order& order, int indent);

}  // namespace halcyx

namespace halcyx::json {
template <>
struct Reader<OrderLeg> {
  static ReadStatus read(OrderLeg& out, Element value);
};
template <>
struct Reader<Order> {
  static ReadStatus read(Order& out, Element value);
};
template <>
struct Reader<PositionKey> {
  static ReadStatus read(PositionKey& out, Element value);
};
template <>
struct Reader<Position> {
  static ReadStatus read(Position& out, Element value);
};
template <>
struct Reader<Instrument> {
  static ReadStatus read(Instrument& out, Element value);
};
template <>
struct Reader<AccountMetrics> {
  static ReadStatus read(AccountMetrics& out, Element value);
};
}  // namespace halcyx::json
