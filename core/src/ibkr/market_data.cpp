/*
 * Maps TWS market-data events to the connector's quote, print and depth events, and keeps the
 * quote, depth and tick-by-tick subscriptions on one shared feed of the current client. subscribe
 * sends its requests under mutex_ and then waits for the answers outside it. Live quotes that are
 * refused are asked for again once as delayed data. run is the pump. It reads the feed, finds each
 * event's symbol and kind through routes_ by request id, sends a depth book at most once per
 * depth_interval, and reports farm outages through FarmWatch. attach puts in a new client and
 * sends every subscription again. close cancels the running requests, and later calls then fail as
 * disconnected. wake_ is replaced whenever the feed changes, so a waiting pump returns and takes
 * up the new feed.
 */
#include "ibkr/market_data.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <condition_variable>
#include <utility>

#include <fmt/format.h>
#include <tws/wire.hpp>

#include "debug.hpp"
#include "ibkr/ibkr.hpp"
#include "overloaded.hpp"

namespace halcyx::ibkr {

namespace {

using Clock = std::chrono::steady_clock;

// Callers treat an absent result as no size: it is skipped in quotes and becomes 0 in prints and
// depth levels.
std::optional<double> size_of(const tws::Decimal& size) { return tws::decimal_to_double(size); }

// Rounds to the nearest integer, halves away from zero: 2.5 becomes 3 and 2.4 becomes 2.
std::int64_t whole(double value) { return static_cast<std::int64_t>(std::llround(value)); }

// Live data needs a subscription the login lacks; delayed data may be there (354, 10089).
bool live_refused(int code) { return code == 354 || code == 10089; }

// Example text: "TWS/Gateway refused the quotes of XYZ: error 354: <gateway text>", with cause
// rejected so callers see the gateway's refusal.
Error refused(std::string_view what_for, const std::string& symbol, int code,
              const std::string& text) {
  return Error::config(fmt::format("TWS/Gateway refused the {} of {}: error {}: {}", what_for,
                                   symbol, code, text))
      .with_cause(Error::Cause::rejected);
}

// Used when close has run or no client was attached; the cause disconnected matches the handle's
// own error of the same text.
Error not_connected_error() {
  return Error::config("IBKR client disconnected").with_cause(Error::Cause::disconnected);
}

}  // namespace

// ---- pure mapping ----

std::optional<PriceQuote> quote_from_tick(const std::string& symbol,
                                          const tws::MarketDataEvent& tick, bool delayed) {
  // Builds a partial quote holding only the fields this one tick carries, and returns nullopt when
  // it carries none, so the pump sends nothing for ticks it does not map. Example: a bid TickPrice
  // of 10.5 with size 200 sets bid and bidSize only; a price of -1 sets nothing.
  PriceQuote q;
  q.symbol = symbol;
  q.delayed = delayed;
  bool any = false;
  const auto set = [&](std::optional<double>& field, std::optional<double> value) {
    if (!value) return;
    field = value;
    any = true;
  };
  std::visit(
      Overloaded{
          [&](const tws::TickPrice& t) {
            // -1: no value now (a closed market); the size that came with it means nothing then.
            const std::optional<double> price =
                t.price == -1 ? std::nullopt : std::optional<double>(t.price);
            // The size is only used when the price is real, so a -1 price never leaves a stale
            // size behind.
            const std::optional<double> size = price ? size_of(t.size) : std::nullopt;
            // Live and delayed tick types fill the same fields; whether the quote is delayed comes
            // from the caller's flag, not from the tick type.
            switch (t.tickType) {
              case tws::tick::kBid:
              case tws::tick::kDelayedBid:
                set(q.bid, price);
                set(q.bidSize, size);
                break;
              case tws::tick::kAsk:
              case tws::tick::kDelayedAsk:
                set(q.ask, price);
                set(q.askSize, size);
                break;
              case tws::tick::kLast:
              case tws::tick::kDelayedLast:
                set(q.last, price);
                set(q.lastSize, size);
                break;
              case tws::tick::kClose:
              case tws::tick::kDelayedClose:
                set(q.prevClose, price);
                break;
              default:
                break;
            }
          },
          [&](const tws::TickSize& t) {
            const std::optional<double> size = size_of(t.size);
            switch (t.tickType) {
              case tws::tick::kBidSize:
              case tws::tick::kDelayedBidSize:
                set(q.bidSize, size);
                break;
              case tws::tick::kAskSize:
              case tws::tick::kDelayedAskSize:
                set(q.askSize, size);
                break;
              case tws::tick::kLastSize:
              case tws::tick::kDelayedLastSize:
                set(q.lastSize, size);
                break;
              // Volume is stored as a whole number, so a decimal volume of 1234.6 becomes 1235.
              case tws::tick::kVolume:
              case tws::tick::kDelayedVolume:
                if (size) {
                  q.volume = whole(*size);
                  any = true;
                }
                break;
              default:
                break;
            }
          },
          [&](const tws::TickString& t) {
            // Of the string ticks only the last-trade timestamp is used; every other string tick
            // leaves the quote empty.
            if (t.tickType != tws::tick::kLastTimestamp &&
                t.tickType != tws::tick::kDelayedLastTimestamp) {
              return;
            }
            std::int64_t seconds = 0;
            const auto* end = t.value.data() + t.value.size();
            // The whole text must parse as a positive count of seconds: "12" becomes time 12000
            // ms, while "12x" or "-5" is ignored.
            auto [ptr, ec] = std::from_chars(t.value.data(), end, seconds);
            if (ec != std::errc() || ptr != end || seconds <= 0) return;  // 0: no time
            q.time = seconds * 1000;
            any = true;
          },
          [](const auto&) {}},
      tick);
  if (!any) return std::nullopt;
  return q;
}

std::optional<event::TimeAndSale> print_from_tick(const std::string& symbol,
                                                  const tws::TickByTick& tick) {
  // Only Last and AllLast tick-by-tick ticks become prints; bid/ask and midpoint ticks return
  // nullopt.
  if (tick.tickType != tws::tbt::kLast && tick.tickType != tws::tbt::kAllLast) return std::nullopt;
  const std::optional<double> size = size_of(tick.size);
  // Halted / unhalted markers, not trades.
  if (tick.price == 0 && (!size || *size == 0)) return std::nullopt;
  event::TimeAndSale print;
  print.symbol = symbol;
  print.exchange = tick.exchange;
  // The tick's time is in seconds and the event's in milliseconds.
  print.time = tick.time * 1000;
  print.price = tick.price;
  print.size = size ? whole(*size) : 0;
  return print;
}

// Converts the whole book, not just the changed row, so each DepthUpdate is a full snapshot of
// both sides. A row with a market maker also lists that maker with the row's rounded size.
event::DepthUpdate depth_event(const std::string& symbol, const tws::DepthBook& book) {
  const auto levels = [](const std::vector<tws::BookRow>& rows) {
    std::vector<DepthLevel> out;
    out.reserve(rows.size());
    for (const tws::BookRow& row : rows) {
      DepthLevel level;
      level.price = row.price;
      const std::optional<double> size = size_of(row.size);
      level.size = size ? whole(*size) : 0;
      if (!row.marketMaker.empty()) level.marketMakers.emplace_back(row.marketMaker, level.size);
      out.push_back(std::move(level));
    }
    return out;
  };
  return event::DepthUpdate{symbol, levels(book.bids()), levels(book.asks())};
}

namespace {

// The farm kind a notice speaks of and whether it says broken (true) or OK (false); absent for
// other codes.
std::optional<std::pair<int, bool>> farm_state(int code) {
  // Each broken code is keyed to the OK code of the same kind, so one key matches both directions;
  // 2103 and 2108 both clear on 2104.
  switch (code) {
    case 2103:
    case 2108:
      return std::pair{2104, true};
    case 2104:
      return std::pair{2104, false};
    case 2105:
      return std::pair{2106, true};
    case 2106:
      return std::pair{2106, false};
    case 2157:
      return std::pair{2158, true};
    case 2158:
      return std::pair{2158, false};
    default:
      return std::nullopt;
  }
}

// "Market data farm connection is broken:usfarm" -> "usfarm"; empty when the text names none.
std::string farm_name(const std::string& text) {
  // Takes the text after the last colon, so a text with several colons yields only its final part.
  const auto colon = text.rfind(':');
  return colon == std::string::npos ? std::string() : text.substr(colon + 1);
}

}  // namespace

// Tracks the set of broken (kind, name) farms. It returns an interrupted event only when the set
// goes from empty to non-empty, and a default (cleared) event only when an OK empties it. Example:
// broken usfarm (2103), then broken 2105, then OK usfarm (2104) gives one event, because the 2106
// kind is still broken.
std::optional<event::MarketDataFeed> FarmWatch::on_notice(const tws::Notice& notice) {
  const auto state = farm_state(notice.code);
  if (!state) return std::nullopt;
  // was holds the interruption state from before this notice, for the transition tests below.
  const bool was = interrupted();
  const auto [kind, broken] = *state;
  const std::string name = farm_name(notice.message);
  if (broken) {
    broken_.emplace(kind, name);
  } else if (name.empty()) {
    std::erase_if(broken_, [&](const auto& farm) { return farm.first == kind; });
  } else {
    // A notice without a farm name (2108's text has none) is cleared by any OK of its kind.
    broken_.erase({kind, name});
    broken_.erase({kind, std::string()});
  }
  if (broken && !was) return event::MarketDataFeed{true, notice.message, {}};
  if (!broken && was && !interrupted()) return event::MarketDataFeed{};
  return std::nullopt;
}

// ---- the subscriptions ----

MarketData::~MarketData() { close(); }

// Prints falls through the switch to prints_, so every Kind value returns a reference.
std::map<std::string, MarketData::Subscription>& MarketData::subscriptions(Kind kind) {
  switch (kind) {
    case Kind::quotes:
      return quotes_;
    case Kind::depth:
      return depth_;
    case Kind::prints:
      break;
  }
  return prints_;
}

// Stores the new client and drops the old feed together with its routes, because old request ids
// mean nothing on a new feed. old keeps the dropped feed alive until the lock is released. When
// any subscription exists, a feed is opened and everything is sent again as not awaited. After
// close it fails as disconnected.
Status MarketData::attach(const std::shared_ptr<tws::Client>& client) {
  Feed old;
  {
    std::lock_guard lock(mutex_);
    if (closed_) return std::unexpected(not_connected_error());
    client_ = client;
    old = std::exchange(feed_, nullptr);
    routes_.clear();
    delayed_mode_ = false;
    // A fresh stop_source wakes a pump waiting on the old token, and the new token is used for its
    // next wait.
    wake_.request_stop();
    wake_ = std::stop_source();
    changed_.notify_all();
    const bool wanted = !quotes_.empty() || !depth_.empty() || !prints_.empty();
    if (wanted) {
      if (auto opened = open_feed_locked(); !opened) return opened;
      resubscribe_locked(feed_);
    }
  }
  return {};
}

// A no-op when a feed is already open. Otherwise it opens one from client_, asks for live data
// (type 1) first, and resets delayed_mode_, since that mode belongs to one feed.
Status MarketData::open_feed_locked() {
  if (feed_) return {};
  if (!client_) return std::unexpected(not_connected_error());
  auto opened = client_->market_data_feed();
  if (!opened) {
    return std::unexpected(Error::config(fmt::format("Failed to open market data: {}",
                                                     opened.error().message))
                               .with_cause(cause_of(opened.error())));
  }
  feed_ = std::make_shared<tws::MarketDataFeed>(std::move(*opened));
  delayed_mode_ = false;
  // Live data first; a refusal switches the connection to delayed data.
  if (auto sent = feed_->set_market_data_type(1); !sent) {
    return std::unexpected(Error::config(sent.error().message).with_cause(cause_of(sent.error())));
  }
  // Wakes the pump so that, if it was sleeping with no feed, it picks up this one.
  wake_.request_stop();
  wake_ = std::stop_source();
  changed_.notify_all();
  return {};
}

// Sets closed_ so attach and subscribe fail from now on. The ids of running requests are collected
// under the lock; the cancels are sent after the lock is released, on the detached feed.
void MarketData::close() {
  Feed old;
  std::vector<std::int64_t> running;
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    old = std::exchange(feed_, nullptr);
    client_.reset();
    for (const auto& [id, route] : routes_) running.push_back(id);
    routes_.clear();
    wake_.request_stop();
    changed_.notify_all();
  }
  // Now, not when the pump lets go of the feed: the connection may close right after this.
  if (old) {
    for (const std::int64_t id : running) (void)old->cancel(id);
  }
}

