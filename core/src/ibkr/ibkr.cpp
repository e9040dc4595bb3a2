/*
 * Connects to a TWS/Gateway through the tws client and builds a broker session from it. connect
 * checks the managed accounts and the live guard, reads complete position, order and summary
 * snapshots, and opens the order and P&L subscriptions. IbkrHandle serves orders, cancels, lookups
 * and market data over a client it can swap. IbkrStreamer starts a polling thread, which launches
 * the order, P&L and market-data threads and then runs a supervisor. All of them share one
 * LinkHub: its mutex, condition variable, generation counters and wake sources hand new
 * subscriptions to the threads after a reconnection or an account switch, and stop them on
 * shutdown.
 */
#include "ibkr/ibkr.hpp"

#include <algorithm>
#include <charconv>
#include <condition_variable>
#include <deque>
#include <map>
#include <stop_token>
#include <system_error>
#include <thread>
#include <utility>
#include <variant>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <pthread.h>

#include "debug.hpp"
#include "ibkr/types.hpp"
#include "live/backoff.hpp"
#include "overloaded.hpp"
#include "state.hpp"

namespace halcyx::ibkr {

namespace {

// Connections made by this process; the n-th one (from 0) presents client_id + n.
std::atomic<std::uint32_t> g_connections{0};

// Gateway codes that refuse a cancel for that order: not found (135, 10147), not cancellable
// (161, 10148).
bool refuses_cancel(int code) {
  return code == 135 || code == 161 || code == 10147 || code == 10148;
}

// Gateway codes that refuse an order: rejected (201), security not allowed (203).
bool refuses_order(int code) { return code == 201 || code == 203; }

// The gateway confirms a cancel with this code ("Order Canceled - reason:").
constexpr int kOrderCancelled = 202;

// Each cancel failure is built with the Config kind, and each caller in this file then sets the
// cause it means with with_cause, such as rejected for a gateway refusal or unknown_outcome for a
// lost answer.
Error cancel_failed(std::string_view reason) {
  return Error::config(fmt::format("Failed to cancel order: {}", reason));
}

// Reads what the replies to a cancel say: success text, a failure, or no verdict yet (absent).
std::optional<Result<std::string>> cancel_verdict(const tws::CancelEvent& reply, std::int32_t id) {
  // Only four status strings end the wait: the two cancelled ones succeed, while Filled and
  // Inactive fail.
  if (const auto* status = std::get_if<tws::OrderStatus>(&reply)) {
    if (status->status == "Cancelled" || status->status == "ApiCancelled") {
      return fmt::format("Order {} cancelled", id);
    }
    if (status->status == "Filled") {
      return std::unexpected(cancel_failed(fmt::format("order {} was already filled", id)));
    }
    if (status->status == "Inactive") {
      return std::unexpected(cancel_failed(fmt::format("order {} is inactive", id)));
    }
    return std::nullopt;  // PendingCancel and the like: the verdict is still to come
  }
  // Any reply that is not a status is read as a Notice; std::get throws std::bad_variant_access if
  // the variant holds anything else.
  const auto& notice = std::get<tws::Notice>(reply);
  // Informational codes leave the verdict open, so a warning that arrives before the real answer
  // does not end the wait.
  if (tws::is_informational(notice.code)) return std::nullopt;
  if (notice.code == kOrderCancelled) return fmt::format("Order {} cancelled", id);
  // 10148 names the state that keeps the order from being cancelled.
  if (notice.code == 10148 && notice.message.find("Filled") != std::string::npos) {
    return std::unexpected(cancel_failed(fmt::format("order {} was already filled", id)));
  }
  if (refuses_cancel(notice.code)) return std::unexpected(cancel_failed(notice.message));
  // Any other error code also fails the cancel, with the code in front; for example, code 999 with
  // message "xyz" reads "Failed to cancel order: 999 xyz".
  return std::unexpected(cancel_failed(fmt::format("{} {}", notice.code, notice.message)));
}

// Uses the Config kind with the transport cause, so a slow answer is treated as worth retrying
// later. For example, a 2500 ms limit reads "after 2.5 s".
Error snapshot_timed_out(std::string_view what, std::chrono::milliseconds limit) {
  return Error::config(fmt::format("Timed out waiting for {} from TWS/Gateway after {} s", what,
                                   seconds_text(limit)))
      .with_cause(Error::Cause::transport);
}

// A Config error with the client library's failure mapped to its cause.
Error tws_failure(std::string text, const tws::Error& error) {
  // Keeps the caller's text but takes the cause from cause_of; for example, not_connected becomes
  // disconnected.
  return Error::config(std::move(text)).with_cause(cause_of(error));
}

// Reads an order id: an optional sign and one or more ASCII digits, within 32 bits.
std::optional<std::int32_t> parse_order_id(const std::string& text) {
  // The sign is optional, so "-7", "+7" and "7" are all read. An empty text or a lone sign returns
  // nullopt at the check just below.
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return std::nullopt;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  // Digits build up in 64 bits and stop once past 2147483648, the magnitude of INT32_MIN, so long
  // inputs never overflow. For example, "-2147483648" passes, while "2147483648" passes this loop
  // but fails the range check below.
  std::int64_t value = 0;
  for (char c : digits) {
    value = value * 10 + (c - '0');
    if (value > 2147483648LL) return std::nullopt;
  }
  if (negative) value = -value;
  if (value < INT32_MIN || value > INT32_MAX) return std::nullopt;
  return static_cast<std::int32_t>(value);
}

// Formats a quantity the way the gateway reads decimals: shortest round-trip text.
std::string quantity_text(double quantity) { return fmt::format("{}", quantity); }

}  // namespace

// Sorts client-library failures by what the caller should do: link-level failures become
// transport, a refused request becomes rejected, and a bad argument becomes invalid. The switch
// covers each kind, so the final return only catches values outside the enumerators.
Error::Cause cause_of(const tws::Error& error) {
  switch (error.kind) {
    case tws::ErrorKind::connect_failed:
    case tws::ErrorKind::timed_out:
    case tws::ErrorKind::connection_closed:
    case tws::ErrorKind::connection_reset:
    case tws::ErrorKind::bad_message:
    case tws::ErrorKind::io_error:
      return Error::Cause::transport;
    case tws::ErrorKind::not_connected:
      return Error::Cause::disconnected;
    case tws::ErrorKind::request_failed:
      return Error::Cause::rejected;
    case tws::ErrorKind::invalid_argument:
      return Error::Cause::invalid;
    case tws::ErrorKind::unsupported_version:
      return Error::Cause::unsupported;
    case tws::ErrorKind::client_id_in_use:
      return Error::Cause::config;  // another client uses the configured id
  }
  return Error::Cause::transport;
}

// Shows milliseconds as a decimal count of seconds; for example, 1500 gives "1.5" and 10000 gives
// "10".
std::string seconds_text(std::chrono::milliseconds limit) {
  return fmt::format("{}", static_cast<double>(limit.count()) / 1000);
}

// Adds in unsigned arithmetic so a large base plus the index wraps instead of overflowing a signed
// int. For example, base 7 with index 2 gives client id 9.
std::int32_t effective_client_id(std::int32_t base, std::uint32_t connection_index) {
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(base) + connection_index);
}

// Picks the hint from substrings of the client's error text. The first group wins when both match,
// and a text matching neither gets nothing appended.
std::string connect_hint(const std::string& error_text) {
  if (error_text.find("fill whole buffer") != std::string::npos ||
      error_text.find("connection reset") != std::string::npos) {
    return " \u2014 TWS/Gateway may have rejected the connection (duplicate client_id, or "
           "handshake failed). Check that TWS is running and API connections are enabled.";
  }
  if (error_text.find("Connection refused") != std::string::npos ||
      error_text.find("No connection") != std::string::npos) {
    return " \u2014 is TWS/Gateway running and accepting API connections?";
  }
  return "";
}

// ---- snapshots ----

