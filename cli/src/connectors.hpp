// Chooses the broker connector for a configuration and connects with it.
#pragma once

#include "broker.hpp"
#include "config.hpp"
#include "state.hpp"

namespace halcyx::cli {

// Connects with the connector that broker_type selects ("ibkr": Interactive Brokers, otherwise
// DXtrade) and returns its session, or that connector's error.
[[nodiscard]] Result<BrokerSession> connect_broker(const Config& config);

}  // namespace halcyx::cli
