/*
 * Holds a width × height array of cells in row-major order, with cell (x, y) at index y * width +
 * x. Drawing calls clip any cell outside the grid instead of failing. put decodes UTF-8 into one
 * code point per cell through decode_utf8, and row_text and text encode the cells back with
 * append_utf8. row_equal compares one row of two grids of the same size.
 */
#include "grid.hpp"

#include <algorithm>

namespace halcyx::tui {

Grid::Grid(int width, int height) { reset(width, height); }

void Grid::reset(int width, int height, Style style) {
  // Negative sizes become 0, so such a grid has no cells and every draw on it clips.
  width_ = std::max(width, 0);
  height_ = std::max(height, 0);
  // assign overwrites every cell even when the size is unchanged. In an 80 × 24 grid, cell (3, 2)
  // sits at index 2 * 80 + 3 = 163.
  cells_.assign(static_cast<std::size_t>(width_) * static_cast<std::size_t>(height_),
                Cell{U' ', style});
}

void Grid::set(int x, int y, Cell cell) {
  if (x < 0 || y < 0 || x >= width_ || y >= height_) return;
  cells_[index(x, y)] = cell;
}

Utf8Char decode_utf8(std::string_view bytes) {
  if (bytes.empty()) return {0, 0};
  const auto b0 = static_cast<unsigned char>(bytes[0]);
  if (b0 < 0x80) return {b0, 1};
  std::size_t len = 0;
  char32_t cp = 0;
  char32_t min = 0;
  // The lead byte sets the sequence length, the payload bits and the smallest code point that
  // length may encode. For C3 A9 the payload is 3, and (3 << 6) | 0x29 gives U+00E9 with length 2.
  if ((b0 & 0xE0) == 0xC0) {
    len = 2, cp = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, cp = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    return {U'\uFFFD', 1};
  }
  for (std::size_t i = 1; i < len; ++i) {
    // A sequence cut off by the end of the input returns length 0, so the caller can wait for more
    // bytes.
    if (i >= bytes.size()) return {0, 0};
    const auto b = static_cast<unsigned char>(bytes[i]);
    if ((b & 0xC0) != 0x80) return {U'\uFFFD', 1};
    cp = (cp << 6) | (b & 0x3F);
  }
  // Overlong forms (C0 80 decodes to 0, below 0x80), values above U+10FFFF and surrogates give
  // U+FFFD with length 1, so decoding resumes at the next byte.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {U'\uFFFD', 1};
  return {cp, len};
}

void append_utf8(std::string& out, char32_t ch) {
  if (ch < 0x80) {
    out.push_back(static_cast<char>(ch));
  } else if (ch < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (ch >> 6)));
    out.push_back(static_cast<char>(0x80 | (ch & 0x3F)));
  } else if (ch < 0x10000) {
    // For U+20AC this writes E2 82 AC.
    out.push_back(static_cast<char>(0xE0 | (ch >> 12)));
    out.push_back(static_cast<char>(0x80 | ((ch >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (ch & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (ch >> 18)));
    out.push_back(static_cast<char>(0x80 | ((ch >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((ch >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (ch & 0x3F)));
  }
}

int Grid::put(int x, int y, std::string_view text, Style style, int max_cells) {
  if (y < 0 || y >= height_) return 0;
  // With x = -2, width 10 and "abc", the limit is 12. 'a' and 'b' land off-grid and set drops
  // them, 'c' lands at column 0, and 3 is returned.
  int limit = width_ - x;
  if (max_cells >= 0) limit = std::min(limit, max_cells);
  int written = 0;
  while (!text.empty() && written < limit) {
    auto c = decode_utf8(text);
    // An incomplete tail is consumed whole as a single U+FFFD cell, which ends the loop.
    if (c.length == 0) c = {U'\uFFFD', text.size()};  // cut short at the end
    text.remove_prefix(c.length);
    set(x + written, y, Cell{c.ch, style});
    ++written;
  }
  return written;
}

void Grid::fill(int x, int y, int w, int h, char32_t ch, Style style) {
  for (int row = std::max(y, 0); row < std::min(y + h, height_); ++row)
    for (int col = std::max(x, 0); col < std::min(x + w, width_); ++col)
      cells_[index(col, row)] = Cell{ch, style};
}

void Grid::restyle(int x, int y, int w, Style style) {
  if (y < 0 || y >= height_) return;
  for (int col = std::max(x, 0); col < std::min(x + w, width_); ++col)
    cells_[index(col, y)].style = style;
}

std::string Grid::row_text(int y) const {
  std::string out;
  if (y < 0 || y >= height_) return out;
  int end = width_;
  while (end > 0 && at(end - 1, y).ch == U' ') --end;
  for (int x = 0; x < end; ++x) append_utf8(out, at(x, y).ch);
  return out;
}

std::string Grid::text() const {
  std::string out;
  for (int y = 0; y < height_; ++y) {
    // Rows are separated with no trailing newline, so 3 rows give two '\n'.
    if (y > 0) out.push_back('\n');
    out += row_text(y);
  }
  return out;
}

bool Grid::row_equal(const Grid& other, int y) const {
  // A size mismatch or a row outside the grid reads as "different".
  if (other.width_ != width_ || other.height_ != height_ || y < 0 || y >= height_) return false;
  const auto begin = cells_.begin() + static_cast<std::ptrdiff_t>(index(0, y));
  return std::equal(begin, begin + width_,
                    other.cells_.begin() + static_cast<std::ptrdiff_t>(index(0, y)));
}

}  // namespace halcyx::tui