// Sends one request of the given kind: depth asks for kDepthRows rows, and prints ask for AllLast
// ticks. Only on success is a route recorded under the new id. With awaited true, a refusal is
// kept for the subscribe call instead of being handled by the pump.
Result<std::int64_t> MarketData::request_locked(const Feed& feed, Kind kind,
                                                const std::string& symbol, bool awaited) {
  const tws::Contract contract = tws::stock_contract(symbol);
  std::expected<std::int64_t, tws::Error> id = [&] {
    switch (kind) {
      case Kind::quotes:
        return feed->request_quotes(contract);
      case Kind::depth:
        return feed->request_depth(contract, kDepthRows, true);
      case Kind::prints:
        break;
    }
    return feed->request_tick_by_tick(contract, "AllLast", 0, false);
  }();
  if (!id) {
    return std::unexpected(
        Error::config(fmt::format("Failed to request market data for {}: {}", symbol,
                                  id.error().message))
            .with_cause(cause_of(id.error())));
  }
  Route route;
  route.symbol = symbol;
  route.kind = kind;
  route.awaited = awaited;
  routes_[*id] = std::move(route);
  return *id;
}

// Switches the whole feed to delayed data (type 3) once; later calls do nothing until a new feed
// resets delayed_mode_.
Status MarketData::go_delayed_locked(const Feed& feed) {
  if (delayed_mode_) return {};
  if (auto sent = feed->set_market_data_type(3); !sent) {
    return std::unexpected(Error::config(sent.error().message).with_cause(cause_of(sent.error())));
  }
  delayed_mode_ = true;
  return {};
}

