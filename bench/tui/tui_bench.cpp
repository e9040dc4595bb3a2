// The trading screen's pure half: a full frame of a busy 120x40 screen (goal: under 1 ms), the
// row comparison the terminal module uses to copy only what changed, and key decoding.
#include <chrono>
#include <string>

#include <fmt/format.h>

#include <benchmark/benchmark.h>

#include "keys.hpp"
#include "market/market_data.hpp"
#include "trade_screen.hpp"

namespace {

using namespace halcyx;
using namespace halcyx::tui;
using namespace std::chrono_literals;

// A fixed instant 20,800 days and 14 hours past the clock's epoch. Every quote, book and print
// below is stamped relative to it, and the view reports it as now, so which rows count as stale
// does not depend on when the benchmark runs.
const GuardClock::time_point kNow = GuardClock::time_point{} + 20'800 * 24h + 14h;

// 30 watched symbols with quotes, a full book and 200 prints for the selected one, 20
// positions and 30 working orders.
struct BusySession {
  AppState state;
  MarketDataStore market;
  std::vector<std::string> symbols;

  // Builds the session once; each benchmark constructs its own copy outside the timed loop, so
  // only rendering or comparing is measured.
  BusySession() {
    Account account{.id = "U123", .accountCode = "Main", .paperMoney = false};
    // The later positions, orders and metrics events all name account "U123", which this event
    // introduces first.
    state.apply(event::Accounts{{account}, account});
    std::vector<Position> positions;
    std::vector<Order> orders;
    for (int i = 0; i < 30; ++i) {
      // Zero-padded to two digits, so i = 7 gives "SYM07" and the thirty names run SYM00 to SYM29.
      const std::string symbol = fmt::format("SYM{:02}", i);
      symbols.push_back(symbol);
      const double base = 100.0 + i;
      // Every third quote is old, so stale rows are drawn too.
      market.apply(event::PriceUpdate{PriceQuote{.bid = base,
                                                 .ask = base + 0.02,
                                                 .last = base + 0.01,
                                                 .volume = 100000 + i,
                                                 .symbol = symbol,
                                                 .prevClose = base - 1}},
                   i % 3 == 0 ? kNow - 40s : kNow - 1s);
      // Only SYM00 to SYM19 get positions, with quantities 10 to 200 in steps of 10.
      if (i < 20) {
        positions.push_back(
            Position{.quantity = 10.0 * (i + 1), .costBasis = base - 2, .symbol = symbol});
      }
      // Order ids run from "880000" to "880029", one working buy per symbol.
      orders.push_back(Order{.orderId = fmt::format("88{:04}", i),
                             .type = "LIMIT",
                             .instrument = symbol,
                             .status = "WORKING",
                             .side = "BUY",
                             .quantity = 5.0,
                             .limitPrice = base - 1,
                             .filledQuantity = 0.0});
    }
    state.apply(event::Positions{"U123", positions});
    state.apply(event::Orders{"U123", orders});
    state.apply(event::AccountMetrics{AccountMetrics{.availableFunds = 50000.0,
                                                     .openPl = 105.5,
                                                     .equity = 100000.0,
                                                     .initialMargin = 1200.0,
                                                     .cashWithoutLoan = 48000.0},
                                      "U123"});
    state.apply(event::LinkState{});
    event::DepthUpdate depth{.symbol = "SYM01"};
    // Ten levels per side: bids step down from 101.00 to 100.91 and asks step up from 101.02 to
    // 101.11, so the top of the book is 101.00 by 101.02.
    for (int i = 0; i < 10; ++i) {
      depth.bids.push_back({101.0 - i * 0.01, 100 + i, {}});
      depth.asks.push_back({101.02 + i * 0.01, 200 + i, {}});
    }
    market.apply(depth, kNow - 1s);
    // The prints are 100 ms apart and cycle through five prices, 101.00 to 101.04.
    for (int i = 0; i < 200; ++i) {
      market.apply(event::TimeAndSale{.symbol = "SYM01",
                                      .time = 1'700'000'000'000 + i * 100,
                                      .price = 101.0 + (i % 5) * 0.01,
                                      .size = 100},
                   kNow - 1s);
    }
  }

  // The view holds pointers into this session, so the session must outlive every view taken from
  // it.
  [[nodiscard]] SessionView view() const {
    return SessionView{
        .state = &state, .market = &market, .broker = "ibkr", .now = kNow, .last_event = kNow - 1s};
  }
};

void BM_RenderFullFrame120x40(benchmark::State& st) {
  BusySession session;
  Config config;
  config.hotkeys = default_hotkeys();
  TradeScreen screen(config, session.symbols, false);
  const SessionView view = session.view();
  (void)screen.on_step(view);
  (void)screen.on_key(Key::character(U'j'), view);
  (void)screen.on_key(Key::of(KeyCode::enter), view);  // SYM01: the full book and prints
  // One grid is reused, so each iteration draws over the previous frame instead of allocating a
  // new one.
  Grid grid(120, 40);
  for (auto _ : st) {
    screen.render(grid, view);
    benchmark::DoNotOptimize(grid);
  }
}
BENCHMARK(BM_RenderFullFrame120x40)->Unit(benchmark::kMicrosecond);

// What the terminal module pays to find the changed rows of a frame.
void BM_ChangedRows120x40(benchmark::State& st) {
  BusySession session;
  // A default config is enough here because no keys are pressed.
  TradeScreen screen(Config{}, session.symbols, false);
  Grid previous(120, 40);
  Grid next(120, 40);
  // Two renders of the same view give matching grids; the single cell written next makes at most
  // one row differ.
  screen.render(previous, session.view());
  screen.render(next, session.view());
  next.put(10, 20, "x", {});
  for (auto _ : st) {
    int changed = 0;
    // Compares every row, including the unchanged ones, which is the cost of a frame where almost
    // nothing moved.
    for (int y = 0; y < next.height(); ++y) changed += next.row_equal(previous, y) ? 0 : 1;
    benchmark::DoNotOptimize(changed);
  }
}
BENCHMARK(BM_ChangedRows120x40)->Unit(benchmark::kNanosecond);

// Typing and navigating: characters, arrows, F-keys, Alt chords.
void BM_DecodeKeys(benchmark::State& st) {
  std::string input;
  // The literal is split before "1!" so that the hex escape \x1b does not swallow the digit 1.
  for (int i = 0; i < 100; ++i)
    input +=
        "buy AAPL 10 @190.55\r\x1b[A\x1b[B\x1bOP\x1b[15~\x1b"
        "1!";
  std::size_t keys = 0;
  for (auto _ : st) {
    std::string_view rest = input;
    while (!rest.empty()) {
      const Decoded d = decode(rest, true);
      // When nothing is consumed, the rest of the input is dropped so that the loop cannot spin
      // forever on bytes it cannot decode.
      rest.remove_prefix(d.used == 0 ? rest.size() : d.used);
      ++keys;
    }
  }
  // Bytes are counted as the whole input once per iteration; the item count is the number of
  // decode calls made.
  st.SetBytesProcessed(static_cast<std::int64_t>(st.iterations() * input.size()));
  st.SetItemsProcessed(static_cast<std::int64_t>(keys));
}
BENCHMARK(BM_DecodeKeys);

}  // namespace

BENCHMARK_MAIN();
