// The "probe-history" diagnostic: asks for today's order history and dumps what arrives.
#pragma once

#include <ostream>

#include "state.hpp"

namespace halcyx::cli {

// Runs the probe on a connected session; returns the process exit status.
[[nodiscard]] int probe_history(BrokerSession& session, std::ostream& out, std::ostream& err);

}  // namespace halcyx::cli
