/*
 * Couples a simulated market model to the fake gateway. It answers market-data, order, position,
 * account-summary and P&L requests from the model, and a ticker thread advances the model and
 * pushes the resulting changes. One mutex guards the model, session state, order bookkeeping and
 * outbox; on_request, on_session_end and run take it, and the private helpers assume it is held.
 * Messages queue per session through send() and go out together in flush() after each request or
 * tick. A session whose write fails is dropped, which releases symbols nobody else needs.
 */
#include "trading_gateway.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>

#include <tws/requests.hpp>
#include <tws/wire.hpp>

#include "market_messages.hpp"
#include "server_messages.hpp"

namespace halcyx::twssim {

namespace {

namespace market = sim::market;
using Clock = std::chrono::steady_clock;

// The first scripted account opens with this cash, and every later one with kOtherCash.
constexpr double kMainCash = 1'000'000;
constexpr double kOtherCash = 50'000;
// Each execution's commission report carries this flat amount.
constexpr double kCommission = 1.0;
// The ticker pushes P&L at most this often; any fill also triggers a push in publish().
constexpr std::chrono::seconds kPnlPeriod{1};

// The model clock is wall-clock time since the epoch, so model times format as real UTC times and
// epoch seconds.
market::Time model_now() {
  return std::chrono::duration_cast<market::Time>(
      std::chrono::system_clock::now().time_since_epoch());
}

std::string money(double value) {
  char text[64];
  std::snprintf(text, sizeof text, "%.2f", value);
  return text;
}

// Rounding to cents lets send_pnl ignore sub-cent drift. For example, 12.3449 becomes 12.34.
double cents(double value) { return std::round(value * 100) / 100; }

// "20240611 10:15:31 UTC", as the gateway writes execution times.
std::string execution_time(market::Time t) {
  const std::time_t seconds = std::chrono::duration_cast<std::chrono::seconds>(t).count();
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  char text[32];
  std::strftime(text, sizeof text, "%Y%m%d %H:%M:%S UTC", &utc);
  return text;
}

// Rejected orders are reported as Inactive. The trailing return covers values outside the listed
// enumerators.
std::string status_text(market::OrderStatus status) {
  switch (status) {
    case market::OrderStatus::working:
      return "Submitted";
    case market::OrderStatus::filled:
      return "Filled";
    case market::OrderStatus::cancelled:
      return "Cancelled";
    case market::OrderStatus::rejected:
      return "Inactive";
  }
  return "Inactive";
}

// Any other wire type yields nullopt. Scripted orders of that type are skipped, and placed ones
// are rejected.
std::optional<market::OrderType> order_type_of(const std::string& wire) {
  if (wire == "MKT") return market::OrderType::market;
  if (wire == "LMT") return market::OrderType::limit;
  if (wire == "STP") return market::OrderType::stop;
  if (wire == "STP LMT") return market::OrderType::stop_limit;
  return std::nullopt;
}

std::string wire_type_of(market::OrderType type) {
  switch (type) {
    case market::OrderType::market:
      return "MKT";
    case market::OrderType::limit:
      return "LMT";
    case market::OrderType::stop:
      return "STP";
    case market::OrderType::stop_limit:
      return "STP LMT";
  }
  return "MKT";
}

// A 64-bit FNV-1a hash over the symbol bytes. It is used only to derive a stable contract id for
// symbols without a known one.
std::uint64_t fnv1a(std::string_view text) {
  std::uint64_t hash = 14695981039346656037ULL;
  for (const char c : text) {
    hash ^= static_cast<unsigned char>(c);
    hash *= 1099511628211ULL;
  }
  return hash;
}

}  // namespace

TradingGateway::TradingGateway(tws::fake::GatewayScript script, market::MarketSettings settings,
                               std::uint16_t port)
    : model_(std::move(settings)) {
  // One timestamp seeds all positions and scripted orders, so they share a start time.
  const market::Time now = model_now();
  accounts_ = script.accounts;
  first_order_id_ = script.next_valid_id;
  for (std::size_t i = 0; i < accounts_.size(); ++i) {
    // Accounts are opened before any position or order is seeded into them.
    model_.open_account(accounts_[i], i == 0 ? kMainCash : kOtherCash);
  }
  // Positions are read after contract details, so a position's contract id wins for a symbol
  // listed in both.
  for (const auto& d : script.contract_details) con_ids_[d.contract.symbol] = d.contract.conId;
  for (const auto& p : script.positions) {
    con_ids_[p.contract.symbol] = p.contract.conId;
    model_.seed_position(p.account, p.contract.symbol,
                         tws::decimal_to_double(p.position).value_or(0), p.avgCost.value_or(0),
                         now);
  }
  // The login's working orders become the model's; nobody holds them yet.
  for (const auto& o : script.open_orders) {
    const auto type = order_type_of(o.open.order.orderType);
    // Scripted orders of a type the model does not take are dropped without any message.
    if (!type) continue;
    market::OrderRequest request;
    request.symbol = o.open.contract.symbol;
    request.side = o.open.order.action == "BUY" ? market::Side::buy : market::Side::sell;
    request.type = *type;
    request.quantity = tws::decimal_to_double(o.open.order.totalQuantity).value_or(0);
    request.limit_price = o.open.order.lmtPrice;
    request.stop_price = o.open.order.auxPrice;
    request.order_id = o.open.order.orderId;
    // Orders the model refuses get no orders_ entry, so they are never reported.
    if (!model_.place(o.open.order.account, request, now)) continue;
    OrderInfo info;
    info.perm_id = o.open.order.permId;
    info.account = o.open.order.account;
    info.contract = contract_of(request.symbol);
    info.order_type = o.open.order.orderType;
    info.tif = o.open.order.tif;
    // No session is recorded on these entries, unlike orders placed by a client, so their updates
    // take the broadcast path in send_order_message.
    orders_[o.open.order.orderId] = std::move(info);
  }
  // The model now holds the positions and orders. Clearing them from the script leaves only the
  // model's copies, which on_request answers from.
  script.positions.clear();
  script.open_orders.clear();
  // Every request reaches on_request first. Returning false leaves the request to the fake
  // gateway's own answer.
  script.on_request = [this](tws::fake::Session& session, const tws::fake::Request& request) {
    return on_request(session, request);
  };
  script.on_session_end = [this](int session) { on_session_end(session); };
  {
    // A client may send its first request before the gateway is stored here.
    std::lock_guard lock(mutex_);
    gateway_ = std::make_unique<tws::fake::FakeGateway>(std::move(script), port);
  }
  // The ticker starts last, after the model and gateway exist. It holds the mutex for its whole
  // loop except while waiting.
  ticker_ = std::jthread([this](std::stop_token stop) { run(stop); });
}

TradingGateway::~TradingGateway() {
  // Closing the sessions first frees a ticker that is writing to a client that stopped reading.
  ticker_.request_stop();
  gateway_->close_sessions();
  ticker_.join();
  std::unique_ptr<tws::fake::FakeGateway> gateway;
  {
    // Requests still being answered while the gateway joins its sessions send nothing.
    std::lock_guard lock(mutex_);
    // Once gateway_ is null, flush() discards queued bytes instead of sending them.
    gateway = std::move(gateway_);
  }
  // The gateway is destroyed outside the lock. Session threads still inside on_request or
  // on_session_end while it joins them can therefore take the mutex and finish.
  gateway.reset();
}

void TradingGateway::run(std::stop_token stop) {
  // The lock is held throughout the loop; wait_until releases it while sleeping so requests can
  // run.
  std::unique_lock lock(mutex_);
  auto next_pnl = Clock::now() + kPnlPeriod;
  while (!stop.stop_requested()) {
    auto deadline = next_pnl;
    if (const auto due = model_.next_due()) {
      // The wait ends at the earlier of the next P&L push and the model's next due event. The due
      // time is in model time, so the remaining interval is added to the steady clock. For
      // example, an event due in 200 ms with P&L due in 600 ms wakes the loop after 200 ms.
      deadline = std::min(deadline, Clock::now() + (*due - model_now()));
    }
    // subscribe sets woken_ and notifies, so a new watch wakes the loop to recompute its deadline
    // at once. A stop request also ends the wait.
    wake_.wait_until(lock, stop, deadline, [&] { return woken_; });
    woken_ = false;
    if (stop.stop_requested()) break;
    publish(model_.advance(model_now()));
    if (Clock::now() >= next_pnl) {
      for (auto& [id, state] : sessions_) send_pnl(id, state);
      // After a stall of several periods, next_pnl becomes now instead of a backlog of past times.
      // At most one extra immediate check follows, and unchanged P&L is not resent.
      next_pnl = std::max(next_pnl + kPnlPeriod, Clock::now());
    }
    flush();
  }
}

// Messages only accumulate here; nothing reaches a client until flush().
void TradingGateway::send(int session, const std::string& framed) { outbox_[session] += framed; }

void TradingGateway::flush() {
  if (!gateway_) {
    outbox_.clear();
    return;
  }
  std::vector<int> gone;
  for (auto& [id, bytes] : outbox_) {
    // Sessions whose send fails are only collected here. They are dropped after every queue has
    // been written and the outbox cleared.
    if (!gateway_->send_to(id, bytes)) gone.push_back(id);
  }
  outbox_.clear();
  for (int id : gone) drop_session(id);
}

void TradingGateway::drop_session(int session) {
  const auto it = sessions_.find(session);
  if (it == sessions_.end()) return;
  // The symbols are copied before the erase, so release() no longer sees this session's
  // subscriptions.
  std::vector<std::string> symbols;
  for (const auto& [req_id, sub] : it->second.market) symbols.push_back(sub.symbol);
  sessions_.erase(it);
  for (const auto& symbol : symbols) release(symbol);
}

// The model stops watching a symbol only when no session subscribes to it, no account holds it,
// and no working order names it.
void TradingGateway::release(const std::string& symbol) {
  for (const auto& [id, state] : sessions_) {
    for (const auto& [req_id, sub] : state.market) {
      if (sub.symbol == symbol) return;
    }
  }
  // Held or ordered symbols keep moving, so that P&L and working orders follow the market.
  for (const auto& account : accounts_) {
    for (const auto& p : model_.positions(account)) {
      if (p.symbol == symbol) return;
    }
    for (const auto& o : model_.orders(account)) {
      if (o.symbol == symbol && o.status == market::OrderStatus::working) return;
    }
  }
  model_.unwatch(symbol);
}

void TradingGateway::on_session_end(int session) {
  std::lock_guard lock(mutex_);
  drop_session(session);
}

bool TradingGateway::on_request(tws::fake::Session& session, const tws::fake::Request& request) {
  const auto& f = request.fields;
  std::lock_guard lock(mutex_);
  // operator[] creates a session's state on its first request, so every session that ever sent a
  // request gets an entry.
  SessionState& state = sessions_[session.id()];
  bool answered = true;
  switch (request.msg_id()) {
    case tws::out::kReqMktData:
    case tws::out::kReqMktDepth:
    case tws::out::kReqTickByTickData: {
      const int id = request.msg_id();
      // The three readers share one result type, so subscribe handles them all, with the feed
      // chosen just below.
      const auto r = id == tws::out::kReqMktData    ? read_req_mkt_data(f)
                     : id == tws::out::kReqMktDepth ? read_req_mkt_depth(f)
                                                    : read_req_tick_by_tick(f);
      const Feed feed = id == tws::out::kReqMktData    ? Feed::quotes
                        : id == tws::out::kReqMktDepth ? Feed::depth
                                                       : Feed::prints;
      if (r) {
        subscribe(session, feed, *r);
      } else {
        // A request that fails to parse gets error 321 under id -1 rather than its own request id.
        send(session.id(), tws::fake::error_message(-1, 321,
                                                    "Server error when validating an API client "
                                                    "request."));
      }
      break;
    }
    case tws::out::kCancelMktData:
    case tws::out::kCancelMktDepth:
    case tws::out::kCancelTickByTickData:
      if (const auto id = read_market_data_cancel(f)) cancel_market_data(session, *id);
      break;
    case tws::out::kReqMarketDataType:
      // An unreadable type falls back to 1. subscribe compares this value with 3 to choose its
      // refusal code.
      state.market_data_type = read_req_market_data_type(f).value_or(1);
      break;
    case tws::out::kPlaceOrder:
      if (const auto r = read_place_order(f)) {
        place_order(session, *r);
      } else {
        // An order that fails to parse goes on to the fake gateway's own answer.
        answered = false;
      }
      break;
    case tws::out::kCancelOrder:
      if (const auto id = read_cancel_order(f)) {
        cancel_order(session, *id);
      } else {
        answered = false;
      }
      break;
    case tws::out::kReqIds:
      send(session.id(), tws::fake::next_valid_id(next_order_id()));
      break;
    case tws::out::kReqPositions:
      state.positions = true;
      answer_positions(session);
      break;
    case tws::out::kCancelPositions:
      state.positions = false;
      break;
    case tws::out::kReqOpenOrders:
    case tws::out::kReqAllOpenOrders:
      answer_open_orders(session);
      break;
    case tws::out::kReqAccountSummary:
      // Field 2 is read as the request id with strtoll; text that is not a number gives 0.
      if (f.size() > 2) {
        answer_account_summary(session, std::strtoll(f[2].c_str(), nullptr, 10));
      } else {
        answered = false;
      }
      break;
    case tws::out::kReqPnL:
      if (const auto r = read_req_pnl(f)) {
        // Clearing the last-sent value makes send_pnl send this request at once, even when the
        // numbers match an earlier subscription.
        state.pnl[r->first] = r->second;
        state.shown_pnl.erase(r->first);
        send_pnl(session.id(), state);
      } else {
        answered = false;
      }
      break;
    case tws::out::kCancelPnL:
      if (const auto id = read_cancel_pnl(f)) {
        state.pnl.erase(*id);
        state.shown_pnl.erase(*id);
      }
      break;
    default:
      answered = false;  // the fake gateway's own answer
      break;
  }
  // Every request, answered here or not, flushes what it queued before returning.
  flush();
  return answered;
}

void TradingGateway::subscribe(tws::fake::Session& session, Feed feed, const MarketDataRequest& r) {
  SessionState& state = sessions_[session.id()];
  const int sid = session.id();
  // A repeated request id on the same session gets error 102 and keeps the existing subscription.
  if (state.market.contains(r.req_id)) {
    send(sid, tws::fake::market_data_error(r.req_id, 102));
    return;
  }
  const auto count = [&](Feed kind) {
    return static_cast<std::size_t>(std::count_if(state.market.begin(), state.market.end(),
                                                  [&](auto& s) { return s.second.feed == kind; }));
  };
  Subscription sub;
  sub.feed = feed;
  sub.symbol = r.symbol;
  switch (feed) {
    case Feed::quotes:
      if (r.symbol == kNoPermissionSymbol) {
        // Live refused first; with delayed data asked for, delayed is not enabled either.
        send(sid,
             tws::fake::market_data_error(r.req_id, state.market_data_type >= 3 ? 10168 : 354));
        return;
      }
      break;
    case Feed::depth:
      if (r.symbol == kNoPermissionSymbol) {
        send(sid, tws::fake::market_data_error(r.req_id, 354));
        return;
      }
      // Depth and tick-by-tick subscriptions are capped per session by kMaxDepthBooks and
      // kMaxTickByTick; quote subscriptions are not capped.
      if (count(Feed::depth) >= kMaxDepthBooks) {
        send(sid, tws::fake::market_data_error(r.req_id, 309));
        return;
      }
      // Rows are clamped into 1 to 10, so a request for 0 rows gets 1 and a request for 50 gets
      // 10.
      sub.rows = static_cast<std::size_t>(std::clamp(r.rows, 1, 10));
      sub.smart = r.smart;
      break;
    case Feed::prints:
      if (r.symbol == kNoPermissionSymbol) {
        send(sid, tws::fake::market_data_error(r.req_id, 10189));
        return;
      }
      if (r.tick_type != "Last" && r.tick_type != "AllLast") {
        send(sid, tws::fake::error_message(r.req_id, 321,
                                           "Error validating request.-'bW' : cause - The "
                                           "simulator serves Last and AllLast ticks only"));
        return;
      }
      if (count(Feed::prints) >= kMaxTickByTick) {
        send(sid, tws::fake::market_data_error(r.req_id, 10190));
        return;
      }
      sub.tick_type = r.tick_type == "Last" ? tws::tbt::kLast : tws::tbt::kAllLast;
      break;
  }
  const market::Time now = model_now();
  // Watching starts the symbol moving. Waking the ticker lets it reschedule around the symbol's
  // due times.
  model_.watch(r.symbol, now);
  woken_ = true;
  wake_.notify_all();
  if (feed == Feed::quotes) {
    // Quote subscribers first get the data type (always 1 here) and the tick parameters, then a
    // full snapshot. If the symbol has no quote yet, shown_quote stays empty and the first publish
    // sends every group.
    send(sid, tws::fake::market_data_type(r.req_id, 1));
    send(sid, tws::fake::tick_req_params(tws::TickReqParams{r.req_id, 0.01, "9c0001", 3}));
    if (const auto q = model_.quote(r.symbol)) {
      for (const auto& m : quote_ticks(r.req_id, std::nullopt, *q)) send(sid, m);
      sub.shown_quote = q;
    }
  } else if (feed == Feed::depth) {
    // The depth snapshot fills sub.shown_book as it is emitted, so later publishes diff from it.
    if (const auto book = model_.book(r.symbol)) {
      for (const auto& m : depth_messages(r.req_id, sub.smart, sub.rows, sub.shown_book, *book)) {
        send(sid, m);
      }
    }
  }
  // The subscription is stored only after its snapshot. Prints subscriptions get no snapshot, only
  // later prints.
  state.market[r.req_id] = std::move(sub);
}

void TradingGateway::cancel_market_data(tws::fake::Session& session, std::int64_t req_id) {
  SessionState& state = sessions_[session.id()];
  const auto it = state.market.find(req_id);
  if (it == state.market.end()) {
    // Cancelling an id this session does not hold sends error 300.
    send(session.id(), tws::fake::market_data_error(req_id, 300));
    return;
  }
  const std::string symbol = it->second.symbol;
  state.market.erase(it);
  release(symbol);
}

void TradingGateway::place_order(tws::fake::Session& session, const PlaceOrderRequest& r) {
  const std::int64_t oid = r.order.orderId;
  // An order without an account is booked to the first scripted account, so accounts_ must not be
  // empty.
  const std::string account = r.order.account.empty() ? accounts_.front() : r.order.account;
  const market::Time now = model_now();
  const auto type = order_type_of(r.order.orderType);
  const double quantity = tws::decimal_to_double(r.order.totalQuantity).value_or(0);

  if (const auto known = orders_.find(oid); known != orders_.end()) {
    const auto order = model_.order(known->second.account, oid);
    // Reusing an id whose order is no longer working is refused as a duplicate with error 103.
    if (!order || order->status != market::OrderStatus::working) {
      send(session.id(), tws::fake::error_message(oid, 103, "Duplicate order id"));
      return;
    }
    // The same id again modifies the working order.
    auto changes = model_.modify(known->second.account, oid, quantity, r.order.lmtPrice,
                                 r.order.auxPrice, now);
    if (!changes) {
      send(session.id(),
           tws::fake::error_message(oid, 201, "Order rejected - reason:" + changes.error().reason));
      return;
    }
    // A modification goes through publish, so the owning session sees the new open order and
    // status.
    publish(*changes);
    return;
  }

  OrderInfo info;
  info.session = session.id();
  info.client_id = session.client_id();
  info.perm_id = next_perm_id_++;
  info.account = account;
  info.contract = contract_of(r.contract.symbol);
  info.order_type = r.order.orderType;
  info.tif = r.order.tif;
  // The id is recorded before the model is asked. A rejected or failed order therefore stays
  // known, and a later reuse of its id hits the duplicate check above.
  orders_[oid] = info;

  market::OrderRequest request;
  request.symbol = r.contract.symbol;
  request.side = r.order.action == "BUY" ? market::Side::buy : market::Side::sell;
  // An unknown type still needs a value in the request; that value is only used in the rejection.
  request.type = type.value_or(market::OrderType::market);
  request.quantity = quantity;
  request.limit_price = r.order.lmtPrice;
  request.stop_price = r.order.auxPrice;
  request.order_id = oid;
  std::optional<std::string> refusal;
  if (!type) refusal = "The simulator does not take " + r.order.orderType + " orders";
  // An unknown action replaces the type refusal text, so only the last reason is reported. Every
  // action other than BUY maps to the sell side.
  if (r.order.action != "BUY" && r.order.action != "SELL" && r.order.action != "SSHORT") {
    refusal = "Unknown action " + r.order.action;
  }
  // Refused orders are still recorded in the model as rejected, so they produce the same change
  // messages as any other rejection.
  auto changes = refusal ? model_.reject(account, request, *refusal, now)
                         : model_.place(account, request, now);
  if (!changes) {
    // An account the login does not have: the gateway rejects the order as it rejects others.
    market::Order rejected;
    rejected.id = oid;
    rejected.account = account;
    rejected.symbol = r.contract.symbol;
    rejected.side = request.side;
    rejected.type = request.type;
    rejected.quantity = quantity;
    rejected.limit_price = r.order.lmtPrice;
    rejected.status = market::OrderStatus::rejected;
    rejected.reason = changes.error().reason;
    market::Changes rejection;
    rejection.orders.push_back(rejected);
    publish(rejection);
    return;
  }
  // The script is updated so the fake gateway's own next-valid-id answers match next_order_id().
  const std::int64_t next = next_order_id();
  if (gateway_)
    gateway_->update_script([&](tws::fake::GatewayScript& s) { s.next_valid_id = next; });
  publish(*changes);
}

void TradingGateway::cancel_order(tws::fake::Session& session, std::int64_t order_id) {
  const std::string id_text = std::to_string(order_id);
  const auto known = orders_.find(order_id);
  if (known == orders_.end()) {
    send(session.id(),
         tws::fake::error_message(
             order_id, 10147, "OrderId " + id_text + " that needs to be cancelled is not found."));
    return;
  }
  OrderInfo& info = known->second;
  // The cancel fails when the model cannot cancel the order, for example once it is filled. The
  // error below then reports the order's current state.
  auto changes = model_.cancel(info.account, order_id, model_now());
  if (!changes) {
    const auto order = model_.order(info.account, order_id);
    const std::string state = order ? status_text(order->status) : "Inactive";
    send(session.id(),
         tws::fake::error_message(
             order_id, 10148,
             "OrderId " + id_text +
                 " that needs to be cancelled cannot be cancelled, state: " + state + "."));
    return;
  }
  tws::OrderStatus pending;
  pending.orderId = order_id;
  pending.status = "PendingCancel";
  pending.permId = info.perm_id;
  pending.clientId = info.client_id;
  if (const auto order = model_.order(info.account, order_id)) {
    pending.filled = tws::format_double(order->filled_quantity);
    pending.remaining = tws::format_double(order->quantity - order->filled_quantity);
  }
  // The order goes through three steps in this order: PendingCancel, then the model's changes
  // through publish, then error 202.
  send_order_message(info, tws::fake::order_status(pending));
  publish(*changes);
  send_order_message(info, tws::fake::error_message(order_id, 202, "Order Canceled - reason:"));
}

void TradingGateway::answer_positions(tws::fake::Session& session) {
  for (const auto& account : accounts_) {
    for (const auto& p : model_.positions(account)) {
      tws::Position out;
      out.account = account;
      out.contract = contract_of(p.symbol);
      // Quantities are sent as decimal text, the same as in publish().
      out.position = tws::format_double(p.quantity);
      out.avgCost = p.average_price;
      send(session.id(), tws::fake::position(out));
    }
  }
  send(session.id(), tws::fake::position_end());
}

void TradingGateway::answer_open_orders(tws::fake::Session& session) {
  for (const auto& account : accounts_) {
    for (const auto& o : model_.orders(account)) {
      if (o.status != market::OrderStatus::working) continue;
      // Open orders are sent with no fills, so no execution is repeated. order_info creates
      // bookkeeping for any order first seen here.
      for (const auto& m : order_messages(o, {}, order_info(o))) send(session.id(), m);
    }
  }
  send(session.id(), tws::fake::open_order_end());
}

void TradingGateway::answer_account_summary(tws::fake::Session& session, std::int64_t req_id) {
  for (const auto& account : accounts_) {
    const auto m = model_.metrics(account);
    if (!m) continue;
    const auto item = [&](const char* tag, const std::string& value, const char* currency) {
      send(session.id(),
           tws::fake::account_summary(
               req_id, tws::AccountSummaryItem{req_id, account, tag, value, currency}));
    };
    item("AccountType", "INDIVIDUAL", "");
    item("NetLiquidation", money(m->equity), "USD");
    item("TotalCashValue", money(m->cash), "USD");
    item("SettledCash", money(m->cash), "USD");
    // Buying power is four times the available funds, floored at zero. For example, 25,000
    // available gives 100,000.00.
    item("BuyingPower", money(std::max(0.0, m->available_funds) * 4), "USD");
    item("EquityWithLoanValue", money(m->equity), "USD");
    item("InitMarginReq", money(m->margin), "USD");
    // Maintenance margin is taken as 90% of initial margin. ExcessLiquidity below subtracts that
    // figure from equity.
    item("MaintMarginReq", money(m->margin * 0.9), "USD");
    item("AvailableFunds", money(m->available_funds), "USD");
    item("ExcessLiquidity", money(m->equity - m->margin * 0.9), "USD");
    item("UnrealizedPnL", money(m->open_pl), "USD");
    item("RealizedPnL", money(m->realized_pl), "USD");
  }
  send(session.id(), tws::fake::account_summary_end(req_id));
}

void TradingGateway::send_pnl(int session, SessionState& state) {
  for (const auto& [req_id, account] : state.pnl) {
    const auto m = model_.metrics(account);
    if (!m) continue;
    tws::Pnl p;
    p.reqId = req_id;
    p.unrealizedPnL = cents(m->open_pl);
    p.realizedPnL = cents(m->realized_pl);
    // Daily P&L is the sum of open and realized P&L.
    p.dailyPnL = cents(m->open_pl + m->realized_pl);
    const auto shown = state.shown_pnl.find(req_id);
    // A P&L line is resent only when the rounded unrealized or realized value changed. Daily P&L
    // is their sum, so it is not compared separately.
    if (shown != state.shown_pnl.end() && shown->second.unrealizedPnL == p.unrealizedPnL &&
        shown->second.realizedPnL == p.realizedPnL) {
      continue;
    }
    state.shown_pnl[req_id] = p;
    send(session, tws::fake::pnl(req_id, p));
  }
}

void TradingGateway::publish(const market::Changes& changes) {
  for (auto& [sid, state] : sessions_) {
    for (auto& [req_id, sub] : state.market) {
      switch (sub.feed) {
        case Feed::quotes:
          // A change set may carry several quotes for one symbol. Each is diffed against the quote
          // before it, in order.
          for (const auto& q : changes.quotes) {
            if (q.symbol != sub.symbol) continue;
            for (const auto& m : quote_ticks(req_id, sub.shown_quote, q)) send(sid, m);
            sub.shown_quote = q;
          }
          break;
        case Feed::depth:
          for (const auto& b : changes.books) {
            if (b.symbol != sub.symbol) continue;
            for (const auto& m : depth_messages(req_id, sub.smart, sub.rows, sub.shown_book, b)) {
              send(sid, m);
            }
          }
          break;
        case Feed::prints:
          for (const auto& p : changes.prints) {
            // Prints are not diffed: each matching print is sent once, as it arrives.
            if (p.symbol == sub.symbol) send(sid, print_tick(req_id, sub.tick_type, p));
          }
          break;
      }
    }
  }
  publish_orders(changes);
  for (const auto& p : changes.positions) {
    tws::Position out;
    out.account = p.account;
    out.contract = contract_of(p.symbol);
    out.position = tws::format_double(p.quantity);
    out.avgCost = p.average_price;
    const std::string framed = tws::fake::position(out);
    for (auto& [sid, state] : sessions_) {
      // Position updates go only to sessions that requested positions and have not cancelled them.
      if (state.positions) send(sid, framed);
    }
  }
  if (!changes.fills.empty()) {
    // Any fill refreshes P&L for every session at once, instead of waiting for the next period.
    for (auto& [sid, state] : sessions_) send_pnl(sid, state);
  }
}

// An order first seen in model output, rather than placed by a client or scripted, gets a new perm
// id, a contract from its symbol, its wire type and a DAY time in force.
TradingGateway::OrderInfo& TradingGateway::order_info(const market::Order& o) {
  auto it = orders_.find(o.id);
  if (it == orders_.end()) {
    OrderInfo info;
    info.perm_id = next_perm_id_++;
    info.account = o.account;
    info.contract = contract_of(o.symbol);
    info.order_type = wire_type_of(o.type);
    info.tif = "DAY";
    it = orders_.emplace(o.id, std::move(info)).first;
  }
  return it->second;
}

std::vector<std::string> TradingGateway::order_messages(const market::Order& o,
                                                        const std::vector<market::Fill>& fills,
                                                        OrderInfo& info) {
  std::vector<std::string> out;
  if (o.status == market::OrderStatus::rejected) {
    out.push_back(tws::fake::error_message(o.id, 201, "Order rejected - reason:" + o.reason,
                                           R"({"reason":"simulator"})"));
  }
  std::vector<tws::CommissionReport> commissions;
  std::optional<double> last_fill_price;
  for (const auto& fill : fills) {
    // Exec ids already sent are skipped, so a fill listed in several change sets is reported once.
    if (fill.order_id != o.id || info.exec_ids.contains(fill.exec_id)) continue;
    // A snapshot carries the fills booked up to it; later ones go with the later snapshot.
    if (info.filled_sent + fill.quantity > o.filled_quantity + 1e-9) break;
    info.exec_ids.insert(fill.exec_id);
    info.filled_sent += fill.quantity;
    tws::Execution e;
    e.orderId = o.id;
    e.contract = info.contract;
    // Execution ids combine the perm id with the model's fill id, so fills of different orders do
    // not collide.
    e.execId = "0000e0d0." + std::to_string(info.perm_id) + "." + fill.exec_id;
    e.time = execution_time(fill.time);
    e.acctNumber = o.account;
    e.exchange = "NYSE";
    e.side = fill.side == market::Side::buy ? "BOT" : "SLD";
    e.shares = tws::format_double(fill.quantity);
    e.price = fill.price;
    e.permId = info.perm_id;
    e.clientId = info.client_id;
    e.cumQty = tws::format_double(o.filled_quantity);
    e.avgPrice = o.average_fill_price;
    out.push_back(tws::fake::exec_details(e));
    last_fill_price = fill.price;
    tws::CommissionReport c;
    c.execId = e.execId;
    c.commission = kCommission;
    c.currency = "USD";
    commissions.push_back(c);
  }
  tws::OpenOrder open;
  open.contract = info.contract;
  open.order.orderId = o.id;
  open.order.clientId = info.client_id;
  open.order.permId = info.perm_id;
  open.order.action = o.side == market::Side::buy ? "BUY" : "SELL";
  open.order.totalQuantity = tws::format_double(o.quantity);
  open.order.orderType = info.order_type;
  open.order.lmtPrice = o.limit_price;
  open.order.auxPrice = o.stop_price;
  open.order.tif = info.tif;
  open.order.account = o.account;
  open.state.status = status_text(o.status);
  out.push_back(tws::fake::open_order(open));
  tws::OrderStatus st;
  st.orderId = o.id;
  st.status = open.state.status;
  st.filled = tws::format_double(o.filled_quantity);
  st.remaining = tws::format_double(
      o.status == market::OrderStatus::working ? o.quantity - o.filled_quantity : 0);
  st.avgFillPrice = o.average_fill_price;
  st.permId = info.perm_id;
  st.lastFillPrice = last_fill_price;
  st.clientId = info.client_id;
  out.push_back(tws::fake::order_status(st));
  // Commission reports follow the status, one per execution sent in this call.
  for (const auto& c : commissions) out.push_back(tws::fake::commission_report(c));
  return out;
}

void TradingGateway::publish_orders(const market::Changes& changes) {
  for (const auto& o : changes.orders) {
    OrderInfo& info = order_info(o);
    for (const auto& m : order_messages(o, changes.fills, info)) send_order_message(info, m);
  }
}

void TradingGateway::send_order_message(const OrderInfo& info, const std::string& framed) {
  // Session 0 means no owning session. The message also goes to every client when the owning
  // session has ended.
  if (info.session != 0 && sessions_.contains(info.session)) {
    send(info.session, framed);
    return;
  }
  // Orders nobody holds (the login's own, or their client has gone) go to every client.
  for (const auto& [sid, state] : sessions_) send(sid, framed);
}

tws::Contract TradingGateway::contract_of(const std::string& symbol) const {
  tws::Contract c;
  c.symbol = symbol;
  c.secType = "STK";
  c.exchange = "SMART";
  c.currency = "USD";
  const auto known = con_ids_.find(symbol);
  // Other symbols get a stable made-up contract id.
  c.conId = known != con_ids_.end()
                ? known->second
                : 10'000'000 + static_cast<std::int64_t>(fnv1a(symbol) % 90'000'000);
  return c;
}

std::int64_t TradingGateway::next_order_id() const {
  std::int64_t next = first_order_id_;
  // orders_ is ordered by id, so rbegin is the largest. With first id 1001 and orders up to 1005
  // the next id is 1006; scripted ids below 1001 leave it at 1001.
  if (!orders_.empty()) next = std::max(next, orders_.rbegin()->first + 1);
  return next;
}

}  // namespace halcyx::twssim
