/*
 * Checks decode, which reads one key from the front of a buffer of terminal input and reports a
 * Decoded kind (key, need_more or invalid) with the number of bytes used, so a caller can drop
 * those bytes and decode again. Its second argument says the input has paused; only then may a
 * prefix of a longer sequence be settled instead of waiting. key_cases is the shared table of
 * whole byte forms that the first two tests run over, and key_name gives the labels the help
 * shows.
 */
#include "keys.hpp"

#include <gtest/gtest.h>

namespace halcyx::tui {
namespace {

// One table entry: the bytes a terminal sends and the Key they must decode to.
struct KeyCase {
  std::string bytes;
  Key key;
};

// Built once in a function-local static and returned by reference, so both table-driven tests
// share it. Several byte forms map to the same Key, and a modifier parameter inside a sequence is
// accepted but does not appear in the resulting Key.
const std::vector<KeyCase>& key_cases() {
  static const std::vector<KeyCase> cases = {
      {"a", Key::character(U'a')},
      {"!", Key::character(U'!')},
      {"\xc3\xa9", Key::character(U'é')},
      {"\xe2\x82\xac", Key::character(U'€')},
      {"\x02", Key::ctrl_letter('b')},
      {"\x15", Key::ctrl_letter('u')},
      {"\r", Key::of(KeyCode::enter)},
      {"\n", Key::of(KeyCode::enter)},
      {"\t", Key::of(KeyCode::tab)},
      {"\x7f", Key::of(KeyCode::backspace)},
      {"\x08", Key::of(KeyCode::backspace)},
      {"\x1b"
       "1",
       Key::alt_of(U'1')},
      {"\x1b"
       "x",
       Key::alt_of(U'x')},
      {"\x1b\xc3\xa9", Key::alt_of(U'é')},
      {"\x1b[A", Key::of(KeyCode::up)},
      {"\x1b[B", Key::of(KeyCode::down)},
      {"\x1b[C", Key::of(KeyCode::right)},
      {"\x1b[D", Key::of(KeyCode::left)},
      {"\x1bOA", Key::of(KeyCode::up)},
      {"\x1bOD", Key::of(KeyCode::left)},
      {"\x1b[1;5A", Key::of(KeyCode::up)},  // with a modifier
      {"\x1b[H", Key::of(KeyCode::home)},
      {"\x1b[F", Key::of(KeyCode::end)},
      {"\x1bOH", Key::of(KeyCode::home)},
      {"\x1b[1~", Key::of(KeyCode::home)},
      {"\x1b[4~", Key::of(KeyCode::end)},
      {"\x1b[5~", Key::of(KeyCode::page_up)},
      {"\x1b[6~", Key::of(KeyCode::page_down)},
      {"\x1b[3~", Key::of(KeyCode::del)},
      {"\x1b[Z", Key::of(KeyCode::back_tab)},
      {"\x1bOP", Key::f(1)},
      {"\x1bOS", Key::f(4)},
      {"\x1b[11~", Key::f(1)},
      {"\x1b[15~", Key::f(5)},
      {"\x1b[17~", Key::f(6)},
      {"\x1b[21~", Key::f(10)},
      {"\x1b[23~", Key::f(11)},
      {"\x1b[24~", Key::f(12)},
      {"\x1b[15;2~", Key::f(5)},
  };
  return cases;
}

TEST(KeyDecoding, EveryFormDecodesFromItsWholeBytes) {
  for (const auto& c : key_cases()) {
    SCOPED_TRACE(::testing::PrintToString(c.bytes));
    // used must equal the entry's own length exactly, so the appended z is never counted as part
    // of the key.
    const Decoded d = decode(c.bytes + "z", false);  // a following key is left alone
    ASSERT_EQ(d.kind, Decoded::Kind::key);
    EXPECT_EQ(d.key, c.key);
    EXPECT_EQ(d.used, c.bytes.size());
  }
}

// A prefix of a longer key waits for more until the input pauses; then a lone ESC is Esc,
// "ESC [" and "ESC O" are Alt+[ / Alt+O, and a longer unfinished sequence is skipped.
TEST(KeyDecoding, EverySplitPointNeedsMoreUntilTheInputPauses) {
  for (const auto& c : key_cases()) {
    // Every proper prefix is tried, from one byte up to one short of the whole form; without a
    // pause, each must ask for more bytes.
    for (std::size_t n = 1; n < c.bytes.size(); ++n) {
      const std::string prefix = c.bytes.substr(0, n);
      SCOPED_TRACE(::testing::PrintToString(prefix));
      EXPECT_EQ(decode(prefix, false).kind, Decoded::Kind::need_more);
      const Decoded paused = decode(prefix, true);
      if (prefix == "\x1b") {
        EXPECT_EQ(paused.kind, Decoded::Kind::key);
        EXPECT_EQ(paused.key, Key::of(KeyCode::escape));
      } else if (prefix == "\x1b[" || prefix == "\x1bO") {
        EXPECT_EQ(paused.kind, Decoded::Kind::key);
        EXPECT_EQ(paused.key, Key::alt_of(static_cast<char32_t>(prefix[1])));
      } else {
        EXPECT_EQ(paused.kind, Decoded::Kind::invalid);
      }
      // Whether it is settled as a key or skipped as invalid, a paused prefix is consumed whole,
      // so none of it is decoded twice.
      EXPECT_EQ(paused.used, n);
    }
  }
}

// Invalid results still report how many bytes to drop, so the caller can skip them and keep
// decoding. The trailing x in each case must not be consumed.
TEST(KeyDecoding, InvalidInputIsSkippedByItsLength) {
  const struct {
    std::string bytes;
    std::size_t used;
  } cases[] = {
      {"\x1b[99~x", 5},    // unknown number
      {"\x1b[Yx", 3},      // unknown final
      {"\x1bOZx", 3},      // Shift-Tab has no SS3 form
      {"\x1b[1\x01x", 4},  // a control byte inside a sequence
      {std::string("\0x", 2), 1},
      {"\x1cx", 1},
      {"\xffx", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.bytes));
    const Decoded d = decode(c.bytes, false);
    EXPECT_EQ(d.kind, Decoded::Kind::invalid);
    EXPECT_EQ(d.used, c.used);
  }
}

// A second ESC cannot continue a sequence, so the first ESC comes back on its own at once, without
// a pause, and the rest decodes as the next key.
TEST(KeyDecoding, EscEscIsEscThenTheNextKey) {
  std::string bytes = "\x1b\x1b[A";
  Decoded d = decode(bytes, false);
  ASSERT_EQ(d.kind, Decoded::Kind::key);
  EXPECT_EQ(d.key, Key::of(KeyCode::escape));
  EXPECT_EQ(d.used, 1u);
  d = decode(std::string_view(bytes).substr(d.used), false);
  EXPECT_EQ(d.key, Key::of(KeyCode::up));
  // Two presses of Esc alone: the second waits for the pause like the first.
  EXPECT_EQ(decode("\x1b\x1b", false).key, Key::of(KeyCode::escape));
  // A trailing lone ESC still waits, since it may start a longer key.
  EXPECT_EQ(decode("\x1b", false).kind, Decoded::Kind::need_more);
  // An empty buffer asks for more even when the input has paused.
  EXPECT_EQ(decode("", true).kind, Decoded::Kind::need_more);
}

// Names follow the key's kind: Alt+ and Ctrl+ prefixes with the Ctrl letter upper-cased, and words
// for keys that show no visible glyph.
TEST(KeyNames, ReadAsTheHelpShowsThem) {
  EXPECT_EQ(key_name(Key::character(U'!')), "!");
  EXPECT_EQ(key_name(Key::alt_of(U'1')), "Alt+1");
  EXPECT_EQ(key_name(Key::ctrl_letter('b')), "Ctrl+B");
  EXPECT_EQ(key_name(Key::f(12)), "F12");
  EXPECT_EQ(key_name(Key::of(KeyCode::back_tab)), "Shift-Tab");
  EXPECT_EQ(key_name(Key::character(U' ')), "Space");
}

}  // namespace
}  // namespace halcyx::tui
