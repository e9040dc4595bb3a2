// Records of the TWS API at server version 176: contracts, orders and every message this
// client reads, with field names as the vendor's API names them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "tws/wire.hpp"

namespace tws {

// Message ids the server sends.
namespace in {
inline constexpr int kOrderStatus = 3;
inline constexpr int kError = 4;
inline constexpr int kOpenOrder = 5;
inline constexpr int kNextValidId = 9;
inline constexpr int kContractData = 10;
inline constexpr int kExecDetails = 11;
inline constexpr int kManagedAccounts = 15;
inline constexpr int kCurrentTime = 49;
inline constexpr int kContractDataEnd = 52;
inline constexpr int kOpenOrderEnd = 53;
inline constexpr int kExecDetailsEnd = 55;
inline constexpr int kCommissionReport = 59;
inline constexpr int kPosition = 61;
inline constexpr int kPositionEnd = 62;
inline constexpr int kAccountSummary = 63;
inline constexpr int kAccountSummaryEnd = 64;
inline constexpr int kSymbolSamples = 79;
inline constexpr int kPnl = 94;
inline constexpr int kOrderBound = 100;
}  // namespace in

// Message ids the client sends.
namespace out {
inline constexpr int kPlaceOrder = 3;
inline constexpr int kCancelOrder = 4;
inline constexpr int kReqOpenOrders = 5;
inline constexpr int kReqExecutions = 7;
inline constexpr int kReqIds = 8;
inline constexpr int kReqContractDetails = 9;
inline constexpr int kReqAutoOpenOrders = 15;
inline constexpr int kReqAllOpenOrders = 16;
inline constexpr int kReqManagedAccounts = 17;
inline constexpr int kReqCurrentTime = 49;
inline constexpr int kReqGlobalCancel = 58;
inline constexpr int kReqPositions = 61;
inline constexpr int kReqAccountSummary = 62;
inline constexpr int kCancelAccountSummary = 63;
inline constexpr int kCancelPositions = 64;
inline constexpr int kStartApi = 71;
inline constexpr int kReqMatchingSymbols = 81;
inline constexpr int kReqPnl = 92;
inline constexpr int kCancelPnl = 93;
}  // namespace out

struct TagValue {
  std::string tag;
  std::string value;
  bool operator==(const TagValue&) const = default;
};

struct Contract {
  std::int64_t conId = 0;
  std::string symbol;
  std::string secType;
  std::string lastTradeDateOrContractMonth;
  double strike = 0.0;
  std::string right;
  std::string multiplier;
  std::string exchange;
  std::string primaryExchange;
  std::string currency;
  std::string localSymbol;
  std::string tradingClass;
  bool includeExpired = false;
  std::string secIdType;
  std::string secId;
  std::string issuerId;
  std::string description;  // only filled by symbol search
  bool operator==(const Contract&) const = default;
};

// A stock on SMART in USD, the contract of plain equity orders and lookups.
[[nodiscard]] Contract stock_contract(std::string symbol);

// The order fields this client sends and reads. Fields left at their defaults are sent as the
// vendor's clients send them (empty for unset numbers).
struct Order {
  int orderId = 0;
  int clientId = 0;
  std::int64_t permId = 0;
  std::string action;  // "BUY" or "SELL"
  Decimal totalQuantity;
  std::string orderType;  // "MKT", "LMT", "STP", "STP LMT", ...
  std::optional<double> lmtPrice;
  std::optional<double> auxPrice;
  std::string tif;  // "DAY", "GTC", "IOC", ...
  std::string ocaGroup;
  std::string account;
  std::string openClose;
  int origin = 0;
  std::string orderRef;
  bool transmit = true;
  int parentId = 0;
  bool blockOrder = false;
  bool sweepToFill = false;
  std::optional<int> displaySize;
  int triggerMethod = 0;
  bool outsideRth = false;
  bool hidden = false;
  double discretionaryAmt = 0.0;
  std::string goodAfterTime;
  std::string goodTillDate;
  std::string faGroup;
  std::string faMethod;
  std::string faPercentage;
  std::string faProfile;
  std::string modelCode;
  int shortSaleSlot = 0;
  std::string designatedLocation;
  int exemptCode = -1;
  int ocaType = 0;
  std::string rule80A;
  std::string settlingFirm;
  bool allOrNone = false;
  std::optional<int> minQty;
  std::optional<double> percentOffset;
  std::optional<double> trailStopPrice;
  std::optional<double> trailingPercent;
  std::string clearingAccount;
  std::string clearingIntent;
  bool notHeld = false;
  std::string algoStrategy;
  std::vector<TagValue> algoParams;
  std::string algoId;
  bool whatIf = false;
  bool solicited = false;
  std::optional<double> cashQty;
  bool operator==(const Order&) const = default;
};

struct OrderState {
  std::string status;
  std::string initMarginBefore;
  std::string maintMarginBefore;
  std::string equityWithLoanBefore;
  std::string initMarginChange;
  std::string maintMarginChange;
  std::string equityWithLoanChange;
  std::string initMarginAfter;
  std::string maintMarginAfter;
  std::string equityWithLoanAfter;
  std::optional<double> commission;
  std::optional<double> minCommission;
  std::optional<double> maxCommission;
  std::string commissionCurrency;
  std::string warningText;
  bool operator==(const OrderState&) const = default;
};

// ---- messages from the server ----

// Error or notice (message 4). `id` is the request or order id it refers to, -1 for none.
struct ErrorMessage {
  int id = -1;
  int code = 0;
  std::string text;                     // \uXXXX escapes decoded
  std::string advancedOrderRejectJson;  // \uXXXX escapes decoded
  // True for notices that never end a request: farm and connection notices 2100-2169.
  [[nodiscard]] bool informational() const { return code >= 2100 && code <= 2169; }
  bool operator==(const ErrorMessage&) const = default;
};

struct OrderStatus {
  int orderId = 0;
  std::string status;
  Decimal filled;
  Decimal remaining;
  double avgFillPrice = 0.0;
  std::int64_t permId = 0;
  int parentId = 0;
  double lastFillPrice = 0.0;
  int clientId = 0;
  std::string whyHeld;
  std::optional<double> mktCapPrice;
  bool operator==(const OrderStatus&) const = default;
};

struct OpenOrder {
  int orderId = 0;
  Contract contract;
  Order order;
  OrderState orderState;
  bool operator==(const OpenOrder&) const = default;
};

struct OpenOrderEnd {
  bool operator==(const OpenOrderEnd&) const = default;
};

struct NextValidId {
  int orderId = 0;
  bool operator==(const NextValidId&) const = default;
};

struct ManagedAccounts {
  std::vector<std::string> accounts;  // in the gateway's order, empty items dropped
  bool operator==(const ManagedAccounts&) const = default;
};

struct CurrentTime {
  std::int64_t time = 0;  // epoch seconds
  bool operator==(const CurrentTime&) const = default;
};

struct AccountSummaryItem {
  int reqId = 0;
  std::string account;
  std::string tag;
  std::string value;  // as sent; not every tag is a number
  std::string currency;
  bool operator==(const AccountSummaryItem&) const = default;
};

struct AccountSummaryEnd {
  int reqId = 0;
  bool operator==(const AccountSummaryEnd&) const = default;
};

struct Position {
  std::string account;
  Contract contract;
  Decimal position;                // signed size
  std::optional<double> avgCost;   // absent when the gateway sends none
  bool operator==(const Position&) const = default;
};

struct PositionEnd {
  bool operator==(const PositionEnd&) const = default;
};

struct PnL {
  int reqId = 0;
  std::optional<double> dailyPnL;
  std::optional<double> unrealizedPnL;
  std::optional<double> realizedPnL;
  bool operator==(const PnL&) const = default;
};

struct Execution {
  int reqId = -1;
  int orderId = 0;
  Contract contract;
  std::string execId;
  std::string time;
  std::string acctNumber;
  std::string exchange;
  std::string side;
  Decimal shares;
  double price = 0.0;
  std::int64_t permId = 0;
  int clientId = 0;
  int liquidation = 0;
  Decimal cumQty;
  double avgPrice = 0.0;
  std::string orderRef;
  std::string evRule;
  std::optional<double> evMultiplier;
  std::string modelCode;
  int lastLiquidity = 0;
  bool operator==(const Execution&) const = default;
};

struct ExecDetailsEnd {
  int reqId = 0;
  bool operator==(const ExecDetailsEnd&) const = default;
};

struct CommissionReport {
  std::string execId;
  double commission = 0.0;
  std::string currency;
  std::optional<double> realizedPNL;
  std::optional<double> yield;
  int yieldRedemptionDate = 0;
  bool operator==(const CommissionReport&) const = default;
};

struct ContractDetails {
  Contract contract;
  std::string marketName;
  double minTick = 0.0;
  std::string orderTypes;
  std::string validExchanges;
  int priceMagnifier = 0;
  int underConId = 0;
  std::string longName;  // the instrument's name; \uXXXX escapes decoded
  std::string contractMonth;
  std::string industry;
  std::string category;
  std::string subcategory;
  std::string timeZoneId;
  std::string tradingHours;  // "YYYYMMDD:HHMM-YYYYMMDD:HHMM;..." entries joined by ';'
  std::string liquidHours;
  std::string evRule;
  double evMultiplier = 0.0;
  std::vector<TagValue> secIdList;
  int aggGroup = 0;
  std::string underSymbol;
  std::string underSecType;
  std::string marketRuleIds;
  std::string realExpirationDate;
  std::string lastTradeTime;
  std::string stockType;
  Decimal minSize;
  Decimal sizeIncrement;
  Decimal suggestedSizeIncrement;
  bool operator==(const ContractDetails&) const = default;
};

struct ContractData {
  int reqId = 0;
  ContractDetails details;
  bool operator==(const ContractData&) const = default;
};

struct ContractDataEnd {
  int reqId = 0;
  bool operator==(const ContractDataEnd&) const = default;
};

struct ContractDescription {
  Contract contract;  // conId, symbol, secType, primaryExchange, currency, description, issuerId
  std::vector<std::string> derivativeSecTypes;
  bool operator==(const ContractDescription&) const = default;
};

struct SymbolSamples {
  int reqId = 0;
  std::vector<ContractDescription> descriptions;
  bool operator==(const SymbolSamples&) const = default;
};

struct OrderBound {
  std::int64_t permId = 0;
  int clientId = 0;
  int orderId = 0;
  bool operator==(const OrderBound&) const = default;
};

// A message whose id this client does not read; skipped.
struct UnknownMessage {
  int msgId = 0;
  bool operator==(const UnknownMessage&) const = default;
};

using Inbound =
    std::variant<ErrorMessage, OrderStatus, OpenOrder, OpenOrderEnd, NextValidId, ManagedAccounts,
                 CurrentTime, AccountSummaryItem, AccountSummaryEnd, Position, PositionEnd, PnL,
                 Execution, ExecDetailsEnd, CommissionReport, ContractData, ContractDataEnd,
                 SymbolSamples, OrderBound, UnknownMessage>;

}  // namespace tws