Result<std::optional<AccountMetrics>> read_account_summary(tws::Client& client,
                                                           const std::string& account,
                                                           std::chrono::milliseconds deadline) {
  // One deadline covers the whole read: each next_until waits only for what is left of it.
  const auto until = std::chrono::steady_clock::now() + deadline;
  auto stream = client.account_summary(kSummaryGroup, summary_tags_text());
  // A request that cannot be sent yields no metrics rather than an error.
  if (!stream) return std::optional<AccountMetrics>{};
  std::map<std::string, double, std::less<>> figures;
  for (;;) {
    auto event = stream->next_until(until);
    // An empty event with the stream still open means the deadline passed. An ended stream,
    // meaning the link closed, stops the read and keeps the figures gathered so far.
    if (!event) {
      if (!stream->ended()) {
        return std::unexpected(snapshot_timed_out("the account summary", deadline));
      }
      break;
    }
    if (std::holds_alternative<tws::End>(*event)) {
      // The subscription is cancelled on End, once the answer is complete.
      stream->cancel();
      break;
    }
    if (const auto* item = std::get_if<tws::AccountSummaryItem>(&*event)) {
      // Rows for other accounts and values that do not parse are skipped; a tag seen twice keeps
      // its last value.
      if (item->account != account) continue;
      if (const auto value = parse_decimal(item->value)) {
        figures.insert_or_assign(item->tag, *value);
      }
    }
  }
  return metrics_from_summary(figures);
}

std::optional<AccountMetrics> fetch_account_summary(tws::Client& client, const std::string& account,
                                                    std::chrono::milliseconds deadline) {
  // Any error, the timeout included, becomes nullopt, so callers that only want the figures treat
  // a failed read like an empty one.
  auto metrics = read_account_summary(client, account, deadline);
  return metrics ? std::move(*metrics) : std::nullopt;
}

Result<std::vector<Position>> read_positions(tws::Client& client, const std::string& account,
                                             std::chrono::milliseconds deadline) {
  const auto until = std::chrono::steady_clock::now() + deadline;
  auto stream = client.positions();
  // A request that cannot be sent is logged and reported as no positions, unlike a timeout, which
  // is returned as an error.
  if (!stream) {
    info_line("[ibkr] failed to fetch positions: {}", stream.error().message);
    return std::vector<Position>{};
  }
  std::vector<Position> positions;
  for (;;) {
    auto event = stream->next_until(until);
    if (!event) {
      if (!stream->ended()) return std::unexpected(snapshot_timed_out("positions", deadline));
      break;
    }
    if (std::holds_alternative<tws::End>(*event)) break;
    if (const auto* record = std::get_if<tws::Position>(&*event)) {
      // Positions of other accounts, and those is_flat reports as flat, are left out.
      if (record->account != account || is_flat(*record)) continue;
      positions.push_back(position_from_ibkr(*record));
    }
  }
  // Reached after End or after a closed stream, but not after the timeout return above.
  stream->cancel();
  return positions;
}

std::vector<Position> fetch_positions(tws::Client& client, const std::string& account,
                                      std::chrono::milliseconds deadline) {
  auto positions = read_positions(client, account, deadline);
  if (!positions) {
    // Errors are logged with their detail and give an empty list.
    info_line("[ibkr] failed to fetch positions: {}", positions.error().detail());
    return {};
  }
  return std::move(*positions);
}

Result<OpenOrdersSnapshot> read_open_orders(tws::Client& client,
                                            std::chrono::milliseconds deadline) {
  const auto until = std::chrono::steady_clock::now() + deadline;
  OpenOrdersSnapshot snapshot;
  auto stream = client.all_open_orders();
  // As with positions, a request that cannot be sent gives an empty snapshot, not an error.
  if (!stream) {
    info_line("[ibkr] failed to fetch open orders: {}", stream.error().message);
    return snapshot;
  }
  // Keeps the latest status per order key, since an order's status may arrive before or after its
  // open-order record.
  std::map<OrderKey, tws::OrderStatus> statuses;
  for (;;) {
    auto event = stream->next_until(until);
    if (!event) {
      if (!stream->ended()) return std::unexpected(snapshot_timed_out("open orders", deadline));
      break;
    }
    if (std::holds_alternative<tws::End>(*event)) break;
    if (const auto* status = std::get_if<tws::OrderStatus>(&*event)) {
      statuses.insert_or_assign(order_key(*status), *status);
    } else if (const auto* open = std::get_if<tws::OpenOrder>(&*event)) {
      // The order shown takes the status known when its record arrives, or none; the record's own
      // status is filled in after the loop.
      const auto it = statuses.find(order_key(open->order));
      snapshot.orders.push_back(
          order_from_ibkr(*open, it == statuses.end() ? nullptr : &it->second));
      snapshot.records.push_back({*open, std::nullopt});
    }
  }
  // The stream starts from the latest status of each order, also one that came after it.
  for (OpenOrderRecord& record : snapshot.records) {
    const auto it = statuses.find(order_key(record.open.order));
    if (it != statuses.end()) record.status = it->second;
  }
  return snapshot;
}

OpenOrdersSnapshot fetch_open_orders_snapshot(tws::Client& client,
                                              std::chrono::milliseconds deadline) {
  auto snapshot = read_open_orders(client, deadline);
  if (!snapshot) {
    info_line("[ibkr] failed to fetch open orders: {}", snapshot.error().detail());
    return {};
  }
  return std::move(*snapshot);
}

std::vector<Order> fetch_open_orders(tws::Client& client, std::chrono::milliseconds deadline) {
  // Keeps only the converted orders and drops the raw records.
  return fetch_open_orders_snapshot(client, deadline).orders;
}

// ---- link hub ----

struct LinkHub {
  std::mutex mutex;
  std::condition_variable_any changed;
  std::stop_source stop;           // every wait of the stream threads ends on it
  std::atomic<bool> quiet{false};  // stopped by shutdown(): the threads end without their lines
  // Copied from the start options. It decides whether the threads report a lost link and wait for
  // a new subscription instead of ending.
  bool reconnect = false;
  // Set by start_with. Until then, switch_account opens the new P&L subscription itself.
  bool started = false;
  bool running = false;  // the stream threads have not all ended yet

  // The order stream: a new subscription to take (reconnection) and/or the open orders to
  // start its book from again (fresh snapshot). order_wake ends the thread's wait on the old.
  std::uint64_t order_gen = 0;
  std::optional<tws::Stream<tws::OrderUpdate>> order_ready;
  std::optional<std::vector<OpenOrderRecord>> order_seed;
  // The order thread holds a token from the current source. wake_locked stops that token and puts
  // in a fresh source for the thread's next pick.
  std::stop_source order_wake;

  // The P&L stream: the account it follows and, where one is already open, its subscription.
  std::uint64_t pnl_gen = 0;
  std::optional<tws::Stream<tws::PnlEvent>> pnl_ready;
  // Starts as the handle's account and changes only in switch_account. A reconnection reads it to
  // open the P&L subscription on the new client.
  std::string pnl_account;
  std::stop_source pnl_wake;

  // What the threads saw of the link, for the polling thread (with reconnection on).
  bool lost = false;
  // The order thread fills this with gateway codes 1100, 1101 and 1102. The supervisor empties it
  // and handles the notices in arrival order.
  std::deque<tws::Notice> link_notices;

  // Ends the current wait of a thread on a replaced subscription; the caller holds the mutex.
  void wake_locked(std::stop_source& source) {
    // Stopping the old token makes a blocked next() return. If the hub is already stopping, the
    // fresh source is stopped at once, so a thread that picks it after shutdown cannot block on
    // it.
    source.request_stop();
    source = std::stop_source();
    if (stop.stop_requested()) source.request_stop();
  }
  void request_stop() {
    // The stop is requested before taking the mutex, which releases threads waiting on the
    // condition variable with the stop token. Both wake sources are then stopped under the lock,
    // which ends waits on the subscriptions.
    stop.request_stop();
    std::lock_guard lock(mutex);
    order_wake.request_stop();
    pnl_wake.request_stop();
    changed.notify_all();
  }
  [[nodiscard]] bool stopping() const { return stop.stop_requested(); }
};

namespace {

// Wall-clock milliseconds since the epoch, used for times shown to the receiver (the next try,
// stale since). Deadlines use the steady clock instead.
std::int64_t epoch_ms_now() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Returned whenever the handle holds no client, which is the case after close.
Error disconnected_error() {
  return Error::config("IBKR client disconnected").with_cause(Error::Cause::disconnected);
}

}  // namespace

// ---- handle ----

