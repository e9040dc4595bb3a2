// AppState::apply: every event kind, the buffering of other accounts' data while no account is
// current, account switching with the metrics cache, and the debug traces.
#include "state.hpp"

#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "debug.hpp"

namespace {

using halcyx::Account;
using halcyx::AccountMetrics;
using halcyx::AppState;
using halcyx::BrokerEvent;
using halcyx::Instrument;
using halcyx::Order;
using halcyx::Position;
using halcyx::PositionKey;
using halcyx::ShortLocateRequest;
using halcyx::ShortLocateStatus;
namespace event = halcyx::event;

Account account(std::string id) { return Account{.id = std::move(id)}; }

AccountMetrics equity(double value) { return AccountMetrics{.equity = value}; }

Order order_with_id(std::string id) { return Order{.orderId = std::move(id)}; }

// The symbol defaults to "SYM" and the key to none, so the symbol-filling tests must pass nullopt
// explicitly to get a position without a symbol.
Position position(std::string uid, std::optional<std::string> symbol = "SYM",
                  std::optional<PositionKey> key = std::nullopt) {
  return Position{
      .uid = std::move(uid), .positionKey = std::move(key), .symbol = std::move(symbol)};
}

Instrument instrument(std::optional<std::string> id, std::optional<std::string> symbol) {
  return Instrument{.id = std::move(id), .symbol = std::move(symbol)};
}

// The current account, when given, is a bare account with only that id set.
event::Accounts accounts_event(std::vector<std::string> ids, std::optional<std::string> current) {
  event::Accounts e;
  for (auto& id : ids) e.accounts.push_back(account(id));
  if (current) e.current = account(*current);
  return e;
}

// Every field, for "the event changed nothing".
auto all_fields(const AppState& s) {
  // Ties references to the compared fields, so comparing two results compares each listed field
  // with ==.
  return std::tie(s.metrics, s.accounts, s.positions, s.orders, s.instruments, s.status,
                  s.shortLocateDestinations, s.shortLocateRequests, s.currentAccount, s.quotes,
                  s.metricsCache, s.defaultRoutes, s.userSettings, s.pendingPositions,
                  s.pendingOrders, s.connected);
}

std::vector<std::string> uids(const std::vector<Position>& positions) {
  std::vector<std::string> out;
  // Missing ids come out as "?" so such entries still show in comparisons.
  for (const auto& p : positions) out.push_back(p.uid.value_or("?"));
  return out;
}

std::vector<std::string> ids(const std::vector<Order>& orders) {
  std::vector<std::string> out;
  for (const auto& o : orders) out.push_back(o.orderId.value_or("?"));
  return out;
}

class StateTest : public ::testing::Test {
 protected:
  // Debug traces are forced off so that only tests that turn them on see trace output; TearDown
  // clears the override again.
  void SetUp() override { halcyx::set_debug_override(false); }
  void TearDown() override { halcyx::set_debug_override(std::nullopt); }

  // Accounts A and B, A current.
  void make_a_current() { s.apply(accounts_event({"A", "B"}, "A")); }

