// halcyx-dxsim's trading: the demo accounts on the shared market model, the client's market-data
// subscriptions, and the pushes that follow a tick of the market or an order. Thread-safe: the
// REST routes (server thread) and the ticker call it alike.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "dx_frames.hpp"
#include "fake_dxtrade.hpp"
#include "market_model.hpp"

namespace halcyx::dxsim {

enum class Feed { quotes, depth, prints };

// What a place, cancel or close came to, for the REST reply.
struct TradeReply {
  std::int64_t order_id = 0;  // the order placed (rejected ones included)
  bool done = false;          // false: unknown account, order or position
};

class DxMarket {
 public:
  // Opens DEMO-1 (with its positions and working orders) and DEMO-2 on a market made with
  // `settings`, and makes DEMO-1's frames the server's session script. The market moves only
  // the symbols the client subscribes to.
  static std::shared_ptr<DxMarket> create(fake::FakeDxTradeServer& server,
                                          sim::market::MarketSettings settings);

  // The frames a new push connection gets while `account` is current.
  [[nodiscard]] std::vector<std::string> session_frames(std::string_view account);
  // Makes `account` current (its frames go to the next push connection); false when unknown.
  bool switch_account(std::string_view account);
  [[nodiscard]] std::string current_account();

  // Adds and removes symbols of one feed: added symbols start moving (a new quote symbol gets
  // a SUMMARY with its previous close), a symbol no feed wants any more stops.
  void subscribe(Feed feed, const std::vector<std::string>& add,
                 const std::vector<std::string>& remove, sim::market::Time now);

  // Places an order for `account` (the current one when empty; the order id is ours) and
  // pushes ORDERS, and on a fill POSITIONS and ACCOUNT_METRICS, on a rejection the MESSAGE.
  // `reject_reason` rejects it by a rule of the server's own.
  TradeReply place(std::string account, const sim::market::OrderRequest& request,
                   std::optional<std::string> reject_reason, OrderTerms terms,
                   sim::market::Time now);
  TradeReply cancel(std::string_view account, std::int64_t order_id, sim::market::Time now);
  // Closes the position in `symbol` with a MARKET order.
  TradeReply close(std::string account, std::string_view symbol, sim::market::Time now);
  // The order's cost at the current quote (at its limit when it has one) and the buying power
  // of `account` (the current one when empty) now: the pre-check's figures.
  struct Estimate {
    double cost = 0;
    double buying_power = 0;
  };
  [[nodiscard]] Estimate estimate(std::string account, const sim::market::OrderRequest& request);
  // Every order of every account, grouped by account, as ORDERS messages.
  [[nodiscard]] std::vector<std::string> history(sim::market::Time now);

  // Moves the market to `now` and pushes QUOTE/TRADE, LADDER and TIME_AND_SALE for the
  // subscribed symbols, the account pushes that fills cause, and the metrics once a second.
  void tick(sim::market::Time now);
  // When the next tick has something to do; nullopt when nothing moves.
  [[nodiscard]] std::optional<sim::market::Time> next_due();
  // Ticks whenever the market is due, on the wall clock, until `stop` is requested: the body of
  // the ticker thread. Sleeps while nothing moves.
  void run(std::stop_token stop);

  // Use create; public for make_shared only.
  explicit DxMarket(fake::FakeDxTradeServer& server, sim::market::MarketSettings settings);

 private:
  // All under mutex_.
  void tick_locked(sim::market::Time now);
  std::string account_frames(std::string_view account, sim::market::Time now);
  std::optional<DxMetrics> figures(std::string_view account);
  std::string metrics_frame(std::string_view account);
  std::string orders_frame(std::string_view account, const std::vector<std::int64_t>& changed,
                           sim::market::Time now);
  std::string trade_frames(const sim::market::Changes& changes, sim::market::Time now);
  std::vector<std::string> session_script(std::string_view account, sim::market::Time now);
  void refresh_session_script(sim::market::Time now);
  void push(std::string frame);

  fake::FakeDxTradeServer& server_;
  std::mutex mutex_;
  std::condition_variable_any wake_;  // a subscription may make the market due sooner
  bool woken_ = false;
  sim::market::MarketModel model_;
  std::string current_;
  std::map<std::int64_t, OrderTerms> terms_;
  std::set<std::string> subscribed_[3];
  // The figures each account starts from and the model's figures at that moment: the pushed
  // metrics are the start figures moved by what the model's moved since.
  std::map<std::string, std::pair<DxMetrics, sim::market::Metrics>, std::less<>> baseline_;
  sim::market::Time next_metrics_{};
};

// The thread that ticks a DxMarket; stopped and joined when destroyed, so it must go before the
// server the market pushes to.
class MarketTicker {
 public:
  explicit MarketTicker(std::shared_ptr<DxMarket> market)
      : thread_([market = std::move(market)](std::stop_token stop) { market->run(stop); }) {}

 private:
  std::jthread thread_;
};

}  // namespace halcyx::dxsim
