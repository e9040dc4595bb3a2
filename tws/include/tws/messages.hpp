// Records of the TWS API socket protocol at server version 176: what the gateway sends and what
// requests carry. Plain values; optional numbers are absent when the gateway sent "unset".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace tws {

// Decimal quantities stay text ("100", "0.5", "-2"); an unset decimal is the empty text.
using Decimal = std::string;

using TagValue = std::pair<std::string, std::string>;

struct ComboLeg {
  std::int64_t conId = 0;
  std::int64_t ratio = 0;
  std::string action;
  std::string exchange;
  std::int64_t openClose = 0;
  std::int64_t shortSaleSlot = 0;
  std::string designatedLocation;
  std::int64_t exemptCode = -1;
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
  std::string comboLegsDescrip;
  std::vector<ComboLeg> comboLegs;
};

// The order fields this client sends and reads. Fields not listed go out with the vendor
// defaults (empty, 0, -1 for the exempt code).
struct Order {
  std::int64_t orderId = 0;
  std::int64_t clientId = 0;
  std::int64_t permId = 0;
  std::string action;  // BUY, SELL, SSHORT
  Decimal totalQuantity;
  std::string orderType;  // MKT, LMT, STP, STP LMT, TRAIL, ...
  std::optional<double> lmtPrice;
  std::optional<double> auxPrice;
  std::string tif;  // DAY, GTC, IOC, GTD, OPG, FOK, DTC
  std::string ocaGroup;
  std::string account;
  std::string openClose;
  std::int64_t origin = 0;
  std::string orderRef;
  bool transmit = true;
  std::int64_t parentId = 0;
  bool outsideRth = false;
  bool hidden = false;
  std::string goodAfterTime;
  std::string goodTillDate;
  std::string modelCode;
  std::optional<double> trailStopPrice;
  std::optional<double> trailingPercent;
  std::string algoStrategy;
  std::vector<TagValue> algoParams;
  bool whatIf = false;
  std::optional<double> cashQty;
};

struct OrderState {
  std::string status;  // PreSubmitted, Submitted, Filled, Cancelled, Inactive, ...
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
};

// Notice sent by the gateway as message 4: an error tied to a request or an order (id), or a
// notice of the connection (id -1).
struct Notice {
  std::int64_t id = -1;
  int code = 0;
  std::string message;
  std::string advancedOrderRejectJson;
};

// True for codes that only inform (farm notices 2100-2169, delayed data 10167): they never end
// a request.
[[nodiscard]] bool is_informational(int code);

struct ManagedAccounts {
  std::vector<std::string> accounts;
};
struct NextValidId {
  std::int64_t orderId = 0;
};
struct CurrentTime {
  std::int64_t epochSeconds = 0;
};

struct AccountSummaryItem {
  std::int64_t reqId = 0;
  std::string account;
  std::string tag;
  std::string value;
  std::string currency;
};
struct AccountSummaryEnd {
  std::int64_t reqId = 0;
};

struct Position {
  std::string account;
  Contract contract;
  Decimal position;
  std::optional<double> avgCost;
};
struct PositionEnd {};

struct Pnl {
  std::int64_t reqId = 0;
  std::optional<double> dailyPnL;
  std::optional<double> unrealizedPnL;
  std::optional<double> realizedPnL;
};

struct OpenOrder {
  Contract contract;
  Order order;
  OrderState state;
};

struct OrderStatus {
  std::int64_t orderId = 0;
  std::string status;
  Decimal filled;
  Decimal remaining;
  std::optional<double> avgFillPrice;
  std::int64_t permId = 0;
  std::int64_t parentId = 0;
  std::optional<double> lastFillPrice;
  std::int64_t clientId = 0;
  std::string whyHeld;
  std::optional<double> mktCapPrice;
};
struct OpenOrderEnd {};

