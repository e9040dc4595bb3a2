/*
 * Checks how chord text such as "Shift+!" or "Ctrl+B" becomes the Key a terminal actually sends.
 * It also checks how bind_hotkeys splits a binding list into active hotkeys, found by Key, and
 * ignored ones, each with a warning. Finally it checks how hotkey_order turns a limit binding plus
 * the current bid or ask, an optional tick and an account into a day limit order. Failures are
 * Errors whose cause is config, guard or invalid, depending on what was missing or wrong.
 */
#include "chords.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace halcyx::tui {
namespace {

using ::testing::HasSubstr;

TEST(Chords, EveryFormParsesToTheKeyTheTerminalSends) {
  const struct {
    std::string_view text;
    Key key;
  } cases[] = {
      {"Shift+!", Key::character(U'!')},  // the terminal reports no Shift
      {"Shift+C", Key::character(U'C')},
      {"Shift+c", Key::character(U'C')},
      {"shift+@", Key::character(U'@')},
      {"Alt+1", Key::alt_of(U'1')},
      {"ALT+x", Key::alt_of(U'x')},  // Alt keeps the case
      {"Alt+X", Key::alt_of(U'X')},
      {"Alt++", Key::alt_of(U'+')},
      {"Ctrl+b", Key::ctrl_letter('b')},
      {"Ctrl+B", Key::ctrl_letter('b')},
      {"Ctrl+I", Key::of(KeyCode::tab)},  // the same byte as Tab
      {"Ctrl+M", Key::of(KeyCode::enter)},
      {"F1", Key::f(1)},
      {"F12", Key::f(12)},
      {"x", Key::character(U'x')},
      {"F", Key::character(U'F')},
      {"+", Key::character(U'+')},
      {"é", Key::character(U'é')},
      {"Enter", Key::of(KeyCode::enter)},
      {"Shift+Tab", Key::of(KeyCode::back_tab)},
      {"pgdn", Key::of(KeyCode::page_down)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto key = parse_chord(c.text);
    ASSERT_TRUE(key.has_value()) << key.error().display();
    EXPECT_EQ(*key, c.key);
  }
}

// Each refusal has cause config, and its detail contains the reason; other text may surround it.
TEST(Chords, InvalidChordsAreRefusedWithWhy) {
  const struct {
    std::string_view text;
    std::string_view why;
  } cases[] = {
      {"", "no key"},
      {"Shift+", "Shift goes with one character"},
      {"Alt+ab", "Alt goes with one character"},
      {"Ctrl+1", "Ctrl goes with a letter"},
      {"Ctrl+é", "Ctrl goes with a letter"},
      {"F0", "function keys are F1 to F12"},
      {"F13", "function keys are F1 to F12"},
      {"Hyper+x", "unknown modifier \"Hyper\""},
      {"ab", "not a key"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto key = parse_chord(c.text);
    ASSERT_FALSE(key.has_value());
    EXPECT_THAT(key.error().detail(), HasSubstr(c.why));
    EXPECT_EQ(key.error().cause(), Error::Cause::config);
  }
}

// In the defaults, '!' is limit_buy and Alt+1 is limit_sell. A plain '1' is bound to nothing, so
// find returns nullptr.
TEST(Hotkeys, TheDefaultBindingsAreAllActive) {
  const Hotkeys hotkeys = bind_hotkeys(default_hotkeys());
  EXPECT_TRUE(hotkeys.ignored.empty());
  EXPECT_EQ(hotkeys.active.size(), default_hotkeys().size());
  const ActiveHotkey* buy = hotkeys.find(Key::character(U'!'));
  ASSERT_NE(buy, nullptr);
  EXPECT_EQ(buy->action, HotkeyAction::limit_buy);
  EXPECT_EQ(hotkeys.find(Key::alt_of(U'1'))->action, HotkeyAction::limit_sell);
  EXPECT_EQ(hotkeys.find(Key::character(U'1')), nullptr);
}

// Bindings are checked in order. A repeated chord is judged by the parsed key, so "!" repeats
// "Shift+!", and the first binding wins. The first F5 is dropped for its unknown action, so the
// later F5 is not a repeat and becomes the second active hotkey. q, A, Up and Enter (from Ctrl+J)
// belong to the screen. Warnings keep the order of the bindings.
TEST(Hotkeys, BadBindingsAreIgnoredEachWithItsReasonAndTheRestWork) {
  const std::vector<HotkeyBinding> bindings = {
      {"Shift+!", "limit_buy", 1.0, std::nullopt},
      {"Ctrl+1", "limit_buy", 1.0, std::nullopt},
      {"F5", "fly", std::nullopt, std::nullopt},
      {"!", "limit_sell", 1.0, std::nullopt},  // the chord of Shift+!
      {"q", "close_position", std::nullopt, std::nullopt},
      {"Shift+a", "close_half", std::nullopt, std::nullopt},  // A arms
      {"Up", "close_half", std::nullopt, std::nullopt},
      {"Ctrl+J", "close_half", std::nullopt, std::nullopt},  // Enter
      {"F5", "cancel_all_symbol", std::nullopt, std::nullopt},
  };
  const Hotkeys hotkeys = bind_hotkeys(bindings);
  ASSERT_EQ(hotkeys.active.size(), 2u);
  EXPECT_EQ(hotkeys.active[0].binding.key, "Shift+!");
  EXPECT_EQ(hotkeys.active[1].action, HotkeyAction::cancel_all_symbol);
  std::vector<std::string> warnings;
  for (const auto& ignored : hotkeys.ignored) warnings.push_back(ignored.warning());
  EXPECT_THAT(warnings,
              ::testing::ElementsAre(
                  "hotkey \"Ctrl+1\" (limit_buy) ignored: \"Ctrl+1\": Ctrl goes with a letter",
                  "hotkey \"F5\" (fly) ignored: unknown action \"fly\"",
                  "hotkey \"!\" (limit_sell) ignored: repeats the chord of \"Shift+!\"",
                  "hotkey \"q\" (close_position) ignored: the screen uses q itself",
                  "hotkey \"Shift+a\" (close_half) ignored: the screen uses A itself",
                  "hotkey \"Up\" (close_half) ignored: the screen uses Up itself",
                  "hotkey \"Ctrl+J\" (close_half) ignored: the screen uses Enter itself"));
}

QuoteView quote(std::optional<double> bid, std::optional<double> ask) {
  return QuoteView{.bid = bid, .ask = ask};
}

TEST(HotkeyOrder, LimitAtTheQuoteWithOffsetRoundedToTheTick) {
  const struct {
    std::string_view name;
    HotkeyBinding binding;
    std::optional<double> tick;
    OrderSide side;
    double price;
  } cases[] = {
      {"buy at ask",
       {"Shift+!", "limit_buy", 1.0, std::nullopt},
       std::nullopt,
       OrderSide::buy,
       190.55},
      {"buy at ask + offset", {"Shift+!", "limit_buy", 2.0, 0.1}, 0.01, OrderSide::buy, 190.65},
      {"sell at bid - offset", {"Alt+1", "limit_sell", 1.0, 0.05}, 0.01, OrderSide::sell, 190.45},
      {"rounded to the nearest tick", {"x", "limit_buy", 1.0, 0.004}, 0.01, OrderSide::buy, 190.55},
      {"a quarter tick", {"x", "limit_sell", 1.0, 0.2}, 0.25, OrderSide::sell, 190.25},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto order = hotkey_order(c.binding, "AAPL", quote(190.50, 190.55), c.tick, "U123");
    ASSERT_TRUE(order.has_value()) << order.error().display();
    EXPECT_EQ(*order, (OrderRequest{.symbol = "AAPL",
                                    .side = c.side,
                                    .quantity = *c.binding.quantity,
                                    .type = OrderType::limit,
                                    .limit_price = c.price,
                                    .time_in_force = TimeInForce::day,
                                    .account = "U123"}));
  }
}

// Tick is absent in every case. A missing quantity is a config error, and a missing side of the
// quote, or no quote at all, is a guard error. A sell offset of 5 from a bid of 1.0 gives −4,
// which is invalid, as is an action that sends no limit order.
TEST(HotkeyOrder, RefusesWithoutWhatTheOrderNeeds) {
  const struct {
    std::string_view name;
    HotkeyBinding binding;
    std::optional<QuoteView> quote;
    std::string_view text;
    Error::Cause cause;
  } cases[] = {
      {"no quantity",
       {"Shift+!", "limit_buy", std::nullopt, std::nullopt},
       quote(1.0, 2.0),
       "hotkey \"Shift+!\" (limit_buy) has no quantity",
       Error::Cause::config},
      {"no ask",
       {"Shift+!", "limit_buy", 1.0, std::nullopt},
       quote(1.0, std::nullopt),
       "no ask price for AAPL",
       Error::Cause::guard},
      {"no bid",
       {"Alt+1", "limit_sell", 1.0, std::nullopt},
       quote(std::nullopt, 2.0),
       "no bid price for AAPL",
       Error::Cause::guard},
      {"no quote",
       {"Alt+1", "limit_sell", 1.0, std::nullopt},
       std::nullopt,
       "no bid price for AAPL",
       Error::Cause::guard},
      {"offset below zero",
       {"Alt+1", "limit_sell", 1.0, 5.0},
       quote(1.0, 2.0),
       "limit price -4 for AAPL is not above zero",
       Error::Cause::invalid},
      {"not a limit action",
       {"Shift+C", "close_half", std::nullopt, std::nullopt},
       quote(1.0, 2.0),
       "close_half sends no limit order",
       Error::Cause::invalid},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto order = hotkey_order(c.binding, "AAPL", c.quote, std::nullopt, "U123");
    ASSERT_FALSE(order.has_value());
    EXPECT_EQ(order.error().detail(), c.text);
    EXPECT_EQ(order.error().cause(), c.cause);
  }
}

// Results are compared with ==, so they must equal the literal exactly. 0.1 + 0.2 is slightly
// above 0.3 yet gives 0.3. 101.3 / 5 = 20.26 ticks, which rounds to 20, giving 100.
TEST(HotkeyOrder, RoundToTickIsExactToTheTicksDecimals) {
  EXPECT_EQ(round_to_tick(190.5549, 0.01), 190.55);
  EXPECT_EQ(round_to_tick(190.556, 0.01), 190.56);
  EXPECT_EQ(round_to_tick(1.23456, 0.0001), 1.2346);
  EXPECT_EQ(round_to_tick(0.1 + 0.2, 0.1), 0.3);
  EXPECT_EQ(round_to_tick(101.3, 5.0), 100.0);
  EXPECT_EQ(round_to_tick(101.3, 0.0), 101.3);  // no tick: unchanged
}

}  // namespace
}  // namespace halcyx::tui
