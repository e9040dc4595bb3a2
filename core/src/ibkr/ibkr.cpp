#include "ibkr/ibkr.hpp"

#include <algorithm>
#include <charconv>
#include <map>
#include <system_error>
#include <thread>
#include <utility>
#include <variant>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "debug.hpp"
#include "ibkr/types.hpp"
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

// The gateway confirms a cancel with this code ("Order Canceled - reason:").
constexpr int kOrderCancelled = 202;

Error cancel_failed(std::string_view reason) {
  return Error::config(fmt::format("Failed to cancel order: {}", reason));
}

// Reads what the replies to a cancel say: success text, a failure, or no verdict yet (absent).
std::optional<Result<std::string>> cancel_verdict(const tws::CancelEvent& reply, std::int32_t id) {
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
  const auto& notice = std::get<tws::Notice>(reply);
  if (tws::is_informational(notice.code)) return std::nullopt;
  if (notice.code == kOrderCancelled) return fmt::format("Order {} cancelled", id);
  // 10148 names the state that keeps the order from being cancelled.
  if (notice.code == 10148 && notice.message.find("Filled") != std::string::npos) {
    return std::unexpected(cancel_failed(fmt::format("order {} was already filled", id)));
  }
  if (refuses_cancel(notice.code)) return std::unexpected(cancel_failed(notice.message));
  return std::unexpected(cancel_failed(fmt::format("{} {}", notice.code, notice.message)));
}

Error snapshot_timed_out(std::string_view what, std::chrono::milliseconds limit) {
  return Error::config(fmt::format("Timed out waiting for {} from TWS/Gateway after {} s", what,
                                   seconds_text(limit)));
}

// Reads an order id: an optional sign and one or more ASCII digits, within 32 bits.
std::optional<std::int32_t> parse_order_id(const std::string& text) {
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

std::string seconds_text(std::chrono::milliseconds limit) {
  return fmt::format("{}", static_cast<double>(limit.count()) / 1000);
}

std::int32_t effective_client_id(std::int32_t base, std::uint32_t connection_index) {
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(base) + connection_index);
}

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
  const auto until = std::chrono::steady_clock::now() + deadline;
  auto stream = client.account_summary(kSummaryGroup, summary_tags_text());
  if (!stream) return std::optional<AccountMetrics>{};
  std::map<std::string, double, std::less<>> figures;
  for (;;) {
    auto event = stream->next_until(until);
    if (!event) {
      if (!stream->ended()) {
        return std::unexpected(snapshot_timed_out("the account summary", deadline));
      }
      break;
    }
    if (std::holds_alternative<tws::End>(*event)) {
      stream->cancel();
      break;
    }
    if (const auto* item = std::get_if<tws::AccountSummaryItem>(&*event)) {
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
  auto metrics = read_account_summary(client, account, deadline);
  return metrics ? std::move(*metrics) : std::nullopt;
}

Result<std::vector<Position>> read_positions(tws::Client& client, const std::string& account,
                                             std::chrono::milliseconds deadline) {
  const auto until = std::chrono::steady_clock::now() + deadline;
  auto stream = client.positions();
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
      if (record->account != account || is_flat(*record)) continue;
      positions.push_back(position_from_ibkr(*record));
    }
  }
  stream->cancel();
  return positions;
}

