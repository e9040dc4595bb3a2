/*
 * Checks Grid, a width-by-height array of Cells that each hold one character and a Style, together
 * with the UTF-8 helpers it relies on. put decodes text into one cell per code point, returns how
 * many cells it wrote, and clips at the grid edges and at an optional cell limit. row_equal and ==
 * compare styles and sizes as well as text.
 */
#include "grid.hpp"

#include <gtest/gtest.h>

namespace halcyx::tui {
namespace {

TEST(Grid, PutsUtf8OneCellPerCharacterAndClips) {
  Grid grid(8, 2);
  const Style bold{.bold = true};
  // The string has six code points in more bytes than that, so a return of 6 shows put counts
  // characters, not bytes.
  EXPECT_EQ(grid.put(0, 0, "│Bid €", bold), 6);
  EXPECT_EQ(grid.row_text(0), "│Bid €");
  EXPECT_EQ(grid.at(5, 0), (Cell{U'€', bold}));
  EXPECT_EQ(grid.put(6, 0, "abcdef", {}), 2);  // the right edge
  EXPECT_EQ(grid.row_text(0), "│Bid €ab");
  EXPECT_EQ(grid.put(0, 1, "abcdef", {}, 2), 2);  // max_cells
  // A row outside the grid writes nothing and returns 0.
  EXPECT_EQ(grid.put(0, 5, "outside", {}), 0);
  // text() joins rows with newlines, and the expected value shows that trailing blank cells are
  // left out of each row.
  EXPECT_EQ(grid.text(), "│Bid €ab\nab");
}

TEST(Grid, MalformedBytesShowAsReplacement) {
  Grid grid(6, 1);
  grid.put(0, 0,
           "a\xff"
           "b\xe2\x82",
           {});
  // Each malformed run becomes a single replacement cell, including a sequence cut off by the end
  // of the string.
  EXPECT_EQ(grid.row_text(0), "a\uFFFDb\uFFFD");
}

TEST(Grid, RowEqualSeesStyleChangesAndSizes) {
  Grid a(10, 3);
  Grid b(10, 3);
  a.put(0, 1, "same", {});
  b.put(0, 1, "same", {});
  EXPECT_TRUE(a.row_equal(b, 1));
  b.restyle(2, 1, 1, Style{.dim = true});
  EXPECT_FALSE(a.row_equal(b, 1));
  EXPECT_TRUE(a.row_equal(b, 0));
  EXPECT_FALSE(a.row_equal(Grid(11, 3), 0));
  EXPECT_NE(a, b);
}

TEST(Grid, FillAndResetClipToTheGrid) {
  Grid grid(4, 2);
  // fill clips a rectangle that starts before the grid and ends past it to the cells inside.
  grid.fill(-1, -1, 10, 10, U'x', {});
  EXPECT_EQ(grid.text(), "xxxx\nxxxx");
  // reset changes the size and clears every cell, so text() comes back empty.
  grid.reset(2, 1);
  EXPECT_EQ(grid.width(), 2);
  EXPECT_EQ(grid.text(), "");
}

// decode_utf8 returns the code point and the number of bytes it used. A length of 0 means the
// input ends mid-sequence and more bytes are needed, while forms UTF-8 forbids decode to U+FFFD.
TEST(Utf8, DecodesOrAsksForMore) {
  EXPECT_EQ(decode_utf8("\xe2\x82\xac").ch, U'€');
  EXPECT_EQ(decode_utf8("\xe2\x82\xac").length, 3u);
  EXPECT_EQ(decode_utf8("\xe2\x82").length, 0u);         // incomplete
  EXPECT_EQ(decode_utf8("\xc0\x80").ch, U'\uFFFD');      // overlong
  EXPECT_EQ(decode_utf8("\xed\xa0\x80").ch, U'\uFFFD');  // surrogate
  std::string out;
  append_utf8(out, U'😀');
  EXPECT_EQ(decode_utf8(out).ch, U'😀');
}

}  // namespace
}  // namespace halcyx::tui
