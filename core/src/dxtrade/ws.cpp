/*
 * Connects to the DXtrade push channel, an Atmosphere websocket, and turns its frames into broker
 * events. handshake_with opens the connection and reads frames into an AppState until an ACCOUNTS
 * message arrives or main_wait runs out, then collects follow-up messages briefly, and returns
 * that state, the tracking id and the open connection. DxTradeStreamer::start_with moves the
 * connection onto a thread that forwards each decoded event to a channel, optionally reconnecting
 * with backoff and sending a fresh snapshot each time. PushControl is shared between that thread
 * and its owner: it holds the stop flag, the current connection's canceller and the running flag
 * that wait_finished blocks on. read_push is the single read loop that every path uses.
 */
#include "dxtrade/ws.hpp"

#include <exception>
#include <system_error>
#include <thread>
#include <utility>
#include <variant>

#include "debug.hpp"
#include "live/backoff.hpp"

namespace halcyx::dxtrade {
namespace {

using Clock = std::chrono::steady_clock;

// Appended verbatim after the tracking-id parameter, so it must begin with "&".
constexpr std::string_view kAtmosphereQuery =
    "&X-Atmosphere-Framework=2.3.2-javascript&X-Atmosphere-Transport=websocket"
    "&X-Atmosphere-TrackMessageSize=true&Content-Type=text%2Fx-gwt-rpc%3B+charset%3DUTF-8"
    "&X-atmo-protocol=true&sessionState=dx-new&guest-mode=false";

// Searching resumes after the inserted text, so a replacement that contains from cannot loop.
void replace_all(std::string& text, std::string_view from, std::string_view to) {
  for (auto pos = text.find(from); pos != std::string::npos;
       pos = text.find(from, pos + to.size())) {
    text.replace(pos, from.size(), to);
  }
}

bool is_accounts(const DxTradeMessage& message) {
  return std::holds_alternative<msg::Accounts>(message);
}

// Reads and applies messages until `deadline`. A frame's tracking id replaces the held one, or
// with `only_first_id` only fills an empty one. Returns true when an ACCOUNTS message was
// applied and `stop_on_accounts` is set.
bool collect(net::WsConnection& connection, AppState& state, std::string& tracking_id,
             Clock::time_point deadline, std::chrono::milliseconds read_timeout, bool only_first_id,
             bool stop_on_accounts) {
  bool stopped_on_accounts = false;
  (void)read_push(connection, read_timeout, deadline, [&](AtmosphereFrame& frame) {
    // With only_first_id, an id already held is kept: an empty held id takes the frame's id, but a
    // held one stays as it is.
    if (frame.trackingId && !(only_first_id && !tracking_id.empty())) {
      tracking_id = std::move(*frame.trackingId);
    }
    bool saw_accounts = false;
    for (auto& decoded : frame.messages) {
      // Every message of the frame is applied even after ACCOUNTS is seen; stopping only happens
      // between frames.
      saw_accounts = saw_accounts || is_accounts(decoded);
      apply_message(state, std::move(decoded));
    }
    stopped_on_accounts = saw_accounts && stop_on_accounts;
    // Returning false ends read_push at once.
    return !stopped_on_accounts;
  });
  // read_push's own end reason is dropped: an error and the deadline both give false here.
  return stopped_on_accounts;
}

}  // namespace

std::string push_url(std::string_view base_url) {
  std::string url(base_url);
  replace_all(url, "https://", "wss://");
  replace_all(url, "http://", "ws://");
  url += "/client/connector?X-Atmosphere-tracking-id=0";
  url += kAtmosphereQuery;
  return url;
}

net::HeaderList upgrade_headers(std::string_view base_url, std::string_view cookie_header) {
  std::string_view host = base_url;
  if (const auto scheme = host.find("://"); scheme != std::string_view::npos) {
    host.remove_prefix(scheme + 3);
  }
  host = host.substr(0, host.find('/'));
  return {
      {"Host", std::string(host)},       {"Cookie", std::string(cookie_header)},
      {"Origin", std::string(base_url)}, {"Connection", "Upgrade"},
      {"Upgrade", "websocket"},          {"Sec-WebSocket-Version", "13"},
      {"Sec-WebSocket-Key", ""},
  };
}

Result<HandshakeResult> handshake(std::string_view base_url, std::string_view cookie_header) {
  // Uses default timings and options and no PushControl, so nothing can cancel the handshake from
  // outside.
  return handshake_with(base_url, cookie_header, PushTimings{}, net::WsOptions{});
}

Result<HandshakeResult> handshake_with(std::string_view base_url, std::string_view cookie_header,
                                       const PushTimings& timings, const net::WsOptions& options,
                                       PushControl* control) {
  auto opened = net::WsConnection::open(push_url(base_url),
                                        upgrade_headers(base_url, cookie_header), options);
  if (!opened) {
    // Only a bad URL gets the request-building prefix; every other open failure passes its message
    // through unchanged.
    if (opened.error().kind == net::WsError::Kind::BadUrl) {
      return std::unexpected(
          Error::websocket("Failed to build WS request: " + opened.error().message));
    }
    return std::unexpected(Error::websocket(opened.error().message));
  }
  net::WsConnection connection = std::move(*opened);
  // The canceller is registered before any read, so a stop during the handshake can cancel a
  // blocked read.
  if (control != nullptr) control->watch(connection.canceller());
  AppState state;
  std::string tracking_id;
  set_read_timeout(connection, timings.handshake_read_timeout);

  // The first pass stops as soon as a frame holds ACCOUNTS. If none comes before main_wait, the
  // follow-up is skipped and the handshake still returns connected with whatever was collected.
  const bool got_accounts =
      collect(connection, state, tracking_id, Clock::now() + timings.main_wait,
              timings.handshake_read_timeout, /*only_first_id=*/false, /*stop_on_accounts=*/true);
  if (got_accounts) {
    // only_first_id keeps the tracking id from the first pass.
    collect(connection, state, tracking_id, Clock::now() + timings.follow_up_wait,
            timings.handshake_read_timeout, /*only_first_id=*/true, /*stop_on_accounts=*/false);
  }
  // read_push sets the timeout before every read, so it is set again to leave the connection at a
  // known value.
  set_read_timeout(connection, timings.handshake_read_timeout);

  state.connected = true;
  state.status = "Connected";
  return HandshakeResult{std::move(state), std::move(tracking_id), std::move(connection)};
}

PushReadEnd read_push(net::WsConnection& connection, std::chrono::milliseconds read_timeout,
                      std::optional<Clock::time_point> deadline,
                      const std::function<bool(AtmosphereFrame&)>& on_frame,
                      const std::function<bool()>& on_silence, bool clamp) {
  // Without a deadline, the loop ends only on a read error or when a handler returns false.
  while (!deadline || Clock::now() < *deadline) {
    std::chrono::milliseconds wait = read_timeout;
    if (deadline && clamp) {
      // Rounded up and at least 1 ms, so the wait is never zero: with a 500 ms read_timeout and
      // 120.3 ms left, it waits 121 ms.
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now());
      wait = std::min(wait, std::max(left, std::chrono::milliseconds(1)));
    }
    connection.set_read_timeout(wait);
    auto message = connection.read();
    if (!message) {
      // Any error other than a time-out ends the loop and carries the error out.
      if (message.error().kind != net::WsError::Kind::Timeout) {
        return {PushReadEnd::How::ended, std::move(message.error())};
      }
      // A time-out is silence, not a failure: the loop keeps reading unless on_silence returns
      // false.
      if (on_silence && !on_silence()) return {PushReadEnd::How::handler, std::nullopt};
      continue;
    }
    // Only text frames carry Atmosphere payloads; binary ones are skipped.
    if (message->binary) continue;
    AtmosphereFrame frame = parse_atmosphere_frame(message->data);
    if (!on_frame(frame)) return {PushReadEnd::How::handler, std::nullopt};
  }
  return {PushReadEnd::How::deadline, std::nullopt};
}

