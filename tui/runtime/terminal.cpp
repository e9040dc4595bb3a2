/*
 * Wraps curses for the trading screen: open puts the terminal into raw, non-echoing mode with the
 * keypad off, so stdin bytes go straight to the runner's own decoder. Drawing compares each new
 * grid with the last one shown and writes only the rows and cells that differ, unless a resize or
 * a size change forces a full repaint. Colour pairs are created on first use and cached in
 * `Screen`, and the cursor's visibility is tracked there so that curs_set runs only on a change.
 */
#include "terminal.hpp"

#include <algorithm>
#include <clocale>
#include <cstdio>
#include <map>
#include <utility>

#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

// Last: curses.h defines macros with common names (move, clear, timeout).
#define NCURSES_WIDECHAR 1
#include <curses.h>

namespace halcyx::tui {

struct Terminal::Screen {
  SCREEN* screen = nullptr;
  bool colors = false;
  // Colour pairs are handed out on first use: a terminal such as tmux's "screen" has only 64.
  std::map<std::pair<Color, Color>, short> pairs;
  bool cursor_shown = false;
};

namespace {

short curses_color(Color color) {
  switch (color) {
    // -1 is curses' default colour, usable because use_default_colors is called when colours
    // start.
    case Color::normal: return -1;
    case Color::black: return COLOR_BLACK;
    case Color::red: return COLOR_RED;
    case Color::green: return COLOR_GREEN;
    case Color::yellow: return COLOR_YELLOW;
    case Color::blue: return COLOR_BLUE;
    case Color::magenta: return COLOR_MAGENTA;
    case Color::cyan: return COLOR_CYAN;
    case Color::white: return COLOR_WHITE;
  }
  return -1;
}

}  // namespace

Result<std::unique_ptr<Terminal>> Terminal::open() {
  // Both stdin and stdout must be terminals, since keys are read from one and frames drawn to the
  // other.
  if (::isatty(STDIN_FILENO) == 0 || ::isatty(STDOUT_FILENO) == 0) {
    return std::unexpected(Error::config("The trading screen needs a terminal")
                               .with_cause(Error::Cause::invalid));
  }
  // The locale must be set before curses starts so wide characters are written in the terminal's
  // encoding.
  std::setlocale(LC_ALL, "");
  std::unique_ptr<Terminal> terminal(new Terminal());
  terminal->screen_ = std::make_unique<Screen>();
  SCREEN* screen = newterm(nullptr, stdout, stdin);
  if (screen == nullptr) {
    // On this return the Terminal is destroyed with a null SCREEN, which its destructor checks
    // before touching curses.
    return std::unexpected(Error::config("Unknown terminal type: check TERM")
                               .with_cause(Error::Cause::invalid));
  }
  terminal->screen_->screen = screen;
  set_term(screen);
  // Raw mode delivers keys such as Ctrl-C as bytes rather than terminal-generated signals.
  raw();
  noecho();
  nonl();
  // Keys are decoded from the bytes by our own decoder, with our own short ESC delay.
  keypad(stdscr, FALSE);
  nodelay(stdscr, TRUE);
  set_escdelay(25);
  curs_set(0);
  if (has_colors()) {
    terminal->screen_->colors = start_color() == OK;
    if (terminal->screen_->colors) use_default_colors();
  }
  // Forces the first refresh to clear the whole screen.
  clearok(stdscr, TRUE);
  return terminal;
}

Terminal::~Terminal() {
  // A Terminal whose open failed has no curses state to undo.
  if (!screen_ || screen_->screen == nullptr) return;
  curs_set(1);
  endwin();
  std::fflush(stdout);
  delscreen(screen_->screen);
}

int Terminal::input_fd() const { return STDIN_FILENO; }

bool Terminal::read_input(std::string& out) {
  pollfd ready{STDIN_FILENO, POLLIN, 0};
  // With nothing ready it returns true and appends nothing. A hangup or error without readable
  // data counts as a closed input.
  if (::poll(&ready, 1, 0) <= 0) return true;
  if ((ready.revents & POLLIN) == 0) return (ready.revents & (POLLHUP | POLLERR)) == 0;
  char buffer[4096];
  const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
  // End of file or a read error means the input is gone. At most 4096 bytes are taken per call;
  // any remainder waits for the next pass.
  if (n <= 0) return false;
  out.append(buffer, static_cast<std::size_t>(n));
  return true;
}

// These are curses' sizes, which resizeterm updates.
int Terminal::width() const { return COLS; }
int Terminal::height() const { return LINES; }

void Terminal::resize() {
  winsize size{};
  // A failed ioctl or a zero dimension leaves curses' sizes unchanged, but a full repaint is still
  // forced.
  if (::ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_row > 0 && size.ws_col > 0) {
    resizeterm(size.ws_row, size.ws_col);
  }
  clearok(stdscr, TRUE);
  repaint_ = true;
}

void Terminal::draw(const Grid& grid, std::optional<std::pair<int, int>> cursor) {
  const int rows = std::min(grid.height(), LINES);
  const int cols = std::min(grid.width(), COLS);
  const bool same_size = shown_.width() == grid.width() && shown_.height() == grid.height();
  // A full repaint skips the comparison with shown_ and erases first, so nothing left from the old
  // layout remains.
  const bool all = repaint_ || !same_size;
  if (all) werase(stdscr);
  for (int y = 0; y < rows; ++y) {
    if (!all && grid.row_equal(shown_, y)) continue;
    for (int x = 0; x < cols; ++x) {
      const Cell& cell = grid.at(x, y);
      if (!all && shown_.at(x, y) == cell) continue;
      attr_t attributes = A_NORMAL;
      if (cell.style.bold) attributes |= A_BOLD;
      if (cell.style.dim) attributes |= A_DIM;
      if (cell.style.reverse) attributes |= A_REVERSE;
      short pair = 0;
      if (screen_->colors &&
          (cell.style.fg != Color::normal || cell.style.bg != Color::normal)) {
        const auto key = std::pair(cell.style.fg, cell.style.bg);
        if (const auto found = screen_->pairs.find(key); found != screen_->pairs.end()) {
          pair = found->second;
        } else if (static_cast<int>(screen_->pairs.size()) + 1 < COLOR_PAIRS) {
          pair = static_cast<short>(screen_->pairs.size() + 1);
          init_pair(pair, curses_color(cell.style.fg), curses_color(cell.style.bg));
          screen_->pairs.emplace(key, pair);
        }
      }
      // Control characters below space are drawn as spaces.
      wchar_t text[2] = {static_cast<wchar_t>(cell.ch < U' ' ? U' ' : cell.ch), L'\0'};
      cchar_t shown{};
      setcchar(&shown, text, attributes, pair, nullptr);
      // The bottom-right cell cannot be written without scrolling: curses reports an error
      // after writing it, which changes nothing here.
      (void)mvwadd_wch(stdscr, y, x, &shown);
    }
  }
  // The cursor is shown only inside the drawn area; otherwise it is hidden.
  const bool show_cursor = cursor && cursor->first < cols && cursor->second < rows;
  if (show_cursor) wmove(stdscr, cursor->second, cursor->first);
  if (show_cursor != screen_->cursor_shown) {
    curs_set(show_cursor ? 1 : 0);
    screen_->cursor_shown = show_cursor;
  }
  wnoutrefresh(stdscr);
  doupdate();
  // The copy is the baseline for the next call's comparison.
  shown_ = grid;
  repaint_ = false;
}

}  // namespace halcyx::tui
