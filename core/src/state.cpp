/*
 * Applies broker events to an AppState through a visitor with one overload per event kind, and
 * keeps the StateLookup index maps in step with the instrument and short-locate vectors. apply()
 * builds an Applier over the state, and std::visit picks the overload. The account events decide
 * which account is current. Position and order lists then replace the current lists, wait in the
 * pending maps until an Accounts event names a current account, or are dropped. Each find helper
 * rebuilds its table when the indexed count differs from the vector length, and retries once with
 * a full rebuild when the entry it found no longer carries the key asked for.
 */
#include "state.hpp"

#include <algorithm>
#include <utility>

#include "debug.hpp"
#include "debug_format.hpp"
#include "market/quote_merge.hpp"

namespace halcyx {
namespace {

// ---- the lookup tables (StateLookup) ----

void index_instrument_symbols(AppState& s) {
  // Rebuilds the symbol table from scratch: try_emplace keeps the first index of a repeated
  // symbol, and only the first instrument without a symbol is recorded. instrumentsIndexed stores
  // the length so that find_by_symbol can notice a vector that grew or shrank.
  auto& l = s.lookup;
  l.instrumentBySymbol.clear();
  l.instrumentWithoutSymbol.reset();
  // First match wins, as a search from the front would find.
  for (std::size_t i = 0; i < s.instruments.size(); ++i) {
    const auto& symbol = s.instruments[i].symbol;
    if (symbol) {
      l.instrumentBySymbol.try_emplace(*symbol, i);
    } else if (!l.instrumentWithoutSymbol) {
      l.instrumentWithoutSymbol = i;
    }
  }
  l.instrumentsIndexed = s.instruments.size();
}

// Same scheme for ids: instruments with no id are skipped, and clearing instrumentIdsStale here is
// what ends a rebuild requested by the Instruments overload.
void index_instrument_ids(AppState& s) {
  auto& l = s.lookup;
  l.firstInstrumentById.clear();
  for (std::size_t i = 0; i < s.instruments.size(); ++i) {
    if (const auto& id = s.instruments[i].id) l.firstInstrumentById.try_emplace(*id, i);
  }
  l.instrumentIdsIndexed = s.instruments.size();
  l.instrumentIdsStale = false;
}

// The stored instrument with this symbol (two absent symbols count as equal).
std::optional<std::size_t> find_by_symbol(AppState& s, const std::optional<std::string>& symbol) {
  auto& l = s.lookup;
  // The first pass rebuilds only when the length changed. If the found index is out of range or
  // holds another symbol, the second pass rebuilds unconditionally and looks again. Example: three
  // indexed instruments, and outside code renames instruments[1] from "A" to "B"; a lookup of "A"
  // hits 1, the check fails, the rebuild maps "B" to 1, and the result is nullopt. A table miss
  // returns at once, with no rebuild.
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (attempt == 1 || l.instrumentsIndexed != s.instruments.size()) index_instrument_symbols(s);
    std::optional<std::size_t> at;
    if (!symbol) {
      at = l.instrumentWithoutSymbol;
    } else if (const auto it = l.instrumentBySymbol.find(*symbol);
               it != l.instrumentBySymbol.end()) {
      at = it->second;
    }
    if (!at) return std::nullopt;
    // Comparing the optionals makes two absent symbols equal, so the no-symbol slot passes this
    // check only while that instrument still has no symbol.
    if (*at < s.instruments.size() && s.instruments[*at].symbol == symbol) return at;
  }
  return std::nullopt;
}

// The first stored instrument with this id.
const Instrument* find_by_id(AppState& s, const std::string& id) {
  auto& l = s.lookup;
  for (int attempt = 0; attempt < 2; ++attempt) {
    // Also rebuilds when a replaced instrument changed its id, because the table may still send
    // the old id to that slot or lack the new one.
    if (attempt == 1 || l.instrumentIdsStale || l.instrumentIdsIndexed != s.instruments.size()) {
      index_instrument_ids(s);
    }
    const auto it = l.firstInstrumentById.find(id);
    if (it == l.firstInstrumentById.end()) return nullptr;
    if (it->second < s.instruments.size() && s.instruments[it->second].id == id) {
      return &s.instruments[it->second];
    }
  }
  return nullptr;
}

// Builds its table inline with the same first-wins and verify-then-retry rules. Requests are keyed
// by their plain string id, so an empty id is indexed like any other.
std::optional<std::size_t> find_short_locate(AppState& s, const std::string& id) {
  auto& l = s.lookup;
  auto& requests = s.shortLocateRequests;
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (attempt == 1 || l.shortLocatesIndexed != requests.size()) {
      l.shortLocateById.clear();
      for (std::size_t i = 0; i < requests.size(); ++i)
        l.shortLocateById.try_emplace(requests[i].id, i);
      l.shortLocatesIndexed = requests.size();
    }
    const auto it = l.shortLocateById.find(id);
    if (it == l.shortLocateById.end()) return std::nullopt;
    if (it->second < requests.size() && requests[it->second].id == id) return it->second;
  }
  return std::nullopt;
}

