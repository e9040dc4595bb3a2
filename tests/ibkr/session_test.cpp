// connect and disconnect against the fake gateway on loopback.
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <netinet/in.h>
#include <sys/socket.h>
#include <tws/requests.hpp>
#include <unistd.h>

#include <gtest/gtest.h>

#include "server_messages.hpp"
#include "support.hpp"

namespace halcyx::ibkr {
namespace {

using namespace testing;
using tws::fake::FakeGateway;
using tws::fake::GatewayScript;
using tws::fake::HandshakeMode;

// Message ids of the logged requests, in arrival order.
std::vector<int> ids_of(const std::vector<tws::fake::Request>& requests) {
  std::vector<int> ids;
  for (const auto& r : requests) ids.push_back(r.msg_id());
  return ids;
}

// connect sends its requests in a fixed order, fills the state from the snapshots, and gives each
// later connection in the process the next client id.
TEST(IbkrConnect, SendsTheConnectRequestsInOrderAndFillsTheState) {
  FakeGateway gateway(paper_script());
  auto session = connect(settings_for(gateway));
  ASSERT_TRUE(session) << session.error().display();

  // The P&L request is the last one in the expected sequence, so once it is logged, all the others
  // are too.
  ASSERT_TRUE(gateway.wait_for_request(tws::out::kReqPnL));
  const auto requests = gateway.requests();
  ASSERT_FALSE(requests.empty());
  // The first logged entry is the handshake and has no message id of its own, so it is removed
  // before the ids are compared.
  EXPECT_TRUE(requests.front().handshake);
  std::vector<int> ids = ids_of(requests);
  ids.erase(ids.begin());
  // The managed accounts come with startApi; a client may also ask once.
  std::erase(ids, tws::out::kReqManagedAccounts);
  // The expected order is startApi, the positions snapshot and its cancel, the open orders, the
  // account summary and its cancel, and then the P&L subscription.
  EXPECT_EQ(ids, (std::vector<int>{tws::out::kStartApi, tws::out::kReqPositions,
                                   tws::out::kCancelPositions, tws::out::kReqAllOpenOrders,
                                   tws::out::kReqAccountSummary, tws::out::kCancelAccountSummary,
                                   tws::out::kReqPnL}));
  EXPECT_LE(gateway.requests_with_id(tws::out::kReqManagedAccounts).size(), 1u);

  const auto start = gateway.requests_with_id(tws::out::kStartApi).at(0);
  // The client id is field 2 of startApi. It is kept so the second connection's id can be checked
  // later.
  const std::int32_t client_id = std::stoi(start.fields.at(2));
  const auto summary = gateway.requests_with_id(tws::out::kReqAccountSummary).at(0);
  // The summary is requested for the group "All" with the connector's tag list, and its cancel
  // reuses the same request id from field 2.
  EXPECT_EQ(summary.fields.at(3), "All");
  EXPECT_EQ(summary.fields.at(4), summary_tags_text());
  const auto cancel = gateway.requests_with_id(tws::out::kCancelAccountSummary).at(0);
  EXPECT_EQ(cancel.fields.at(2), summary.fields.at(2));
  const auto pnl = gateway.requests_with_id(tws::out::kReqPnL).at(0);
  // P&L is subscribed for the selected account, with field 3 left empty.
  EXPECT_EQ(pnl.fields.at(2), "DU1234567");
  EXPECT_EQ(pnl.fields.at(3), "");

  const AppState& state = session->state;
  ASSERT_EQ(state.accounts.size(), 2u);
  EXPECT_EQ(state.accounts[1], account_from_ibkr("DU7654321"));
  EXPECT_EQ(state.currentAccount, account_from_ibkr("DU1234567"));
  ASSERT_EQ(state.positions.size(), 2u);  // other account and size 0 left out
  EXPECT_EQ(state.positions[0].symbol, "AAPL");
  EXPECT_EQ(state.positions[1].symbol, "NVDA");
  // Cost is quantity times average cost: 20 × 450.25 = 9005.
  EXPECT_EQ(state.positions[1].cost, 20 * 450.25);
  ASSERT_EQ(state.orders.size(), 2u);
  // Gateway statuses are stored in the connector's upper-case vocabulary.
  EXPECT_EQ(state.orders[0].status, "WORKING");
  EXPECT_EQ(state.orders[1].status, "PENDING");
  ASSERT_TRUE(state.metrics);
  EXPECT_EQ(state.metrics->availableFunds, 50000.25);  // the other account's item ignored
  EXPECT_EQ(state.metrics->openPl, 125.75);            // the last repeated tag wins
  EXPECT_EQ(state.metrics->netLiquidation, 100000.50);
  EXPECT_FALSE(state.metrics->stockBuyingPower.has_value());
  EXPECT_EQ(session->handle->broker_name(), "ibkr");

  // A second connection of the process presents the next client id.
  auto second = connect(settings_for(gateway));
  // This connects to the same gateway again, and the process-wide counter advances the client id
  // by one.
  ASSERT_TRUE(second) << second.error().display();
  const auto starts = gateway.requests_with_id(tws::out::kStartApi);
  ASSERT_EQ(starts.size(), 2u);
  EXPECT_EQ(std::stoi(starts[1].fields.at(2)), client_id + 1);
}

// In the snapshot, an order's status can arrive before the order itself. The stored status must
// then override the open order's own "Submitted" state.
TEST(IbkrConnect, StatusBeforeOpenOrderInTheSnapshot) {
  GatewayScript script = paper_script();
  script.open_orders.clear();
  // Replaces the default open-orders answer for this test only.
  script.on_request = [](tws::fake::Session& s, const tws::fake::Request& r) {
    if (r.msg_id() != tws::out::kReqAllOpenOrders) return false;
    s.send(tws::fake::order_status(make_status(5, "Filled", "10", "0")));
    s.send(tws::fake::open_order(make_open_order(5, "IBM", "Submitted")));
    // The end marker completes the open-orders snapshot. Without it, connect would wait until its
    // deadline.
    s.send(tws::fake::open_order_end());
    return true;
  };
  FakeGateway gateway(script);
  auto session = connect(settings_for(gateway));
  ASSERT_TRUE(session) << session.error().display();
  ASSERT_EQ(session->state.orders.size(), 1u);
  EXPECT_EQ(session->state.orders[0].status, "FILLED");
  EXPECT_EQ(session->state.orders[0].filledQuantity, 10.0);
  EXPECT_EQ(session->state.orders[0].remainingQuantity, 0.0);
}

// Summary items whose value is not a number are skipped: they neither fill nor clear a figure.
TEST(IbkrConnect, SummaryValuesThatAreNotNumbers) {
  struct Case {
    std::string name;
    std::vector<tws::AccountSummaryItem> items;
    std::optional<double> available_funds;
    std::optional<double> day_closed_pl;
  };
  const std::vector<Case> cases = {
      {"empty value", {item("DU1", "AvailableFunds", "")}, std::nullopt, std::nullopt},
      {"text value", {item("DU1", "AvailableFunds", "n/a")}, std::nullopt, std::nullopt},
      {"trailing text", {item("DU1", "AvailableFunds", "12.5x")}, std::nullopt, std::nullopt},
      {"a later unreadable value keeps the number",
       {item("DU1", "AvailableFunds", "100", "BASE"), item("DU1", "AvailableFunds", "", "USD")},
       100.0,
       std::nullopt},
      {"the last repeated tag wins",
       {item("DU1", "RealizedPnL", "1", "BASE"), item("DU1", "RealizedPnL", "-2.5", "USD")},
       std::nullopt,
       -2.5},
  };
  // SCOPED_TRACE labels any failure with the case name.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A default script with one account and no positions or orders. NetLiquidation 5000 is
    // appended to every case so that metrics always exist, which the next checks rely on.
    GatewayScript script;
    script.accounts = {"DU1"};
    script.summary = c.items;
    script.summary.push_back(item("DU1", "NetLiquidation", "5000"));
    FakeGateway gateway(script);
    auto session = connect(settings_for(gateway));
    ASSERT_TRUE(session) << session.error().display();
    ASSERT_TRUE(session->state.metrics);
    EXPECT_EQ(session->state.metrics->netLiquidation, 5000.0);
    // "12.5x" leaves the figure unset, so the whole value must parse as a number, not just a
    // leading part of it.
    EXPECT_EQ(session->state.metrics->availableFunds, c.available_funds);
    EXPECT_EQ(session->state.metrics->dayClosedPl, c.day_closed_pl);
  }
  // Only unreadable values, or only another account's items: no metrics at all.
  for (const auto& items : {std::vector{item("DU1", "AvailableFunds", "")},
                            std::vector{item("DU2", "NetLiquidation", "1")}}) {
    // DU2 is managed too, so in the second list the only item belongs to an account other than the
    // selected DU1.
    GatewayScript script;
    script.accounts = {"DU1", "DU2"};
    script.summary = items;
    FakeGateway gateway(script);
    auto session = connect(settings_for(gateway));
    ASSERT_TRUE(session) << session.error().display();
    EXPECT_FALSE(session->state.metrics.has_value());
  }
}

// With no configured account, connect selects DU1234567. A configured managed account is used as
// given, both in the state and in the handle.
TEST(IbkrConnect, AccountSelection) {
  struct Case {
    std::optional<std::string> configured;
    std::string selected;
  };
  const Case cases[] = {{std::nullopt, "DU1234567"}, {"DU7654321", "DU7654321"}};
  FakeGateway gateway(paper_script());
  for (const Case& c : cases) {
    // The same gateway serves both connects.
    auto session = connect(settings_for(gateway, c.configured));
    ASSERT_TRUE(session) << session.error().display();
    EXPECT_EQ(session->state.current_account_id(), c.selected);
    // A pointer dynamic_cast yields nullptr for a handle of another type, and the next assertion
    // catches that.
    auto* handle = dynamic_cast<IbkrHandle*>(session->handle.get());
    ASSERT_NE(handle, nullptr);
    EXPECT_EQ(handle->account(), c.selected);
  }
}

// A configured account the login does not have (the comparison is exact) fails connect: orders
// must never go to another account.
TEST(IbkrConnect, UnmanagedConfiguredAccountFails) {
  FakeGateway gateway(paper_script());
  // "du7654321" differs from a managed account only in case and is still refused, so the
  // comparison is case-sensitive.
  for (const char* configured : {"DU0000000", "du7654321", "U7777777"}) {
    auto session = connect(settings_for(gateway, configured));
    ASSERT_FALSE(session) << configured;
    // The message lists the managed accounts separated by commas, in the order the login returned
    // them.
    EXPECT_EQ(session.error(),
              Error::config(std::string("Account ") + configured +
                            " is not among the managed accounts: DU1234567, DU7654321"));
  }
  // Nothing was asked for after the accounts: no snapshot, no subscription.
  EXPECT_TRUE(gateway.requests_with_id(tws::out::kReqPositions).empty());
  EXPECT_TRUE(gateway.requests_with_id(tws::out::kReqPnL).empty());
}

// A login with no positions, open orders or summary items still connects, leaving both lists empty
// and the metrics unset.
TEST(IbkrConnect, EmptyLoginLeavesListsUnset) {
  GatewayScript script;
  script.accounts = {"DU1"};
  FakeGateway gateway(script);
  auto session = connect(settings_for(gateway));
  ASSERT_TRUE(session) << session.error().display();
  EXPECT_TRUE(session->state.positions.empty());
  EXPECT_TRUE(session->state.orders.empty());
  EXPECT_FALSE(session->state.metrics.has_value());
}

TEST(IbkrConnect, LiveAccountGuard) {
  GatewayScript script;
  script.accounts = {"U1234567"};
  FakeGateway gateway(script);
  auto refused = connect(settings_for(gateway));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), Error::Kind::LiveAccountGuard);
  // The full display text includes the error kind prefix and the hint about allow_live.
  EXPECT_EQ(refused.error().display(),
            "live account guard: account U1234567 is not a paper account (paperMoney=Some(false)). "
            "Set allow_live = true to trade on live accounts.");
  // Nothing beyond the handshake was asked of a refused login.
  EXPECT_TRUE(gateway.requests_with_id(tws::out::kReqPositions).empty());
  // A refused login does not keep its connection open.
  EXPECT_TRUE(gateway.wait_for_no_sessions());

  // The third argument allows live accounts, and then the same login connects with U1234567
  // selected.
  auto allowed = connect(settings_for(gateway, std::nullopt, true));
  ASSERT_TRUE(allowed) << allowed.error().display();
  EXPECT_EQ(allowed->state.current_account_id(), "U1234567");
}