void set_read_timeout(net::WsConnection& connection, std::chrono::milliseconds timeout) {
  connection.set_read_timeout(timeout);
}

void apply_message(AppState& state, DxTradeMessage message) {
  // One message can give several events, and each is applied in order.
  for (auto& event : into_broker_events(std::move(message))) state.apply(std::move(event));
}

namespace {

// Sends the events of every push message on `events` and a Tick for each read time-out, until
// the channel ends or the receiver is gone.
PushReadEnd forward(net::WsConnection& connection, std::chrono::milliseconds read_timeout,
                    EventSender& events, PushControl* control = nullptr) {
  // No deadline, so this runs until the connection fails or a send finds no receiver.
  return read_push(
      connection, read_timeout, std::nullopt,
      [&](AtmosphereFrame& frame) {
        for (auto& decoded : frame.messages) {
          for (auto& event : into_broker_events(std::move(decoded))) {
            // The accounts observer is called before the send, so it sees the accounts even when
            // the send then fails.
            if (const auto* accounts = std::get_if<event::Accounts>(&event);
                accounts != nullptr && control != nullptr) {
              control->saw_accounts(accounts->accounts);
            }
            const bool sent = control != nullptr
                                  ? control->quote_filter().send(events, std::move(event))
                                  : events.send(std::move(event));
            // A failed send means the receiver is gone, so the handler ends the read loop.
            if (!sent) return false;
          }
        }
        return true;
      },
      // Silence: a Tick lets a consumer blocked on the channel wake up (and tells us whether
      // it is still there).
      [&] { return events.send(event::Tick{}); });
}

std::int64_t epoch_ms(std::chrono::system_clock::time_point at) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(at.time_since_epoch()).count();
}