// For every subscription of every kind, cancels the old id and sends a fresh request as not
// awaited. A failed request leaves id 0, so remove skips cancelling it. Quotes already known as
// delayed switch the feed to delayed first and mark the route, so a further refusal is not retried
// again.
void MarketData::resubscribe_locked(const Feed& feed) {
  for (const Kind kind : {Kind::quotes, Kind::depth, Kind::prints}) {
    for (auto& [symbol, sub] : subscriptions(kind)) {
      if (sub.id != 0) {
        routes_.erase(sub.id);
        (void)feed->cancel(sub.id);  // after 1101 the gateway may still know the old id
      }
      if (kind == Kind::quotes && sub.delayed) (void)go_delayed_locked(feed);
      auto id = request_locked(feed, kind, symbol, false);
      sub.id = id ? *id : 0;
      if (id && kind == Kind::quotes && sub.delayed) routes_[*id].delayed_retry = true;
      if (!id) debug_line("[ibkr] market data for {} not sent again: {}", symbol, id.error().detail());
    }
  }
}

// Symbols already subscribed are skipped. A failed request skips only its own symbol, while close
// or a feed that cannot open stops the loop. The first error is returned, even when later symbols
// succeed.
Status MarketData::subscribe(Kind kind, const std::vector<std::string>& symbols) {
  struct Pending {
    std::string symbol;
    Feed feed;
    std::int64_t id = 0;
  };
  std::vector<Pending> pending;
  Status first = {};
  const auto note = [&](Status status) {
    if (!status && first) first = std::move(status);
  };
  {
    std::lock_guard lock(mutex_);
    auto& subs = subscriptions(kind);
    for (const std::string& symbol : symbols) {
      if (closed_) {
        note(std::unexpected(not_connected_error()));
        break;
      }
      if (subs.contains(symbol)) continue;
      if (auto opened = open_feed_locked(); !opened) {
        note(std::move(opened));
        break;
      }
      auto requested = request_locked(feed_, kind, symbol, true);
      if (!requested) {
        note(std::unexpected(requested.error()));
        continue;
      }
      // The subscription is recorded before the answer, so a remove during the wait makes
      // await_subscription report nothing.
      subs[symbol] = Subscription{*requested, false};
      pending.push_back(Pending{symbol, feed_, *requested});
    }
  }
  // Every request is out before the first wait: the answers come in parallel, and the waits
  // share one deadline.
  const auto deadline =
      Clock::now() + (kind == Kind::quotes ? timings_.first_answer : timings_.settle);
  // Each wait uses the feed its request went to, even if attach has replaced feed_ meanwhile.
  for (Pending& p : pending) note(await_subscription(kind, p.symbol, p.feed, p.id, deadline));
  return first;
}

