/*
 * Drives TradeScreen through its public calls. on_step takes a SessionView and returns the
 * requests the screen wants issued, on_key turns one Key into requests, on_result feeds an issued
 * request's outcome back by its id, and render draws into a Grid. The screen starts SAFE, so order
 * hotkeys do nothing until armed. On a live account, or for risky actions, it first asks on the
 * message line and acts only on a confirming answer, checking the session again at that moment.
 * Messages also go to a log drained by take_log_lines, each line stamped with the view's time.
 */
#include "trade_screen.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "orders/order_text.hpp"
#include "screen_fixture.hpp"

namespace halcyx::tui {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::kNow;
using testing::ScreenFixture;
using namespace std::chrono_literals;

// Builds a Config from the given hotkeys and optional risk settings; by default it uses the stock
// bindings and no risk section.
Config config_with(std::vector<HotkeyBinding> hotkeys = default_hotkeys(),
                   std::optional<RiskConfig> risk = std::nullopt) {
  Config config;
  config.hotkeys = std::move(hotkeys);
  config.risk = risk;
  return config;
}

// The request the keys issued, when it was exactly one of type T.
template <class T>
std::optional<T> only(const std::vector<IssuedRequest>& issued) {
  EXPECT_EQ(issued.size(), 1u);
  if (issued.size() != 1) return std::nullopt;
  if (const T* request = std::get_if<T>(&issued.front().request)) return *request;
  return std::nullopt;
}

// Tests adjust fx and then call start(). press and command pass a fresh fx.view() every time, so a
// change to fx takes effect with the next key.
class TradeScreenTest : public ::testing::Test {
 protected:
  ScreenFixture fx{true};
  std::unique_ptr<TradeScreen> screen;