// The new channel's first state as events that replace what the consumer holds: the lists
// are sent also when empty (they are the truth now).
bool send_snapshot(EventSender& events, AppState state) {
  // The current account's id, or empty text when there is none, labels the positions, orders and
  // metrics below.
  const std::string account = state.current_account_id().value_or("");
  // Sent in a fixed order: accounts, positions, orders, then metrics; the first failed send stops
  // the rest.
  bool sent = events.send(event::Accounts{std::move(state.accounts), state.currentAccount});
  sent = sent && events.send(event::Positions{account, std::move(state.positions)});
  sent = sent && events.send(event::Orders{account, std::move(state.orders)});
  // Metrics are sent only when the state has them.
  if (state.metrics) {
    sent = sent && events.send(event::AccountMetrics{std::move(*state.metrics), account});
  }
  return sent;
}

// The push thread of a long-running session: forwards the channel, and when it is lost, tries
// again with backoff until it is back, a failure no retry can fix, or a stop request.
void stream_reconnecting(net::WsConnection connection, std::chrono::milliseconds read_timeout,
                         EventSender events, PushControl& control, const Reconnector& reconnect,
                         BackoffPolicy policy) {
  Backoff backoff(policy);
  // A default LinkState is sent before the first read; if no one receives it, the thread ends.
  if (!events.send(event::LinkState{})) return;
  for (;;) {
    const PushReadEnd end = forward(connection, read_timeout, events, &control);
    (void)connection.close();
    // A handler end means the receiver is gone, so that and a stop request both end the thread
    // without reconnecting.
    if (end.how == PushReadEnd::How::handler || control.stop_requested()) return;
    // Taken once per loss and carried unchanged through every retry of that loss.
    const std::int64_t stale_since = epoch_ms(std::chrono::system_clock::now());
    std::string reason =
        "push channel lost: " + (end.error ? end.error->message : std::string("ended"));
    for (;;) {
      // next() also advances attempts(), which the event reports.
      const auto wait = backoff.next();
      event::LinkState reconnecting{event::LinkStatus::reconnecting, backoff.attempts(),
                                    epoch_ms(std::chrono::system_clock::now() + wait), reason,
                                    stale_since};
      // sleep_for returns false when a stop arrives during the wait.
      if (!events.send(std::move(reconnecting)) || !control.sleep_for(wait)) return;
      auto again = reconnect(control);
      // A stop may arrive while reconnecting, so it is checked again here and any new connection
      // is discarded.
      if (control.stop_requested()) return;
      if (again) {
        connection = std::move(again->connection);
        // Watches the new connection so that a later stop cancels its reads.
        control.watch(connection.canceller());
        // The snapshot replaces the consumer's data before the LinkState, and only then is the
        // backoff reset.
        if (!send_snapshot(events, std::move(again->state))) return;
        if (!events.send(event::LinkState{})) return;
        backoff.reset();
        break;
      }
      // The latest failure becomes the reason given in the next reconnecting event.
      reason = again.error().display();
      // An error that a retry cannot fix ends the thread after a down event.
      if (!worth_retrying(again.error())) {
        (void)events.send(event::LinkState{event::LinkStatus::down, backoff.attempts(),
                                           std::nullopt, reason, stale_since});
        return;
      }
    }
  }
}

}  // namespace

// No control and no reconnecting: it uses the connection's current read timeout and ends when
// forwarding ends.
void stream(net::WsConnection connection, EventSender events) {
  const std::chrono::milliseconds read_timeout = connection.read_timeout();
  (void)forward(connection, read_timeout, events);
  (void)connection.close();
}

void PushControl::on_accounts(std::function<void(const std::vector<Account>&)> observer) {
  std::lock_guard lock(mutex_);
  accounts_observer_ = std::move(observer);
}

// The observer is copied under the lock and called outside it, so it may call on_accounts without
// deadlocking.
void PushControl::saw_accounts(const std::vector<Account>& accounts) const {
  std::function<void(const std::vector<Account>&)> observer;
  {
    std::lock_guard lock(mutex_);
    observer = accounts_observer_;
  }
  if (observer) observer(accounts);
}

// ---- QuoteFilter ----

