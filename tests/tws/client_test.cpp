/*
 * Runs tws::Client against FakeGateway, a scripted gateway reached over a real loopback socket.
 * The tests cover the connect handshake and its failures, request sequences that end with End or
 * an error notice, order placement and updates, lookups with deadlines, lifetime when the client
 * or gateway goes away, and concurrent callers. GatewayScript fixes the gateway's answers;
 * on_request lets a test answer a request itself (return true) or leave it to the default answer
 * (return false). The gateway records every request, so tests can check what the client sent, in
 * what order and with which fields.
 */
#include <atomic>
#include <thread>

#include <netinet/in.h>
#include <sys/socket.h>
#include <tws/client.hpp>
#include <tws/requests.hpp>
#include <tws/wire.hpp>
#include <unistd.h>

#include <gtest/gtest.h>

#include "fake_gateway.hpp"
#include "server_messages.hpp"

namespace tws {
namespace {

using namespace std::chrono_literals;
using fake::FakeGateway;
using fake::GatewayScript;

// Upper bound on every wait for a stream event; a wait that yields nothing within it ends the
// reading loops below.
constexpr auto kWait = 5s;

// Sent unchanged as the tag list of the account summary request; the connect test checks that it
// arrives verbatim in field 4.
const std::string kSummaryTags =
    "AccountType,NetLiquidation,TotalCashValue,SettledCash,AccruedCash,BuyingPower,"
    "EquityWithLoanValue,PreviousEquityWithLoanValue,GrossPositionValue,RegTEquity,RegTMargin,"
    "SMA,InitMarginReq,MaintMarginReq,AvailableFunds,ExcessLiquidity,Cushion,FullInitMarginReq,"
    "FullMaintMarginReq,FullAvailableFunds,FullExcessLiquidity,LookAheadNextChange,"
    "LookAheadInitMarginReq,LookAheadMaintMarginReq,LookAheadAvailableFunds,"
    "LookAheadExcessLiquidity,HighestSeverity,DayTradesRemaining,Leverage,$LEDGER:ALL";

// Builds a USD stock position for the scripted gateway; the size is kept as text, as the gateway
// sends it.
Position make_position(std::string account, std::int64_t con_id, std::string symbol,
                       std::string size, double avg_cost) {
  Position p;
  p.account = std::move(account);
  p.contract.conId = con_id;
  p.contract.symbol = std::move(symbol);
  p.contract.secType = "STK";
  p.contract.currency = "USD";
  p.position = std::move(size);
  p.avgCost = avg_cost;
  return p;
}

// Builds an open order together with its matching status; the status string goes into both, with 0
// filled and 10 remaining of 10 shares.
fake::ScriptedOrder make_order(std::int64_t id, std::string symbol, std::string status) {
  fake::ScriptedOrder o;
  o.open.contract = stock_contract(symbol);
  o.open.order.orderId = id;
  o.open.order.permId = 700000 + id;
  o.open.order.action = "BUY";
  o.open.order.totalQuantity = "10";
  o.open.order.orderType = "LMT";
  o.open.order.lmtPrice = 99.5;
  o.open.order.tif = "DAY";
  o.open.order.account = "DU1234567";
  o.open.state.status = status;
  OrderStatus st;
  st.orderId = id;
  st.status = status;
  st.filled = "0";
  st.remaining = "10";
  o.status = st;
  return o;
}

// Builds contract details whose long name is the symbol plus " INC", so lookups can be checked by
// name.
ContractDetails make_details(std::string symbol, std::int64_t con_id) {
  ContractDetails d;
  d.contract = stock_contract(symbol);
  d.contract.conId = con_id;
  d.contract.primaryExchange = "NASDAQ";
  d.minTick = 0.01;
  d.longName = symbol + " INC";
  d.tradingHours = "20240105:0400-20240105:2000";
  return d;
}

// The script most tests use. Two positions and two open orders fix the counts the tests expect;
// next_valid_id 100 makes the first order id 100. The first PnL update leaves realized P&L empty
// while the second sets it to 5.0.
GatewayScript full_script() {
  GatewayScript s;
  s.accounts = {"DU1234567", "DU7654321"};
  s.next_valid_id = 100;
  s.positions = {make_position("DU1234567", 265598, "AAPL", "100", 150.5),
                 make_position("DU7654321", 76792991, "TSLA", "-5", 180.1)};
  s.summary = {{0, "DU1234567", "NetLiquidation", "103919.56", "USD"},
               {0, "DU1234567", "AccountType", "INDIVIDUAL", ""}};
  s.open_orders = {make_order(7, "AAPL", "Submitted"), make_order(8, "MSFT", "PreSubmitted")};
  s.pnl_updates = {{0, -120.5, 680.0, std::nullopt}, {0, 10.0, 20.0, 5.0}};
  s.contract_details = {make_details("AAPL", 265598), make_details("MSFT", 272093)};
  ContractDescription apple;
  apple.contract.conId = 265598;
  apple.contract.symbol = "AAPL";
  apple.contract.secType = "STK";
  apple.contract.primaryExchange = "NASDAQ";
  apple.contract.currency = "USD";
  apple.derivativeSecTypes = {"OPT", "WAR"};
  apple.description = "APPLE INC";
  s.symbol_samples = {apple};
  return s;
}

// Records a test failure with the error message when connecting fails and returns nullptr, so
// callers still need ASSERT_TRUE before use.
std::shared_ptr<Client> connect_to(const FakeGateway& gw, std::int64_t client_id = 7) {
  auto client = Client::connect(gw.address(), client_id);
  EXPECT_TRUE(client) << (client ? "" : client.error().message);
  return client ? *client : nullptr;
}

template <class T, class Event>
std::vector<T> items_of(const std::vector<Event>& events) {
  std::vector<T> found;
  for (const auto& e : events) {
    if (auto* item = std::get_if<T>(&e)) found.push_back(*item);
  }
  return found;
}

// Reads a sequence up to and including its End (or its end).
template <class Event>
std::vector<Event> read_until_end(Stream<Event>& stream) {
  std::vector<Event> events;
  // next_for returns nothing on timeout or when the stream ends; the End event itself is kept in
  // the result.
  while (auto e = stream.next_for(kWait)) {
    events.push_back(*e);
    if (std::holds_alternative<End>(*e)) break;
  }
  return events;
}

// Next order update that is not a farm notice (the gateway sends those at any time).
std::optional<OrderUpdate> next_update(Stream<OrderUpdate>& stream) {
  // Informational notices are skipped; any other notice is returned like an order message.
  while (auto u = stream.next_for(kWait)) {
    const auto* notice = std::get_if<Notice>(&*u);
    if (notice == nullptr || !is_informational(notice->code)) return u;
  }
  return std::nullopt;
}

// Reads what is left; true when the stream then reports its end.
template <class Event>
bool drains_to_end(Stream<Event>& stream) {
  // The first wait that yields nothing decides the result from ended(); a stream still producing
  // after 1000 events counts as not draining.
  for (int i = 0; i < 1000; ++i) {
    if (!stream.next_for(kWait)) return stream.ended();
  }
  return false;
}

// The connect test walks positions, open orders, account summary and PnL in turn, then checks the
// exact order and content of the recorded requests.
TEST(ClientSession, TheConnectorsConnectSequence) {
  FakeGateway gw(full_script());
  auto client = connect_to(gw);
  ASSERT_TRUE(client);
  EXPECT_EQ(client->server_version(), 176);
  EXPECT_EQ(client->connection_time(), "20240611 10:15:30 EST");
  EXPECT_EQ(client->managed_accounts().value(),
            (std::vector<std::string>{"DU1234567", "DU7654321"}));

  auto positions = client->positions();
  ASSERT_TRUE(positions);
  auto position_events = read_until_end(*positions);
  // Positions keep running after End until cancelled, which is why the gateway later sees the
  // cancel request.
  positions->cancel();
  auto got_positions = items_of<Position>(position_events);
  ASSERT_EQ(got_positions.size(), 2u);
  EXPECT_EQ(got_positions[1].position, "-5");
  EXPECT_TRUE(std::holds_alternative<End>(position_events.back()));

  auto orders = client->all_open_orders();
  ASSERT_TRUE(orders);
  std::vector<OpenOrdersEvent> order_events;
  while (auto e = orders->next_for(kWait)) order_events.push_back(*e);
  EXPECT_TRUE(orders->ended());
  ASSERT_EQ(items_of<OpenOrder>(order_events).size(), 2u);
  EXPECT_EQ(items_of<OrderStatus>(order_events).size(), 2u);
  EXPECT_EQ(items_of<OpenOrder>(order_events)[1].contract.symbol, "MSFT");
  EXPECT_TRUE(std::holds_alternative<End>(order_events.back()));

  auto summary = client->account_summary("All", kSummaryTags);
  ASSERT_TRUE(summary);
  auto summary_events = read_until_end(*summary);
  summary->cancel();
  auto items = items_of<AccountSummaryItem>(summary_events);
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0].value, "103919.56");
  EXPECT_EQ(items[1].currency, "");

