// The panels of the trading screen, each drawn into a rectangle of the grid from the session
// as it is now. Pure: same inputs, same cells.
#pragma once

#include <array>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "chords.hpp"
#include "grid.hpp"
#include "screen_api.hpp"
#include "theme.hpp"

namespace halcyx::tui {

struct Rect {
  int x = 0;
  int y = 0;
  int w = 0;
  int h = 0;
};

inline constexpr int kMinWidth = 80;
inline constexpr int kMinHeight = 24;
inline constexpr int kBookLevels = 10;

enum class Panel : std::uint8_t { watchlist, book, prints, positions, orders };
inline constexpr std::array<Panel, 5> kPanelOrder = {Panel::watchlist, Panel::book, Panel::prints,
                                                     Panel::positions, Panel::orders};

// Where everything goes on a width x height screen: the status bar on top, watchlist,
// positions and orders on the left, book and prints on the right, the account line and the
// message line at the bottom. `fits` is false under kMinWidth x kMinHeight (nothing but the
// size message is drawn then).
struct Layout {
  bool fits = false;
  Rect status, watchlist, book, prints, positions, orders, account, message;
  [[nodiscard]] Rect panel(Panel p) const;
};
[[nodiscard]] Layout compute_layout(int width, int height);

// "14:05:03", local time (UTC plus `utc_offset`).
[[nodiscard]] std::string local_clock(GuardClock::time_point time, std::chrono::seconds utc_offset);
// "2026-12-13 14:05:03", local time, for the debug log.
[[nodiscard]] std::string local_date_time(GuardClock::time_point time,
                                          std::chrono::seconds utc_offset);

// Why `symbol`'s quote is stale, the pre-trade guard's rule: the link not up ("the link to the
// broker is not up"), else quote_problem's text. Absent when it is fresh.
[[nodiscard]] std::optional<std::string> stale_reason(const SessionView& view,
                                                      std::string_view symbol);

// The working orders of the current account, as the Orders panel lists them (final ones left
// out).
[[nodiscard]] std::vector<const Order*> working_orders(const AppState& state);
// The symbols of the positions with a quantity, in the state's order.
[[nodiscard]] std::vector<std::string> position_symbols(const AppState& state);

// One line: broker, account id (and code when it differs), PAPER or LIVE, the link, ARMED or
// SAFE, the local clock, and "last event N s ago" when the newest event is older than 5 s.
void draw_status_bar(Grid& grid, Rect area, const SessionView& view, bool armed,
                     const Theme& theme);
// Symbol, bid, ask, last, change from prevClose, volume; stale rows dimmed. `selected_row`
// is highlighted when `focused`.
void draw_watchlist(Grid& grid, Rect area, const SessionView& view,
                    const std::vector<std::string>& symbols, int selected_row, bool focused,
                    const Theme& theme);
// Ten levels a side of `symbol`'s book: bid size, bid, ask, ask size.
void draw_book(Grid& grid, Rect area, const SessionView& view, const std::string* symbol,
               bool focused, const Theme& theme);
// `symbol`'s latest prints, newest first: local time, price, size.
void draw_prints(Grid& grid, Rect area, const SessionView& view, const std::string* symbol,
                 bool focused, const Theme& theme);
// Symbol, quantity, average cost, market value and open P&L at the last price.
void draw_positions(Grid& grid, Rect area, const SessionView& view, int selected_row, bool focused,
                    const Theme& theme);
// Id, symbol, side, type, quantity, filled, price, status of the working orders.
void draw_orders(Grid& grid, Rect area, const SessionView& view, int selected_row, bool focused,
                 const Theme& theme);
// Equity, cash, available funds, open P&L, margin.
void draw_account_line(Grid& grid, Rect area, const SessionView& view, const Theme& theme);

struct Message {
  std::string time;  // local clock when it was shown
  std::string text;
  Role role = Role::normal;
};
void draw_message_line(Grid& grid, Rect area, const std::optional<Message>& message,
                       const Theme& theme);
// The prompt and the line being edited; returns the cursor's column.
int draw_edit_line(Grid& grid, Rect area, std::string_view prompt, std::string_view text,
                   std::size_t cursor, const Theme& theme);

// The help overlay: the screen's own keys, the active hotkeys and the ignored bindings with why.
void draw_help(Grid& grid, const Hotkeys& hotkeys, const Theme& theme);
// The symbol search overlay: the search text and the broker's suggestions. Returns the
// cursor's cell (x, y).
std::pair<int, int> draw_search(Grid& grid, std::string_view text, std::size_t cursor,
                                const std::vector<SymbolSuggest>& suggestions, int selected,
                                const std::optional<std::string>& note, const Theme& theme);
// Under kMinWidth x kMinHeight: "Screen too small: WxH, needs at least 80x24".
void draw_too_small(Grid& grid, const Theme& theme);

// The symbol a suggestion adds to the watchlist: its name, else its id.
[[nodiscard]] std::string suggestion_symbol(const SymbolSuggest& suggestion);

}  // namespace halcyx::tui
