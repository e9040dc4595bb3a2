/*
 * Parses `:` command lines into Command values and edits the line they are typed on. parse_command
 * splits the line into blank-separated words, lower-cases the verb and hands buy and sell to
 * parse_order. It returns either a variant alternative or a Config error with cause invalid.
 * LineEditor holds the line as UTF-32 so that cursor moves and edits work on whole characters,
 * converting to UTF-8 only in text(). Its history persists across open() calls, while open()
 * resets the line, cursor, history position, draft and keep-history flag.
 */
#include "command_line.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>

#include <fmt/format.h>

#include "grid.hpp"

namespace halcyx::tui {

namespace {

std::unexpected<Error> refuse(std::string text) {
  return std::unexpected(Error::config(std::move(text)).with_cause(Error::Cause::invalid));
}

// Any run of whitespace separates words, and leading or trailing blanks yield none: "  buy   x "
// gives two words and a blank line gives an empty list.
std::vector<std::string_view> split_words(std::string_view line) {
  std::vector<std::string_view> words;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && std::isspace(static_cast<unsigned char>(line[i]))) ++i;
    const std::size_t start = i;
    while (i < line.size() && !std::isspace(static_cast<unsigned char>(line[i]))) ++i;
    if (i > start) words.push_back(line.substr(start, i - start));
  }
  return words;
}

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string upper(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

// A finite decimal number above zero, the whole word.
std::optional<double> positive_number(std::string_view word) {
  double value = 0.0;
  // from_chars must consume the whole word, so "10x" is refused. It accepts no leading '+', and
  // "inf" parses but fails the finiteness check.
  const auto [end, ec] = std::from_chars(word.data(), word.data() + word.size(), value);
  if (ec != std::errc{} || end != word.data() + word.size() || !std::isfinite(value) ||
      value <= 0.0) {
    return std::nullopt;
  }
  return value;
}

Result<Command> parse_order(OrderSide side, std::string_view verb,
                            const std::vector<std::string_view>& w) {
  // Words are fixed by position: verb, symbol, quantity, price, then an optional time in force.
  // For example, "buy aapl 10 @190.5 gtc" gives AAPL, 10, limit 190.5 and gtc.
  const auto usage = fmt::format("usage: {} SYMBOL QTY @PRICE|mkt [tif]", verb);
  if (w.size() < 3) return refuse(usage);
  command::Order order;
  order.side = side;
  order.symbol = upper(w[1]);
  const auto quantity = positive_number(w[2]);
  if (!quantity) return refuse(fmt::format("quantity must be a number above zero: {}", w[2]));
  order.quantity = *quantity;
  if (w.size() < 4) return refuse("price needed: @PRICE or mkt");
  // `mkt` in any case leaves limit empty, which means a market order. A bare "@" parses an empty
  // number and is refused.
  if (lower(w[3]) == "mkt") {
    order.limit = std::nullopt;
  } else if (w[3].starts_with('@')) {
    const auto price = positive_number(w[3].substr(1));
    if (!price) return refuse(fmt::format("price must be a number above zero: {}", w[3]));
    order.limit = price;
  } else {
    return refuse("price needed: @PRICE or mkt");
  }
  if (w.size() >= 5) {
    auto tif = parse_time_in_force(w[4]);
    if (!tif) return refuse(fmt::format("unknown time in force \"{}\" (day, gtc, ioc, fok)", w[4]));
    order.time_in_force = *tif;
  }
  // A sixth word is refused only after the time in force has been checked, so a bad tif is
  // reported first.
  if (w.size() > 5) return refuse(usage);
  return order;
}

}  // namespace

const std::vector<std::string>& command_words() {
  static const std::vector<std::string> kWords = {"buy",     "sell",    "cancel", "close",  "watch",
                                                  "unwatch", "account", "arm",    "disarm", "q"};
  return kWords;
}

Result<Command> parse_command(std::string_view line) {
  const auto w = split_words(line);
  if (w.empty()) return refuse("empty command");
  const std::string verb = lower(w[0]);
  // Shared check for verbs that take exactly one word. The argument is returned as typed, and each
  // caller chooses whether to upper-case it.
  const auto one_argument = [&](std::string_view usage) -> Result<std::string> {
    if (w.size() != 2) return refuse(fmt::format("usage: {}", usage));
    return std::string(w[1]);
  };
  if (verb == "buy") return parse_order(OrderSide::buy, verb, w);
  if (verb == "sell") return parse_order(OrderSide::sell, verb, w);
  if (verb == "cancel") {
    if (w.size() != 2) return refuse("usage: cancel ID or cancel all");
    // "all" in any letter case means cancel all; any other id keeps its case.
    if (lower(w[1]) == "all") return command::CancelAll{};
    return command::Cancel{std::string(w[1])};
  }
  if (verb == "close") {
    if (w.size() == 2) return command::Close{upper(w[1]), false};
    if (w.size() == 3 && lower(w[2]) == "half") return command::Close{upper(w[1]), true};
    return refuse("usage: close SYMBOL [half]");
  }
  if (verb == "watch") {
    auto symbol = one_argument("watch SYMBOL");
    HALCYX_TRY(symbol);
    return command::Watch{upper(*symbol)};
  }
  if (verb == "unwatch") {
    auto symbol = one_argument("unwatch SYMBOL");
    HALCYX_TRY(symbol);
    return command::Unwatch{upper(*symbol)};
  }
  if (verb == "account") {
    auto id = one_argument("account ID");
    HALCYX_TRY(id);
    return command::Account{*id};
  }
  // The no-argument verbs get a usage text when extra words follow. Any other verb is unknown and
  // is quoted as typed, not lower-cased.
  if (w.size() == 1) {
    if (verb == "arm") return command::Arm{};
    if (verb == "disarm") return command::Disarm{};
    if (verb == "q") return command::Quit{};
  } else if (verb == "arm" || verb == "disarm" || verb == "q") {
    return refuse(fmt::format("usage: {}", verb));
  }
  return refuse(fmt::format(
      "unknown command \"{}\" (buy, sell, cancel, close, watch, unwatch, account, arm, disarm, q)",
      w[0]));
}