  auto pnl = client->pnl("DU1234567", "");
  ASSERT_TRUE(pnl);
  auto first = pnl->next_for(kWait);
  ASSERT_TRUE(first);
  EXPECT_EQ(std::get<Pnl>(*first).dailyPnL, -120.5);
  // The first scripted update carries no realized P&L; it must stay empty rather than become zero.
  EXPECT_EQ(std::get<Pnl>(*first).realizedPnL, std::nullopt);
  auto second = pnl->next_for(kWait);
  ASSERT_TRUE(second);
  EXPECT_EQ(std::get<Pnl>(*second).realizedPnL, 5.0);

  // Cancels are sent asynchronously, so the test waits for both before reading the request log.
  ASSERT_TRUE(gw.wait_for_request(out::kCancelAccountSummary));
  ASSERT_TRUE(gw.wait_for_request(out::kCancelPositions));
  const auto requests = gw.requests();
  std::vector<int> ids;
  for (const auto& r : requests) ids.push_back(r.msg_id());
  // The first recorded entry is the connect prefix, reported with id -1, followed by the requests
  // in the order the test made them.
  EXPECT_EQ(ids, (std::vector<int>{-1, out::kStartApi, out::kReqPositions, out::kCancelPositions,
                                   out::kReqAllOpenOrders, out::kReqAccountSummary,
                                   out::kCancelAccountSummary, out::kReqPnL}));
  // Compared with an explicit length of 17 bytes so the embedded zero bytes take part in the
  // comparison.
  EXPECT_EQ(requests[0].raw, std::string("API\0\0\0\0\x09v100..176", 17));
  EXPECT_EQ(requests[1].raw, encode_start_api(7));
  EXPECT_EQ(requests[5].fields.at(3), "All");
  EXPECT_EQ(requests[5].fields.at(4), kSummaryTags);
  // Field 2 holds the request id, so the cancel must name the same id as the summary request.
  EXPECT_EQ(requests[6].fields.at(2), requests[5].fields.at(2));  // cancels the same request
  // The expected bytes come from the encoder, given the request id the client chose, read back
  // from field 1.
  EXPECT_EQ(requests[7].raw,
            encode_req_pnl(std::stoll(requests[7].fields.at(1)), "DU1234567", "").value());
}

