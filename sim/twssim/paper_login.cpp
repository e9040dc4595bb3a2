/*
 * Builds the fixed gateway script a simulated login starts from: two accounts, four seeded
 * positions, three working limit orders, and one contract's details and symbol sample. stock()
 * gives every contract the same security type, routing exchange and currency. position() and
 * order() fill the script records from quantities given as text, the way the wire carries them.
 * TradingGateway later moves the positions and orders into its market model.
 */
#include "paper_login.hpp"

namespace halcyx::twssim {

namespace {

tws::Contract stock(const char* symbol) {
  tws::Contract c;
  c.symbol = symbol;
  c.secType = "STK";
  c.exchange = "SMART";
  c.currency = "USD";
  return c;
}

tws::Position position(const char* account, std::int64_t con_id, const char* symbol,
                       const char* size, double avg_cost) {
  tws::Position p;
  p.account = account;
  p.contract = stock(symbol);
  p.contract.conId = con_id;
  p.position = size;
  p.avgCost = avg_cost;
  return p;
}

tws::fake::ScriptedOrder order(std::int64_t id, const char* account, const char* symbol,
                               const char* action, const char* quantity, const char* type,
                               std::optional<double> limit, const char* tif, const char* status) {
  tws::fake::ScriptedOrder o;
  o.open.contract = stock(symbol);
  o.open.order.orderId = id;
  // Perm ids are derived from order ids, so order 101 gets perm id 910101 on every run.
  o.open.order.permId = 910000 + id;
  o.open.order.action = action;
  o.open.order.totalQuantity = quantity;
  o.open.order.orderType = type;
  o.open.order.lmtPrice = limit;
  o.open.order.tif = tif;
  o.open.order.account = account;
  o.open.state.status = status;
  tws::OrderStatus st;
  st.orderId = id;
  st.permId = o.open.order.permId;
  st.status = status;
  // Scripted orders start unfilled, with the whole quantity reported as remaining.
  st.filled = "0";
  st.remaining = quantity;
  o.status = st;
  return o;
}

}  // namespace

tws::fake::GatewayScript paper_login_script(bool live) {
  // The live flag only swaps the account codes. Positions, orders and contract data are the same
  // either way.
  const char* const main_account = live ? "U1234567" : "DU1234567";
  const char* const second_account = live ? "U7654321" : "DU7654321";
  tws::fake::GatewayScript s;
  s.accounts = {main_account, second_account};
  // Order ids for clients start at 1001, above the scripted ids 101 to 103.
  s.next_valid_id = 1001;
  s.positions = {position(main_account, 265598, "AAPL", "100", 187.42),
                 position(main_account, 272093, "MSFT", "-25", 411.10),
                 position(main_account, 4815747, "NVDA", "40", 118.05),
                 position(second_account, 76792991, "TSLA", "10", 242.50)};
  s.open_orders = {
      order(101, main_account, "AAPL", "BUY", "50", "LMT", 180.00, "GTC", "Submitted"),
      order(102, main_account, "MSFT", "SELL", "25", "LMT", 425.50, "DAY", "PreSubmitted"),
      order(103, second_account, "TSLA", "BUY", "5", "LMT", 230.00, "DAY", "Submitted")};
  tws::ContractDetails aapl;
  aapl.contract = stock("AAPL");
  aapl.contract.conId = 265598;
  aapl.contract.primaryExchange = "NASDAQ";
  aapl.minTick = 0.01;
  aapl.longName = "APPLE INC";
  aapl.tradingHours = "20240611:0400-20240611:2000;20240612:0400-20240612:2000";
  // Only one symbol has contract details and a symbol sample. Its contract id matches the seeded
  // position in that symbol.
  s.contract_details = {aapl};
  tws::ContractDescription d;
  d.contract = aapl.contract;
  d.description = "APPLE INC";
  s.symbol_samples = {d};
  return s;
}

}  // namespace halcyx::twssim
