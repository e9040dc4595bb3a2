// The trading screen's controller: keys and request results in, requests and a rendered grid
// out. Pure: the runner reads keys, the clock and the session, carries out the requests, and
// copies the grid to the terminal. One thread.
//
// A runner's loop: on_step(view) after applying the step's events, on_key(key, view) for each
// decoded key, on_result(result, view) for each finished request, carry out every returned
// request, render(grid, view) when anything changed, and stop once quit() is true. Lines from
// take_log_lines() go to the debug log.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "chords.hpp"
#include "command_line.hpp"
#include "config.hpp"
#include "grid.hpp"
#include "keys.hpp"
#include "screen_api.hpp"
#include "theme.hpp"
#include "views.hpp"

namespace halcyx::tui {

class TradeScreen {
 public:
  // `config`: hotkeys, theme, [risk]; `symbols`: the command line's symbols, watched first;
  // `no_color`: the NO_COLOR variable is set. Ignored hotkeys and an unknown theme become
  // warnings in the message line and the log.
  TradeScreen(const Config& config, std::vector<std::string> symbols, bool no_color);

  // Handles one key; returns the requests it issues (none, one, or several for cancel all).
  std::vector<IssuedRequest> on_key(const Key& key, const SessionView& view);
  // Takes a request's result: confirmation, rejection or error into the message line and the
  // log; search suggestions into the search overlay.
  void on_result(const RequestResult& result, const SessionView& view);
  // Once per step, after the session's events were applied: new rejections go to the message
  // line and the log; the watchlist takes in new position symbols (WatchSymbol for each symbol
  // not watched yet) and the first symbol is selected (SelectSymbol).
  std::vector<IssuedRequest> on_step(const SessionView& view);

  // Draws the whole screen into `grid` (its size is the terminal's).
  void render(Grid& grid, const SessionView& view);
  // Where the terminal's cursor goes after render: the edited line's cursor; absent otherwise.
  [[nodiscard]] std::optional<std::pair<int, int>> cursor() const { return cursor_; }

  [[nodiscard]] bool quit() const { return quit_; }
  [[nodiscard]] bool armed() const { return armed_; }
  [[nodiscard]] const std::vector<std::string>& watchlist() const { return watchlist_; }
  [[nodiscard]] const std::optional<Message>& message() const { return message_; }
  [[nodiscard]] const Hotkeys& hotkeys() const { return hotkeys_; }
  // Debug-log lines since the last call, each starting with the local date and time.
  [[nodiscard]] std::vector<std::string> take_log_lines();

 private:
  enum class Overlay : std::uint8_t { none, help, search };
  // An action waiting for the user's answer: `y` for a question, the typed word "yes" for
  // cancel all.
  struct Pending {
    std::string question;
    std::vector<Request> requests;
    std::vector<std::string> descriptions;  // one per request, for the log and the result
    bool typed_yes = false;
    // Checks again when the answer comes (the link or the quote may have changed while the
    // question was shown): the refusal text, or nothing when the requests may go.
    std::function<std::optional<std::string>(const SessionView&)> recheck;
  };
  std::vector<IssuedRequest> confirm(Pending pending, const SessionView& view);

  std::vector<IssuedRequest> on_normal_key(const Key& key, const SessionView& view);
  std::vector<IssuedRequest> on_pending_key(const Key& key, const SessionView& view);
  std::vector<IssuedRequest> on_search_key(const Key& key, const SessionView& view);
  std::vector<IssuedRequest> on_command(const std::string& line, const SessionView& view);
  std::vector<IssuedRequest> on_hotkey(const ActiveHotkey& hotkey, const SessionView& view);

  // The order paths: each runs the guard, then asks or sends.
  std::vector<IssuedRequest> send_order(const OrderRequest& order, bool price_from_quote, bool ask,
                                        const SessionView& view);
  std::vector<IssuedRequest> close_position(const std::string& symbol, bool half,
                                            const SessionView& view);
  std::vector<IssuedRequest> cancel_orders(const std::vector<const Order*>& orders, bool always_ask,
                                           const SessionView& view);
  std::vector<IssuedRequest> cancel_all(const SessionView& view);
  std::vector<IssuedRequest> ask_or_send(Pending pending, bool ask, const SessionView& view);

  std::vector<IssuedRequest> issue(std::vector<Request> requests,
                                   std::vector<std::string> descriptions, const SessionView& view);
  IssuedRequest issue_one(Request request, std::string description);
  std::vector<IssuedRequest> watch(const std::string& symbol, const SessionView& view);
  std::vector<IssuedRequest> select(const std::string& symbol);

  [[nodiscard]] PreTradeContext guard_context(const std::string& symbol, bool price_from_quote,
                                              const SessionView& view) const;
  [[nodiscard]] bool live_account(const SessionView& view) const;
  [[nodiscard]] std::optional<double> tick_size(const std::string& symbol,
                                                const SessionView& view) const;
  [[nodiscard]] std::vector<std::string> completion_symbols() const;
  void show(std::string text, Role role, const SessionView& view, bool log = true);
  void log(std::string text, const SessionView& view);
  void move_row(int delta, const SessionView& view);
  [[nodiscard]] int row_count(Panel panel, const SessionView& view) const;

  Hotkeys hotkeys_;
  Theme theme_;
  std::optional<RiskConfig> risk_;
  ConfirmPolicy confirm_ = ConfirmPolicy::live;
  std::vector<std::string> startup_warnings_;

  std::vector<std::string> watchlist_;
  std::set<std::string> watched_;  // symbols a WatchSymbol went out for
  std::optional<std::string> selected_;
  Panel focus_ = Panel::watchlist;
  std::map<Panel, int> rows_;
  bool armed_ = false;
  bool quit_ = false;
  bool last_key_escape_ = false;
  bool started_ = false;

  LineEditor editor_;  // the `:` line, and the typed answer of cancel all
  std::optional<Pending> pending_;
  Overlay overlay_ = Overlay::none;
  LineEditor search_;
  std::vector<SymbolSuggest> suggestions_;
  int suggestion_row_ = 0;
  std::optional<std::uint64_t> search_request_;
  std::optional<std::string> search_note_;
  std::map<std::string, double> suggested_ticks_;  // tick sizes the search reported

  std::optional<Message> message_;
  std::vector<std::string> log_lines_;
  std::map<std::uint64_t, std::string> in_flight_;  // request id -> what it was
  std::uint64_t next_id_ = 1;
  std::optional<std::pair<int, int>> cursor_;
};

}  // namespace halcyx::tui