TEST(ClientSession, HandshakeFailuresSayWhatFailed) {
  struct Case {
    std::string name;
    GatewayScript script;
    ErrorKind kind;
    std::vector<std::string> phrases;
  };
  // Builds a default script with one change applied, so each case differs in one setting only.
  auto with = [](auto change) {
    GatewayScript s;
    change(s);
    return s;
  };
  // Each case needs the error kind and every listed phrase in the message.
  const std::vector<Case> cases = {
      {"old server",
       with([](GatewayScript& s) { s.server_version = 170; }),
       ErrorKind::unsupported_version,
       {"170", "176"}},
      {"closed at once",
       with([](GatewayScript& s) { s.handshake = fake::HandshakeMode::close_at_once; }),
       ErrorKind::connection_closed,
       {"fill whole buffer"}},
      {"closed after startApi",
       with([](GatewayScript& s) { s.handshake = fake::HandshakeMode::close_after_start; }),
       ErrorKind::connection_closed,
       {"fill whole buffer", "handshake"}},
      {"client id in use",
       with([](GatewayScript& s) { s.handshake = fake::HandshakeMode::reject_client_id; }),
       ErrorKind::client_id_in_use,
       {"326", "client id 7", "already in use", "fill whole buffer"}},
  };
  for (const auto& c : cases) {
    FakeGateway gw(c.script);
    auto client = Client::connect(gw.address(), 7);
    ASSERT_FALSE(client) << c.name;
    EXPECT_EQ(client.error().kind, c.kind) << c.name << ": " << client.error().message;
    for (const auto& phrase : c.phrases) {
      EXPECT_NE(client.error().message.find(phrase), std::string::npos)
          << c.name << ": " << client.error().message;
    }
  }
}

TEST(ClientSession, SilentGatewayTimesOutTheHandshake) {
  GatewayScript script;
  // The gateway accepts the connection but never answers, so only the 200 ms handshake timeout can
  // end the connect.
  script.handshake = fake::HandshakeMode::stay_silent;
  FakeGateway gw(script);
  ConnectOptions options;
  options.port = gw.port();
  options.client_id = 1;
  options.handshake_timeout = 200ms;
  auto client = Client::connect(options);
  ASSERT_FALSE(client);
  EXPECT_EQ(client.error().kind, ErrorKind::timed_out);
  EXPECT_NE(client.error().message.find("timed out"), std::string::npos);
}

