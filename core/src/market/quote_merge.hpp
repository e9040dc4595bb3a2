// The one rule for merging a partial quote update into what is stored: a field the update
// carries replaces the stored one, an absent field leaves it alone.
#pragma once

#include "types.hpp"

namespace halcyx {

// Merges the five level-1 fields (bid, ask, last, time, volume) into any record that has them.
template <class Stored>
void merge_level1(Stored& stored, const PriceQuote& update) {
  if (update.bid) stored.bid = update.bid;
  if (update.ask) stored.ask = update.ask;
  if (update.last) stored.last = update.last;
  if (update.time) stored.time = update.time;
  if (update.volume) stored.volume = update.volume;
}

// Merges every field of a quote update (the symbol stays the stored one's).
inline void merge_quote(PriceQuote& stored, const PriceQuote& update) {
  merge_level1(stored, update);
  if (update.bidSize) stored.bidSize = update.bidSize;
  if (update.askSize) stored.askSize = update.askSize;
  if (update.lastSize) stored.lastSize = update.lastSize;
  if (update.prevClose) stored.prevClose = update.prevClose;
  if (update.delayed) stored.delayed = update.delayed;
}

}  // namespace halcyx