IbkrHandle::IbkrHandle(std::shared_ptr<std::atomic<bool>> shutdown,
                       std::shared_ptr<tws::Client> client, std::string account,
                       RequestDeadlines deadlines, ConnectSettings settings)
    : shutdown_(std::move(shutdown)),
      client_(std::move(client)),
      account_(std::move(account)),
      deadlines_(deadlines),
      settings_(std::move(settings)),
      hub_(std::make_shared<LinkHub>()),
      market_data_(std::make_shared<MarketData>(deadlines.market_data)) {
  // The P&L thread follows this field, so it starts at the session's account.
  hub_->pnl_account = account_;
  if (client_ && *client_) (void)market_data_->attach(*client_);  // nothing is sent yet
}

IbkrHandle::~IbkrHandle() {
  // The threads hold the handle, so none runs any more; drop the subscriptions before the client.
  hub_->order_ready.reset();
  hub_->pnl_ready.reset();
}

// Returns a copy of the shared pointer taken under the lock, so the caller keeps its client alive
// even if replace_client or close swaps it meanwhile.
Result<std::shared_ptr<tws::Client>> IbkrHandle::client() const {
  std::lock_guard lock(client_mutex_);
  if (!client_) return std::unexpected(disconnected_error());
  return *client_;
}

// Refuses once the shutdown flag is set, so a reconnection that finishes during close cannot
// install a client after close has taken the old one.
bool IbkrHandle::replace_client(std::shared_ptr<tws::Client> client) {
  std::optional<std::shared_ptr<tws::Client>> old;
  {
    std::lock_guard lock(client_mutex_);
    if (shutdown_->load()) return false;
    old = std::exchange(client_, std::move(client));
  }
  // The old client is closed outside the lock.
  if (old && *old) (*old)->close();
  return true;
}

std::string IbkrHandle::account() const {
  // Shared lock: many readers, with switch_account as the only writer.
  std::shared_lock lock(account_mutex_);
  return account_;
}

// The order of steps matters. quiet is set before the stop so that no thread prints its exit line.
// The stop comes before the client is closed, so the threads end instead of reporting a lost link.
// Market data closes while the connection still stands, and only then is the client taken out and
// closed.
void IbkrHandle::close(bool announce) {
  if (announce) info_line("[ibkr] disconnect: setting shutdown flag");
  if (!announce) hub_->quiet.store(true);
  shutdown_->store(true);
  hub_->request_stop();
  market_data_->close();  // its cancels go out while the connection still stands
  std::optional<std::shared_ptr<tws::Client>> taken;
  {
    std::lock_guard lock(client_mutex_);
    taken = std::exchange(client_, std::nullopt);
  }
  if (taken) {
    // Ends every request and subscription at once, also those other holders wait on.
    if (*taken) (*taken)->close();
    taken.reset();
    if (announce) info_line("[ibkr] disconnect: client dropped, subscriptions will unblock");
  } else if (announce) {
    info_line("[ibkr] disconnect: client already gone");
  }
  // The stream threads end at once now; wait for them (the polling thread joins the others).
  std::unique_lock lock(hub_->mutex);
  // Waits at most 10 s for run_streams to clear running. If the streams never started, running is
  // already false and this returns at once.
  hub_->changed.wait_for(lock, std::chrono::seconds(10), [&] { return !hub_->running; });
}

// Logs each step of the close.
void IbkrHandle::disconnect() { close(true); }

// Silent: no log lines and no thread exit lines.
void IbkrHandle::shutdown() { close(false); }

Result<std::string> IbkrHandle::send_order(std::int64_t order_id, const tws::Contract& contract,
                                           tws::Order& order, tws::Client& client) {
  order.orderId = order_id;
  if (auto sent = client.place_order(order_id, contract, order); !sent) {
    const tws::Error& e = sent.error();
    switch (e.kind) {
      case tws::ErrorKind::invalid_argument:  // not encoded: nothing left
        return std::unexpected(Error::config(fmt::format("Failed to place order: {}", e.message))
                                   .with_cause(Error::Cause::invalid));
      case tws::ErrorKind::not_connected:  // refused before a byte was written
        return std::unexpected(Error::config(fmt::format("Failed to place order: {}", e.message))
                                   .with_cause(Error::Cause::disconnected));
      default:
        // The write broke off: part or all of the order may have reached the gateway.
        return std::unexpected(
            Error::config(fmt::format("Failed to place order: {} (order {} may have reached the "
                                      "gateway; it is not sent again)",
                                      e.message, order_id))
                .with_cause(Error::Cause::unknown_outcome));
    }
  }
  // Success means only that the order was written. Rejections come later through the order stream.
  return fmt::format("Order {} submitted", order_id);
}

Result<std::string> IbkrHandle::place_order(const std::string& symbol, const std::string& side,
                                            double quantity, const std::string& order_type,
                                            std::optional<double> limit_price,
                                            std::optional<double> /*stop_price*/,
                                            const std::string& time_in_force,
                                            const std::optional<std::string>& /*position_effect*/,
                                            const std::optional<std::string>& /*instrument_id*/) {
  const tws::Contract contract = tws::stock_contract(symbol);
  tws::Order order;
  // Any side other than "BUY" is sent as SELL.
  order.action = side == "BUY" ? "BUY" : "SELL";
  order.totalQuantity = quantity_text(quantity);
  // Only MARKET and LIMIT reach the gateway. STOP and STOP_LIMIT are refused with the unsupported
  // cause, and any other text with the invalid cause.
  if (order_type == "MARKET") {
    order.orderType = "MKT";
  } else if (order_type == "LIMIT") {
    if (!limit_price) {
      return std::unexpected(
          Error::config("Limit price required for LIMIT orders").with_cause(Error::Cause::invalid));
    }
    order.orderType = "LMT";
    order.lmtPrice = limit_price;
  } else {
    const bool known = order_type == "STOP" || order_type == "STOP_LIMIT";
    return std::unexpected(
        Error::config(fmt::format("Unsupported order type: {}", order_type))
            .with_cause(known ? Error::Cause::unsupported : Error::Cause::invalid));
  }
  // An unknown time in force falls back to DAY.
  if (time_in_force == "GTC") {
    order.tif = "GTC";
  } else if (time_in_force == "IOC") {
    order.tif = "IOC";
  } else {
    order.tif = "DAY";
  }
  order.account = account();

  auto client_ptr = client();
  if (!client_ptr) return std::unexpected(client_ptr.error());
  tws::Client& c = **client_ptr;
  return send_order(c.next_order_id(), contract, order, c);
}

Result<OrderAck> IbkrHandle::submit_order(const OrderRequest& request) {
  // Stop types are refused first. An order for an account other than the session's current one is
  // then refused with the guard cause.
  if (request.type == OrderType::stop || request.type == OrderType::stop_limit) {
    return std::unexpected(
        Error::config(fmt::format("{} orders are not supported by Interactive Brokers order entry",
                                  to_string(request.type)))
            .with_cause(Error::Cause::unsupported));
  }
  const std::string current = account();
  if (request.account != current) {
    return std::unexpected(
        Error::config(fmt::format("Order for account {} refused: the session trades for {}",
                                  request.account, current))
            .with_cause(Error::Cause::guard));
  }
  tws::Order order;
  order.action = request.side == OrderSide::buy ? "BUY" : "SELL";
  order.totalQuantity = quantity_text(request.quantity);
  if (request.type == OrderType::limit) {
    if (!request.limit_price) {
      return std::unexpected(
          Error::config("Limit price required for LIMIT orders").with_cause(Error::Cause::invalid));
    }
    order.orderType = "LMT";
    order.lmtPrice = request.limit_price;
  } else {
    order.orderType = "MKT";
  }
  order.tif = std::string(to_string(request.time_in_force));  // DAY, GTC, IOC, FOK
  order.account = current;

  auto client_ptr = client();
  if (!client_ptr) return std::unexpected(client_ptr.error());
  tws::Client& c = **client_ptr;
  // The id is kept so it can be returned as the ack's order id; for example, 42 becomes "42".
  const std::int64_t order_id = c.next_order_id();
  auto sent = send_order(order_id, tws::stock_contract(request.symbol), order, c);
  if (!sent) return std::unexpected(std::move(sent).error());
  return OrderAck{std::move(*sent), std::to_string(order_id)};
}

