#include <string>
#include <vector>

#include <tws/book.hpp>
#include <tws/wire.hpp>

#include <gtest/gtest.h>

namespace tws {
namespace {

// "189.5x300 189.49x500": a side as text, best row first.
std::string rows(const std::vector<BookRow>& side) {
  std::string out;
  for (const auto& r : side) {
    if (!out.empty()) out += ' ';
    out += format_double(r.price) + "x" + r.size;
  }
  return out;
}

MarketDepth edit(int position, int operation, int side, double price, const char* size) {
  return MarketDepth{1, position, "NSDQ", operation, side, price, size, false, true};
}

constexpr int kIns = depth::kInsert;
constexpr int kUpd = depth::kUpdate;
constexpr int kDel = depth::kDelete;
constexpr int kBid = depth::kBid;
constexpr int kAsk = depth::kAsk;

struct Step {
  MarketDepth update;  // reqId 0: error 317, the book is emptied
  const char* bids;
  const char* asks;
  bool changed = true;
};

void run(DepthBook& book, const std::vector<Step>& steps) {
  for (std::size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE("step " + std::to_string(i));
    const Step& s = steps[i];
    if (s.update.reqId == 0) {
      book.clear();
    } else {
      EXPECT_EQ(book.apply(s.update), s.changed);
    }
    EXPECT_EQ(rows(book.bids()), s.bids);
    EXPECT_EQ(rows(book.asks()), s.asks);
  }
}

// The ISLAND sequence of the reference run: inserts shift the rows below, a reset empties the
// book and later inserts refill it.
TEST(DepthBook, ReferenceSequenceWithReset) {
  DepthBook book(10);
  run(book, {
                {edit(0, kIns, kBid, 189.50, "300"), "189.5x300", ""},
                {edit(0, kIns, kAsk, 189.52, "200"), "189.5x300", "189.52x200"},
                {edit(1, kIns, kBid, 189.49, "500"), "189.5x300 189.49x500", "189.52x200"},
                {edit(1, kIns, kAsk, 189.53, "100"), "189.5x300 189.49x500",
                 "189.52x200 189.53x100"},
                {edit(0, kUpd, kBid, 189.50, "400"), "189.5x400 189.49x500",
                 "189.52x200 189.53x100"},
                {edit(0, kIns, kBid, 189.51, "100"), "189.51x100 189.5x400 189.49x500",
                 "189.52x200 189.53x100"},
                {edit(1, kDel, kAsk, 0, "0"), "189.51x100 189.5x400 189.49x500", "189.52x200"},
                {MarketDepth{}, "", ""},
                {edit(0, kIns, kBid, 189.48, "100"), "189.48x100", ""},
                {edit(0, kIns, kAsk, 189.55, "100"), "189.48x100", "189.55x100"},
            });
}

// Positions beyond the book: inserts and updates append, deletes do nothing; each side keeps
// the rows asked for; nonsense changes nothing.
TEST(DepthBook, PositionsBeyondTheBookAndTheRowLimit) {
  DepthBook book(3);
  run(book, {
                {edit(5, kIns, kBid, 10.0, "1"), "10x1", ""},
                {edit(22, kUpd, kBid, 9.9, "2"), "10x1 9.9x2", ""},
                {edit(4, kDel, kBid, 0, "0"), "10x1 9.9x2", "", false},
                {edit(1, kUpd, kBid, 9.9, "2"), "10x1 9.9x2", "", false},
                {edit(0, kIns, kBid, 10.1, "3"), "10.1x3 10x1 9.9x2", ""},
                // Full: the last row falls off; a row that would land past the limit is dropped.
                {edit(0, kIns, kBid, 10.2, "4"), "10.2x4 10.1x3 10x1", ""},
                {edit(3, kIns, kBid, 9.0, "5"), "10.2x4 10.1x3 10x1", "", false},
                {edit(7, kUpd, kBid, 9.0, "5"), "10.2x4 10.1x3 10x1", "", false},
                {edit(-1, kIns, kBid, 9.0, "5"), "10.2x4 10.1x3 10x1", "", false},
                {edit(0, 7, kBid, 9.0, "5"), "10.2x4 10.1x3 10x1", "", false},
                {edit(0, kIns, 2, 9.0, "5"), "10.2x4 10.1x3 10x1", "", false},
                {edit(0, kDel, kBid, 0, "0"), "10.1x3 10x1", ""},
            });
}

}  // namespace
}  // namespace tws
