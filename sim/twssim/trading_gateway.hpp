// halcyx-twssim's gateway: a fake gateway whose login trades against the simulated market. Quotes,
// depth and prints stream to the clients that subscribed; orders fill against the model and
// their statuses, executions, positions and P&L follow.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "client_requests.hpp"
#include "fake_gateway.hpp"
#include "market_model.hpp"
#include "market_wire.hpp"

namespace halcyx::twssim {

// Limits per connection, as a gateway with the minimum market-data lines has them.
inline constexpr std::size_t kMaxDepthBooks = 3;
inline constexpr std::size_t kMaxTickByTick = 5;
// The symbol without market-data permission (its orders are rejected as well).
inline constexpr std::string_view kNoPermissionSymbol = "REJECT";

class TradingGateway {
 public:
  // Serves `script` (accounts, contract data; its positions and open orders become the simulated
  // accounts' start) on 127.0.0.1:port (0: any free port; see gateway().listening()), with a
  // market that moves `settings.rate` times a second per watched symbol.
  TradingGateway(tws::fake::GatewayScript script, sim::market::MarketSettings settings,
                 std::uint16_t port = 0);
  ~TradingGateway();
  TradingGateway(const TradingGateway&) = delete;
  TradingGateway& operator=(const TradingGateway&) = delete;

  [[nodiscard]] tws::fake::FakeGateway& gateway() { return *gateway_; }

 private:
  enum class Feed { quotes, depth, prints };
  struct Subscription {
    Feed feed = Feed::quotes;
    std::string symbol;
    std::optional<sim::market::Quote> shown_quote;  // quotes: what the client holds
    ShownBook shown_book;                           // depth: what the client holds
    std::size_t rows = 0;
    bool smart = false;
    int tick_type = 2;  // prints: 1 Last, 2 AllLast
  };
  struct SessionState {
    std::map<std::int64_t, Subscription> market;  // by request id
    std::map<std::int64_t, std::string> pnl;      // request id -> account
    std::map<std::int64_t, tws::Pnl> shown_pnl;   // last P&L sent per request
    bool positions = false;                       // reqPositions until cancelPositions
    int market_data_type = 1;                     // as reqMarketDataType set it
  };
  // What the gateway knows of an order beyond the model: who placed it and how it was written.
  struct OrderInfo {
    int session = 0;  // 0: placed before any session (the login's working orders)
    std::int64_t client_id = 0;
    std::int64_t perm_id = 0;
    std::string account;
    tws::Contract contract;
    std::string order_type;  // as the client wrote it (MKT, LMT, STP, STP LMT)
    std::string tif;
    std::set<std::string> exec_ids;  // executions already sent
    double filled_sent = 0;          // their shares
  };

  bool on_request(tws::fake::Session& session, const tws::fake::Request& request);
  void on_session_end(int session);
  void run(std::stop_token stop);

  // The handlers run under mutex_ and answer on `session`.
  void subscribe(tws::fake::Session& session, Feed feed, const MarketDataRequest& r);
  void cancel_market_data(tws::fake::Session& session, std::int64_t req_id);
  void place_order(tws::fake::Session& session, const PlaceOrderRequest& r);
  void cancel_order(tws::fake::Session& session, std::int64_t order_id);
  void answer_positions(tws::fake::Session& session);
  void answer_open_orders(tws::fake::Session& session);
  void answer_account_summary(tws::fake::Session& session, std::int64_t req_id);
  // Sends the session's P&L subscriptions what changed since they last heard.
  void send_pnl(int session, SessionState& state);

  // Sends what the model changed to the sessions that follow it. Under mutex_.
  void publish(const sim::market::Changes& changes);
  void publish_orders(const sim::market::Changes& changes);
  // The gateway's record of an order (made up for one it has not seen).
  OrderInfo& order_info(const sim::market::Order& o);
  // An order's messages: the rejection, executions of `fills` not yet sent, openOrder,
  // orderStatus and commission reports.
  std::vector<std::string> order_messages(const sim::market::Order& o,
                                          const std::vector<sim::market::Fill>& fills,
                                          OrderInfo& info);
  void send_order_message(const OrderInfo& info, const std::string& framed);
  // Queues bytes for one session; flush() writes them (one write per session) and drops the
  // state of sessions that have gone. Under mutex_.
  void send(int session, const std::string& framed);
  void flush();
  // Forgets a session's subscriptions and releases their symbols. Under mutex_.
  void drop_session(int session);
  // Stops moving a symbol nobody follows, holds or has an order for. Under mutex_.
  void release(const std::string& symbol);
  tws::Contract contract_of(const std::string& symbol) const;
  std::int64_t next_order_id() const;

  // Guards everything below. Held while market data is written, so that once a cancel has been
  // handled nothing more goes out for that request.
  std::mutex mutex_;
  std::condition_variable_any wake_;
  sim::market::MarketModel model_;
  std::vector<std::string> accounts_;
  std::map<std::string, std::int64_t> con_ids_;  // known contracts of the login
  std::map<int, SessionState> sessions_;
  std::map<std::int64_t, OrderInfo> orders_;
  std::int64_t next_perm_id_ = 700001;
  std::int64_t first_order_id_ = 1;
  std::map<int, std::string> outbox_;  // bytes queued per session until flush()
  bool woken_ = false;                 // the ticker should look at the model again
  std::unique_ptr<tws::fake::FakeGateway> gateway_;
  std::jthread ticker_;
};

}  // namespace halcyx::twssim
