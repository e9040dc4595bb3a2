#include "connectors.hpp"

#if HALCYX_HAVE_DXTRADE
#include "dxtrade/dxtrade.hpp"
#endif
#if HALCYX_HAVE_IBKR
#include "ibkr/ibkr.hpp"
#endif

namespace halcyx::cli {
namespace {

// Stands in for a connector that is not part of this build.
[[maybe_unused]] Result<BrokerSession> unavailable(std::string_view name) {
  return std::unexpected(
      Error::config(fmt::format("the {} connector is not part of this build", name)));
}

}  // namespace

Result<BrokerSession> connect_broker(const Config& config) {
  if (config.broker.broker_type == BrokerType::Ibkr) {
#if HALCYX_HAVE_IBKR
    return ibkr::connect(config);
#else
    return unavailable("Interactive Brokers");
#endif
  }
#if HALCYX_HAVE_DXTRADE
  return dxtrade::connect(config);
#else
  return unavailable("DXtrade");
#endif
}

}  // namespace halcyx::cli
