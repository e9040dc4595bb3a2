/*
 * Runs one live broker session. A pump thread forwards stream events, minus ticks, into a channel,
 * and a worker thread runs queued broker calls one at a time. Both signal an eventfd that the
 * owner can wait on before calling poll, which drains finished results and events into the market
 * view and account state. Commands such as submit, cancel or select queue a job under the mutex
 * and return at once; their outcomes come back through take_results. For ibkr, poll also pairs
 * acknowledgements, rejections and order statuses inside a time window, so that a refusal right
 * after sending is reported once through take_rejections.
 */
#include "live/session.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>
#include <variant>

#include <fmt/format.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include "debug.hpp"
#include "orders/order_lookup.hpp"
#include "orders/order_text.hpp"

namespace halcyx::live {

namespace {

using namespace std::chrono_literals;

// How long the forwarding thread waits for an event before it looks at its stop request.
constexpr auto kForwardWait = 250ms;

// The connector's words for the gateway's Inactive and Cancelled.
bool ends_without_fill(const std::optional<std::string>& status) {
  return status && (*status == "REJECTED" || *status == "CANCELLED");
}

// Example: order 42 with status CANCELLED gives the reason: order 42 was cancelled by the gateway
// right after it was sent.
event::OrderRejection gateway_rejection(const std::string& order_id, const std::string& status,
                                        const std::string& symbol) {
  return event::OrderRejection{
      status, symbol,
      fmt::format("order {} was {} by the gateway right after it was sent", order_id,
                  status == "REJECTED" ? "rejected" : "cancelled")};
}

LiveResult failed(std::uint64_t id, Error error) {
  return LiveResult{.id = id, .ack = {}, .suggestions = {}, .error = std::move(error)};
}

// Jobs return id 0; the worker puts the real id in after the job runs.
LiveResult done(std::uint64_t id, Result<std::string> text) {
  if (!text) return failed(id, std::move(text).error());
  return LiveResult{.id = id, .ack = OrderAck{std::move(*text), {}}, .suggestions = {},
                    .error = {}};
}

LiveResult done(std::uint64_t id, const Status& status) {
  if (!status) return failed(id, status.error());
  return LiveResult{.id = id, .ack = {}, .suggestions = {}, .error = {}};
}

}  // namespace

// Needs both the handle and the streamer, else it fails with a disconnected cause. The eventfd is
// made before the stream starts, and it is closed when the start fails so nothing leaks.
Result<std::unique_ptr<LiveSession>> LiveSession::start(BrokerSession session,
                                                        LiveOptions options) {
  if (!session.handle || !session.streamer) {
    return std::unexpected(Error::config("The session is not connected")
                               .with_cause(Error::Cause::disconnected));
  }
  const int fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (fd < 0) {
    return std::unexpected(
        Error::io(fmt::format("Cannot make the wake descriptor: {}", std::strerror(errno))));
  }
  auto streamer = std::move(session.streamer);
  auto stream = std::move(*streamer).start_with(options.stream);
  if (!stream) {
    ::close(fd);
    return std::unexpected(std::move(stream).error());
  }
  std::unique_ptr<LiveSession> live(new LiveSession(std::move(session), options, fd));
  live->producer_ = std::move(stream->producer);
  auto [sender, receiver] = make_channel<BrokerEvent>();
  live->forwarded_.emplace(std::move(receiver));
  // The threads keep a raw pointer; the destructor joins both before any member dies.
  LiveSession* self = live.get();
  live->pump_ = std::jthread([self, in = std::move(stream->events),
                              out = std::move(sender)](std::stop_token stop) mutable {
    while (!stop.stop_requested()) {
      auto event = in.recv_timeout(kForwardWait);
      // A timeout only loops back to check the stop request; only a disconnected input ends the
      // pump.
      if (!event) {
        if (event.error() == RecvError::Disconnected) break;
        continue;
      }
      if (std::holds_alternative<event::Tick>(*event)) continue;  // nothing to show
      // A failed send means the receiving side is gone, so the pump stops.
      if (!out.send(std::move(*event))) break;
      self->wake();
    }
  });
  live->worker_ = std::jthread([self](std::stop_token stop) { self->work(std::move(stop)); });
  return live;
}

LiveSession::LiveSession(BrokerSession session, LiveOptions options, int wake_fd)
    : session_(std::move(session)),
      options_(options),
      broker_(session_.handle->broker_name()),
      state_(std::move(session_.state)),
      wake_fd_(wake_fd) {}

// Both threads write the wake descriptor until joined, so it is closed last.
LiveSession::~LiveSession() {
  // The handle first: a call in progress on the worker ends with an error instead of running
  // to its own deadline.
  worker_.request_stop();
  if (session_.handle) session_.handle->shutdown();
  if (worker_.joinable()) worker_.join();
  pump_.request_stop();
  producer_.stop_and_join();
  if (pump_.joinable()) pump_.join();
  session_ = BrokerSession{};
  if (wake_fd_ >= 0) ::close(wake_fd_);
}

// Adds one to the eventfd counter, making it readable for the owner.
void LiveSession::wake() const {
  const std::uint64_t one = 1;
  // A full counter still leaves the descriptor readable: nothing to do when the write fails.
  (void)!::write(wake_fd_, &one, sizeof one);
}

void LiveSession::work(std::stop_token stop) {
  while (true) {
    Pending next;
    {
      std::unique_lock lock(mutex_);
      // The deadline only bounds the wait; the stop request wakes it at once.
      work_ready_.wait_for(lock, stop, 1s, [&] { return !jobs_.empty(); });
      // Checked before taking a job, so jobs still queued at shutdown never run.
      if (stop.stop_requested()) return;
      if (jobs_.empty()) continue;
      next = std::move(jobs_.front());
      jobs_.pop_front();
    }
    // Runs outside the lock, so commands and poll never wait on a broker call.
    LiveResult result = next.job();
    result.id = next.id;
    {
      std::lock_guard lock(mutex_);
      // Only submit sets submitted_symbol, so only order submissions reach note_ack.
      finished_.emplace_back(std::move(result), std::move(next.submitted_symbol));
    }
    wake();
  }
}

void LiveSession::enqueue(std::uint64_t id, Job job) {
  {
    std::lock_guard lock(mutex_);
    jobs_.push_back(Pending{id, std::move(job), std::nullopt});
  }
  work_ready_.notify_one();
}

// Outcomes decided without a broker call take the same path as the worker's.
void LiveSession::finish_now(LiveResult result) {
  {
    std::lock_guard lock(mutex_);
    finished_.emplace_back(std::move(result), std::nullopt);
  }
  wake();
}

// Returns true when any result or event arrived. The order maps here carry no lock, so these calls
// belong on the thread that polls.
bool LiveSession::poll(LiveClock::time_point now) {
  // Clear the edge before draining, so anything arriving meanwhile makes it readable again.
  std::uint64_t count = 0;
  (void)!::read(wake_fd_, &count, sizeof count);
  bool changed = false;

  std::vector<std::pair<LiveResult, std::optional<std::string>>> finished;
  {
    std::lock_guard lock(mutex_);
    // Swapping holds the lock only for the exchange.
    finished.swap(finished_);
  }
  for (auto& [result, symbol] : finished) {
    if (symbol) note_ack(result, *symbol, now);
    results_.push_back(std::move(result));
    changed = true;
  }

  // Rejections and statuses are checked before state_.apply consumes the event.
  while (auto event = forwarded_->try_recv()) {
    changed = true;
    last_event_ = now;
    if (const auto* rejection = std::get_if<event::OrderRejection>(&*event)) {
      note_rejection(*rejection, now);
    } else if (const auto* orders = std::get_if<event::Orders>(&*event)) {
      note_order_statuses(*orders, now);
    }
    market_.apply(*event, now);
    state_.apply(std::move(*event));
  }

  // Orders past their window can no longer count as rejected.
  std::erase_if(fresh_orders_, [&](const auto& entry) {
    return now - entry.second.sent_at > options_.rejection_window;
  });
  std::erase_if(ended_early_, [&](const auto& entry) {
    return now - entry.second.second > options_.rejection_window;
  });
  std::erase_if(reported_, [&](const auto& entry) {
    return now - entry.second > options_.rejection_window;
  });
  return changed;
}

// Three maps: fresh_orders_ holds acknowledged orders awaiting a verdict (symbol, send time),
// ended_early_ holds statuses seen before their acknowledgement, and reported_ holds orders
// already reported. Example: CANCELLED for order 7 arrives first and waits in ended_early_; this
// acknowledgement finds it and reports it with its symbol.
void LiveSession::note_ack(const LiveResult& result, const std::string& symbol,
                           LiveClock::time_point now) {
  if (broker_ != "ibkr" || !result.ack || !result.ack->order_id) return;
  const std::string& order_id = *result.ack->order_id;
  if (reported_.contains(order_id)) return;
  if (const auto early = ended_early_.find(order_id); early != ended_early_.end()) {
    rejections_.push_back(gateway_rejection(order_id, early->second.first, symbol));
    reported_[order_id] = now;
    ended_early_.erase(early);
    return;
  }
  fresh_orders_[order_id] = Watched{symbol, now};
}

void LiveSession::note_rejection(const event::OrderRejection& rejection,
                                  LiveClock::time_point now) {
  // The IB connector names a refused order by its id, without a symbol; DXtrade's rejections
  // arrive complete.
  if (broker_ != "ibkr" || !rejection.symbol.empty()) {
    rejections_.push_back(rejection);
    return;
  }
  // For ibkr, code carries the refused order's id.
  const std::string& order_id = rejection.code;
  if (reported_.contains(order_id)) return;  // its status told of it already
  std::string symbol;
  if (const auto fresh = fresh_orders_.find(order_id); fresh != fresh_orders_.end()) {
    symbol = fresh->second.symbol;
    fresh_orders_.erase(fresh);
  } else if (const auto known = std::ranges::find(state_.orders, std::optional(order_id),
                                                  &Order::orderId);
             known != state_.orders.end()) {
    symbol = known->instrument.value_or("");
  }
  // Dropping any waiting status keeps a later acknowledgement from reporting the order again.
  ended_early_.erase(order_id);
  reported_[order_id] = now;
  rejections_.push_back(event::OrderRejection{
      "REJECTED", symbol,
      fmt::format("order {} was rejected by the gateway: {}", order_id, rejection.reason)});
}

void LiveSession::note_order_statuses(const event::Orders& orders, LiveClock::time_point now) {
  if (broker_ != "ibkr") return;
  for (const Order& order : orders.orders) {
    if (!order.orderId || !ends_without_fill(order.status)) continue;
    // Already reported by its rejection: only the pending entry goes.
    if (reported_.contains(*order.orderId)) {
      fresh_orders_.erase(*order.orderId);
      continue;
    }
    const auto fresh = fresh_orders_.find(*order.orderId);
    if (fresh == fresh_orders_.end()) {
      // The status may come before the worker's answer: keep it for the answer to find.
      ended_early_[*order.orderId] = {*order.status, now};
      continue;
    }
    rejections_.push_back(gateway_rejection(*order.orderId, *order.status, fresh->second.symbol));
    reported_[*order.orderId] = now;
    fresh_orders_.erase(fresh);
  }
}

std::vector<LiveResult> LiveSession::take_results() { return std::exchange(results_, {}); }

std::vector<event::OrderRejection> LiveSession::take_rejections() {
  return std::exchange(rejections_, {});
}

// The symbol travels with the job so the acknowledgement can be matched in poll.
void LiveSession::submit(std::uint64_t id, OrderRequest order) {
  std::string symbol = order.symbol;
  {
    std::lock_guard lock(mutex_);
    jobs_.push_back(Pending{id,
                            [handle = session_.handle, order = std::move(order)] {
                              auto ack = handle->submit_order(order);
                              if (!ack) return failed(0, std::move(ack).error());
                              return LiveResult{.id = 0, .ack = std::move(*ack),
                                                .suggestions = {}, .error = {}};
                            },
                            std::move(symbol)});
  }
  work_ready_.notify_one();
}

// Fails at once, without a broker call, when no working order matches.
void LiveSession::cancel(std::uint64_t id, const std::string& account,
                         const std::string& order_id) {
  const Order* order = find_working_order(state_, order_id);
  if (order == nullptr) {
    finish_now(failed(id, Error::config(fmt::format("No working order {}", order_id))
                              .with_cause(Error::Cause::invalid)));
    return;
  }
  fresh_orders_.erase(order_id);  // our own cancel is no rejection
  enqueue(id, [handle = session_.handle, account, target = cancel_request_id(*order, broker_)] {
    return done(0, handle->cancel_order(account, target));
  });
}

void LiveSession::close(std::uint64_t id, const std::string& account, const std::string& symbol,
                        bool half) {
  const Position* position = find_position(state_, symbol);
  if (position == nullptr) {
    finish_now(failed(id, Error::config(fmt::format("No position in {}", symbol))
                              .with_cause(Error::Cause::invalid)));
    return;
  }
  const std::optional<std::string> code =
      position->positionKey ? position->positionKey->positionCode : std::nullopt;
  // A full dxtrade close with a position code uses close_position. Every other close becomes an
  // order through submit, so acknowledgement tracking applies to it.
  if (broker_ == "dxtrade" && !half && code) {
    enqueue(id, [handle = session_.handle, code = *code, symbol] {
      return done(0, handle->close_position(code, symbol));
    });
    return;
  }
  auto closing = closing_order(*position, half, account);
  if (!closing) {
    finish_now(failed(id, Error::config(fmt::format("Cannot close the position in {}", symbol))
                              .with_cause(Error::Cause::invalid)));
    return;
  }
  submit(id, std::move(*closing));
}

void LiveSession::watch(std::uint64_t id, const std::string& symbol, LiveClock::time_point now) {
  market_.note_subscribed(symbol, now);
  enqueue(id, [handle = session_.handle, symbol] {
    return done(0, handle->subscribe_quotes({symbol}));
  });
}

void LiveSession::unwatch(std::uint64_t id, const std::string& symbol) {
  market_.forget(symbol);
  enqueue(id, [handle = session_.handle, symbol] {
    return done(0, handle->unsubscribe_quotes({symbol}));
  });
}

// Reselecting the same symbol resolves at once, and an empty symbol only unsubscribes. Example:
// from AAPL to MSFT adds MSFT and removes AAPL. selected_ changes before the broker answers.
void LiveSession::select(std::uint64_t id, const std::string& symbol) {
  if (symbol == selected_) {
    finish_now(LiveResult{.id = id, .ack = {}, .suggestions = {}, .error = {}});
    return;
  }
  std::vector<std::string> add;
  std::vector<std::string> remove;
  if (!symbol.empty()) add.push_back(symbol);
  if (!selected_.empty()) remove.push_back(selected_);
  selected_ = symbol;
  enqueue(id, [handle = session_.handle, add, remove] {
    // Depth first; if it fails, the time-and-sale change is not attempted.
    if (auto depth = handle->subscribe_depth(add, remove); !depth) return done(0, depth);
    return done(0, handle->subscribe_timeandsale(add, remove));
  });
}

void LiveSession::switch_account(std::uint64_t id, const std::string& account) {
  enqueue(id, [handle = session_.handle, account] {
    return done(0, handle->switch_account(account));
  });
}

// Matches come back as suggestions rather than an acknowledgement.
void LiveSession::search(std::uint64_t id, const std::string& text) {
  enqueue(id, [handle = session_.handle, text] {
    auto found = handle->search_symbol(text);
    if (!found) return failed(0, std::move(found).error());
    return LiveResult{.id = 0, .ack = {}, .suggestions = std::move(*found), .error = {}};
  });
}

}  // namespace halcyx::live
