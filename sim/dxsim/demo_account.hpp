// The demo accounts halcyx-dxsim serves: DEMO-1 with positions and working orders, DEMO-2 with
// cash only, the figures they start from, and the pushes that stay fixed for a session.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "dx_frames.hpp"
#include "market_model.hpp"

namespace halcyx::dxsim {

inline constexpr std::string_view kFirstAccount = "DEMO-1";
inline constexpr std::string_view kSecondAccount = "DEMO-2";

// Opens both accounts on `model` with DEMO-1's positions and working orders (5001 and 5002);
// the DXtrade terms of those orders go into `terms`.
void open_demo_accounts(sim::market::MarketModel& model, std::map<std::int64_t, OrderTerms>& terms,
                        sim::market::Time now);
// The figures the account shows before anything moves.
[[nodiscard]] DxMetrics start_figures(std::string_view account);
// The ACCOUNTS message with `current` as the current account; `live` accounts are not paper.
[[nodiscard]] std::string accounts_message(std::string_view current, bool live);
// Routing, user settings and short-locate destinations for `account`'s session.
[[nodiscard]] std::string settings_messages(std::string_view account);
// The account's orders that finished earlier in the day (history only), as order_json writes.
[[nodiscard]] std::vector<std::string> earlier_orders(std::string_view account,
                                                      sim::market::Time now);

}  // namespace halcyx::dxsim
