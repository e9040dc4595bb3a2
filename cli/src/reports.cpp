/*
 * Renders the account state as aligned plain-text reports on a stream: status with metrics,
 * positions, orders and the account list. Each print function only reads AppState and writes whole
 * lines. Every broker text is passed through printable_text before it is written, either directly
 * or through cell. Missing texts print as "?" and missing numbers as zero.
 */
#include "reports.hpp"

#include <cmath>
#include <optional>
#include <string>

#include <fmt/format.h>
#include <fmt/ostream.h>

#include "printable.hpp"

namespace halcyx::cli {
namespace {

// Every text in a report came from the broker: none may drive the terminal.
std::string shown(std::string_view text) { return printable_text(text); }

std::string text_or_unknown(const std::optional<std::string>& value) {
  // An absent value prints as "?"; a present one is made printable first.
  return value ? shown(*value) : std::string("?");
}

std::string_view paper_or_live(const Account& account) {
  return account.is_paper() ? "Paper" : "Live";
}

// The separator goes only between items: {"FX", "CFD"} joined with ", " gives "FX, CFD", and an
// empty list gives an empty string.
std::string join(const std::vector<std::string>& items, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += separator;
    out += items[i];
  }
  return out;
}

// Pads `text` with spaces to `width` characters (code points, whatever their display width);
// a longer text stays whole. Left-aligned pads on the right, right-aligned on the left.
enum class Align { Left, Right };
std::string cell(std::string_view raw, std::size_t width, Align align) {
  // Width is measured on the printable form, since that is what gets written.
  const std::string text = shown(raw);
  std::size_t chars = 0;
  for (const char c : text) {
    // Counts code points by skipping UTF-8 continuation bytes (10xxxxxx): "é" is the bytes C3 A9,
    // only C3 counts, so at width 10 it gets 9 spaces.
    if ((static_cast<unsigned char>(c) & 0xC0u) != 0x80u) ++chars;
  }
  const std::string padding(chars < width ? width - chars : 0, ' ');
  return align == Align::Left ? text + padding : padding + text;
}

// A number with `digits` fraction digits in plain notation; a value that is not a number
// shows as NaN (a broker may report it so), infinities as inf and -inf.
std::string number(double value, int digits) {
  if (std::isnan(value)) return "NaN";
  // Nested precision: number(1234.5, 2) gives "1234.50" and number(3, 1) gives "3.0".
  return fmt::format("{:.{}f}", value, digits);
}

std::string position_symbol(const Position& position) {
  // Falls back from the symbol to the position key's code, then to "?".
  if (position.symbol) return *position.symbol;
  if (position.positionKey && position.positionKey->positionCode) {
    return *position.positionKey->positionCode;
  }
  return "?";
}

}  // namespace

void print_status(const AppState& state, std::ostream& out) {
  out << "=== Account Status ===\n";
  // Without a current account, the header is followed directly by the metrics, if any.
  if (const auto& account = state.currentAccount) {
    fmt::print(out, "Account:  {} ({})\n", shown(account->id),
               text_or_unknown(account->accountCode));
    fmt::print(out, "Type:     {}\n", paper_or_live(*account));
    if (account->currency) fmt::print(out, "Currency: {}\n", shown(*account->currency));
  }
  if (const auto& metrics = state.metrics) {
    out << "\n--- Metrics ---\n";
    // Pointers into the metrics keep the label order fixed and let the loop skip each value that
    // is absent.
    const std::pair<std::string_view, const std::optional<double>*> lines[] = {
        {"Equity:          ", &metrics->equity},
        {"Cash Balance:    ", &metrics->cashWithoutLoan},
        {"Available Funds: ", &metrics->availableFunds},
        {"Open P&L:        ", &metrics->openPl},
        {"Initial Margin:  ", &metrics->initialMargin},
    };
    for (const auto& [label, value] : lines) {
      // Right-aligned in 12 columns: an equity of 1234.5 prints as five spaces followed by
      // "1234.50".
      if (*value) fmt::print(out, "{}{:>12}\n", label, number(**value, 2));
    }
  }
  // The counts print even when there is no account and no metrics.
  fmt::print(out, "\nPositions: {}\nOrders:    {}\n", state.positions.size(), state.orders.size());
}

void print_positions(const AppState& state, std::ostream& out) {
  if (state.positions.empty()) {
    out << "No open positions.\n";
    return;
  }
  fmt::print(out, "{:<10} {:>8} {:>12} {:>12}\n", "Symbol", "Qty", "Cost", "Cost Basis");
  out << std::string(46, '-') << '\n';
  for (const Position& position : state.positions) {
    // A missing quantity, cost or cost basis prints as 0.0 or 0.00, so a gap looks like a zero;
    // only the symbol needs cell, since the numbers are already printable.
    fmt::print(out, "{} {:>8} {:>12} {:>12}\n", cell(position_symbol(position), 10, Align::Left),
               number(position.quantity.value_or(0.0), 1), number(position.cost.value_or(0.0), 2),
               number(position.costBasis.value_or(0.0), 2));
  }
}

void print_orders(const AppState& state, std::ostream& out) {
  if (state.orders.empty()) {
    out << "No pending orders.\n";
    return;
  }
  fmt::print(out, "{:<10} {:>6} {:>8} {:>8} {:>10} {:>10}\n", "Symbol", "Side", "Type", "Qty",
             "Price", "Status");
  out << std::string(58, '-') << '\n';
  for (const Order& order : state.orders) {
    // A single-leg order may come without legs; its own quantity and limit price stand in.
    std::optional<double> quantity = order.quantity;
    std::optional<double> price = order.limitPrice;
    // Whenever any leg exists, the first leg's values replace the order's own, even if that leg
    // leaves them unset.
    if (order.legs && !order.legs->empty()) {
      quantity = order.legs->front().quantity;
      price = order.legs->front().price;
    }
    // A cell text longer than its width is kept whole and pushes the following columns to the
    // right.
    fmt::print(
        out, "{} {} {} {:>8} {:>10} {}\n", cell(text_or_unknown(order.instrument), 10, Align::Left),
        cell(text_or_unknown(order.side), 6, Align::Right),
        cell(text_or_unknown(order.type), 8, Align::Right), number(quantity.value_or(0.0), 1),
        number(price.value_or(0.0), 2), cell(text_or_unknown(order.status), 10, Align::Right));
  }
}

void print_accounts(const AppState& state, std::ostream& out) {
  out << "=== Accounts ===\n";
  const std::optional<std::string> current = state.current_account_id();
  for (const Account& account : state.accounts) {
    // Without asset types this slot stays empty, so the line ends as, e.g., "Live  *" with two
    // spaces.
    const std::string assets = account.tradeAssetTypes ? join(*account.tradeAssetTypes, ", ") : "";
    // An account is marked only when a current account exists and its id equals this account's id.
    const bool is_current = current && *current == account.id;
    fmt::print(out, "  {} ({}) - {} {}{}\n", shown(account.id),
               text_or_unknown(account.accountCode), paper_or_live(account), shown(assets),
               is_current ? " *" : "");
  }
}

}  // namespace halcyx::cli
