// The DXtrade push channel's wire layer: Atmosphere frames in, decoded push messages and broker
// events out. Everything here is pure apart from the diagnostic lines on standard error and the
// wall clock that short-locate records fall back on (replaceable for tests).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

// broker.hpp brings the shared records of core/src/types.hpp (a plain "types.hpp" here would
// name this file).
#include "broker.hpp"
#include "json.hpp"

namespace halcyx::dxtrade {

// ---- Wire records of the account, settings and routing bodies ----

// One account as the server lists it; into_normalized turns it into the shared Account.
struct DxTradeAccount {
  json::Value id;  // a string or a number in practice
  std::optional<std::string> accountCode;
  std::optional<bool> paperMoney;
  std::optional<std::string> cashType;
  std::optional<std::vector<std::string>> tradeAssetTypes;
  std::optional<std::string> currency;
  friend bool operator==(const DxTradeAccount&, const DxTradeAccount&) = default;
};

struct AccountsBody {
  std::optional<DxTradeAccount> currentAccount;
  std::vector<DxTradeAccount> availableAccounts;
  friend bool operator==(const AccountsBody&, const AccountsBody&) = default;
};

struct AccountMetricsBody {
  std::optional<AccountMetrics> allMetrics;
};

struct UserSettingsBody {
  std::map<std::string, std::string> settings;
};

// Account id -> (asset class such as "STOCK" -> route name).
struct DefaultRoutesBody {
  std::map<std::string, std::map<std::string, std::string>> defaultRoutes;
};

// ---- Market data wire records ----

struct QuoteWire {
  std::optional<std::string> symbol;
  std::optional<double> bid;
  std::optional<double> ask;
  std::optional<double> markPrice;
  std::optional<std::int64_t> date;  // epoch ms
};

struct TradeWire {
  std::optional<std::string> symbol;
  std::optional<double> last;
  std::optional<std::int64_t> volume;
  std::optional<std::int64_t> quantity;
  std::optional<std::int64_t> time;  // epoch ms
  std::optional<std::int64_t> lastDirection;
};

struct SummaryWire {
  std::optional<std::string> symbol;
  std::optional<double> dayHigh;
  std::optional<double> dayLow;
  std::optional<double> dayOpen;
  std::optional<double> dayClosePrice;
  std::optional<double> prevDayClose;
  std::optional<std::int64_t> openInterest;
  std::optional<std::int64_t> quantity;
};

struct LadderExchangeWire {
  std::string exchangeCode;
  std::int64_t size = 0;
  friend bool operator==(const LadderExchangeWire&, const LadderExchangeWire&) = default;
};

struct LadderLevelWire {
  double price = 0.0;
  std::int64_t size = 0;
  std::vector<LadderExchangeWire> marketMakerTOs;
  friend bool operator==(const LadderLevelWire&, const LadderLevelWire&) = default;
};

struct LadderSymbolWire {
  std::string symbol;
  std::string modelFilter;  // only "ORDER" books become depth updates
  friend bool operator==(const LadderSymbolWire&, const LadderSymbolWire&) = default;
};

// One order book of a LADDER message.
struct LadderBookWire {
  LadderSymbolWire orderBookSymbol;
  std::vector<LadderLevelWire> bids;
  std::vector<LadderLevelWire> asks;
  friend bool operator==(const LadderBookWire&, const LadderBookWire&) = default;
};

struct TimeAndSaleEntryWire {
  std::int64_t time = 0;  // epoch ms
  std::optional<std::string> exchangeCode;
  double price = 0.0;
  std::int64_t size = 0;
  std::optional<std::string> type;
  friend bool operator==(const TimeAndSaleEntryWire&, const TimeAndSaleEntryWire&) = default;
};

// The prints of one symbol in a TIME_AND_SALE message.
struct TimeAndSaleSymbolWire {
  std::string symbol;
  std::vector<TimeAndSaleEntryWire> list;
  friend bool operator==(const TimeAndSaleSymbolWire&, const TimeAndSaleSymbolWire&) = default;
};

// ---- Short-locate wire records ----

struct ShortLocateDestinationsBody {
  std::vector<std::string> destinationCodes;
};

// One element of a SHORT_LOCATE_ORDER body: a complete order record of the locate desk.
struct ShortLocateOrderWire {
  std::int64_t orderId = 0;
  std::string accountId;
  std::string accountCode;
  std::int64_t createdTime = 0;  // epoch ms, 0 when unknown
  std::string state;
  std::string symbol;
  std::int64_t requestedQuantity = 0;
  std::int64_t offerQuantity = 0;
  std::int64_t filledQuantity = 0;
  double offerPrice = 0.0;
  double fillPrice = 0.0;
  double totalPrice = 0.0;
  std::string provider;
  std::int64_t expiresIn = 0;  // epoch ms, 0 when none
  std::optional<std::string> rejectReason;
};

// The partial record of SHORT_LOCATE_UPDATE, _QUOTE, _STATUS and _REQUEST.
struct ShortLocateUpdateBody {
  std::optional<std::string> id;
  std::optional<std::string> requestId;
  std::optional<std::string> symbol;
  std::optional<std::int64_t> requestedQuantity;
  std::optional<std::int64_t> quantity;
  std::optional<std::string> destination;
  std::optional<std::string> status;
  std::optional<std::int64_t> availableQuantity;
  std::optional<double> rate;
  std::optional<double> ratePerShare;
  std::optional<double> totalCost;
  std::optional<std::string> expiresAt;
  std::optional<std::int64_t> expirationTime;  // epoch ms
  std::optional<std::int64_t> createdTime;     // epoch ms
  std::optional<std::string> message;
};

// ---- Decoded push messages ----

namespace msg {
struct Accounts {
  AccountsBody body;
  friend bool operator==(const Accounts&, const Accounts&) = default;
};
struct AccountSwitched {
  std::string accountId;
  friend bool operator==(const AccountSwitched&, const AccountSwitched&) = default;
};
struct AccountMetrics {
  halcyx::AccountMetrics metrics;
  std::string accountId;
  friend bool operator==(const AccountMetrics&, const AccountMetrics&) = default;
};
struct Orders {
  std::string accountId;
  std::vector<Order> orders;  // completed (account, instrument, side, tif, times)
  friend bool operator==(const Orders&, const Orders&) = default;
};
struct Positions {
  std::string accountId;
  std::vector<Position> positions;
  friend bool operator==(const Positions&, const Positions&) = default;
};
struct Instruments {
  std::vector<Instrument> instruments;
  friend bool operator==(const Instruments&, const Instruments&) = default;
};
struct Quotes {
  std::vector<PriceQuote> quotes;
  friend bool operator==(const Quotes&, const Quotes&) = default;
};
struct Trades {
  std::vector<PriceQuote> quotes;
  friend bool operator==(const Trades&, const Trades&) = default;
};
// Always empty: summaries are validated, never used.
struct Summary {
  std::vector<PriceQuote> quotes;
  friend bool operator==(const Summary&, const Summary&) = default;
};
struct ShortLocateDestinations {
  std::vector<std::string> destinations;
  friend bool operator==(const ShortLocateDestinations&, const ShortLocateDestinations&) = default;
};
struct ShortLocateUpdate {
  ShortLocateRequest request;
  friend bool operator==(const ShortLocateUpdate&, const ShortLocateUpdate&) = default;
};
struct ShortLocateOrders {
  std::vector<ShortLocateRequest> requests;
  friend bool operator==(const ShortLocateOrders&, const ShortLocateOrders&) = default;
};
struct DefaultRoutes {
  std::map<std::string, std::map<std::string, std::string>> routes;
  friend bool operator==(const DefaultRoutes&, const DefaultRoutes&) = default;
};
struct UserSettings {
  std::map<std::string, std::string> settings;
  friend bool operator==(const UserSettings&, const UserSettings&) = default;
};
struct Ladder {
  std::vector<LadderBookWire> books;
  friend bool operator==(const Ladder&, const Ladder&) = default;
};
struct TimeAndSale {
  std::vector<TimeAndSaleSymbolWire> symbols;
  friend bool operator==(const TimeAndSale&, const TimeAndSale&) = default;
};
struct OrderRejected {
  std::string code;
  std::string symbol;
  std::string reason;
  friend bool operator==(const OrderRejected&, const OrderRejected&) = default;
};
// Any other push type, and every message whose body could not be read.
struct Unknown {
  std::string type;
  json::Value body;
  friend bool operator==(const Unknown&, const Unknown&) = default;
};
}  // namespace msg

// One decoded push message; the index follows the server's kinds in a fixed order.
using DxTradeMessage =
    std::variant<msg::Accounts, msg::AccountSwitched, msg::AccountMetrics, msg::Orders,
                 msg::Positions, msg::Instruments, msg::Quotes, msg::Trades, msg::Summary,
                 msg::ShortLocateDestinations, msg::ShortLocateUpdate, msg::ShortLocateOrders,
                 msg::DefaultRoutes, msg::UserSettings, msg::Ladder, msg::TimeAndSale,
                 msg::OrderRejected, msg::Unknown>;

// One push message as the server wraps it. The members view the parsed document: they stay
// valid until the thread's parser (json::thread_parser) parses again, so an envelope is
// decoded with into_message before the next frame part is parsed.
struct WsEnvelope {
  std::string_view type;
  json::Element accountId;  // a null element when absent
  json::Element body;       // a null element when absent
};

// Reads an envelope from a parsed push message (object or array form).
[[nodiscard]] json::ReadResult<WsEnvelope> read_envelope(json::Element message);

// What one text frame of the push channel holds.
struct AtmosphereFrame {
  std::optional<std::string> trackingId;  // the Atmosphere tracking id, when the frame has one
  std::vector<DxTradeMessage> messages;   // in frame order
};

// Decodes one text frame of the push channel into its tracking id and messages. Never fails:
// unreadable parts are dropped and unreadable bodies become msg::Unknown, with debug traces.
// Messages are taken by their "<length>|" prefix (UTF-16 units) when it is right, so a "|"
// inside a message or several messages back to back lose nothing. Uses the thread's parser.
[[nodiscard]] AtmosphereFrame parse_atmosphere_frame(std::string_view frame);

// Decodes the body of an envelope by its push type. Never fails (msg::Unknown instead).
[[nodiscard]] DxTradeMessage into_message(const WsEnvelope& envelope);

// Writes a JSON value as plain text: null as "", a string without quotes, a number in JSON
// notation, anything else as compact JSON (object members in ascending key order).
[[nodiscard]] std::string value_to_string(const json::Value& value);
[[nodiscard]] std::string value_to_string(json::Element value);

// Turns a decoded message into the broker events it stands for, in order (possibly none).
[[nodiscard]] std::vector<BrokerEvent> into_broker_events(DxTradeMessage message);

// Turns the server's account record into the shared Account.
[[nodiscard]] Account into_normalized(DxTradeAccount account);

// The wall clock (epoch ms) that short-locate records use when the server gave no time.
[[nodiscard]] std::int64_t now_epoch_ms();
// Test seam: fixes the clock at a time (nullopt returns to the system clock).
void set_clock_override(std::optional<std::int64_t> epoch_ms);

}  // namespace halcyx::dxtrade

