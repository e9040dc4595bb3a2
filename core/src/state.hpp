// The client's picture of the connected account. It changes only through apply(), one event
// at a time; data of other accounts is buffered (no account current yet) or dropped.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "broker.hpp"
#include "types.hpp"

namespace halcyx {

// The five quote values kept per symbol.
struct QuoteValues {
  std::optional<double> bid;
  std::optional<double> ask;
  std::optional<double> last;
  std::optional<std::int64_t> time;
  std::optional<std::int64_t> volume;
  friend bool operator==(const QuoteValues&, const QuoteValues&) = default;
};

struct AppState {
  std::optional<AccountMetrics> metrics;
  std::vector<Account> accounts;
  std::vector<Position> positions;
  std::vector<Order> orders;
  std::vector<Instrument> instruments;
  std::string status = "Disconnected";
  std::vector<std::string> shortLocateDestinations;
  std::vector<ShortLocateRequest> shortLocateRequests;
  std::optional<Account> currentAccount;
  std::map<std::string, QuoteValues> quotes;
  std::map<std::string, AccountMetrics> metricsCache;
  std::map<std::string, std::map<std::string, std::string>> defaultRoutes;
  std::map<std::string, std::string> userSettings;
  std::map<std::string, std::vector<Position>> pendingPositions;
  std::map<std::string, std::vector<Order>> pendingOrders;
  bool connected = false;

  // Applies one event; never fails. Writes "[state]" traces when debugging is on.
  void apply(BrokerEvent event);

  [[nodiscard]] std::optional<std::string> current_account_id() const;
  // True for the empty id, when no account is current, or for the current account's id.
  [[nodiscard]] bool is_current_account(const std::string& account_id) const;
  // True when the user settings hold "DEFAULT_ORDER_ROUTE_{id} STOCK" for the current account.
  [[nodiscard]] bool has_user_route() const;
};

// What connect returns: the filled state, the shared request handle, the unstarted streamer.
struct BrokerSession {
  AppState state;
  std::shared_ptr<BrokerHandle> handle;
  std::unique_ptr<BrokerStreamer> streamer;
};

}  // namespace halcyx
