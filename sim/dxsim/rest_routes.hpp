// The REST side of halcyx-dxsim: orders (with the pre-check), cancels, closes, account switches,
// symbol search, instrument info, market-data subscriptions, short locates and the order
// history, answered the way the server does: a short reply, and the outcome as pushes on the
// newest push connection.
#pragma once

#include <memory>

#include "dx_market.hpp"
#include "fake_dxtrade.hpp"

namespace halcyx::dxsim {

// Adds the REST routes to `server`, trading on `market` (kept as long as the routes).
void install_rest_routes(fake::FakeDxTradeServer& server, std::shared_ptr<DxMarket> market);
// The same on a market with default settings that moves only when ticked.
void install_rest_routes(fake::FakeDxTradeServer& server);

}  // namespace halcyx::dxsim