namespace halcyx::json {
#define HALCYX_DX_READER(T)                        \
  template <>                                      \
  struct Reader<T> {                               \
    static ReadStatus read(T& out, Element value); \
  };
HALCYX_DX_READER(dxtrade::DxTradeAccount)
HALCYX_DX_READER(dxtrade::AccountsBody)
HALCYX_DX_READER(dxtrade::AccountMetricsBody)
HALCYX_DX_READER(dxtrade::UserSettingsBody)
HALCYX_DX_READER(dxtrade::DefaultRoutesBody)
HALCYX_DX_READER(dxtrade::QuoteWire)
HALCYX_DX_READER(dxtrade::TradeWire)
HALCYX_DX_READER(dxtrade::SummaryWire)
HALCYX_DX_READER(dxtrade::LadderExchangeWire)
HALCYX_DX_READER(dxtrade::LadderLevelWire)
HALCYX_DX_READER(dxtrade::LadderSymbolWire)
HALCYX_DX_READER(dxtrade::LadderBookWire)
HALCYX_DX_READER(dxtrade::TimeAndSaleEntryWire)
HALCYX_DX_READER(dxtrade::TimeAndSaleSymbolWire)
HALCYX_DX_READER(dxtrade::ShortLocateDestinationsBody)
HALCYX_DX_READER(dxtrade::ShortLocateOrderWire)
HALCYX_DX_READER(dxtrade::ShortLocateUpdateBody)
#undef HALCYX_DX_READER
}  // namespace halcyx::json