struct ContractDetails {
  std::int64_t reqId = 0;
  Contract contract;
  std::string marketName;
  std::optional<double> minTick;
  std::string orderTypes;
  std::string validExchanges;
  std::int64_t priceMagnifier = 0;
  std::int64_t underConId = 0;
  std::string longName;
  std::string contractMonth;
  std::string industry;
  std::string category;
  std::string subcategory;
  std::string timeZoneId;
  std::string tradingHours;
  std::string liquidHours;
  std::string evRule;
  std::optional<double> evMultiplier;
  std::vector<TagValue> secIdList;
  std::int64_t aggGroup = 0;
  std::string underSymbol;
  std::string underSecType;
  std::string marketRuleIds;
  std::string realExpirationDate;
  std::string lastTradeTime;
  std::string stockType;
  Decimal minSize;
  Decimal sizeIncrement;
  Decimal suggestedSizeIncrement;
};
struct ContractDetailsEnd {
  std::int64_t reqId = 0;
};

struct ContractDescription {
  Contract contract;  // conId, symbol, secType, primaryExchange, currency, issuerId
  std::vector<std::string> derivativeSecTypes;
  std::string description;
};
struct SymbolSamples {
  std::int64_t reqId = 0;
  std::vector<ContractDescription> descriptions;
};

struct Execution {
  std::int64_t reqId = -1;
  std::int64_t orderId = 0;
  Contract contract;
  std::string execId;
  std::string time;
  std::string acctNumber;
  std::string exchange;
  std::string side;  // BOT, SLD
  Decimal shares;
  std::optional<double> price;
  std::int64_t permId = 0;
  std::int64_t clientId = 0;
  std::int64_t liquidation = 0;
  Decimal cumQty;
  std::optional<double> avgPrice;
  std::string orderRef;
  std::string evRule;
  std::optional<double> evMultiplier;
  std::string modelCode;
  std::int64_t lastLiquidity = 0;
};
struct ExecutionEnd {
  std::int64_t reqId = 0;
};

struct CommissionReport {
  std::string execId;
  std::optional<double> commission;
  std::string currency;
  std::optional<double> realizedPNL;
  std::optional<double> yield;
  std::int64_t yieldRedemptionDate = 0;
};

// Market data (reqMktData, reqMktDepth, reqTickByTickData replies). reqId is the request's id.

// Tick type ids of the ticks a quote board reads; delayed data uses the delayed ids.
namespace tick {
inline constexpr int kBidSize = 0;
inline constexpr int kBid = 1;
inline constexpr int kAsk = 2;
inline constexpr int kAskSize = 3;
inline constexpr int kLast = 4;
inline constexpr int kLastSize = 5;
inline constexpr int kHigh = 6;
inline constexpr int kLow = 7;
inline constexpr int kVolume = 8;
inline constexpr int kClose = 9;
inline constexpr int kOpen = 14;
inline constexpr int kLastTimestamp = 45;
inline constexpr int kDelayedBid = 66;
inline constexpr int kDelayedAsk = 67;
inline constexpr int kDelayedLast = 68;
inline constexpr int kDelayedBidSize = 69;
inline constexpr int kDelayedAskSize = 70;
inline constexpr int kDelayedLastSize = 71;
inline constexpr int kDelayedHigh = 72;
inline constexpr int kDelayedLow = 73;
inline constexpr int kDelayedVolume = 74;
inline constexpr int kDelayedClose = 75;
inline constexpr int kDelayedOpen = 76;
inline constexpr int kDelayedLastTimestamp = 88;
}  // namespace tick

// The data type the gateway actually delivers for a reqMktData: 1 live, 2 frozen, 3 delayed,
// 4 delayed-frozen.
struct MarketDataType {
  std::int64_t reqId = 0;
  int marketDataType = 0;
};

