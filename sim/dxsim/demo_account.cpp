#include "demo_account.hpp"

#include <chrono>
#include <cstdio>

#include "push_frames.hpp"

namespace halcyx::dxsim {
namespace {

// One push message with its length prefix, as the server frames it.
std::string message(std::string_view type, std::string_view body, std::string_view account = {}) {
  return fake::push_envelope(type, body, account);
}

std::string account(std::string_view id, std::string_view code) {
  return "{\"id\":\"" + std::string(id) + "\",\"accountCode\":\"" + std::string(code) +
         "\",\"cashType\":\"MARGIN\",\"tradeAssetTypes\":[\"STOCK\",\"OPTION\"],"
         "\"currency\":\"USD\",\"paperMoney\":true}";
}

std::string accounts(std::string_view current) {
  const std::string first = account(kFirstAccount, "PAPER-001");
  const std::string second = account(kSecondAccount, "PAPER-002");
  return message("ACCOUNTS", "{\"currentAccount\":" + (current == kSecondAccount ? second : first) +
                                 ",\"availableAccounts\":[" + first + "," + second + "]}");
}

std::int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

std::vector<std::string> session_frames(std::string_view current) {
  const std::string id(current == kSecondAccount ? kSecondAccount : kFirstAccount);
  const bool first = id == kFirstAccount;
  const std::string created = std::to_string(now_ms() - 3'600'000);

  std::string metrics =
      first
          ? R"({"allMetrics":{"equity":102345.67,"cashWithoutLoan":85000.0,"availableFunds":170000.5,"openPl":1234.56,"initialMargin":17345.67,"maintenanceMargin":12000.0}})"
          : R"({"allMetrics":{"equity":25000.0,"cashWithoutLoan":25000.0,"availableFunds":50000.0,"openPl":0.0,"initialMargin":0.0}})";
  std::string positions =
      first
          ? R"([{"uid":"pos-1","accountId":"DEMO-1","positionKey":{"instrumentId":"AAPL","positionCode":"AAPL-L"},"symbol":"AAPL","quantity":100,"cost":18950.0,"costBasis":189.5},)"
            R"({"uid":"pos-2","accountId":"DEMO-1","positionKey":{"instrumentId":"MSFT","positionCode":"MSFT-L"},"symbol":"MSFT","quantity":50,"cost":20750.0,"costBasis":415.0},)"
            R"({"uid":"pos-3","accountId":"DEMO-1","positionKey":{"instrumentId":"TSLA","positionCode":"TSLA-S"},"symbol":"TSLA","quantity":-20,"cost":-4900.0,"costBasis":245.0}])"
          : "[]";
  std::string orders =
      first
          ? R"([{"orderId":5001,"orderCode":"DEMO-5001","type":"LIMIT","status":"WORKING","legCount":1,"timeInForce":"DAY","quantity":25,"instruments":{"NVDA":1},"legs":[{"instrument":"NVDA","positionEffect":"OPENING","price":120.5,"legRatio":1,"quantity":25,"filledQuantity":0,"remainingQuantity":25}],"createdTime":)" +
                created +
                R"(},{"orderId":5002,"orderCode":"DEMO-5002","type":"STOP","status":"WORKING","legCount":1,"timeInForce":"GTC","quantity":-100,"instruments":{"AAPL":1},"legs":[{"instrument":"AAPL","positionEffect":"CLOSING","price":180.0,"legRatio":1,"quantity":100,"filledQuantity":0,"remainingQuantity":100}],"createdTime":)" +
                created + "}]"
          : "[]";

  std::string frame = "0d1e2f3a-4b5c-4d6e-8f70-81920a1b2c3d|";
  frame += accounts(id);
  frame += message("ACCOUNT_METRICS", metrics, id);
  frame += message("POSITIONS", positions, id);
  frame += message("ORDERS", orders, id);
  frame += message(
      "VEDA_DEFAULT_BROKERAGE_ROUTING",
      R"({"defaultRoutes":{"DEMO-1":{"STOCK":"SMART","OPTION":"SMART"},"DEMO-2":{"STOCK":"SMART"}}})");
  frame += message("USER_SETTINGS",
                   "{\"settings\":{\"DEFAULT_ORDER_ROUTE_" + id + " STOCK\":\"SMART\"}}");
  frame += message("SHORT_LOCATE_DESTINATIONS", R"({"destinationCodes":["LOCATE-A","LOCATE-B"]})");
  return {frame, quote_frame(0)};
}

std::string quote_frame(std::uint64_t step) {
  struct Symbol {
    const char* name;
    double bid;
  };
  static constexpr Symbol kSymbols[] = {
      {"AAPL", 191.20}, {"MSFT", 418.40}, {"TSLA", 243.10}, {"NVDA", 121.05}};
  std::string body = "[";
  const double drift = static_cast<double>(step % 20) * 0.01;
  for (const auto& s : kSymbols) {
    char item[200];
    std::snprintf(item, sizeof item,
                  R"(%s{"symbol":"%s","bid":%.2f,"ask":%.2f,"markPrice":%.2f,"date":%lld})",
                  body.size() > 1 ? "," : "", s.name, s.bid + drift, s.bid + drift + 0.02,
                  s.bid + drift + 0.01, static_cast<long long>(now_ms()));
    body += item;
  }
  body += "]";
  return message("QUOTE", body);
}

}  // namespace halcyx::dxsim
