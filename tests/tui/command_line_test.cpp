/*
 * Checks parse_command, which turns a typed line into a Command or an Error whose detail is the
 * text shown to the user, and LineEditor, which holds the line being typed with a cursor, a
 * history of submitted lines and Tab completion. The parser cases show that command words and
 * symbols match in any case, symbols come out upper-cased, surrounding spaces are ignored and a
 * missing time in force becomes day. The editor tests feed on_key one Key at a time through a
 * fixture that supplies command_words() and a fixed symbol list, so completion draws on both.
 */
#include "command_line.hpp"

#include <gtest/gtest.h>

namespace halcyx::tui {
namespace {

// A price after @ becomes the limit price, while mkt leaves the price empty (std::nullopt) rather
// than zero. The word ALL after cancel selects CancelAll instead of being read as an order id, and
// half on close sets the flag to true.
TEST(CommandParser, AcceptsEveryCommand) {
  const struct {
    std::string_view line;
    Command command;
  } cases[] = {
      {"buy AAPL 10 @190.55", command::Order{OrderSide::buy, "AAPL", 10, 190.55, TimeInForce::day}},
      {"  BUY aapl 10 @190.55 gtc ",
       command::Order{OrderSide::buy, "AAPL", 10, 190.55, TimeInForce::gtc}},
      {"sell MSFT 2.5 mkt",
       command::Order{OrderSide::sell, "MSFT", 2.5, std::nullopt, TimeInForce::day}},
      {"sell MSFT 1 MKT ioc",
       command::Order{OrderSide::sell, "MSFT", 1, std::nullopt, TimeInForce::ioc}},
      {"cancel 880001", command::Cancel{"880001"}},
      {"cancel ALL", command::CancelAll{}},
      {"close AAPL", command::Close{"AAPL", false}},
      {"close aapl half", command::Close{"AAPL", true}},
      {"watch msft", command::Watch{"MSFT"}},
      {"unwatch MSFT", command::Unwatch{"MSFT"}},
      {"account U456", command::Account{"U456"}},
      {"arm", command::Arm{}},
      {"Disarm", command::Disarm{}},
      {"q", command::Quit{}},
  };
  for (const auto& c : cases) {
    // SCOPED_TRACE attaches the input line to any failure, so a failing case in the loop can be
    // told apart from the others.
    SCOPED_TRACE(c.line);
    const auto parsed = parse_command(c.line);
    // ASSERT rather than EXPECT, because dereferencing parsed on the next line would be invalid
    // when it holds an error; the error detail is printed on failure.
    ASSERT_TRUE(parsed.has_value()) << parsed.error().detail();
    EXPECT_EQ(*parsed, c.command);
  }
}

// Every failure carries Error::Cause::invalid and a detail that either names the bad token or
// shows the usage. A fourth word that is neither @PRICE nor mkt counts as a missing price, not as
// an extra word, while an extra word after the time in force gives the usage text.
TEST(CommandParser, ErrorsSayWhatIsWrong) {
  const struct {
    std::string_view line;
    std::string_view text;
  } cases[] = {
      {"buy AAPL 10", "price needed: @PRICE or mkt"},
      {"buy AAPL 10 190.55", "price needed: @PRICE or mkt"},
      {"buy AAPL", "usage: buy SYMBOL QTY @PRICE|mkt [tif]"},
      {"sell AAPL ten mkt", "quantity must be a number above zero: ten"},
      {"sell AAPL 0 mkt", "quantity must be a number above zero: 0"},
      {"buy AAPL 1 @-3", "price must be a number above zero: @-3"},
      {"buy AAPL 1 @", "price must be a number above zero: @"},
      {"buy AAPL 1 mkt week", "unknown time in force \"week\" (day, gtc, ioc, fok)"},
      {"buy AAPL 1 mkt day now", "usage: buy SYMBOL QTY @PRICE|mkt [tif]"},
      {"cancel", "usage: cancel ID or cancel all"},
      {"close AAPL all", "usage: close SYMBOL [half]"},
      {"watch", "usage: watch SYMBOL"},
      {"account", "usage: account ID"},
      {"arm now", "usage: arm"},
      {"fly AAPL",
       "unknown command \"fly\" (buy, sell, cancel, close, watch, unwatch, account, arm, disarm, "
       "q)"},
      {"   ", "empty command"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    const auto parsed = parse_command(c.line);
    ASSERT_FALSE(parsed.has_value());
    EXPECT_EQ(parsed.error().detail(), c.text);
    EXPECT_EQ(parsed.error().cause(), Error::Cause::invalid);
  }
}

// Fixture: each key goes to on_key along with every command word and the three symbols, so Tab can
// complete either kind.
class LineEditorTest : public ::testing::Test {
 protected:
  LineEditor editor;
  std::vector<std::string> symbols{"AAPL", "AMZN", "MSFT"};

  LineEditor::Outcome press(const Key& key) { return editor.on_key(key, command_words(), symbols); }
  void type(std::string_view text) {
    // Each byte of text becomes one character key, so only ASCII text is typed as intended.
    for (char c : text) press(Key::character(static_cast<char32_t>(c)));
  }
};

// Trace: "Buy AAPL 1 mkt" is 14 long, so end and two lefts put the cursor at 12, just before "kt".
// Backspace then removes the m and leaves the cursor at 11. Ctrl+U deletes everything before the
// cursor, keeping "kt" with the cursor at 0.
TEST_F(LineEditorTest, EditsAtTheCursor) {
  editor.open(":");
  type("buy AAPL 1 mkt");
  press(Key::of(KeyCode::home));
  press(Key::of(KeyCode::del));
  type("B");
  EXPECT_EQ(editor.text(), "Buy AAPL 1 mkt");
  press(Key::of(KeyCode::end));
  press(Key::of(KeyCode::left));
  press(Key::of(KeyCode::left));
  press(Key::of(KeyCode::backspace));
  EXPECT_EQ(editor.text(), "Buy AAPL 1 kt");
  EXPECT_EQ(editor.cursor(), 11u);
  press(Key::ctrl_letter('u'));
  EXPECT_EQ(editor.text(), "kt");
  EXPECT_EQ(editor.cursor(), 0u);
  press(Key::of(KeyCode::backspace));  // nothing before the cursor
  // Escape closes the editor without submitting.
  press(Key::of(KeyCode::escape));
  EXPECT_FALSE(editor.is_open());
}

// A submitted line stays in text() after Enter. The same line submitted twice in a row is stored
// once, so up from the draft reaches "arm", then "watch AAPL", and stops at the oldest entry.
// Going down past the newest entry restores the unsubmitted draft with the cursor at its end.
TEST_F(LineEditorTest, HistoryBrowsesSubmittedLinesAndKeepsTheDraft) {
  for (std::string_view line : {"watch AAPL", "arm", "arm"}) {
    editor.open(":");
    type(line);
    EXPECT_EQ(press(Key::of(KeyCode::enter)), LineEditor::Outcome::submitted);
    EXPECT_EQ(editor.text(), line);
  }
  editor.open(":");
  type("dis");
  press(Key::of(KeyCode::up));
  EXPECT_EQ(editor.text(), "arm");  // the repeat was kept once
  press(Key::of(KeyCode::up));
  EXPECT_EQ(editor.text(), "watch AAPL");
  press(Key::of(KeyCode::up));
  EXPECT_EQ(editor.text(), "watch AAPL");
  press(Key::of(KeyCode::down));
  press(Key::of(KeyCode::down));
  EXPECT_EQ(editor.text(), "dis");
  EXPECT_EQ(editor.cursor(), 3u);
}

// Tab completes the first word from the command words and later words from the symbols,
// upper-casing the symbol. A single match is completed with a trailing space, several matches are
// extended only to their common prefix, and no match leaves the text unchanged.
TEST_F(LineEditorTest, TabCompletesCommandWordsThenSymbols) {
  const struct {
    std::string_view typed;
    std::string_view completed;
  } cases[] = {
      {"wa", "watch "},
      {"c", "c"},  // cancel, close: nothing in common beyond "c"
      {"ca", "cancel "},
      {"un", "unwatch "},
      {"close a", "close A"},  // AAPL, AMZN
      {"close aa", "close AAPL "},
      {"buy ms", "buy MSFT "},
      {"zz", "zz"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.typed);
    // Each case reopens the editor and expects only its own typed text, so open must start from an
    // empty line.
    editor.open(":");
    type(c.typed);
    press(Key::of(KeyCode::tab));
    EXPECT_EQ(editor.text(), c.completed);
  }
}

}  // namespace
}  // namespace halcyx::tui