TEST(IbkrConnect, Failures) {
  {
    GatewayScript script;
    script.accounts = {};
    FakeGateway gateway(script);
    auto r = connect(settings_for(gateway));
    ASSERT_FALSE(r);
    // An empty account list fails connect with a config error.
    EXPECT_EQ(r.error(), Error::config("No managed accounts returned by TWS"));
  }
  {
    const std::string address = "127.0.0.1:" + std::to_string(closed_port());
    ConnectSettings s;
    s.gateway_address = address;
    // A client id is set explicitly so the message can show it. Only the text before the id is
    // checked, because the id used is the counter-adjusted one.
    s.client_id = 77;
    auto r = connect(s);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), Error::Kind::Config);
    const std::string text = r.error().display();
    EXPECT_TRUE(text.starts_with("config error: Failed to connect to TWS/Gateway at " + address +
                                 " (client_id="))
        << text;
    // A refused connection gets the hint that asks whether TWS/Gateway is running.
    EXPECT_TRUE(text.ends_with(" \u2014 is TWS/Gateway running and accepting API connections?"))
        << text;
  }
  {
    GatewayScript script;
    script.server_version = 175;
    FakeGateway gateway(script);
    auto r = connect(settings_for(gateway));
    ASSERT_FALSE(r);
    const std::string text = r.error().display();
    // The text names the gateway address and the version 175.
    EXPECT_NE(text.find("Failed to connect to TWS/Gateway at " + gateway.address()),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("175"), std::string::npos) << text;
  }
  {
    // A duplicate client id: the gateway answers 326 and closes the connection.
    GatewayScript script;
    script.handshake = HandshakeMode::reject_client_id;
    FakeGateway gateway(script);
    auto r = connect(settings_for(gateway));
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().display().ends_with(
        " \u2014 TWS/Gateway may have rejected the connection (duplicate client_id, or handshake "
        "failed). Check that TWS is running and API connections are enabled."))
        << r.error().display();
  }
  {
    GatewayScript script;
    // A gateway that closes during the handshake gets the same hint as a rejected client id.
    script.handshake = HandshakeMode::close_after_start;
    FakeGateway gateway(script);
    auto r = connect(settings_for(gateway));
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().display().ends_with(
        " \u2014 TWS/Gateway may have rejected the connection (duplicate client_id, or handshake "
        "failed). Check that TWS is running and API connections are enabled."))
        << r.error().display();
  }
}

