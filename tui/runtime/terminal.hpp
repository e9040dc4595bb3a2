// The one module that talks to the terminal (ncursesw): it takes the terminal over, hands out
// the raw key bytes, copies a cell grid to the screen and gives the terminal back. Nothing else
// in the program calls ncurses.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "error.hpp"
#include "grid.hpp"

namespace halcyx::tui {

class Terminal {
 public:
  // Takes the terminal on standard input and output: the alternate screen, raw input without
  // echo, no cursor. Errors: `invalid` when standard input or output is no terminal or the
  // terminal type is unknown (the terminal is then left as it was).
  [[nodiscard]] static Result<std::unique_ptr<Terminal>> open();
  // Gives the terminal back: the normal screen, cooked input, the cursor.
  ~Terminal();
  Terminal(const Terminal&) = delete;
  Terminal& operator=(const Terminal&) = delete;

  // The descriptor the key bytes arrive on (readable when there are some).
  [[nodiscard]] int input_fd() const;
  // Appends the bytes waiting on the input to `out` without blocking; false when the input
  // has ended (the terminal went away).
  bool read_input(std::string& out);

  // The screen's size in cells.
  [[nodiscard]] int width() const;
  [[nodiscard]] int height() const;
  // Reads the window's size again after a SIGWINCH; the next draw repaints everything.
  void resize();

  // Shows `grid` (sized width() x height(); cells outside the screen are left out), copying only
  // the cells that differ from the previous draw, with the cursor at `cursor` (column, row) or
  // hidden.
  void draw(const Grid& grid, std::optional<std::pair<int, int>> cursor = std::nullopt);

 private:
  Terminal() = default;
  struct Screen;
  std::unique_ptr<Screen> screen_;
  Grid shown_;
  bool repaint_ = true;
};

}  // namespace halcyx::tui
