#include "broker.hpp"

namespace halcyx {
namespace {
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

}  // namespace halcyx
