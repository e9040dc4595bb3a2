/*
 * Turns the configuration's hotkey texts into keys and orders. parse_chord reads one chord text by
 * trying the named keys first, then F1 to F12, then a single character, then a Modifier+character
 * form. bind_hotkeys runs each binding through parse_chord, parse_hotkey_action, screen_key and a
 * duplicate check, keeping the bindings that pass in order and recording the rest with a reason.
 * At key time Hotkeys::find scans the active list, and hotkey_order builds a limit order from the
 * quote, snapping its price with round_to_tick.
 */
#include "chords.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <cmath>
#include <utility>

#include <fmt/format.h>

#include "grid.hpp"

namespace halcyx::tui {

namespace {

// Every chord refusal carries cause config and quotes the text first, e.g. `"F13": function keys
// are F1 to F12`.
std::unexpected<Error> refuse(std::string_view text, std::string_view why) {
  return std::unexpected(
      Error::config(fmt::format("\"{}\": {}", text, why)).with_cause(Error::Cause::config));
}

// Folds ASCII case only: bytes are compared after tolower on unsigned char, so multibyte UTF-8
// characters match only byte for byte.
bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// The one printable character `text` holds; nullopt for none, several or a control character.
std::optional<char32_t> single_char(std::string_view text) {
  // The whole text must decode to exactly one character: "ab" decodes 'a' with length 1 against
  // size 2 and is refused. U+FFFD is refused too.
  const Utf8Char c = decode_utf8(text);
  if (c.length == 0 || c.length != text.size() || c.ch == U'\uFFFD') return std::nullopt;
  if (c.ch < 0x20 || c.ch == 0x7f) return std::nullopt;
  return c.ch;
}

struct NamedKey {
  std::string_view name;
  Key key;
};
// These are checked before any other form, so "Shift+Tab" and "Space" match here instead of being
// split at '+' or read as characters. Matching ignores letter case.
const std::array<NamedKey, 16> kNamedKeys = {{
    {"Enter", Key::of(KeyCode::enter)},
    {"Esc", Key::of(KeyCode::escape)},
    {"Tab", Key::of(KeyCode::tab)},
    {"Shift+Tab", Key::of(KeyCode::back_tab)},
    {"Up", Key::of(KeyCode::up)},
    {"Down", Key::of(KeyCode::down)},
    {"Left", Key::of(KeyCode::left)},
    {"Right", Key::of(KeyCode::right)},
    {"Home", Key::of(KeyCode::home)},
    {"End", Key::of(KeyCode::end)},
    {"PgUp", Key::of(KeyCode::page_up)},
    {"PgDn", Key::of(KeyCode::page_down)},
    {"Insert", Key::of(KeyCode::insert)},
    {"Delete", Key::of(KeyCode::del)},
    {"Backspace", Key::of(KeyCode::backspace)},
    {"Space", Key::character(U' ')},
}};

}  // namespace

Result<Key> parse_chord(std::string_view text) {
  if (text.empty()) return refuse(text, "no key");
  for (const auto& named : kNamedKeys) {
    if (iequals(text, named.name)) return named.key;
  }
  // An F followed only by digits gives a function key when it has one or two digits with a value
  // from 1 to 12. "F13" and "F012" are refused here rather than read as text, while a lone "F" has
  // size 1 and falls through to the single-character case.
  if (text.size() >= 2 && (text[0] == 'F' || text[0] == 'f') &&
      std::all_of(text.begin() + 1, text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    int n = 0;
    for (char c : text.substr(1)) n = n * 10 + (c - '0');
    if (text.size() <= 3 && n >= 1 && n <= 12) return Key::f(n);
    return refuse(text, "function keys are F1 to F12");
  }
  const auto plus = text.find('+');
  // This branch handles text with no usable '+': none at all, a leading one, or the text "+"
  // itself. The whole text must then be one character, e.g. "+" or "é"; "+a" is refused.
  if (plus == std::string_view::npos || plus == 0 || text.size() == 1) {
    if (auto c = single_char(text)) {
      if (*c == U' ') return Key::character(U' ');
      return Key::character(*c);
    }
    return refuse(text, "not a key: use one character, Shift+, Alt+, Ctrl+ or F1-F12");
  }
  // The text is split at the first '+', so "Alt++" has modifier "Alt" and rest "+". An empty rest
  // yields no character.
  const std::string_view modifier = text.substr(0, plus);
  const std::string_view rest = text.substr(plus + 1);
  const auto c = single_char(rest);
  if (iequals(modifier, "Shift")) {
    if (!c) return refuse(text, "Shift goes with one character");
    // ASCII lower case shifts to upper case: 'c' (0x63) minus 32 gives 'C' (0x43). Other
    // characters stay as given.
    if (*c >= U'a' && *c <= U'z') return Key::character(*c - 32);
    return Key::character(*c);
  }
  if (iequals(modifier, "Alt")) {
    if (!c) return refuse(text, "Alt goes with one character");
    return Key::alt_of(*c);
  }
  if (iequals(modifier, "Ctrl")) {
    if (!c || !std::isalpha(static_cast<int>(*c)) || *c > 0x7f) {
      return refuse(text, "Ctrl goes with a letter");
    }
    const char letter = static_cast<char>(std::tolower(static_cast<int>(*c)));
    // The terminal sends Ctrl+H, Ctrl+I, Ctrl+J and Ctrl+M as Backspace, Tab and Enter.
    if (letter == 'h') return Key::of(KeyCode::backspace);
    if (letter == 'i') return Key::of(KeyCode::tab);
    if (letter == 'j' || letter == 'm') return Key::of(KeyCode::enter);
    // Any other letter is passed already folded to lower case, so Ctrl+A and Ctrl+a give the same
    // key.
    return Key::ctrl_letter(letter);
  }
  return refuse(text, fmt::format("unknown modifier \"{}\" (Shift, Alt or Ctrl)", modifier));
}

// Requires an exact, case-sensitive match of the configuration word; anything else returns
// nullopt.
std::optional<HotkeyAction> parse_hotkey_action(std::string_view name) {
  static constexpr std::array<std::pair<std::string_view, HotkeyAction>, 6> kActions = {{
      {"limit_buy", HotkeyAction::limit_buy},
      {"limit_sell", HotkeyAction::limit_sell},
      {"close_half", HotkeyAction::close_half},
      {"close_position", HotkeyAction::close_position},
      {"cancel_last", HotkeyAction::cancel_last},
      {"cancel_all_symbol", HotkeyAction::cancel_all_symbol},
  }};
  for (const auto& [word, action] : kActions) {
    if (word == name) return action;
  }
  return std::nullopt;
}

// Navigation keys belong to the screen unless alt is set, so Alt+Up can be bound. Plain characters
// are reserved only when neither ctrl nor alt is set.
bool screen_key(const Key& key) {
  switch (key.code) {
    case KeyCode::enter:
    case KeyCode::escape:
    case KeyCode::tab:
    case KeyCode::back_tab:
    case KeyCode::up:
    case KeyCode::down:
    case KeyCode::left:
    case KeyCode::right:
      return !key.alt;
    case KeyCode::character:
      if (key.ctrl || key.alt) return false;
      return key.ch == U'q' || key.ch == U':' || key.ch == U'/' || key.ch == U'?' ||
             key.ch == U'A' || key.ch == U'j' || key.ch == U'k';
    default:
      return false;
  }
}

std::string IgnoredHotkey::warning() const {
  return fmt::format("hotkey \"{}\" ({}) ignored: {}", binding.key, binding.action, reason);
}

const ActiveHotkey* Hotkeys::find(const Key& key) const {
  const auto found =
      std::ranges::find_if(active, [&](const ActiveHotkey& hotkey) { return hotkey.key == key; });
  return found == active.end() ? nullptr : &*found;
}

Hotkeys bind_hotkeys(const std::vector<HotkeyBinding>& bindings) {
  Hotkeys out;
  std::map<Key, std::string> taken;  // chord -> the key text that took it first
  // Only active bindings enter `taken`, so a chord refused for another reason does not block a
  // later binding of the same key. "!" after "Shift+!" is reported as repeating "Shift+!", because
  // both parse to `!`.
  for (const HotkeyBinding& binding : bindings) {
    auto key = parse_chord(binding.key);
    if (!key) {
      out.ignored.push_back({binding, key.error().detail()});
      continue;
    }
    const auto action = parse_hotkey_action(binding.action);
    if (!action) {
      out.ignored.push_back({binding, fmt::format("unknown action \"{}\"", binding.action)});
      continue;
    }
    if (screen_key(*key)) {
      out.ignored.push_back({binding, fmt::format("the screen uses {} itself", key_name(*key))});
      continue;
    }
    if (const auto earlier = taken.find(*key); earlier != taken.end()) {
      out.ignored.push_back({binding, fmt::format("repeats the chord of \"{}\"", earlier->second)});
      continue;
    }
    taken.emplace(*key, binding.key);
    out.active.push_back({*key, *action, binding});
  }
  return out;
}

double round_to_tick(double price, double tick) {
  // Returns the price unchanged when tick is not positive (including NaN) or the price is not
  // finite.
  if (!(tick > 0.0) || !std::isfinite(price)) return price;
  int decimals = 0;
  double scaled = tick;
  // Counts the tick's decimals by multiplying by ten until the value is whole, at most ten times:
  // 0.05 becomes 0.5, then 5.0, giving 2.
  while (decimals < 10 && std::abs(scaled - std::round(scaled)) > 1e-9 * std::max(1.0, scaled)) {
    scaled *= 10.0;
    ++decimals;
  }
  const double ticks = std::round(price / tick);
  const double factor = std::pow(10.0, decimals);
  // Rounding the product at that many decimals strips binary noise: 190.57 with tick 0.05 is 3811
  // ticks, 3811 × 0.05 × 100 rounds to 19055, and dividing by 100 gives 190.55.
  return std::round(ticks * tick * factor) / factor;
}

Result<OrderRequest> hotkey_order(const HotkeyBinding& binding, std::string_view symbol,
                                  const std::optional<QuoteView>& quote, std::optional<double> tick,
                                  std::string_view account) {
  const auto action = parse_hotkey_action(binding.action);
  // An unparsable action is nullopt, so it is refused here as well.
  if (action != HotkeyAction::limit_buy && action != HotkeyAction::limit_sell) {
    return std::unexpected(Error::config(fmt::format("{} sends no limit order", binding.action))
                               .with_cause(Error::Cause::invalid));
  }
  if (!binding.quantity) {
    return std::unexpected(Error::config(fmt::format("hotkey \"{}\" ({}) has no quantity",
                                                     binding.key, binding.action))
                               .with_cause(Error::Cause::config));
  }
  const bool buy = action == HotkeyAction::limit_buy;
  // Buys start from the ask and sells from the bid. A missing quote, a missing side, or a
  // non-finite or non-positive price all refuse with cause guard.
  const std::optional<double> base = quote ? (buy ? quote->ask : quote->bid) : std::nullopt;
  if (!base || !std::isfinite(*base) || *base <= 0.0) {
    return std::unexpected(
        Error::config(fmt::format("no {} price for {}", buy ? "ask" : "bid", symbol))
            .with_cause(Error::Cause::guard));
  }
  const double offset = binding.price_offset.value_or(0.0);
  double price = buy ? *base + offset : *base - offset;
  // Rounding happens before the zero check, so a price that rounds to 0 is refused. A negative
  // offset moves the price the other way.
  if (tick) price = round_to_tick(price, *tick);
  if (!(price > 0.0)) {
    return std::unexpected(
        Error::config(fmt::format("limit price {} for {} is not above zero", price, symbol))
            .with_cause(Error::Cause::invalid));
  }
  return OrderRequest{
      .symbol = std::string(symbol),
      .side = buy ? OrderSide::buy : OrderSide::sell,
      .quantity = *binding.quantity,
      .type = OrderType::limit,
      .limit_price = price,
      .stop_price = std::nullopt,
      .time_in_force = TimeInForce::day,
      .account = std::string(account),
  };
}

}  // namespace halcyx::tui