TEST(ClientSession, RefusedAndResetConnectionsAreNamed) {
  // A port nobody listens on: bind, read the port, close.
  const int probe = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(probe, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  socklen_t len = sizeof addr;
  ::getsockname(probe, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(probe);
  auto refused = Client::connect("127.0.0.1:" + std::to_string(ntohs(addr.sin_port)), 1);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, ErrorKind::connect_failed);
  EXPECT_NE(refused.error().message.find("Connection refused"), std::string::npos)
      << refused.error().message;

  // A listener that resets every connection once the prefix arrives.
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  // Port 0 again, so the listener gets a new free port.
  addr.sin_port = 0;
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::listen(listener, 1);
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
  std::thread resetter([listener] {
    const int fd = ::accept(listener, nullptr, nullptr);
    char buf[64];
    (void)::recv(fd, buf, sizeof buf, 0);
    // A linger time of zero makes close send a reset instead of an orderly shutdown, which the
    // client must report as connection_reset.
    linger hard{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    ::close(fd);
  });
  auto reset = Client::connect("127.0.0.1:" + std::to_string(ntohs(addr.sin_port)), 1);
  // Joined before the checks so the listener is closed only after the accepting thread is done
  // with it.
  resetter.join();
  ::close(listener);
  ASSERT_FALSE(reset);
  EXPECT_EQ(reset.error().kind, ErrorKind::connection_reset);
  EXPECT_NE(reset.error().message.find("connection reset"), std::string::npos)
      << reset.error().message;
}

TEST(ClientSession, SecondClientWithTheSameIdIsRejected) {
  FakeGateway gw;
  auto first = connect_to(gw, 42);
  ASSERT_TRUE(first);
  // The gateway reports code 326 for the reused id; the first session keeps working and a
  // different id still connects.
  auto second = Client::connect(gw.address(), 42);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().kind, ErrorKind::client_id_in_use);
  EXPECT_EQ(second.error().tws_code, 326);
  auto third = connect_to(gw, 43);
  EXPECT_TRUE(third);
}

TEST(ClientSession, BadAddressesAreRefusedBeforeConnecting) {
  // A non-numeric port, a port above 65535, an empty host and an unclosed bracket must all fail as
  // invalid_argument before any socket is opened.
  for (const std::string address : {"127.0.0.1:notaport", "127.0.0.1:70000", ":4002", "[::1"}) {
    auto client = Client::connect(address, 1);
    ASSERT_FALSE(client) << address;
    EXPECT_EQ(client.error().kind, ErrorKind::invalid_argument) << address;
  }
}

TEST(ClientOrders, OrderIdsPlaceAndCancel) {
  FakeGateway gw(full_script());
  auto client = connect_to(gw);
  ASSERT_TRUE(client);
  // Ids are handed out consecutively, starting at the script's next_valid_id of 100.
  const auto first_id = client->next_order_id();
  const auto second_id = client->next_order_id();
  EXPECT_EQ(first_id, 100);
  EXPECT_EQ(second_id, 101);

  // Subscribed before placing the order so the acknowledgement cannot arrive before anyone
  // listens.
  auto updates = client->order_updates();
  ASSERT_TRUE(updates);
  Order order;
  order.action = "BUY";
  order.totalQuantity = "100";
  order.orderType = "LMT";
  order.lmtPrice = 150.25;
  order.tif = "GTC";
  order.account = "DU1234567";
  ASSERT_TRUE(client->place_order(first_id, stock_contract("AAPL"), order));
  auto ack = next_update(*updates);
  ASSERT_TRUE(ack);
  EXPECT_EQ(std::get<OpenOrder>(*ack).order.orderId, first_id);
  auto ack_status = next_update(*updates);
  ASSERT_TRUE(ack_status);
  EXPECT_EQ(std::get<OrderStatus>(*ack_status).status, "PreSubmitted");
  auto placed = gw.requests_with_id(out::kPlaceOrder);
  ASSERT_EQ(placed.size(), 1u);
  // The request on the wire must equal what the encoder produces for the same id, contract and
  // order.
  EXPECT_EQ(placed[0].raw, encode_place_order(first_id, stock_contract("AAPL"), order).value());

  // The cancel stream carries the order's PendingCancel and Cancelled statuses and then ends on
  // its own.
  auto cancel = client->cancel_order(first_id);
  ASSERT_TRUE(cancel);
  std::vector<CancelEvent> events;
  while (auto e = cancel->next_for(kWait)) events.push_back(*e);
  EXPECT_TRUE(cancel->ended());
  auto statuses = items_of<OrderStatus>(events);
  ASSERT_EQ(statuses.size(), 2u);
  EXPECT_EQ(statuses[0].status, "PendingCancel");
  EXPECT_EQ(statuses[1].status, "Cancelled");
  // The cancel request's fields are compared one by one, the third holding the order id.
  EXPECT_EQ(gw.requests_with_id(out::kCancelOrder).at(0).fields,
            (std::vector<std::string>{"4", "1", std::to_string(first_id), ""}));
}

TEST(ClientOrders, CancelOfAnUnknownOrderStillEnds) {
  FakeGateway gw;
  auto client = connect_to(gw);
  ASSERT_TRUE(client);
  // A cancel for an id the gateway never saw still yields one notice and then ends, so a caller
  // waiting on it is not left hanging.
  auto cancel = client->cancel_order(9999);
  ASSERT_TRUE(cancel);
  auto e = cancel->next_for(kWait);
  ASSERT_TRUE(e);
  EXPECT_EQ(std::get<Notice>(*e).code, 10147);
  EXPECT_FALSE(cancel->next_for(kWait));
  EXPECT_TRUE(cancel->ended());
}

TEST(ClientOrders, RejectedOrderReachesTheOrderUpdates) {
  FakeGateway gw;
  auto client = connect_to(gw);
  ASSERT_TRUE(client);
  auto updates = client->order_updates();
  ASSERT_TRUE(updates);
  Order order;
  order.action = "SELL";
  // The fake gateway rejects a zero quantity, so the updates carry a rejection notice with its
  // JSON detail followed by Inactive open order and status messages.
  order.totalQuantity = "0";
  order.orderType = "MKT";
  order.tif = "DAY";
  ASSERT_TRUE(client->place_order(client->next_order_id(), stock_contract("AAPL"), order));
  std::vector<OrderUpdate> got;
  while (got.size() < 3) {
    auto u = next_update(*updates);
    ASSERT_TRUE(u);
    got.push_back(*u);
  }
  EXPECT_EQ(std::get<Notice>(got[0]).code, 201);
  EXPECT_EQ(std::get<Notice>(got[0]).advancedOrderRejectJson,
            R"({"reason":"size","code":"ZEROQTY"})");
  EXPECT_EQ(std::get<OpenOrder>(got[1]).state.status, "Inactive");
  EXPECT_EQ(std::get<OrderStatus>(got[2]).status, "Inactive");
}

TEST(ClientOrders, MarketOrderFillArrivesAsStatusExecutionAndCommission) {
  GatewayScript script;
  script.fill_market_orders = true;
  script.fill_price = 187.5;
  FakeGateway gw(script);
  auto client = connect_to(gw);
  ASSERT_TRUE(client);
  auto updates = client->order_updates();
  ASSERT_TRUE(updates);
  Order order;
  order.action = "BUY";
  order.totalQuantity = "5";
  order.orderType = "MKT";
  order.tif = "DAY";
  order.account = "DU1234567";
  const auto id = client->next_order_id();
  ASSERT_TRUE(client->place_order(id, stock_contract("AAPL"), order));
  std::vector<std::size_t> kinds;
  std::optional<OrderStatus> filled;
  std::optional<Execution> execution;
  // kinds holds the variant index of each update, so the expected list depends on the order of the
  // alternatives in OrderUpdate.
  while (kinds.size() < 6) {
    auto u = next_update(*updates);
    ASSERT_TRUE(u);
    kinds.push_back(u->index());
    if (auto* st = std::get_if<OrderStatus>(&*u); st && st->status == "Filled") filled = *st;
    if (auto* e = std::get_if<Execution>(&*u)) execution = *e;
  }
  // open order, status, status, execution, open order, commission report
  EXPECT_EQ(kinds, (std::vector<std::size_t>{1, 0, 0, 2, 1, 3}));
  ASSERT_TRUE(filled && execution);
  EXPECT_EQ(filled->orderId, id);
  EXPECT_EQ(filled->remaining, "0");
  EXPECT_EQ(filled->avgFillPrice, 187.5);
  EXPECT_EQ(execution->side, "BOT");
  EXPECT_EQ(execution->shares, "5");
}

TEST(ClientOrders, OrderUpdatesCarryEveryOrderMessageAndPollWithoutBlocking) {
  FakeGateway gw;
  auto client = connect_to(gw);
  ASSERT_TRUE(client);
  auto updates = client->order_updates();
  ASSERT_TRUE(updates);
  // A completed current-time round trip shows that everything sent before it has been read, so the
  // drain below empties the queue.
  ASSERT_TRUE(client->current_time());  // the farm notices are in by now
  while (updates->try_next()) {
  }
  EXPECT_FALSE(updates->try_next());  // nothing waiting: returns at once
  OrderStatus status;
  status.orderId = 12;
  status.status = "Filled";
  status.filled = "10";
  status.remaining = "0";
  status.avgFillPrice = 101.5;
  Execution exec;
  exec.orderId = 12;
  exec.execId = "e1";
  exec.shares = "10";
  CommissionReport commission;
  commission.execId = "e1";
  commission.commission = 1.0;
  gw.broadcast(fake::order_status(status));
  gw.broadcast(fake::open_order(make_order(12, "AAPL", "Filled").open));
  gw.broadcast(fake::exec_details(exec));
  gw.broadcast(fake::commission_report(commission));
  gw.broadcast(fake::error_message(-1, 1100, "Connectivity between IB and TWS has been lost."));
  std::vector<OrderUpdate> got;
  const auto deadline = std::chrono::steady_clock::now() + kWait;
  // Polls with try_next and sleeps 1 ms when empty, stopping at five updates or the deadline; code
  // 1100 is kept, so it does not count as informational.
  while (got.size() < 5 && std::chrono::steady_clock::now() < deadline) {
    if (auto u = updates->try_next()) {
      const auto* notice = std::get_if<Notice>(&*u);
      if (notice == nullptr || !is_informational(notice->code)) got.push_back(*u);
    } else {
      std::this_thread::sleep_for(1ms);
    }
  }
  ASSERT_EQ(got.size(), 5u);
  EXPECT_EQ(std::get<OrderStatus>(got[0]).avgFillPrice, 101.5);
  EXPECT_EQ(std::get<OpenOrder>(got[1]).order.orderId, 12);
  EXPECT_EQ(std::get<Execution>(got[2]).execId, "e1");
  EXPECT_EQ(std::get<CommissionReport>(got[3]).commission, 1.0);
  EXPECT_EQ(std::get<Notice>(got[4]).code, 1100);
}

TEST(ClientLookups, ContractDetailsAndSymbolSearch) {
  FakeGateway gw(full_script());
  auto client = connect_to(gw);
  ASSERT_TRUE(client);
  auto details = client->contract_details(stock_contract("AAPL"));
  ASSERT_TRUE(details) << details.error().message;
  ASSERT_EQ(details->size(), 1u);
  EXPECT_EQ(details->at(0).contract.conId, 265598);
  EXPECT_EQ(details->at(0).longName, "AAPL INC");
  EXPECT_EQ(details->at(0).minTick, 0.01);

  // An unknown symbol makes the lookup fail as request_failed, carrying the gateway's code 200 and
  // its text.
  auto unknown = client->contract_details(stock_contract("ZZZZQ"));
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().kind, ErrorKind::request_failed);
  EXPECT_EQ(unknown.error().tws_code, 200);
  EXPECT_NE(unknown.error().message.find("No security definition"), std::string::npos);

  auto symbols = client->matching_symbols("aap");
  ASSERT_TRUE(symbols);
  ASSERT_EQ(symbols->size(), 1u);
  EXPECT_EQ(symbols->at(0).description, "APPLE INC");
  EXPECT_EQ(symbols->at(0).derivativeSecTypes, (std::vector<std::string>{"OPT", "WAR"}));
  // No match is a successful empty result, not an error.
  auto none = client->matching_symbols("QQQQQQ");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());

  auto now = client->current_time();
  ASSERT_TRUE(now);
  // The reply is checked only as lying above a fixed epoch-seconds bound.
  EXPECT_GT(*now, 1700000000);
}