Result<std::string> IbkrHandle::cancel_order(const std::string& /*account_id*/,
                                             const std::string& order_id) {
  // The id must be a 32-bit integer; for example, "abc" or "3000000000" is refused as invalid
  // before any request goes out.
  const auto id = parse_order_id(order_id);
  if (!id) {
    return std::unexpected(Error::config(fmt::format("Invalid order ID: {}", order_id))
                               .with_cause(Error::Cause::invalid));
  }
  auto client_ptr = client();
  if (!client_ptr) return std::unexpected(client_ptr.error());
  // The deadline starts before the request, so it covers sending the cancel and every reply.
  const auto until = std::chrono::steady_clock::now() + deadlines_.cancel;
  auto replies = (*client_ptr)->cancel_order(*id, "");
  if (!replies) {
    return std::unexpected(
        cancel_failed(replies.error().message).with_cause(cause_of(replies.error())));
  }
  // Only the gateway's word counts: a cancel is done once it says Cancelled (or 202).
  while (auto reply = replies->next_until(until)) {
    if (auto verdict = cancel_verdict(*reply, *id)) {
      // A refusal by the gateway keeps its message and takes the rejected cause.
      if (!*verdict) return std::unexpected(verdict->error().with_cause(Error::Cause::rejected));
      return std::move(*verdict);
    }
  }
  // The request left and its answer did not come: the order may or may not be cancelled.
  if (replies->ended()) {
    return std::unexpected(
        cancel_failed(fmt::format("connection to TWS/Gateway lost (order {})", *id))
            .with_cause(Error::Cause::unknown_outcome));
  }
  return std::unexpected(
      cancel_failed(fmt::format("no answer from TWS/Gateway within {} s (order {})",
                                seconds_text(deadlines_.cancel), *id))
          .with_cause(Error::Cause::unknown_outcome));
}

Result<std::string> IbkrHandle::close_position(const std::string& /*position_code*/,
                                               const std::string& symbol) {
  // Always refused with the unsupported cause; the position code is not read.
  return std::unexpected(
      Error::config(fmt::format("Use close_symbol_position for {} instead", symbol))
          .with_cause(Error::Cause::unsupported));
}

Result<std::vector<SymbolSuggest>> IbkrHandle::search_symbol(const std::string& text) {
  auto client_ptr = client();
  if (!client_ptr) return std::unexpected(client_ptr.error());
  // Each description is converted in the order the gateway listed it.
  auto found = (*client_ptr)->matching_symbols(text, deadlines_.lookup);
  if (!found) {
    return std::unexpected(
        Error::config(fmt::format("Symbol search failed: {}", found.error().message))
            .with_cause(cause_of(found.error())));
  }
  std::vector<SymbolSuggest> out;
  out.reserve(found->size());
  for (const auto& description : *found) out.push_back(suggest_from_ibkr(description));
  return out;
}

Result<Instrument> IbkrHandle::get_instrument_info(const std::string& symbol) {
  auto client_ptr = client();
  if (!client_ptr) return std::unexpected(client_ptr.error());
  auto details = (*client_ptr)->contract_details(tws::stock_contract(symbol), deadlines_.lookup);
  if (!details) {
    return std::unexpected(
        Error::config(fmt::format("Contract details failed: {}", details.error().message))
            .with_cause(cause_of(details.error())));
  }
  // An empty answer is the gateway saying there is no such contract, so it counts as rejected, not
  // as a transport failure.
  if (details->empty()) {
    return std::unexpected(Error::config(fmt::format("No contract found for {}", symbol))
                               .with_cause(Error::Cause::rejected));
  }
  // When several contracts match, only the first is used.
  return instrument_from_ibkr(details->front());
}

// Checks that the account is managed, then applies the live guard. Only after both pass is the
// account swapped, so a refused switch leaves the session unchanged.
Status IbkrHandle::switch_account(const std::string& account_id) {
  auto client_ptr = client();
  if (!client_ptr) return std::unexpected(client_ptr.error());
  auto managed = (*client_ptr)->managed_accounts();
  if (!managed) {
    return std::unexpected(
        Error::config(fmt::format("Failed to get managed accounts: {}", managed.error().message))
            .with_cause(cause_of(managed.error())));
  }
  if (std::find(managed->begin(), managed->end(), account_id) == managed->end()) {
    return std::unexpected(
        Error::config(fmt::format("Account {} is not among the managed accounts: {}", account_id,
                                  fmt::join(*managed, ", ")))
            .with_cause(Error::Cause::invalid));
  }
  const Account next = account_from_ibkr(account_id);
  if (!settings_.allow_live && !next.is_paper()) {
    return std::unexpected(Error::live_account_guard(next.id, next.paperMoney));
  }
  {
    std::unique_lock lock(account_mutex_);
    account_ = account_id;
  }
  // The P&L follows the account: the old subscription is cancelled, a new one requested.
  std::lock_guard lock(hub_->mutex);
  // Switching to the account the P&L already follows changes nothing more.
  if (hub_->pnl_account == account_id) return {};
  hub_->pnl_account = account_id;
  ++hub_->pnl_gen;
  // Before start no stream thread reads the hub. The new subscription is therefore opened here and
  // waits in pnl_ready for the P&L thread.
  if (!hub_->started) {
    hub_->pnl_ready.reset();
    auto pnl = (*client_ptr)->pnl(account_id, "");
    if (!pnl) {
      return std::unexpected(
          Error::config(fmt::format("Failed to start P&L stream: {}", pnl.error().message))
              .with_cause(cause_of(pnl.error())));
    }
    hub_->pnl_ready = std::move(*pnl);
  } else {
    hub_->pnl_ready.reset();  // the P&L thread opens the new one once it dropped the old
    hub_->wake_locked(hub_->pnl_wake);
  }
  return {};
}

Status IbkrHandle::subscribe_quotes(const std::vector<std::string>& symbols) {
  // New quote subscriptions are refused after shutdown, while unsubscribe_quotes still reaches
  // market data.
  if (shutdown_->load()) return std::unexpected(disconnected_error());
  return market_data_->subscribe_quotes(symbols);
}

Status IbkrHandle::unsubscribe_quotes(const std::vector<std::string>& symbols) {
  return market_data_->unsubscribe_quotes(symbols);
}

Status IbkrHandle::subscribe_depth(const std::vector<std::string>& add,
                                   const std::vector<std::string>& remove) {
  // Refused only when something is to be added, so a pure removal still goes through after
  // shutdown.
  if (shutdown_->load() && !add.empty()) return std::unexpected(disconnected_error());
  return market_data_->subscribe_depth(add, remove);
}

Status IbkrHandle::subscribe_timeandsale(const std::vector<std::string>& add,
                                         const std::vector<std::string>& remove) {
  if (shutdown_->load() && !add.empty()) return std::unexpected(disconnected_error());
  return market_data_->subscribe_timeandsale(add, remove);
}

Result<std::vector<Position>> IbkrHandle::get_positions() {
  auto client_ptr = client();
  if (!client_ptr) return std::unexpected(client_ptr.error());
  // Uses read_positions, so a request that cannot be sent gives an empty list, while a timeout
  // gives an error.
  return read_positions(**client_ptr, account(), deadlines_.snapshot);
}

Result<std::vector<Order>> IbkrHandle::get_orders() {
  auto client_ptr = client();
  if (!client_ptr) return std::unexpected(client_ptr.error());
  auto snapshot = read_open_orders(**client_ptr, deadlines_.snapshot);
  // A timed-out snapshot is returned as an error here, not as an empty list.
  if (!snapshot) return std::unexpected(snapshot.error());
  return std::move(snapshot->orders);
}

// ---- streams ----

