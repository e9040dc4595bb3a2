/*
 * Runs the trading screen as a pure controller that the runner drives step by step. on_step,
 * on_key and on_result turn view snapshots, keys and request results into IssuedRequests for the
 * runner, and render draws the current state into a grid. Each request gets a fresh id and a
 * description kept in in_flight_ until on_result takes it back. Every order or cancel action
 * builds a Pending that holds the requests, their descriptions, a question and a recheck.
 * Depending on the confirmation policy, the Pending is either sent at once or parked in pending_
 * until the answer arrives, and the recheck then runs again against the view of that moment. Order
 * hotkeys only act while armed_ is set. watchlist_ holds the symbols shown, and watched_ holds the
 * symbols subscribed.
 */
#include "trade_screen.hpp"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "orders/order_lookup.hpp"
#include "orders/order_text.hpp"
#include "orders/pre_trade_guard.hpp"

namespace halcyx::tui {

namespace {

constexpr std::string_view kSafeText = "SAFE: press A (or :arm) to arm order keys";

// Gives side, quantity, symbol, type, the limit price when there is one, time in force and
// account, all on one line.
std::string order_text(const OrderRequest& order) {
  std::string text =
      fmt::format("{} {} {} {}", to_string(order.side), format_quantity(order.quantity),
                  order.symbol, to_string(order.type));
  if (order.limit_price) text += " " + format_price(*order.limit_price);
  text += fmt::format(" {} on account {}", to_string(order.time_in_force), order.account);
  return text;
}

// An order with no instrument gets "", so it never matches a selected symbol.
std::string order_symbol(const Order& order) { return order.instrument.value_or(""); }

// What a cancel needs when the answer comes: the link still up.
std::optional<std::string> link_check(const SessionView& view) {
  // The recheck for cancels only checks that the link is still up; cancels skip the pre-trade
  // guard.
  if (!view.state->link_up()) return std::string("the link to the broker is not up");
  return std::nullopt;
}

}  // namespace

TradeScreen::TradeScreen(const Config& config, std::vector<std::string> symbols, bool no_color)
    : hotkeys_(bind_hotkeys(config.hotkeys)),
      theme_(Theme::dark()),
      risk_(config.risk),
      confirm_(config.risk ? config.risk->confirm : ConfirmPolicy::live) {
  // theme_ starts as dark in the initializer and is replaced here. The warnings wait in
  // startup_warnings_ until the first on_step, which supplies the time that log lines need.
  auto choice = choose_theme(config.theme, no_color);
  theme_ = std::move(choice.theme);
  if (choice.warning) startup_warnings_.push_back(std::move(*choice.warning));
  for (const IgnoredHotkey& ignored : hotkeys_.ignored)
    startup_warnings_.push_back(ignored.warning());
  // Repeated symbols are dropped and the first order is kept.
  for (std::string& symbol : symbols) {
    if (std::ranges::find(watchlist_, symbol) == watchlist_.end()) {
      watchlist_.push_back(std::move(symbol));
    }
  }
}

// Leaves an empty vector behind, so each line is handed out once.
std::vector<std::string> TradeScreen::take_log_lines() { return std::exchange(log_lines_, {}); }

void TradeScreen::log(std::string text, const SessionView& view) {
  log_lines_.push_back(
      fmt::format("{} {}", local_date_time(view.now, view.utc_offset), std::move(text)));
}

void TradeScreen::show(std::string text, Role role, const SessionView& view, bool to_log) {
  if (to_log) log(text, view);
  message_ = Message{local_clock(view.now, view.utc_offset), std::move(text), role};
}

IssuedRequest TradeScreen::issue_one(Request request, std::string description) {
  // Each id stays in in_flight_ with its description until on_result removes it.
  const std::uint64_t id = next_id_++;
  in_flight_.emplace(id, std::move(description));
  return {id, std::move(request)};
}

std::vector<IssuedRequest> TradeScreen::issue(std::vector<Request> requests,
                                              std::vector<std::string> descriptions,
                                              const SessionView& view) {
  std::vector<IssuedRequest> out;
  for (std::size_t i = 0; i < requests.size(); ++i) {
    // Every request is logged one by one, even when the message line shows only a count.
    log(fmt::format("sent {}", descriptions[i]), view);
    out.push_back(issue_one(std::move(requests[i]), std::move(descriptions[i])));
  }
  if (out.size() == 1) {
    // The description was moved into in_flight_ by issue_one, so it is read back from there.
    show(fmt::format("sent {}", in_flight_[out.front().id]), Role::normal, view, false);
  } else if (!out.empty()) {
    show(fmt::format("sent {} requests", out.size()), Role::normal, view, false);
  }
  return out;
}

std::vector<IssuedRequest> TradeScreen::watch(const std::string& symbol, const SessionView&) {
  std::vector<IssuedRequest> out;
  // Adding the symbol to the watchlist and subscribing are tracked apart. A WatchSymbol request
  // goes out only when the symbol is new to watched_.
  if (std::ranges::find(watchlist_, symbol) == watchlist_.end()) watchlist_.push_back(symbol);
  if (watched_.insert(symbol).second) {
    out.push_back(issue_one(request::WatchSymbol{symbol}, "watch " + symbol));
  }
  return out;
}

std::vector<IssuedRequest> TradeScreen::select(const std::string& symbol) {
  std::vector<IssuedRequest> out;
  // Selecting the symbol that is already selected sends nothing.
  if (selected_ == symbol) return out;
  selected_ = symbol;
  out.push_back(issue_one(request::SelectSymbol{symbol}, "select " + symbol));
  return out;
}

std::vector<IssuedRequest> TradeScreen::on_step(const SessionView& view) {
  std::vector<IssuedRequest> out;
  // Runs once. For example, 3 warnings show the first one with " (and 2 more: press ? for all)",
  // and all 3 are logged.
  if (!started_) {
    started_ = true;
    for (const std::string& warning : startup_warnings_) log(warning, view);
    if (!startup_warnings_.empty()) {
      std::string text = startup_warnings_.front();
      if (startup_warnings_.size() > 1) {
        text += fmt::format(" (and {} more: press ? for all)", startup_warnings_.size() - 1);
      }
      show(std::move(text), Role::warning, view, false);
    }
  }
  // Each rejection overwrites the message line in turn, so the last one stays visible while every
  // one is logged. An empty reason falls back to the code.
  for (const event::OrderRejection& rejection : view.rejections) {
    std::string text = "rejected";
    if (!rejection.symbol.empty()) text += " " + rejection.symbol;
    text += ": " + (rejection.reason.empty() ? rejection.code : rejection.reason);
    show(std::move(text), Role::error, view);
  }
  std::vector<std::string> wanted = watchlist_;
  // watch adds these symbols to watchlist_ as well, so a symbol with a position joins the
  // watchlist and stays there after the position closes.
  for (std::string& symbol : position_symbols(*view.state)) {
    if (std::ranges::find(wanted, symbol) == wanted.end()) wanted.push_back(std::move(symbol));
  }
  // Only symbols not yet in watched_ produce requests, so a settled session returns nothing here.
  for (const std::string& symbol : wanted) {
    for (auto& issued : watch(symbol, view)) out.push_back(std::move(issued));
  }
  // With nothing selected, which includes right after the selected symbol is unwatched, the first
  // watchlist symbol is selected.
  if (!selected_ && !watchlist_.empty()) {
    for (auto& issued : select(watchlist_.front())) out.push_back(std::move(issued));
  }
  return out;
}

void TradeScreen::on_result(const RequestResult& result, const SessionView& view) {
  const auto found = in_flight_.find(result.id);
  // Unknown ids, such as a second result for the same request, are ignored.
  if (found == in_flight_.end()) return;
  // The description is moved out before erase invalidates the iterator.
  const std::string what = std::move(found->second);
  in_flight_.erase(found);
  // Only the latest search id matches. The result of an earlier search falls through to the
  // branches below, which show nothing unless it has an error or an ack.
  if (search_request_ == result.id) {
    search_request_.reset();
    if (result.error) {
      search_note_ = result.error->display();
      suggestions_.clear();
    } else {
      suggestions_ = result.suggestions;
      suggestion_row_ = 0;
      search_note_ = suggestions_.empty() ? std::optional<std::string>("no match") : std::nullopt;
      for (const SymbolSuggest& s : suggestions_) {
        // Tick sizes from suggestions are kept for tick_size, which uses them when the instrument
        // list has none.
        if (s.tickSize) suggested_ticks_[suggestion_symbol(s)] = *s.tickSize;
      }
    }
    return;
  }
  if (result.error) {
    std::string text = fmt::format("{} failed: {}", what, result.error->display());
    // An unknown outcome is flagged, and the text says nothing is sent again.
    if (result.error->cause() == Error::Cause::unknown_outcome) {
      text += " (outcome unknown: check the Orders panel; nothing is sent again)";
    }
    show(std::move(text), Role::error, view);
  } else if (result.ack) {
    std::string text = fmt::format("{}: {}", what, result.ack->text);
    if (result.ack->order_id) text += fmt::format(" (order {})", *result.ack->order_id);
    show(std::move(text), Role::normal, view);
  }
}

// ---------------------------------------------------------------------------------------------
// Keys

std::vector<IssuedRequest> TradeScreen::on_key(const Key& key, const SessionView& view) {
  const bool escape = key.code == KeyCode::escape;
  const bool double_escape = escape && last_key_escape_;
  // Updated on every key before any branch, so any other key between two Escs breaks the pair.
  last_key_escape_ = escape;
  // A y/N question is answered by the very next key, whatever it is. A typed-yes question goes
  // through the editor below instead.
  if (pending_ && !pending_->typed_yes) return on_pending_key(key, view);
  if (editor_.is_open()) {
    const auto outcome = editor_.on_key(key, command_words(), completion_symbols());
    if (outcome == LineEditor::Outcome::editing) return {};
    // A y/N pending has already returned above, so a pending seen here is the typed-yes one. Only
    // the exact text "yes" confirms; "Yes", " yes" or cancelling the editor all refuse.
    if (pending_) {  // the typed answer of cancel all
      Pending pending = std::move(*pending_);
      pending_.reset();
      if (outcome == LineEditor::Outcome::submitted && editor_.text() == "yes") {
        return confirm(std::move(pending), view);
      }
      show("not confirmed: nothing sent", Role::warning, view);
      return {};
    }
    if (outcome == LineEditor::Outcome::submitted) return on_command(editor_.text(), view);
    return {};
  }
  // Any key closes help and is consumed.
  if (overlay_ == Overlay::help) {
    overlay_ = Overlay::none;
    return {};
  }
  if (overlay_ == Overlay::search) return on_search_key(key, view);
  // The pair only disarms when no editor, pending question or overlay took the keys. Clearing the
  // flag makes a third Esc start a new pair.
  if (double_escape) {
    last_key_escape_ = false;
    if (armed_) {
      armed_ = false;
      show("SAFE: order keys disarmed", Role::safe, view);
    }
    return {};
  }
  return on_normal_key(key, view);
}

std::vector<IssuedRequest> TradeScreen::on_pending_key(const Key& key, const SessionView& view) {
  Pending pending = std::move(*pending_);
  pending_.reset();
  // Only a plain y or Y confirms; Alt+y or any other key refuses.
  if (key.is_char(U'y') || key.is_char(U'Y')) return confirm(std::move(pending), view);
  show("not confirmed: nothing sent", Role::warning, view);
  return {};
}

std::vector<IssuedRequest> TradeScreen::confirm(Pending pending, const SessionView& view) {
  log(fmt::format("confirmed: {}", pending.question), view);
  if (pending.recheck) {
    // The recheck runs against the view at answer time, since the link, account or quote may have
    // changed while the question was shown.
    if (auto refusal = pending.recheck(view)) {
      show(fmt::format("refused: {}", *refusal), Role::error, view);
      return {};
    }
  }
  return issue(std::move(pending.requests), std::move(pending.descriptions), view);
}

std::vector<IssuedRequest> TradeScreen::on_search_key(const Key& key, const SessionView& view) {
  if (key.code == KeyCode::escape) {
    overlay_ = Overlay::none;
    return {};
  }
  if (key.code == KeyCode::up || key.code == KeyCode::down) {
    const int count = static_cast<int>(suggestions_.size());
    if (count > 0) {
      // The row is clamped to the list: with 3 suggestions and row 2, Down stays at 2.
      suggestion_row_ =
          std::clamp(suggestion_row_ + (key.code == KeyCode::up ? -1 : 1), 0, count - 1);
    }
    return {};
  }
  if (key.code == KeyCode::enter) {
    // With suggestions, Enter picks the highlighted one. Without them, Enter searches for the
    // typed text.
    if (!suggestions_.empty()) {
      const std::string symbol =
          suggestion_symbol(suggestions_[static_cast<std::size_t>(suggestion_row_)]);
      overlay_ = Overlay::none;
      // A suggestion with no symbol just closes the overlay.
      if (symbol.empty()) return {};
      show(fmt::format("watching {}", symbol), Role::normal, view, false);
      auto out = watch(symbol, view);
      for (auto& issued : select(symbol)) out.push_back(std::move(issued));
      return out;
    }
    const std::string text = search_.text();
    if (text.empty()) return {};
    search_note_ = "searching...";
    auto issued = issue_one(request::SearchSymbols{text}, "search " + text);
    // Only this id is remembered, so a result from an older search never fills the list.
    search_request_ = issued.id;
    return {std::move(issued)};
  }
  // Any edit starts a new search.
  const std::string before = search_.text();
  search_.on_key(key, {}, {});  // Enter and Esc never reach it, so it stays open
  // Only a real change in the text clears the results; cursor moves keep them.
  if (search_.text() != before) {
    suggestions_.clear();
    search_note_.reset();
  }
  return {};
}

std::vector<IssuedRequest> TradeScreen::on_normal_key(const Key& key, const SessionView& view) {
  // Hotkeys are looked up first, so a bound key overrides the built-in meanings below.
  if (const ActiveHotkey* hotkey = hotkeys_.find(key)) return on_hotkey(*hotkey, view);
  switch (key.code) {
    case KeyCode::tab:
    case KeyCode::back_tab: {
      const auto at = std::ranges::find(kPanelOrder, focus_) - kPanelOrder.begin();
      const auto n = static_cast<long>(kPanelOrder.size());
      // Shift-Tab adds n - 1, which steps back by one mod n. With n panels, index 0 goes to n - 1.
      const long next = (at + (key.code == KeyCode::tab ? 1 : n - 1)) % n;
      focus_ = kPanelOrder[static_cast<std::size_t>(next)];
      return {};
    }
    case KeyCode::up:
      move_row(-1, view);
      return {};
    case KeyCode::down:
      move_row(1, view);
      return {};
    case KeyCode::enter: {
      const int row = rows_[focus_];
      // The stored row may be past the end of a list that shrank, so it is checked before use.
      if (focus_ == Panel::watchlist && row < static_cast<int>(watchlist_.size())) {
        return select(watchlist_[static_cast<std::size_t>(row)]);
      }
      if (focus_ == Panel::positions) {
        const auto symbols = position_symbols(*view.state);
        if (row < static_cast<int>(symbols.size()))
          return select(symbols[static_cast<std::size_t>(row)]);
      }
      return {};
    }
    case KeyCode::character:
      break;
    default:
      return {};
  }
  // Ctrl and Alt characters that are not hotkeys do nothing.
  if (key.ctrl || key.alt) return {};
  switch (key.ch) {
    case U'j':
      move_row(1, view);
      return {};
    case U'k':
      move_row(-1, view);
      return {};
    case U'q': {
      quit_ = true;
      return {issue_one(request::Quit{}, "quit")};
    }
    case U':':
      editor_.open(":");
      return {};
    case U'?':
      overlay_ = Overlay::help;
      return {};
    case U'/':
      overlay_ = Overlay::search;
      search_.open("/");
      suggestions_.clear();
      search_note_.reset();
      return {};
    // Only upper-case A arms. Pressing it again while armed shows nothing.
    case U'A':
      if (!armed_) {
        armed_ = true;
        show("ARMED: order keys send orders (Esc Esc or :disarm for SAFE)", Role::armed, view);
      }
      return {};
    default:
      return {};
  }
}

void TradeScreen::move_row(int delta, const SessionView& view) {
  const int count = row_count(focus_, view);
  int& row = rows_[focus_];
  // An empty panel resets to 0. With 4 rows, row 3 + 1 clamps to 3.
  row = count == 0 ? 0 : std::clamp(row + delta, 0, count - 1);
}

int TradeScreen::row_count(Panel panel, const SessionView& view) const {
  // Book and prints have no rows, so their row stays 0.
  switch (panel) {
    case Panel::watchlist:
      return static_cast<int>(watchlist_.size());
    case Panel::positions:
      return static_cast<int>(position_symbols(*view.state).size());
    case Panel::orders:
      return static_cast<int>(working_orders(*view.state).size());
    default:
      return 0;
  }
}

std::vector<std::string> TradeScreen::completion_symbols() const { return watchlist_; }

// ---------------------------------------------------------------------------------------------
// Orders

bool TradeScreen::live_account(const SessionView& view) const {
  // With no current account, or one that is not paper, the account counts as live, so the live
  // confirmation rule applies.
  return !(view.state->currentAccount && view.state->currentAccount->is_paper());
}

std::optional<double> TradeScreen::tick_size(const std::string& symbol,
                                             const SessionView& view) const {
  // The instrument list wins when its increment is positive. Ticks learned from search come next.
  for (const Instrument& instrument : view.state->instruments) {
    if (instrument.symbol == symbol && instrument.priceIncrement &&
        *instrument.priceIncrement > 0) {
      return instrument.priceIncrement;
    }
  }
  if (const auto it = suggested_ticks_.find(symbol); it != suggested_ticks_.end()) {
    return it->second;
  }
  return std::nullopt;
}

PreTradeContext TradeScreen::guard_context(const std::string& symbol, bool price_from_quote,
                                           const SessionView& view) const {
  // Built on each call, so a recheck sees the later view. With no market store there is no quote.
  return PreTradeContext{
      .link_up = view.state->link_up(),
      .current_account = view.state->current_account_id(),
      .quote = view.market ? view.market->quote_view(symbol) : std::nullopt,
      .now = view.now,
      .price_from_quote = price_from_quote,
      .risk = risk_,
  };
}

std::vector<IssuedRequest> TradeScreen::ask_or_send(Pending pending, bool ask,
                                                    const SessionView& view) {
  if (!ask) return issue(std::move(pending.requests), std::move(pending.descriptions), view);
  log(fmt::format("asked: {}", pending.question), view);
  // A typed-yes question opens the editor with the question as the prompt and history keeping
  // turned off. Any other question goes to the message line and waits for one key.
  if (pending.typed_yes) {
    editor_.open(pending.question + " ");
    editor_.keep_history(false);
  } else {
    show(pending.question, Role::warning, view, false);
  }
  pending_ = std::move(pending);
  return {};
}

std::vector<IssuedRequest> TradeScreen::send_order(const OrderRequest& order, bool price_from_quote,
                                                   bool ask, const SessionView& view) {
  // The lambda captures the order by value, so the recheck at confirmation tests the same order
  // against the fresh view.
  auto check = [this, order, price_from_quote](const SessionView& v) -> std::optional<std::string> {
    auto checked = check_pre_trade(order, guard_context(order.symbol, price_from_quote, v));
    if (!checked) return checked.error().detail();
    return std::nullopt;
  };
  // The guard runs now, and again through recheck when a confirmation is answered.
  if (auto refusal = check(view)) {
    show(fmt::format("refused: {}", *refusal), Role::error, view);
    return {};
  }
  Pending pending{
      order_question(order), {request::SubmitOrder{order}}, {order_text(order)}, false, check};
  return ask_or_send(std::move(pending), ask, view);
}

std::vector<IssuedRequest> TradeScreen::close_position(const std::string& symbol, bool half,
                                                       const SessionView& view) {
  const Position* position = find_position(*view.state, symbol);
  const auto account = view.state->current_account_id();
  if (position == nullptr) {
    show(fmt::format("refused: no position in {}", symbol), Role::error, view);
    return {};
  }
  // closing_order builds the opposite order for the whole position or half of it.
  const auto closing = closing_order(*position, half, account.value_or(""));
  // A position with nothing to close is reported like a missing one.
  if (!closing) {
    show(fmt::format("refused: no position in {}", symbol), Role::error, view);
    return {};
  }
  // price_from_quote is false here.
  auto check = [this, order = *closing](const SessionView& v) -> std::optional<std::string> {
    auto checked = check_pre_trade(order, guard_context(order.symbol, false, v));
    if (!checked) return checked.error().detail();
    return std::nullopt;
  };
  if (auto refusal = check(view)) {
    show(fmt::format("refused: {}", *refusal), Role::error, view);
    return {};
  }
  // The request sent is ClosePosition; the closing order only feeds the guard and the texts.
  Pending pending{
      close_question(*closing),
      {request::ClosePosition{*account, symbol, half}},
      {fmt::format("close {}{} ({})", half ? "half of " : "", symbol, order_text(*closing))},
      false,
      check};
  // A close asks unless the policy is never, on live and paper accounts alike.
  return ask_or_send(std::move(pending), confirm_ != ConfirmPolicy::never, view);
}

std::vector<IssuedRequest> TradeScreen::cancel_orders(const std::vector<const Order*>& orders,
                                                      bool always_ask, const SessionView& view) {
  // Cancels skip the pre-trade guard. Only the link and the current account are checked, now and
  // again through link_check on confirmation.
  if (!view.state->link_up()) {
    show("refused: the link to the broker is not up", Role::error, view);
    return {};
  }
  const auto account = view.state->current_account_id();
  if (!account) {
    show("refused: no current account", Role::error, view);
    return {};
  }
  Pending pending;
  for (const Order* order : orders) {
    pending.requests.push_back(request::CancelOrder{*account, order->orderId.value_or("")});
    pending.descriptions.push_back(
        fmt::format("cancel order {} ({} {}) on account {}", order->orderId.value_or("?"),
                    order->side.value_or(""), order_symbol(*order), *account));
  }
  // With several orders the question names the first order's symbol. The shown caller passes
  // orders of one symbol.
  if (orders.size() == 1) {
    pending.question = cancel_question(*orders.front(), *account);
  } else {
    pending.question = fmt::format("Cancel {} working orders of {} on account {}? [y/N]",
                                   orders.size(), order_symbol(*orders.front()), *account);
  }
  pending.recheck = link_check;
  // always_ask forces the question under any policy but never.
  const bool ask = confirm_ != ConfirmPolicy::never &&
                   (always_ask || needs_confirmation(confirm_, live_account(view)));
  return ask_or_send(std::move(pending), ask, view);
}

std::vector<IssuedRequest> TradeScreen::cancel_all(const SessionView& view) {
  if (!view.state->link_up()) {
    show("refused: the link to the broker is not up", Role::error, view);
    return {};
  }
  const auto account = view.state->current_account_id();
  if (!account) {
    show("refused: no current account", Role::error, view);
    return {};
  }
  const auto orders = working_orders(*view.state);
  if (orders.empty()) {
    show(fmt::format("no working orders on account {}", *account), Role::warning, view);
    return {};
  }
  Pending pending;
  for (const Order* order : orders) {
    pending.requests.push_back(request::CancelOrder{*account, order->orderId.value_or("")});
    pending.descriptions.push_back(
        fmt::format("cancel order {} ({} {}) on account {}", order->orderId.value_or("?"),
                    order->side.value_or(""), order_symbol(*order), *account));
  }
  // Cancel all always asks, even under the never policy, and needs the typed word yes.
  pending.question = fmt::format(
      "Cancel {} working orders on account {}? Type yes to confirm:", orders.size(), *account);
  pending.typed_yes = true;
  pending.recheck = link_check;
  return ask_or_send(std::move(pending), true, view);
}

std::vector<IssuedRequest> TradeScreen::on_hotkey(const ActiveHotkey& hotkey,
                                                  const SessionView& view) {
  // Checks run in order: armed, then a symbol selected, then fresh data. The first failure stops
  // the action.
  if (!armed_) {
    show(std::string(kSafeText), Role::warning, view, false);
    return {};
  }
  if (!selected_) {
    show("refused: no symbol selected", Role::error, view);
    return {};
  }
  const std::string& symbol = *selected_;
  if (auto stale = stale_reason(view, symbol)) {
    show(fmt::format("refused: {}", *stale), Role::error, view);
    return {};
  }
  const auto account = view.state->current_account_id().value_or("");
  switch (hotkey.action) {
    case HotkeyAction::limit_buy:
    case HotkeyAction::limit_sell: {
      // The price comes from the live quote and the tick size, so price_from_quote is true below.
      const auto order = hotkey_order(hotkey.binding, symbol, view.market->quote_view(symbol),
                                      tick_size(symbol, view), account);
      if (!order) {
        show(fmt::format("refused: {}", order.error().detail()), Role::error, view);
        return {};
      }
      return send_order(*order, true, needs_confirmation(confirm_, live_account(view)), view);
    }
    case HotkeyAction::close_half:
    case HotkeyAction::close_position:
      return close_position(symbol, hotkey.action == HotkeyAction::close_half, view);
    case HotkeyAction::cancel_last:
    case HotkeyAction::cancel_all_symbol: {
      std::vector<const Order*> orders;
      for (const Order* order : working_orders(*view.state)) {
        if (order_symbol(*order) == symbol) orders.push_back(order);
      }
      if (orders.empty()) {
        show(fmt::format("no working orders of {}", symbol), Role::warning, view);
        return {};
      }
      // cancel_last takes the last matching entry in working_orders' order and asks per policy.
      // Cancelling all of the symbol always asks.
      if (hotkey.action == HotkeyAction::cancel_last)
        return cancel_orders({orders.back()}, false, view);
      return cancel_orders(orders, true, view);
    }
  }
  return {};
}

std::vector<IssuedRequest> TradeScreen::on_command(const std::string& line,
                                                   const SessionView& view) {
  // A blank or all-space line does nothing.
  if (line.find_first_not_of(' ') == std::string::npos) return {};
  auto parsed = parse_command(line);
  if (!parsed) {
    show(parsed.error().detail(), Role::error, view);
    return {};
  }
  return std::visit(
      [&](auto&& command) -> std::vector<IssuedRequest> {
        using T = std::decay_t<decltype(command)>;
        if constexpr (std::is_same_v<T, command::Order>) {
          const OrderRequest order{
              .symbol = command.symbol,
              .side = command.side,
              .quantity = command.quantity,
              .type = command.limit ? OrderType::limit : OrderType::market,
              .limit_price = command.limit,
              .stop_price = std::nullopt,
              .time_in_force = command.time_in_force,
              .account = view.state->current_account_id().value_or(""),
          };
          // The price of a typed order is the one typed, so price_from_quote is false.
          return send_order(order, false, needs_confirmation(confirm_, live_account(view)), view);
        } else if constexpr (std::is_same_v<T, command::Cancel>) {
          const Order* order = find_working_order(*view.state, command.order_id);
          if (order == nullptr) {
            show(fmt::format("refused: no working order {}", command.order_id), Role::error, view);
            return {};
          }
          return cancel_orders({order}, false, view);
        } else if constexpr (std::is_same_v<T, command::CancelAll>) {
          return cancel_all(view);
        } else if constexpr (std::is_same_v<T, command::Close>) {
          return close_position(command.symbol, command.half, view);
        } else if constexpr (std::is_same_v<T, command::Watch>) {
          auto out = watch(command.symbol, view);
          show(fmt::format("watching {}", command.symbol), Role::normal, view, false);
          return out;
        } else if constexpr (std::is_same_v<T, command::Unwatch>) {
          // If a position in the symbol remains, the next on_step puts it back on the watchlist
          // and subscribes again.
          std::erase(watchlist_, command.symbol);
          if (selected_ == command.symbol) selected_.reset();
          show(fmt::format("unwatched {}", command.symbol), Role::normal, view, false);
          // An unsubscribe goes out only if the symbol was subscribed.
          if (watched_.erase(command.symbol) == 0) return {};
          return {issue_one(request::UnwatchSymbol{command.symbol}, "unwatch " + command.symbol)};
        } else if constexpr (std::is_same_v<T, command::Account>) {
          log(fmt::format("switch to account {}", command.id), view);
          return {issue_one(request::SwitchAccount{command.id}, "switch to account " + command.id)};
        } else if constexpr (std::is_same_v<T, command::Arm>) {
          // Unlike the A key, :arm shows the message even when already armed.
          armed_ = true;
          show("ARMED: order keys send orders (Esc Esc or :disarm for SAFE)", Role::armed, view);
          return {};
        } else if constexpr (std::is_same_v<T, command::Disarm>) {
          armed_ = false;
          show("SAFE: order keys disarmed", Role::safe, view);
          return {};
        } else {
          // Every other command alternative ends here and quits.
          quit_ = true;
          return {issue_one(request::Quit{}, "quit")};
        }
      },
      *parsed);
}

// ---------------------------------------------------------------------------------------------
// Drawing

void TradeScreen::render(Grid& grid, const SessionView& view) {
  // Cleared each frame; only the editor or the search overlay sets it again.
  cursor_.reset();
  const Layout layout = compute_layout(grid.width(), grid.height());
  // When the layout does not fit, only the too-small notice is drawn.
  if (!layout.fits) {
    draw_too_small(grid, theme_);
    return;
  }
  // Clearing to the normal style each frame lets each panel draw onto blanks.
  grid.reset(grid.width(), grid.height(), theme_.style(Role::normal));
  draw_status_bar(grid, layout.status, view, armed_, theme_);
  const bool book_focus = focus_ == Panel::book;
  draw_watchlist(grid, layout.watchlist, view, watchlist_, rows_[Panel::watchlist],
                 focus_ == Panel::watchlist, theme_);
  draw_positions(grid, layout.positions, view, rows_[Panel::positions], focus_ == Panel::positions,
                 theme_);
  draw_orders(grid, layout.orders, view, rows_[Panel::orders], focus_ == Panel::orders, theme_);
  const std::string* symbol = selected_ ? &*selected_ : nullptr;
  draw_book(grid, layout.book, view, symbol, book_focus, theme_);
  draw_prints(grid, layout.prints, view, symbol, focus_ == Panel::prints, theme_);
  // A one-column divider left of the book, as tall as the book and prints together.
  grid.fill(layout.book.x - 1, layout.book.y, 1, layout.book.h + layout.prints.h, U'│',
            theme_.style(Role::header));
  draw_account_line(grid, layout.account, view, theme_);
  if (editor_.is_open()) {
    const int x = draw_edit_line(grid, layout.message, editor_.prompt(), editor_.text(),
                                 editor_.cursor(), theme_);
    cursor_ = {x, layout.message.y};
  } else if (pending_) {  // the question stays in view until it is answered
    draw_message_line(
        grid, layout.message,
        Message{local_clock(view.now, view.utc_offset), pending_->question, Role::warning}, theme_);
  } else {
    draw_message_line(grid, layout.message, message_, theme_);
  }
  // Overlays are drawn last, over the panels, and the search overlay sets the cursor.
  if (overlay_ == Overlay::help) {
    draw_help(grid, hotkeys_, theme_);
  } else if (overlay_ == Overlay::search) {
    cursor_ = draw_search(grid, search_.text(), search_.cursor(), suggestions_, suggestion_row_,
                          search_note_, theme_);
  }
}

}  // namespace halcyx::tui
