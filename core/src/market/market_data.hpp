// The market data a trading screen shows for the symbols a user watches: the merged quote, the
// order book, the latest prints and how fresh each symbol's data is. Pure: the one consumer of
// the event channel applies the broker's events with its own clock; no I/O, no locks.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "broker.hpp"
#include "orders/pre_trade_guard.hpp"
#include "types.hpp"

namespace halcyx {

using MarketClock = GuardClock;

inline constexpr std::size_t kDefaultPrintCapacity = 200;

// One trade print.
struct Print {
  std::int64_t time = 0;  // epoch milliseconds, as the broker stamped it
  double price = 0.0;
  std::int64_t size = 0;
  std::string exchange;  // empty when the broker gave none
  friend bool operator==(const Print&, const Print&) = default;
};

// The latest prints of one symbol, oldest first. Holds at most `capacity` prints (at least
// one): a print pushed into a full ring replaces the oldest.
class PrintRing {
 public:
  explicit PrintRing(std::size_t capacity = kDefaultPrintCapacity);

  void push(Print print);
  [[nodiscard]] std::size_t size() const { return prints_.size(); }
  [[nodiscard]] bool empty() const { return prints_.empty(); }
  [[nodiscard]] std::size_t capacity() const { return capacity_; }
  // The i-th print from the oldest (i < size()).
  [[nodiscard]] const Print& operator[](std::size_t i) const {
    return prints_[(oldest_ + i) % prints_.size()];
  }
  // The newest print; nullptr when there is none.
  [[nodiscard]] const Print* latest() const {
    return prints_.empty() ? nullptr : &(*this)[prints_.size() - 1];
  }
  // The prints, oldest first.
  [[nodiscard]] std::vector<Print> to_vector() const;

 private:
  std::vector<Print> prints_;
  std::size_t capacity_;
  std::size_t oldest_ = 0;  // index of the oldest print once the ring is full
};

// A symbol's order book: bids best (highest price) first, asks best (lowest price) first.
struct OrderBook {
  std::vector<DepthLevel> bids;
  std::vector<DepthLevel> asks;
  friend bool operator==(const OrderBook&, const OrderBook&) = default;
};

// Everything the store holds for one symbol.
struct SymbolMarket {
  PriceQuote quote;  // every update merged in; `symbol` is the symbol
  OrderBook book;
  PrintRing prints;
  // When the latest quote update arrived. The quote's own time: depth or prints arriving do not
  // make a quote current (its subscription may be gone while theirs continue).
  std::optional<MarketClock::time_point> quote_received_at;
  // When the latest data of any kind for the symbol arrived.
  std::optional<MarketClock::time_point> received_at;
  // Since when data counts: the subscription the front end noted, moved to the moment the link
  // came back after each reconnection. Absent: never noted and no reconnection yet.
  std::optional<MarketClock::time_point> valid_since;
  // The broker's reason when it said this symbol's data is interrupted (the feed-wide state is
  // the store's, see MarketDataStore::interrupted).
  std::optional<std::string> interrupted;
};

class MarketDataStore {
 public:
  // `print_capacity`: prints kept per symbol (0 counts as 1).
  explicit MarketDataStore(std::size_t print_capacity = kDefaultPrintCapacity);

  // Applies one event received at `now` (the consumer's clock). PriceUpdate merges into the
  // symbol's quote, DepthUpdate replaces its book (sorted best first when the broker did not),
  // TimeAndSale adds a print; MarketDataFeed marks the named symbols (none named: the whole
  // feed) interrupted or clears them; a LinkState up that follows a lost link makes every
  // symbol's data count only from `now`. Other events and events without a symbol change
  // nothing. Never fails.
  void apply(const BrokerEvent& event, MarketClock::time_point now);
  // The same, taking over the event's book instead of copying it.
  void apply(BrokerEvent&& event, MarketClock::time_point now);

  // Notes that the front end subscribed to `symbol` at `now`: data received before counts no
  // more (it may be a leftover of an earlier subscription).
  void note_subscribed(const std::string& symbol, MarketClock::time_point now);
  // Drops everything held for `symbol` (an unsubscribed symbol leaves the screen).
  void forget(std::string_view symbol);

  // What the store holds for `symbol`; nullptr when nothing.
  [[nodiscard]] const SymbolMarket* find(std::string_view symbol) const;
  // True when the broker said the whole feed, or this symbol's data, is interrupted and has not
  // said it is back.
  [[nodiscard]] bool interrupted(std::string_view symbol) const;
  // The broker's reason while the whole feed is interrupted.
  [[nodiscard]] const std::optional<std::string>& feed_interrupted() const {
    return feed_interrupted_;
  }
  // What the pre-trade guard needs of the symbol's quote; absent until a quote arrived. Without
  // a noted subscription or reconnection every quote counts (valid_since is the clock's epoch).
  [[nodiscard]] std::optional<QuoteView> quote_view(std::string_view symbol) const;
  // The symbols held, in no particular order.
  [[nodiscard]] std::vector<std::string> symbols() const;
  [[nodiscard]] std::size_t print_capacity() const { return print_capacity_; }

 private:
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const {
      return std::hash<std::string_view>{}(text);
    }
  };
  template <class Event>
  void apply_event(Event&& event, MarketClock::time_point now);
  SymbolMarket& entry(const std::string& symbol);
  SymbolMarket* find_mutable(std::string_view symbol);
  void apply_feed(const event::MarketDataFeed& feed);
  void apply_link(const event::LinkState& link, MarketClock::time_point now);

  std::unordered_map<std::string, SymbolMarket, Hash, std::equal_to<>> symbols_;
  std::optional<std::string> feed_interrupted_;  // the reason while the whole feed is down
  bool link_lost_ = false;                       // a LinkState other than up came last
  std::size_t print_capacity_;
};

}  // namespace halcyx