namespace {

using Clock = std::chrono::steady_clock;

// The line a stream thread writes when it ends; none after a quiet shutdown.
void exit_line(const LinkHub& hub, std::string_view line) {
  if (!hub.quiet.load()) info_line("{}", line);
}

// Waits until the deadline, a stop request, or (when given) the predicate holds.
template <class Pred>
void wait_hub(LinkHub& hub, std::unique_lock<std::mutex>& lock, Clock::time_point until,
              Pred pred) {
  hub.changed.wait_until(lock, hub.stop.get_token(), until, pred);
}

// A positions snapshot for the polling thread: only a complete answer counts. A request that
// cannot be sent or an answer cut off by a lost link is an error, never an empty list.
Result<std::vector<Position>> poll_positions_snapshot(tws::Client& client,
                                                      const std::string& account,
                                                      std::chrono::milliseconds deadline) {
  const auto until = Clock::now() + deadline;
  auto stream = client.positions();
  if (!stream) {
    return std::unexpected(
        Error::config(stream.error().message).with_cause(cause_of(stream.error())));
  }
  std::vector<Position> positions;
  for (;;) {
    auto event = stream->next_until(until);
    if (!event) {
      // A stream cut off here is an error, where read_positions would return the partial list.
      if (!stream->ended()) return std::unexpected(snapshot_timed_out("positions", deadline));
      // A link that ends mid-answer is reported as disconnected, so an empty or partial list is
      // never sent.
      return std::unexpected(
          Error::config("the connection to TWS/Gateway ended before the positions were complete")
              .with_cause(Error::Cause::disconnected));
    }
    if (std::holds_alternative<tws::End>(*event)) break;
    if (const auto* record = std::get_if<tws::Position>(&*event)) {
      if (record->account != account || is_flat(*record)) continue;
      positions.push_back(position_from_ibkr(*record));
    }
  }
  stream->cancel();
  return positions;
}

// Keeps the session's order book. It takes its subscription and seed from the hub, turns each
// status or open-order update into the full order list and sends it, passes gateway refusals on as
// rejections, and hands gateway link notices to the supervisor.
void stream_order_updates(EventSender sender, std::shared_ptr<IbkrHandle> handle, OrderBook book) {
  ::pthread_setname_np(::pthread_self(), "ibkr-orders");
  LinkHub& hub = handle->hub();
  std::optional<tws::Stream<tws::OrderUpdate>> updates;
  std::uint64_t gen = 0;
  std::stop_token wake;
  // Takes what the hub holds for this thread: a new subscription, the orders to start from.
  const auto pick = [&] {
    // Records the generation it has seen, so a later change of order_gen tells the thread to pick
    // again.
    gen = hub.order_gen;
    if (hub.order_ready) {
      updates = std::move(hub.order_ready);
      hub.order_ready.reset();
    }
    if (hub.order_seed) {
      // Seeding replaces the whole book, so orders the new snapshot no longer lists drop out of
      // it.
      book = OrderBook{};
      for (const OpenOrderRecord& record : *hub.order_seed) book.seed(record.open, record.status);
      hub.order_seed.reset();
    }
    wake = hub.order_wake.get_token();
  };
  {
    std::lock_guard lock(hub.mutex);
    pick();
  }
  while (!hub.stopping()) {
    if (!updates) {
      // The link is gone: wait for the subscription of the next connection, or the stop.
      std::unique_lock lock(hub.mutex);
      // Without reconnection nothing increments order_gen, so the thread waits here until the
      // stop.
      hub.changed.wait(lock, hub.stop.get_token(), [&] { return hub.order_gen != gen; });
      if (!hub.stopping()) pick();
      continue;
    }
    // An empty result is read as a stop, a replaced subscription or an ended stream, checked in
    // that order below.
    auto update = updates->next(wake);
    if (!update) {
      if (hub.stopping()) break;
      std::unique_lock lock(hub.mutex);
      // A changed generation takes precedence: the new subscription or seed is picked even if the
      // old stream has also ended.
      if (hub.order_gen != gen) {
        pick();
      } else if (updates->ended()) {
        updates.reset();  // the connection ended
        if (hub.reconnect) {
          // Setting lost wakes the supervisor at once instead of at its next probe.
          hub.lost = true;
          hub.changed.notify_all();
        }
      }
      continue;
    }
    if (const auto* notice = std::get_if<tws::Notice>(&*update)) {
      // The gateway's own link to its servers: lost, back with data lost, back with data kept.
      if (hub.reconnect && (notice->code == 1100 || notice->code == 1101 || notice->code == 1102)) {
        std::lock_guard lock(hub.mutex);
        hub.link_notices.push_back(*notice);
        hub.changed.notify_all();
      }
      // The gateway refuses an order with an error for its id before the Inactive/Cancelled
      // status, which carries no reason: pass the reason on.
      if (refuses_order(notice->code) && notice->id > 0 &&
          !sender.send(event::OrderRejection{std::to_string(notice->id), "", notice->message})) {
        // A failed send ends the thread, as do the other sends below.
        break;
      }
      continue;
    }
    // The account is read per update, so orders after a switch_account are reported under the new
    // account.
    const std::string account = handle->account();
    // Only statuses and open-order records can change the book. Other update kinds, and a nullopt
    // from the book, send nothing.
    std::optional<std::vector<Order>> orders = std::visit(
        Overloaded{[&](const tws::OrderStatus& s) { return book.on_status(s); },
                   [&](const tws::OpenOrder& o) -> std::optional<std::vector<Order>> {
                     return book.on_open_order(o);
                   },
                   [](const auto&) -> std::optional<std::vector<Order>> { return std::nullopt; }},
        *update);
    if (orders && !sender.send(event::Orders{account, std::move(*orders)})) break;
  }
  // The thread drops its subscription itself before it ends.
  updates.reset();
  exit_line(hub, "[ibkr] order stream thread exited");
}

void stream_market_data(EventSender sender, std::shared_ptr<IbkrHandle> handle) {
  ::pthread_setname_np(::pthread_self(), "ibkr-market");
  LinkHub& hub = handle->hub();
  // Market data gets the hub's stop token, the same one each other stream thread waits on.
  handle->market_data().run(sender, hub.stop.get_token());
  exit_line(hub, "[ibkr] market data thread exited");
}

// Follows the P&L of the followed account. Each P&L event triggers an account-summary read, and
// the two are merged into one AccountMetrics event.
void stream_pnl(EventSender sender, std::shared_ptr<IbkrHandle> handle) {
  ::pthread_setname_np(::pthread_self(), "ibkr-pnl");
  LinkHub& hub = handle->hub();
  std::optional<tws::Stream<tws::PnlEvent>> updates;
  std::string account;
  std::uint64_t gen = 0;
  std::stop_token wake;
  bool open_wanted = false;  // the account changed: open its subscription once the old is gone
  const auto pick = [&] {
    gen = hub.pnl_gen;
    account = hub.pnl_account;
    if (hub.pnl_ready) {
      updates = std::move(hub.pnl_ready);
      hub.pnl_ready.reset();
      open_wanted = false;
    } else {
      // After an account switch once started, pnl_ready is empty, so the thread must open the new
      // subscription itself.
      open_wanted = true;
    }
    wake = hub.pnl_wake.get_token();
  };
  {
    std::lock_guard lock(hub.mutex);
    pick();
    open_wanted = false;  // no subscription at start: connect could not open one
  }
  while (!hub.stopping()) {
    if (!updates) {
      // The subscription is opened with whatever client the handle holds now. If that fails, the
      // thread goes on to wait for a new generation, or ends when reconnection is off.
      if (open_wanted) {
        open_wanted = false;
        if (auto client_ptr = handle->client()) {
          if (auto opened = (*client_ptr)->pnl(account, "")) updates = std::move(*opened);
        }
        if (updates) continue;
      }
      if (!hub.reconnect) break;  // the subscription has ended, and with it this stream
      std::unique_lock lock(hub.mutex);
      // Sleeps until a reconnection or an account switch increments pnl_gen, or until the stop.
      hub.changed.wait(lock, hub.stop.get_token(), [&] { return hub.pnl_gen != gen; });
      if (!hub.stopping()) pick();
      continue;
    }
    auto update = updates->next(wake);
    if (!update) {
      if (hub.stopping()) break;
      bool switched = false;
      {
        std::lock_guard lock(hub.mutex);
        // switched is read under the lock, while the stream reset below happens outside it.
        switched = hub.pnl_gen != gen;
      }
      if (switched || updates->ended()) updates.reset();  // cancels the old subscription
      if (switched) {
        std::lock_guard lock(hub.mutex);
        pick();
      }
      continue;
    }
    const auto* pnl = std::get_if<tws::Pnl>(&*update);
    if (pnl == nullptr) continue;  // notices about the subscription
    // The client is taken per event, so one installed by a reconnection is used at once; no client
    // means the handle was closed, and the thread ends.
    auto client_ptr = handle->client();
    if (!client_ptr) break;
    const std::optional<AccountMetrics> summary =
        fetch_account_summary(**client_ptr, account, handle->deadlines().snapshot);
    AccountMetrics metrics;
    if (summary) {
      metrics.availableFunds = summary->availableFunds;
      metrics.equity = summary->equity;
      metrics.initialMargin = summary->initialMargin;
      metrics.maintenanceMargin = summary->maintenanceMargin;
      metrics.netLiquidation = summary->netLiquidation;
      metrics.cashWithoutLoan = summary->cashWithoutLoan;
      metrics.stockBuyingPower = summary->stockBuyingPower;
    }
    metrics.openPl = pnl->unrealizedPnL;
    // A missing realized figure counts as 0.
    metrics.dayClosedPl = pnl->realizedPnL.value_or(0.0);
    metrics.dayNetPl = pnl->dailyPnL;
    // Released before the send, so this thread holds no client between events.
    client_ptr->reset();
    if (!sender.send(event::AccountMetrics{metrics, account})) break;
  }
  updates.reset();
  exit_line(hub, "[ibkr] P&L stream thread exited");
}

// The polling thread's work: a positions snapshot every period, and with reconnection on the
// watch over the link.
class Supervisor {
 public:
  Supervisor(EventSender sender, std::shared_ptr<IbkrHandle> handle, StreamTimings timings,
             StreamOptions options)
      : sender_(std::move(sender)),
        handle_(std::move(handle)),
        hub_(handle_->hub()),
        timings_(timings),
        options_(std::move(options)) {}

