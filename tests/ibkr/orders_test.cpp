// Typed orders, checked account switches, and the cause of every failure of the connector.
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <tws/requests.hpp>

#include <gtest/gtest.h>

#include "server_messages.hpp"
#include "support.hpp"

namespace halcyx::ibkr {
namespace {

using namespace testing;
using tws::fake::FakeGateway;
using tws::fake::GatewayScript;
using tws::fake::HandshakeMode;
using Cause = Error::Cause;

// Builds a ten-share AAPL order with the given side, type, limit and time in force. The account
// defaults to DU1234567, the account these sessions select, so an order passes the account check
// unless another account is passed in.
OrderRequest request(OrderSide side, OrderType type, std::optional<double> limit, TimeInForce tif,
                     std::string account = "DU1234567") {
  OrderRequest r;
  r.symbol = "AAPL";
  r.side = side;
  r.quantity = 10;
  r.type = type;
  r.limit_price = limit;
  r.time_in_force = tif;
  r.account = std::move(account);
  return r;
}

// Each supported combination is submitted and its place-order request is checked field by field.
// Then orders the connector must refuse are submitted, and the test confirms that none of them
// reached the gateway.
TEST(IbkrSubmitOrder, MapsTypeSideAndTimeInForceExactly) {
  FakeGateway gateway(paper_script());
  auto session = connect(settings_for(gateway));
  ASSERT_TRUE(session) << session.error().display();
  BrokerHandle& handle = *session->handle;
  // Expected wire text for one order. An empty limit means the limit field is sent empty, as it is
  // for both market orders.
  struct Case {
    OrderRequest order;
    std::string action, type, limit, tif;
  };
  // The four cases cover both sides, both supported types and four time-in-force values. The
  // prices 150.25 and 99.5 must appear as "150.25" and "99.5", so limit prices are written without
  // padding zeros.
  const Case cases[] = {
      {request(OrderSide::buy, OrderType::market, std::nullopt, TimeInForce::day), "BUY", "MKT", "",
       "DAY"},
      {request(OrderSide::sell, OrderType::limit, 150.25, TimeInForce::gtc), "SELL", "LMT",
       "150.25", "GTC"},
      {request(OrderSide::buy, OrderType::limit, 99.5, TimeInForce::ioc), "BUY", "LMT", "99.5",
       "IOC"},
      {request(OrderSide::sell, OrderType::market, std::nullopt, TimeInForce::fok), "SELL", "MKT",
       "", "FOK"},
  };
  // Counts accepted submissions, so wait_for_request can wait for the n-th place-order request and
  // the test need not assume the gateway has already logged it.
  std::size_t sent = 0;
  for (const Case& c : cases) {
    auto ack = handle.submit_order(c.order);
    ASSERT_TRUE(ack) << ack.error().display();
    // Incremented only after a successful acknowledgement, so the final count at the size check
    // matches exactly the orders that were sent.
    ++sent;
    ASSERT_TRUE(ack->order_id);
    // The acknowledgement text embeds the order id that the connector chose.
    EXPECT_EQ(ack->text, "Order " + *ack->order_id + " submitted");
    // Without this wait, back() could still return the previous case's request.
    ASSERT_TRUE(gateway.wait_for_request(tws::out::kPlaceOrder, sent));
    const auto r = gateway.requests_with_id(tws::out::kPlaceOrder).back();
    // Fields are positional. Field 1 must carry the acknowledged id, so the caller's id and the id
    // the gateway saw are the same, and the quantity 10 travels as the text "10".
    EXPECT_EQ(r.fields.at(1), *ack->order_id);
    EXPECT_EQ(r.fields.at(3), "AAPL");
    EXPECT_EQ(r.fields.at(16), c.action);
    EXPECT_EQ(r.fields.at(17), "10");
    EXPECT_EQ(r.fields.at(18), c.type);
    EXPECT_EQ(r.fields.at(19), c.limit);
    EXPECT_EQ(r.fields.at(21), c.tif);
    // The account field holds the session's account in every accepted case.
    EXPECT_EQ(r.fields.at(23), "DU1234567");
  }

  // Refused before anything is sent: what this broker's order entry cannot do, and an order
  // meant for another account than the session's.
  OrderRequest stop = request(OrderSide::sell, OrderType::stop, std::nullopt, TimeInForce::day);
  // Stop and stop-limit orders get valid stop prices, so the refusal can only come from the order
  // type and not from a missing price.
  stop.stop_price = 90.0;
  OrderRequest stop_limit = request(OrderSide::buy, OrderType::stop_limit, 101.0, TimeInForce::gtc);
  stop_limit.stop_price = 100.0;
  // Expected causes: both stop types are unsupported. DU7654321 is a managed account but not the
  // session's, so that order is refused by the guard. A limit order without a limit price is
  // invalid.
  const std::pair<OrderRequest, Cause> refused[] = {
      {stop, Cause::unsupported},
      {stop_limit, Cause::unsupported},
      {request(OrderSide::buy, OrderType::market, std::nullopt, TimeInForce::day, "DU7654321"),
       Cause::guard},
      {request(OrderSide::buy, OrderType::limit, std::nullopt, TimeInForce::day), Cause::invalid},
  };
  for (const auto& [order, cause] : refused) {
    auto r = handle.submit_order(order);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().cause(), cause) << r.error().display();
  }
  // Because the place-order count has not grown past the accepted orders, every refusal happened
  // before anything was sent.
  EXPECT_EQ(gateway.requests_with_id(tws::out::kPlaceOrder).size(), sent);
  // The refusal detail for a stop order names the type in upper case.
  EXPECT_EQ(handle.submit_order(stop).error().detail(),
            "STOP orders are not supported by Interactive Brokers order entry");
}

// switch_account refuses unknown and live accounts and leaves the current account as it was.
// Switching to a managed paper account cancels the old P&L subscription and requests a new one,
// and the streams then report the new account.
TEST(IbkrSwitchAccount, ChecksTheAccountAndMovesThePnl) {
  GatewayScript script = paper_script();
  // U5555555 is managed but counts as live, as the LiveAccountGuard error below shows.
  script.accounts = {"DU1234567", "DU7654321", "U5555555"};
  FakeGateway gateway(script);
  auto session = connect(settings_for(gateway));
  ASSERT_TRUE(session) << session.error().display();
  // A reference dynamic_cast throws std::bad_cast if the handle is not an IbkrHandle.
  auto& handle = dynamic_cast<IbkrHandle&>(*session->handle);

  // An account the login does not manage is invalid, while a managed live account is refused by
  // the guard. After both failures the account must still be DU1234567.
  auto unknown = handle.switch_account("DU0000000");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().cause(), Cause::invalid);
  auto live = handle.switch_account("U5555555");
  ASSERT_FALSE(live);
  EXPECT_EQ(live.error().kind(), Error::Kind::LiveAccountGuard);
  EXPECT_EQ(live.error().cause(), Cause::guard);
  EXPECT_EQ(handle.account(), "DU1234567");
  // Waits for connect's own P&L subscription, so pnl[0] exists before the switch.
  ASSERT_TRUE(gateway.wait_for_request(tws::out::kReqPnL, 1));

