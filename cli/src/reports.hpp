// The four reports of the front end: pure functions of the connected state, written to a stream.
#pragma once

#include <ostream>

#include "state.hpp"

namespace halcyx::cli {

// "=== Account Status ===": the current account, its metrics when known, and the counts.
void print_status(const AppState& state, std::ostream& out);
// One line per open position, or "No open positions.".
void print_positions(const AppState& state, std::ostream& out);
// One line per working order, or "No pending orders.".
void print_orders(const AppState& state, std::ostream& out);
// "=== Accounts ===" and one line per account; the current one is marked " *".
void print_accounts(const AppState& state, std::ostream& out);

}  // namespace halcyx::cli