  void run() {
    // The first poll comes one period after start; the session's state already holds the positions
    // connect read.
    auto next_poll = Clock::now() + timings_.position_poll;
    std::unique_lock lock(hub_.mutex);
    while (!hub_.stopping()) {
      // With reconnection the wait also ends when the socket is due for a probe. For example, if
      // silence were 30 s and nothing arrived for 30 s, the thread wakes for a probe before the
      // next poll.
      const auto until = options_.reconnect ? std::min(next_poll, probe_due()) : next_poll;
      wait_hub(hub_, lock, until,
               [&] { return options_.reconnect && (hub_.lost || !hub_.link_notices.empty()); });
      if (hub_.stopping()) break;
      if (options_.reconnect) {
        // Both are taken under the lock and handled unlocked, since reconnecting and reading
        // snapshots block.
        bool lost = std::exchange(hub_.lost, false);
        std::deque<tws::Notice> notices = std::exchange(hub_.link_notices, {});
        lock.unlock();
        std::string reason = "connection to TWS/Gateway lost";
        if (!lost) {
          // A client that reports itself disconnected counts as lost even without a note from a
          // stream thread.
          if (auto client_ptr = handle_->client(); client_ptr && !(*client_ptr)->is_connected()) {
            lost = true;
          }
        }
        // Only a silent socket is probed: each received message moves probe_due forward.
        if (!lost && Clock::now() >= probe_due()) {
          if (auto probe = probe_link(); !probe) {
            lost = true;
            reason = probe.error().detail();
          }
        }
        bool go_on = true;
        if (lost) {
          go_on = reconnect(reason);
          next_poll = Clock::now() + timings_.position_poll;
        } else {
          // Notices are handled in order until one send fails. After a reconnection they are
          // dropped, since they came from the old link.
          for (const tws::Notice& notice : notices) {
            if (go_on) go_on = on_notice(notice);
          }
        }
        lock.lock();
        if (!go_on) break;
      }
      // When a notice or a probe woke the thread early, the poll still waits for its time.
      if (Clock::now() < next_poll || hub_.stopping()) continue;
      lock.unlock();
      // While the gateway reports its own link down (1100), polling is skipped and the last
      // positions stay shown.
      const bool go_on = gateway_link_up_ ? poll() : true;
      lock.lock();
      if (!go_on) break;
      next_poll = Clock::now() + timings_.position_poll;
    }
  }

 private:
  // When the socket has been silent long enough to be probed; far away without a client.
  Clock::time_point probe_due() const {
    // With silence at 30 s and the last message received at t, the probe is due at t + 30 s.
    // Without a client it is pushed a day away, so the wait falls back to the poll time.
    auto client_ptr = handle_->client();
    if (!client_ptr) return Clock::now() + std::chrono::hours(24);
    return (*client_ptr)->last_received() + timings_.silence;
  }

  // Any request answered within probe_answer proves the link is alive.
  Status probe_link() {
    auto client_ptr = handle_->client();
    if (!client_ptr) return std::unexpected(client_ptr.error());
    // On no answer the client is closed, so each request still waiting on it ends, and the caller
    // treats the link as lost.
    if (auto answer = (*client_ptr)->current_time(timings_.probe_answer); !answer) {
      (*client_ptr)->close();
      return std::unexpected(Error::config(fmt::format("no answer from TWS/Gateway within {} s",
                                                       seconds_text(timings_.probe_answer))));
    }
    return {};
  }

  // False when the thread should end (the receiver is gone).
  bool poll() {
    // No client means close has taken it, so the polling ends.
    auto client_ptr = handle_->client();
    if (!client_ptr) return false;
    const std::string account = handle_->account();
    auto positions = poll_positions_snapshot(**client_ptr, account, handle_->deadlines().snapshot);
    client_ptr->reset();
    if (!positions) {
      // Keep the last positions rather than send none.
      if (!hub_.stopping()) {
        info_line("[ibkr] failed to fetch positions: {}", positions.error().detail());
      }
      return true;
    }
    return sender_.send(event::Positions{account, std::move(*positions)});
  }

  // Each non-up state carries the wall-clock time the link was first seen not up. That time is
  // kept across successive reconnecting and down states and cleared by the next up; for example, a
  // loss first seen at 1000 ms is reported as 1000 by each retry.
  bool send_link(event::LinkStatus status, std::string reason = {}, int attempt = 0,
                 std::optional<std::int64_t> next_try = std::nullopt) {
    event::LinkState link;
    link.status = status;
    link.attempt = attempt;
    link.nextTryMs = next_try;
    link.reason = std::move(reason);
    if (status == event::LinkStatus::up) {
      stale_since_.reset();
    } else {
      if (!stale_since_) stale_since_ = epoch_ms_now();
      link.staleSinceMs = stale_since_;
    }
    return sender_.send(std::move(link));
  }

  bool on_notice(const tws::Notice& notice) {
    switch (notice.code) {
      // The gateway lost its servers: polling pauses until 1101 or 1102 arrives.
      case 1100:
        gateway_link_up_ = false;
        return send_link(event::LinkStatus::reconnecting,
                         fmt::format("{} {}", notice.code, notice.message));
      case 1101: {
        // Back, but the gateway lost its data: what we show must come again from it.
        auto client_ptr = handle_->client();
        if (!client_ptr) return false;
        auto fresh = snapshots(**client_ptr, handle_->account());
        if (!fresh) return true;  // the socket went meanwhile: that loss is handled next
        {
          std::lock_guard lock(hub_.mutex);
          // The order thread rebuilds its book from these records and keeps its current
          // subscription, since order_ready is not set.
          hub_.order_seed = std::move(fresh->records);
          ++hub_.order_gen;
          hub_.wake_locked(hub_.order_wake);
        }
        gateway_link_up_ = true;
        // The fresh lists are sent before the link is shown as up, so a receiver that sees up
        // already has them.
        return send_snapshots(*fresh) && send_link(event::LinkStatus::up);
      }
      case 1102:
        // The gateway kept its data, so only the link state changes.
        gateway_link_up_ = true;
        return send_link(event::LinkStatus::up);
      default:
        return true;
    }
  }

  // Everything one connection reports at once; records keep the raw open orders for seeding the
  // order book.
  struct Snapshots {
    std::string account;
    std::vector<Position> positions;
    std::vector<Order> orders;
    std::vector<OpenOrderRecord> records;
    std::optional<AccountMetrics> metrics;
  };

