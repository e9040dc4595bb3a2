#include "paper_login.hpp"

#include <charconv>
#include <cmath>

#include <tws/requests.hpp>

#include "server_messages.hpp"

namespace halcyx::twssim {

namespace {

constexpr const char* kMain = "DU1234567";
constexpr const char* kSecond = "DU7654321";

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

std::int64_t field_int(const tws::fake::Request& r, std::size_t i) {
  std::int64_t v = 0;
  if (i < r.fields.size())
    std::from_chars(r.fields[i].data(), r.fields[i].data() + r.fields[i].size(), v);
  return v;
}

}  // namespace

tws::fake::GatewayScript paper_login_script() {
  tws::fake::GatewayScript s;
  s.accounts = {kMain, kSecond};
  s.next_valid_id = 1001;
  s.positions = {position(kMain, 265598, "AAPL", "100", 187.42),
                 position(kMain, 272093, "MSFT", "-25", 411.10),
                 position(kMain, 4815747, "NVDA", "40", 118.05),
                 position(kSecond, 76792991, "TSLA", "10", 242.50)};
  s.open_orders = {order(101, kMain, "AAPL", "BUY", "50", "LMT", 180.00, "GTC", "Submitted"),
                   order(102, kMain, "MSFT", "SELL", "25", "LMT", 425.50, "DAY", "PreSubmitted"),
                   order(103, kSecond, "TSLA", "BUY", "5", "LMT", 230.00, "DAY", "Submitted")};
  s.summary = {item(kMain, "AccountType", "INDIVIDUAL", ""),
               item(kMain, "NetLiquidation", "1002345.67"),
               item(kMain, "TotalCashValue", "987654.32"),
               item(kMain, "SettledCash", "987654.32"),
               item(kMain, "BuyingPower", "3950000.00"),
               item(kMain, "EquityWithLoanValue", "1001234.56"),
               item(kMain, "InitMarginReq", "12500.00"),
               item(kMain, "MaintMarginReq", "11250.00"),
               item(kMain, "AvailableFunds", "988734.56"),
               item(kMain, "ExcessLiquidity", "989984.56"),
               item(kMain, "UnrealizedPnL", "1523.40", "BASE"),
               item(kMain, "RealizedPnL", "210.00", "BASE"),
               item(kMain, "UnrealizedPnL", "1523.40"),
               item(kMain, "RealizedPnL", "210.00"),
               item(kSecond, "NetLiquidation", "50210.00"),
               item(kSecond, "EquityWithLoanValue", "50210.00"),
               item(kSecond, "AvailableFunds", "47785.00"),
               item(kSecond, "TotalCashValue", "47785.00")};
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

PaperGateway::PaperGateway(std::chrono::milliseconds period, std::uint16_t port) {
  tws::fake::GatewayScript script = paper_login_script();
  // Remember P&L subscriptions so the ticker can update them; the default answer still runs.
  script.on_request = [this](tws::fake::Session&, const tws::fake::Request& r) {
    if (r.msg_id() == tws::out::kReqPnL) {
      std::lock_guard lock(mutex_);
      pnl_requests_.insert(field_int(r, 1));
    }
    return false;
  };
  gateway_ = std::make_unique<tws::fake::FakeGateway>(std::move(script), port);
  ticker_ = std::thread([this, period] { tick_loop(period); });
}

PaperGateway::~PaperGateway() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  stop_changed_.notify_all();
  ticker_.join();
  gateway_.reset();
}

void PaperGateway::tick_loop(std::chrono::milliseconds period) {
  auto next = std::chrono::steady_clock::now() + period;
  int tick = 0;
  for (;;) {
    {
      std::unique_lock lock(mutex_);
      if (stop_changed_.wait_until(lock, next, [&] { return stopping_; })) return;
    }
    next += period;
    ++tick;
    tws::Pnl update;
    update.unrealizedPnL = 1523.40 + 25.0 * std::sin(tick / 3.0);
    update.realizedPnL = 210.0;
    update.dailyPnL = *update.unrealizedPnL + *update.realizedPnL;
    std::set<std::int64_t> ids;
    {
      std::lock_guard lock(mutex_);
      ids = pnl_requests_;
    }
    // A client ignores P&L of request ids it does not hold.
    for (std::int64_t id : ids) gateway_->broadcast(tws::fake::pnl(id, update));
  }
}

}  // namespace halcyx::twssim