  void start(Config config = config_with(), std::vector<std::string> symbols = {"AAPL"}) {
    // The first on_step runs at once and its requests, such as watch and select for the starting
    // symbols, are dropped, so each test begins from a settled screen.
    screen = std::make_unique<TradeScreen>(config, std::move(symbols), false);
    (void)screen->on_step(fx.view());
  }
  std::vector<IssuedRequest> press(const Key& key) { return screen->on_key(key, fx.view()); }
  std::vector<IssuedRequest> press(char32_t c) { return press(Key::character(c)); }
  // Types `line` after `:` (or into an open line) and presses Enter.
  std::vector<IssuedRequest> command(std::string_view line, bool open = true) {
    if (open) {
      // Opening the command line and typing must never issue anything; only Enter may.
      EXPECT_TRUE(press(U':').empty());
    }
    for (char c : line) EXPECT_TRUE(press(static_cast<char32_t>(c)).empty());
    return press(Key::of(KeyCode::enter));
  }
  [[nodiscard]] std::string message() const {
    // Empty when no message is showing.
    return screen->message() ? screen->message()->text : std::string();
  }
};

// The order expected from the buy hotkey at the fixture's AAPL ask: one share, limit, day, on
// U123.
const OrderRequest kBuyAtAsk{.symbol = "AAPL",
                             .side = OrderSide::buy,
                             .quantity = 1,
                             .type = OrderType::limit,
                             .limit_price = 190.55,
                             .time_in_force = TimeInForce::day,
                             .account = "U123"};

// Until the screen is armed, each order hotkey issues nothing and only repeats the hint, including
// the close key C.
TEST_F(TradeScreenTest, StartsSafeAndOrderKeysOnlySaySo) {
  start();
  EXPECT_FALSE(screen->armed());
  for (const Key& key : {Key::character(U'!'), Key::alt_of(U'1'), Key::character(U'C')}) {
    EXPECT_TRUE(press(key).empty());
    EXPECT_EQ(message(), "SAFE: press A (or :arm) to arm order keys");
  }
}

// On a paper account with default confirmation, the hotkey sends at once. Expected orders differ
// from kBuyAtAsk only in side, quantity and price, so symbol, account, order type and time in
// force come from the selected symbol, the current account and the binding.
TEST_F(TradeScreenTest, ArmedOnPaperTheHotkeySendsTheLimitAtOnce) {
  start();
  EXPECT_TRUE(press(U'A').empty());
  EXPECT_TRUE(screen->armed());
  const struct {
    Key key;
    OrderSide side;
    double quantity;
    double price;
  } cases[] = {
      {Key::character(U'!'), OrderSide::buy, 1, 190.55},  // Shift+!: at the ask
      {Key::character(U'@'), OrderSide::buy, 2, 190.55},
      {Key::alt_of(U'1'), OrderSide::sell, 1, 190.45},  // at the bid less 0.05
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(key_name(c.key));
    const auto submit = only<request::SubmitOrder>(press(c.key));
    ASSERT_TRUE(submit);
    OrderRequest expected = kBuyAtAsk;
    expected.side = c.side;
    expected.quantity = c.quantity;
    expected.limit_price = c.price;
    EXPECT_EQ(submit->order, expected);
  }
  // The message shows the last order sent; the log holds the same text prefixed with the view's
  // time.
  EXPECT_EQ(message(), "sent SELL 1 AAPL LIMIT 190.45 DAY on account U123");
  EXPECT_THAT(screen->take_log_lines().back(),
              "2026-12-13 14:05:00 sent SELL 1 AAPL LIMIT 190.45 DAY on account U123");
  // take_log_lines drains the log, so a second call right after returns nothing.
  EXPECT_TRUE(screen->take_log_lines().empty());
}

// On a live account the hotkey only asks. Y confirms, and lowercase y does so in the other tests,
// while any other answer discards the order. quit() staying false after q shows the answer is
// consumed by the question rather than handled as the quit key.
TEST_F(TradeScreenTest, LiveAccountAsksAndOnlyYConfirms) {
  fx = ScreenFixture(false);
  start();
  press(U'A');
  for (char32_t answer : {U'n', U'q', U'Y'}) {
    EXPECT_TRUE(press(U'!').empty());
    EXPECT_EQ(message(), "Send BUY 1 AAPL LIMIT 190.55 DAY on account U123? [y/N]");
    const auto issued = press(answer);
    if (answer == U'Y') {
      const auto submit = only<request::SubmitOrder>(issued);
      ASSERT_TRUE(submit);
      EXPECT_EQ(submit->order, kBuyAtAsk);
    } else {
      EXPECT_TRUE(issued.empty());
      EXPECT_EQ(message(), "not confirmed: nothing sent");
      EXPECT_FALSE(screen->quit());  // the answer is not also a key
    }
  }
}

// The question stays on the message line whatever arrives meanwhile, and the answer is checked
// against the session as it is then.
TEST_F(TradeScreenTest, AConfirmedOrderIsCheckedAgainWhenTheAnswerComes) {
  fx = ScreenFixture(false);
  start();
  press(U'A');
  EXPECT_TRUE(press(U'!').empty());
  SessionView view = fx.view();
  // A rejection for another symbol arrives while the question is pending; the render below shows
  // it has not replaced the question.
  view.rejections = {{.code = "R1", .symbol = "MSFT", .reason = "no funds"}};
  (void)screen->on_step(view);
  Grid grid(80, 24);
  screen->render(grid, fx.view());
  // Row 23 is the last of 24 and holds the message line, prefixed with the view's time.
  EXPECT_EQ(grid.row_text(23), "14:05:00 Send BUY 1 AAPL LIMIT 190.55 DAY on account U123? [y/N]");
  // The link goes down after the question was asked, so the confirmed order is refused when it is
  // checked again.
  fx.state.link = event::LinkState{.status = event::LinkStatus::reconnecting, .attempt = 1};
  EXPECT_TRUE(press(U'y').empty());
  EXPECT_EQ(message(), "refused: the link to the broker is not up");
}

// Each case arms a fresh paper fixture, breaks one precondition, then presses a key; the order is
// refused with an error-role message and nothing is issued. A quote 31 s old at kNow is refused,
// while the fixture's 1 s old quote is accepted. The risk case sends 2 against a limit of 1.
TEST_F(TradeScreenTest, OrderKeysRefusedWhileTheLinkIsDownOrTheQuoteStale) {
  const struct {
    std::string_view name;
    std::function<void(ScreenFixture&)> change;
    std::optional<RiskConfig> risk;
    Key key;
    std::string text;
  } cases[] = {
      {"stale quote", [](ScreenFixture& f) { f.quote("AAPL", 190.5, 190.55, 190.5, kNow - 31s); },
       std::nullopt, Key::character(U'!'), "refused: quote for AAPL is 31 s old"},
      {"link down",
       [](ScreenFixture& f) {
         f.state.link = event::LinkState{.status = event::LinkStatus::reconnecting, .attempt = 1};
       },
       std::nullopt, Key::character(U'C'), "refused: the link to the broker is not up"},
      {"interrupted feed",
       [](ScreenFixture& f) {
         f.market.apply(event::MarketDataFeed{.interrupted = true, .symbols = {"AAPL"}}, kNow);
       },
       std::nullopt, Key::alt_of(U'1'), "refused: market data for AAPL is interrupted"},
      {"risk limit", [](ScreenFixture&) {}, RiskConfig{.max_order_quantity = 1.0},
       Key::character(U'@'), "refused: order quantity 2 exceeds max_order_quantity 1"},
      {"no position to close", [](ScreenFixture& f) { f.state.positions.clear(); }, std::nullopt,
       Key::character(U'X'), "refused: no position in AAPL"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // fx is reassigned in place, so the screen built by start() sees only this case's state.
    fx = ScreenFixture(true);
    start(config_with(default_hotkeys(), c.risk));
    press(U'A');
    // Applied after start and arming, so the screen sees the broken session only through the view
    // passed with this key.
    c.change(fx);
    EXPECT_TRUE(press(c.key).empty());
    EXPECT_EQ(message(), c.text);
    EXPECT_EQ(screen->message()->role, Role::error);
  }
}

// Closing asks even on a paper account unless confirm is never. C closes half of the 10-share
// position, so 5 are sold; the typed close takes all 10.
TEST_F(TradeScreenTest, ClosingAlwaysAsksUnlessConfirmIsNever) {
  for (const ConfirmPolicy policy : {ConfirmPolicy::live, ConfirmPolicy::never}) {
    SCOPED_TRACE(static_cast<int>(policy));
    start(config_with(default_hotkeys(), RiskConfig{.confirm = policy}));
    press(U'A');
    auto issued = press(U'C');  // close_half, on a paper account
    if (policy == ConfirmPolicy::live) {
      EXPECT_TRUE(issued.empty());
      EXPECT_EQ(message(), "Close 5 AAPL (SELL MARKET) on account U123? [y/N]");
      issued = press(U'y');
    }
    const auto close = only<request::ClosePosition>(issued);
    ASSERT_TRUE(close);
    EXPECT_EQ(close->account, "U123");
    EXPECT_EQ(close->symbol, "AAPL");
    EXPECT_TRUE(close->half);
  }
  // Default config again, so the typed close runs under default confirmation and still asks.
  start();
  EXPECT_TRUE(command("close aapl").empty());  // the command line asks too
  EXPECT_EQ(message(), "Close 10 AAPL (SELL MARKET) on account U123? [y/N]");
}

// Cancel-all needs the exact word yes typed on the command line. y, YES and extra words all
// refuse, and confirm never does not skip the question. The count of 2 covers the fixture's MSFT
// order and the added AAPL order.
TEST_F(TradeScreenTest, CancelAllNeedsTheTypedWordYesWhateverTheConfirmSetting) {
  fx.state.orders.push_back(Order{.account = "U123", .orderId = "880002", .instrument = "AAPL"});
  for (const ConfirmPolicy policy : {ConfirmPolicy::live, ConfirmPolicy::never}) {
    SCOPED_TRACE(static_cast<int>(policy));
    start(config_with(default_hotkeys(), RiskConfig{.confirm = policy}));
    for (std::string_view answer : {"y", "YES", "yes please", "yes"}) {
      EXPECT_TRUE(command("cancel all").empty());
      Grid grid(120, 40);
      screen->render(grid, fx.view());
      // The question takes the bottom row, 39 of a 40-row grid.
      EXPECT_EQ(grid.row_text(39), "Cancel 2 working orders on account U123? Type yes to confirm:");
      // open=false types into the line the question left open instead of pressing ':' first.
      const auto issued = command(answer, false);
      if (answer != "yes") {
        EXPECT_TRUE(issued.empty()) << answer;
        EXPECT_EQ(message(), "not confirmed: nothing sent");
        continue;
      }
      // One cancel is issued per order, in the order the orders are held.
      ASSERT_EQ(issued.size(), 2u);
      const auto& first = std::get<request::CancelOrder>(issued[0].request);
      const auto& second = std::get<request::CancelOrder>(issued[1].request);
      EXPECT_EQ(first.account, "U123");
      EXPECT_EQ(first.order_id, "880001");
      EXPECT_EQ(second.order_id, "880002");
    }
  }
}

// With custom bindings, cancel_last takes the selected symbol's newest order, 880003, and sends at
// once on paper. cancel_all_symbol always asks and sends one cancel per AAPL order, leaving the
// MSFT one alone.
TEST_F(TradeScreenTest, CancelKeysActOnTheSelectedSymbolsOrders) {
  fx.state.orders.push_back(Order{.account = "U123", .orderId = "880002", .instrument = "AAPL"});
  fx.state.orders.push_back(Order{.account = "U123", .orderId = "880003", .instrument = "AAPL"});
  start(config_with({{"F5", "cancel_last", std::nullopt, std::nullopt},
                     {"F6", "cancel_all_symbol", std::nullopt, std::nullopt}}));
  press(U'A');
  // The newest order of AAPL, at once on a paper account.
  const auto cancel = only<request::CancelOrder>(press(Key::f(5)));
  ASSERT_TRUE(cancel);
  EXPECT_EQ(cancel->order_id, "880003");
  // All of AAPL's orders, always asked.
  EXPECT_TRUE(press(Key::f(6)).empty());
  EXPECT_EQ(message(), "Cancel 2 working orders of AAPL on account U123? [y/N]");
  EXPECT_EQ(press(U'y').size(), 2u);
}

// Typed orders go through without arming. A limit on paper is sent at once, and a missing price is
// shown as the parse error. On a live fixture the same kind of command asks first. An unknown
// cancel id is refused before any question, and a known one is described from its order.
TEST_F(TradeScreenTest, CommandLineOrdersWorkWhileSafeWithTheirConfirmation) {
  start();
  const auto submit = only<request::SubmitOrder>(command("buy msft 2 @400 gtc"));
  ASSERT_TRUE(submit);
  EXPECT_EQ(submit->order, (OrderRequest{.symbol = "MSFT",
                                         .side = OrderSide::buy,
                                         .quantity = 2,
                                         .type = OrderType::limit,
                                         .limit_price = 400.0,
                                         .time_in_force = TimeInForce::gtc,
                                         .account = "U123"}));
  EXPECT_TRUE(command("sell AAPL 1").empty());
  EXPECT_EQ(message(), "price needed: @PRICE or mkt");
  // The screen is not restarted; switching fx to a live account takes effect with the next view.
  fx = ScreenFixture(false);
  EXPECT_TRUE(command("sell AAPL 1 mkt").empty());
  EXPECT_EQ(message(), "Send SELL 1 AAPL MARKET DAY on account U123? [y/N]");
  EXPECT_TRUE(only<request::SubmitOrder>(press(U'y')));
  EXPECT_TRUE(command("cancel 999").empty());
  EXPECT_EQ(message(), "refused: no working order 999");
  EXPECT_TRUE(command("cancel 880001").empty());
  EXPECT_EQ(message(), "Cancel order 880001 (BUY 5 MSFT) on account U123? [y/N]");
  const auto cancel = only<request::CancelOrder>(press(U'y'));
  ASSERT_TRUE(cancel);
  EXPECT_EQ(cancel->order_id, "880001");
}

// Arming and disarming work from both keys and commands. A single Esc leaves the screen armed and
// a second disarms it. :account issues SwitchAccount, and q issues Quit and sets quit().
TEST_F(TradeScreenTest, ArmDisarmAccountAndQuitFromKeysAndCommands) {
  start();
  command("arm");
  EXPECT_TRUE(screen->armed());
  command("disarm");
  EXPECT_FALSE(screen->armed());
  press(U'A');
  press(Key::of(KeyCode::escape));
  EXPECT_TRUE(screen->armed());  // one Esc is not enough
  press(Key::of(KeyCode::escape));
  EXPECT_FALSE(screen->armed());
  const auto account = only<request::SwitchAccount>(command("account U456"));
  ASSERT_TRUE(account);
  EXPECT_EQ(account->account, "U456");
  EXPECT_FALSE(screen->quit());
  EXPECT_TRUE(only<request::Quit>(press(U'q')));
  EXPECT_TRUE(screen->quit());
}

// A repeated given symbol is kept once, position symbols not already given are appended, and the
// first given symbol is selected. These requests come only from the first on_step; a second one
// issues nothing.
TEST_F(TradeScreenTest, WatchlistTakesTheGivenAndThePositionsSymbolsAndSelectsTheFirst) {
  screen =
      std::make_unique<TradeScreen>(config_with(), std::vector<std::string>{"MSFT", "MSFT"}, false);
  const auto issued = screen->on_step(fx.view());
  std::vector<std::string> seen;
  for (const auto& r : issued) {
    if (const auto* w = std::get_if<request::WatchSymbol>(&r.request))
      seen.push_back("watch " + w->symbol);
    if (const auto* s = std::get_if<request::SelectSymbol>(&r.request))
      seen.push_back("select " + s->symbol);
  }
  EXPECT_THAT(seen, ElementsAre("watch MSFT", "watch AAPL", "select MSFT"));
  EXPECT_TRUE(screen->on_step(fx.view()).empty());
  EXPECT_THAT(screen->watchlist(), ElementsAre("MSFT", "AAPL"));
  // Enter on a position shows its symbol.
  for (int i = 0; i < 3; ++i) press(Key::of(KeyCode::tab));
  const auto select = only<request::SelectSymbol>(press(Key::of(KeyCode::enter)));
  ASSERT_TRUE(select);
  EXPECT_EQ(select->symbol, "AAPL");
  // :unwatch unsubscribes; :watch subscribes.
  EXPECT_TRUE(only<request::UnwatchSymbol>(command("unwatch msft")));
  EXPECT_TRUE(only<request::WatchSymbol>(command("watch TSLA")));
  EXPECT_THAT(screen->watchlist(), ElementsAre("AAPL", "TSLA"));
}

// on_result matches a result to its request by the id it was issued with and reports it against
// that order's text. An error with cause unknown_outcome is reported as outcome unknown. Arming is
// logged too, which makes six lines.
TEST_F(TradeScreenTest, RejectionsAndResultsReachTheMessageLineAndTheLog) {
  start();
  press(U'A');
  const auto issued = press(U'!');
  ASSERT_EQ(issued.size(), 1u);
  screen->on_result({.id = issued[0].id, .ack = OrderAck{"accepted", "9"}}, fx.view());
  EXPECT_EQ(message(), "BUY 1 AAPL LIMIT 190.55 DAY on account U123: accepted (order 9)");
  const auto again = press(U'!');
  screen->on_result(
      {.id = again[0].id, .error = Error::io("time-out").with_cause(Error::Cause::unknown_outcome)},
      fx.view());
  EXPECT_THAT(message(), HasSubstr("failed: "));
  EXPECT_THAT(message(), HasSubstr("outcome unknown"));
  SessionView view = fx.view();
  view.rejections = {{.code = "R1", .symbol = "AAPL", .reason = "insufficient funds"}};
  (void)screen->on_step(view);
  EXPECT_EQ(message(), "rejected AAPL: insufficient funds");
  EXPECT_EQ(screen->message()->role, Role::error);
  const auto log = screen->take_log_lines();
  ASSERT_EQ(log.size(), 6u);  // armed, sent, accepted, sent, failed, rejected
  EXPECT_EQ(log[2],
            "2026-12-13 14:05:00 BUY 1 AAPL LIMIT 190.55 DAY on account U123: accepted (order 9)");
  EXPECT_EQ(log[5], "2026-12-13 14:05:00 rejected AAPL: insufficient funds");
}

// An unknown theme and two unusable bindings each produce a warning. The message line shows the
// first with a count of the rest, the log lists all three, and the valid bindings still work.
TEST_F(TradeScreenTest, BadBindingsAreWarnedOnce) {
  auto bindings = default_hotkeys();
  bindings.push_back({"Ctrl+1", "limit_buy", 1.0, std::nullopt});
  bindings.push_back({"j", "close_half", std::nullopt, std::nullopt});
  Config config = config_with(bindings);
  config.theme = "neon";
  start(config);
  (void)screen->on_step(fx.view());
  EXPECT_EQ(message(), "unknown theme \"neon\", using \"dark\" (and 2 more: press ? for all)");
  EXPECT_THAT(
      screen->take_log_lines(),
      ElementsAre(HasSubstr("unknown theme"), HasSubstr("hotkey \"Ctrl+1\" (limit_buy) ignored"),
                  HasSubstr("hotkey \"j\" (close_half) ignored: the screen uses j itself")));
  // The rest work.
  press(U'A');
  EXPECT_TRUE(only<request::SubmitOrder>(press(U'!')));
}

// / opens a search and Enter issues SearchSymbols with the typed text. The suggestions come back
// through on_result under that request's id; Down moves to the second one, and Enter both watches
// and selects it.
TEST_F(TradeScreenTest, SearchAddsTheChosenSuggestionToTheWatchlist) {
  start();
  press(U'/');
  press(U'T');
  press(U'S');
  const auto searched = press(Key::of(KeyCode::enter));
  const auto search = only<request::SearchSymbols>(searched);
  ASSERT_TRUE(search);
  EXPECT_EQ(search->text, "TS");
  screen->on_result({.id = searched[0].id,
                     .suggestions = {SymbolSuggest{.name = "TSM"},
                                     SymbolSuggest{.tickSize = 0.05, .name = "TSLA"}}},
                    fx.view());
  press(Key::of(KeyCode::down));
  const auto issued = press(Key::of(KeyCode::enter));
  ASSERT_EQ(issued.size(), 2u);
  EXPECT_EQ(std::get<request::WatchSymbol>(issued[0].request).symbol, "TSLA");
  EXPECT_EQ(std::get<request::SelectSymbol>(issued[1].request).symbol, "TSLA");
  // The tick the search reported rounds the hotkey's price.
  fx.quote("TSLA", 250.01, 250.03, 250.02, kNow - 1s);
  press(U'A');
  const auto submit = only<request::SubmitOrder>(press(U'!'));
  ASSERT_TRUE(submit);
  EXPECT_EQ(submit->order.limit_price, 250.05);
}

// At the minimum size of 80x24 the whole layout is checked character by character. AAPL's change
// is 190.52 - 189.00 = +1.52, its value is 10 x 190.52 = 1905.20, and its P&L is 1905.20 - 10 x
// 180.00 = +105.20.
TEST_F(TradeScreenTest, RendersTheWholeScreenAndTheSizeMessage) {
  start();
  Grid grid(80, 24);
  screen->render(grid, fx.view());
  EXPECT_EQ(grid.text(), R"( dxtrade  U123 (Main)   PAPER   UP  SAFE  14:05:00
─ Watchlist ────────────────────────────────────│─ Book AAPL ───────────────────
Symbol         Bid       Ask      Last      Chg │ Size       Bid       Ask  Size
AAPL        190.50    190.55    190.52    +1.52 │
                                                │
                                                │
                                                │
                                                │
                                                │
─ Positions ────────────────────────────────────│
Symbol       Qty       Avg      Value       P&L │
AAPL          10    180.00    1905.20   +105.20 │
                                                │
                                                │─ Prints ──────────────────────
                                                │Time          Price     Size
─ Orders ───────────────────────────────────────│
Id       Symbol  Side    Qty     Price Status   │
880001   MSFT    BUY       5    400.50 WORKING  │
                                                │
                                                │
                                                │
                                                │
 Equity 100000.00  Cash 48000.00  Avail 50000.00  P&L 105.50  Margin 1200.00
)");
  // A wider screen shows more columns and the long labels; the `:` line puts the cursor.
  grid.reset(120, 40);
  // ':' then 'q' leaves ":q" open on the bottom row, and cursor() returns column 2, row 39, just
  // after the typed text.
  press(U':');
  press(U'q');
  screen->render(grid, fx.view());
  EXPECT_THAT(grid.row_text(2), HasSubstr("Volume"));
  EXPECT_THAT(grid.row_text(38), HasSubstr("Open P&L 105.50"));
  EXPECT_EQ(grid.row_text(39), ":q");
  EXPECT_EQ(screen->cursor(), (std::pair{2, 39}));
  // One column short of 80 shows the size message in place of the layout.
  grid.reset(79, 24);
  screen->render(grid, fx.view());
  EXPECT_THAT(grid.text(), HasSubstr("Screen too small: 79x24, needs at least 80x24"));
}

}  // namespace
}  // namespace halcyx::tui