  AppState s;
};

TEST_F(StateTest, StartsEmptyAndDisconnected) {
  EXPECT_EQ(s.status, "Disconnected");
  EXPECT_FALSE(s.connected);
  EXPECT_FALSE(s.metrics.has_value());
  EXPECT_FALSE(s.currentAccount.has_value());
  EXPECT_TRUE(s.accounts.empty() && s.positions.empty() && s.orders.empty() &&
              s.instruments.empty() && s.shortLocateDestinations.empty() &&
              s.shortLocateRequests.empty() && s.quotes.empty() && s.metricsCache.empty() &&
              s.defaultRoutes.empty() && s.userSettings.empty() && s.pendingPositions.empty() &&
              s.pendingOrders.empty());
}

TEST_F(StateTest, CurrentAccountQueries) {
  // With no current account, is_current_account accepts any id. Once A is current, only A and the
  // empty id match among those tried, and "a" shows the comparison is case-sensitive.
  EXPECT_EQ(s.current_account_id(), std::nullopt);
  EXPECT_TRUE(s.is_current_account("A"));  // no account current yet: everything matches
  EXPECT_TRUE(s.is_current_account(""));
  EXPECT_FALSE(s.has_user_route());

  make_a_current();
  EXPECT_EQ(s.current_account_id(), "A");
  EXPECT_TRUE(s.is_current_account("A"));
  EXPECT_TRUE(s.is_current_account(""));
  EXPECT_FALSE(s.is_current_account("B"));
  EXPECT_FALSE(s.is_current_account("a"));

  // Here only a route setting that names the current account A together with STOCK makes
  // has_user_route true; B's stock route and A's option route do not.
  s.apply(event::UserSettings{
      {{"DEFAULT_ORDER_ROUTE_B STOCK", "R"}, {"DEFAULT_ORDER_ROUTE_A OPTION", "R"}}});
  EXPECT_FALSE(s.has_user_route());
  s.apply(event::UserSettings{{{"DEFAULT_ORDER_ROUTE_A STOCK", "R"}}});
  EXPECT_TRUE(s.has_user_route());
}

// ---- Orders and Positions follow one rule; each scenario runs for both ----

struct OrdersRule {
  using Item = Order;
  // OrdersRule and PositionsRule give orders and positions the same shape: an item maker, an event
  // maker, the current list, the pending map and a tag reader. This lets ListRule run each
  // scenario for both kinds.
  static Item item(std::string tag) { return order_with_id(std::move(tag)); }
  static BrokerEvent make_event(std::string account_id, std::vector<Item> items) {
    return event::Orders{std::move(account_id), std::move(items)};
  }
  static std::vector<Item>& list(AppState& s) { return s.orders; }
  static std::map<std::string, std::vector<Item>>& pending(AppState& s) { return s.pendingOrders; }
  static std::vector<std::string> tags(const std::vector<Item>& items) { return ids(items); }
};

struct PositionsRule {
  using Item = Position;
  static Item item(std::string tag) { return position(std::move(tag)); }
  static BrokerEvent make_event(std::string account_id, std::vector<Item> items) {
    return event::Positions{std::move(account_id), std::move(items)};
  }
  static std::vector<Item>& list(AppState& s) { return s.positions; }
  static std::map<std::string, std::vector<Item>>& pending(AppState& s) {
    return s.pendingPositions;
  }
  static std::vector<std::string> tags(const std::vector<Item>& items) { return uids(items); }
};

// Fixture templated on a rule: apply turns tags into items and delivers them as an event for the
// given account, and current and pending read the results back as tags.
template <class Rule>
class ListRule : public StateTest {
 protected:
  void apply(std::string account_id, std::vector<std::string> tags) {
    std::vector<typename Rule::Item> items;
    for (auto& t : tags) items.push_back(Rule::item(t));
    s.apply(Rule::make_event(std::move(account_id), std::move(items)));
  }
  std::vector<std::string> current() { return Rule::tags(Rule::list(s)); }
  std::map<std::string, std::vector<std::string>> pending() {
    std::map<std::string, std::vector<std::string>> out;
    // Pending lists are converted to tags per account, so whole maps compare as plain strings.
    for (const auto& [id, items] : Rule::pending(s)) out[id] = Rule::tags(items);
    return out;
  }
};

using Rules = ::testing::Types<OrdersRule, PositionsRule>;
TYPED_TEST_SUITE(ListRule, Rules);

using Tags = std::vector<std::string>;
using Pending = std::map<std::string, Tags>;

// With no current account, a list for a named account is buffered under that id, a later list for
// the same id replaces it, and nothing reaches the current list.
TYPED_TEST(ListRule, BufferedPerAccountWhileNoAccountIsCurrent) {
  this->apply("B", {"b1"});
  this->apply("B", {"b2", "b3"});  // replaces the earlier list for B
  this->apply("C", {"c1"});
  EXPECT_EQ(this->current(), Tags{});
  EXPECT_EQ(this->pending(), (Pending{{"B", {"b2", "b3"}}, {"C", {"c1"}}}));
}

// An empty account id ties the list to no particular account, so it replaces the current list at
// once and is never buffered.
TYPED_TEST(ListRule, UnnamedListIsTakenAtOnceEvenWithoutCurrentAccount) {
  this->apply("", {"x1"});
  EXPECT_EQ(this->current(), Tags{"x1"});
  EXPECT_EQ(this->pending(), Pending{});
}

// Once A is current, lists for A or for no account replace the current list, even when empty,
// while a list for B is dropped without being buffered.
TYPED_TEST(ListRule, CurrentOrUnnamedReplacesOtherAccountsAreDropped) {
  this->make_a_current();
  this->apply("A", {"a1", "a2"});
  EXPECT_EQ(this->current(), (Tags{"a1", "a2"}));
  this->apply("B", {"b1"});
  EXPECT_EQ(this->current(), (Tags{"a1", "a2"}));
  EXPECT_EQ(this->pending(), Pending{});
  this->apply("", {"x1"});
  EXPECT_EQ(this->current(), Tags{"x1"});
  this->apply("A", {});
  EXPECT_EQ(this->current(), Tags{});
}

// When Accounts makes B current, B's buffered list becomes the current list and the whole buffer
// is cleared, so C's entry is gone by the time C becomes current.
TYPED_TEST(ListRule, BufferedListAppliesWhenItsAccountBecomesCurrent) {
  this->apply("B", {"b1"});
  this->apply("C", {"c1"});
  this->s.apply(accounts_event({"A", "B", "C"}, "B"));
  EXPECT_EQ(this->current(), Tags{"b1"});
  EXPECT_EQ(this->pending(), Pending{});
  // C's list was discarded with the rest, not kept for later.
  this->s.apply(accounts_event({"A", "B", "C"}, "C"));
  EXPECT_EQ(this->current(), Tags{});
}

// Making A current clears B's buffered list, so switching to B afterwards finds nothing to apply.
TYPED_TEST(ListRule, BufferedListIsDiscardedWhenAnotherAccountBecomesCurrent) {
  this->apply("B", {"b1"});
  this->s.apply(accounts_event({"A", "B"}, "A"));
  EXPECT_EQ(this->current(), Tags{});
  EXPECT_EQ(this->pending(), Pending{});
  this->s.apply(accounts_event({"A", "B"}, "B"));
  EXPECT_EQ(this->current(), Tags{});
}

// An Accounts event with no current account also empties the buffer.
TYPED_TEST(ListRule, AccountsWithoutCurrentDiscardsEverythingBuffered) {
  this->apply("B", {"b1"});
  this->s.apply(accounts_event({"A", "B"}, std::nullopt));
  EXPECT_EQ(this->pending(), Pending{});
  this->s.apply(accounts_event({"A", "B"}, "B"));
  EXPECT_EQ(this->current(), Tags{});
}

// ---- symbols of positions filled from the instruments ----

TEST_F(StateTest, PositionsWithoutSymbolTakeTheInstrumentSymbol) {
  s.apply(event::Instruments{
      {instrument("42", "AAPL"), instrument("7", std::nullopt), instrument("43", "MSFT")}});
  // A second instrument with id 42 under another symbol: the first one wins.
  s.apply(event::Instruments{{instrument("42", "AAPL.OLD")}});
  // Worked cases: p1's key id 42 finds AAPL, because "AAPL.OLD" is a different symbol and was
  // appended after it, so a search from the front meets AAPL first. p2 keeps its own symbol. p3
  // and p6 get nothing, since id 99 is unknown and id 7 has no symbol. p4, with no key, and p5,
  // with no key id, stay empty. p7 finds MSFT.
  const std::vector<Position> incoming{
      position("p1", std::nullopt, PositionKey{"42", "PC1"}),
      position("p2", "KEEP", PositionKey{"42", "PC2"}),
      position("p3", std::nullopt, PositionKey{"99", "PC3"}),
      position("p4", std::nullopt, std::nullopt),
      position("p5", std::nullopt, PositionKey{std::nullopt, "PC5"}),
      position("p6", std::nullopt, PositionKey{"7", "PC6"}),
      position("p7", std::nullopt, PositionKey{"43", "PC7"}),
  };
  const std::vector<std::optional<std::string>> expected{
      "AAPL", "KEEP", std::nullopt, std::nullopt, std::nullopt, std::nullopt, "MSFT"};

  auto symbols = [](const std::vector<Position>& positions) {
    std::vector<std::optional<std::string>> out;
    for (const auto& p : positions) out.push_back(p.symbol);
    return out;
  };

  // Buffered, then applied by Accounts.
  s.apply(event::Positions{"B", incoming});
  // Both paths fill symbols the same way: from the buffer when Accounts applies it, and directly
  // when the current account's list arrives.
  s.apply(accounts_event({"B"}, "B"));
  EXPECT_EQ(symbols(s.positions), expected);

  // Delivered for the current account.
  s.apply(event::Positions{"B", incoming});
  EXPECT_EQ(symbols(s.positions), expected);
  // Filling in a symbol leaves the position key unchanged.
  EXPECT_EQ(s.positions[0].positionKey, (PositionKey{"42", "PC1"}));
}

// ---- Accounts ----

TEST_F(StateTest, AccountsReplacesListAndCurrentAccount) {
  // Accounts replaces the account list and takes the current account with every field from the
  // event, not just its id.
  event::Accounts e = accounts_event({"A", "B"}, "A");
  e.current->accountCode = "code-A";
  e.current->paperMoney = true;
  s.apply(e);
  EXPECT_EQ(s.accounts, e.accounts);
  EXPECT_EQ(s.currentAccount, e.current);

  s.apply(accounts_event({"C"}, std::nullopt));
  EXPECT_EQ(s.accounts, std::vector<Account>{account("C")});
  EXPECT_EQ(s.currentAccount, std::nullopt);
}

// Switching the current account through Accounts empties positions and orders and shows the new
// account's cached metrics, or none when it has no cache entry or no account is current.
TEST_F(StateTest, AccountChangeClearsListsAndLoadsCachedMetrics) {
  make_a_current();
  // B's metrics are cached even though B is not current, and the later switch to B loads them.
  s.apply(event::AccountMetrics{equity(100), "A"});
  s.apply(event::AccountMetrics{equity(200), "B"});
  s.apply(event::Positions{"A", {position("a1")}});
  s.apply(event::Orders{"A", {order_with_id("o1")}});

  s.apply(accounts_event({"A", "B", "C"}, "B"));
  EXPECT_EQ(s.metrics, equity(200));
  EXPECT_TRUE(s.positions.empty());
  EXPECT_TRUE(s.orders.empty());

  s.apply(accounts_event({"A", "B", "C"}, "C"));  // nothing cached for C
  EXPECT_EQ(s.metrics, std::nullopt);

  s.apply(accounts_event({"A", "B", "C"}, "A"));
  EXPECT_EQ(s.metrics, equity(100));

  s.apply(accounts_event({"A", "B", "C"}, std::nullopt));
  EXPECT_EQ(s.metrics, std::nullopt);
}

// When Accounts names the account that is already current, lists and shown metrics stay as they
// are: the 150 from an unnamed update is not replaced by A's cached 100.
TEST_F(StateTest, AccountsNamingTheSameCurrentAccountKeepsEverything) {
  make_a_current();
  s.apply(event::AccountMetrics{equity(100), "A"});
  s.apply(event::AccountMetrics{equity(150), ""});  // shown, not cached
  s.apply(event::Positions{"A", {position("a1")}});
  s.apply(event::Orders{"A", {order_with_id("o1")}});

  s.apply(accounts_event({"A"}, "A"));
  EXPECT_EQ(s.metrics, equity(150));
  EXPECT_EQ(uids(s.positions), Tags{"a1"});
  EXPECT_EQ(ids(s.orders), Tags{"o1"});
}

// Before any account is current, B's metrics are shown and cached and its lists are buffered.
// Making B current applies both buffered lists and loads 300 from the cache, while A's buffered
// orders are discarded.
TEST_F(StateTest, BufferedPositionsAndOrdersBothApply) {
  s.apply(event::AccountMetrics{equity(300), "B"});
  s.apply(event::Positions{"B", {position("b1"), position("b2")}});
  s.apply(event::Orders{"B", {order_with_id("o1")}});
  s.apply(event::Orders{"A", {order_with_id("oA")}});
  s.apply(accounts_event({"A", "B"}, "B"));
  EXPECT_EQ(uids(s.positions), (Tags{"b1", "b2"}));
  EXPECT_EQ(ids(s.orders), Tags{"o1"});
  EXPECT_EQ(s.metrics, equity(300));
  EXPECT_TRUE(s.pendingPositions.empty());
  EXPECT_TRUE(s.pendingOrders.empty());
}

// ---- AccountSwitched ----

TEST_F(StateTest, SwitchToUnknownAccountChangesNothing) {
  // Z has cached metrics but is not in the account list, so the switch is ignored and every
  // compared field stays as it was.
  make_a_current();
  s.apply(event::AccountMetrics{equity(1), "A"});
  s.apply(event::AccountMetrics{equity(2), "Z"});
  s.apply(event::Positions{"A", {position("a1")}});
  const AppState before = s;
  s.apply(event::AccountSwitched{"Z"});
  EXPECT_TRUE(all_fields(s) == all_fields(before));
}

// AccountSwitched to another listed account empties positions and orders and shows that account's
// cached metrics; switching back shows A's 100 again.
TEST_F(StateTest, SwitchToAnotherAccountClearsListsAndShowsItsCachedMetrics) {
  make_a_current();
  s.apply(event::AccountMetrics{equity(100), "A"});
  s.apply(event::AccountMetrics{equity(200), "B"});
  EXPECT_EQ(s.metrics, equity(100));  // B's metrics were only cached
  s.apply(event::Positions{"A", {position("a1")}});
  s.apply(event::Orders{"A", {order_with_id("o1")}});

  s.apply(event::AccountSwitched{"B"});
  EXPECT_EQ(s.current_account_id(), "B");
  EXPECT_EQ(s.metrics, equity(200));
  EXPECT_TRUE(s.positions.empty());
  EXPECT_TRUE(s.orders.empty());

  s.apply(event::AccountSwitched{"A"});
  EXPECT_EQ(s.metrics, equity(100));
}

// The new current account is B's entry from the list with all its fields, and since B has no cache
// entry no metrics are shown.
TEST_F(StateTest, SwitchTakesTheAccountFromTheList) {
  event::Accounts e = accounts_event({"A", "B"}, "A");
  e.accounts[1].accountCode = "listed-B";
  e.accounts[1].paperMoney = true;
  s.apply(e);
  s.apply(event::AccountSwitched{"B"});
  EXPECT_EQ(s.currentAccount, e.accounts[1]);
  EXPECT_EQ(s.metrics, std::nullopt);  // nothing cached for B
}

// Switching to the account that is already current keeps the lists but, unlike Accounts, reloads
// metrics from the cache, so the unnamed 150 gives way to A's cached 100.
TEST_F(StateTest, SwitchToTheCurrentAccountKeepsListsAndReloadsMetrics) {
  make_a_current();
  s.apply(event::AccountMetrics{equity(100), "A"});
  s.apply(event::AccountMetrics{equity(150), ""});
  s.apply(event::Positions{"A", {position("a1")}});
  s.apply(event::Orders{"A", {order_with_id("o1")}});

  s.apply(event::AccountSwitched{"A"});
  EXPECT_EQ(s.metrics, equity(100));
  EXPECT_EQ(uids(s.positions), Tags{"a1"});
  EXPECT_EQ(ids(s.orders), Tags{"o1"});

  // Without a cache entry the reload leaves no metrics.
  s.metricsCache.clear();
  s.apply(event::AccountSwitched{"A"});
  EXPECT_EQ(s.metrics, std::nullopt);
  EXPECT_EQ(uids(s.positions), Tags{"a1"});
}

// Unlike Accounts, AccountSwitched does not apply a list buffered while no account was current, so
// B starts with no positions.
TEST_F(StateTest, SwitchFromNoAccountDoesNotApplyBufferedLists) {
  s.apply(accounts_event({"A", "B"}, std::nullopt));
  s.apply(event::Positions{"B", {position("b1")}});
  s.apply(event::AccountSwitched{"B"});
  EXPECT_EQ(s.current_account_id(), "B");
  EXPECT_TRUE(s.positions.empty());
}

// ---- AccountMetrics ----

TEST_F(StateTest, MetricsForTheCurrentAccountAreShownAndCached) {
  // Repeated metrics for the current account overwrite both the shown value and its single cache
  // entry.
  make_a_current();
  s.apply(event::AccountMetrics{equity(100), "A"});
  s.apply(event::AccountMetrics{equity(110), "A"});
  EXPECT_EQ(s.metrics, equity(110));
  EXPECT_EQ(s.metricsCache, (std::map<std::string, AccountMetrics>{{"A", equity(110)}}));
}

TEST_F(StateTest, MetricsWithoutAccountIdAreShownButNotCached) {
  make_a_current();
  s.apply(event::AccountMetrics{equity(5), ""});
  EXPECT_EQ(s.metrics, equity(5));
  EXPECT_TRUE(s.metricsCache.empty());
}

TEST_F(StateTest, MetricsBeforeAnyAccountIsCurrentAreShownAndCached) {
  s.apply(event::AccountMetrics{equity(7), "B"});
  EXPECT_EQ(s.metrics, equity(7));
  EXPECT_EQ(s.metricsCache.at("B"), equity(7));
  // Making A current replaces them with A's (none cached).
  s.apply(accounts_event({"A", "B"}, "A"));
  EXPECT_EQ(s.metrics, std::nullopt);
}

// ---- Instruments ----

TEST_F(StateTest, InstrumentsAreKeptOncePerSymbol) {
  // Instruments merge by symbol: an incoming instrument whose symbol, or absence of one, equals a
  // stored entry's replaces that entry in place; otherwise it is appended.
  Instrument aapl_v2 = instrument("42", "AAPL");
  aapl_v2.description = "second";
  Instrument unnamed_v2 = instrument("99", std::nullopt);
  unnamed_v2.description = "unnamed second";

  s.apply(event::Instruments{
      {instrument("42", "AAPL"), instrument("43", "MSFT"), instrument("98", std::nullopt)}});
  s.apply(event::Instruments{{aapl_v2, instrument("44", "TSLA"), unnamed_v2}});
  ASSERT_EQ(s.instruments.size(), 4u);
  EXPECT_EQ(s.instruments[0], aapl_v2);  // replaced in place
  EXPECT_EQ(s.instruments[1].symbol, "MSFT");
  EXPECT_EQ(s.instruments[2], unnamed_v2);  // two absent symbols count as equal
  EXPECT_EQ(s.instruments[3].symbol, "TSLA");

  // Within one event a later entry replaces an earlier one.
  s.apply(event::Instruments{{instrument("1", "NEW"), instrument("2", "NEW")}});
  // Worked: the four stored entries plus one for NEW make five, and the entry kept for NEW is the
  // second one, id 2.
  ASSERT_EQ(s.instruments.size(), 5u);
  EXPECT_EQ(s.instruments[4].id, "2");
}

// The merge by index finds what a search from the front finds, also after instruments changed
// their ids and after the list was emptied directly.
TEST_F(StateTest, InstrumentMergeAndSymbolFillMatchASearchFromTheFront) {
  // The rule, written the plain way.
  struct Model {
    // The model merges by a linear search for an equal symbol and resolves an id to the symbol of
    // the first instrument that carries it.
    std::vector<Instrument> instruments;
    void merge(const std::vector<Instrument>& incoming) {
      for (const auto& instrument : incoming) {
        const auto it =
            std::find_if(instruments.begin(), instruments.end(),
                         [&](const Instrument& k) { return k.symbol == instrument.symbol; });
        if (it != instruments.end()) {
          *it = instrument;
        } else {
          instruments.push_back(instrument);
        }
      }
    }
    std::optional<std::string> symbol_for(const std::string& id) const {
      const auto it = std::find_if(instruments.begin(), instruments.end(),
                                   [&](const Instrument& i) { return i.id == id; });
      return it == instruments.end() ? std::nullopt : it->symbol;
    }
  } model;

  make_a_current();
  std::uint32_t seed = 12345;
  // A fixed seed makes every run replay the same rounds, so a failing round number can be
  // reproduced.
  auto next = [&](std::uint32_t bound) {
    seed = seed * 1664525u + 1013904223u;
    return (seed >> 8) % bound;
  };
  // One draw in twelve gives no symbol and the rest give S1 to S11, so symbols collide often and
  // merges keep hitting existing entries.
  auto some_symbol = [&]() -> std::optional<std::string> {
    const auto n = next(12);
    if (n == 0) return std::nullopt;
    return "S" + std::to_string(n);
  };
  // Each round merges instruments (draws 0 to 4), delivers positions (draws 5 to 7), or on one
  // third of the remaining draws clears the list. After every round the stored list must equal the
  // model's.
  for (int round = 0; round < 400; ++round) {
    const auto what = next(10);
    if (what < 5) {
      std::vector<Instrument> incoming;
      // Each event carries zero to three instruments with ids 0 to 7, so the same id often sits
      // under several symbols and the first match decides.
      for (std::uint32_t i = next(4); i > 0; --i) {
        incoming.push_back(instrument(std::to_string(next(8)), some_symbol()));
      }
      model.merge(incoming);
      s.apply(event::Instruments{incoming});
    } else if (what < 8) {
      std::vector<Position> incoming;
      // Position ids run from 0 to 8; id 8 never has an instrument, so its symbol must always stay
      // empty.
      for (int id = 0; id < 9; ++id) {
        incoming.push_back(position("p" + std::to_string(id), std::nullopt,
                                    PositionKey{std::to_string(id), "PC"}));
      }
      s.apply(event::Positions{"A", incoming});
      for (int id = 0; id < 9; ++id) {
        EXPECT_EQ(s.positions[static_cast<std::size_t>(id)].symbol,
                  model.symbol_for(std::to_string(id)))
            << "round " << round << " id " << id;
      }
    } else if (next(3) == 0) {
      // The list emptied directly, past apply().
      s.instruments.clear();
      model.instruments.clear();
    }
    ASSERT_EQ(s.instruments, model.instruments) << "round " << round;
  }
}

// ---- PriceUpdate ----

TEST_F(StateTest, QuoteUpdatesMergeIntoTheStoredQuote) {
  // Each update carries only some fields: the fields present overwrite the stored quote and the
  // absent ones leave it as it was.
  s.apply(event::PriceUpdate{{.bid = 10.5, .symbol = "AAPL"}});
  s.apply(event::PriceUpdate{{.ask = 10.7, .symbol = "AAPL"}});
  s.apply(event::PriceUpdate{{.last = 10.6, .time = 1700000000000, .symbol = "AAPL"}});
  s.apply(event::PriceUpdate{{.bid = 10.4, .volume = 1200, .symbol = "AAPL"}});
  s.apply(event::PriceUpdate{{.symbol = "MSFT"}});

  // Worked: AAPL ends with bid 10.4 from the last update, ask 10.7, last 10.6, the time from the
  // third update and volume 1200.
  EXPECT_EQ(s.quotes.at("AAPL"), (halcyx::QuoteValues{10.4, 10.7, 10.6, 1700000000000, 1200}));
  // An update with no fields still creates an empty entry for its symbol.
  EXPECT_EQ(s.quotes.at("MSFT"), halcyx::QuoteValues{});
  EXPECT_EQ(s.quotes.size(), 2u);
}

// ---- short locates ----

TEST_F(StateTest, ShortLocateDestinationsAreReplaced) {
  s.apply(event::ShortLocateDestinations{{"LOC1", "LOC2"}});
  s.apply(event::ShortLocateDestinations{{"LOC3"}});
  EXPECT_EQ(s.shortLocateDestinations, Tags{"LOC3"});
}

// An update whose id is already stored replaces that entry at its index and new ids are appended,
// so L1 stays first and L3 comes last.
TEST_F(StateTest, ShortLocateUpdateReplacesTheSameIdInPlace) {
  auto request = [](std::string id, ShortLocateStatus status) {
    return ShortLocateRequest{.id = std::move(id), .symbol = "GME", .status = status};
  };
  s.apply(event::ShortLocateUpdate{request("L1", ShortLocateStatus::Pending)});
  s.apply(event::ShortLocateUpdate{request("L2", ShortLocateStatus::Pending)});
  ShortLocateRequest quoted = request("L1", ShortLocateStatus::Quoted);
  quoted.quote = halcyx::ShortLocateQuote{"2024-01-02T15:00:00Z", 100, 0.05, 5.0};
  s.apply(event::ShortLocateUpdate{quoted});
  s.apply(event::ShortLocateUpdate{request("L3", ShortLocateStatus::Failed)});

  ASSERT_EQ(s.shortLocateRequests.size(), 3u);
  EXPECT_EQ(s.shortLocateRequests[0], quoted);
  EXPECT_EQ(s.shortLocateRequests[1].id, "L2");
  EXPECT_EQ(s.shortLocateRequests[2].id, "L3");
}

// ---- OrderRejection ----

TEST_F(StateTest, OrderRejectionMarksEveryMatchingOrder) {
  auto order = [](std::string id, std::string code, std::string instrument, std::string status) {
    return Order{.orderId = std::move(id),
                 .orderCode = std::move(code),
                 .instrument = std::move(instrument),
                 .status = std::move(status)};
  };
  const std::vector<Order> orders{
      order("1", "C1", "AAPL", "WORKING"),   // 0
      order("2", "C2", "AAPL", "REJECTED"),  // 1
      order("C1", "C3", "MSFT", "WORKING"),  // 2: its id equals code C1
      order("4", "C4", "MSFT", "REJECTED"),  // 3
      order("5", "C1", "TSLA", "FILLED"),    // 4: a second order with code C1
      Order{},                               // 5: nothing set
  };
  struct Case {
    const char* label;
    event::OrderRejection rejection;
    std::vector<std::size_t> marked;
  };
  // Worked: a code marks every order whose order code or order id equals it, whatever its status,
  // so C1 marks orders 0 and 4 by code and order 2 by id. A symbol marks only orders of that
  // instrument whose status is REJECTED. The two tests are joined with or, and an empty code and
  // symbol match nothing, not even order 5.
  const Case cases[] = {
      {"code matches order code and order id", {"C1", "", "why"}, {0, 2, 4}},
      {"code matches order id only", {"4", "", "why"}, {3}},
      {"symbol marks only rejected orders of it", {"", "AAPL", "why"}, {1}},
      {"code or symbol", {"C4", "AAPL", "why"}, {1, 3}},
      {"rejected status alone is not enough", {"", "TSLA", "why"}, {}},
      {"nothing to match", {"", "", "why"}, {}},
      {"unknown code", {"C9", "", "why"}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Each case gets a fresh state, and the unnamed Orders event is taken at once because no
    // account is current.
    AppState state;
    state.apply(event::Orders{"", orders});
    state.apply(c.rejection);
    for (std::size_t i = 0; i < orders.size(); ++i) {
      const bool marked = std::find(c.marked.begin(), c.marked.end(), i) != c.marked.end();
      EXPECT_EQ(state.orders[i].rejectReason,
                marked ? std::optional<std::string>("why") : std::nullopt)
          << "order " << i;
    }
  }
}

// ---- routes and settings ----

TEST_F(StateTest, DefaultRoutesAndUserSettingsAreReplaced) {
  // Each DefaultRoutes or UserSettings event replaces the whole map, so B's routes, A's stock
  // route and the first two settings are gone rather than merged.
  s.apply(event::DefaultRoutes{{{"A", {{"STOCK", "R1"}}}, {"B", {{"STOCK", "R2"}}}}});
  s.apply(event::DefaultRoutes{{{"A", {{"OPTION", "R3"}}}}});
  EXPECT_EQ(s.defaultRoutes,
            (std::map<std::string, std::map<std::string, std::string>>{{"A", {{"OPTION", "R3"}}}}));

  s.apply(event::UserSettings{{{"k1", "v1"}, {"k2", "v2"}}});
  s.apply(event::UserSettings{{{"k3", "v3"}}});
  EXPECT_EQ(s.userSettings, (std::map<std::string, std::string>{{"k3", "v3"}}));
}

// ---- ignored events and the fields apply never touches ----

TEST_F(StateTest, MarketDataAndTicksChangeNothingAndTraceNothing) {
  // Status and connected are given non-default values so the comparison shows these events leave
  // them alone too.
  make_a_current();
  s.apply(event::PriceUpdate{{.bid = 1.0, .symbol = "AAPL"}});
  s.status = "Connected";
  s.connected = true;
  const AppState before = s;

  // Debug is on here so that the empty capture proves these events emit no trace at all.
  halcyx::set_debug_override(true);
  ::testing::internal::CaptureStderr();
  s.apply(event::DepthUpdate{"AAPL", {{10.0, 100, {{"NSDQ", 100}}}}, {}});
  s.apply(event::TimeAndSale{"AAPL", "", 1700000000000, 10.1, 50});
  s.apply(event::Tick{});
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_TRUE(all_fields(s) == all_fields(before));
}

TEST_F(StateTest, StatusAndConnectedAreNeverChangedByEvents) {
  s.apply(accounts_event({"A"}, "A"));
  s.apply(event::AccountSwitched{"A"});
  s.apply(event::AccountMetrics{equity(1), "A"});
  EXPECT_EQ(s.status, "Disconnected");
  EXPECT_FALSE(s.connected);
}

// ---- traces ----

struct TraceStep {
  BrokerEvent event;
  const char* expected;
};

// The steps run in order on one state, and each expected trace depends on what earlier steps left;
// an empty expectation means the event prints nothing, as for lists buffered while no account is
// current.
std::vector<TraceStep> trace_steps() {
  Instrument aapl = instrument("42", "AAPL");
  aapl.additionalFields = std::map<std::string, halcyx::json::Value>{
      {"exchange", halcyx::json::Value("NASDAQ")}, {"lot", halcyx::json::Value(100)}};
  AccountMetrics metrics_b;
  metrics_b.equity = 1000;
  metrics_b.stockBuyingPower = 2500.5;
  metrics_b.openPl = -12.25;
  // The later steps show the metrics cache at work: B's metrics from the fourth step make the
  // switch to B report metrics_cached=true, metrics for A arriving while B is current are cached
  // too, and A's entry survives an Accounts event with no current account.
  return {
      {event::Positions{"B", {position("b1")}}, ""},
      {event::Orders{"B", {order_with_id("o1")}}, ""},
      {event::Instruments{{aapl, instrument("7", std::nullopt)}},
       "[state] INSTRUMENT sym=Some(\"AAPL\") additionalFields=Some({\"exchange\": \"NASDAQ\", "
       "\"lot\": 100})\n"
       "[state] INSTRUMENT sym=None additionalFields=None\n"},
      {event::AccountMetrics{metrics_b, "B"},
       "[state] ACCOUNT_METRICS accountId=\"B\" current=None matches=true\n"
       "[state] Metrics values: equity=Some(1000.0) bp=Some(2500.5) openPl=Some(-12.25) "
       "dayRpl=None\n"},
      {accounts_event({"A", "B"}, "B"),
       "[state] ACCOUNTS: old_current=None new_current=Some(\"B\") available=2\n"
       "[state] Account changed \u2014 metrics_cached=true\n"
       "[state] Applying 1 buffered positions for account B\n"
       "[state] Applying 1 buffered orders for account B\n"},
      {event::AccountMetrics{AccountMetrics{}, "A"},
       "[state] ACCOUNT_METRICS accountId=\"A\" current=Some(\"B\") matches=false\n"},
      {event::AccountSwitched{"Z"},
       "[state] ACCOUNT_SWITCHED: old=Some(\"B\") new=Z\n"
       "[state] ACCOUNT_SWITCHED: account Z not found in accounts list\n"},
      {event::AccountSwitched{"A"},
       "[state] ACCOUNT_SWITCHED: old=Some(\"B\") new=A\n"
       "[state] Switched to account A, same=false, metrics_cached=true\n"},
      {event::AccountSwitched{"A"},
       "[state] ACCOUNT_SWITCHED: old=Some(\"A\") new=A\n"
       "[state] Switched to account A, same=true, metrics_cached=true\n"},
      {accounts_event({"A"}, "A"),
       "[state] ACCOUNTS: old_current=Some(\"A\") new_current=Some(\"A\") available=1\n"},
      {event::PriceUpdate{{.bid = 1.5, .last = 2, .symbol = "AAPL"}},
       "[state] PRICE_UPDATE symbol=AAPL bid=Some(1.5) ask=None last=Some(2.0)\n"},
      {event::ShortLocateDestinations{{"LOC1", "LOC2"}},
       "[state] SHORT_LOCATE_DESTINATIONS: [\"LOC1\", \"LOC2\"]\n"},
      {event::ShortLocateUpdate{{.id = "L1", .symbol = "GME", .status = ShortLocateStatus::Quoted}},
       "[state] SHORT_LOCATE_UPDATE: id=L1 symbol=GME status=Quoted\n"},
      {event::OrderRejection{"C1", "AAPL", "No buying power"},
       "[state] ORDER_REJECTION: code=C1 symbol=AAPL reason=No buying power\n"},
      {event::DefaultRoutes{{{"A", {{"STOCK", "ROUTE"}}}}},
       "[state] DEFAULT_ROUTES: {\"A\": {\"STOCK\": \"ROUTE\"}}\n"},
      {event::UserSettings{{{"k1", "v1"}, {"k2", "v2"}}}, "[state] USER_SETTINGS: 2 keys\n"},
      {event::Tick{}, ""},
      {accounts_event({}, std::nullopt),
       "[state] ACCOUNTS: old_current=Some(\"A\") new_current=None available=0\n"
       "[state] Account changed \u2014 metrics_cached=false\n"},
      {event::Positions{"A", {}}, ""},
      {accounts_event({"A"}, "A"),
       "[state] ACCOUNTS: old_current=None new_current=Some(\"A\") available=1\n"
       "[state] Account changed \u2014 metrics_cached=true\n"
       "[state] Applying 0 buffered positions for account A\n"},
  };
}

// Capturing stderr around each step ties every line of output to the event that produced it.
TEST_F(StateTest, TracesWhenDebuggingIsOn) {
  halcyx::set_debug_override(true);
  for (auto& step : trace_steps()) {
    SCOPED_TRACE(step.expected);
    ::testing::internal::CaptureStderr();
    s.apply(std::move(step.event));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), step.expected);
  }
}

// The same sequence with debug off must print nothing at all.
TEST_F(StateTest, SilentWhenDebuggingIsOff) {
  halcyx::set_debug_override(false);
  ::testing::internal::CaptureStderr();
  for (auto& step : trace_steps()) s.apply(std::move(step.event));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

}  // namespace