  // Positions, open orders and the summary of a connection. Only complete answers count: a
  // link that went away meanwhile fails the whole (its lists would pass for empty ones).
  Result<Snapshots> snapshots(tws::Client& client, std::string account) const {
    const auto deadline = handle_->deadlines().snapshot;
    Snapshots out;
    auto positions = poll_positions_snapshot(client, account, deadline);
    if (!positions) return std::unexpected(positions.error());
    auto open = read_open_orders(client, deadline);
    if (!open) return std::unexpected(open.error());
    auto metrics = read_account_summary(client, account, deadline);
    if (!metrics) return std::unexpected(metrics.error());
    // read_open_orders and read_account_summary stop quietly on a closed stream, so the connection
    // is checked once all three reads are done.
    if (!client.is_connected()) {
      return std::unexpected(
          Error::config("the connection to TWS/Gateway ended during the snapshots")
              .with_cause(Error::Cause::disconnected));
    }
    out.account = std::move(account);
    out.positions = std::move(*positions);
    out.orders = std::move(open->orders);
    out.records = std::move(open->records);
    out.metrics = std::move(*metrics);
    return out;
  }

  // The fresh snapshots replace the state: an empty list here is the gateway's answer.
  bool send_snapshots(Snapshots& fresh) {
    // Sent in the order positions, orders, metrics, with metrics only when the summary gave some;
    // the first failed send stops the rest.
    if (!sender_.send(event::Positions{fresh.account, std::move(fresh.positions)})) return false;
    if (!sender_.send(event::Orders{fresh.account, std::move(fresh.orders)})) return false;
    if (fresh.metrics && !sender_.send(event::AccountMetrics{*fresh.metrics, fresh.account})) {
      return false;
    }
    return true;
  }

  // client_id_in_use lets reconnect count refusals of the id apart from other failures.
  struct Failure {
    Error error;
    bool client_id_in_use = false;
  };

  // One new connection: connect with the next client id, check the account, take the
  // snapshots, open the streams' subscriptions, and put it all in place.
  std::expected<Snapshots, Failure> connect_again() {
    const ConnectSettings& settings = handle_->settings();
    const std::string address =
        settings.gateway_address.value_or(std::string(kDefaultGatewayAddress));
    // Each attempt takes the next id from the process-wide counter; for example, base 0 after
    // connections 0 and 1 tries id 2.
    const std::int32_t client_id = effective_client_id(
        settings.client_id.value_or(kDefaultClientId), g_connections.fetch_add(1));
    debug_line("[ibkr] reconnecting to {} with client_id={}", address, client_id);
    auto connected = tws::Client::connect(address, client_id);
    if (!connected) {
      const tws::Error& e = connected.error();
      // An id in use becomes the transport cause and is flagged, so reconnect counts it apart from
      // other failures.
      return std::unexpected(Failure{
          Error::config(fmt::format("Failed to connect to TWS/Gateway at {} (client_id={}): {}",
                                    address, client_id, e.message))
              .with_cause(e.kind == tws::ErrorKind::client_id_in_use ? Error::Cause::transport
                                                                     : cause_of(e)),
          e.kind == tws::ErrorKind::client_id_in_use});
    }
    std::shared_ptr<tws::Client> client = std::move(*connected);
    // Each later failure closes the new client before returning, so a half-built connection is not
    // left open.
    const auto fail = [&](Error error) {
      client->close();
      return std::unexpected(Failure{std::move(error)});
    };
    const std::string account = handle_->account();
    auto managed = client->managed_accounts();
    // A failed account query is treated the same as an account missing from the list.
    if (!managed || std::find(managed->begin(), managed->end(), account) == managed->end()) {
      return fail(Error::config(
          fmt::format("Account {} is no longer among the managed accounts", account)));
    }
    const Account current = account_from_ibkr(account);
    if (!settings.allow_live && !current.is_paper()) {
      return fail(Error::live_account_guard(current.id, current.paperMoney));
    }
    auto fresh = snapshots(*client, account);
    if (!fresh) return fail(std::move(fresh).error());
    auto order_updates = client->order_updates();
    if (!order_updates) return fail(Error::config(order_updates.error().message));
    std::string pnl_account;
    {
      std::lock_guard lock(hub_.mutex);
      pnl_account = hub_.pnl_account;
    }
    auto pnl = client->pnl(pnl_account, "");
    if (!pnl) return fail(Error::config(pnl.error().message));
    // The new client is installed only after each request above succeeded. A shutdown in between
    // refuses it, and the new client is then closed.
    if (!handle_->replace_client(client)) {
      return fail(disconnected_error());
    }
    {
      // Subscriptions, seed and generations change together under the lock, so each thread picks a
      // matching set, and the wake sources end their waits on the old streams. The records are
      // copied because they stay in the snapshots returned.
      std::lock_guard lock(hub_.mutex);
      hub_.order_ready = std::move(*order_updates);
      hub_.order_seed = fresh->records;
      ++hub_.order_gen;
      hub_.wake_locked(hub_.order_wake);
      hub_.pnl_ready = std::move(*pnl);
      ++hub_.pnl_gen;
      hub_.wake_locked(hub_.pnl_wake);
      hub_.lost = false;  // the old subscription's end is no news any more
      hub_.changed.notify_all();
    }
    // Every market-data subscription goes out again on the new connection.
    if (auto attached = handle_->market_data().attach(client); !attached) {
      debug_line("[ibkr] market data not sent again: {}", attached.error().detail());
    }
    return std::move(*fresh);
  }

  // Connects again with backoff until up (true), or down / stopped / no receiver (false).
  bool reconnect(std::string reason) {
    // The old client is closed first, so requests still waiting on it end.
    if (auto old = handle_->client()) (*old)->close();
    Backoff backoff(options_.backoff);
    int rejections = 0;  // error 326 in a row
    for (;;) {
      // The wait comes from the backoff per attempt. The link state tells the receiver the attempt
      // number and when the next try is due.
      const auto wait = backoff.next();
      if (!send_link(event::LinkStatus::reconnecting, reason, backoff.attempts(),
                     epoch_ms_now() + wait.count())) {
        return false;
      }
      {
        std::unique_lock lock(hub_.mutex);
        // The predicate is always false, so only the delay or a stop ends the wait; notices
        // arriving meanwhile do not shorten it.
        wait_hub(hub_, lock, Clock::now() + wait, [] { return false; });
      }
      if (hub_.stopping()) return false;
      auto fresh = connect_again();
      if (fresh) {
        gateway_link_up_ = true;
        return send_snapshots(*fresh) && send_link(event::LinkStatus::up);
      }
      if (hub_.stopping()) return false;
      Failure& failure = fresh.error();
      reason = failure.error.detail();
      // For the live guard the full display text is used, since its detail holds only the account
      // id.
      if (failure.error.kind() == Error::Kind::LiveAccountGuard) reason = failure.error.display();
      // Three client-id refusals in a row give up. For example, refused, refused, another failure,
      // refused counts 1, 2, 0, 1 and keeps trying.
      const bool refused_id = failure.client_id_in_use && ++rejections >= 3;
      if (!failure.client_id_in_use) rejections = 0;
      if (refused_id || !worth_retrying(failure.error)) {
        // The down state's send is not checked, since the thread ends anyway.
        send_link(event::LinkStatus::down, reason);
        return false;
      }
    }
  }

  EventSender sender_;
  std::shared_ptr<IbkrHandle> handle_;
  LinkHub& hub_;
  StreamTimings timings_;
  StreamOptions options_;
  bool gateway_link_up_ = true;  // false between the gateway's 1100 and its 1101 / 1102
  // Wall-clock milliseconds when the link was first reported not up; the next up clears it.
  std::optional<std::int64_t> stale_since_;
};

// The polling thread: starts the order and P&L streams, runs the supervisor, and joins both
// before it ends.
void run_streams(EventSender sender, std::shared_ptr<IbkrHandle> handle, OrderBook book,
                 StreamTimings timings, StreamOptions options) {
  ::pthread_setname_np(::pthread_self(), "ibkr-poll");
  LinkHub& hub = handle->hub();
  std::vector<std::thread> siblings;
  try {
    // Each thread gets its own copy of the sender; the book moves to the order thread.
    siblings.emplace_back(stream_order_updates, EventSender(sender), handle, std::move(book));
    siblings.emplace_back(stream_pnl, EventSender(sender), handle);
    siblings.emplace_back(stream_market_data, EventSender(sender), handle);
  } catch (const std::system_error& e) {
    info_line("[ibkr] failed to start a stream thread: {}", e.what());
    // If a thread cannot be created, the stop is requested, so the threads already started end and
    // the supervisor returns at once.
    hub.request_stop();
  }
  Supervisor(std::move(sender), handle, timings, std::move(options)).run();
  hub.request_stop();  // the others end with this one (also when the receiver is gone)
  for (std::thread& t : siblings) t.join();
  exit_line(hub, "[ibkr] position polling thread exited");
  std::lock_guard lock(hub.mutex);
  // Cleared last, after each thread has joined, so close(), which waits on running, knows no
  // thread still uses the client.
  hub.running = false;
  hub.changed.notify_all();
}

}  // namespace