  // Before the streams start: the old P&L request is cancelled, then the new one sent.
  ASSERT_TRUE(handle.switch_account("DU7654321"));
  // The second P&L request is the one the switch sends.
  ASSERT_TRUE(gateway.wait_for_request(tws::out::kReqPnL, 2));
  const auto pnl = gateway.requests_with_id(tws::out::kReqPnL);
  // Field 2 of a P&L request holds the account and field 1 holds the request id. The cancel
  // repeats that id, so it ends the old subscription and not some other one.
  EXPECT_EQ(pnl[1].fields.at(2), "DU7654321");
  const auto cancels = gateway.requests_with_id(tws::out::kCancelPnL);
  ASSERT_EQ(cancels.size(), 1u);
  EXPECT_EQ(cancels[0].fields.at(1), pnl[0].fields.at(1));
  const auto all = gateway.requests();
  // Finds a request's position in the full log by comparing raw bytes. A missing request maps to
  // all.size(), which makes the ordering check below fail.
  const auto at = [&](const tws::fake::Request& r) {
    for (std::size_t i = 0; i < all.size(); ++i) {
      if (all[i].raw == r.raw) return i;
    }
    return all.size();
  };
  // The cancel for the old account must be sent before the request for the new one.
  EXPECT_LT(at(cancels[0]), at(pnl[1]));

