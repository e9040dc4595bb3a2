/*
 * Golden-text tests for the CLI's four reports (status, positions, orders, accounts). Each case
 * builds an AppState, runs one report into an ostringstream and compares the whole text, so
 * spacing, rounding and fallbacks are all pinned. The per-report builders return vectors of Golden
 * cases that one test joins and checks. A second test runs every report over one state full of
 * control characters and stray bytes.
 */
#include "reports.hpp"

#include <functional>
#include <limits>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

namespace halcyx::cli {
namespace {

using Report = std::function<void(const AppState&, std::ostream&)>;

// One case: the report to run, the state it reads and its exact output; the name is given to
// SCOPED_TRACE so a failure says which case broke.
struct Golden {
  const char* name;
  Report report;
  AppState state;
  std::string expected;
};

// Code and paper flag may be absent. The expectations show an absent code as "(?)", and an absent
// or false paper flag as "Live".
Account account(std::string id, std::optional<std::string> code, std::optional<bool> paper) {
  Account a;
  a.id = std::move(id);
  a.accountCode = std::move(code);
  a.paperMoney = paper;
  return a;
}

// Always sets legs, even to an empty vector. Tests that need an order without legs reset them
// afterwards, because absent and empty legs lead to different rows.
Order leg_order(const char* symbol, const char* side, const char* type, std::vector<OrderLeg> legs,
                const char* status) {
  Order o;
  o.instrument = symbol;
  o.side = side;
  o.type = type;
  o.legs = std::move(legs);
  o.status = status;
  return o;
}

// Metrics print only when present, in the order Equity, Cash Balance, Available Funds, Open P&L,
// Initial Margin, each rounded to two decimals.
std::vector<Golden> status_cases() {
  std::vector<Golden> cases;
  {
    AppState s;
    Account a = account("ACC-1", "PAPER-1", true);
    a.currency = "USD";
    s.currentAccount = a;
    // Rounding shows in these numbers: -1234.567 gives -1234.57 and 0.126 gives 0.13.
    // maintenanceMargin is set but does not appear in the expected text, so the status report
    // leaves it out. The eleven-digit margin is printed in full rather than cut to the column.
    s.metrics = AccountMetrics{.availableFunds = -1234.567,
                               .openPl = 0.126,
                               .equity = 100000.0,
                               .initialMargin = 12345678901.004,
                               .maintenanceMargin = 7.0,
                               .cashWithoutLoan = 50000.5};
    // Default entries are enough, since the status report only counts positions and orders.
    s.positions.resize(2);
    s.orders.resize(1);
    cases.push_back({"status with every metric", print_status, s,
                     "=== Account Status ===\n"
                     "Account:  ACC-1 (PAPER-1)\n"
                     "Type:     Paper\n"
                     "Currency: USD\n"
                     "\n"
                     "--- Metrics ---\n"
                     "Equity:             100000.00\n"
                     "Cash Balance:        50000.50\n"
                     "Available Funds:     -1234.57\n"
                     "Open P&L:                0.13\n"
                     "Initial Margin:  12345678901.00\n"
                     "\n"
                     "Positions: 2\n"
                     "Orders:    1\n"});
  }
  {
    AppState s;
    // With no code, no paper flag and no currency, the text has "(?)", "Live" and no Currency
    // line. Without metrics there is no Metrics section at all.
    s.currentAccount = account("ACC-2", std::nullopt, std::nullopt);
    cases.push_back({"status without metrics or account code", print_status, s,
                     "=== Account Status ===\n"
                     "Account:  ACC-2 (?)\n"
                     "Type:     Live\n"
                     "\n"
                     "Positions: 0\n"
                     "Orders:    0\n"});
  }
  {
    AppState s;
    // With no current account, the Account and Type lines are dropped. Only the one metric that is
    // set is printed.
    s.metrics = AccountMetrics{.equity = 1.5};
    cases.push_back({"status without current account, one metric", print_status, s,
                     "=== Account Status ===\n"
                     "\n"
                     "--- Metrics ---\n"
                     "Equity:                  1.50\n"
                     "\n"
                     "Positions: 0\n"
                     "Orders:    0\n"});
  }
  {
    AppState s;
    // Metrics that are present but all unset still print the heading, unlike the case where
    // metrics are absent.
    s.metrics = AccountMetrics{};
    cases.push_back({"status with empty metrics keeps the heading", print_status, s,
                     "=== Account Status ===\n"
                     "\n"
                     "--- Metrics ---\n"
                     "\n"
                     "Positions: 0\n"
                     "Orders:    0\n"});
  }
  {
    AppState s;
    // A gateway may send values that are not numbers; they show as NaN, never as "nan".
    s.metrics = AccountMetrics{.openPl = -std::numeric_limits<double>::infinity(),
                               .equity = std::numeric_limits<double>::quiet_NaN(),
                               .cashWithoutLoan = -std::numeric_limits<double>::quiet_NaN()};
    // A negative NaN loses its sign and prints as NaN, while an infinity keeps its sign as "-inf".
    cases.push_back({"status with values that are not numbers", print_status, s,
                     "=== Account Status ===\n"
                     "\n"
                     "--- Metrics ---\n"
                     "Equity:                   NaN\n"
                     "Cash Balance:             NaN\n"
                     "Open P&L:                -inf\n"
                     "\n"
                     "Positions: 0\n"
                     "Orders:    0\n"});
  }
  return cases;
}

std::vector<Golden> positions_cases() {
  std::vector<Golden> cases;
  cases.push_back({"no positions", print_positions, AppState{}, "No open positions.\n"});
  AppState s;
  s.positions = {
      Position{.quantity = 100.0, .cost = 15000.5, .costBasis = 150.0051, .symbol = "AAPL"},
      Position{.positionKey = PositionKey{.positionCode = "PC-9"}, .cost = -2.0},
      Position{.positionKey = PositionKey{.instrumentId = "123"}, .quantity = -25.26},
      Position{.quantity = 1.0, .cost = 2.0, .costBasis = 3.0, .symbol = "VERYLONGSYMBOL"},
  };
  cases.push_back({"positions", print_positions, s,
                   "Symbol          Qty         Cost   Cost Basis\n"
                   "----------------------------------------------\n"
                   "AAPL          100.0     15000.50       150.01\n"
                   "PC-9            0.0        -2.00         0.00\n"
                   "?             -25.3         0.00         0.00\n"
                   "VERYLONGSYMBOL      1.0         2.00         3.00\n"});
  // "日本株式" is twelve bytes but four characters, so its row is padded like the four-letter AAPL row
  // above.
  AppState wide;
  wide.positions = {Position{.quantity = 2.0, .symbol = "日本株式"}};
  // Cells count characters, not bytes and not screen columns.
  cases.push_back({"positions with wide characters", print_positions, wide,
                   "Symbol          Qty         Cost   Cost Basis\n"
                   "----------------------------------------------\n"
                   "日本株式            2.0         0.00         0.00\n"});
  return cases;
}

// The orders cases cover where quantity and price come from, and a "?" for each missing text.
std::vector<Golden> orders_cases() {
  std::vector<Golden> cases;
  cases.push_back({"no orders", print_orders, AppState{}, "No pending orders.\n"});
  AppState s;
  Order with_legs = leg_order(
      "MSFT", "BUY", "LIMIT",
      {OrderLeg{.price = 410.456, .quantity = 10.0}, OrderLeg{.price = 1.0, .quantity = 99.0}},
      "WORKING");
  // The first leg's 10.0 and 410.456 are shown in place of these order-level values.
  with_legs.quantity = 5.0;  // the first leg wins
  with_legs.limitPrice = 400.0;
  Order no_legs = leg_order("TSLA", "SELL", "STOP", {}, "NEW");
  // Once the legs are absent, the order's own quantity 3.0 and limitPrice show, and 250.126 rounds
  // to 250.13.
  no_legs.legs.reset();
  no_legs.quantity = 3.0;
  no_legs.limitPrice = 250.126;
  // Its legs vector is empty and no quantity or price is set, so the row shows 0.0 and 0.00.
  Order empty_legs = leg_order("AMD", "BUY", "MARKET", {}, "PENDING");
  Order bare;
  // Every text field is unset and shows as "?"; the single default leg gives zero quantity and
  // price.
  bare.legs = std::vector<OrderLeg>{OrderLeg{}};
  Order long_symbol = leg_order("BRK.B-LONGNAME", "BUY", "LIMIT",
                                {OrderLeg{.price = 1.5, .quantity = 2.0}}, "WORKING");
  s.orders = {with_legs, no_legs, empty_legs, bare, long_symbol};
  cases.push_back({"orders", print_orders, s,
                   "Symbol       Side     Type      Qty      Price     Status\n"
                   "----------------------------------------------------------\n"
                   "MSFT          BUY    LIMIT     10.0     410.46    WORKING\n"
                   "TSLA         SELL     STOP      3.0     250.13        NEW\n"
                   "AMD           BUY   MARKET      0.0       0.00    PENDING\n"
                   "?               ?        ?      0.0       0.00          ?\n"
                   "BRK.B-LONGNAME    BUY    LIMIT      2.0       1.50    WORKING\n"});
  AppState wide;
  wide.orders = {
      leg_order("Äpfel-株", "買い", "指値", {OrderLeg{.price = 1.0, .quantity = 1.0}}, "受付済み")};
  cases.push_back({"orders with wide characters", print_orders, wide,
                   "Symbol       Side     Type      Qty      Price     Status\n"
                   "----------------------------------------------------------\n"
                   "Äpfel-株        買い       指値      1.0       1.00       受付済み\n"});
  return cases;
}

// The current account is marked with " *" after its asset types. Without types the line keeps the
// space that follows the Paper or Live word.
std::vector<Golden> accounts_cases() {
  std::vector<Golden> cases;
  // With no accounts only the heading is printed.
  cases.push_back({"no accounts", print_accounts, AppState{}, "=== Accounts ===\n"});
  AppState s;
  Account stock = account("ACC-1", "CODE-1", true);
  stock.tradeAssetTypes = std::vector<std::string>{"STOCK", "OPTION"};
  Account current = account("ACC-2", std::nullopt, false);
  Account empty_assets = account("ACC-3", "CODE-3", true);
  empty_assets.tradeAssetTypes = std::vector<std::string>{};
  s.accounts = {stock, current, empty_assets};
  s.currentAccount = current;
  cases.push_back({"accounts", print_accounts, s,
                   "=== Accounts ===\n"
                   "  ACC-1 (CODE-1) - Paper STOCK, OPTION\n"
                   "  ACC-2 (?) - Live  *\n"
                   "  ACC-3 (CODE-3) - Paper \n"});
  return cases;
}

TEST(Reports, GoldenText) {
  std::vector<Golden> cases;
  // Joins all groups so that one loop checks every case.
  for (auto&& group : {status_cases(), positions_cases(), orders_cases(), accounts_cases()}) {
    cases.insert(cases.end(), group.begin(), group.end());
  }
  for (const Golden& c : cases) {
    SCOPED_TRACE(c.name);
    std::ostringstream out;
    c.report(c.state, out);
    EXPECT_EQ(out.str(), c.expected);
  }
}

// A broker's texts lose their control characters (C0, DEL, C1) and stray bytes to '?', one for
// one, so columns stay where the clean text would put them.
TEST(Reports, ControlCharactersFromTheBrokerShowAsQuestionMarks) {
  // Only the ESC byte turns into '?'; the "[2J" after it stays as printable text.
  const std::string esc = "\x1b[2J";
  const std::string csi =
      "\xc2\x9b"
      "31m";  // U+009B, the one-character CSI
  AppState s;
  Account a = account(
      "A\x07"
      "1",
      "C\x7f"
      "1",
      true);
  a.currency =
      "US\x1b"
      "D";
  a.tradeAssetTypes = std::vector<std::string>{"ST\x0bOCK", "\x9b"};  // a stray C1 byte
  s.accounts = {a};
  s.currentAccount = a;
  s.positions = {Position{.quantity = 1.0, .symbol = esc + "X"},
                 Position{.positionKey = PositionKey{.positionCode = "P\tC"}}};
  // The newline and carriage return in side and type become '?', so each order stays on one row.
  // The two-byte CSI counts as one '?', which lets "?31mY" fill the same cells as a five-character
  // symbol.
  s.orders = {leg_order((csi + "Y").c_str(), "B\nY", "L\rT",
                        {OrderLeg{.price = 1.0, .quantity = 2.0}},
                        "W\x1b"
                        "K")};
  // Every report reads the same state, so each field is checked in every report that prints it.
  // The status text has no Metrics section because none are set.
  const std::pair<Report, std::string> cases[] = {
      {print_status,
       "=== Account Status ===\n"
       "Account:  A?1 (C?1)\n"
       "Type:     Paper\n"
       "Currency: US?D\n"
       "\n"
       "Positions: 2\n"
       "Orders:    1\n"},
      {print_accounts, "=== Accounts ===\n  A?1 (C?1) - Paper ST?OCK, ? *\n"},
      {print_positions,
       "Symbol          Qty         Cost   Cost Basis\n"
       "----------------------------------------------\n"
       "?[2JX           1.0         0.00         0.00\n"
       "P?C             0.0         0.00         0.00\n"},
      {print_orders,
       "Symbol       Side     Type      Qty      Price     Status\n"
       "----------------------------------------------------------\n"
       "?31mY         B?Y      L?T      2.0       1.00        W?K\n"},
  };
  for (const auto& [report, expected] : cases) {
    std::ostringstream out;
    report(s, out);
    EXPECT_EQ(out.str(), expected);
  }
}

}  // namespace
}  // namespace halcyx::cli
