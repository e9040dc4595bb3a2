// The JSON documents of the four reports: pure functions of the connected state.
#pragma once

#include <cstdint>

#include "record_json.hpp"
#include "state.hpp"

namespace halcyx::cli {

// {"state", "since", "attempt", "nextTry", "reason"}: the session's latest link event when it
// has one (since: when it stopped being live, for a link that is not up), else the link is up
// since `connected_ms` (epoch ms, when the connection was made).
[[nodiscard]] OrderedJson link_json(const AppState& state, std::int64_t connected_ms);

// {"account": Account|null, "metrics": AccountMetrics|null, "positions": n, "orders": n,
//  "link": Link}: what the status report shows.
[[nodiscard]] OrderedJson status_json(const AppState& state, std::int64_t connected_ms);
// [Position, ...] in the report's order.
[[nodiscard]] OrderedJson positions_json(const AppState& state);
// [Order, ...]: exactly the orders the text report lists, in its order.
[[nodiscard]] OrderedJson orders_json(const AppState& state);
// {"current": "<account id>"|null, "accounts": [Account, ...]}.
[[nodiscard]] OrderedJson accounts_json(const AppState& state);

}  // namespace halcyx::cli
