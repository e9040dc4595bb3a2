/*
 * Keeps a two-sided depth book as position-indexed rows. apply routes each gateway update (insert,
 * update or delete) to the bid or ask vector, trims that side to max_rows_, and reports whether
 * the kept rows changed.
 */
#include <algorithm>

#include <tws/book.hpp>

namespace tws {

bool DepthBook::apply(const MarketDepth& u) {
  if (u.position < 0) return false;
  std::vector<BookRow>* side = nullptr;
  if (u.side == depth::kBid) side = &bids_;
  if (u.side == depth::kAsk) side = &asks_;
  if (side == nullptr) return false;
  const auto position = static_cast<std::size_t>(u.position);
  BookRow row{u.price, u.size, u.marketMaker};
  switch (u.operation) {
    case depth::kInsert:
      // A position past the end appends rather than failing. For example, position 7 on a 3-row
      // side lands at index 3.
      side->insert(side->begin() + static_cast<std::ptrdiff_t>(std::min(position, side->size())),
                   std::move(row));
      break;
    case depth::kUpdate:
      if (position < side->size()) {
        // An identical row counts as no change, so the caller is not told to redraw.
        if ((*side)[position] == row) return false;
        (*side)[position] = std::move(row);
      } else {
        side->push_back(std::move(row));  // the gateway updates rows it never inserted
      }
      break;
    case depth::kDelete:
      if (position >= side->size()) return false;  // happens, and is harmless
      side->erase(side->begin() + static_cast<std::ptrdiff_t>(position));
      return true;
    default:
      return false;
  }
  if (side->size() > max_rows_) {
    // A row placed at or beyond max_rows_ is cut off by the trim, so nothing visible changed. For
    // example, with max_rows_ 5, an insert at position 5 into 5 rows grows the side to 6, is
    // trimmed back, and returns false.
    const bool kept_new = position < max_rows_;
    side->resize(max_rows_);
    return kept_new;
  }
  return true;
}

void DepthBook::clear() {
  bids_.clear();
  asks_.clear();
}

}  // namespace tws