// A connect that fails also takes a client id. The next successful connect with the same
// configured id presents the failed attempt's id plus one.
TEST(IbkrConnect, FailedAttemptAlsoCountsAsAConnection) {
  ConnectSettings refused;
  refused.gateway_address = "127.0.0.1:" + std::to_string(closed_port());
  refused.client_id = 5000;
  auto failed = connect(refused);
  ASSERT_FALSE(failed);
  const std::string text = failed.error().detail();
  const auto at = text.find("(client_id=");
  ASSERT_NE(at, std::string::npos) << text;
  // Skips the 11 characters of "(client_id=", and stoi stops at the first non-digit.
  const int first = std::stoi(text.substr(at + 11));

  FakeGateway gateway(paper_script());
  ConnectSettings ok = settings_for(gateway);
  ok.client_id = 5000;
  auto session = connect(ok);
  ASSERT_TRUE(session) << session.error().display();
  EXPECT_EQ(std::stoi(gateway.requests_with_id(tws::out::kStartApi).at(0).fields.at(2)), first + 1);
}

// effective_client_id adds the count to the base with 32-bit wraparound: 2147483647 + 1 gives
// -2147483648, and -1 + 1 gives 0.
TEST(IbkrConnect, EffectiveClientIdWrapsAround) {
  EXPECT_EQ(effective_client_id(2001, 0), 2001);
  EXPECT_EQ(effective_client_id(2001, 1), 2002);
  EXPECT_EQ(effective_client_id(2147483647, 1), -2147483648);
  EXPECT_EQ(effective_client_id(-1, 1), 0);
}

