// The client's picture of the connected account. It changes only through apply(), one event
// at a time; data of other accounts is buffered (no account current yet) or dropped.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <unordered_map>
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

// Lookup tables over AppState's instrument and short-locate lists, so a merge costs the size of
// what arrives rather than the size of what is stored. apply() keeps them; a list whose length
// was changed from outside is indexed again, and an entry found through a table is checked
// against its key (a change from outside that keeps the length and the found entries' keys
// is not noticed).
struct StateLookup {
  std::unordered_map<std::string, std::size_t> instrumentBySymbol;
  std::optional<std::size_t> instrumentWithoutSymbol;
  std::size_t instrumentsIndexed = 0;  // instruments covered by the two symbol entries
  // The first instrument of each id, for the symbol fill; rebuilt when a replaced instrument
  // changed its id.
  std::unordered_map<std::string, std::size_t> firstInstrumentById;
  std::size_t instrumentIdsIndexed = 0;
  bool instrumentIdsStale = false;
  std::unordered_map<std::string, std::size_t> shortLocateById;
  std::size_t shortLocatesIndexed = 0;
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
  // The latest link event; absent for a session without reconnection (the report commands).
  std::optional<event::LinkState> link;
  StateLookup lookup;  // derived from the lists above; no state of its own

  // Applies one event; never fails. Writes "[state]" traces when debugging is on.
  void apply(BrokerEvent event);

  [[nodiscard]] std::optional<std::string> current_account_id() const;
  // False while the latest link event says reconnecting or down.
  [[nodiscard]] bool link_up() const;
  // True for the empty id, when no account is current, or for the current account's id.
  [[nodiscard]] bool is_current_account(const std::string& account_id) const;
  // True when the user settings hold "DEFAULT_ORDER_ROUTE_{id} STOCK" for the current account.
  [[nodiscard]] bool has_user_route() const;
};

// What connect returns: the filled state, the shared request handle, the unstarted streamer.
// Dropping the session shuts the connection down (quietly, through the handle's shutdown).
struct BrokerSession {
  AppState state;
  std::shared_ptr<BrokerHandle> handle;
  std::unique_ptr<BrokerStreamer> streamer;

  BrokerSession() = default;
  BrokerSession(AppState s, std::shared_ptr<BrokerHandle> h, std::unique_ptr<BrokerStreamer> st)
      : state(std::move(s)), handle(std::move(h)), streamer(std::move(st)) {}
  BrokerSession(BrokerSession&&) noexcept = default;
  BrokerSession& operator=(BrokerSession&& other) noexcept {
    if (this != &other) {
      close();
      state = std::move(other.state);
      handle = std::move(other.handle);
      streamer = std::move(other.streamer);
    }
    return *this;
  }
  ~BrokerSession() { close(); }

 private:
  void close() {
    streamer.reset();
    if (handle) handle->shutdown();
    handle.reset();
  }
};

}  // namespace halcyx