TEST(ClientSequences, ErrorWithTheRequestIdEndsTheSequenceWithTheErrorInside) {
  GatewayScript script = full_script();
  // errors_for makes the gateway answer account summary requests with this code and text instead
  // of data.
  script.errors_for[out::kReqAccountSummary] = {321, "Error validating request: bad group"};
  FakeGateway gw(script);
  auto client = connect_to(gw);
  ASSERT_TRUE(client);
  auto summary = client->account_summary("Nope", "NetLiquidation");
  ASSERT_TRUE(summary);
  auto e = summary->next_for(kWait);
  ASSERT_TRUE(e);
  EXPECT_EQ(std::get<Notice>(*e).code, 321);
  // After the error notice the stream yields nothing more and reports its end.
  EXPECT_FALSE(summary->next_for(kWait));
  EXPECT_TRUE(summary->ended());
  // The connection stays usable.
  auto positions = client->positions();
  ASSERT_TRUE(positions);
  EXPECT_EQ(items_of<Position>(read_until_end(*positions)).size(), 2u);
}

TEST(ClientSequences, InformationalNoticesDoNotEndASequence) {
  GatewayScript script = full_script();
  // The script answers account summary requests itself: an informational notice, one item and End,
  // all tagged with the request id from field 2.
  script.on_request = [](fake::Session& session, const fake::Request& r) {
    if (r.msg_id() != out::kReqAccountSummary) return false;
    const std::int64_t req = std::stoll(r.fields.at(2));
    session.send(fake::error_message(req, 2106, "HMDS data farm connection is OK:ushmds"));
    session.send(fake::account_summary(req, {0, "DU1234567", "Cushion", "0.98", ""}));
    session.send(fake::account_summary_end(req));
    return true;
  };
  FakeGateway gw(script);
  auto client = connect_to(gw);
  ASSERT_TRUE(client);
  auto summary = client->account_summary("All", "Cushion");
  ASSERT_TRUE(summary);
  auto events = read_until_end(*summary);
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(std::get<Notice>(events[0]).code, 2106);
  EXPECT_EQ(std::get<AccountSummaryItem>(events[1]).tag, "Cushion");
  EXPECT_TRUE(std::holds_alternative<End>(events[2]));
  // End marks the end of the first batch only; the subscription stays open.
  EXPECT_FALSE(summary->ended());  // updates may follow until cancelled
}