  // The streams then follow the new account.
  auto stream = std::move(*session->streamer).start();
  // The streamer starts only after the switch, so this checks that the streams pick up the account
  // as it is when they start.
  ASSERT_TRUE(stream);
  tws::Pnl update;
  update.dailyPnL = 2.0;
  // Tags the update with the new subscription's request id, parsed from field 1, so it reaches the
  // stream as that subscription's P&L.
  gateway.broadcast(tws::fake::pnl(std::stoll(pnl[1].fields.at(1)), update));
  auto metrics = next_event<event::AccountMetrics>(stream->events);
  ASSERT_TRUE(metrics);
  EXPECT_EQ(metrics->accountId, "DU7654321");
}

// Each case changes the script or the settings of a fresh paper setup, and connect must fail with
// that case's cause.
TEST(IbkrCauses, ConnectFailures) {
  struct Case {
    std::string name;
    // An empty std::function means no change. Both functions are tested before being called in the
    // loop.
    std::function<void(GatewayScript&)> script;
    std::function<void(ConnectSettings&)> settings;
    Cause cause;
  };
  const std::vector<Case> cases = {
      {"refused",
       {},
       [](ConnectSettings& s) { s.gateway_address = "127.0.0.1:" + std::to_string(closed_port()); },
       Cause::transport},
      {"closed in the handshake",
       [](GatewayScript& g) { g.handshake = HandshakeMode::close_after_start; },
       {},
       Cause::transport},
      {"client id in use",
       [](GatewayScript& g) { g.handshake = HandshakeMode::reject_client_id; },
       {},
       Cause::config},
      {"old server version",
       [](GatewayScript& g) { g.server_version = 175; },
       {},
       Cause::unsupported},
      {"no accounts", [](GatewayScript& g) { g.accounts.clear(); }, {}, Cause::rejected},
      {"account not managed",
       {},
       [](ConnectSettings& s) { s.account_id = "DU0000000"; },
       Cause::config},
      {"live account", [](GatewayScript& g) { g.accounts = {"U5555555"}; }, {}, Cause::guard},
      {"snapshot without answer",
       [](GatewayScript& g) {
         // Returning true without sending anything leaves the positions request unanswered. The
         // snapshot therefore hits its deadline, and that counts as a transport failure.
         g.on_request = [](tws::fake::Session&, const tws::fake::Request& r) {
           return r.msg_id() == tws::out::kReqPositions;
         };
       },
       {},
       Cause::transport},
  };
  // A 200 ms snapshot deadline keeps the unanswered case fast. The same deadlines are passed to
  // every connect.
  RequestDeadlines deadlines;
  deadlines.snapshot = 200ms;
  for (const Case& c : cases) {
    // Each case gets its own script and gateway, so changes from one case never carry over into
    // the next.
    GatewayScript script = paper_script();
    if (c.script) c.script(script);
    FakeGateway gateway(script);
    ConnectSettings settings = settings_for(gateway);
    if (c.settings) c.settings(settings);
    auto r = connect(settings, {}, deadlines);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().cause(), c.cause) << c.name << ": " << r.error().display();
  }
}

