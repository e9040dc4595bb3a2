/*
 * Runs the simulator's market and accounts behind one mutex. REST handlers call place, cancel,
 * close, estimate, subscribe and history, while run ticks the market model on its own thread. Each
 * change becomes framed text pushed through the fake server. After each trade, account switch and
 * once-a-second tick, the session script is rebuilt, so a new push connection opens on the current
 * account's state. Reported metrics are fixed start figures shifted by how far the model's own
 * metrics have moved since create. A symbol stays watched by the model while any feed holds it.
 */
#include "dx_market.hpp"

#include <algorithm>
#include <utility>

#include "demo_account.hpp"

namespace halcyx::dxsim {
namespace {

using namespace sim::market;
using namespace std::chrono_literals;

// Interval of the periodic metrics push and session-script rebuild in tick_locked.
constexpr Time kMetricsEvery = 1s;

Time wall_clock() {
  return std::chrono::duration_cast<Time>(std::chrono::system_clock::now().time_since_epoch());
}

// Symbols move only while subscribed; our order ids follow the demo's.
MarketSettings dxsim_settings(MarketSettings settings) {
  // These two override whatever the caller set: unwatched symbols stay still, and the model
  // numbers orders from 7101.
  settings.move_unwatched = false;
  settings.first_order_id = 7101;
  return settings;
}

}  // namespace

DxMarket::DxMarket(fake::FakeDxTradeServer& server, MarketSettings settings)
    : server_(server), model_(dxsim_settings(std::move(settings))) {}

std::shared_ptr<DxMarket> DxMarket::create(fake::FakeDxTradeServer& server,
                                           MarketSettings settings) {
  // The setup below runs under the lock because the private helpers expect mutex_ to be held.
  auto market = std::make_shared<DxMarket>(server, std::move(settings));
  const Time now = wall_clock();
  {
    std::lock_guard lock(market->mutex_);
    MarketModel& model = market->model_;
    open_demo_accounts(model, market->terms_, now);
    for (const auto& account : model.accounts()) {
      // Each baseline pairs the account's start figures with the model's metrics at this instant,
      // so figures() reports exactly the start figures until the model moves.
      market->baseline_[account] = {start_figures(account), *model.metrics(account)};
    }
    // current_ must be set before refresh_session_script, which builds the script from it.
    market->current_ = std::string(kFirstAccount);
    market->next_metrics_ = now + kMetricsEvery;
    market->refresh_session_script(now);
  }
  return market;
}

std::vector<std::string> DxMarket::session_frames(std::string_view account) {
  const Time now = wall_clock();
  std::lock_guard lock(mutex_);
  // Any name other than the second account falls back to the first, so an unknown name still gets
  // a full script.
  return session_script(account == kSecondAccount ? kSecondAccount : kFirstAccount, now);
}

bool DxMarket::switch_account(std::string_view account) {
  // Only the two demo accounts can become current; anything else leaves current_ and the script
  // unchanged.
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
  // Removals run before additions, so a symbol in both lists ends up subscribed.
  auto& set = subscribed_[static_cast<int>(feed)];
  for (const auto& s : remove) set.erase(s);
  std::vector<Quote> summaries;
  for (const auto& s : add) {
    if (s.empty()) continue;
    model_.watch(s, now);
    // Only a symbol newly added to the quote feed gets a SUMMARY; re-adding one already subscribed
    // sends nothing. The dereference relies on watch having made a quote for it.
    if (set.insert(s).second && feed == Feed::quotes) summaries.push_back(*model_.quote(s));
  }
  // An empty list yields an empty string, which push drops.
  push(summary_message(summaries));
  // A symbol moves while any feed wants it.
  for (const auto& s : remove) {
    // The check spans all three feeds, so dropping AAPL from depth keeps it moving while the quote
    // feed still holds it.
    if (std::ranges::none_of(subscribed_,
                             [&](const auto& symbols) { return symbols.contains(s); })) {
      model_.unwatch(s);
    }
  }
  // Wakes run so it recomputes next_due, which a newly watched symbol may have brought forward.
  woken_ = true;
  wake_.notify_all();
}

TradeReply DxMarket::place(std::string account, const OrderRequest& request,
                           std::optional<std::string> reject_reason, OrderTerms terms, Time now) {
  std::lock_guard lock(mutex_);
  if (account.empty()) account = current_;
  // A server-side reject still goes through the model, so the rejected order gets an id and
  // appears in ORDERS alongside its MESSAGE.
  auto changes = reject_reason ? model_.reject(account, request, std::move(*reject_reason), now)
                               : model_.place(account, request, now);
  if (!changes) return {0, false};
  // The first changed order is the one just placed.
  const std::int64_t id = changes->orders.front().id;
  // Terms are stored before trade_frames, so order_json writes this order's real time in force and
  // position effect rather than defaults.
  terms_[id] = std::move(terms);
  push(trade_frames(*changes, now));
  refresh_session_script(now);
  return {id, true};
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
  auto changes = model_.close(account, symbol, now);
  if (!changes) return {0, false};
  const std::int64_t id = changes->orders.front().id;
  // Closing orders are always recorded as DAY and CLOSING.
  terms_[id] = {"DAY", "CLOSING"};
  push(trade_frames(*changes, now));
  refresh_session_script(now);
  return {id, true};
}

DxMarket::Estimate DxMarket::estimate(std::string account, const OrderRequest& request) {
  std::lock_guard lock(mutex_);
  if (account.empty()) account = current_;
  Estimate out;
  // A limit order is priced at its limit; otherwise at the ask for a buy and the bid for a sell.
  // With no quote the price stays 0, so the cost is 0. Example: buy 10 at ask 150.25 gives cost
  // 1502.5.
  double price = request.limit_price.value_or(0);
  if (!request.limit_price) {
    if (const auto q = model_.quote(request.symbol)) {
      price = request.side == Side::buy ? q->ask : q->bid;
    }
  }
  out.cost = request.quantity * price;
  // Buying power stays 0 for an account with no metrics or no baseline.
  if (const auto f = figures(account)) out.buying_power = f->availableFunds;
  return out;
}

std::vector<std::string> DxMarket::history(Time now) {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  for (const auto& account : model_.accounts()) {
    // Past orders come first, then the model's; an account with neither produces no message.
    std::vector<std::string> orders = earlier_orders(account, now);
    for (const auto& order : model_.orders(account)) {
      // terms_[] inserts default DAY/OPENING terms for an order with none recorded.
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
  // The lock is held throughout except while waiting on wake_, so ticks never interleave with REST
  // calls.
  std::unique_lock lock(mutex_);
  while (!stop.stop_requested()) {
    const auto due = model_.next_due();
    const Time now = wall_clock();
    // An overdue tick runs and the loop checks again at once, catching up without sleeping.
    if (due && *due <= now) {
      tick_locked(now);
      continue;
    }
    // Idle, look again now and then; a subscription wakes it at once.
    const auto wait =
        due ? std::chrono::duration_cast<std::chrono::steady_clock::duration>(*due - now)
            : std::chrono::steady_clock::duration(std::chrono::seconds(1));
    // Returns early on a stop request or when subscribe sets woken_; otherwise it returns after
    // the time until next due, or after a second when nothing is due.
    wake_.wait_for(lock, stop, wait, [this] { return woken_; });
    woken_ = false;
  }
}

void DxMarket::tick_locked(Time now) {
  // Filtering below keeps only subscribed symbols per feed, while the account pushes from
  // trade_frames go out regardless of subscriptions.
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
    // A TRADE entry needs the symbol's quote from this tick with a quote subscription; a print
    // without one adds nothing here.
    const auto q = std::ranges::find(quotes, p.symbol, &Quote::symbol);
    if (q != quotes.end()) trades.push_back(*q);
  }
  // All of one tick's pushes are concatenated into one frame and pushed once; a tick with nothing
  // to say pushes nothing.
  std::string frame = quote_message(quotes) + trade_message(trades) + ladder_message(books) +
                      time_and_sale_message(prints) + trade_frames(changes, now);
  if (now >= next_metrics_) {
    next_metrics_ = now + kMetricsEvery;
    // Open P&L follows the marks: the current account's figures once a second while it holds
    // positions (a fill has sent them already).
    if (!model_.positions(current_).empty() && changes.accounts.empty()) {
      frame += metrics_frame(current_);
    }
    // Rebuilt once a second so new connections see marks at most that old.
    refresh_session_script(now);
  }
  push(std::move(frame));
}

std::optional<Time> DxMarket::next_due() {
  std::lock_guard lock(mutex_);
  return model_.next_due();
}

std::string DxMarket::account_frames(std::string_view account, Time now) {
  // With no changed ids, only working orders are listed.
  std::vector<std::int64_t> none;
  return metrics_frame(account) + positions_message(account, model_.positions(account)) +
         orders_frame(account, none, now);
}

std::string DxMarket::metrics_frame(std::string_view account) {
  const auto out = figures(account);
  return out ? metrics_message(account, *out) : std::string();
}

std::optional<DxMetrics> DxMarket::figures(std::string_view account) {
  const auto m = model_.metrics(account);
  const auto base = baseline_.find(account);
  if (!m || base == baseline_.end()) return std::nullopt;
  const auto& [start, model_start] = base->second;
  // Example: start initialMargin 2000 and model margin going from 500 to 1500 give initialMargin
  // 3000 and maintenanceMargin raised by 700, that is 0.7 of the change.
  const double margin_moved = m->margin - model_start.margin;
  DxMetrics out = start;
  out.equity += m->equity - model_start.equity;
  out.cashWithoutLoan += m->cash - model_start.cash;
  out.availableFunds += m->available_funds - model_start.available_funds;
  out.openPl += m->open_pl - model_start.open_pl;
  out.initialMargin += margin_moved;
  out.maintenanceMargin += margin_moved * 0.7;
  // Realized P&L since start is reported as the day's closed P&L.
  out.dayClosedPl += m->realized_pl - model_start.realized_pl;
  return out;
}

std::string DxMarket::orders_frame(std::string_view account,
                                   const std::vector<std::int64_t>& changed, Time now) {
  // The server lists the working orders and the ones that just changed.
  std::vector<std::string> listed;
  for (const auto& order : model_.orders(account)) {
    // Filled or canceled orders appear only in the push that changed them, then drop out of later
    // lists.
    if (order.status == OrderStatus::working ||
        std::ranges::find(changed, order.id) != changed.end()) {
      listed.push_back(order_json(order, terms_[order.id], now.count()));
    }
  }
  return orders_message(account, listed);
}

std::string DxMarket::trade_frames(const Changes& changes, Time now) {
  std::string out;
  // The set dedupes and sorts the accounts, so each gets exactly one ORDERS message.
  std::set<std::string> accounts;
  for (const auto& order : changes.orders) accounts.insert(order.account);
  for (const auto& account : accounts) {
    std::vector<std::int64_t> changed;
    for (const auto& order : changes.orders) {
      if (order.account == account) changed.push_back(order.id);
    }
    out += orders_frame(account, changed, now);
    for (const auto& order : changes.orders) {
      // Each rejected order's MESSAGE follows its account's ORDERS.
      if (order.account == account && order.status == OrderStatus::rejected) {
        out += rejection_message(account, order.symbol, order.id, order.reason);
      }
    }
    // Positions and metrics follow only for accounts whose holdings the changes touched.
    if (std::ranges::find(changes.accounts, account) != changes.accounts.end()) {
      out += positions_message(account, model_.positions(account));
      out += metrics_frame(account);
    }
  }
  return out;
}

std::vector<std::string> DxMarket::session_script(std::string_view id, Time now) {
  // The first frame carries the fixed prefix, then ACCOUNTS, the account's metrics, positions and
  // working orders, and its settings messages.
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
  // The quote frame is separate and present only when some held or worked symbol has a quote.
  if (!quotes.empty()) frames.push_back(quote_message(quotes));
  return frames;
}

void DxMarket::refresh_session_script(Time now) {
  // Replaces the server's default script, which new push connections receive.
  server_.set_default_push_script(fake::PushScript{session_script(current_, now)});
}

void DxMarket::push(std::string frame) {
  if (!frame.empty()) (void)server_.push(std::move(frame));
}

}  // namespace halcyx::dxsim