TEST(ClientLifetime, DroppingTheClientEndsEverySubscription) {
  FakeGateway gw(full_script());
  auto client = connect_to(gw);
  ASSERT_TRUE(client);
  auto pnl = client->pnl("DU1234567", "");
  auto updates = client->order_updates();
  ASSERT_TRUE(pnl && updates);
  ASSERT_TRUE(pnl->next_for(kWait));
  ASSERT_TRUE(pnl->next_for(kWait));
  std::atomic<bool> woke{false};
  // Blocks in next() until the stream ends; it can only return once the client's destruction ends
  // the stream.
  std::thread waiter([&] {
    while (pnl->next()) {
    }
    woke = true;
  });
  // Releasing the last reference must end every open stream and close the gateway session.
  client.reset();  // the last holder
  waiter.join();
  EXPECT_TRUE(woke);
  EXPECT_TRUE(pnl->ended());
  EXPECT_TRUE(drains_to_end(*updates));
  EXPECT_TRUE(gw.wait_for_no_sessions());
}

TEST(ClientLifetime, GatewayCloseEndsWaitersAndLaterRequestsFail) {
  FakeGateway gw(full_script());
  auto client = connect_to(gw);
  ASSERT_TRUE(client);
  auto updates = client->order_updates();
  ASSERT_TRUE(updates);
  // With the sessions closed, streams end, is_connected turns false and new requests fail at once
  // as not_connected.
  gw.close_sessions();
  EXPECT_TRUE(drains_to_end(*updates));
  EXPECT_FALSE(client->is_connected());
  auto summary = client->account_summary("All", "NetLiquidation");
  ASSERT_FALSE(summary);
  EXPECT_EQ(summary.error().kind, ErrorKind::not_connected);
  EXPECT_FALSE(client->positions());
  EXPECT_FALSE(client->place_order(1, stock_contract("AAPL"), Order{}));
}