std::vector<Position> fetch_positions(tws::Client& client, const std::string& account,
                                      std::chrono::milliseconds deadline) {
  auto positions = read_positions(client, account, deadline);
  if (!positions) {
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
  if (!stream) {
    info_line("[ibkr] failed to fetch open orders: {}", stream.error().message);
    return snapshot;
  }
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
  return fetch_open_orders_snapshot(client, deadline).orders;
}

// ---- handle ----

IbkrHandle::IbkrHandle(std::shared_ptr<std::atomic<bool>> shutdown,
                       std::shared_ptr<tws::Client> client, std::string account,
                       RequestDeadlines deadlines)
    : shutdown_(std::move(shutdown)),
      client_(std::move(client)),
      account_(std::move(account)),
      deadlines_(deadlines) {}

Result<std::shared_ptr<tws::Client>> IbkrHandle::client() const {
  std::lock_guard lock(client_mutex_);
  if (!client_) return std::unexpected(Error::config("IBKR client disconnected"));
  return *client_;
}

std::string IbkrHandle::account() const {
  std::shared_lock lock(account_mutex_);
  return account_;
}

void IbkrHandle::disconnect() {
  info_line("[ibkr] disconnect: setting shutdown flag");
  shutdown_->store(true);
  std::optional<std::shared_ptr<tws::Client>> taken;
  {
    std::lock_guard lock(client_mutex_);
    taken = std::exchange(client_, std::nullopt);
  }
  if (taken) {
    taken.reset();
    info_line("[ibkr] disconnect: client dropped, subscriptions will unblock");
  } else {
    info_line("[ibkr] disconnect: client already gone");
  }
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
  order.action = side == "BUY" ? "BUY" : "SELL";
  order.totalQuantity = quantity_text(quantity);
  if (order_type == "MARKET") {
    order.orderType = "MKT";
  } else if (order_type == "LIMIT") {
    if (!limit_price) {
      return std::unexpected(Error::config("Limit price required for LIMIT orders"));
    }
    order.orderType = "LMT";
    order.lmtPrice = limit_price;
  } else {
    return std::unexpected(Error::config(fmt::format("Unsupported order type: {}", order_type)));
  }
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
  const std::int64_t order_id = c.next_order_id();
  order.orderId = order_id;
  if (auto sent = c.place_order(order_id, contract, order); !sent) {
    return std::unexpected(
        Error::config(fmt::format("Failed to place order: {}", sent.error().message)));
  }
  return fmt::format("Order {} submitted", order_id);
}

Result<std::string> IbkrHandle::cancel_order(const std::string& /*account_id*/,
                                             const std::string& order_id) {
  const auto id = parse_order_id(order_id);
  if (!id) return std::unexpected(Error::config(fmt::format("Invalid order ID: {}", order_id)));
  auto client_ptr = client();
  if (!client_ptr) return std::unexpected(client_ptr.error());
  const auto until = std::chrono::steady_clock::now() + deadlines_.cancel;
  auto replies = (*client_ptr)->cancel_order(*id, "");
  if (!replies) return std::unexpected(cancel_failed(replies.error().message));
  // Only the gateway's word counts: a cancel is done once it says Cancelled (or 202).
  while (auto reply = replies->next_until(until)) {
    if (auto verdict = cancel_verdict(*reply, *id)) return std::move(*verdict);
  }
  if (replies->ended()) return std::unexpected(cancel_failed("connection to TWS/Gateway lost"));
  return std::unexpected(cancel_failed(
      fmt::format("no answer from TWS/Gateway within {} s", seconds_text(deadlines_.cancel))));
}

Result<std::string> IbkrHandle::close_position(const std::string& /*position_code*/,
                                               const std::string& symbol) {
  return std::unexpected(
      Error::config(fmt::format("Use close_symbol_position for {} instead", symbol)));
}

Result<std::vector<SymbolSuggest>> IbkrHandle::search_symbol(const std::string& text) {
  auto client_ptr = client();
  if (!client_ptr) return std::unexpected(client_ptr.error());
  auto found = (*client_ptr)->matching_symbols(text, deadlines_.lookup);
  if (!found) {
    return std::unexpected(
        Error::config(fmt::format("Symbol search failed: {}", found.error().message)));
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
        Error::config(fmt::format("Contract details failed: {}", details.error().message)));
  }
  if (details->empty()) {
    return std::unexpected(Error::config(fmt::format("No contract found for {}", symbol)));
  }
  return instrument_from_ibkr(details->front());
}

Status IbkrHandle::switch_account(const std::string& account_id) {
  std::unique_lock lock(account_mutex_);
  account_ = account_id;
  return {};
}

Result<std::vector<Position>> IbkrHandle::get_positions() {
  auto client_ptr = client();
  if (!client_ptr) return std::unexpected(client_ptr.error());
  return read_positions(**client_ptr, account(), deadlines_.snapshot);
}