// Gives positions that arrived without a symbol the symbol of their instrument, looked up by
// the position key's instrument id (first match wins; no match leaves the symbol absent).
void fill_symbols(std::vector<Position>& positions, AppState& s) {
  for (auto& position : positions) {
    // Positions that already carry a symbol, or that lack a key or instrument id, are left as they
    // are.
    if (position.symbol || !position.positionKey || !position.positionKey->instrumentId) continue;
    if (const Instrument* instrument = find_by_id(s, *position.positionKey->instrumentId)) {
      position.symbol = instrument->symbol;
    }
  }
}

// Returns a copy of the cached metrics, or nullopt when no account is given or nothing is cached
// for it.
std::optional<AccountMetrics> cached_metrics(const std::map<std::string, AccountMetrics>& cache,
                                             const std::optional<std::string>& account_id) {
  if (!account_id) return std::nullopt;
  const auto it = cache.find(*account_id);
  if (it == cache.end()) return std::nullopt;
  return it->second;
}

// One overload per event kind; each is the whole rule for that kind.
class Applier {
 public:
  explicit Applier(AppState& state) : s_(state) {}

  void operator()(event::Accounts& e) {
    const auto old_id = s_.current_account_id();
    std::optional<std::string> new_id;
    if (e.current) new_id = e.current->id;
    debug_line("[state] ACCOUNTS: old_current={} new_current={} available={}", dbg(old_id),
               dbg(new_id), e.accounts.size());

    // A change of current account (including to or from none) drops the positions and orders of
    // the old one. It also loads the new account's cached metrics, or clears them when none are
    // cached.
    if (old_id != new_id) {
      s_.metrics = cached_metrics(s_.metricsCache, new_id);
      s_.positions.clear();
      s_.orders.clear();
      debug_line("[state] Account changed \u2014 metrics_cached={}", s_.metrics.has_value());
    }

    s_.currentAccount = std::move(e.current);
    s_.accounts = std::move(e.accounts);

    if (s_.currentAccount) {
      const std::string id = s_.currentAccount->id;
      // extract takes the node out of the map so its vector can be moved into the state without a
      // copy. The clear below then drops the lists buffered for any other account.
      if (auto node = s_.pendingPositions.extract(id)) {
        auto& buffered = node.mapped();
        fill_symbols(buffered, s_);
        debug_line("[state] Applying {} buffered positions for account {}", buffered.size(), id);
        s_.positions = std::move(buffered);
      }
      if (auto node = s_.pendingOrders.extract(id)) {
        auto& buffered = node.mapped();
        debug_line("[state] Applying {} buffered orders for account {}", buffered.size(), id);
        s_.orders = std::move(buffered);
      }
    }
    // Whatever was buffered for other accounts is stale once the current account is known.
    s_.pendingPositions.clear();
    s_.pendingOrders.clear();
  }

  void operator()(event::AccountSwitched& e) {
    const auto old_id = s_.current_account_id();
    debug_line("[state] ACCOUNT_SWITCHED: old={} new={}", dbg(old_id), e.accountId);

    const auto it = std::find_if(s_.accounts.begin(), s_.accounts.end(),
                                 [&](const Account& a) { return a.id == e.accountId; });
    // An id missing from the accounts list leaves everything unchanged, including the current
    // account.
    if (it == s_.accounts.end()) {
      debug_line("[state] ACCOUNT_SWITCHED: account {} not found in accounts list", e.accountId);
      return;
    }

    const bool same = old_id == e.accountId;
    s_.currentAccount = *it;
    // Reloaded even for the same account: the cache holds the latest metrics seen.
    s_.metrics = cached_metrics(s_.metricsCache, e.accountId);
    if (!same) {
      s_.positions.clear();
      s_.orders.clear();
    }
    debug_line("[state] Switched to account {}, same={}, metrics_cached={}", e.accountId, same,
               s_.metrics.has_value());
  }