void QuoteFilter::drop(const std::vector<std::string>& symbols) {
  // Adding a symbol that is already dropped has no effect.
  std::lock_guard lock(mutex_);
  dropped_.insert(symbols.begin(), symbols.end());
}

void QuoteFilter::keep(const std::vector<std::string>& symbols) {
  std::lock_guard lock(mutex_);
  for (const auto& symbol : symbols) dropped_.erase(symbol);
}

// A dropped price update counts as sent, so forwarding goes on. The mutex is held across
// events.send, so drop and keep wait while a send is in progress.
bool QuoteFilter::send(EventSender& events, BrokerEvent event) {
  std::lock_guard lock(mutex_);
  if (const auto* update = std::get_if<event::PriceUpdate>(&event);
      update != nullptr && dropped_.contains(update->quote.symbol)) {
    return true;
  }
  return events.send(std::move(event));
}

// ---- PushControl ----

void PushControl::request_stop() {
  std::lock_guard lock(mutex_);
  // Sets both flags, cancels the current connection's read, and wakes sleep_for and wait_finished.
  stop_ = true;
  stop_flag_->store(true);
  canceller_.cancel();
  changed_.notify_all();
}

bool PushControl::stop_requested() const {
  std::lock_guard lock(mutex_);
  return stop_;
}

void PushControl::watch(net::WsCanceller canceller) {
  std::lock_guard lock(mutex_);
  canceller_ = std::move(canceller);
  // A connection watched after a stop is cancelled at once, which covers a reconnect that finishes
  // after request_stop.
  if (stop_) canceller_.cancel();
}

bool PushControl::sleep_for(std::chrono::milliseconds duration) {
  std::unique_lock lock(mutex_);
  // Returns false when stop is set before the duration passes.
  return !changed_.wait_for(lock, duration, [this] { return stop_; });
}

void PushControl::mark_running() {
  std::lock_guard lock(mutex_);
  running_ = true;
}

void PushControl::mark_finished() {
  std::lock_guard lock(mutex_);
  running_ = false;
  // Wakes wait_finished.
  changed_.notify_all();
}

void PushControl::wait_finished() {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [this] { return !running_; });
}

DxTradeStreamer::DxTradeStreamer(net::WsConnection connection,
                                 std::chrono::milliseconds read_timeout,
                                 std::shared_ptr<PushControl> control, Reconnector reconnect)
    : connection_(std::move(connection)),
      read_timeout_(read_timeout),
      control_(std::move(control)),
      reconnect_(std::move(reconnect)) {
  // Registered at construction, so a stop before start still cancels this connection.
  control_->watch(connection_->canceller());
}

Result<EventStream> DxTradeStreamer::start() && { return std::move(*this).start_with({}); }

Result<EventStream> DxTradeStreamer::start_with(const StreamOptions& options) && {
  // Checked before the connection is taken out, so after this error the streamer still holds its
  // connection.
  if (options.reconnect && !reconnect_) {
    return std::unexpected(Error::config("this push channel cannot reconnect by itself")
                               .with_cause(Error::Cause::unsupported));
  }
  // The connection is moved out below, so a second start finds it empty.
  if (!connection_) return std::unexpected(Error::websocket("Push channel already started"));
  net::WsConnection connection = std::move(*connection_);
  connection_.reset();
  set_read_timeout(connection, read_timeout_);
  auto [sender, receiver] = make_channel<BrokerEvent>();
  try {
    // Marked before the thread exists, so a stop that comes right after start still waits.
    control_->mark_running();
    // An empty Reconnector makes the thread use plain forwarding.
    Reconnector reconnect = options.reconnect ? reconnect_ : Reconnector{};
    std::thread thread([control = control_, connection = std::move(connection),
                        sender = std::move(sender), reconnect = std::move(reconnect),
                        policy = options.backoff, read_timeout = read_timeout_]() mutable {
      if (reconnect) {
        stream_reconnecting(std::move(connection), read_timeout, std::move(sender), *control,
                            reconnect, policy);
      } else {
        (void)forward(connection, read_timeout, sender, control.get());
        (void)connection.close();
      }
      control->mark_finished();
    });
    // The JoinHandle's callback requests a stop, which cancels reads and ends the thread's loop.
    return EventStream{std::move(receiver), JoinHandle(std::move(thread), [control = control_] {
                         control->request_stop();
                       })};
  } catch (const std::system_error& e) {
    // The thread could not be created; clearing running keeps wait_finished from blocking forever.
    control_->mark_finished();
    return std::unexpected(Error::io(std::string("Failed to start the push thread: ") + e.what()));
  }
}

}  // namespace halcyx::dxtrade
