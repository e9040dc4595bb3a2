/*
 * Registers the simulated server's REST routes and turns each request into a DxMarket call or a
 * fixed reply. Placement, precheck, cancel, close, account switch, subscriptions and history go to
 * the shared market held by the route lambdas. Instrument search and info answer from a fixed
 * table of six instruments. Short-locate and instrument-symbol subscription paths answer {}
 * without effect. Bodies are parsed without exceptions; place, close and the feed routes answer
 * 400 to one that is not a JSON object, and order bodies pass through order_request, which also
 * flags orders this server refuses on its own.
 */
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

#include "dx_market.hpp"

namespace halcyx::dxsim {
namespace {

using fake::FakeDxTradeServer;
using fake::FakeReply;
using fake::RecordedRequest;
using Json = nlohmann::json;
namespace market = sim::market;

// One row of the fixed instrument table; id is a decimal string that the suggest route turns into
// a number.
struct DemoInstrument {
  const char* id;
  const char* symbol;
  const char* description;
  const char* type;
  const char* exchange;
};

constexpr DemoInstrument kInstruments[] = {
    {"1001", "AAPL", "Apple Inc.", "STOCK", "NASDAQ"},
    {"1002", "MSFT", "Microsoft Corporation", "STOCK", "NASDAQ"},
    {"1003", "NVDA", "NVIDIA Corporation", "STOCK", "NASDAQ"},
    {"1004", "TSLA", "Tesla, Inc.", "STOCK", "NASDAQ"},
    {"1005", "SPY", "SPDR S&P 500 ETF Trust", "ETF", "NYSE Arca"},
    {"1006", "QQQ", "Invesco QQQ Trust", "ETF", "NASDAQ"},
};

// Exact, case-sensitive match on the symbol; nullptr when absent.
const DemoInstrument* find_instrument(std::string_view symbol) {
  for (const auto& i : kInstruments) {
    if (symbol == i.symbol) return &i;
  }
  return nullptr;
}

// The unsigned char cast keeps toupper defined for bytes above 127.
std::string upper(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return text;
}

// Decodes a raw query value (%XX and "+").
std::string decode(std::string_view raw) {
  // Example: "a%2Fb+c" becomes "a/b c"; a '%' not followed by two hex digits is kept as is.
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
  // A missing parameter decodes to an empty string.
  return decode(request.query_param(name).value_or(""));
}

std::optional<Json> parse(const std::string& body) {
  // Non-throwing parse; invalid JSON and a non-object top level both give nullopt.
  Json value = Json::parse(body, nullptr, false);
  if (value.is_discarded() || !value.is_object()) return std::nullopt;
  return value;
}

market::Time now() {
  return std::chrono::duration_cast<market::Time>(
      std::chrono::system_clock::now().time_since_epoch());
}

std::optional<double> number(const Json& body, const char* key) {
  const auto it = body.find(key);
  // Only JSON numbers count; a quoted "5" is treated as absent.
  if (it == body.end() || !it->is_number()) return std::nullopt;
  return it->get<double>();
}

struct OrderBody {
  market::OrderRequest request;
  // The server's own rules: zero quantity, order types it does not take.
  std::optional<std::string> reject_reason;
};

// The order body as the market model takes it.
OrderBody order_request(const Json& body) {
  OrderBody out;
  market::OrderRequest& request = out.request;
  // Precondition: legs is a non-empty array whose first entry is an object; both callers check
  // this first.
  const Json& leg = body["legs"][0];
  request.symbol = leg.value("symbol", "");
  const double quantity = number(body, "quantity").value_or(0.0);
  // A negative quantity means sell whatever orderSide says; example: quantity -5 becomes a sell of
  // 5.
  request.side = quantity < 0 || body.value("orderSide", "") == "SELL" ? market::Side::sell
                                                                       : market::Side::buy;
  request.quantity = std::fabs(quantity);
  request.limit_price = number(body, "limitPrice");
  request.stop_price = number(body, "stopPrice");
  // A missing orderType means a MARKET order.
  const std::string type = body.value("orderType", "MARKET");
  if (type == "LIMIT") {
    request.type = market::OrderType::limit;
  } else if (type == "STOP" || type == "STOP_MARKET") {
    request.type = market::OrderType::stop;
  } else if (type == "STOP_LIMIT") {
    request.type = market::OrderType::stop_limit;
  } else if (type != "MARKET") {
    // An unknown type keeps the request's default type and only sets the reject reason, so the
    // model records the order as rejected.
    out.reject_reason = "Order type " + type + " is not supported";
  }
  // Assigned last, so a zero or missing quantity takes precedence over a type reason.
  if (!(quantity != 0.0)) out.reject_reason = "Order quantity must not be zero";
  return out;
}

FakeReply place_order(DxMarket& market, const RecordedRequest& request) {
  const auto body = parse(request.body);
  if (!body || !body->contains("legs") || !(*body)["legs"].is_array() || (*body)["legs"].empty() ||
      !(*body)["legs"][0].is_object()) {
    return FakeReply::json(R"({"errorCode":"BAD_REQUEST","message":"order body not understood"})",
                           400);
  }
  // Terms default to DAY and OPENING when the body leaves them out.
  OrderTerms terms{body->value("timeInForce", "DAY"),
                   (*body)["legs"][0].value("positionEffect", "OPENING")};
  OrderBody order = order_request(*body);
  // An empty or missing accountId means the current account.
  const TradeReply placed = market.place(body->value("accountId", ""), order.request,
                                         std::move(order.reject_reason), std::move(terms), now());
  // A rejected order still counts as done and gets 200 with its id; only a place the model cannot
  // carry out answers 404.
  if (!placed.done) return FakeReply::json(R"({"errorCode":"ACCOUNT_NOT_FOUND"})", 404);
  return FakeReply::json(
      Json({{"orderId", placed.order_id}, {"requestId", body->value("requestId", "")}}).dump());
}

// The symbols of a subscription body: strings, or {"symbol":…} entries for depth.
std::vector<std::string> symbols(const Json& body, const char* key) {
  std::vector<std::string> out;
  const auto it = body.find(key);
  if (it == body.end() || !it->is_array()) return out;
  // Plain strings are taken as they come, duplicates included; an object entry is added only if
  // its symbol is not yet listed. Example: ["AAPL",{"symbol":"AAPL"}] gives one AAPL.
  for (const Json& entry : *it) {
    if (entry.is_string()) out.push_back(entry.get<std::string>());
    if (entry.is_object() && entry.value("symbol", Json()).is_string()) {
      const std::string symbol = entry["symbol"].get<std::string>();
      if (std::ranges::find(out, symbol) == out.end()) out.push_back(symbol);
    }
  }
  return out;
}

// The buying power the order would leave, priced at the simulated quote.
FakeReply precheck(DxMarket& market, const RecordedRequest& request) {
  const auto body = parse(request.body);
  DxMarket::Estimate estimate;
  // A body without a usable first leg leaves the estimate at zero, so both figures come back 0.
  if (body && body->contains("legs") && (*body)["legs"].is_array() && !(*body)["legs"].empty() &&
      (*body)["legs"][0].is_object()) {
    estimate = market.estimate(body->value("accountId", ""), order_request(*body).request);
  }
  // Example: buying power 5000 and cost 1500 give resultingBP 3500 and estimatedBPEffect -1500.
  return FakeReply::json(Json({{"resultingBP", estimate.buying_power - estimate.cost},
                               {"estimatedBPEffect", -estimate.cost},
                               {"metrics", {{"potentialDayTrader", false}}}})
                             .dump());
}

}  // namespace

void install_rest_routes(FakeDxTradeServer& server) {
  // Makes its own market with default settings, held only by these routes.
  install_rest_routes(server, DxMarket::create(server, {}));
}

void install_rest_routes(FakeDxTradeServer& server, std::shared_ptr<DxMarket> market) {
  // Each lambda holds a copy of the shared_ptr, keeping the market alive as long as the routes
  // exist.
  server.set_route("POST", "/api/prospectiveMetrics/orders/single",
                   [market](const RecordedRequest& r) { return precheck(*market, r); });
  server.set_route("POST", "/api/orders/single",
                   [market](const RecordedRequest& r) { return place_order(*market, r); });
  server.set_route("DELETE", "/api/orders/cancel", [market](const RecordedRequest& r) {
    std::int64_t id = -1;
    try {
      // A missing or unparsable orderChainId becomes -1 and goes to cancel like any other id.
      id = std::stoll(param(r, "orderChainId"));
    } catch (const std::exception&) {
      id = -1;
    }
    if (!market->cancel(param(r, "accountId"), id, now()).done) {
      return FakeReply::json(R"({"errorCode":"ORDER_NOT_FOUND"})", 404);
    }
    // The id is echoed back as a string.
    return FakeReply::json(Json({{"orderChainId", std::to_string(id)}}).dump());
  });
  server.set_route("POST", "/api/positions/close", [market](const RecordedRequest& r) {
    const auto body = parse(r.body);
    // positionKey must be an object; its accountId (empty for the current account) and symbol pick
    // the position.
    if (!body || !body->contains("positionKey") || !(*body)["positionKey"].is_object()) {
      return FakeReply::json(R"({"errorCode":"BAD_REQUEST"})", 400);
    }
    const Json& key = (*body)["positionKey"];
    const TradeReply closed =
        market->close(key.value("accountId", ""), key.value("symbol", ""), now());
    if (!closed.done) return FakeReply::json(R"({"errorCode":"POSITION_NOT_FOUND"})", 404);
    return FakeReply::json(
        Json({{"orderId", closed.order_id}, {"requestId", body->value("requestId", "")}}).dump());
  });
  // An account switch decides what the next push connection shows.
  server.set_route("POST", "/api/accounts/switch", [market](const RecordedRequest& r) {
    // An unknown account leaves the current one unchanged.
    if (!market->switch_account(param(r, "accountId"))) {
      return FakeReply::json(R"({"errorCode":"ACCOUNT_NOT_FOUND"})", 404);
    }
    return FakeReply::json("{}");
  });
  server.set_route("GET", "/api/suggest/multiasset", [](const RecordedRequest& r) {
    // Empty text matches every instrument, since every symbol starts with it. Example: "micro"
    // becomes MICRO and matches Microsoft by its description.
    const std::string text = upper(param(r, "text"));
    Json suggests = Json::array();
    for (const auto& i : kInstruments) {
      if (std::string_view(i.symbol).starts_with(text) ||
          upper(i.description).find(text) != std::string::npos) {
        // id is returned as a number here, while instruments/info returns it as a string.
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
    // Lookup is case-sensitive, unlike the suggest search.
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
  // Accepted and ignored; only the three feed paths below change subscriptions.
  server.set_reply("PUT", "/api/instruments/subscribeInstrumentSymbols", FakeReply::json("{}"));
  const std::pair<const char*, Feed> feeds[] = {{"/api/marketdata", Feed::quotes},
                                                {"/api/marketdepth", Feed::depth},
                                                {"/api/timeandsale", Feed::prints}};
  for (const auto& [path, feed] : feeds) {
    // feed is captured by value for each path, so each route changes its own feed.
    server.set_route("PUT", path, [market, feed](const RecordedRequest& r) {
      const auto body = parse(r.body);
      if (!body) return FakeReply::json(R"({"errorCode":"BAD_REQUEST"})", 400);
      market->subscribe(feed, symbols(*body, "symbolsToAdd"), symbols(*body, "symbolsToRemove"),
                        now());
      return FakeReply::json("{}");
    });
  }
  for (const char* path :
       {"/api/shortlocate/issue", "/api/shortlocate/accept", "/api/shortlocate/decline"}) {
    // All three short-locate requests are answered {} with no effect.
    server.set_reply("POST", path, FakeReply::json("{}"));
  }
  // The history arrives as one ORDERS push per account, sent before the (empty) reply.
  server.set_route("POST", "/api/orders/historyToOrders",
                   [&server, market](const RecordedRequest&) {
                     // server is captured by reference, so it must outlive these routes; every
                     // ORDERS frame is pushed before the empty reply returns.
                     for (auto& frame : market->history(now())) (void)server.push(std::move(frame));
                     return FakeReply::json("");
                   });
}

}  // namespace halcyx::dxsim
