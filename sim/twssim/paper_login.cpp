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
  st.filled = "0";
  st.remaining = quantity;
  o.status = st;
  return o;
}

tws::AccountSummaryItem item(const char* account, const char* tag, const char* value,
                             const char* currency = "USD") {
  return tws::AccountSummaryItem{0, account, tag, value, currency};
}

}  // namespace

tws::fake::GatewayScript paper_login_script(bool live) {
  const char* const main_account = live ? "U1234567" : "DU1234567";
  const char* const second_account = live ? "U7654321" : "DU7654321";
  tws::fake::GatewayScript s;
  s.accounts = {main_account, second_account};
  s.next_valid_id = 1001;
  s.positions = {position(main_account, 265598, "AAPL", "100", 187.42),
                 position(main_account, 272093, "MSFT", "-25", 411.10),
                 position(main_account, 4815747, "NVDA", "40", 118.05),
                 position(second_account, 76792991, "TSLA", "10", 242.50)};
  s.open_orders = {
      order(101, main_account, "AAPL", "BUY", "50", "LMT", 180.00, "GTC", "Submitted"),
      order(102, main_account, "MSFT", "SELL", "25", "LMT", 425.50, "DAY", "PreSubmitted"),
      order(103, second_account, "TSLA", "BUY", "5", "LMT", 230.00, "DAY", "Submitted")};
  s.summary = {item(main_account, "AccountType", "INDIVIDUAL", ""),
               item(main_account, "NetLiquidation", "1002345.67"),
               item(main_account, "TotalCashValue", "987654.32"),
               item(main_account, "SettledCash", "987654.32"),
               item(main_account, "BuyingPower", "3950000.00"),
               item(main_account, "EquityWithLoanValue", "1001234.56"),
               item(main_account, "InitMarginReq", "12500.00"),
               item(main_account, "MaintMarginReq", "11250.00"),
               item(main_account, "AvailableFunds", "988734.56"),
               item(main_account, "ExcessLiquidity", "989984.56"),
               item(main_account, "UnrealizedPnL", "1523.40", "BASE"),
               item(main_account, "RealizedPnL", "210.00", "BASE"),
               item(main_account, "UnrealizedPnL", "1523.40"),
               item(main_account, "RealizedPnL", "210.00"),
               item(second_account, "NetLiquidation", "50210.00"),
               item(second_account, "EquityWithLoanValue", "50210.00"),
               item(second_account, "AvailableFunds", "47785.00"),
               item(second_account, "TotalCashValue", "47785.00")};
  tws::Pnl first;
  first.dailyPnL = 1733.40;
  first.unrealizedPnL = 1523.40;
  first.realizedPnL = 210.0;
  s.pnl_updates = {first};
  tws::ContractDetails aapl;
  aapl.contract = stock("AAPL");
  aapl.contract.conId = 265598;
  aapl.contract.primaryExchange = "NASDAQ";
  aapl.minTick = 0.01;
  aapl.longName = "APPLE INC";
  aapl.tradingHours = "20240611:0400-20240611:2000;20240612:0400-20240612:2000";
  s.contract_details = {aapl};
  tws::ContractDescription d;
  d.contract = aapl.contract;
  d.description = "APPLE INC";
  s.symbol_samples = {d};
  return s;
}

}  // namespace halcyx::twssim
