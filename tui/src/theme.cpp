/*
 * Builds three fixed themes, each an array of Styles indexed by Role, and picks one from the
 * configured name. Any role a theme does not set keeps the default Style: terminal colours and no
 * attributes. That is why Role::normal renders plain in every theme. choose_theme returns the
 * theme together with an optional warning for the caller to show.
 */
#include "theme.hpp"

#include <fmt/format.h>

namespace halcyx::tui {

namespace {

using enum Color;

}  // namespace

Theme Theme::dark() {
  Theme t;
  t.name_ = "dark";
  // Writes by the role's enum value, so the array must have Role::count_ entries.
  auto set = [&](Role role, Style style) { t.styles_[static_cast<std::size_t>(role)] = style; };
  set(Role::header, {.fg = cyan, .bold = true});
  set(Role::bid, {.fg = green});
  set(Role::ask, {.fg = red});
  set(Role::stale, {.dim = true});
  set(Role::live_badge, {.fg = red, .bold = true, .reverse = true});
  set(Role::paper_badge, {.fg = black, .bg = cyan});
  set(Role::selected, {.reverse = true});
  set(Role::armed, {.fg = black, .bg = yellow, .bold = true});
  set(Role::safe, {.fg = green, .bold = true});
  set(Role::warning, {.fg = yellow, .bold = true});
  set(Role::error, {.fg = red, .bold = true});
  set(Role::status_bar, {.fg = white, .bg = blue});
  return t;
}

Theme Theme::light() {
  // Starts from dark and overrides only header, warning and status_bar; bid, ask and the badges
  // stay as in dark.
  Theme t = dark();
  t.name_ = "light";
  auto set = [&](Role role, Style style) { t.styles_[static_cast<std::size_t>(role)] = style; };
  set(Role::header, {.fg = blue, .bold = true});
  set(Role::warning, {.fg = magenta, .bold = true});
  set(Role::status_bar, {.fg = black, .bg = white});
  return t;
}

Theme Theme::mono() {
  // Sets no colours, only bold, dim and reverse; bid and ask stay default and look like normal
  // text.
  Theme t;
  t.name_ = "mono";
  auto set = [&](Role role, Style style) { t.styles_[static_cast<std::size_t>(role)] = style; };
  set(Role::header, {.bold = true});
  set(Role::stale, {.dim = true});
  set(Role::live_badge, {.bold = true, .reverse = true});
  set(Role::paper_badge, {.reverse = true});
  set(Role::selected, {.reverse = true});
  set(Role::armed, {.bold = true, .reverse = true});
  set(Role::safe, {.bold = true});
  set(Role::warning, {.bold = true});
  set(Role::error, {.bold = true});
  set(Role::status_bar, {.reverse = true});
  return t;
}

ThemeChoice choose_theme(const std::optional<std::string>& name, bool no_color) {
  // no_color is checked first, so it wins even over an explicit "light".
  if (no_color) return {Theme::mono(), std::nullopt};
  if (!name || *name == "dark") return {Theme::dark(), std::nullopt};
  if (*name == "light") return {Theme::light(), std::nullopt};
  if (*name == "mono") return {Theme::mono(), std::nullopt};
  // Names match exactly, so "Dark" counts as unknown and falls back with a warning.
  return {Theme::dark(), fmt::format("unknown theme \"{}\", using \"dark\"", *name)};
}

}  // namespace halcyx::tui