// Waits for the feed's first answer to id, then checks under the lock for a refusal the pump
// stored on the route. Success is an answer, or for depth and prints a plain timeout; quotes must
// answer in time. A live-data refusal of quotes is retried once as delayed with a fresh deadline.
// Any other refusal removes the subscription and returns refused.
Status MarketData::await_subscription(Kind kind, const std::string& symbol, const Feed& feed,
                                      std::int64_t id, Clock::time_point deadline) {
  const std::string_view what_for = kind == Kind::quotes  ? "quotes"
                                    : kind == Kind::depth ? "market depth"
                                                          : "prints";
  bool delayed_retry = false;
  const auto limit = kind == Kind::quotes ? timings_.first_answer : timings_.settle;
  for (;;) {
    // Clamped to zero, so a deadline already passed becomes a final immediate check instead of a
    // negative wait.
    const auto left = std::max(std::chrono::milliseconds(0),
                               std::chrono::duration_cast<std::chrono::milliseconds>(
                                   deadline - Clock::now()));
    auto answer = feed->await_answer(id, left);
    std::unique_lock lock(mutex_);
    auto& subs = subscriptions(kind);
    const auto route = routes_.find(id);
    std::optional<tws::Notice> refusal;
    if (route != routes_.end()) refusal = std::exchange(route->second.failure, std::nullopt);
    // For depth and prints, silence until the deadline counts as success, because such a request
    // may send nothing at first.
    const bool quiet = !answer && answer.error().kind == tws::ErrorKind::timed_out &&
                       kind != Kind::quotes;
    if ((answer || quiet) && !refusal) {
      if (route != routes_.end()) route->second.awaited = false;
      return {};
    }
    // An error reply seen by await_answer is treated like a stored refusal. Example: "error 354:
    // text" keeps only "text".
    if (!refusal && answer.error().kind == tws::ErrorKind::request_failed) {
      refusal = tws::Notice{id, answer.error().tws_code, answer.error().message, {}};
      // The client's text reads "error <code>: <text>"; keep the gateway's text only.
      const std::string prefix = fmt::format("error {}: ", refusal->code);
      if (refusal->message.starts_with(prefix)) refusal->message.erase(0, prefix.size());
    }
    routes_.erase(id);
    const auto sub = subs.find(symbol);
    // The symbol must still map to this id; a remove or a newer request in between means the
    // outcome no longer concerns the caller.
    const bool still_wanted = sub != subs.end() && sub->second.id == id;
    if (!refusal) {
      // Timed out (quotes) or the connection went.
      if (still_wanted) subs.erase(sub);
      // The lock is released before the cancel is sent, as in close and remove.
      lock.unlock();
      (void)feed->cancel(id);
      if (answer.error().kind == tws::ErrorKind::timed_out) {
        return std::unexpected(
            Error::config(fmt::format("No answer from TWS/Gateway for the {} of {} within {} s",
                                      what_for, symbol, seconds_text(limit)))
                .with_cause(Error::Cause::transport));
      }
      return std::unexpected(Error::config(fmt::format("Market data for {}: {}", symbol,
                                                       answer.error().message))
                                 .with_cause(cause_of(answer.error())));
    }
    if (!still_wanted) return {};  // removed meanwhile: nothing to report
    // delayed_retry limits each call to one switch to delayed data, so a second live-data refusal
    // ends in an error.
    if (kind == Kind::quotes && live_refused(refusal->code) && !delayed_retry) {
      delayed_retry = true;
      if (auto delayed = go_delayed_locked(feed); !delayed) {
        subs.erase(sub);
        return delayed;
      }
      auto again = request_locked(feed, kind, symbol, true);
      if (!again) {
        subs.erase(sub);
        return std::unexpected(again.error());
      }
      id = *again;
      routes_[id].delayed_retry = true;
      sub->second = Subscription{id, true};
      deadline = Clock::now() + limit;  // a fresh wait for the new request
      debug_line("[ibkr] live quotes of {} refused ({}); asking for delayed data", symbol,
                 refusal->code);
      continue;
    }
    subs.erase(sub);
    return std::unexpected(refused(what_for, symbol, refusal->code, refusal->message));
  }
}