Result<std::vector<Order>> IbkrHandle::get_orders() {
  auto client_ptr = client();
  if (!client_ptr) return std::unexpected(client_ptr.error());
  auto snapshot = read_open_orders(**client_ptr, deadlines_.snapshot);
  if (!snapshot) return std::unexpected(snapshot.error());
  return std::move(snapshot->orders);
}

// ---- streams ----

namespace {

void stream_order_updates(EventSender sender, tws::Stream<tws::OrderUpdate> updates,
                          std::shared_ptr<IbkrHandle> handle,
                          std::shared_ptr<std::atomic<bool>> shutdown, OrderBook book,
                          std::chrono::milliseconds idle) {
  while (!shutdown->load()) {
    auto update = updates.try_next();
    if (!update) {
      std::this_thread::sleep_for(idle);
      continue;
    }
    const std::string account = handle->account();
    std::optional<std::vector<Order>> orders = std::visit(
        Overloaded{[&](const tws::OrderStatus& s) { return book.on_status(s); },
                   [&](const tws::OpenOrder& o) -> std::optional<std::vector<Order>> {
                     return book.on_open_order(o);
                   },
                   [](const auto&) -> std::optional<std::vector<Order>> { return std::nullopt; }},
        *update);
    if (orders && !sender.send(event::Orders{account, std::move(*orders)})) break;
  }
  updates.cancel();
  info_line("[ibkr] order stream thread exited");
}

void stream_pnl(EventSender sender, tws::Stream<tws::PnlEvent> updates,
                std::shared_ptr<IbkrHandle> handle) {
  const std::string account = handle->account();
  while (auto update = updates.next()) {
    const auto* pnl = std::get_if<tws::Pnl>(&*update);
    if (pnl == nullptr) continue;  // notices about the subscription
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
    metrics.dayClosedPl = pnl->realizedPnL.value_or(0.0);
    metrics.dayNetPl = pnl->dailyPnL;
    client_ptr->reset();
    if (!sender.send(event::AccountMetrics{metrics, account})) break;
  }
  updates.cancel();
  info_line("[ibkr] P&L stream thread exited");
}

void poll_positions(EventSender sender, std::shared_ptr<IbkrHandle> handle,
                    std::shared_ptr<std::atomic<bool>> shutdown, const StreamTimings& timings) {
  using Clock = std::chrono::steady_clock;
  auto next_poll = Clock::now() + timings.position_poll;
  while (true) {
    if (Clock::now() >= next_poll) {
      auto client_ptr = handle->client();
      if (!client_ptr) break;
      const std::string account = handle->account();
      auto positions = read_positions(**client_ptr, account, handle->deadlines().snapshot);
      client_ptr->reset();
      if (!positions) {
        // No answer in time: report it and keep the last positions rather than send none.
        info_line("[ibkr] failed to fetch positions: {}", positions.error().detail());
      } else if (!sender.send(event::Positions{account, std::move(*positions)})) {
        break;
      }
      next_poll = Clock::now() + timings.position_poll;
    }
    if (shutdown->load()) break;
    std::this_thread::sleep_for(std::min(timings.poll_step, timings.position_poll));
  }
  info_line("[ibkr] position polling thread exited");
}

}  // namespace

IbkrStreamer::IbkrStreamer(tws::Stream<tws::OrderUpdate> order_updates,
                           tws::Stream<tws::PnlEvent> pnl_updates,
                           std::shared_ptr<IbkrHandle> handle,
                           std::shared_ptr<std::atomic<bool>> shutdown,
                           std::vector<OpenOrderRecord> known_orders, StreamTimings timings)
    : order_updates_(std::move(order_updates)),
      pnl_updates_(std::move(pnl_updates)),
      handle_(std::move(handle)),
      shutdown_(std::move(shutdown)),
      known_orders_(std::move(known_orders)),
      timings_(timings) {}

