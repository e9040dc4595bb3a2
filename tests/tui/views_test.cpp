/*
 * Checks the terminal screen's drawing code by rendering each panel into an in-memory Grid and
 * comparing its text and per-cell styles with exact expectations. ScreenFixture supplies session
 * state and a SessionView built from it. Each test changes that state (quotes, link, positions,
 * orders, metrics), calls a draw_* function with a Rect and the dark theme, then reads
 * grid.text(), row_text or at(x, y).style. Other tests cover theme choice, the stale-quote rule,
 * layout geometry and the help and too-small overlays.
 */
#include "views.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "screen_fixture.hpp"

namespace halcyx::tui {
namespace {

using testing::kNow;
using testing::ScreenFixture;
using namespace std::chrono_literals;

// One theme is used both to draw and to build the expected styles, so style comparisons compare
// like with like.
const Theme kTheme = Theme::dark();

// Renders one panel into a fresh grid of the given size, passing a Rect that covers the whole
// grid, and returns the grid's text; draw is any callable taking (Grid&, Rect).
std::string drawn(int width, int height, auto&& draw) {
  Grid grid(width, height);
  draw(grid, Rect{0, 0, width, height});
  return grid.text();
}

TEST(Themes, ChosenByNameAndNoColor) {
  // With no name the dark theme is chosen; the second argument forces mono even when light is
  // asked for.
  EXPECT_EQ(choose_theme(std::nullopt, false).theme.name(), "dark");
  EXPECT_EQ(choose_theme("light", false).theme.name(), "light");
  EXPECT_EQ(choose_theme("light", true).theme.name(), "mono");
  // An unknown name falls back to dark and returns a warning naming both the rejected and the
  // chosen theme; a known name gives no warning.
  const auto unknown = choose_theme("neon", false);
  EXPECT_EQ(unknown.theme.name(), "dark");
  EXPECT_EQ(unknown.warning, "unknown theme \"neon\", using \"dark\"");
  EXPECT_EQ(choose_theme("mono", false).warning, std::nullopt);
  // The colours the trader reads: bids green, asks red, LIVE reverse red, stale dim.
  const Theme dark = Theme::dark();
  EXPECT_EQ(dark.style(Role::bid).fg, Color::green);
  EXPECT_EQ(dark.style(Role::ask).fg, Color::red);
  EXPECT_TRUE(dark.style(Role::live_badge).reverse);
  EXPECT_EQ(dark.style(Role::live_badge).fg, Color::red);
  EXPECT_TRUE(dark.style(Role::stale).dim);
  // Role::count_ ends the enumeration, so this walks every role and requires that mono sets no
  // foreground or background colour for any of them.
  for (int r = 0; r < static_cast<int>(Role::count_); ++r) {
    const Style s = Theme::mono().style(static_cast<Role>(r));
    EXPECT_EQ(s.fg, Color::normal);
    EXPECT_EQ(s.bg, Color::normal);
  }
}

// Each case sets the account mode, link state, armed flag and time of the last event, then expects
// the whole 100-column status row. The age appears at 6 s but not at 5 s, and a retry 2.5 s away
// is shown as "next try in 3 s".
TEST(StatusBar, ShowsAccountBadgeLinkModeClockAndEventAge) {
  const struct {
    std::string_view name;
    bool paper;
    std::optional<event::LinkState> link;
    bool armed;
    GuardClock::time_point last_event;
    std::string text;
  } cases[] = {
      {"paper, up, safe", true, event::LinkState{}, false, kNow - 5s,
       " dxtrade  U123 (Main)   PAPER   UP  SAFE  14:05:00"},
      {"live, armed, quiet", false, event::LinkState{}, true, kNow - 6s,
       " dxtrade  U123 (Main)   LIVE   UP   ARMED   14:05:00  last event 6 s ago"},
      {"reconnecting", true,
       event::LinkState{.status = event::LinkStatus::reconnecting,
                        .attempt = 2,
                        .nextTryMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                                         (kNow + 2500ms).time_since_epoch())
                                         .count()},
       false, kNow,
       " dxtrade  U123 (Main)   PAPER   RECONNECTING 2, next try in 3 s  SAFE  14:05:00"},
      {"down", true, event::LinkState{.status = event::LinkStatus::down, .reason = "login refused"},
       false, kNow, " dxtrade  U123 (Main)   PAPER   DOWN login refused  SAFE  14:05:00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh fixture per case keeps one case's link or mode from leaking into the next.
    ScreenFixture fx(c.paper);
    fx.state.link = c.link;
    SessionView view = fx.view();
    view.last_event = c.last_event;
    Grid grid(100, 1);
    draw_status_bar(grid, {0, 0, 100, 1}, view, c.armed, kTheme);
    EXPECT_EQ(grid.row_text(0), c.text);
    // The badge's first cell must carry the paper or live badge style, found by searching the
    // drawn row for its word.
    const auto badge = grid.row_text(0).find(c.paper ? "PAPER" : "LIVE");
    EXPECT_EQ(grid.at(static_cast<int>(badge), 0).style,
              kTheme.style(c.paper ? Role::paper_badge : Role::live_badge));
  }
}

TEST(StatusBar, ClockIsLocalTime) {
  ScreenFixture fx;
  SessionView view = fx.view();
  view.utc_offset = -5h;
  // The fixture's clock reads 14:05:00; an offset of minus five hours turns that into 09:05:00.
  EXPECT_EQ(local_clock(view.now, view.utc_offset), "09:05:00");
  // Ten hours past 14:05 plus a two-hour offset crosses midnight, so the date moves to the next
  // day at 02:05:00.
  EXPECT_EQ(local_date_time(kNow + 10h, 2h), "2026-12-14 02:05:00");
}

TEST(Watchlist, FreshValuesColouredStaleOnesDimmed) {
  ScreenFixture fx;
  // Thirty-one seconds is past the staleness limit, so MSFT's row is drawn in the stale style
  // while its numbers still show.
  fx.quote("MSFT", 400.1, 400.2, 400.15, kNow - 31s);  // too old
  const std::vector<std::string> symbols = {"AAPL", "MSFT", "TSLA"};
  Grid grid(60, 6);
  draw_watchlist(grid, {0, 0, 60, 6}, fx.view(), symbols, 0, true, kTheme);
  EXPECT_EQ(grid.text(),
            "─ Watchlist ────────────────────────────────────────────────\n"
            "Symbol         Bid       Ask      Last      Chg     Volume\n"
            "AAPL        190.50    190.55    190.52    +1.52       1200\n"
            "MSFT        400.10    400.20    400.15  +211.15       1200\n"
            "TSLA\n");
  // "AAPL" and padding fill columns 0 to 11 and the bid number 12 to 17, so column 17 lies inside
  // the Bid value; ten columns further lies inside Ask.
  const int bid_x = 17;
  EXPECT_EQ(grid.at(bid_x, 3).style, kTheme.style(Role::stale));
  // TSLA has no quote at all: its row shows only the symbol, in the stale style.
  EXPECT_EQ(grid.at(0, 4).style, kTheme.style(Role::stale));     // nothing received
  EXPECT_EQ(grid.at(0, 2).style, kTheme.style(Role::selected));  // the focused row
  // Not focused: the fresh row shows its colours.
  draw_watchlist(grid, {0, 0, 60, 6}, fx.view(), symbols, 0, false, kTheme);
  EXPECT_EQ(grid.at(bid_x, 2).style, kTheme.style(Role::bid));
  EXPECT_EQ(grid.at(bid_x + 10, 2).style, kTheme.style(Role::ask));
}

// Each case starts from a fresh fixture, applies one change and expects the exact reason string,
// or none when the quote counts as fresh.
TEST(Watchlist, StaleFollowsTheGuardsRule) {
  const struct {
    std::string_view name;
    std::function<void(ScreenFixture&)> change;
    std::optional<std::string> reason;
  } cases[] = {
      {"fresh", [](ScreenFixture&) {}, std::nullopt},
      {"30 s old passes", [](ScreenFixture& fx) { fx.quote("AAPL", 1, 2, 1, kNow - 30s - 900ms); },
       std::nullopt},
      {"31 s old", [](ScreenFixture& fx) { fx.quote("AAPL", 1, 2, 1, kNow - 31s); },
       "quote for AAPL is 31 s old"},
      {"link not up",
       [](ScreenFixture& fx) {
         fx.state.link = event::LinkState{.status = event::LinkStatus::reconnecting};
       },
       "the link to the broker is not up"},
      {"interrupted",
       [](ScreenFixture& fx) {
         fx.market.apply(event::MarketDataFeed{.interrupted = true, .reason = "farm down"}, kNow);
       },
       "market data for AAPL is interrupted"},
      {"nothing since subscribing",
       [](ScreenFixture& fx) { fx.market.note_subscribed("AAPL", kNow - 500ms); },
       "quote for AAPL predates its subscription or the last reconnection"},
      {"never quoted", [](ScreenFixture& fx) { fx.market.forget("AAPL"); }, "no quote for AAPL"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScreenFixture fx;
    c.change(fx);
    EXPECT_EQ(stale_reason(fx.view(), "AAPL"), c.reason);
  }
}

TEST(Book, TenLevelsASideBestFirst) {
  ScreenFixture fx;
  event::DepthUpdate depth{.symbol = "AAPL"};
  // Twelve bid levels stepping down from 190.50 by 0.01 and three asks stepping up from 190.55;
  // only ten bids fit the book.
  for (int i = 0; i < 12; ++i) {
    depth.bids.push_back({190.50 - i * 0.01, 100 + i, {}});
    if (i < 3) depth.asks.push_back({190.55 + i * 0.01, 200 + i, {}});
  }
  fx.market.apply(depth, kNow - 1s);
  const std::string symbol = "AAPL";
  Grid grid(31, 14);
  draw_book(grid, {0, 0, 31, 14}, fx.view(), &symbol, false, kTheme);
  // The grid has 14 rows: title, header, ten levels and one blank row. The ask column stops after
  // its three levels, and bids beyond the tenth are not drawn.
  EXPECT_EQ(grid.text(),
            "─ Book AAPL ───────────────────\n"
            " Size       Bid       Ask  Size\n"
            "  100    190.50    190.55   200\n"
            "  101    190.49    190.56   201\n"
            "  102    190.48    190.57   202\n"
            "  103    190.47\n"
            "  104    190.46\n"
            "  105    190.45\n"
            "  106    190.44\n"
            "  107    190.43\n"
            "  108    190.42\n"
            "  109    190.41\n"
            "\n");
  // Column 9 falls inside the first bid price and column 19 inside the first ask price.
  EXPECT_EQ(grid.at(9, 2).style, kTheme.style(Role::bid));
  EXPECT_EQ(grid.at(19, 2).style, kTheme.style(Role::ask));
  // With the link down the same cell changes to the stale style on redraw.
  fx.state.link = event::LinkState{.status = event::LinkStatus::down};
  draw_book(grid, {0, 0, 31, 14}, fx.view(), &symbol, false, kTheme);
  EXPECT_EQ(grid.at(9, 2).style, kTheme.style(Role::stale));
}

TEST(Prints, NewestFirstAsManyAsFit) {
  ScreenFixture fx;
  for (int i = 0; i < 5; ++i) {
    // Prints are stamped 10 s, 9 s and so on before kNow, as epoch milliseconds, so the newest (i
    // = 4) is at 14:04:54.
    const auto at = std::chrono::duration_cast<std::chrono::milliseconds>(
        (kNow - 10s + std::chrono::seconds(i)).time_since_epoch());
    fx.market.apply(
        event::TimeAndSale{
            .symbol = "AAPL", .time = at.count(), .price = 190.5 + i * 0.01, .size = 10 * (i + 1)},
        kNow);
  }
  const std::string symbol = "AAPL";
  // Five rows leave room for the title, the header and three prints, newest first; the last row
  // has no trailing newline.
  EXPECT_EQ(
      drawn(31, 5, [&](Grid& g, Rect r) { draw_prints(g, r, fx.view(), &symbol, false, kTheme); }),
      "─ Prints ──────────────────────\n"
      "Time          Price     Size\n"
      "14:04:54     190.54       50\n"
      "14:04:53     190.53       40\n"
      "14:04:52     190.52       30");
}

TEST(Positions, AverageCostValueAndOpenPnlAtTheLastPrice) {
  ScreenFixture fx;
  // MSFT: average 1610 / 4 = 402.50, value -4 × 400.00 = -1600.00, open P&L = -1600 - (-1610) =
  // +10.00, using the last price rather than bid or ask.
  fx.state.positions.push_back(
      Position{.quantity = -4.0, .cost = 1610.0, .symbol = "MSFT"});  // IB style: total cost
  // A zero-quantity position is left out of the table; the AAPL row comes from the fixture's own
  // state.
  fx.state.positions.push_back(Position{.quantity = 0.0, .symbol = "GONE"});
  fx.quote("MSFT", 400.1, 400.2, 400.0, kNow - 1s);
  EXPECT_EQ(
      drawn(48, 5, [&](Grid& g, Rect r) { draw_positions(g, r, fx.view(), 0, false, kTheme); }),
      "─ Positions ────────────────────────────────────\n"
      "Symbol       Qty       Avg      Value       P&L\n"
      "AAPL          10    180.00    1905.20   +105.20\n"
      "MSFT          -4    402.50   -1600.00    +10.00\n");
}

TEST(Orders, WorkingOrdersWithTheirColumns) {
  ScreenFixture fx;
  // An order with a final status is not listed; the working 880001 order comes from the fixture.
  fx.state.orders.push_back(Order{.orderId = "880002", .instrument = "AAPL", .finalStatus = true});
  EXPECT_EQ(drawn(80, 3, [&](Grid& g, Rect r) { draw_orders(g, r, fx.view(), 0, false, kTheme); }),
            "─ Orders ───────────────────────────────────────────────────────────────────────\n"
            "Id       Symbol  Side Type      Qty Filled     Price Status\n"
            "880001   MSFT    BUY  LIMIT       5      0    400.50 WORKING");
  // At the narrowest layout the least needed columns give way.
  EXPECT_EQ(drawn(48, 3, [&](Grid& g, Rect r) { draw_orders(g, r, fx.view(), 0, false, kTheme); }),
            "─ Orders ───────────────────────────────────────\n"
            "Id       Symbol  Side    Qty     Price Status\n"
            "880001   MSFT    BUY       5    400.50 WORKING");
}

TEST(AccountLine, Metrics) {
  ScreenFixture fx;
  EXPECT_EQ(drawn(90, 1, [&](Grid& g, Rect r) { draw_account_line(g, r, fx.view(), kTheme); }),
            " Equity 100000.00  Cash 48000.00  Available 50000.00  Open P&L 105.50  Margin "
            "1200.00");
  // Without metrics the line shows a placeholder instead of zeros.
  fx.state.metrics.reset();
  EXPECT_EQ(drawn(90, 1, [&](Grid& g, Rect r) { draw_account_line(g, r, fx.view(), kTheme); }),
            " no account metrics yet");
}

TEST(Layout, PanelsFitWithoutOverlapAtAnySizeFromTheMinimum) {
  // Sizes include the minimum 80x24, one cell larger and two larger screens.
  for (const auto& [w, h] : {std::pair{80, 24}, {120, 40}, {200, 60}, {81, 25}}) {
    SCOPED_TRACE(::testing::PrintToString(std::pair{w, h}));
    const Layout layout = compute_layout(w, h);
    ASSERT_TRUE(layout.fits);
    // Each cell records which panel claimed it; a nonzero owner found while filling a panel means
    // two panels overlap.
    std::vector<int> owner(static_cast<std::size_t>(w * h), 0);
    int id = 0;
    for (const Rect& r : {layout.status, layout.watchlist, layout.book, layout.prints,
                          layout.positions, layout.orders, layout.account, layout.message}) {
      ++id;
      EXPECT_GE(r.h, 1);
      EXPECT_GE(r.x, 0);
      EXPECT_LE(r.x + r.w, w);
      EXPECT_LE(r.y + r.h, h);
      for (int y = r.y; y < r.y + r.h; ++y)
        for (int x = r.x; x < r.x + r.w; ++x) {
          EXPECT_EQ(owner[static_cast<std::size_t>(y * w + x)], 0)
              << "overlap at " << x << "," << y;
          owner[static_cast<std::size_t>(y * w + x)] = id;
        }
    }
    // The book needs its levels plus the title and header rows.
    EXPECT_GE(layout.book.h, kBookLevels + 2);
    EXPECT_GE(layout.positions.h, 3);
  }
  // One column or one row short of 80x24 must report that the layout does not fit.
  EXPECT_FALSE(compute_layout(79, 24).fits);
  EXPECT_FALSE(compute_layout(80, 23).fits);
}

TEST(Overlays, TooSmallSaysHowLarge) {
  Grid grid(60, 10);
  draw_too_small(grid, kTheme);
  // The message gives both the actual size and the minimum.
  EXPECT_THAT(grid.text(), ::testing::HasSubstr("Screen too small: 60x10, needs at least 80x24"));
}

TEST(Overlays, HelpListsActiveKeysAndIgnoredBindings) {
  auto bindings = default_hotkeys();
  // A binding on q, which the screen keeps for itself, must be listed under the ignored bindings
  // with its reason rather than taking effect.
  bindings.push_back({"q", "limit_buy", 1.0, std::nullopt});
  Grid grid(80, 24);
  draw_help(grid, bind_hotkeys(bindings), kTheme);
  const std::string text = grid.text();
  EXPECT_THAT(text, ::testing::HasSubstr("!                 limit_buy 1"));
  EXPECT_THAT(text, ::testing::HasSubstr("Alt+1             limit_sell 1 offset 0.05"));
  EXPECT_THAT(text, ::testing::HasSubstr("C                 close_half"));
  EXPECT_THAT(text, ::testing::HasSubstr("Ignored bindings:"));
  EXPECT_THAT(text, ::testing::HasSubstr("\"q\" (limit_buy): the screen uses q itself"));
}

}  // namespace
}  // namespace halcyx::tui