namespace {

std::u32string to_u32(std::string_view text) {
  std::u32string out;
  while (!text.empty()) {
    auto c = decode_utf8(text);
    // Stops where decode_utf8 reports a zero length, keeping the characters decoded so far.
    if (c.length == 0) break;
    out.push_back(c.ch);
    text.remove_prefix(c.length);
  }
  return out;
}

std::string to_utf8(std::u32string_view text) {
  std::string out;
  for (char32_t c : text) append_utf8(out, c);
  return out;
}

bool starts_with_nocase(std::u32string_view text, std::u32string_view start) {
  if (start.size() > text.size()) return false;
  for (std::size_t i = 0; i < start.size(); ++i) {
    // Folds only ASCII letters; other characters must match exactly.
    auto fold = [](char32_t c) {
      return c < 0x80 ? static_cast<char32_t>(std::tolower(static_cast<int>(c))) : c;
    };
    if (fold(text[i]) != fold(start[i])) return false;
  }
  return true;
}

}  // namespace

void LineEditor::open(std::string prompt) {
  open_ = true;
  prompt_ = std::move(prompt);
  line_.clear();
  cursor_ = 0;
  // A history position at the end means the live line. Because open turns history keeping back on,
  // keep_history(false) must be called after each open.
  history_pos_ = history_.size();
  draft_.clear();
  keep_history_ = true;
}

void LineEditor::close() { open_ = false; }

std::string LineEditor::text() const { return to_utf8(line_); }

void LineEditor::set_line(std::u32string line) {
  line_ = std::move(line);
  cursor_ = line_.size();
}

void LineEditor::complete(const std::vector<std::string>& words,
                          const std::vector<std::string>& symbols) {
  // The word before the cursor starts after the nearest blank to its left. It counts as the first
  // word when only blanks precede it.
  std::size_t start = cursor_;
  while (start > 0 && line_[start - 1] != U' ') --start;
  bool first_word = true;
  for (std::size_t i = 0; i < start; ++i) {
    if (line_[i] != U' ') first_word = false;
  }
  const std::u32string typed = line_.substr(start, cursor_ - start);
  std::vector<std::u32string> matches;
  for (const auto& candidate : first_word ? words : symbols) {
    auto wide = to_u32(candidate);
    if (starts_with_nocase(wide, typed)) matches.push_back(std::move(wide));
  }
  if (matches.empty()) return;
  std::u32string common = matches.front();
  // Shrinks common to the longest start shared by all matches, comparing exactly, so the
  // candidates' own case is what gets inserted. "buy aa" with AAPL and AAL becomes "buy AA"; with
  // only AAPL it becomes "buy AAPL ".
  for (const auto& match : matches) {
    std::size_t n = 0;
    while (n < common.size() && n < match.size() && common[n] == match[n]) ++n;
    common.resize(n);
  }
  if (common.size() < typed.size()) return;  // only a letter-case difference
  if (matches.size() == 1) common.push_back(U' ');
  line_.replace(start, cursor_ - start, common);
  cursor_ = start + common.size();
}

LineEditor::Outcome LineEditor::on_key(const Key& key, const std::vector<std::string>& words,
                                       const std::vector<std::string>& symbols) {
  // A closed editor ignores the key and reports cancelled.
  if (!open_) return Outcome::cancelled;
  switch (key.code) {
    case KeyCode::enter: {
      open_ = false;
      // Only a duplicate of the last entry is skipped. line_ is left in place, so text() still
      // returns the submitted line.
      if (keep_history_ && !line_.empty() && (history_.empty() || history_.back() != line_)) {
        history_.push_back(line_);
      }
      return Outcome::submitted;
    }
    case KeyCode::escape:
      open_ = false;
      return Outcome::cancelled;
    case KeyCode::backspace:
      if (cursor_ > 0) line_.erase(--cursor_, 1);
      break;
    case KeyCode::del:
      if (cursor_ < line_.size()) line_.erase(cursor_, 1);
      break;
    case KeyCode::left:
      if (cursor_ > 0) --cursor_;
      break;
    case KeyCode::right:
      if (cursor_ < line_.size()) ++cursor_;
      break;
    case KeyCode::home:
      cursor_ = 0;
      break;
    case KeyCode::end:
      cursor_ = line_.size();
      break;
    case KeyCode::up:
      if (history_pos_ > 0) {
        // Leaving the live line for the history saves it as the draft, which Down restores on
        // returning to the end.
        if (history_pos_ == history_.size()) draft_ = line_;
        set_line(history_[--history_pos_]);
      }
      break;
    case KeyCode::down:
      if (history_pos_ < history_.size()) {
        ++history_pos_;
        set_line(history_pos_ == history_.size() ? draft_ : history_[history_pos_]);
      }
      break;
    case KeyCode::tab:
      complete(words, symbols);
      break;
    case KeyCode::character:
      // Ctrl+U deletes everything before the cursor and keeps the rest. Other Ctrl or Alt
      // characters and control characters insert nothing.
      if (key.ctrl && key.ch == U'u') {
        line_.erase(0, cursor_);
        cursor_ = 0;
      } else if (!key.ctrl && !key.alt && key.ch >= 0x20) {
        line_.insert(cursor_++, 1, key.ch);
      }
      break;
    default:
      break;
  }
  return Outcome::editing;
}

}  // namespace halcyx::tui