  void operator()(event::AccountMetrics& e) {
    // is_current_account is also true for an empty id or while no account is current. Such metrics
    // are applied, but an empty id is never cached.
    const bool matches = s_.is_current_account(e.accountId);
    debug_line("[state] ACCOUNT_METRICS accountId={} current={} matches={}", dbg(e.accountId),
               dbg(s_.current_account_id()), matches);

    if (!e.accountId.empty()) s_.metricsCache.insert_or_assign(e.accountId, e.metrics);
    if (matches) {
      const auto& m = e.metrics;
      debug_line("[state] Metrics values: equity={} bp={} openPl={} dayRpl={}", dbg(m.equity),
                 dbg(m.stockBuyingPower), dbg(m.openPl), dbg(m.dayClosedPl));
      s_.metrics = std::move(e.metrics);
    }
  }

  void operator()(event::Orders& e) {
    // A list that is not buffered replaces the current one only when it is for the current
    // account. A list for another account is dropped.
    if (buffer(s_.pendingOrders, e.accountId, e.orders)) return;
    if (s_.is_current_account(e.accountId)) s_.orders = std::move(e.orders);
  }

  void operator()(event::Positions& e) {
    if (buffer(s_.pendingPositions, e.accountId, e.positions)) return;
    if (s_.is_current_account(e.accountId)) {
      fill_symbols(e.positions, s_);
      s_.positions = std::move(e.positions);
    }
  }

  void operator()(event::Instruments& e) {
    // Room for a large batch at once (growth stays geometric for a stream of small ones).
    const std::size_t needed = s_.instruments.size() + e.instruments.size();
    if (needed > s_.instruments.capacity()) {
      s_.instruments.reserve(std::max(needed, 2 * s_.instruments.capacity()));
      s_.lookup.instrumentBySymbol.reserve(needed);
    }
    for (auto& instrument : e.instruments) {
      debug_line("[state] INSTRUMENT sym={} additionalFields={}", dbg(instrument.symbol),
                 dbg(instrument.additionalFields));
      auto& l = s_.lookup;
      // An instrument whose symbol is already stored replaces it in place, keeping its index.
      // Within one batch, a later duplicate therefore overwrites an earlier one, which was indexed
      // when it was pushed.
      if (const auto at = find_by_symbol(s_, instrument.symbol)) {
        Instrument& known = s_.instruments[*at];
        // The id table is not patched here. It is only marked for a rebuild on the next
        // find_by_id.
        if (known.id != instrument.id) l.instrumentIdsStale = true;
        known = std::move(instrument);
        continue;
      }
      const std::size_t at = s_.instruments.size();
      s_.instruments.push_back(std::move(instrument));
      const auto& added = s_.instruments.back();
      if (added.symbol) {
        // find_by_symbol just confirmed this symbol is absent, and for an absent symbol that no
        // symbol-less instrument exists, so neither write displaces an entry.
        l.instrumentBySymbol.emplace(*added.symbol, at);
      } else {
        l.instrumentWithoutSymbol = at;
      }
      // Recording the new length keeps the next find_by_symbol from rebuilding.
      l.instrumentsIndexed = s_.instruments.size();
      // The id table is extended only when it covered exactly the entries before this one.
      // Otherwise the next find_by_id rebuilds it. try_emplace keeps an earlier instrument that
      // has the same id.
      if (l.instrumentIdsIndexed == at) {
        if (added.id) l.firstInstrumentById.try_emplace(*added.id, at);
        l.instrumentIdsIndexed = s_.instruments.size();
      }
    }
  }

