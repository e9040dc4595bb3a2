/*
 * Turns the connected AppState into the JSON of the reports, reading the state and changing
 * nothing. status_json embeds link_json's document as its "link" field, and the list reports keep
 * the state's own order.
 */
#include "report_json.hpp"

namespace halcyx::cli {

OrderedJson link_json(const AppState& state, std::int64_t connected_ms) {
  // With no link event yet, a default LinkState is written, dated `connected_ms`.
  if (!state.link) return link_to_json(event::LinkState{}, connected_ms);
  const event::LinkState& link = *state.link;
  const bool up = link.status == event::LinkStatus::up;
  // A link that is not up and has staleSinceMs is dated from it (down, stale since 5000: since is
  // 5000); an up link, or one without it, uses `connected_ms`.
  return link_to_json(link, !up && link.staleSinceMs ? *link.staleSinceMs : connected_ms);
}

OrderedJson status_json(const AppState& state, std::int64_t connected_ms) {
  OrderedJson out = OrderedJson::object();
  out["account"] = state.currentAccount ? account_to_json(*state.currentAccount) : nullptr;
  out["metrics"] = state.metrics ? metrics_to_json(*state.metrics) : nullptr;
  out["positions"] = state.positions.size();
  out["orders"] = state.orders.size();
  out["link"] = link_json(state, connected_ms);
  return out;
}

OrderedJson positions_json(const AppState& state) {
  OrderedJson out = OrderedJson::array();
  for (const Position& position : state.positions) out.push_back(position_to_json(position));
  return out;
}

OrderedJson orders_json(const AppState& state) {
  OrderedJson out = OrderedJson::array();
  for (const Order& order : state.orders) out.push_back(order_to_json(order));
  return out;
}

OrderedJson accounts_json(const AppState& state) {
  OrderedJson out = OrderedJson::object();
  const std::optional<std::string> current = state.current_account_id();
  // With no current account id, "current" is written as null.
  out["current"] = current ? OrderedJson(*current) : OrderedJson(nullptr);
  OrderedJson accounts = OrderedJson::array();
  for (const Account& account : state.accounts) accounts.push_back(account_to_json(account));
  out["accounts"] = std::move(accounts);
  return out;
}

}  // namespace halcyx::cli
