#include "state.hpp"

// apply() is filled in with the state rules; until then the accessors are what callers use.
namespace halcyx {

void AppState::apply(BrokerEvent) {}

std::optional<std::string> AppState::current_account_id() const {
  if (!currentAccount) return std::nullopt;
  return currentAccount->id;
}

bool AppState::is_current_account(const std::string& account_id) const {
  return account_id.empty() || !currentAccount || currentAccount->id == account_id;
}

bool AppState::has_user_route() const {
  if (!currentAccount) return false;
  return userSettings.contains("DEFAULT_ORDER_ROUTE_" + currentAccount->id + " STOCK");
}

}  // namespace halcyx
