/*
 * Serializes simulated market and account data as DXtrade push messages. Each builder turns a
 * batch into a JSON array body with nlohmann::json, and message wraps it in a type/body/accountId
 * envelope for fake::push_message. The market-data builders return an empty string for an empty
 * batch. order_json returns one order as JSON text, which orders_message joins into the ORDERS
 * push without parsing it again.
 */
#include "dx_frames.hpp"

#include <cmath>
#include <map>

#include <nlohmann/json.hpp>

#include "push_frames.hpp"

namespace halcyx::dxsim {
namespace {

using Json = nlohmann::json;
using namespace sim::market;

// The server sends sizes and volumes as integers.
std::int64_t whole(double value) { return std::llround(value); }

// accountId appears only when an account is given, so market-data pushes carry none.
std::string message(std::string_view type, const Json& body, std::string_view account = {}) {
  Json envelope = {{"type", type}, {"body", body}};
  if (!account.empty()) envelope["accountId"] = account;
  return fake::push_message(envelope.dump());
}

Json levels(const std::vector<Level>& side) {
  Json out = Json::array();
  for (const Level& level : side) {
    Json makers = Json::array();
    // A level with no market maker gets an empty marketMakerTOs array; otherwise one entry
    // repeating the level's size.
    if (!level.marketMaker.empty()) {
      makers.push_back({{"exchangeCode", level.marketMaker}, {"size", whole(level.size)}});
    }
    out.push_back(
        {{"price", level.price}, {"size", whole(level.size)}, {"marketMakerTOs", makers}});
  }
  return out;
}

// Negative quantities are short: TSLA at -20 gives "TSLA-S"; zero counts as long.
std::string position_code(const Position& p) { return p.symbol + (p.quantity < 0 ? "-S" : "-L"); }

}  // namespace

std::string quote_message(const std::vector<Quote>& quotes) {
  if (quotes.empty()) return {};
  Json body = Json::array();
  for (const Quote& q : quotes) {
    // markPrice is filled from the last trade price.
    body.push_back({{"symbol", q.symbol},
                    {"bid", q.bid},
                    {"ask", q.ask},
                    {"bidSize", whole(q.bidSize)},
                    {"askSize", whole(q.askSize)},
                    {"markPrice", q.last},
                    {"date", q.time.count()}});
  }
  return message("QUOTE", body);
}

std::string trade_message(const std::vector<Quote>& quotes) {
  if (quotes.empty()) return {};
  Json body = Json::array();
  for (const Quote& q : quotes) {
    body.push_back({{"symbol", q.symbol},
                    {"last", q.last},
                    {"volume", whole(q.volume)},
                    {"quantity", whole(q.lastSize)},
                    {"time", q.time.count()}});
  }
  return message("TRADE", body);
}

std::string summary_message(const std::vector<Quote>& quotes) {
  if (quotes.empty()) return {};
  Json body = Json::array();
  for (const Quote& q : quotes) {
    body.push_back({{"symbol", q.symbol}, {"prevDayClose", q.prevClose}});
  }
  return message("SUMMARY", body);
}

std::string ladder_message(const std::vector<Book>& books) {
  if (books.empty()) return {};
  Json body = Json::array();
  for (const Book& b : books) {
    body.push_back({{"orderBookSymbol", {{"symbol", b.symbol}, {"modelFilter", "ORDER"}}},
                    {"bids", levels(b.bids)},
                    {"asks", levels(b.asks)}});
  }
  return message("LADDER", body);
}

std::string time_and_sale_message(const std::vector<Print>& prints) {
  if (prints.empty()) return {};
  Json body = Json::array();
  std::map<std::string, std::size_t> slot;
  // Groups prints by symbol in order of first appearance; `slot` maps a symbol to its index in
  // body. Prints AAPL, MSFT, AAPL give [AAPL with two entries, MSFT with one].
  for (const Print& p : prints) {
    auto [at, added] = slot.emplace(p.symbol, body.size());
    if (added) body.push_back({{"symbol", p.symbol}, {"list", Json::array()}});
    body[at->second]["list"].push_back({{"time", p.time.count()},
                                        {"exchangeCode", p.exchange},
                                        {"price", p.price},
                                        {"size", whole(p.size)},
                                        {"type", "TRADE"}});
  }
  return message("TIME_AND_SALE", body);
}

std::string_view dx_status(OrderStatus status) {
  switch (status) {
    case OrderStatus::working:
      return "WORKING";
    case OrderStatus::filled:
      return "COMPLETED";
    case OrderStatus::cancelled:
      return "CANCELED";
    case OrderStatus::rejected:
      return "REJECTED";
  }
  // Reached only for a value outside the listed statuses.
  return "WORKING";
}

std::string order_json(const Order& order, const OrderTerms& terms, std::int64_t now_ms) {
  const bool sell = order.side == Side::sell;
  // Only a working order has quantity left: working 100 with 30 filled gives 70, but a cancelled
  // one with 30 filled gives 0.
  const double remaining =
      order.status == OrderStatus::working ? order.quantity - order.filled_quantity : 0.0;
  // First of limit price, stop price, average fill price when something filled, else 0: a filled
  // market order at 415 shows 415, a cancelled 250 limit shows 250.
  const double price = order.limit_price.value_or(
      order.stop_price.value_or(order.filled_quantity > 0 ? order.average_fill_price : 0.0));
  // Every type but stop is written as to_string gives it.
  const std::string type =
      order.type == OrderType::stop ? "STOP" : std::string(to_string(order.type));
  Json leg = {{"instrument", order.symbol},
              {"positionEffect", terms.position_effect},
              {"price", price},
              {"legRatio", 1},
              {"quantity", order.quantity},
              {"filledQuantity", order.filled_quantity},
              {"remainingQuantity", remaining}};
  // Top-level quantity is negative for a sell (sell 20 gives -20) while the leg keeps it positive.
  // orderCode uses the same "DEMO-" form as rejection_message's orderKey.
  Json out = {{"orderId", order.id},
              {"orderCode", "DEMO-" + std::to_string(order.id)},
              {"orderChainId", std::to_string(order.id)},
              {"type", type},
              {"side", sell ? "SELL" : "BUY"},
              {"status", dx_status(order.status)},
              {"finalStatus", order.status != OrderStatus::working},
              {"legCount", 1},
              {"timeInForce", terms.time_in_force},
              {"quantity", sell ? -order.quantity : order.quantity},
              {"filledQuantity", order.filled_quantity},
              {"remainingQuantity", remaining},
              {"instruments", {{order.symbol, 1}}},
              {"createdTime", order.created.count()},
              {"modifiedTime", now_ms}};
  // Only a limit price gets its own field; a stop price appears only as the leg price.
  if (order.limit_price) out["limitPrice"] = *order.limit_price;
  // Fill fields are added only after a fill, to the leg and to the order.
  if (order.filled_quantity > 0) {
    leg["averagePrice"] = order.average_fill_price;
    out["averagePrice"] = order.average_fill_price;
    out["lastFillTime"] = order.updated.count();
  }
  if (!order.reason.empty()) out["rejectReason"] = order.reason;
  out["legs"] = Json::array({leg});
  return out.dump();
}

// Joins already-serialized orders by hand; a comma goes before every order but the first, since
// body is longer than "[" only after one was added.
std::string orders_message(std::string_view account, const std::vector<std::string>& orders) {
  std::string body = "[";
  for (const auto& order : orders) {
    if (body.size() > 1) body += ',';
    body += order;
  }
  body += ']';
  return fake::push_envelope("ORDERS", body, account);
}

std::string positions_message(std::string_view account, const std::vector<Position>& positions) {
  Json body = Json::array();
  for (const Position& p : positions) {
    // cost is quantity times average price, so shorts have negative cost.
    body.push_back(
        {{"uid", "pos-" + p.symbol},
         {"accountId", account},
         {"positionKey", {{"instrumentId", p.symbol}, {"positionCode", position_code(p)}}},
         {"symbol", p.symbol},
         {"quantity", p.quantity},
         {"cost", p.quantity * p.average_price},
         {"costBasis", p.average_price}});
  }
  return message("POSITIONS", body, account);
}

std::string metrics_message(std::string_view account, const DxMetrics& m) {
  // Rounds to cents, for example 1234.567 to 1234.57.
  const auto cents = [](double v) { return std::round(v * 100) / 100; };
  return message("ACCOUNT_METRICS",
                 {{"allMetrics",
                   {{"equity", cents(m.equity)},
                    {"cashWithoutLoan", cents(m.cashWithoutLoan)},
                    {"availableFunds", cents(m.availableFunds)},
                    {"openPl", cents(m.openPl)},
                    {"initialMargin", cents(m.initialMargin)},
                    {"maintenanceMargin", cents(m.maintenanceMargin)},
                    {"dayClosedPl", cents(m.dayClosedPl)}}}},
                 account);
}

std::string rejection_message(std::string_view account, std::string_view symbol,
                              std::int64_t order_id, std::string_view reason) {
  // The body is a one-element array holding a TRADE_LOG entry whose orderKey is "DEMO-" and the
  // order id.
  return message("MESSAGE",
                 Json::array({{{"messageCategory", "TRADE_LOG"},
                               {"parametersTO",
                                {{"orderStatus", "REJECTED"},
                                 {"rejectReason", reason},
                                 {"symbol", symbol},
                                 {"orderKey", "DEMO-" + std::to_string(order_id)}}}}}),
                 account);
}

}  // namespace halcyx::dxsim