Result<EventStream> IbkrStreamer::start() && {
  if (started_) return std::unexpected(Error::config("IBKR streams already started"));
  started_ = true;
  auto channel = make_channel<BrokerEvent>();
  EventSender sender = std::move(channel.first);
  EventReceiver receiver = std::move(channel.second);
  OrderBook book;
  for (const OpenOrderRecord& record : known_orders_) book.seed(record.open, record.status);
  auto work = [sender = std::move(sender), orders = std::move(order_updates_),
               pnl = std::move(pnl_updates_), handle = handle_, shutdown = shutdown_,
               book = std::move(book), timings = timings_]() mutable {
    std::thread(stream_order_updates, EventSender(sender), std::move(orders), handle, shutdown,
                std::move(book), timings.order_idle)
        .detach();
    std::thread(stream_pnl, EventSender(sender), std::move(pnl), handle).detach();
    poll_positions(std::move(sender), std::move(handle), std::move(shutdown), timings);
  };
  try {
    std::thread polling(std::move(work));
    return EventStream{std::move(receiver), JoinHandle(std::move(polling))};
  } catch (const std::system_error& e) {
    return std::unexpected(
        Error::config(fmt::format("Failed to start IBKR streams: {}", e.what())));
  }
}

// ---- connect ----

ConnectSettings settings_from_config(const Config& config) {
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
  const std::int32_t client_id = effective_client_id(settings.client_id.value_or(kDefaultClientId),
                                                     g_connections.fetch_add(1));
  info_line("[ibkr] connecting to {} with client_id={}", address, client_id);

  auto connected = tws::Client::connect(address, client_id);
  if (!connected) {
    const std::string& text = connected.error().message;
    return std::unexpected(
        Error::config(fmt::format("Failed to connect to TWS/Gateway at {} (client_id={}): {}{}",
                                  address, client_id, text, connect_hint(text))));
  }
  std::shared_ptr<tws::Client> client = std::move(*connected);
  info_line("[ibkr] connected successfully (server_version={})", client->server_version());

  auto accounts = client->managed_accounts();
  if (!accounts) {
    return std::unexpected(
        Error::config(fmt::format("Failed to get managed accounts: {}", accounts.error().message)));
  }
  if (accounts->empty()) {
    return std::unexpected(Error::config("No managed accounts returned by TWS"));
  }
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
  state.apply(event::Accounts{std::move(account_list), account_from_ibkr(selected)});

  if (!settings.allow_live && state.currentAccount && !state.currentAccount->is_paper()) {
    return std::unexpected(
        Error::live_account_guard(state.currentAccount->id, state.currentAccount->paperMoney));
  }

  // A snapshot without a complete answer in time fails connect: an empty report would pass a
  // failure off as an empty account.
  auto positions = read_positions(*client, selected, deadlines.snapshot);
  if (!positions) return std::unexpected(positions.error());
  if (!positions->empty()) state.apply(event::Positions{selected, std::move(*positions)});
  auto open_orders = read_open_orders(*client, deadlines.snapshot);
  if (!open_orders) return std::unexpected(open_orders.error());
  if (!open_orders->orders.empty()) {
    state.apply(event::Orders{selected, std::move(open_orders->orders)});
  }
  auto metrics = read_account_summary(*client, selected, deadlines.snapshot);
  if (!metrics) return std::unexpected(metrics.error());
  if (*metrics) state.apply(event::AccountMetrics{std::move(**metrics), selected});

  auto order_updates = client->order_updates();
  if (!order_updates) {
    return std::unexpected(Error::config(
        fmt::format("Failed to start order update stream: {}", order_updates.error().message)));
  }
  auto pnl_updates = client->pnl(selected, "");
  if (!pnl_updates) {
    return std::unexpected(
        Error::config(fmt::format("Failed to start P&L stream: {}", pnl_updates.error().message)));
  }

  auto shutdown = std::make_shared<std::atomic<bool>>(false);
  auto handle = std::make_shared<IbkrHandle>(shutdown, std::move(client), selected, deadlines);
  auto streamer =
      std::make_unique<IbkrStreamer>(std::move(*order_updates), std::move(*pnl_updates), handle,
                                     shutdown, std::move(open_orders->records), timings);
  return BrokerSession{std::move(state), std::move(handle), std::move(streamer)};
}

}  // namespace halcyx::ibkr
