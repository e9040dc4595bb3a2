/*
 * Keeps each watched symbol's market data current from broker events. apply() picks the event's
 * alternative and hands it to apply_event, which merges quotes, replaces and sorts books, and
 * pushes prints into a fixed-size ring per symbol, creating the symbol's entry when its first data
 * arrives. Feed and link events instead change interruption reasons and valid_since across every
 * entry. All changes go through entry() or find_mutable() on the one map, so a symbol dropped by
 * forget() starts empty again with the next event that names it.
 */
#include "market/market_data.hpp"

#include <algorithm>
#include <type_traits>
#include <utility>
#include <variant>

#include "market/quote_merge.hpp"

namespace halcyx {

// ---- PrintRing ----

PrintRing::PrintRing(std::size_t capacity) : capacity_(std::max<std::size_t>(capacity, 1)) {}

void PrintRing::push(Print print) {
  // Until the ring is full it only appends, and oldest_ stays 0, so index 0 is the oldest print.
  if (prints_.size() < capacity_) {
    prints_.push_back(std::move(print));
    return;
  }
  // When full, the oldest slot is overwritten and the start moves on. Example, capacity 3 holding
  // A, B, C: pushing D writes slot 0 and sets oldest_ to 1, so operator[] then reads B, C, D.
  prints_[oldest_] = std::move(print);
  oldest_ = (oldest_ + 1) % capacity_;
}

std::vector<Print> PrintRing::to_vector() const {
  std::vector<Print> out;
  out.reserve(size());
  // operator[] adds the oldest_ offset, so the copy comes out oldest first even after wrapping.
  for (std::size_t i = 0; i < size(); ++i) out.push_back((*this)[i]);
  return out;
}

// ---- MarketDataStore ----

namespace {

// Brokers send books best first; one that did not is put in order (equal prices keep theirs).
void order_book(OrderBook& book) {
  // The check costs one linear pass on the usual already-sorted book; stable_sort keeps
  // equal-price levels in the broker's order.
  if (!std::ranges::is_sorted(book.bids, std::greater<>{}, &DepthLevel::price)) {
    std::ranges::stable_sort(book.bids, std::greater<>{}, &DepthLevel::price);
  }
  if (!std::ranges::is_sorted(book.asks, std::less<>{}, &DepthLevel::price)) {
    std::ranges::stable_sort(book.asks, std::less<>{}, &DepthLevel::price);
  }
}

}  // namespace

MarketDataStore::MarketDataStore(std::size_t print_capacity)
    : print_capacity_(std::max<std::size_t>(print_capacity, 1)) {}

SymbolMarket& MarketDataStore::entry(const std::string& symbol) {
  if (const auto it = symbols_.find(symbol); it != symbols_.end()) return it->second;
  SymbolMarket market;
  market.quote.symbol = symbol;
  // A new entry's ring takes the store's capacity, not the PrintRing default.
  market.prints = PrintRing(print_capacity_);
  return symbols_.emplace(symbol, std::move(market)).first->second;
}

SymbolMarket* MarketDataStore::find_mutable(std::string_view symbol) {
  const auto it = symbols_.find(symbol);
  return it == symbols_.end() ? nullptr : &it->second;
}

const SymbolMarket* MarketDataStore::find(std::string_view symbol) const {
  const auto it = symbols_.find(symbol);
  return it == symbols_.end() ? nullptr : &it->second;
}

void MarketDataStore::apply(const BrokerEvent& event, MarketClock::time_point now) {
  // The const overload passes a const lvalue, so apply_event copies the book.
  std::visit([&](const auto& e) { apply_event(e, now); }, event);
}

void MarketDataStore::apply(BrokerEvent&& event, MarketClock::time_point now) {
  // Each alternative is moved in, so apply_event can take over the book vectors and the print's
  // exchange string.
  std::visit([&](auto& e) { apply_event(std::move(e), now); }, event);
}

template <class Event>
void MarketDataStore::apply_event(Event&& e, MarketClock::time_point now) {
  using E = std::remove_cvref_t<Event>;
  if constexpr (std::is_same_v<E, event::PriceUpdate>) {
    // Events with an empty symbol are dropped, so no entry is ever keyed by the empty string.
    if (e.quote.symbol.empty()) return;
    SymbolMarket& market = entry(e.quote.symbol);
    merge_quote(market.quote, e.quote);
    // Only quote updates set quote_received_at; the book and prints move received_at alone.
    market.quote_received_at = now;
    market.received_at = now;
  } else if constexpr (std::is_same_v<E, event::DepthUpdate>) {
    if (e.symbol.empty()) return;
    SymbolMarket& market = entry(e.symbol);
    if constexpr (std::is_const_v<std::remove_reference_t<Event>>) {
      // Copied into the held vectors, so a steady stream reuses their memory.
      market.book.bids.assign(e.bids.begin(), e.bids.end());
      market.book.asks.assign(e.asks.begin(), e.asks.end());
    } else {
      market.book.bids = std::move(e.bids);
      market.book.asks = std::move(e.asks);
    }
    order_book(market.book);
    market.received_at = now;
  } else if constexpr (std::is_same_v<E, event::TimeAndSale>) {
    if (e.symbol.empty()) return;
    SymbolMarket& market = entry(e.symbol);
    // Only the exchange string is forwarded; on the rvalue path it is moved out of the event.
    market.prints.push(Print{e.time, e.price, e.size, std::forward<Event>(e).exchange});
    market.received_at = now;
  } else if constexpr (std::is_same_v<E, event::MarketDataFeed>) {
    apply_feed(e);
  } else if constexpr (std::is_same_v<E, event::LinkState>) {
    apply_link(e, now);
  }
}

void MarketDataStore::apply_feed(const event::MarketDataFeed& feed) {
  // An interruption naming no symbols records the feed-wide reason and leaves each symbol's own
  // reason as it was.
  if (feed.interrupted) {
    if (feed.symbols.empty()) {
      feed_interrupted_ = feed.reason;
      return;
    }
    for (const auto& symbol : feed.symbols) {
      // Named symbols get an entry even before any data, so the reason is already there when their
      // data appears.
      if (!symbol.empty()) entry(symbol).interrupted = feed.reason;
    }
    return;
  }
  if (feed.symbols.empty()) {
    feed_interrupted_.reset();
    for (auto& [symbol, market] : symbols_) market.interrupted.reset();
    return;
  }
  // Back for some symbols only: the others stay interrupted each on its own.
  if (feed_interrupted_) {
    for (auto& [symbol, market] : symbols_) {
      if (!market.interrupted) market.interrupted = feed_interrupted_;
    }
    feed_interrupted_.reset();
  }
  for (const auto& symbol : feed.symbols) {
    // find_mutable, so a resumed symbol that is not held creates no entry.
    if (SymbolMarket* market = find_mutable(symbol)) market->interrupted.reset();
  }
}

void MarketDataStore::apply_link(const event::LinkState& link, MarketClock::time_point now) {
  // Any status other than up marks the link lost until the next up.
  if (link.status != event::LinkStatus::up) {
    link_lost_ = true;
    return;
  }
  if (!link_lost_) return;  // the first up after start: nothing was lost
  link_lost_ = false;
  // Data received before the reconnection no longer counts for any symbol.
  for (auto& [symbol, market] : symbols_) market.valid_since = now;
}

void MarketDataStore::note_subscribed(const std::string& symbol, MarketClock::time_point now) {
  if (symbol.empty()) return;
  entry(symbol).valid_since = now;
}

void MarketDataStore::forget(std::string_view symbol) {
  if (const auto it = symbols_.find(symbol); it != symbols_.end()) symbols_.erase(it);
}

bool MarketDataStore::interrupted(std::string_view symbol) const {
  // A feed-wide interruption makes every symbol interrupted, held or not.
  if (feed_interrupted_) return true;
  const SymbolMarket* market = find(symbol);
  return market != nullptr && market->interrupted.has_value();
}

std::optional<QuoteView> MarketDataStore::quote_view(std::string_view symbol) const {
  const SymbolMarket* market = find(symbol);
  // A symbol with a book or prints but no quote yet still gives no view.
  if (market == nullptr || !market->quote_received_at) return std::nullopt;
  return QuoteView{
      .bid = market->quote.bid,
      .ask = market->quote.ask,
      .last = market->quote.last,
      .received_at = *market->quote_received_at,
      .valid_since = market->valid_since.value_or(MarketClock::time_point{}),
      .interrupted = interrupted(symbol),
  };
}

std::vector<std::string> MarketDataStore::symbols() const {
  std::vector<std::string> out;
  out.reserve(symbols_.size());
  for (const auto& [symbol, market] : symbols_) out.push_back(symbol);
  return out;
}

}  // namespace halcyx
