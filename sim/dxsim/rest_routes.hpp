// The REST side of halcyx-dxsim: orders (with the pre-check), cancels, closes, symbol search,
// instrument info, subscriptions, short locates and the order history, answered the way the
// server does: a short reply, and the outcome as pushes on the newest push connection.
#pragma once

#include "fake_dxtrade.hpp"

namespace halcyx::dxsim {

// Adds the REST routes to `server`. The order book lives as long as the server.
void install_rest_routes(fake::FakeDxTradeServer& server);

}  // namespace halcyx::dxsim
