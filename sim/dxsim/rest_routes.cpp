#include "rest_routes.hpp"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "demo_account.hpp"
#include "push_frames.hpp"

namespace halcyx::dxsim {
namespace {

using fake::FakeDxTradeServer;
using fake::FakeReply;
using fake::RecordedRequest;
using Json = nlohmann::json;

struct DemoInstrument {
  const char* id;
  const char* symbol;
  const char* description;
  const char* type;
  const char* exchange;
  double price;
};

constexpr DemoInstrument kInstruments[] = {
    {"1001", "AAPL", "Apple Inc.", "STOCK", "NASDAQ", 189.5},
    {"1002", "MSFT", "Microsoft Corporation", "STOCK", "NASDAQ", 415.0},
    {"1003", "NVDA", "NVIDIA Corporation", "STOCK", "NASDAQ", 121.0},
    {"1004", "TSLA", "Tesla, Inc.", "STOCK", "NASDAQ", 245.0},
    {"1005", "SPY", "SPDR S&P 500 ETF Trust", "ETF", "NYSE Arca", 512.3},
    {"1006", "QQQ", "Invesco QQQ Trust", "ETF", "NASDAQ", 441.2},
};

const DemoInstrument* find_instrument(std::string_view symbol) {
  for (const auto& i : kInstruments) {
    if (symbol == i.symbol) return &i;
  }
  return nullptr;
}

std::int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string upper(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return text;
}

// Decodes a raw query value (%XX and "+").
std::string decode(std::string_view raw) {
  std::string out;
  for (std::size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] == '+') {
      out += ' ';
    } else if (raw[i] == '%' && i + 2 < raw.size() &&
               std::isxdigit(static_cast<unsigned char>(raw[i + 1])) &&
               std::isxdigit(static_cast<unsigned char>(raw[i + 2]))) {
      out += static_cast<char>(std::stoi(std::string(raw.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      out += raw[i];
    }
  }
  return out;
}

std::string param(const RecordedRequest& request, std::string_view name) {
  return decode(request.query_param(name).value_or(""));
}

std::string message(std::string_view type, const Json& body, std::string_view account = {}) {
  Json envelope = {{"type", type}, {"body", body}};
  if (!account.empty()) envelope["accountId"] = account;
  return fake::push_message(envelope.dump());
}

struct DemoOrder {
  std::int64_t id = 0;
  std::string account;
  std::string symbol;
  std::string type;
  std::string status;
  std::string tif;
  std::string position_effect;
  double quantity = 0;  // signed: negative sells
  double price = 0;
  std::int64_t created = 0;

  [[nodiscard]] Json to_json() const {
    const double size = std::fabs(quantity);
    const bool filled = status == "COMPLETED";
    Json leg = {{"instrument", symbol},
                {"positionEffect", position_effect},
                {"price", price},
                {"legRatio", 1},
                {"quantity", size},
                {"filledQuantity", filled ? size : 0.0},
                {"remainingQuantity", filled ? 0.0 : size}};
    if (filled) leg["averagePrice"] = price;
    return {{"orderId", id},
            {"orderCode", "DEMO-" + std::to_string(id)},
            {"orderChainId", std::to_string(id)},
            {"type", type},
            {"status", status},
            {"finalStatus", status != "WORKING"},
            {"legCount", 1},
            {"timeInForce", tif},
            {"quantity", quantity},
            {"instruments", {{symbol, 1}}},
            {"legs", Json::array({leg})},
            {"createdTime", created},
            {"modifiedTime", now_ms()}};
  }
};

// Every order of the session, by account. Starts with the demo account's history of the day
// and its two working orders.
class Book {
 public:
  Book() {
    const std::int64_t t = now_ms();
    const std::string a(kFirstAccount);
    orders_ = {
        {4901, a, "MSFT", "MARKET", "COMPLETED", "DAY", "OPENING", 50, 415.0, t - 5'400'000},
        {4902, a, "TSLA", "LIMIT", "CANCELED", "DAY", "OPENING", -20, 250.0, t - 4'800'000},
        {5001, a, "NVDA", "LIMIT", "WORKING", "DAY", "OPENING", 25, 120.5, t - 3'600'000},
        {5002, a, "AAPL", "STOP", "WORKING", "GTC", "CLOSING", -100, 180.0, t - 3'600'000},
    };
  }

  std::int64_t add(DemoOrder order) {
    std::lock_guard lock(mutex_);
    order.id = next_id_++;
    order.created = now_ms();
    orders_.push_back(order);
    return order.id;
  }

  // Marks a working order canceled; false when there is no such working order.
  bool cancel(std::string_view account, std::int64_t id) {
    std::lock_guard lock(mutex_);
    for (auto& o : orders_) {
      if (o.id == id && o.account == account && o.status == "WORKING") {
        o.status = "CANCELED";
        return true;
      }
    }
    return false;
  }

  // The account's working orders plus the order `changed`, as the ORDERS body.
  Json update(std::string_view account, std::int64_t changed) const {
    std::lock_guard lock(mutex_);
    Json list = Json::array();
    for (const auto& o : orders_) {
      if (o.account == account && (o.status == "WORKING" || o.id == changed)) {
        list.push_back(o.to_json());
      }
    }
    return list;
  }

  // Every order of every account, grouped by account.
  std::map<std::string, Json> history() const {
    std::lock_guard lock(mutex_);
    std::map<std::string, Json> out;
    for (const auto& o : orders_) {
      auto& list = out[o.account];
      if (list.is_null()) list = Json::array();
      list.push_back(o.to_json());
    }
    return out;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<DemoOrder> orders_;
  std::int64_t next_id_ = 7101;
};

Json rejection(const std::string& symbol, std::int64_t id, const std::string& reason) {
  return Json::array({{{"messageCategory", "TRADE_LOG"},
                       {"parametersTO",
                        {{"orderStatus", "REJECTED"},
                         {"rejectReason", reason},
                         {"symbol", symbol},
                         {"orderKey", "DEMO-" + std::to_string(id)}}}}});
}

std::optional<Json> parse(const std::string& body) {
  Json value = Json::parse(body, nullptr, false);
  if (value.is_discarded() || !value.is_object()) return std::nullopt;
  return value;
}

FakeReply place_order(FakeDxTradeServer& server, Book& book, const RecordedRequest& request) {
  const auto body = parse(request.body);
  if (!body || !body->contains("legs") || !(*body)["legs"].is_array() || (*body)["legs"].empty()) {
    return FakeReply::json(R"({"errorCode":"BAD_REQUEST","message":"order body not understood"})",
                           400);
  }
  const Json& leg = (*body)["legs"][0];
  DemoOrder order;
  order.account = body->value("accountId", "");
  order.symbol = leg.value("symbol", "");
  order.position_effect = leg.value("positionEffect", "OPENING");
  order.type = body->value("orderType", "MARKET");
  order.tif = body->value("timeInForce", "DAY");
  const Json quantity = body->value("quantity", Json());
  order.quantity = quantity.is_number() ? quantity.get<double>() : 0.0;
  const DemoInstrument* instrument = find_instrument(order.symbol);
  order.price =
      body->value("limitPrice", body->value("stopPrice", instrument ? instrument->price : 0.0));

  const bool reject = order.quantity == 0.0 || instrument == nullptr;
  order.status = reject ? "REJECTED" : order.type == "MARKET" ? "COMPLETED" : "WORKING";
  const std::int64_t id = book.add(order);
  (void)server.push(message("ORDERS", book.update(order.account, id), order.account));
  if (reject) {
    const std::string reason =
        instrument == nullptr ? "Unknown instrument" : "Order quantity must not be zero";
    (void)server.push(message("MESSAGE", rejection(order.symbol, id, reason), order.account));
  }
  return FakeReply::json(
      Json({{"orderId", id}, {"requestId", body->value("requestId", "")}}).dump());
}

FakeReply precheck(const RecordedRequest& request) {
  const auto body = parse(request.body);
  double cost = 0.0;
  if (body && body->contains("legs") && (*body)["legs"].is_array() && !(*body)["legs"].empty()) {
    const DemoInstrument* instrument = find_instrument((*body)["legs"][0].value("symbol", ""));
    const Json quantity = body->value("quantity", Json());
    const double size = quantity.is_number() ? std::fabs(quantity.get<double>()) : 0.0;
    cost = size * body->value("limitPrice", instrument ? instrument->price : 0.0);
  }
  return FakeReply::json(Json({{"resultingBP", 170000.5 - cost},
                               {"estimatedBPEffect", -cost},
                               {"metrics", {{"potentialDayTrader", false}}}})
                             .dump());
}

}  // namespace

void install_rest_routes(FakeDxTradeServer& server) {
  auto book = std::make_shared<Book>();

  server.set_route("POST", "/api/prospectiveMetrics/orders/single", precheck);
  server.set_route("POST", "/api/orders/single", [&server, book](const RecordedRequest& r) {
    return place_order(server, *book, r);
  });
  server.set_route("DELETE", "/api/orders/cancel", [&server, book](const RecordedRequest& r) {
    const std::string account = param(r, "accountId");
    std::int64_t id = 0;
    try {
      id = std::stoll(param(r, "orderChainId"));
    } catch (const std::exception&) {
      id = -1;
    }
    if (!book->cancel(account, id)) {
      return FakeReply::json(R"({"errorCode":"ORDER_NOT_FOUND"})", 404);
    }
    (void)server.push(message("ORDERS", book->update(account, id), account));
    return FakeReply::json(Json({{"orderChainId", std::to_string(id)}}).dump());
  });
  server.set_route("POST", "/api/positions/close", [&server, book](const RecordedRequest& r) {
    const auto body = parse(r.body);
    if (!body || !body->contains("positionKey")) {
      return FakeReply::json(R"({"errorCode":"BAD_REQUEST"})", 400);
    }
    const Json& key = (*body)["positionKey"];
    DemoOrder order;
    order.account = key.value("accountId", std::string(kFirstAccount));
    order.symbol = key.value("symbol", "");
    const DemoInstrument* instrument = find_instrument(order.symbol);
    if (instrument == nullptr) return FakeReply::json(R"({"errorCode":"POSITION_NOT_FOUND"})", 404);
    order.type = "MARKET";
    order.status = "COMPLETED";
    order.tif = "DAY";
    order.position_effect = "CLOSING";
    order.price = instrument->price;
    const std::int64_t id = book->add(order);
    (void)server.push(message("ORDERS", book->update(order.account, id), order.account));
    return FakeReply::json(
        Json({{"orderId", id}, {"requestId", body->value("requestId", "")}}).dump());
  });
  server.set_route("GET", "/api/suggest/multiasset", [](const RecordedRequest& r) {
    const std::string text = upper(param(r, "text"));
    Json suggests = Json::array();
    for (const auto& i : kInstruments) {
      if (std::string_view(i.symbol).starts_with(text) ||
          upper(i.description).find(text) != std::string::npos) {
        suggests.push_back({{"id", std::stoll(i.id)},
                            {"name", i.symbol},
                            {"description", i.description},
                            {"type", i.type},
                            {"exchange", i.exchange},
                            {"tickSize", 0.01}});
      }
    }
    return FakeReply::json(Json({{"root", {{"suggests", suggests}}}}).dump());
  });
  server.set_route("GET", "/api/instruments/info", [](const RecordedRequest& r) {
    const DemoInstrument* i = find_instrument(param(r, "symbol"));
    if (i == nullptr) return FakeReply::json(R"({"errorCode":"INSTRUMENT_NOT_FOUND"})", 404);
    return FakeReply::json(Json({{"id", i->id},
                                 {"symbol", i->symbol},
                                 {"description", i->description},
                                 {"type", i->type},
                                 {"currency", "USD"},
                                 {"currencyPrecision", 2},
                                 {"precision", 2},
                                 {"priceIncrement", 0.01},
                                 {"quantityIncrement", 1},
                                 {"quantityPrecision", 0},
                                 {"lotSize", 1},
                                 {"multiplier", 1},
                                 {"open", true},
                                 {"tradingHours", "09:30-16:00 America/New_York"}})
                               .dump());
  });
  for (const char* path : {"/api/instruments/subscribeInstrumentSymbols", "/api/marketdata",
                           "/api/marketdepth", "/api/timeandsale"}) {
    server.set_reply("PUT", path, FakeReply::json("{}"));
  }
  for (const char* path :
       {"/api/shortlocate/issue", "/api/shortlocate/accept", "/api/shortlocate/decline"}) {
    server.set_reply("POST", path, FakeReply::json("{}"));
  }
  // The history arrives as one ORDERS push per account, sent before the (empty) reply.
  server.set_route("POST", "/api/orders/historyToOrders", [&server, book](const RecordedRequest&) {
    for (const auto& [account, orders] : book->history()) {
      (void)server.push(message("ORDERS", orders, account));
    }
    return FakeReply::json("");
  });
}

}  // namespace halcyx::dxsim