TEST(ClientLifetime, OversizedMessageFromTheGatewayEndsTheConnection) {
  GatewayScript script;
  script.on_request = [](fake::Session& session, const fake::Request& r) {
    if (r.msg_id() != out::kReqPnL) return false;
    // The frame announces a body larger than the client accepts, which must end the connection
    // rather than be waited for.
    session.send(std::string("\x01\x00\x00\x00", 4));  // 16 MiB announced
    return true;
  };
  FakeGateway gw(script);
  auto client = connect_to(gw);
  ASSERT_TRUE(client);
  auto pnl = client->pnl("DU1234567", "");
  ASSERT_TRUE(pnl);
  EXPECT_TRUE(drains_to_end(*pnl));
  EXPECT_FALSE(client->is_connected());
}

TEST(ClientLifetime, MalformedMessageIsSkippedAndTheConnectionGoesOn) {
  GatewayScript script;
  script.on_request = [](fake::Session& session, const fake::Request& r) {
    if (r.msg_id() != out::kReqCurrentTime) return false;
    // A status message missing its fields and a message with an unknown id are both skipped, and
    // the current time sent after them still answers the waiting call.
    session.send(fake::Body().add(3).add(1).add("PreSubmitted").framed());  // truncated status
    session.send(fake::Body().add(777).add("unknown").framed());
    session.send(fake::current_time(1718115330));
    return true;
  };
  FakeGateway gw(script);
  auto client = connect_to(gw);
  ASSERT_TRUE(client);
  auto now = client->current_time();
  ASSERT_TRUE(now);
  EXPECT_EQ(*now, 1718115330);
  EXPECT_TRUE(client->is_connected());
}

TEST(ClientLifetime, DroppingAPnlStreamCancelsIt) {
  FakeGateway gw(full_script());
  auto client = connect_to(gw);
  ASSERT_TRUE(client);
  {
    auto pnl = client->pnl("DU1234567", "");
    ASSERT_TRUE(pnl);
  }
  ASSERT_TRUE(gw.wait_for_request(out::kCancelPnL));
  EXPECT_EQ(gw.requests_with_id(out::kCancelPnL).at(0).fields.at(1),
            gw.requests_with_id(out::kReqPnL).at(0).fields.at(1));
}

TEST(ClientThreads, SecondPositionsRequestWaitsForTheFirstEnd) {
  std::mutex mutex;
  fake::Session* first = nullptr;
  GatewayScript script = full_script();
  // Only the first positions request is answered by the script, with one position and no End, so
  // that request stays open.
  script.on_request = [&](fake::Session& session, const fake::Request& r) {
    if (r.msg_id() != out::kReqPositions) return false;
    std::lock_guard lock(mutex);
    if (first != nullptr) return false;  // later requests get the default answer
    first = &session;
    session.send(fake::position(make_position("DU1234567", 1, "A", "1", 1.0)));
    return true;  // End held back
  };
  FakeGateway gw(script);
  auto client = connect_to(gw);
  ASSERT_TRUE(client);
  auto a = client->positions();
  ASSERT_TRUE(a);
  ASSERT_TRUE(a->next_for(kWait));
  std::atomic<bool> b_done{false};
  std::thread b([&] {
    auto stream = client->positions();
    if (stream) (void)read_until_end(*stream);
    b_done = true;
  });
  // The second request must not go out while the first has no End (bounded negative check).
  EXPECT_FALSE(gw.wait_for_request(out::kReqPositions, 2, 200ms));
  EXPECT_FALSE(b_done.load());
  {
    // first is written under the same mutex on the gateway's thread, so it is read under it too.
    std::lock_guard lock(mutex);
    first->send(fake::position_end());
  }
  EXPECT_TRUE(std::holds_alternative<End>(a->next_for(kWait).value()));
  // Once End arrives, the waiting second request goes out.
  EXPECT_TRUE(gw.wait_for_request(out::kReqPositions, 2));
  b.join();
  EXPECT_TRUE(b_done.load());
}

TEST(ClientThreads, ConcurrentRequestsReachTheRightCaller) {
  FakeGateway gw(full_script());
  auto client = connect_to(gw);
  ASSERT_TRUE(client);
  // Six threads run 30 rounds each of lookups, positions and open orders on one client.
  constexpr int kRounds = 30;
  std::atomic<int> failures{0};
  auto details_of = [&](std::string symbol, std::int64_t con_id) {
    for (int i = 0; i < kRounds; ++i) {
      auto d = client->contract_details(stock_contract(symbol));
      // A reply with the other symbol's conId would mean it reached the wrong caller.
      if (!d || d->size() != 1 || d->at(0).contract.conId != con_id) ++failures;
    }
  };
  auto positions_loop = [&] {
    for (int i = 0; i < kRounds; ++i) {
      auto p = client->positions();
      if (!p) {
        ++failures;
        continue;
      }
      auto events = read_until_end(*p);
      if (items_of<Position>(events).size() != 2) ++failures;
    }
  };
  auto orders_loop = [&] {
    for (int i = 0; i < kRounds; ++i) {
      auto o = client->all_open_orders();
      if (!o) {
        ++failures;
        continue;
      }
      std::vector<OpenOrdersEvent> events;
      while (auto e = o->next_for(kWait)) events.push_back(*e);
      if (items_of<OpenOrder>(events).size() != 2) ++failures;
    }
  };
  std::vector<std::thread> threads;
  threads.emplace_back(details_of, "AAPL", 265598);
  threads.emplace_back(details_of, "MSFT", 272093);
  threads.emplace_back(positions_loop);
  threads.emplace_back(positions_loop);
  threads.emplace_back(orders_loop);
  threads.emplace_back(orders_loop);
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  // Positions requests never overlapped: each reqPositions came after the previous End.
  EXPECT_EQ(gw.requests_with_id(out::kReqPositions).size(), 2u * kRounds);
}