// The rejected-connection phrases are matched first, so a text that contains both phrases gets the
// rejected hint. Matching is case-sensitive, so lower-case "connection refused" and "timed out"
// get no hint.
TEST(IbkrConnect, HintsBySubstringInOrder) {
  const std::string rejected =
      " \u2014 TWS/Gateway may have rejected the connection (duplicate client_id, or handshake "
      "failed). Check that TWS is running and API connections are enabled.";
  const std::string refused = " \u2014 is TWS/Gateway running and accepting API connections?";
  const std::pair<std::string, std::string> cases[] = {
      {"failed to fill whole buffer", rejected},
      {"connection reset by peer", rejected},
      {"connection reset, then Connection refused", rejected},
      {"Connection refused (os error 111)", refused},
      {"No connection could be made", refused},
      {"connection refused", ""},
      {"timed out", ""}};
  for (const auto& [text, hint] : cases) EXPECT_EQ(connect_hint(text), hint) << text;
}

TEST(IbkrDisconnect, DropsTheClientOnceAndReportsIt) {
  FakeGateway gateway(paper_script());
  auto session = connect(settings_for(gateway));
  ASSERT_TRUE(session) << session.error().display();
  auto* handle = dynamic_cast<IbkrHandle*>(session->handle.get());
  ASSERT_NE(handle, nullptr);
  ::testing::internal::CaptureStderr();
  // Both calls set the shutdown flag. Only the first finds a client to drop, so the second logs
  // that it is already gone.
  handle->disconnect();
  handle->disconnect();
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(err,
            "[ibkr] disconnect: setting shutdown flag\n"
            "[ibkr] disconnect: client dropped, subscriptions will unblock\n"
            "[ibkr] disconnect: setting shutdown flag\n"
            "[ibkr] disconnect: client already gone\n");
  EXPECT_TRUE(handle->shutting_down());
  // After disconnect, client() fails with the same config error that later requests report.
  auto client = handle->client();
  ASSERT_FALSE(client);
  EXPECT_EQ(client.error(), Error::config("IBKR client disconnected"));
  // Releasing the last holder of the client closes the connection.
  session->streamer.reset();
  EXPECT_TRUE(gateway.wait_for_no_sessions());
}

