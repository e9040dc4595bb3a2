/*
 * Builds the fixed demo state of halcyx-dxsim. open_demo_accounts seeds the MarketModel with both
 * accounts, DEMO-1's positions and two working orders, and records each order's DXtrade terms
 * under its order id. The other functions produce the session pushes and starting figures, writing
 * JSON as text and wrapping it with fake::push_envelope.
 */
#include "demo_account.hpp"

#include "push_frames.hpp"

namespace halcyx::dxsim {
namespace {

using namespace sim::market;
using namespace std::chrono_literals;

// Plain concatenation with no escaping; paperMoney is the opposite of `live`.
std::string account_json(std::string_view id, std::string_view code, bool live) {
  return "{\"id\":\"" + std::string(id) + "\",\"accountCode\":\"" + std::string(code) +
         "\",\"cashType\":\"MARGIN\",\"tradeAssetTypes\":[\"STOCK\",\"OPTION\"],"
         "\"currency\":\"USD\",\"paperMoney\":" +
         (live ? "false" : "true") + "}";
}

}  // namespace

void open_demo_accounts(MarketModel& model, std::map<std::int64_t, OrderTerms>& terms, Time now) {
  const std::string first(kFirstAccount);
  // Cash so that 85000 remains after buying the positions below.
  model.open_account(first, 119'800.0);
  model.seed_position(first, "AAPL", 100, 189.5, now);
  model.seed_position(first, "MSFT", 50, 415.0, now);
  model.seed_position(first, "TSLA", -20, 245.0, now);
  (void)model.place(first, {"NVDA", Side::buy, OrderType::limit, 25, 120.5, {}, 5001}, now);
  (void)model.place(first, {"AAPL", Side::sell, OrderType::stop, 100, {}, 180.0, 5002}, now);
  terms[5001] = {"DAY", "OPENING"};
  terms[5002] = {"GTC", "CLOSING"};
  model.open_account(kSecondAccount, 25'000.0);
}

// Fixed numbers, not read from the model; every account other than DEMO-1 gets the cash-only
// figures.
DxMetrics start_figures(std::string_view account) {
  if (account == kFirstAccount)
    return {102345.67, 85000.0, 170000.5, 1234.56, 17345.67, 12000.0, 0};
  return {25000.0, 25000.0, 50000.0, 0, 0, 0, 0};
}

std::string accounts_message(std::string_view current, bool live) {
  // Both accounts always appear in availableAccounts, coded LIVE-00n or PAPER-00n according to
  // `live`.
  const std::string first = account_json(kFirstAccount, live ? "LIVE-001" : "PAPER-001", live);
  const std::string second = account_json(kSecondAccount, live ? "LIVE-002" : "PAPER-002", live);
  // Only DEMO-2 selects the second account as current; any other value shows DEMO-1.
  return fake::push_envelope("ACCOUNTS",
                             "{\"currentAccount\":" + (current == kSecondAccount ? second : first) +
                                 ",\"availableAccounts\":[" + first + "," + second + "]}");
}

std::string settings_messages(std::string_view account) {
  return fake::push_envelope(
             "VEDA_DEFAULT_BROKERAGE_ROUTING",
             R"({"defaultRoutes":{"DEMO-1":{"STOCK":"SMART","OPTION":"SMART"},"DEMO-2":{"STOCK":"SMART"}}})") +
         fake::push_envelope("USER_SETTINGS", "{\"settings\":{\"DEFAULT_ORDER_ROUTE_" +
                                                  std::string(account) + " STOCK\":\"SMART\"}}") +
         fake::push_envelope("SHORT_LOCATE_DESTINATIONS",
                             R"({"destinationCodes":["LOCATE-A","LOCATE-B"]})");
}

// Only DEMO-1 has history: 4901 filled 90 minutes ago and 4902 cancelled with nothing filled 80
// minutes ago, both written with empty terms.
std::vector<std::string> earlier_orders(std::string_view account, Time now) {
  if (account != kFirstAccount) return {};
  const std::string id(kFirstAccount);
  Order bought{4901,  id,    "MSFT", Side::buy,   OrderType::market,
               50,    50,    {},     {},          OrderStatus::filled,
               415.0, false, "",     now - 90min, now - 90min};
  Order cancelled{4902, id,    "TSLA", Side::sell,  OrderType::limit,
                  20,   0,     250.0,  {},          OrderStatus::cancelled,
                  0,    false, "",     now - 80min, now - 80min};
  return {order_json(bought, {}, now.count()), order_json(cancelled, {}, now.count())};
}

}  // namespace halcyx::dxsim
