// A market-depth book kept from the gateway's depth updates. Pure: updates in, rows out.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "tws/messages.hpp"

namespace tws {

struct BookRow {
  double price = 0;
  Decimal size;
  std::string marketMaker;  // empty for updateMktDepth
  friend bool operator==(const BookRow&, const BookRow&) = default;
};

// Two row lists, bids and asks, edited by position as the gateway says: position is an index
// into the list, not a price level, and the rows are never sorted. Positions beyond the book
// are taken defensively: an insert or update past the end appends, a delete past the end is
// ignored. Each side keeps at most max_rows rows (the rows asked for); a crossed or unordered
// book is left as the gateway made it.
class DepthBook {
 public:
  explicit DepthBook(std::size_t max_rows = 10) : max_rows_(max_rows) {}

  // Applies one update; returns whether a side changed. Unknown operations and sides and
  // negative positions change nothing.
  bool apply(const MarketDepth& update);
  // Empties both sides (error 317: the gateway resets the book and refills it).
  void clear();

  [[nodiscard]] const std::vector<BookRow>& bids() const { return bids_; }
  [[nodiscard]] const std::vector<BookRow>& asks() const { return asks_; }

 private:
  std::size_t max_rows_;
  std::vector<BookRow> bids_;
  std::vector<BookRow> asks_;
};

}  // namespace tws