// Symbols not subscribed are ignored. Routes are erased under the lock so late events are dropped,
// and the cancels go out after it is released. Without a feed the subscriptions are still
// forgotten, but nothing is cancelled.
void MarketData::remove(Kind kind, const std::vector<std::string>& symbols) {
  Feed feed;
  std::vector<std::int64_t> ids;
  {
    std::lock_guard lock(mutex_);
    feed = feed_;
    auto& subs = subscriptions(kind);
    for (const std::string& symbol : symbols) {
      const auto sub = subs.find(symbol);
      if (sub == subs.end()) continue;
      if (sub->second.id != 0) {
        routes_.erase(sub->second.id);  // from now on the pump drops what still comes for it
        ids.push_back(sub->second.id);
      }
      subs.erase(sub);
    }
  }
  if (!feed) return;
  for (const std::int64_t id : ids) (void)feed->cancel(id);
}

Status MarketData::subscribe_quotes(const std::vector<std::string>& symbols) {
  return subscribe(Kind::quotes, symbols);
}

// Always succeeds; symbols that were never subscribed are ignored.
Status MarketData::unsubscribe_quotes(const std::vector<std::string>& symbols) {
  remove(Kind::quotes, symbols);
  return {};
}

Status MarketData::subscribe_depth(const std::vector<std::string>& add,
                                   const std::vector<std::string>& remove_symbols) {
  // Removals come first, so a symbol in both lists is dropped and then requested anew.
  remove(Kind::depth, remove_symbols);
  return subscribe(Kind::depth, add);
}

