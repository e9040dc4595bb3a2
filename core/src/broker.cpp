/*
 * Default behaviour for the optional BrokerHandle operations and for BrokerStreamer::start_with,
 * plus the text names of link states. A connector overrides only what its broker supports: the
 * subscription and query defaults succeed while doing nothing, and the rest fail with a fixed
 * error.
 */
#include "broker.hpp"

namespace halcyx {
namespace {
// One Http error shared by the request, accept and decline defaults, so all three fail with the
// same text.
Error short_locate_unsupported() { return Error::http("Short locate not supported"); }
}  // namespace

Status BrokerHandle::subscribe_quotes(const std::vector<std::string>&) { return {}; }
Status BrokerHandle::subscribe_depth(const std::vector<std::string>&,
                                     const std::vector<std::string>&) {
  return {};
}
Status BrokerHandle::subscribe_timeandsale(const std::vector<std::string>&,
                                           const std::vector<std::string>&) {
  return {};
}
Result<std::vector<Position>> BrokerHandle::get_positions() { return std::vector<Position>{}; }
Result<std::vector<Order>> BrokerHandle::get_orders() { return std::vector<Order>{}; }
Status BrokerHandle::request_order_history(std::int64_t, std::int64_t) { return {}; }
Status BrokerHandle::request_short_locate(const std::string&, std::int64_t) {
  return std::unexpected(short_locate_unsupported());
}
Status BrokerHandle::accept_short_locate(const std::string&) {
  return std::unexpected(short_locate_unsupported());
}
Status BrokerHandle::decline_short_locate(const std::string&) {
  return std::unexpected(short_locate_unsupported());
}
void BrokerHandle::disconnect() {}

// The message carries the connector's own broker_name(), and the unsupported cause lets callers
// tell this apart from other config errors.
Result<OrderAck> BrokerHandle::submit_order(const OrderRequest&) {
  return std::unexpected(Error::config(fmt::format("{} cannot send typed orders", broker_name()))
                             .with_cause(Error::Cause::unsupported));
}

void BrokerHandle::shutdown() {}

Status BrokerHandle::unsubscribe_quotes(const std::vector<std::string>&) { return {}; }

// Reconnection is refused rather than ignored, so a caller asking for it never gets a stream that
// silently stays on one connection; otherwise this is plain start(), consuming the streamer.
Result<EventStream> BrokerStreamer::start_with(const StreamOptions& options) && {
  if (options.reconnect) {
    return std::unexpected(Error::config("this connector cannot reconnect by itself")
                               .with_cause(Error::Cause::unsupported));
  }
  return std::move(*this).start();
}

std::string_view to_string(event::LinkStatus status) {
  switch (status) {
    case event::LinkStatus::up:
      return "UP";
    case event::LinkStatus::reconnecting:
      return "RECONNECTING";
    case event::LinkStatus::down:
      return "DOWN";
  }
  // Reached only for a value outside the three enumerators, which is then shown as down.
  return "DOWN";
}

}  // namespace halcyx
