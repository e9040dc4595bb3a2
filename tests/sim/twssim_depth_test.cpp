// The depth operations halcyx-twssim sends: applied as the client applies them, they turn the
// rows the client holds into the model's book, touching only what changed.
#include <vector>

#include <gtest/gtest.h>

#include "depth_edits.hpp"

namespace halcyx::twssim {
namespace {

using Rows = std::vector<DepthRow>;

// Applies edits as list edits, the way a client keeps its book; counts the most rows held.
Rows apply(Rows rows, const std::vector<DepthEdit>& edits, std::size_t& most) {
  // Starts from the shown row count, so an empty edit list still reports it.
  most = rows.size();
  for (const auto& e : edits) {
    // Each position counts in the list as already edited, so the order of the edits matters.
    const auto at = rows.begin() + e.position;
    switch (e.operation) {
      case DepthOperation::insert:
        rows.insert(at, e.row);
        break;
      case DepthOperation::update:
        *at = e.row;
        break;
      case DepthOperation::remove:
        rows.erase(at);
        break;
    }
    most = std::max(most, rows.size());
  }
  return rows;
}

// One side of a book at the given prices, all rows with the same size and market maker.
Rows bids(std::vector<double> prices, double size = 100) {
  Rows rows;
  for (double p : prices) rows.push_back({p, size, "NSDQ"});
  return rows;
}

TEST(TwsSimDepth, EditsTurnTheShownBookIntoTheWantedOne) {
  struct Case {
    const char* name;
    Rows shown;
    Rows wanted;
    std::size_t edits;
  };
  // Same prices with one size changed, so exactly one update is expected.
  Rows resized = bids({10.0, 9.9, 9.8});
  resized[1].size = 300;
  // edits is the exact count depth_edits must produce. For example, moving up a level on a full
  // ten-row book takes one remove at the bottom and one insert at the top.
  const Case cases[] = {
      {"first book", {}, bids({10.0, 9.9, 9.8}), 3},
      {"unchanged", bids({10.0, 9.9}), bids({10.0, 9.9}), 0},
      {"one size changed", bids({10.0, 9.9, 9.8}), resized, 1},
      {"price moves up a level (full book)",
       bids({10.0, 9.9, 9.8, 9.7, 9.6, 9.5, 9.4, 9.3, 9.2, 9.1}),
       bids({10.1, 10.0, 9.9, 9.8, 9.7, 9.6, 9.5, 9.4, 9.3, 9.2}), 2},
      {"price moves down a level (full book)",
       bids({10.0, 9.9, 9.8, 9.7, 9.6, 9.5, 9.4, 9.3, 9.2, 9.1}),
       bids({9.9, 9.8, 9.7, 9.6, 9.5, 9.4, 9.3, 9.2, 9.1, 9.0}), 2},
      {"a level in the middle goes", bids({10.0, 9.9, 9.8}), bids({10.0, 9.8}), 1},
      {"everything new", bids({10.0, 9.9}), bids({12.0, 11.9, 11.8}), 5},
      {"book empties", bids({10.0, 9.9}), {}, 2},
      {"asks, best first", bids({10.1, 10.2, 10.3}), bids({10.05, 10.1, 10.3, 10.4}), 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto edits = depth_edits(c.shown, c.wanted);
    std::size_t most = 0;
    EXPECT_EQ(apply(c.shown, edits, most), c.wanted);
    EXPECT_EQ(edits.size(), c.edits);
    // The client's list never grows past the larger of the two books, so a full book is never
    // pushed over its depth.
    EXPECT_LE(most, std::max(c.shown.size(), c.wanted.size()));
  }
}

// Removing the bottom row first means the three-row book drops to two rows before it goes back to
// three, and never holds four.
TEST(TwsSimDepth, RemovesBeforeInsertingFromTheBottomUp) {
  const auto edits = depth_edits(bids({10.0, 9.9, 9.8}), bids({10.1, 10.0, 9.9}));
  const std::vector<DepthEdit> expected = {
      {2, DepthOperation::remove, {9.8, 100, "NSDQ"}},
      {0, DepthOperation::insert, {10.1, 100, "NSDQ"}},
  };
  EXPECT_EQ(edits, expected);
}

}  // namespace
}  // namespace halcyx::twssim
