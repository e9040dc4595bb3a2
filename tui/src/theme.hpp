// Themes: what each part of the screen looks like, resolved to a grid Style.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "grid.hpp"

namespace halcyx::tui {

// What a cell shows, not how: the theme decides the look.
enum class Role : std::uint8_t {
  normal,
  header,       // panel titles and column heads
  bid,          // bids and buys
  ask,          // asks and sells
  stale,        // a value the guard would not trust
  live_badge,   // LIVE
  paper_badge,  // PAPER
  selected,     // the selected row of the focused panel
  armed,        // ARMED
  safe,         // SAFE
  warning,
  error,
  status_bar,  // the top line's background
  count_       // number of roles; keep last
};

class Theme {
 public:
  // "dark" (the default), "light" or "mono".
  [[nodiscard]] Style style(Role role) const { return styles_[static_cast<std::size_t>(role)]; }
  [[nodiscard]] const std::string& name() const { return name_; }

  [[nodiscard]] static Theme dark();
  [[nodiscard]] static Theme light();
  [[nodiscard]] static Theme mono();

 private:
  std::string name_;
  std::array<Style, static_cast<std::size_t>(Role::count_)> styles_{};
};

struct ThemeChoice {
  Theme theme;
  std::optional<std::string> warning;  // set when the configured name was unknown
};

// The theme for the configured name (absent: dark). `no_color` (the NO_COLOR variable is set,
// read by the caller) means mono whatever the name. An unknown name gives dark and the warning
// `unknown theme "NAME", using "dark"`.
[[nodiscard]] ThemeChoice choose_theme(const std::optional<std::string>& name, bool no_color);

}  // namespace halcyx::tui
