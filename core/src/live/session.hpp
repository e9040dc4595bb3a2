// The long-running session a full-screen front end keeps open: the connected broker, its event
// stream with reconnection on, the client's state and market data, and a worker that runs the
// blocking broker calls. One consumer thread (the screen) owns the state: it asks for work with
// the request calls, and calls poll() when wake_fd() is readable to apply what arrived.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "broker.hpp"
#include "error.hpp"
#include "market/market_data.hpp"
#include "orders/order_request.hpp"
#include "state.hpp"
#include "types.hpp"

namespace halcyx::live {

using LiveClock = GuardClock;

// How one request ended: the broker's confirmation (orders, cancels, closes), the search's
// suggestions, or the error.
struct LiveResult {
  std::uint64_t id = 0;
  std::optional<OrderAck> ack;
  std::vector<SymbolSuggest> suggestions;
  std::optional<Error> error;
};

struct LiveOptions {
  StreamOptions stream{.reconnect = true, .backoff = {}};
  // An Interactive Brokers order that turns Inactive or Cancelled (REJECTED, CANCELLED) this soon after it was sent
  // (and was not cancelled by us) counts as rejected: the gateway reports order errors only
  // through the order's status.
  std::chrono::milliseconds rejection_window{10'000};
};

class LiveSession {
 public:
  // Starts the session's streamer (with `options.stream`), the thread that forwards its events
  // and the worker. Errors: the streamer's (a streamer that cannot reconnect refuses with
  // `unsupported`), or an io error when the wake descriptor cannot be made.
  [[nodiscard]] static Result<std::unique_ptr<LiveSession>> start(BrokerSession session,
                                                                   LiveOptions options = {});
  // Stops and joins every thread; quick even while a broker call is in progress (the handle is
  // shut down first, which ends its calls).
  ~LiveSession();
  LiveSession(const LiveSession&) = delete;
  LiveSession& operator=(const LiveSession&) = delete;

  // Readable while events or results wait for poll(); poll() clears it.
  [[nodiscard]] int wake_fd() const { return wake_fd_; }

  // Applies every waiting event to the state and the market data (received at `now`), collects
  // finished results and found rejections. Returns whether anything the screen shows changed.
  bool poll(LiveClock::time_point now);
  // Results finished since the previous call, in the order they finished.
  [[nodiscard]] std::vector<LiveResult> take_results();
  // Order rejections since the previous call, oldest first: the broker's OrderRejection events
  // and Interactive Brokers orders that turned Inactive or Cancelled right after they were sent.
  [[nodiscard]] std::vector<event::OrderRejection> take_rejections();

  [[nodiscard]] const AppState& state() const { return state_; }
  [[nodiscard]] const MarketDataStore& market() const { return market_; }
  [[nodiscard]] const std::string& broker() const { return broker_; }
  // When the newest event (apart from ticks) was applied; absent before the first.
  [[nodiscard]] std::optional<LiveClock::time_point> last_event() const { return last_event_; }

  // The requests. Each one runs on the worker and ends in one LiveResult with `id`; the ones
  // that need the state read it now, on the caller's thread.
  void submit(std::uint64_t id, OrderRequest order);
  // Cancels the working order the user names by its orderId (DXtrade cancels through the chain
  // id). No such order: an `invalid` error result.
  void cancel(std::uint64_t id, const std::string& account, const std::string& order_id);
  // Closes the position in `symbol`: the whole of it through the broker's own close where it has
  // one (DXtrade), else (and for half) an opposite MARKET order. No position: `invalid`.
  void close(std::uint64_t id, const std::string& account, const std::string& symbol, bool half);
  // Subscribes quotes; data counts from `now` on.
  void watch(std::uint64_t id, const std::string& symbol, LiveClock::time_point now);
  // Unsubscribes quotes and forgets the symbol's data.
  void unwatch(std::uint64_t id, const std::string& symbol);
  // Moves the book and prints subscriptions to `symbol` (empty: none).
  void select(std::uint64_t id, const std::string& symbol);
  void switch_account(std::uint64_t id, const std::string& account);
  void search(std::uint64_t id, const std::string& text);

 private:
  LiveSession(BrokerSession session, LiveOptions options, int wake_fd);
  using Job = std::function<LiveResult()>;
  void enqueue(std::uint64_t id, Job job);
  void finish_now(LiveResult result);
  void work(std::stop_token stop);
  void wake() const;
  void note_rejection(const event::OrderRejection& rejection, LiveClock::time_point now);
  void note_order_statuses(const event::Orders& orders, LiveClock::time_point now);
  void note_ack(const LiveResult& result, const std::string& symbol, LiveClock::time_point now);

  BrokerSession session_;
  LiveOptions options_;
  std::string broker_;
  AppState state_;
  MarketDataStore market_;
  std::optional<LiveClock::time_point> last_event_;
  std::string selected_;
  int wake_fd_ = -1;

  // The streamer's producer; the forwarding thread owns its receiving end and moves the events
  // over to `forwarded_`.
  JoinHandle producer_;
  std::optional<Receiver<BrokerEvent>> forwarded_;

  // The worker's queue and the finished results, shared with the worker.
  struct Pending {
    std::uint64_t id;
    Job job;
    std::optional<std::string> submitted_symbol;  // an order: watch it for a quick rejection
  };
  std::mutex mutex_;
  std::condition_variable_any work_ready_;
  std::deque<Pending> jobs_;
  std::vector<std::pair<LiveResult, std::optional<std::string>>> finished_;

  // Consumer-thread bookkeeping.
  std::vector<LiveResult> results_;
  std::vector<event::OrderRejection> rejections_;
  struct Watched {
    std::string symbol;
    LiveClock::time_point sent_at;
  };
  std::map<std::string, Watched> fresh_orders_;                  // IB order id -> just sent
  std::map<std::string, std::pair<std::string, LiveClock::time_point>> ended_early_;  // id -> status
  // IB order ids whose rejection was reported: the gateway's error and the order's status both
  // tell of it, and the user hears of it once.
  std::map<std::string, LiveClock::time_point> reported_;

  std::jthread pump_;
  std::jthread worker_;
};

}  // namespace halcyx::live
