// The simulator's login: two accounts with positions, working orders and contract data, paper
// (DU-prefixed account codes) or live (U-prefixed).
#pragma once

#include "fake_gateway.hpp"

namespace halcyx::twssim {

// Returns the gateway script of the login: accounts DU1234567 and DU7654321 (live: U1234567 and
// U7654321), their positions and working orders, AAPL's contract details and a symbol sample.
// The account summary and P&L come from the simulated accounts (TradingGateway).
[[nodiscard]] tws::fake::GatewayScript paper_login_script(bool live = false);

}  // namespace halcyx::twssim
