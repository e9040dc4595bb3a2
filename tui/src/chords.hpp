// The configuration's hotkeys: chord texts parsed to keys, bindings checked once at start, and
// the orders the order actions send.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config.hpp"
#include "error.hpp"
#include "keys.hpp"
#include "orders/order_request.hpp"
#include "orders/pre_trade_guard.hpp"

namespace halcyx::tui {

// Parses a binding's `key`: "Shift+<char>" (the character itself, as the terminal reports no
// Shift: "Shift+!" is `!`, "Shift+c" and "Shift+C" are `C`), "Alt+<char>" (ESC then the
// character), "Ctrl+<letter>" (case does not matter), "F1".."F12", one plain character, or a
// named key (Enter, Esc, Tab, Shift+Tab, Up, Down, Left, Right, Home, End, PgUp, PgDn, Insert,
// Delete, Backspace, Space). Modifier and key names in any letter case. A refusal is a Config
// error (cause config) whose detail says why, e.g. `"Ctrl+1": Ctrl goes with a letter`.
[[nodiscard]] Result<Key> parse_chord(std::string_view text);

enum class HotkeyAction : std::uint8_t {
  limit_buy,
  limit_sell,
  close_half,
  close_position,
  cancel_last,        // the newest working order of the selected symbol
  cancel_all_symbol,  // every working order of the selected symbol
};
[[nodiscard]] std::optional<HotkeyAction> parse_hotkey_action(std::string_view name);

// Whether the screen itself uses `key` (q : / ? A j k Enter Esc Tab Shift-Tab arrows), so no
// binding may take it.
[[nodiscard]] bool screen_key(const Key& key);

struct ActiveHotkey {
  Key key;
  HotkeyAction action;
  HotkeyBinding binding;
};
struct IgnoredHotkey {
  HotkeyBinding binding;
  std::string reason;  // e.g. `unknown action "fly"`, `repeats the chord of "Shift+!"`
  // The one warning line for the message line and the log:
  // `hotkey "KEY" (ACTION) ignored: REASON`.
  [[nodiscard]] std::string warning() const;
};
struct Hotkeys {
  std::vector<ActiveHotkey> active;  // in the configuration's order
  std::vector<IgnoredHotkey> ignored;
  // The binding of `key`; nullptr when none.
  [[nodiscard]] const ActiveHotkey* find(const Key& key) const;
};

// Checks the bindings in order: unparsable chords, unknown actions, chords of an earlier
// binding and keys the screen uses are ignored with their reason; the rest are active.
[[nodiscard]] Hotkeys bind_hotkeys(const std::vector<HotkeyBinding>& bindings);

// The DAY LIMIT order of a limit_buy (best ask + price_offset) or limit_sell (best bid -
// price_offset) binding for `symbol` on `account`, the offset 0 when absent, rounded to the
// nearest multiple of `tick` where one is known (> 0) and kept exact to the tick's decimals.
// Refusals (Config errors): no quantity in the binding (cause config), no ask / no bid
// (cause guard), a price not above zero after the offset (cause invalid), an action that
// sends no limit order (cause invalid).
[[nodiscard]] Result<OrderRequest> hotkey_order(const HotkeyBinding& binding,
                                                std::string_view symbol,
                                                const std::optional<QuoteView>& quote,
                                                std::optional<double> tick,
                                                std::string_view account);

// `price` rounded to the nearest multiple of `tick` (> 0), as exact as the tick's decimals
// allow (190.55 stays 190.55, not 190.55000000000001).
[[nodiscard]] double round_to_tick(double price, double tick);

}  // namespace halcyx::tui