Status MarketData::subscribe_timeandsale(const std::vector<std::string>& add,
                                         const std::vector<std::string>& remove_symbols) {
  remove(Kind::prints, remove_symbols);
  return subscribe(Kind::prints, add);
}

// Called by the pump for a notice that ends a request. An awaited route only stores the notice for
// its subscribe call. Otherwise the route is dropped. Live-refused quotes not yet retried are
// asked for again as delayed, and a depth request ended by 316 is asked for again. In every other
// case, or when the new request fails, the subscription is logged and removed.
void MarketData::on_refusal_locked(const Feed& feed, std::int64_t id, const tws::Notice& notice) {
  const auto route = routes_.find(id);
  if (route == routes_.end()) return;
  if (route->second.awaited) {
    route->second.failure = notice;  // its subscribe call reports it
    return;
  }
  const Route gone = std::move(route->second);
  routes_.erase(route);
  auto& subs = subscriptions(gone.kind);
  const auto sub = subs.find(gone.symbol);
  // A subscription already removed or replaced by a newer request is left alone.
  if (sub == subs.end() || sub->second.id != id) return;
  const bool retry_delayed =
      gone.kind == Kind::quotes && live_refused(notice.code) && !gone.delayed_retry;
  // 316: the gateway halted the book and asks for a new request.
  if (retry_delayed || (gone.kind == Kind::depth && notice.code == 316)) {
    if (retry_delayed) (void)go_delayed_locked(feed);
    auto again = request_locked(feed, gone.kind, gone.symbol, false);
    if (again) {
      sub->second.id = *again;
      if (retry_delayed) {
        sub->second.delayed = true;
        routes_[*again].delayed_retry = true;
      }
      return;
    }
  }
  info_line("[ibkr] market data for {} ended: error {}: {}", gone.symbol, notice.code,
            notice.message);
  subs.erase(sub);
}