// Request-level failures map to causes: input checked before sending, error replies, cancels with
// no answer or a lost link, and calls made after the link is gone or after disconnect.
TEST(IbkrCauses, RequestFailures) {
  GatewayScript script = paper_script();
  // The gateway answers every symbol search with an error, so search_symbol reports rejected.
  script.errors_for[tws::out::kReqMatchingSymbols] = {321, "Error validating request"};
  // Contract details get only their end marker, meaning no contract was found. A cancel for id 1
  // gets an error reply, id 2 gets no answer, and id 3 makes the gateway close the link.
  script.on_request = [](tws::fake::Session& session, const tws::fake::Request& r) {
    if (r.msg_id() == tws::out::kReqContractDetails) {
      // Field 2 of the contract details request is its request id, which is echoed back so the end
      // marker closes that request.
      session.send(tws::fake::contract_data_end(std::stoll(r.fields.at(2))));
      return true;
    }
    if (r.msg_id() != tws::out::kCancelOrder) return false;
    // Field 2 of the cancel request carries the order id.
    const std::int64_t id = std::stoll(r.fields.at(2));
    if (id == 1) session.send(tws::fake::error_message(1, 161, "not cancellable"));
    if (id == 3) session.close();
    return true;  // 2: never answered
  };
  FakeGateway gateway(script);
  RequestDeadlines deadlines;
  // A 150 ms cancel deadline makes the unanswered cancel of order 2 time out quickly.
  deadlines.cancel = 150ms;
  auto session = connect(settings_for(gateway), {}, deadlines);
  ASSERT_TRUE(session) << session.error().display();
  BrokerHandle& handle = *session->handle;
  // Maps a success to an empty optional, so comparing it with any Cause fails instead of reading
  // error() from a success.
  const auto cause = [](const auto& r) { return r ? std::optional<Cause>() : r.error().cause(); };

  // "x" is not a usable order id, so the cancel is refused as invalid before anything is sent.
  EXPECT_EQ(cause(handle.cancel_order("", "x")), Cause::invalid);
  EXPECT_EQ(cause(handle.cancel_order("", "1")), Cause::rejected);
  // The cancel was sent but never answered, so the outcome is unknown rather than failed, and the
  // detail names the order.
  auto silent = handle.cancel_order("", "2");
  EXPECT_EQ(cause(silent), Cause::unknown_outcome);
  EXPECT_NE(silent.error().detail().find("order 2"), std::string::npos);
  EXPECT_EQ(cause(handle.search_symbol("AAP")), Cause::rejected);
  // The end marker arrives with no contract, so the lookup is rejected.
  EXPECT_EQ(cause(handle.get_instrument_info("ZZZZ")), Cause::rejected);  // no contract
  // The string-typed place_order applies the same rules as submit_order. LIMIT without a limit
  // price is invalid, STOP is unsupported even with both prices, and an unknown type such as "FOO"
  // is invalid.
  EXPECT_EQ(cause(handle.place_order("AAPL", "BUY", 1, "LIMIT", std::nullopt, std::nullopt, "DAY",
                                     std::nullopt, std::nullopt)),
            Cause::invalid);
  EXPECT_EQ(cause(handle.place_order("AAPL", "BUY", 1, "STOP", 1.0, 1.0, "DAY", std::nullopt,
                                     std::nullopt)),
            Cause::unsupported);
  EXPECT_EQ(cause(handle.place_order("AAPL", "BUY", 1, "FOO", 1.0, std::nullopt, "DAY",
                                     std::nullopt, std::nullopt)),
            Cause::invalid);
  EXPECT_EQ(cause(handle.close_position("", "AAPL")), Cause::unsupported);
  // The gateway closes the link after receiving this cancel, so it may have taken effect. The
  // outcome is therefore unknown, not disconnected, and every later call in this test finds the
  // link gone.
  auto lost = handle.cancel_order("", "3");
  EXPECT_EQ(cause(lost), Cause::unknown_outcome);
  EXPECT_NE(lost.error().detail().find("order 3"), std::string::npos);

  // The link is gone: nothing leaves, so nothing has an unknown outcome.
  EXPECT_EQ(cause(handle.cancel_order("", "4")), Cause::disconnected);
  EXPECT_EQ(cause(handle.place_order("AAPL", "BUY", 1, "MARKET", std::nullopt, std::nullopt, "DAY",
                                     std::nullopt, std::nullopt)),
            Cause::disconnected);
  EXPECT_EQ(cause(handle.search_symbol("AAP")), Cause::disconnected);

  // After an explicit disconnect, the error equals a config error with this text, but its cause is
  // still disconnected.
  handle.disconnect();
  auto gone = handle.get_positions();
  EXPECT_EQ(gone.error(), Error::config("IBKR client disconnected"));
  EXPECT_EQ(cause(gone), Cause::disconnected);
  EXPECT_EQ(cause(handle.submit_order(
                request(OrderSide::buy, OrderType::market, std::nullopt, TimeInForce::day))),
            Cause::disconnected);
}

}  // namespace
}  // namespace halcyx::ibkr
