// Market data of the Interactive Brokers connector: quotes (reqMktData), the order book
// (reqMktDepth, smart depth) and prints (tick-by-tick AllLast) of US stocks, turned into
// PriceUpdate, DepthUpdate, TimeAndSale and MarketDataFeed events.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <vector>

#include "broker.hpp"
#include "error.hpp"
#include "tws/book.hpp"
#include "tws/client.hpp"
#include "tws/messages.hpp"

namespace halcyx::ibkr {

// How long the subscribe calls wait, and how often a book may be sent. The product always
// runs with the defaults; in-process tests pass shorter ones.
struct MarketDataTimings {
  // Quotes: the gateway answers every reqMktData at once (its market data type first); no
  // answer within this is an error.
  std::chrono::milliseconds first_answer{10'000};
  // Depth and prints: a quiet book or tape sends nothing, so no error within this window
  // counts as accepted. The gateway refuses within milliseconds.
  std::chrono::milliseconds settle{1'000};
  // At most one DepthUpdate per symbol per interval; the latest book is never held back longer.
  std::chrono::milliseconds depth_interval{50};
};

// Rows per side asked for with reqMktDepth.
inline constexpr int kDepthRows = 10;

// ---- pure mapping ----

// The partial quote a tick makes for a symbol: bid/ask/last with the size that came with them,
// sizes, volume, last trade time (epoch ms from the gateway's seconds) and the previous close
// (tick 9). Live and delayed tick ids map to the same fields; a price of -1 means no value
// and is left out. Absent for ticks a quote does not show. `delayed` is copied into the quote.
[[nodiscard]] std::optional<PriceQuote> quote_from_tick(const std::string& symbol,
                                                        const tws::MarketDataEvent& tick,
                                                        bool delayed);

// A Last/AllLast tick as a print (time in epoch ms, size rounded); absent for other tick
// types and for the gateway's halted/unhalted markers (price 0, size 0).
[[nodiscard]] std::optional<event::TimeAndSale> print_from_tick(const std::string& symbol,
                                                                const tws::TickByTick& tick);

// The whole book as one event; a row with a market maker lists it with the row's size.
[[nodiscard]] event::DepthUpdate depth_event(const std::string& symbol, const tws::DepthBook& book);

// Tracks the data farms from the gateway's notices: 2103 (broken) and 2108 (inactive) for the
// market-data farms, 2105 for the historical-data farms, each until its OK notice (2104; 2106;
// 2158 for the security-definition farm). Returns the MarketDataFeed event when the state
// changes (interrupted, with the notice's text; or back), absent otherwise.
class FarmWatch {
 public:
  [[nodiscard]] std::optional<event::MarketDataFeed> on_notice(const tws::Notice& notice);
  [[nodiscard]] bool interrupted() const { return !broken_.empty(); }

 private:
  std::set<std::pair<int, std::string>> broken_;  // (farm kind, farm name)
};

// ---- the subscriptions ----

// The connector's market data on its current connection. Subscribe calls come from any thread;
// one pump thread (run) turns the gateway's replies into events. Cancels go out when a symbol
// is removed or the session ends; after a reconnection or the gateway's 1101 every
// subscription is sent again.
class MarketData {
 public:
  explicit MarketData(MarketDataTimings timings = {}) : timings_(timings) {}
  ~MarketData();
  MarketData(const MarketData&) = delete;
  MarketData& operator=(const MarketData&) = delete;

  // Moves to a (new) connection: opens its feed, asks for live data (type 1) and sends every
  // subscription again without waiting; refusals then end up as diagnostic lines. Errors when
  // the feed cannot be opened (the connection is already gone: the next attach retries).
  Status attach(const std::shared_ptr<tws::Client>& client);
  // Drops the feed: the running requests are cancelled (when the connection still stands) and
  // the pump ends. Subscribe calls fail with the disconnected cause afterwards.
  void close();

  // Each call sends every new symbol's request, then returns once each has the gateway's first
  // answer: quotes wait (at most first_answer) for a tick or a notice (the market data type
  // alone is accepted at the end of the wait); depth and prints wait for a first update or
  // the settle window. The waits overlap. A refusal is an error with the rejected cause naming the
  // symbol and the gateway's code and text; when live quotes are refused (354, 10089) the
  // connection switches to delayed data (type 3) and asks once more, and that symbol's quotes
  // are marked delayed. The other symbols of the call are still tried; the first error is
  // returned. Symbols already subscribed are left alone.
  Status subscribe_quotes(const std::vector<std::string>& symbols);
  Status unsubscribe_quotes(const std::vector<std::string>& symbols);
  Status subscribe_depth(const std::vector<std::string>& add,
                         const std::vector<std::string>& remove);
  Status subscribe_timeandsale(const std::vector<std::string>& add,
                               const std::vector<std::string>& remove);

  // The pump: delivers the events of the current feed (and of each feed that replaces it)
  // until stop is requested, close() is called or the receiver is gone.
  void run(EventSender& sender, std::stop_token stop);

 private:
  enum class Kind { quotes, depth, prints };
  struct Route {
    std::string symbol;
    Kind kind = Kind::quotes;
    bool awaited = false;  // its subscribe call is still waiting: that call handles a refusal
    std::optional<tws::Notice> failure;  // a refusal the pump saw while the call waited
    bool delayed_retry = false;          // the request after the switch to delayed data
  };
  struct Subscription {
    std::int64_t id = 0;  // 0: no request running (refused after a resubscription)
    bool delayed = false;
  };
  using Feed = std::shared_ptr<tws::MarketDataFeed>;

  Status subscribe(Kind kind, const std::vector<std::string>& symbols);
  // Waits for the first answer of a request sent by subscribe, retries refused live quotes
  // with delayed data, and turns a refusal or a lost answer into the call's error.
  Status await_subscription(Kind kind, const std::string& symbol, const Feed& feed,
                            std::int64_t id, std::chrono::steady_clock::time_point deadline);
  void remove(Kind kind, const std::vector<std::string>& symbols);
  // Sends the request and records its route, under the lock, so the pump knows the id before
  // any reply. Errors as the client's mapped to causes.
  Result<std::int64_t> request_locked(const Feed& feed, Kind kind, const std::string& symbol,
                                      bool awaited);
  // Switches the connection to delayed data once.
  Status go_delayed_locked(const Feed& feed);
  void resubscribe_locked(const Feed& feed);
  std::map<std::string, Subscription>& subscriptions(Kind kind);
  // Opens the feed of the current connection when there is none (live data first).
  Status open_feed_locked();
  // The pump's handling of a refusal: kept for the subscribe call that waits for it, else the
  // delayed retry (quotes), a new request (depth halted, 316) or the end of the subscription.
  void on_refusal_locked(const Feed& feed, std::int64_t id, const tws::Notice& notice);

  MarketDataTimings timings_;
  std::mutex mutex_;
  Feed feed_;
  std::shared_ptr<tws::Client> client_;
  bool delayed_mode_ = false;  // type 3 sent on this connection
  bool closed_ = false;
  std::stop_source wake_;  // ends the pump's wait on a replaced feed
  std::condition_variable_any changed_;
  std::map<std::int64_t, Route> routes_;
  std::map<std::string, Subscription> quotes_;
  std::map<std::string, Subscription> depth_;
  std::map<std::string, Subscription> prints_;
};

}  // namespace halcyx::ibkr