// A snapshot without a complete answer within its deadline fails connect with its own text;
// an empty report would pass the failure off as an empty account.
TEST(IbkrConnect, SnapshotsWithoutACompleteAnswerTimeOut) {
  using Hook = std::function<bool(tws::fake::Session&, const tws::fake::Request&)>;
  // Each case gives a gateway hook that leaves one snapshot incomplete, together with the exact
  // error connect must return.
  struct Case {
    std::string name;
    Hook hook;
    std::string expected;
  };
  // A hook that returns true for every request answers nothing, so the first snapshot, positions,
  // times out. The other cases leave out only the end marker or only the open orders.
  const std::vector<Case> cases = {
      {"silent after the handshake", [](auto&, auto&) { return true; },
       "Timed out waiting for positions from TWS/Gateway after 0.2 s"},
      {"positions without their end",
       [](tws::fake::Session& s, const tws::fake::Request& r) {
         if (r.msg_id() != tws::out::kReqPositions) return false;
         s.send(tws::fake::position(make_position("DU1234567", 265598, "AAPL", "100", 150.5)));
         return true;
       },
       "Timed out waiting for positions from TWS/Gateway after 0.2 s"},
      {"open orders silent",
       [](auto&, const tws::fake::Request& r) { return r.msg_id() == tws::out::kReqAllOpenOrders; },
       "Timed out waiting for open orders from TWS/Gateway after 0.2 s"},
      {"summary items without their end",
       [](tws::fake::Session& s, const tws::fake::Request& r) {
         if (r.msg_id() != tws::out::kReqAccountSummary) return false;
         s.send(tws::fake::account_summary(std::stoll(r.fields.at(2)),
                                           item("DU1234567", "NetLiquidation", "1")));
         return true;
       },
       "Timed out waiting for the account summary from TWS/Gateway after 0.2 s"},
  };
  RequestDeadlines deadlines;
  // The 200 ms deadline appears in the messages as "0.2 s".
  deadlines.snapshot = 200ms;
  for (const Case& c : cases) {
    GatewayScript script = paper_script();
    script.on_request = c.hook;
    FakeGateway gateway(script);
    auto session = connect(settings_for(gateway), {}, deadlines);
    ASSERT_FALSE(session) << c.name;
    EXPECT_EQ(session.error(), Error::config(c.expected)) << c.name;
  }
  // An error reply ends its snapshot early: connect goes on without it.
  GatewayScript script = paper_script();
  // The account summary is refused with an error reply. connect still succeeds, with no metrics
  // and with both positions from the script.
  script.errors_for[tws::out::kReqAccountSummary] = {321, "Error validating request"};
  FakeGateway gateway(script);
  auto session = connect(settings_for(gateway), {}, deadlines);
  ASSERT_TRUE(session) << session.error().display();
  EXPECT_FALSE(session->state.metrics.has_value());
  EXPECT_EQ(session->state.positions.size(), 2u);
}

}  // namespace
}  // namespace halcyx::ibkr