// A gateway that keeps sending frames other than the awaited reply cannot stretch the
// handshake: every wait compares the clock with the one deadline.
TEST(ClientSession, FloodingGatewayCannotStretchTheHandshake) {
  for (const auto mode :
       {fake::HandshakeMode::flood_before_reply, fake::HandshakeMode::flood_after_start}) {
    GatewayScript script;
    script.handshake = mode;
    // The flood stops by itself after 10 s, so a client without a working deadline still lets the
    // test end.
    script.flood_for = 10s;  // stops a client that never gives up, so the test ends anyway
    FakeGateway gw(script);
    ConnectOptions options;
    options.port = gw.port();
    options.client_id = 1;
    // A short timeout; each wait compares the clock with a deadline fixed when connecting starts.
    options.handshake_timeout = 300ms;
    const auto start = std::chrono::steady_clock::now();
    auto client = Client::connect(options);
    // Elapsed time is measured around connect to check that the flood did not prolong it.
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(client);
    EXPECT_EQ(client.error().kind, ErrorKind::timed_out) << client.error().message;
    EXPECT_NE(client.error().message.find("timed out after 300 ms"), std::string::npos)
        << client.error().message;
    // The deadline plus the time one frame takes, far below the flood's length.
    EXPECT_LT(took, 300ms + 2s);
  }
}

// Lookups have a deadline of their own; the connection stays usable afterwards.
TEST(ClientLookups, SilentGatewayTimesLookupsOut) {
  GatewayScript script = full_script();
  // Returning true without sending anything leaves these three lookups unanswered; other requests
  // get the default answers.
  script.on_request = [](fake::Session&, const fake::Request& r) {
    return r.msg_id() == out::kReqMatchingSymbols || r.msg_id() == out::kReqContractDetails ||
           r.msg_id() == out::kReqCurrentTime;
  };
  FakeGateway gw(script);
  auto client = connect_to(gw);
  ASSERT_TRUE(client);
  auto symbols = client->matching_symbols("aap", 200ms);
  ASSERT_FALSE(symbols);
  EXPECT_EQ(symbols.error().kind, ErrorKind::timed_out);
  // The timeout is reported in seconds: 200 ms becomes "0.2 s" and 250 ms "0.25 s".
  EXPECT_EQ(symbols.error().message, "timed out after 0.2 s");
  auto details = client->contract_details(stock_contract("AAPL"), 250ms);
  ASSERT_FALSE(details);
  EXPECT_EQ(details.error().kind, ErrorKind::timed_out);
  EXPECT_EQ(details.error().message, "timed out after 0.25 s");
  auto now = client->current_time(100ms);
  ASSERT_FALSE(now);
  EXPECT_EQ(now.error().kind, ErrorKind::timed_out);
  EXPECT_TRUE(client->is_connected());
  // After three timed-out lookups the connection is still up and positions still work.
  EXPECT_TRUE(client->positions());
}

// Messages whose counts cannot be right are dropped whole, unsolicited or answering a request;
// the connection goes on.
TEST(ClientLifetime, ImpossibleCountsAreDroppedAndTheConnectionGoesOn) {
  // Symbol samples declaring 2,000,000,000 descriptions in a 4 MiB body of empty fields.
  const auto amplifier = [](std::int64_t req_id) {
    // The body is built as zero-terminated text fields: message id, request id and the declared
    // count.
    std::string body = "79";
    body += '\0';
    body += std::to_string(req_id);
    body += '\0';
    body += "2000000000";
    body += '\0';
    // 4 << 20 bytes of zeros make up the rest of the body; frame then wraps it for sending.
    body.append(std::size_t{4} << 20, '\0');
    return frame(body);
  };
  GatewayScript script = full_script();
  script.on_request = [&](fake::Session& session, const fake::Request& r) {
    if (r.msg_id() != out::kReqMatchingSymbols) return false;
    // The reply uses the request id the client sent in field 1, so it answers the pending lookup.
    session.send(amplifier(std::stoll(r.fields.at(1))));
    return true;
  };
  FakeGateway gw(script);
  auto client = connect_to(gw);
  ASSERT_TRUE(client);
  // An unsolicited copy with a request id no one used must be dropped as well.
  gw.broadcast(amplifier(12345));  // nobody asked for it
  // The dropped reply leaves the lookup unanswered, so it ends by timeout.
  auto symbols = client->matching_symbols("aap", 300ms);
  ASSERT_FALSE(symbols);
  EXPECT_EQ(symbols.error().kind, ErrorKind::timed_out);
  // A later request still succeeds, so neither dropped message broke the connection.
  auto now = client->current_time();
  ASSERT_TRUE(now) << now.error().message;
  EXPECT_TRUE(client->is_connected());
}

}  // namespace
}  // namespace tws