// A price tick; size is the size that goes with it ("0" for price-only ticks). attrMask bits:
// 1 canAutoExecute, 2 pastLimit, 4 preOpen. A price of -1 with size 0 means no value now.
struct TickPrice {
  std::int64_t reqId = 0;
  int tickType = 0;
  double price = 0;
  Decimal size;
  int attrMask = 0;
};
struct TickSize {
  std::int64_t reqId = 0;
  int tickType = 0;
  Decimal size;
};
struct TickString {
  std::int64_t reqId = 0;
  int tickType = 0;
  std::string value;
};
struct TickGeneric {
  std::int64_t reqId = 0;
  int tickType = 0;
  double value = 0;
};
struct TickReqParams {
  std::int64_t reqId = 0;
  double minTick = 0;
  std::string bboExchange;
  std::int64_t snapshotPermissions = 0;
};
struct TickSnapshotEnd {
  std::int64_t reqId = 0;
};

namespace depth {
inline constexpr int kInsert = 0;
inline constexpr int kUpdate = 1;
inline constexpr int kDelete = 2;
inline constexpr int kAsk = 0;
inline constexpr int kBid = 1;
}  // namespace depth

// One book edit: updateMktDepth (12, no market maker) or updateMktDepthL2 (13). position is the
// row index on that side (0 = best), operation 0 insert / 1 update / 2 delete, side 0 ask / 1 bid.
struct MarketDepth {
  std::int64_t reqId = 0;
  int position = 0;
  std::string marketMaker;  // L2 only: the MPID, or the exchange with smart depth
  int operation = 0;
  int side = 0;
  double price = 0;
  Decimal size;
  bool isSmartDepth = false;  // L2 only
  bool level2 = false;        // true when it came as updateMktDepthL2
};

namespace tbt {
inline constexpr int kLast = 1;
inline constexpr int kAllLast = 2;
inline constexpr int kBidAsk = 3;
inline constexpr int kMidPoint = 4;
}  // namespace tbt

// A tick-by-tick tick. Last/AllLast (1, 2) fill price, size, attrMask (1 pastLimit,
// 2 unreported), exchange and specialConditions; BidAsk (3) fills bid/ask prices and sizes and
// attrMask (1 bidPastLow, 2 askPastHigh); MidPoint (4) fills midPoint. time is epoch seconds.
struct TickByTick {
  std::int64_t reqId = 0;
  int tickType = 0;
  std::int64_t time = 0;
  double price = 0;
  Decimal size;
  int attrMask = 0;
  std::string exchange;
  std::string specialConditions;
  double bidPrice = 0;
  double askPrice = 0;
  Decimal bidSize;
  Decimal askSize;
  double midPoint = 0;
};

// A message with an id this client does not read; skipped by the client.
struct UnknownMessage {
  int msgId = 0;
};

// Everything the gateway sends after the handshake, decoded.
using Inbound = std::variant<Notice, ManagedAccounts, NextValidId, CurrentTime, AccountSummaryItem,
                             AccountSummaryEnd, Position, PositionEnd, Pnl, OpenOrder, OrderStatus,
                             OpenOrderEnd, ContractDetails, ContractDetailsEnd, SymbolSamples,
                             Execution, ExecutionEnd, CommissionReport, MarketDataType, TickPrice,
                             TickSize, TickString, TickGeneric, TickReqParams, TickSnapshotEnd,
                             MarketDepth, TickByTick, UnknownMessage>;

// End of the initial answer of a sequence (account summary, positions, open orders, contract
// details).
struct End {};

// What the sequences and subscriptions of the client deliver. A Notice that ends a sequence is
// its last item.
using AccountSummaryEvent = std::variant<AccountSummaryItem, End, Notice>;
using PositionEvent = std::variant<Position, End, Notice>;
using OpenOrdersEvent = std::variant<OpenOrder, OrderStatus, End, Notice>;
using OrderUpdate = std::variant<OrderStatus, OpenOrder, Execution, CommissionReport, Notice>;
using PnlEvent = std::variant<Pnl, Notice>;
using CancelEvent = std::variant<OrderStatus, Notice>;

}  // namespace tws
