// The cell grid every view draws into: one character and one resolved style per cell. The
// terminal module copies a grid to the screen (only rows that differ from the previous frame);
// tests read it back as text.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace halcyx::tui {

// The small palette the themes use; `normal` is the terminal's own colour.
enum class Color : std::uint8_t { normal, black, red, green, yellow, blue, magenta, cyan, white };

struct Style {
  Color fg = Color::normal;
  Color bg = Color::normal;
  bool bold = false;
  bool dim = false;
  bool reverse = false;
  friend bool operator==(const Style&, const Style&) = default;
};

struct Cell {
  char32_t ch = U' ';
  Style style;
  friend bool operator==(const Cell&, const Cell&) = default;
};

// A fixed-size grid; coordinates outside it are ignored (drawing clips, never fails).
// Every character takes one cell: the screen shows symbols, numbers and box lines; a character
// of width 2 (an East Asian name in a search result) still counts as one cell.
class Grid {
 public:
  Grid() = default;
  Grid(int width, int height);

  [[nodiscard]] int width() const { return width_; }
  [[nodiscard]] int height() const { return height_; }

  // Clears to blanks of `style` and, when the size differs, resizes.
  void reset(int width, int height, Style style = {});

  // The cell at (x, y); callers keep to 0 <= x < width, 0 <= y < height.
  [[nodiscard]] const Cell& at(int x, int y) const { return cells_[index(x, y)]; }
  void set(int x, int y, Cell cell);

  // Writes UTF-8 `text` from (x, y) in `style`, at most `max_cells` cells (and never past the
  // right edge); a malformed byte shows as U+FFFD. Returns the number of cells written.
  int put(int x, int y, std::string_view text, Style style, int max_cells = -1);
  // Fills the rectangle with `ch` in `style`.
  void fill(int x, int y, int w, int h, char32_t ch, Style style);
  // Restyles cells of a row without changing their characters.
  void restyle(int x, int y, int w, Style style);

  // Row y as UTF-8 text without trailing blanks; text() joins rows with '\n'.
  [[nodiscard]] std::string row_text(int y) const;
  [[nodiscard]] std::string text() const;
  // Whether row y equals the same row of `other` (sizes must match, else false).
  [[nodiscard]] bool row_equal(const Grid& other, int y) const;

  friend bool operator==(const Grid&, const Grid&) = default;

 private:
  [[nodiscard]] std::size_t index(int x, int y) const {
    return static_cast<std::size_t>(y) * static_cast<std::size_t>(width_) +
           static_cast<std::size_t>(x);
  }
  int width_ = 0;
  int height_ = 0;
  std::vector<Cell> cells_;
};

// Decodes one UTF-8 character from the front of `bytes`: the code point and its length, or
// length 0 when more bytes are needed, or U+FFFD with length 1 for a malformed byte.
struct Utf8Char {
  char32_t ch = 0;
  std::size_t length = 0;
};
[[nodiscard]] Utf8Char decode_utf8(std::string_view bytes);
// Appends the UTF-8 form of `ch` to `out`.
void append_utf8(std::string& out, char32_t ch);

}  // namespace halcyx::tui
