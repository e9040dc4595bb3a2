// Keys from the terminal's raw bytes. Pure: the runner reads the bytes and says whether the
// input has paused (the ESC delay passed), which tells a lone Esc from the start of a sequence.
#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace halcyx::tui {

enum class KeyCode : std::uint8_t {
  character,  // `ch`, with `ctrl` (Ctrl+letter, ch 'a'..'z') or `alt` (ESC then the character)
  enter,
  tab,
  back_tab,  // Shift-Tab
  backspace,
  escape,
  up,
  down,
  left,
  right,
  home,
  end,
  page_up,
  page_down,
  insert,
  del,
  function,  // F`fn`, 1..12
};

struct Key {
  KeyCode code = KeyCode::character;
  char32_t ch = 0;
  bool ctrl = false;
  bool alt = false;
  int fn = 0;

  [[nodiscard]] static Key character(char32_t c) { return {KeyCode::character, c}; }
  [[nodiscard]] static Key of(KeyCode code) { return {code}; }
  [[nodiscard]] static Key ctrl_letter(char letter) {
    return {KeyCode::character, static_cast<char32_t>(letter), true};
  }
  [[nodiscard]] static Key alt_of(char32_t c) { return {KeyCode::character, c, false, true}; }
  [[nodiscard]] static Key f(int n) { return {KeyCode::function, 0, false, false, n}; }

  [[nodiscard]] bool is_char(char32_t c) const {
    return code == KeyCode::character && ch == c && !ctrl && !alt;
  }
  friend auto operator<=>(const Key&, const Key&) = default;
};

// How a key is written in the help overlay and the log: "q", "!", "Alt+1", "Ctrl+B", "F5",
// "Enter", "Shift-Tab", "Up".
[[nodiscard]] std::string key_name(const Key& key);

struct Decoded {
  enum class Kind : std::uint8_t {
    key,        // `key`, from the first `used` bytes
    need_more,  // the bytes start a key that is not complete yet: wait for more
    invalid,    // the first `used` bytes are no key: skip them
  };
  Kind kind = Kind::need_more;
  Key key;
  std::size_t used = 0;
};

// Decodes the first key of `bytes` (not empty for a result other than need_more):
// UTF-8 characters, Ctrl+letter (0x01..0x1a but Tab, Enter and Backspace), Enter (\r or \n),
// Tab, Backspace (0x7f or 0x08), Esc, Alt+character (ESC then it), and the xterm / tmux
// sequences of arrows, Home/End, PgUp/PgDn, Insert/Delete, F1-F12 and Shift-Tab (CSI "ESC [" and
// SS3 "ESC O" forms). An unfinished sequence or character needs more bytes until
// `input_paused` (the ESC delay passed with nothing more): then a lone ESC is Esc, "ESC [" and
// "ESC O" are Alt+[ and Alt+O, and anything longer is invalid. ESC ESC is Esc and then whatever
// the second ESC starts. Unknown complete sequences are invalid, so the caller skips them.
[[nodiscard]] Decoded decode(std::string_view bytes, bool input_paused);

}  // namespace halcyx::tui
