#include "dx_market.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

#include "demo_account.hpp"
#include "push_frames.hpp"

namespace halcyx::dxsim {
namespace {

using namespace sim::market;
using namespace std::chrono_literals;

constexpr Time kMetricsEvery = 1s;

Time wall_clock() {
  return std::chrono::duration_cast<Time>(std::chrono::system_clock::now().time_since_epoch());
}

std::string account_json(std::string_view id, std::string_view code, bool live) {
  return "{\"id\":\"" + std::string(id) + "\",\"accountCode\":\"" + std::string(code) +
         "\",\"cashType\":\"MARGIN\",\"tradeAssetTypes\":[\"STOCK\",\"OPTION\"],"
         "\"currency\":\"USD\",\"paperMoney\":" +
         (live ? "false" : "true") + "}";
}

std::string accounts_message(std::string_view current, bool live) {
  const std::string first = account_json(kFirstAccount, live ? "LIVE-001" : "PAPER-001", live);
  const std::string second = account_json(kSecondAccount, live ? "LIVE-002" : "PAPER-002", live);
  return fake::push_envelope("ACCOUNTS", "{\"currentAccount\":" +
                                             (current == kSecondAccount ? second : first) +
                                             ",\"availableAccounts\":[" + first + "," + second +
                                             "]}");
}

// Routing, user settings and short-locate destinations: fixed for the session.
std::string settings_messages(std::string_view id) {
  return fake::push_envelope(
             "VEDA_DEFAULT_BROKERAGE_ROUTING",
             R"({"defaultRoutes":{"DEMO-1":{"STOCK":"SMART","OPTION":"SMART"},"DEMO-2":{"STOCK":"SMART"}}})") +
         fake::push_envelope("USER_SETTINGS", "{\"settings\":{\"DEFAULT_ORDER_ROUTE_" +
                                                  std::string(id) + " STOCK\":\"SMART\"}}") +
         fake::push_envelope("SHORT_LOCATE_DESTINATIONS",
                             R"({"destinationCodes":["LOCATE-A","LOCATE-B"]})");
}

// The day's finished orders of DEMO-1 from before the session: in the history only.
std::vector<std::string> earlier_orders(std::string_view account, Time now) {
  if (account != kFirstAccount) return {};
  Order bought{4901, std::string(kFirstAccount), "MSFT", Side::buy, OrderType::market, 50, 50,
               std::nullopt, std::nullopt, OrderStatus::filled, 415.0, false, "",
               now - 90min, now - 90min};
  Order cancelled{4902, std::string(kFirstAccount), "TSLA", Side::sell, OrderType::limit, 20, 0,
                  250.0, std::nullopt, OrderStatus::cancelled, 0, false, "",
                  now - 80min, now - 80min};
  return {order_json(bought, {}, now.count()), order_json(cancelled, {}, now.count())};
}

DxMetrics start_figures(std::string_view account) {
  if (account == kFirstAccount) return {102345.67, 85000.0, 170000.5, 1234.56, 17345.67, 12000.0, 0};
  return {25000.0, 25000.0, 50000.0, 0, 0, 0, 0};
}

MarketSettings held_until_subscribed(MarketSettings settings) {
  settings.move_unwatched = false;
  return settings;
}

}  // namespace

DxMarket::DxMarket(fake::FakeDxTradeServer& server, MarketSettings settings)
    : server_(server), model_(held_until_subscribed(std::move(settings))) {}

std::shared_ptr<DxMarket> DxMarket::create(fake::FakeDxTradeServer& server,
                                           MarketSettings settings) {
  auto market = std::make_shared<DxMarket>(server, std::move(settings));
  const Time now = wall_clock();
  {
    std::lock_guard lock(market->mutex_);
    MarketModel& model = market->model_;
    const std::string first(kFirstAccount);
    // Cash so that, after buying the positions below, 85000 remains.
    model.open_account(first, 119'800.0);
    model.seed_position(first, "AAPL", 100, 189.5, now);
    model.seed_position(first, "MSFT", 50, 415.0, now);
    model.seed_position(first, "TSLA", -20, 245.0, now);
    (void)model.place(first, {"NVDA", Side::buy, OrderType::limit, 25, 120.5, std::nullopt, 5001},
                      now);
    (void)model.place(first, {"AAPL", Side::sell, OrderType::stop, 100, std::nullopt, 180.0, 5002},
                      now);
    market->terms_[5002] = {"GTC", "CLOSING"};
    model.open_account(kSecondAccount, 25'000.0);
    for (const auto& account : model.accounts()) {
      market->baseline_[account] = {start_figures(account), *model.metrics(account)};
    }
    market->current_ = first;
    market->next_metrics_ = now + kMetricsEvery;
    market->refresh_session_script(now);
  }
  return market;
}

std::vector<std::string> DxMarket::session_frames(std::string_view account) {
  const Time now = wall_clock();
  std::lock_guard lock(mutex_);
  return session_script(account == kSecondAccount ? kSecondAccount : kFirstAccount, now);
}

bool DxMarket::switch_account(std::string_view account) {
  if (account != kFirstAccount && account != kSecondAccount) return false;
  const Time now = wall_clock();
  std::lock_guard lock(mutex_);
  current_ = std::string(account);
  refresh_session_script(now);
  return true;
}

std::string DxMarket::current_account() {
  std::lock_guard lock(mutex_);
  return current_;
}

void DxMarket::subscribe(Feed feed, const std::vector<std::string>& add,
                         const std::vector<std::string>& remove, Time now) {
  std::lock_guard lock(mutex_);
  auto& set = subscribed_[static_cast<int>(feed)];
  for (const auto& s : remove) set.erase(s);
  for (const auto& s : add) {
    if (!s.empty()) set.insert(s);
  }
  // A symbol moves while any feed wants it.
  std::set<std::string> wanted;
  for (const auto& each : subscribed_) wanted.insert(each.begin(), each.end());
  for (const auto& s : add) {
    if (wanted.contains(s)) model_.watch(s, now);
  }
  for (const auto& s : remove) {
    if (!wanted.contains(s)) model_.unwatch(s);
  }
  woken_ = true;
  wake_.notify_all();
}

TradeReply DxMarket::place(std::string account, const OrderRequest& request, OrderTerms terms,
                           Time now) {
  std::lock_guard lock(mutex_);
  if (account.empty()) account = current_;
  OrderRequest numbered = request;
  numbered.order_id = next_order_id_++;
  terms_[*numbered.order_id] = std::move(terms);
  auto changes = model_.place(account, numbered, now);
  if (!changes) return {*numbered.order_id, false};
  push(trade_frames(*changes, now));
  refresh_session_script(now);
  return {*numbered.order_id, true};
}

TradeReply DxMarket::cancel(std::string_view account, std::int64_t order_id, Time now) {
  std::lock_guard lock(mutex_);
  auto changes = model_.cancel(account, order_id, now);
  if (!changes) return {order_id, false};
  push(trade_frames(*changes, now));
  refresh_session_script(now);
  return {order_id, true};
}

TradeReply DxMarket::close(std::string account, std::string_view symbol, Time now) {
  std::lock_guard lock(mutex_);
  if (account.empty()) account = current_;
  const std::int64_t id = next_order_id_;
  const auto positions = model_.positions(account);
  const auto held = std::ranges::find(positions, symbol, &Position::symbol);
  if (held == positions.end()) return {0, false};
  OrderRequest request{std::string(symbol), held->quantity > 0 ? Side::sell : Side::buy,
                       OrderType::market,   std::abs(held->quantity),
                       std::nullopt,        std::nullopt,
                       id,                  std::nullopt};
  ++next_order_id_;
  terms_[id] = {"DAY", "CLOSING"};
  // A close only reduces risk: the quantity limit does not apply.
  auto changes = model_.place(account, request, now);
  if (!changes) return {id, false};
  push(trade_frames(*changes, now));
  refresh_session_script(now);
  return {id, true};
}

std::vector<std::string> DxMarket::history(Time now) {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  for (const auto& account : model_.accounts()) {
    std::vector<std::string> orders = earlier_orders(account, now);
    for (const auto& order : model_.orders(account)) {
      orders.push_back(order_json(order, terms_[order.id], now.count()));
    }
    if (!orders.empty()) out.push_back(orders_message(account, orders));
  }
  return out;
}

void DxMarket::tick(Time now) {
  std::lock_guard lock(mutex_);
  tick_locked(now);
}

void DxMarket::run(std::stop_token stop) {
  std::unique_lock lock(mutex_);
  while (!stop.stop_requested()) {
    const auto due = model_.next_due();
    const Time now = wall_clock();
    if (due && *due <= now) {
      tick_locked(now);
      continue;
    }
    // Idle, look again now and then; a subscription wakes it at once.
    const auto wait = due ? std::chrono::duration_cast<std::chrono::steady_clock::duration>(*due - now)
                          : std::chrono::steady_clock::duration(std::chrono::seconds(1));
    wake_.wait_for(lock, stop, wait, [this] { return woken_; });
    woken_ = false;
  }
}

void DxMarket::tick_locked(Time now) {
  const Changes changes = model_.advance(now);
  const auto& [quote_subs, depth_subs, print_subs] = subscribed_;
  std::vector<Quote> quotes;
  std::vector<Book> books;
  std::vector<Print> prints;
  std::vector<Quote> trades;  // quotes of the symbols that printed: last, its size and volume
  for (const auto& q : changes.quotes) {
    if (quote_subs.contains(q.symbol)) quotes.push_back(q);
  }
  for (const auto& b : changes.books) {
    if (depth_subs.contains(b.symbol)) books.push_back(b);
  }
  for (const auto& p : changes.prints) {
    if (print_subs.contains(p.symbol)) prints.push_back(p);
    const auto q = std::ranges::find(quotes, p.symbol, &Quote::symbol);
    if (q != quotes.end()) trades.push_back(*q);
  }
  std::string frame = quote_message(quotes) + trade_message(trades) + ladder_message(books) +
                      time_and_sale_message(prints) + trade_frames(changes, now);
  if (now >= next_metrics_) {
    next_metrics_ = now + kMetricsEvery;
    // Open P&L follows the marks: the current account's figures once a second while it holds
    // positions (a fill has sent them already).
    if (!model_.positions(current_).empty() && changes.accounts.empty()) {
      frame += metrics_frame(current_);
    }
    refresh_session_script(now);
  }
  push(std::move(frame));
}

std::optional<Time> DxMarket::next_due() {
  std::lock_guard lock(mutex_);
  return model_.next_due();
}

std::string DxMarket::account_frames(std::string_view account, Time now) {
  std::vector<std::int64_t> none;
  return metrics_frame(account) + positions_message(account, model_.positions(account)) +
         orders_frame(account, none, now);
}

std::string DxMarket::metrics_frame(std::string_view account) {
  const auto m = model_.metrics(account);
  const auto base = baseline_.find(account);
  if (!m || base == baseline_.end()) return {};
  const auto& [start, model_start] = base->second;
  const double margin_moved = m->margin - model_start.margin;
  DxMetrics out = start;
  out.equity += m->equity - model_start.equity;
  out.cashWithoutLoan += m->cash - model_start.cash;
  out.availableFunds += m->available_funds - model_start.available_funds;
  out.openPl += m->open_pl - model_start.open_pl;
  out.initialMargin += margin_moved;
  out.maintenanceMargin += margin_moved * 0.7;
  out.dayClosedPl += m->realized_pl - model_start.realized_pl;
  return metrics_message(account, out);
}

std::string DxMarket::orders_frame(std::string_view account,
                                   const std::vector<std::int64_t>& changed, Time now) {
  // The server lists the working orders and the ones that just changed.
  std::vector<std::string> listed;
  for (const auto& order : model_.orders(account)) {
    if (order.status == OrderStatus::working ||
        std::ranges::find(changed, order.id) != changed.end()) {
      listed.push_back(order_json(order, terms_[order.id], now.count()));
    }
  }
  return orders_message(account, listed);
}

std::string DxMarket::trade_frames(const Changes& changes, Time now) {
  std::string out;
  std::set<std::string> accounts;
  for (const auto& order : changes.orders) accounts.insert(order.account);
  for (const auto& account : accounts) {
    std::vector<std::int64_t> changed;
    for (const auto& order : changes.orders) {
      if (order.account == account) changed.push_back(order.id);
    }
    out += orders_frame(account, changed, now);
    for (const auto& order : changes.orders) {
      if (order.account == account && order.status == OrderStatus::rejected) {
        out += rejection_message(account, order.symbol, order.id, order.reason);
      }
    }
    if (std::ranges::find(changes.accounts, account) != changes.accounts.end()) {
      out += positions_message(account, model_.positions(account));
      out += metrics_frame(account);
    }
  }
  return out;
}

std::vector<std::string> DxMarket::session_script(std::string_view id, Time now) {
  std::string frame = "0d1e2f3a-4b5c-4d6e-8f70-81920a1b2c3d|";
  frame += accounts_message(id, model_.settings().live);
  frame += account_frames(id, now);
  frame += settings_messages(id);
  // The symbols the account holds or works orders in, quoted once so the client can mark them.
  std::set<std::string> symbols;
  for (const auto& p : model_.positions(id)) symbols.insert(p.symbol);
  for (const auto& o : model_.orders(id)) {
    if (o.status == OrderStatus::working) symbols.insert(o.symbol);
  }
  std::vector<Quote> quotes;
  for (const auto& s : symbols) {
    if (auto q = model_.quote(s)) quotes.push_back(std::move(*q));
  }
  std::vector<std::string> frames = {frame};
  if (!quotes.empty()) frames.push_back(quote_message(quotes));
  return frames;
}

void DxMarket::refresh_session_script(Time now) {
  server_.set_default_push_script(fake::PushScript{session_script(current_, now)});
}

void DxMarket::push(std::string frame) {
  if (!frame.empty()) (void)server_.push(std::move(frame));
}

}  // namespace halcyx::dxsim
