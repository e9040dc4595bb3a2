// The `:` line: the commands it understands and the line editor that reads them.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "error.hpp"
#include "keys.hpp"
#include "orders/order_request.hpp"

namespace halcyx::tui {

namespace command {
// buy/sell SYMBOL QTY @PRICE|mkt [tif]: a LIMIT order at `limit`, or MARKET when absent.
struct Order {
  OrderSide side = OrderSide::buy;
  std::string symbol;
  double quantity = 0.0;
  std::optional<double> limit;
  TimeInForce time_in_force = TimeInForce::day;
  friend bool operator==(const Order&, const Order&) = default;
};
struct Cancel {
  std::string order_id;
  friend bool operator==(const Cancel&, const Cancel&) = default;
};
struct CancelAll {
  friend bool operator==(const CancelAll&, const CancelAll&) = default;
};
struct Close {
  std::string symbol;
  bool half = false;
  friend bool operator==(const Close&, const Close&) = default;
};
struct Watch {
  std::string symbol;
  friend bool operator==(const Watch&, const Watch&) = default;
};
struct Unwatch {
  std::string symbol;
  friend bool operator==(const Unwatch&, const Unwatch&) = default;
};
struct Account {
  std::string id;
  friend bool operator==(const Account&, const Account&) = default;
};
struct Arm {
  friend bool operator==(const Arm&, const Arm&) = default;
};
struct Disarm {
  friend bool operator==(const Disarm&, const Disarm&) = default;
};
struct Quit {
  friend bool operator==(const Quit&, const Quit&) = default;
};
}  // namespace command

using Command = std::variant<command::Order, command::Cancel, command::CancelAll, command::Close,
                             command::Watch, command::Unwatch, command::Account, command::Arm,
                             command::Disarm, command::Quit>;

// The command words, for completion and the help overlay.
[[nodiscard]] const std::vector<std::string>& command_words();

// Parses one line (words separated by blanks; command words and `mkt`, `half`, `all` and the
// time in force in any letter case; symbols upper-cased, order and account ids kept):
//   buy|sell SYMBOL QTY @PRICE [tif]   buy|sell SYMBOL QTY mkt [tif]   (tif: day gtc ioc fok)
//   cancel ID   cancel all   close SYMBOL [half]   watch SYMBOL   unwatch SYMBOL
//   account ID   arm   disarm   q
// Refusals are Config errors with cause invalid and a text for the message line, e.g.
// "price needed: @PRICE or mkt", "quantity must be a number above zero: x",
// `unknown command "fly"`, "usage: cancel ID or cancel all".
[[nodiscard]] Result<Command> parse_command(std::string_view line);

// A one-line editor with a prompt, history and completion.
class LineEditor {
 public:
  enum class Outcome : std::uint8_t { editing, submitted, cancelled };

  // Starts an empty line after `prompt` (":" for commands, a question for a typed answer).
  void open(std::string prompt);
  void close();
  [[nodiscard]] bool is_open() const { return open_; }
  [[nodiscard]] const std::string& prompt() const { return prompt_; }
  // The line as typed, UTF-8.
  [[nodiscard]] std::string text() const;
  // The cursor, in characters from the start of the line.
  [[nodiscard]] std::size_t cursor() const { return cursor_; }

  // Edits with `key`: printable characters insert at the cursor; Backspace, Delete, Left,
  // Right, Home, End, Ctrl+U (delete to the start), Up/Down (history), Tab (completes the word
  // before the cursor: the first word from `words`, later words from `symbols`, to the single
  // match or the longest common start). Enter submits (the line goes into the history when not
  // empty and not the same as the last entry; `text()` keeps it until the next open), Esc
  // cancels. Other keys do nothing.
  Outcome on_key(const Key& key, const std::vector<std::string>& words,
                 const std::vector<std::string>& symbols);

  // Whether submitted lines go into the history (not for a typed answer such as "yes").
  void keep_history(bool keep) { keep_history_ = keep; }

 private:
  void set_line(std::u32string line);
  void complete(const std::vector<std::string>& words, const std::vector<std::string>& symbols);

  bool open_ = false;
  bool keep_history_ = true;
  std::string prompt_;
  std::u32string line_;
  std::size_t cursor_ = 0;
  std::vector<std::u32string> history_;
  std::size_t history_pos_ = 0;  // history_.size(): the line being typed
  std::u32string draft_;         // the line being typed while browsing the history
};

}  // namespace halcyx::tui