// The pump loop. It ends when close runs, when stop is requested, or when sender.send returns
// false. Events are matched to subscriptions only through routes_, so anything for a cancelled or
// replaced id is discarded.
void MarketData::run(EventSender& sender, std::stop_token stop) {
  // One book per symbol, tied to the request id that fills it. dirty marks changes not yet sent,
  // and last_sent paces the next send.
  struct BookState {
    std::int64_t id = 0;
    tws::DepthBook book{static_cast<std::size_t>(kDepthRows)};
    bool dirty = false;
    Clock::time_point last_sent{};
  };
  std::map<std::string, BookState> books;
  FarmWatch farms;
  // The stop request triggers wake_ and notifies changed_, so both kinds of wait below return
  // promptly.
  std::stop_callback on_stop(stop, [this] {
    std::lock_guard lock(mutex_);
    wake_.request_stop();
    changed_.notify_all();
  });
  // Returns true without sending when the depth subscription is gone or has a new id, so the loop
  // keeps running; otherwise it returns send's result.
  const auto send_book = [&](const std::string& symbol, BookState& state) {
    {
      std::lock_guard lock(mutex_);
      const auto sub = depth_.find(symbol);
      if (sub == depth_.end() || sub->second.id != state.id) {
        state.dirty = false;  // removed or asked for again: this book is gone
        return true;
      }
    }
    state.dirty = false;
    state.last_sent = Clock::now();
    return sender.send(depth_event(symbol, state.book));
  };
  bool go_on = true;
  while (go_on) {
    Feed feed;
    std::stop_token wake;
    {
      std::lock_guard lock(mutex_);
      wake = wake_.get_token();
      feed = feed_;
      if (closed_ || stop.stop_requested()) break;
    }
    // Waits at most an hour, or until the earliest dirty book is due. Example: depth_interval 250
    // ms and a book last sent at t mean a wake at t + 250 ms.
    auto until = Clock::now() + std::chrono::hours(1);
    for (const auto& [symbol, state] : books) {
      if (state.dirty) until = std::min(until, state.last_sent + timings_.depth_interval);
    }
    std::optional<tws::MarketDataEvent> got;
    // Without a usable feed the pump sleeps on changed_ until feed_ changes, close runs, wake
    // fires or a book falls due.
    if (!feed || feed->ended()) {
      std::unique_lock lock(mutex_);
      changed_.wait_until(lock, wake, until, [&] { return feed_ != feed || closed_; });
    } else {
      got = feed->next_until(until, wake);
    }
    if (got) {
      // Events carry their request id either as reqId or as id.
      const std::int64_t id =
          std::visit([](const auto& m) -> std::int64_t {
            if constexpr (requires { m.reqId; }) {
              return m.reqId;
            } else {
              return m.id;
            }
          }, *got);
      // Notices with a negative id concern the whole connection rather than one request, and are
      // not routed.
      if (const auto* notice = std::get_if<tws::Notice>(&*got); notice && id < 0) {
        if (auto change = farms.on_notice(*notice)) go_on = sender.send(std::move(*change));
        if (notice->code == 1101) {
          // The gateway is back but lost its data: every subscription must be sent again.
          std::lock_guard lock(mutex_);
          if (feed_ == feed) resubscribe_locked(feed);
        }
        continue;
      }
      std::string symbol;
      Kind kind = Kind::quotes;
      bool delayed = false;
      {
        std::lock_guard lock(mutex_);
        const auto route = routes_.find(id);
        if (route == routes_.end()) continue;  // cancelled, refused or replaced: dropped
        symbol = route->second.symbol;
        kind = route->second.kind;
        // A market data type of 3 or more marks this quote subscription as delayed; type events
        // are never forwarded.
        if (const auto* type = std::get_if<tws::MarketDataType>(&*got)) {
          if (auto sub = quotes_.find(symbol); sub != quotes_.end() && sub->second.id == id) {
            sub->second.delayed = type->marketDataType >= 3;
          }
          continue;
        }
        if (const auto* notice = std::get_if<tws::Notice>(&*got)) {
          if (tws::ends_market_data(notice->code)) {
            on_refusal_locked(feed, id, *notice);
            continue;
          }
          // On a quote request, notice 10167 marks that quote as delayed.
          if (notice->code == 10167) {
            if (auto sub = quotes_.find(symbol); sub != quotes_.end() && sub->second.id == id) {
              sub->second.delayed = true;
            }
          }
          // Other notices stop here; 317 goes on to reset its depth book below.
          if (notice->code != 317) continue;
        }
        if (kind == Kind::quotes) {
          const auto sub = quotes_.find(symbol);
          delayed = sub != quotes_.end() && sub->second.delayed;
        }
      }
      if (const auto* trade = std::get_if<tws::TickByTick>(&*got)) {
        if (auto print = print_from_tick(symbol, *trade)) go_on = sender.send(std::move(*print));
        continue;
      }
      const auto* row = std::get_if<tws::MarketDepth>(&*got);
      const auto* notice = std::get_if<tws::Notice>(&*got);
      if (row != nullptr || notice != nullptr) {
        if (kind != Kind::depth) continue;
        BookState& state = books[symbol];
        // A new id for the symbol means a new request, so the old rows are discarded.
        if (state.id != id) {
          state.id = id;
          state.book.clear();
        }
        bool changed = false;
        if (notice != nullptr) {  // 317: empty the book; the updates that follow refill it
          changed = !state.book.bids().empty() || !state.book.asks().empty();
          state.book.clear();
        } else {
          // apply reports whether the book changed, so unchanged rows do not mark it dirty.
          changed = state.book.apply(*row);
        }
        if (changed) state.dirty = true;
      } else if (kind == Kind::quotes) {
        if (auto quote = quote_from_tick(symbol, *got, delayed)) {
          go_on = sender.send(event::PriceUpdate{std::move(*quote)});
        }
      }
    }
    // After each event or wake-up, sends the books whose interval has passed; a failed send stops
    // the pump.
    const auto now = Clock::now();
    for (auto& [symbol, state] : books) {
      if (go_on && state.dirty && now >= state.last_sent + timings_.depth_interval) {
        go_on = send_book(symbol, state);
      }
    }
  }
}

}  // namespace halcyx::ibkr
