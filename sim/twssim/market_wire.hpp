// The gateway's market-data messages for one subscription, made from the model's quotes, books
// and prints: only what changed since the client's last view. Pure.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "depth_edits.hpp"
#include "market_model.hpp"

namespace halcyx::twssim {

// Returns the tick messages (framed) that bring a client holding `shown` (nullopt: nothing yet)
// to `now` for request req_id: bid/ask prices with their sizes (tickPrice 1/2 and tickSize 0/3
// when a price or size moved), the last trade (tickPrice 4, tickSize 5, tickString 45 in epoch
// seconds, when a trade added volume), volume (tickSize 8) and the previous close (tickPrice 9).
[[nodiscard]] std::vector<std::string> quote_ticks(std::int64_t req_id,
                                                   const std::optional<sim::market::Quote>& shown,
                                                   const sim::market::Quote& now);

// The rows a depth subscriber holds, per side.
struct ShownBook {
  std::vector<DepthRow> bids;
  std::vector<DepthRow> asks;
};

// Returns the depth messages (framed) that bring `shown` to the first `rows` levels of each side
// of `book`, and updates `shown`. Smart depth goes out as updateMktDepthL2 with the exchange as
// market maker, other depth as updateMktDepth.
[[nodiscard]] std::vector<std::string> depth_messages(std::int64_t req_id, bool smart,
                                                      std::size_t rows, ShownBook& shown,
                                                      const sim::market::Book& book);

// Returns the tickByTick message (framed) for a print: tick_type 1 Last or 2 AllLast, time in
// epoch seconds.
[[nodiscard]] std::string print_tick(std::int64_t req_id, int tick_type,
                                     const sim::market::Print& print);

}  // namespace halcyx::twssim
