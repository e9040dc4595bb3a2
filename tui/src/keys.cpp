/*
 * Turns the front of a raw terminal byte buffer into one Decoded value: a key plus the bytes it
 * used, need_more (0 bytes used) or invalid (bytes to skip). The caller drops `used` bytes and
 * calls again. decode branches on the first byte. ESC goes to escape_sequence, which splits into
 * CSI (csi, with tilde_key and letter_key), SS3 (letter_key) and Alt+key, which recurses into
 * decode. Other control bytes go to control_byte, and the rest go to decode_utf8. The paused flag
 * decides whether incomplete input keeps waiting or is settled at once. key_name renders a Key for
 * display.
 */
#include "keys.hpp"

#include <array>

#include <fmt/format.h>

#include "grid.hpp"

namespace halcyx::tui {

namespace {

Decoded key_of(Key key, std::size_t used) { return {Decoded::Kind::key, key, used}; }
Decoded invalid(std::size_t used) { return {Decoded::Kind::invalid, {}, used}; }
// Uses 0 bytes, so the caller keeps the buffer and appends to it.
Decoded need_more() { return {Decoded::Kind::need_more, {}, 0}; }

// A byte below 0x20 or DEL, without ESC: the named keys and Ctrl+letter.
Decoded control_byte(unsigned char b) {
  switch (b) {
    // These named cases are tested before the Ctrl+letter range, so 0x09 is Tab, 0x0D is Enter and
    // 0x08 is Backspace, not Ctrl+I, Ctrl+M or Ctrl+H.
    case '\r':
    case '\n':
      return key_of(Key::of(KeyCode::enter), 1);
    case '\t':
      return key_of(Key::of(KeyCode::tab), 1);
    case 0x7f:
    case 0x08:
      return key_of(Key::of(KeyCode::backspace), 1);
    default:
      break;
  }
  // 0x02 gives 'a' + 1 = 'b', that is Ctrl+B. 0x00 and 0x1c..0x1f fall through to invalid.
  if (b >= 0x01 && b <= 0x1a) return key_of(Key::ctrl_letter(static_cast<char>('a' + b - 1)), 1);
  return invalid(1);
}

// The key of "ESC [ <number> ~".
Decoded tilde_key(int number, std::size_t used) {
  // Two numbers each map to Home (1, 7) and to End (4, 8).
  switch (number) {
    case 1:
    case 7:
      return key_of(Key::of(KeyCode::home), used);
    case 2:
      return key_of(Key::of(KeyCode::insert), used);
    case 3:
      return key_of(Key::of(KeyCode::del), used);
    case 4:
    case 8:
      return key_of(Key::of(KeyCode::end), used);
    case 5:
      return key_of(Key::of(KeyCode::page_up), used);
    case 6:
      return key_of(Key::of(KeyCode::page_down), used);
    default:
      break;
  }
  // F1-F12: 11-15, 17-21, 23, 24 (16 and 22 are not used).
  static constexpr std::array<int, 12> kFunction = {11, 12, 13, 14, 15, 17, 18, 19, 20, 21, 23, 24};
  for (std::size_t i = 0; i < kFunction.size(); ++i) {
    // The position in the table plus one is the F number: 17 sits at index 5, so it is F6.
    if (kFunction[i] == number) return key_of(Key::f(static_cast<int>(i) + 1), used);
  }
  return invalid(used);
}

// The final letter shared by CSI and SS3: arrows, Home/End, F1-F4, Shift-Tab (CSI only).
Decoded letter_key(char final, std::size_t used) {
  switch (final) {
    case 'A':
      return key_of(Key::of(KeyCode::up), used);
    case 'B':
      return key_of(Key::of(KeyCode::down), used);
    case 'C':
      return key_of(Key::of(KeyCode::right), used);
    case 'D':
      return key_of(Key::of(KeyCode::left), used);
    case 'H':
      return key_of(Key::of(KeyCode::home), used);
    case 'F':
      return key_of(Key::of(KeyCode::end), used);
    case 'P':
    case 'Q':
    case 'R':
    case 'S':
      // 'R' - 'P' + 1 = 3, so SS3 or CSI 'R' is F3.
      return key_of(Key::f(final - 'P' + 1), used);
    case 'Z':
      return key_of(Key::of(KeyCode::back_tab), used);
    default:
      return invalid(used);
  }
}

// "ESC [" parameters (digits and ';') then one final byte 0x40..0x7e; modifiers are ignored.
Decoded csi(std::string_view bytes, bool paused) {
  // Parsing starts after "ESC [".
  std::size_t i = 2;
  int first_number = -1;
  while (i < bytes.size()) {
    const auto b = static_cast<unsigned char>(bytes[i]);
    if (b >= '0' && b <= '9') {
      // Digits stop adding once the value reaches 1000, so the number stays below 10000 and cannot
      // overflow. A value that large matches no key and ends as invalid.
      if (first_number < 1000)
        first_number = (first_number < 0 ? 0 : first_number * 10) + (b - '0');
      ++i;
    } else if (b == ';') {
      // A leading ';' counts as number 0.
      if (first_number < 0) first_number = 0;
      // only the first number names the key; later ones are modifiers
      ++i;
      while (i < bytes.size() && ((bytes[i] >= '0' && bytes[i] <= '9') || bytes[i] == ';')) ++i;
    } else if (b >= 0x40 && b <= 0x7e) {
      // used includes the final byte. For "ESC [ 1 5 ~", '~' is at index 4, so used is 5 and the
      // key is F5. With a letter final the number is ignored: "ESC [ 1 ; 5 A" is plain Up.
      if (b == '~') return tilde_key(first_number, i + 1);
      return letter_key(static_cast<char>(b), i + 1);
    } else {
      // Any byte that is not a digit, ';' or a final byte ends the sequence as invalid, that byte
      // included.
      return invalid(i + 1);
    }
  }
  if (!paused) return need_more();
  // After a pause, a bare "ESC [" is read as Alt+[. Any longer unfinished sequence is dropped
  // whole.
  if (bytes.size() == 2) return key_of(Key::alt_of(U'['), 2);
  return invalid(bytes.size());
}

Decoded escape_sequence(std::string_view bytes, bool paused) {
  if (bytes.size() == 1) return paused ? key_of(Key::of(KeyCode::escape), 1) : need_more();
  const char second = bytes[1];
  // For ESC ESC only the first ESC is used, as Esc; the second is decoded on the next call.
  if (second == '\x1b') return key_of(Key::of(KeyCode::escape), 1);
  if (second == '[') return csi(bytes, paused);
  if (second == 'O') {
    if (bytes.size() == 2) return paused ? key_of(Key::alt_of(U'O'), 2) : need_more();
    if (bytes[2] == 'Z') return invalid(3);  // Shift-Tab has only the CSI form
    // Any other third byte goes through letter_key, which reports invalid(3) for letters it does
    // not know.
    return letter_key(bytes[2], 3);
  }
  // Alt+key: ESC then one key.
  Decoded rest = decode(bytes.substr(1), paused);
  if (rest.kind != Decoded::Kind::key) {
    // need_more passes through with 0 used. An invalid result grows by one to cover the ESC: ESC
    // 0x80 gives invalid(2).
    if (rest.kind == Decoded::Kind::invalid) rest.used += 1;
    return rest;
  }
  rest.key.alt = true;
  // ESC 'x' becomes Alt+x with 2 used. ESC '\r' becomes Alt+Enter.
  rest.used += 1;
  return rest;
}

}  // namespace

Decoded decode(std::string_view bytes, bool input_paused) {
  if (bytes.empty()) return need_more();
  const auto b0 = static_cast<unsigned char>(bytes[0]);
  if (b0 == 0x1b) return escape_sequence(bytes, input_paused);
  if (b0 < 0x20 || b0 == 0x7f) return control_byte(b0);
  const Utf8Char c = decode_utf8(bytes);
  // A truncated UTF-8 character waits while input flows. After a pause, the whole buffer is
  // skipped.
  if (c.length == 0) return input_paused ? invalid(bytes.size()) : need_more();
  // Only a malformed single byte is invalid. A real U+FFFD sent as EF BF BD has length 3 and
  // passes as a character.
  if (c.ch == U'\uFFFD' && c.length == 1 && b0 >= 0x80) return invalid(1);
  return key_of(Key::character(c.ch), c.length);
}

std::string key_name(const Key& key) {
  switch (key.code) {
    case KeyCode::character: {
      std::string ch;
      if (key.ch == U' ') {
        ch = "Space";
      } else {
        // Ctrl letters are shown upper case: 'b' - 32 = 'B' gives "Ctrl+B". Ctrl is tested before
        // Alt, so a key with both flags shows only Ctrl.
        append_utf8(ch, key.ctrl && key.ch >= U'a' && key.ch <= U'z' ? key.ch - 32 : key.ch);
      }
      if (key.ctrl) return "Ctrl+" + ch;
      if (key.alt) return "Alt+" + ch;
      return ch;
    }
    case KeyCode::enter:
      return key.alt ? "Alt+Enter" : "Enter";
    case KeyCode::tab:
      return "Tab";
    case KeyCode::back_tab:
      return "Shift-Tab";
    case KeyCode::backspace:
      return "Backspace";
    case KeyCode::escape:
      return "Esc";
    case KeyCode::up:
      return "Up";
    case KeyCode::down:
      return "Down";
    case KeyCode::left:
      return "Left";
    case KeyCode::right:
      return "Right";
    case KeyCode::home:
      return "Home";
    case KeyCode::end:
      return "End";
    case KeyCode::page_up:
      return "PgUp";
    case KeyCode::page_down:
      return "PgDn";
    case KeyCode::insert:
      return "Insert";
    case KeyCode::del:
      return "Delete";
    case KeyCode::function:
      return fmt::format("F{}", key.fn);
  }
  // Reached only for a code value outside the enum.
  return "?";
}

}  // namespace halcyx::tui