IbkrStreamer::IbkrStreamer(tws::Stream<tws::OrderUpdate> order_updates,
                           tws::Stream<tws::PnlEvent> pnl_updates,
                           std::shared_ptr<IbkrHandle> handle,
                           std::shared_ptr<std::atomic<bool>> shutdown,
                           std::vector<OpenOrderRecord> known_orders, StreamTimings timings)
    : handle_(std::move(handle)),
      shutdown_(std::move(shutdown)),
      known_orders_(std::move(known_orders)),
      timings_(timings) {
  // The subscriptions wait in the hub: an account switch before start moves the P&L there.
  std::lock_guard lock(handle_->hub().mutex);
  handle_->hub().order_ready = std::move(order_updates);
  handle_->hub().pnl_ready = std::move(pnl_updates);
}

Result<EventStream> IbkrStreamer::start() && { return std::move(*this).start_with({}); }

Result<EventStream> IbkrStreamer::start_with(const StreamOptions& options) && {
  // A streamer starts only once.
  if (started_) return std::unexpected(Error::config("IBKR streams already started"));
  started_ = true;
  LinkHub& hub = handle_->hub();
  {
    std::lock_guard lock(hub.mutex);
    // Set under the lock before any thread exists, so each thread reads the final values.
    hub.reconnect = options.reconnect;
    hub.started = true;
    hub.running = true;
  }
  auto channel = make_channel<BrokerEvent>();
  EventSender sender = std::move(channel.first);
  EventReceiver receiver = std::move(channel.second);
  if (options.reconnect) (void)sender.send(event::LinkState{});  // up
  OrderBook book;
  // The book starts from the open orders connect read, so the first update already lists the
  // others.
  for (const OpenOrderRecord& record : known_orders_) book.seed(record.open, record.status);
  try {
    std::thread polling(run_streams, std::move(sender), handle_, std::move(book), timings_,
                        options);
    // Dropping the stream's handle stops the threads without a line and joins them.
    auto stop = [handle = handle_] {
      handle->hub().quiet.store(true);
      handle->hub().request_stop();
    };
    return EventStream{std::move(receiver), JoinHandle(std::move(polling), std::move(stop))};
  } catch (const std::system_error& e) {
    std::lock_guard lock(hub.mutex);
    // No thread runs, so running is cleared here; otherwise close() would wait its full 10 s.
    hub.running = false;
    return std::unexpected(
        Error::config(fmt::format("Failed to start IBKR streams: {}", e.what())));
  }
}

// ---- connect ----

ConnectSettings settings_from_config(const Config& config) {
  // Copies the broker and account parts of the configuration; allow_live decides whether the live
  // guard applies.
  return ConnectSettings{config.broker.gateway_address, config.broker.client_id, config.account.id,
                         config.account.allow_live};
}

Result<BrokerSession> connect(const Config& config) {
  return connect(settings_from_config(config), StreamTimings{});
}

Result<BrokerSession> connect(const ConnectSettings& settings, const StreamTimings& timings,
                              const RequestDeadlines& deadlines) {
  const std::string address =
      settings.gateway_address.value_or(std::string(kDefaultGatewayAddress));
  // Each connection of the process presents the next client id, so two connections made by one
  // process do not share an id.
  const std::int32_t client_id = effective_client_id(settings.client_id.value_or(kDefaultClientId),
                                                     g_connections.fetch_add(1));
  info_line("[ibkr] connecting to {} with client_id={}", address, client_id);

  auto connected = tws::Client::connect(address, client_id);
  if (!connected) {
    const std::string& text = connected.error().message;
    return std::unexpected(
        tws_failure(fmt::format("Failed to connect to TWS/Gateway at {} (client_id={}): {}{}",
                                address, client_id, text, connect_hint(text)),
                    connected.error()));
  }
  std::shared_ptr<tws::Client> client = std::move(*connected);
  info_line("[ibkr] connected successfully (server_version={})", client->server_version());

  auto accounts = client->managed_accounts();
  if (!accounts) {
    return std::unexpected(
        tws_failure(fmt::format("Failed to get managed accounts: {}", accounts.error().message),
                    accounts.error()));
  }
  // An empty list is the gateway's answer, so it counts as rejected, not as a transport failure.
  if (accounts->empty()) {
    return std::unexpected(
        Error::config("No managed accounts returned by TWS").with_cause(Error::Cause::rejected));
  }
  // Without a configured account, the first managed account is used.
  std::string selected = accounts->front();
  if (settings.account_id) {
    // Orders must never go to an account other than the one configured.
    const auto it = std::find(accounts->begin(), accounts->end(), *settings.account_id);
    if (it == accounts->end()) {
      return std::unexpected(
          Error::config(fmt::format("Account {} is not among the managed accounts: {}",
                                    *settings.account_id, fmt::join(*accounts, ", "))));
    }
    selected = *it;
  }

  AppState state;
  std::vector<Account> account_list;
  account_list.reserve(accounts->size());
  for (const std::string& code : *accounts) account_list.push_back(account_from_ibkr(code));
  // The state records each managed account, with the selected one as current.
  state.apply(event::Accounts{std::move(account_list), account_from_ibkr(selected)});

  // The guard is checked before any snapshot or subscription is requested.
  if (!settings.allow_live && state.currentAccount && !state.currentAccount->is_paper()) {
    return std::unexpected(
        Error::live_account_guard(state.currentAccount->id, state.currentAccount->paperMoney));
  }

  // A snapshot without a complete answer in time fails connect: an empty report would pass a
  // failure off as an empty account.
  auto positions = read_positions(*client, selected, deadlines.snapshot);
  if (!positions) return std::unexpected(positions.error());
  // Empty lists are not applied, so the state keeps its defaults.
  if (!positions->empty()) state.apply(event::Positions{selected, std::move(*positions)});
  auto open_orders = read_open_orders(*client, deadlines.snapshot);
  if (!open_orders) return std::unexpected(open_orders.error());
  if (!open_orders->orders.empty()) {
    state.apply(event::Orders{selected, std::move(open_orders->orders)});
  }
  auto metrics = read_account_summary(*client, selected, deadlines.snapshot);
  if (!metrics) return std::unexpected(metrics.error());
  // Metrics are applied only when the summary gave some.
  if (*metrics) state.apply(event::AccountMetrics{std::move(**metrics), selected});

  auto order_updates = client->order_updates();
  if (!order_updates) {
    return std::unexpected(tws_failure(
        fmt::format("Failed to start order update stream: {}", order_updates.error().message),
        order_updates.error()));
  }
  auto pnl_updates = client->pnl(selected, "");
  if (!pnl_updates) {
    return std::unexpected(
        tws_failure(fmt::format("Failed to start P&L stream: {}", pnl_updates.error().message),
                    pnl_updates.error()));
  }

  // One flag shared by the handle and the streamer.
  auto shutdown = std::make_shared<std::atomic<bool>>(false);
  auto handle =
      std::make_shared<IbkrHandle>(shutdown, std::move(client), selected, deadlines, settings);
  // The subscriptions move into the streamer, which parks them in the hub until start.
  auto streamer =
      std::make_unique<IbkrStreamer>(std::move(*order_updates), std::move(*pnl_updates), handle,
                                     shutdown, std::move(open_orders->records), timings);
  return BrokerSession{std::move(state), std::move(handle), std::move(streamer)};
}

}  // namespace halcyx::ibkr
