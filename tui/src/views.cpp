/*
 * Draws the trading screen from a SessionView into a Grid. compute_layout splits the terminal into
 * a status row, five panels and two bottom lines. Each panel's draw function turns session state
 * into rows of role-tagged text and passes them to draw_table. draw_table drops the
 * lowest-priority columns that do not fit and scrolls so the selected row stays visible. A symbol
 * whose link or quote is stale, as stale_reason reports it, is drawn in the stale role. The help
 * and search overlays draw a centered box over whatever the panels left in the grid, so they must
 * be drawn after the panels.
 */
#include "views.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "orders/order_text.hpp"

namespace halcyx::tui {

namespace {

// The book's four columns are 5 + 9 + 9 + 5 = 28 cells, plus three one-cell separators, giving 31.
constexpr int kRightColumn = 31;  // book: size, bid, ask, size

// One table column: its head text, its width in cells, its alignment and its drop priority.
struct Column {
  std::string_view title;
  int width = 0;
  bool right = true;  // numbers align right
  int priority = 0;   // columns that do not fit go, lowest priority first
};

// One cell's text and the role whose theme style draws it.
struct Text {
  std::string text;
  Role role = Role::normal;
};
using Row = std::vector<Text>;

// Draws `text` into `width` cells at (x, y), right-aligned when asked; clipped at width.
void put_cell(Grid& grid, int x, int y, int width, std::string_view text, bool right, Style style) {
  // Counts decoded characters rather than bytes. A decode of length 0 consumes the rest of the
  // text as one character, so the loop always ends. For example, "190.57" in a right-aligned width
  // of 9 has length 6, giving a pad of 3; it is drawn at x+3 with a limit of 6 cells.
  int length = 0;
  for (std::string_view rest = text; !rest.empty(); ++length) {
    const auto c = decode_utf8(rest);
    rest.remove_prefix(c.length == 0 ? rest.size() : c.length);
  }
  const int pad = right ? std::max(width - length, 0) : 0;
  grid.put(x + pad, y, text, style, width - pad);
}

// The panel's title row ("Watchlist" after a rule; a focused panel's title stands out).
void draw_title(Grid& grid, Rect area, std::string_view title, bool focused, const Theme& theme) {
  // The rule spans the whole width first, so the title, with a space on each side, sits on it from
  // the second cell on.
  grid.fill(area.x, area.y, area.w, 1, U'─', theme.style(Role::header));
  const Style style = focused ? theme.style(Role::selected) : theme.style(Role::header);
  grid.put(area.x + 1, area.y, fmt::format(" {} ", title), style, area.w - 1);
}

// A titled table: title row, column heads, then rows from the top; columns that do not fit the
// width go, lowest priority first. The selected row is shown reversed when focused.
void draw_table(Grid& grid, Rect area, std::string_view title, bool focused,
                const std::vector<Column>& columns, const std::vector<Row>& rows, int selected_row,
                const Theme& theme) {
  if (area.h <= 0 || area.w <= 0) return;
  draw_title(grid, area, title, focused, theme);
  // Every column starts shown; the loop below hides columns until the rest fit.
  std::vector<bool> shown(columns.size(), true);
  // Adds the shown widths plus one separator between each pair. The watchlist's six columns make
  // 53 + 5 = 58.
  auto total = [&] {
    int sum = 0;
    int count = 0;
    for (std::size_t i = 0; i < columns.size(); ++i) {
      if (shown[i]) sum += columns[i].width, ++count;
    }
    return sum + std::max(count - 1, 0);
  };
  // Hides the shown column with the lowest priority; on a tie the leftmost goes first, because the
  // comparison is strict. At width 50 the watchlist loses Volume (priority 4): 58 - 10 - 1 = 47,
  // which fits.
  while (total() > area.w) {
    std::size_t drop = columns.size();
    for (std::size_t i = 0; i < columns.size(); ++i) {
      if (shown[i] && (drop == columns.size() || columns[i].priority < columns[drop].priority)) {
        drop = i;
      }
    }
    // No shown column is left to hide.
    if (drop == columns.size()) break;
    shown[drop] = false;
  }
  // Walks the shown columns left to right, moving x past each width plus one separator cell.
  const auto each_column = [&](auto&& draw) {
    int x = area.x;
    for (std::size_t i = 0; i < columns.size(); ++i) {
      if (!shown[i]) continue;
      draw(i, x);
      x += columns[i].width + 1;
    }
  };
  // An area one row high gets only its title.
  if (area.h < 2) return;
  each_column([&](std::size_t i, int x) {
    put_cell(grid, x, area.y + 1, columns[i].width, columns[i].title, columns[i].right,
             theme.style(Role::header));
  });
  // Rows left after the title and the column heads.
  const int visible = area.h - 2;
  // Keep the selected row in view.
  const int first = selected_row >= visible ? selected_row - visible + 1 : 0;
  // For example, with 5 visible rows and selected_row 7, first is 3, so rows 3 to 7 are shown with
  // the selection at the bottom. A selected_row of -1 keeps first at 0.
  for (int r = 0; r < visible && first + r < static_cast<int>(rows.size()); ++r) {
    const int y = area.y + 2 + r;
    const Row& row = rows[static_cast<std::size_t>(first + r)];
    each_column([&](std::size_t i, int x) {
      // A row shorter than the columns leaves the rest blank; for example, a watchlist symbol
      // without market data has only its symbol cell.
      if (i < row.size()) {
        put_cell(grid, x, y, columns[i].width, row[i].text, columns[i].right,
                 theme.style(row[i].role));
      }
    });
    // The highlight covers the area's full width, separators included, and only when the panel has
    // focus.
    if (focused && first + r == selected_row)
      grid.restyle(area.x, y, area.w, theme.style(Role::selected));
  }
}

// A price as the screen shows it: two to six decimals, so the noise of a computed double
// (190.57000000000002) does not fill the column.
std::string price_text(double price) {
  // Infinite and NaN values use fmt's default text.
  if (!std::isfinite(price)) return fmt::format("{}", price);
  // Zeros are trimmed but at least two decimals are kept. 190.57000000000002 becomes "190.570000"
  // and then "190.57"; 1.5 becomes "1.50"; 0.123456 stays as it is.
  std::string text = fmt::format("{:.6f}", price);
  while (text.size() - text.find('.') - 1 > 2 && text.back() == '0') text.pop_back();
  return text;
}

// An absent price is an empty cell.
std::string price_text(const std::optional<double>& price) {
  return price ? price_text(*price) : std::string();
}

// An absent amount shows as "-" rather than a blank, so the account line keeps its labels
// readable.
std::string money(const std::optional<double>& value) {
  return value ? fmt::format("{:.2f}", *value) : std::string("-");
}

// Falls back from the symbol to the position key's code, then to "?".
std::string position_symbol(const Position& position) {
  if (position.symbol) return *position.symbol;
  if (position.positionKey && position.positionKey->positionCode) {
    return *position.positionKey->positionCode;
  }
  return "?";
}

// The last price the screen knows for `symbol`: the store's, else the state's.
std::optional<double> last_price(const SessionView& view, std::string_view symbol) {
  // The market store's last price wins only when it has one. Otherwise the state's quote entry is
  // used, and its last may itself be absent.
  if (view.market != nullptr) {
    if (const SymbolMarket* market = view.market->find(symbol); market && market->quote.last) {
      return market->quote.last;
    }
  }
  if (const auto it = view.state->quotes.find(std::string(symbol));
      it != view.state->quotes.end()) {
    return it->second.last;
  }
  return std::nullopt;
}

// Zero-padded to two digits: 5 becomes "05".
std::string two_digits(long value) { return fmt::format("{:02}", value); }

}  // namespace

// Maps a panel to its rectangle in this layout.
Rect Layout::panel(Panel p) const {
  switch (p) {
    case Panel::watchlist:
      return watchlist;
    case Panel::book:
      return book;
    case Panel::prints:
      return prints;
    case Panel::positions:
      return positions;
    case Panel::orders:
      return orders;
  }
  // A value outside the enum gets an empty rectangle.
  return {};
}

// Below the minimum size, the layout keeps fits false and default rectangles. At 120x40: middle =
// 37, left_width = 88, the right column starts at x 89, watchlist height = 37*2/5 = 14, positions
// = 23/2 = 11, orders = 12. Row 0 is the status bar, rows 1 to 37 hold the panels, row 38 the
// account line and row 39 the message line.
Layout compute_layout(int width, int height) {
  Layout layout;
  if (width < kMinWidth || height < kMinHeight) return layout;
  layout.fits = true;
  layout.status = {0, 0, width, 1};
  layout.account = {0, height - 2, width, 1};
  layout.message = {0, height - 1, width, 1};
  const int top = 1;
  const int middle = height - 3;
  const int left_width = width - kRightColumn - 1;
  const int right_x = left_width + 1;
  const int watch_h = middle * 2 / 5;
  const int positions_h = (middle - watch_h) / 2;
  const int orders_h = middle - watch_h - positions_h;
  layout.watchlist = {0, top, left_width, watch_h};
  layout.positions = {0, top + watch_h, left_width, positions_h};
  layout.orders = {0, top + watch_h + positions_h, left_width, orders_h};
  // Title row and column-head row, plus one row per book level; prints get the rest of the right
  // column.
  const int book_h = kBookLevels + 2;
  layout.book = {right_x, top, kRightColumn, book_h};
  layout.prints = {right_x, top + book_h, kRightColumn, middle - book_h};
  return layout;
}

// Floors to whole seconds and shifts by the offset. Subtracting the start of that local day leaves
// the time of day, for example "13:05:09".
std::string local_clock(GuardClock::time_point time, std::chrono::seconds utc_offset) {
  const auto local = std::chrono::floor<std::chrono::seconds>(time) + utc_offset;
  const auto day = std::chrono::floor<std::chrono::days>(local);
  const std::chrono::hh_mm_ss hms(local - day);
  return fmt::format("{}:{}:{}", two_digits(hms.hours().count()), two_digits(hms.minutes().count()),
                     two_digits(static_cast<long>(hms.seconds().count())));
}

// The date comes from the same shifted time, so the date and the clock always agree across
// midnight.
std::string local_date_time(GuardClock::time_point time, std::chrono::seconds utc_offset) {
  const auto local = std::chrono::floor<std::chrono::seconds>(time) + utc_offset;
  const std::chrono::year_month_day date(std::chrono::floor<std::chrono::days>(local));
  return fmt::format("{:04}-{:02}-{:02} {}", static_cast<int>(date.year()),
                     static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                     local_clock(time, utc_offset));
}

// A down link is reported before any quote check. Without a market store, quote_problem gets no
// quote, evaluated at view.now. Returns the text to show, or nothing when the symbol is fresh.
std::optional<std::string> stale_reason(const SessionView& view, std::string_view symbol) {
  if (!view.state->link_up()) return std::string("the link to the broker is not up");
  std::optional<QuoteView> quote;
  if (view.market != nullptr) quote = view.market->quote_view(symbol);
  if (auto problem = quote_problem(symbol, quote, view.now)) return problem->detail();
  return std::nullopt;
}

// Keeps orders whose finalStatus is absent or false. The pointers point into state.orders and stay
// valid only while that vector is unchanged.
std::vector<const Order*> working_orders(const AppState& state) {
  std::vector<const Order*> out;
  for (const Order& order : state.orders) {
    if (!order.finalStatus.value_or(false)) out.push_back(&order);
  }
  return out;
}

// Uses the same filter and order as draw_positions (known nonzero quantity), so an index here
// matches a row of the positions panel.
std::vector<std::string> position_symbols(const AppState& state) {
  std::vector<std::string> out;
  for (const Position& position : state.positions) {
    if (position.quantity && *position.quantity != 0.0) out.push_back(position_symbol(position));
  }
  return out;
}

// Segments go left to right: broker, account, PAPER or LIVE badge, link state, ARMED or SAFE,
// clock, and the last-event age. Each put advances x by the cells written plus two spacer cells,
// always limited to the width left.
void draw_status_bar(Grid& grid, Rect area, const SessionView& view, bool armed,
                     const Theme& theme) {
  const Style bar = theme.style(Role::status_bar);
  grid.fill(area.x, area.y, area.w, 1, U' ', bar);
  int x = area.x + 1;
  const auto put = [&](std::string_view text, Role role) {
    x += grid.put(x, area.y, text, role == Role::status_bar ? bar : theme.style(role),
                  area.x + area.w - x);
    x += grid.put(x, area.y, " ", bar, area.x + area.w - x);
    x += grid.put(x, area.y, " ", bar, area.x + area.w - x);
  };
  const AppState& state = *view.state;
  put(view.broker, Role::status_bar);
  if (state.currentAccount) {
    const Account& account = *state.currentAccount;
    std::string name = account.id;
    // The account code is added only when it differs from the id, for example "U123 (ABC)".
    if (account.accountCode && *account.accountCode != account.id) {
      name += fmt::format(" ({})", *account.accountCode);
    }
    put(name, Role::status_bar);
    if (account.is_paper()) {
      put(" PAPER ", Role::paper_badge);
    } else {
      put(" LIVE ", Role::live_badge);
    }
  } else {
    put("no account", Role::warning);
  }
  // With no link record yet, the link counts as up.
  if (!state.link || state.link->status == event::LinkStatus::up) {
    put("UP", Role::status_bar);
  } else if (state.link->status == event::LinkStatus::reconnecting) {
    const auto now_ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(view.now.time_since_epoch()).count();
    std::string text = fmt::format("RECONNECTING {}", state.link->attempt);
    if (state.link->nextTryMs) {
      // Rounds the wait up to whole seconds (1500 ms shows as 2 s). A retry time already past
      // clamps to 0.
      const auto wait_ms = std::max<std::int64_t>(*state.link->nextTryMs - now_ms, 0);
      text += fmt::format(", next try in {} s", (wait_ms + 999) / 1000);
    }
    put(text, Role::warning);
  } else {
    put(state.link->reason.empty() ? "DOWN" : fmt::format("DOWN {}", state.link->reason),
        Role::error);
  }
  put(armed ? " ARMED " : "SAFE", armed ? Role::armed : Role::safe);
  put(local_clock(view.now, view.utc_offset), Role::status_bar);
  if (view.last_event) {
    // The age is floored to seconds and appears only from 6 s on, since the check is strictly
    // above 5.
    const auto age = std::chrono::floor<std::chrono::seconds>(view.now - *view.last_event);
    if (age > std::chrono::seconds(5)) {
      put(fmt::format("last event {} s ago", age.count()), Role::warning);
    }
  }
}

// One row per watched symbol in watchlist order, so selected_row indexes the same list. Symbol has
// the highest priority and Volume the lowest, so a narrow panel keeps the symbol longest.
void draw_watchlist(Grid& grid, Rect area, const SessionView& view,
                    const std::vector<std::string>& symbols, int selected_row, bool focused,
                    const Theme& theme) {
  static const std::vector<Column> kColumns = {{"Symbol", 8, false, 9}, {"Bid", 9, true, 8},
                                               {"Ask", 9, true, 8},     {"Last", 9, true, 7},
                                               {"Chg", 8, true, 5},     {"Volume", 10, true, 4}};
  std::vector<Row> rows;
  rows.reserve(symbols.size());
  for (const std::string& symbol : symbols) {
    const SymbolMarket* market = view.market ? view.market->find(symbol) : nullptr;
    const bool stale = stale_reason(view, symbol).has_value();
    const auto role = [&](Role fresh) { return stale ? Role::stale : fresh; };
    Row row{{symbol, role(Role::normal)}};
    if (market != nullptr) {
      const PriceQuote& q = market->quote;
      std::string change;
      // The change is last minus previous close with a forced sign, for example "+1.25"; it is
      // blank when either value is missing.
      if (q.last && q.prevClose) change = fmt::format("{:+.2f}", *q.last - *q.prevClose);
      row.push_back({price_text(q.bid), role(Role::bid)});
      row.push_back({price_text(q.ask), role(Role::ask)});
      row.push_back({price_text(q.last), role(Role::normal)});
      row.push_back({change, role(Role::normal)});
      row.push_back({q.volume ? fmt::format("{}", *q.volume) : "", role(Role::normal)});
    }
    rows.push_back(std::move(row));
  }
  draw_table(grid, area, "Watchlist", focused, kColumns, rows, selected_row, theme);
}

// Up to kBookLevels rows, with bids on the left and asks on the right. Rows stop once both sides
// run out, and a shorter side leaves empty cells. Passing -1 means no row is highlighted.
void draw_book(Grid& grid, Rect area, const SessionView& view, const std::string* symbol,
               bool focused, const Theme& theme) {
  static const std::vector<Column> kColumns = {
      {"Size", 5, true, 1}, {"Bid", 9, true, 2}, {"Ask", 9, true, 2}, {"Size", 5, true, 1}};
  std::vector<Row> rows;
  const SymbolMarket* market = symbol && view.market ? view.market->find(*symbol) : nullptr;
  if (market != nullptr) {
    const bool stale = stale_reason(view, *symbol).has_value();
    const auto role = [&](Role fresh) { return stale ? Role::stale : fresh; };
    const OrderBook& book = market->book;
    for (std::size_t i = 0; i < static_cast<std::size_t>(kBookLevels); ++i) {
      if (i >= book.bids.size() && i >= book.asks.size()) break;
      Row row(4);
      if (i < book.bids.size()) {
        row[0] = {fmt::format("{}", book.bids[i].size), role(Role::bid)};
        row[1] = {price_text(book.bids[i].price), role(Role::bid)};
      }
      if (i < book.asks.size()) {
        row[2] = {price_text(book.asks[i].price), role(Role::ask)};
        row[3] = {fmt::format("{}", book.asks[i].size), role(Role::ask)};
      }
      rows.push_back(std::move(row));
    }
  }
  const std::string title = symbol ? fmt::format("Book {}", *symbol) : std::string("Book");
  draw_table(grid, area, title, focused, kColumns, rows, -1, theme);
}

// Newest print first, and only as many as fit under the title and heads. print.time is read as
// milliseconds since the epoch.
void draw_prints(Grid& grid, Rect area, const SessionView& view, const std::string* symbol,
                 bool focused, const Theme& theme) {
  static const std::vector<Column> kColumns = {
      {"Time", 8, false, 1}, {"Price", 10, true, 3}, {"Size", 8, true, 2}};
  std::vector<Row> rows;
  const SymbolMarket* market = symbol && view.market ? view.market->find(*symbol) : nullptr;
  if (market != nullptr) {
    const bool stale = stale_reason(view, *symbol).has_value();
    const auto visible = static_cast<std::size_t>(std::max(area.h - 2, 0));
    const std::size_t count = std::min(market->prints.size(), visible);
    for (std::size_t i = 0; i < count; ++i) {
      const Print& print = market->prints[market->prints.size() - 1 - i];
      const GuardClock::time_point at{std::chrono::milliseconds(print.time)};
      const Role role = stale ? Role::stale : Role::normal;
      rows.push_back({{local_clock(at, view.utc_offset), role},
                      {price_text(print.price), role},
                      {fmt::format("{}", print.size), role}});
    }
  }
  draw_table(grid, area, "Prints", focused, kColumns, rows, -1, theme);
}

// Shows only positions with a known nonzero quantity, matching position_symbols.
void draw_positions(Grid& grid, Rect area, const SessionView& view, int selected_row, bool focused,
                    const Theme& theme) {
  static const std::vector<Column> kColumns = {{"Symbol", 8, false, 9},
                                               {"Qty", 7, true, 8},
                                               {"Avg", 9, true, 6},
                                               {"Value", 10, true, 5},
                                               {"P&L", 9, true, 7}};
  std::vector<Row> rows;
  for (const Position& position : view.state->positions) {
    if (!position.quantity || *position.quantity == 0.0) continue;
    const double quantity = *position.quantity;
    const std::string symbol = position_symbol(position);
    std::optional<double> average = position.costBasis;
    // Without a cost basis, the average is total cost over the absolute quantity: a cost of 1000
    // on -10 gives 100.
    if (!average && position.cost) average = *position.cost / std::abs(quantity);
    const auto last = last_price(view, symbol);
    const bool stale = stale_reason(view, symbol).has_value();
    const Role value_role = stale ? Role::stale : Role::normal;
    std::optional<double> value;
    std::optional<double> pnl;
    if (last) value = quantity * *last;
    // The sign follows the quantity. A short position of -10 with average 100 and last 95 gives
    // (95 - 100) * -10 = +50.
    if (last && average) pnl = (*last - *average) * quantity;
    Role pnl_role = value_role;
    // When fresh, a loss takes the ask role and a gain or zero takes the bid role; a stale row
    // keeps the stale role.
    if (!stale && pnl) pnl_role = *pnl < 0 ? Role::ask : Role::bid;
    rows.push_back({{symbol, Role::normal},
                    {format_quantity(quantity), quantity < 0 ? Role::ask : Role::bid},
                    {price_text(average), Role::normal},
                    {value ? fmt::format("{:.2f}", *value) : "", value_role},
                    {pnl ? fmt::format("{:+.2f}", *pnl) : "", pnl_role}});
  }
  draw_table(grid, area, "Positions", focused, kColumns, rows, selected_row, theme);
}

// Lists only working orders. An order without its own quantity or limit price borrows them from
// its first leg.
void draw_orders(Grid& grid, Rect area, const SessionView& view, int selected_row, bool focused,
                 const Theme& theme) {
  static const std::vector<Column> kColumns = {
      {"Id", 8, false, 9}, {"Symbol", 7, false, 9}, {"Side", 4, false, 8}, {"Type", 6, false, 3},
      {"Qty", 6, true, 8}, {"Filled", 6, true, 2},  {"Price", 9, true, 7}, {"Status", 9, false, 6}};
  std::vector<Row> rows;
  for (const Order* order : working_orders(*view.state)) {
    std::optional<double> quantity = order->quantity;
    std::optional<double> price = order->limitPrice;
    if (order->legs && !order->legs->empty()) {
      quantity = quantity ? quantity : order->legs->front().quantity;
      price = price ? price : order->legs->front().price;
    }
    const std::string side = order->side.value_or("");
    rows.push_back(
        {{order->orderId.value_or("?"), Role::normal},
         {order->instrument.value_or(""), Role::normal},
         {side, side == "BUY" ? Role::bid : (side == "SELL" ? Role::ask : Role::normal)},
         {order->type.value_or(""), Role::normal},
         {quantity ? format_quantity(*quantity) : "", Role::normal},
         {order->filledQuantity ? format_quantity(*order->filledQuantity) : "", Role::normal},
         {price_text(price), Role::normal},
         {order->status.value_or(""), Role::normal}});
  }
  draw_table(grid, area, "Orders", focused, kColumns, rows, selected_row, theme);
}

// Equity falls back to net liquidation, and margin falls back from initial to maintenance.
void draw_account_line(Grid& grid, Rect area, const SessionView& view, const Theme& theme) {
  grid.fill(area.x, area.y, area.w, 1, U' ', theme.style(Role::normal));
  const auto& metrics = view.state->metrics;
  if (!metrics) {
    grid.put(area.x + 1, area.y, "no account metrics yet", theme.style(Role::stale), area.w - 1);
    return;
  }
  const auto& m = *metrics;
  const std::optional<double> equity = m.equity ? m.equity : m.netLiquidation;
  const auto margin = m.initialMargin ? m.initialMargin : m.maintenanceMargin;
  std::string text = fmt::format("Equity {}  Cash {}  Available {}  Open P&L {}  Margin {}",
                                 money(equity), money(m.cashWithoutLoan), money(m.availableFunds),
                                 money(m.openPl), money(margin));
  // Compares the text's byte length to the room. If even the short labels are too long, grid.put
  // clips them.
  if (static_cast<int>(text.size()) > area.w - 1) {  // the short labels on a narrow screen
    text = fmt::format("Equity {}  Cash {}  Avail {}  P&L {}  Margin {}", money(equity),
                       money(m.cashWithoutLoan), money(m.availableFunds), money(m.openPl),
                       money(margin));
  }
  grid.put(area.x + 1, area.y, text, theme.style(Role::normal), area.w - 1);
}

// The message's time comes first, then its text in the message's role, within the line's width.
void draw_message_line(Grid& grid, Rect area, const std::optional<Message>& message,
                       const Theme& theme) {
  grid.fill(area.x, area.y, area.w, 1, U' ', theme.style(Role::normal));
  if (!message) return;
  const int used = grid.put(area.x, area.y, message->time + " ", theme.style(Role::normal), area.w);
  grid.put(area.x + used, area.y, message->text, theme.style(message->role), area.w - used);
}

// Returns the column where the terminal cursor belongs. The cursor is treated as an index into the
// decoded characters and is clamped to their count.
int draw_edit_line(Grid& grid, Rect area, std::string_view prompt, std::string_view text,
                   std::size_t cursor, const Theme& theme) {
  grid.fill(area.x, area.y, area.w, 1, U' ', theme.style(Role::normal));
  const int used = grid.put(area.x, area.y, prompt, theme.style(Role::warning), area.w);
  // Scroll a long line so the cursor stays visible.
  const int room = std::max(area.w - used - 1, 1);
  std::vector<std::string_view> chars;
  for (std::string_view rest = text; !rest.empty();) {
    const auto c = decode_utf8(rest);
    const std::size_t n = c.length == 0 ? rest.size() : c.length;
    chars.push_back(rest.substr(0, n));
    rest.remove_prefix(n);
  }
  const int at = static_cast<int>(std::min(cursor, chars.size()));
  // With room 10 and cursor 25, first is 16: characters 16 to 24 are shown and the cursor lands 9
  // cells after the prompt.
  const int first = at >= room ? at - room + 1 : 0;
  int x = area.x + used;
  for (int i = first; i < static_cast<int>(chars.size()) && x < area.x + area.w; ++i) {
    x += grid.put(x, area.y, chars[static_cast<std::size_t>(i)], theme.style(Role::normal), 1);
  }
  return area.x + used + (at - first);
}

namespace {

// A box in the middle of the grid with a title; returns the inner rectangle.
Rect draw_box(Grid& grid, int width, int height, std::string_view title, const Theme& theme) {
  // Clamped so at least one cell of the grid shows on each side, then centered. A 76x12 box on a
  // 100x30 grid sits at (12, 9) with an inner area of {14, 10, 72, 10}.
  width = std::min(width, grid.width() - 2);
  height = std::min(height, grid.height() - 2);
  const int x = (grid.width() - width) / 2;
  const int y = (grid.height() - height) / 2;
  const Style border = theme.style(Role::header);
  grid.fill(x, y, width, height, U' ', theme.style(Role::normal));
  grid.fill(x, y, width, 1, U'─', border);
  grid.fill(x, y + height - 1, width, 1, U'─', border);
  grid.fill(x, y, 1, height, U'│', border);
  grid.fill(x + width - 1, y, 1, height, U'│', border);
  grid.set(x, y, {U'┌', border});
  grid.set(x + width - 1, y, {U'┐', border});
  grid.set(x, y + height - 1, {U'└', border});
  grid.set(x + width - 1, y + height - 1, {U'┘', border});
  grid.put(x + 2, y, fmt::format(" {} ", title), border, width - 4);
  // The inner area is inset two columns on each side and one row top and bottom.
  return {x + 2, y + 1, width - 4, height - 2};
}

}  // namespace

void draw_help(Grid& grid, const Hotkeys& hotkeys, const Theme& theme) {
  // Fixed key help first, then one line per active hotkey, then any ignored bindings with their
  // reasons. The box is sized to the line count, and lines beyond its clamped height are cut.
  std::vector<std::pair<std::string, Role>> lines = {
      {"Tab / Shift-Tab   next / previous panel", Role::normal},
      {"Up Down j k       move in the panel", Role::normal},
      {"Enter             show the symbol's book and prints", Role::normal},
      {"/                 search symbols (Enter adds to the watchlist)", Role::normal},
      {":                 command line (buy sell cancel close watch ...)", Role::normal},
      {"A                 arm order keys; Esc Esc disarms", Role::normal},
      {"?                 this help (any key closes it)", Role::normal},
      {"q                 quit", Role::normal},
      {"Order keys (armed only):", Role::header},
  };
  for (const ActiveHotkey& hotkey : hotkeys.active) {
    std::string detail = hotkey.binding.action;
    if (hotkey.binding.quantity) detail += " " + format_quantity(*hotkey.binding.quantity);
    if (hotkey.binding.price_offset) {
      detail += fmt::format(" offset {}", format_price(*hotkey.binding.price_offset));
    }
    // The key name is padded to 17 cells so the details line up with the fixed lines above.
    lines.emplace_back(fmt::format("{:<17} {}", key_name(hotkey.key), detail), Role::normal);
  }
  if (hotkeys.active.empty()) lines.emplace_back("(none)", Role::stale);
  if (!hotkeys.ignored.empty()) {
    lines.emplace_back("Ignored bindings:", Role::header);
    for (const IgnoredHotkey& ignored : hotkeys.ignored) {
      lines.emplace_back(fmt::format("\"{}\" ({}): {}", ignored.binding.key, ignored.binding.action,
                                     ignored.reason),
                         Role::warning);
    }
  }
  const Rect inner = draw_box(grid, 76, static_cast<int>(lines.size()) + 2, "Keys", theme);
  for (int i = 0; i < inner.h && i < static_cast<int>(lines.size()); ++i) {
    const auto& [text, role] = lines[static_cast<std::size_t>(i)];
    grid.put(inner.x, inner.y + i, text, theme.style(role), inner.w);
  }
}

// Prefers the name, then the id, then an empty string.
std::string suggestion_symbol(const SymbolSuggest& suggestion) {
  return suggestion.name.value_or(suggestion.id.value_or(""));
}

// The edit line uses the inner area's first row, the note the second, and suggestions start on the
// third. The fixed 60x16 box leaves room for 12 suggestions. Returns the cursor position for the
// terminal.
std::pair<int, int> draw_search(Grid& grid, std::string_view text, std::size_t cursor,
                                const std::vector<SymbolSuggest>& suggestions, int selected,
                                const std::optional<std::string>& note, const Theme& theme) {
  const Rect inner = draw_box(grid, 60, 16, "Symbol search", theme);
  const int x = draw_edit_line(grid, {inner.x, inner.y, inner.w, 1}, "/", text, cursor, theme);
  if (note) grid.put(inner.x, inner.y + 1, *note, theme.style(Role::stale), inner.w);
  for (int i = 0; i + 2 < inner.h && i < static_cast<int>(suggestions.size()); ++i) {
    const SymbolSuggest& s = suggestions[static_cast<std::size_t>(i)];
    const std::string line = fmt::format("{:<10} {:<8} {}", suggestion_symbol(s),
                                         s.exchange.value_or(""), s.description.value_or(""));
    const int y = inner.y + 2 + i;
    grid.put(inner.x, y, line, theme.style(Role::normal), inner.w);
    // Highlights the selected suggestion across the inner area's full width.
    if (i == selected) grid.restyle(inner.x, y, inner.w, theme.style(Role::selected));
  }
  return {x, inner.y};
}

// Resets the grid to its own size before writing one warning line near the middle, at row height/2
// - 1, never above row 0.
void draw_too_small(Grid& grid, const Theme& theme) {
  grid.reset(grid.width(), grid.height());
  const std::string text = fmt::format("Screen too small: {}x{}, needs at least {}x{}",
                                       grid.width(), grid.height(), kMinWidth, kMinHeight);
  grid.put(0, std::max(grid.height() / 2 - 1, 0), text, theme.style(Role::warning));
}

}  // namespace halcyx::tui