  void operator()(event::PriceUpdate& e) {
    const auto& q = e.quote;
    debug_line("[state] PRICE_UPDATE symbol={} bid={} ask={} last={}", q.symbol, dbg(q.bid),
               dbg(q.ask), dbg(q.last));
    // operator[] creates an empty QuoteValues for a symbol not seen before, and the update is then
    // merged into it.
    merge_level1(s_.quotes[q.symbol], q);
  }

  void operator()(event::ShortLocateDestinations& e) {
    debug_line("[state] SHORT_LOCATE_DESTINATIONS: {}", dbg(e.destinations));
    s_.shortLocateDestinations = std::move(e.destinations);
  }

  void operator()(event::ShortLocateUpdate& e) {
    const auto& r = e.request;
    debug_line("[state] SHORT_LOCATE_UPDATE: id={} symbol={} status={}", r.id, r.symbol,
               to_string(r.status));
    auto& requests = s_.shortLocateRequests;
    if (const auto at = find_short_locate(s_, r.id)) {
      requests[*at] = std::move(e.request);
      return;
    }
    // The index entry is added before the push because r refers into e.request, which the push
    // moves from. find_short_locate has just made the table cover every stored request.
    s_.lookup.shortLocateById.emplace(r.id, requests.size());
    requests.push_back(std::move(e.request));
    s_.lookup.shortLocatesIndexed = requests.size();
  }

  void operator()(event::OrderRejection& e) {
    debug_line("[state] ORDER_REJECTION: code={} symbol={} reason={}", e.code, e.symbol, e.reason);
    for (auto& order : s_.orders) {
      // An empty code or symbol turns that test off. The symbol test only touches orders already
      // marked REJECTED, and every matching order gets the reason.
      const bool by_code =
          !e.code.empty() && (order.orderCode == e.code || order.orderId == e.code);
      const bool by_symbol =
          !e.symbol.empty() && order.instrument == e.symbol && order.status == "REJECTED";
      if (by_code || by_symbol) order.rejectReason = e.reason;
    }
  }

  void operator()(event::DefaultRoutes& e) {
    debug_line("[state] DEFAULT_ROUTES: {}", dbg(e.routes));
    s_.defaultRoutes = std::move(e.routes);
  }

  void operator()(event::UserSettings& e) {
    debug_line("[state] USER_SETTINGS: {} keys", e.settings.size());
    s_.userSettings = std::move(e.settings);
  }

  // Market data streams and wake-ups do not change the state.
  void operator()(event::DepthUpdate&) {}
  void operator()(event::TimeAndSale&) {}
  void operator()(event::Tick&) {}
  void operator()(event::MarketDataFeed&) {}

  // Only the link field changes: status and connected keep what the handshake set, and the
  // other values stay as they were (the event says since when they are stale).
  void operator()(event::LinkState& e) {
    debug_line("[state] LINK {} attempt={} reason={}", to_string(e.status), e.attempt, e.reason);
    s_.link = std::move(e);
  }

 private:
  // While no account is current, a list for a named account waits for the Accounts event that
  // makes one current (replacing an earlier list for that account). True when buffered.
  template <class T>
  bool buffer(std::map<std::string, std::vector<T>>& pending, const std::string& account_id,
              std::vector<T>& list) {
    // Buffers only while no account is current and the list names an account. Otherwise the caller
    // decides whether the list applies.
    if (s_.currentAccount || account_id.empty()) return false;
    pending.insert_or_assign(account_id, std::move(list));
    return true;
  }

  AppState& s_;
};

}  // namespace

// The event is taken by value so the overloads can move its contents into the state.
void AppState::apply(BrokerEvent event) { std::visit(Applier{*this}, event); }

std::optional<std::string> AppState::current_account_id() const {
  if (!currentAccount) return std::nullopt;
  return currentAccount->id;
}

bool AppState::is_current_account(const std::string& account_id) const {
  return account_id.empty() || !currentAccount || currentAccount->id == account_id;
}

// True also when no link event was ever recorded.
bool AppState::link_up() const { return !link || link->status == event::LinkStatus::up; }

bool AppState::has_user_route() const {
  if (!currentAccount) return false;
  // Example: account id "A1" looks for the key "DEFAULT_ORDER_ROUTE_A1 STOCK".
  return userSettings.contains("DEFAULT_ORDER_ROUTE_" + currentAccount->id + " STOCK");
}

}  // namespace halcyx
