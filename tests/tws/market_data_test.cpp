/*
 * Tests the client's market-data feed against a fake gateway that answers by script. market_script
 * picks each reply from the request's message id and symbol, and id_and_symbol reads both from the
 * raw fields. Each test connects a client, opens a feed, sends requests, waits on them with
 * await_answer, then drains events with read_until under a shared deadline. They check that
 * requests leave as the encoders build them, that errors end requests, and that cancels stop
 * delivery. They also check that dropping a feed cancels what is left and that a lost connection
 * ends both the feed and its waits.
 */
#include <string>
#include <vector>

#include <tws/client.hpp>
#include <tws/requests.hpp>

#include <gtest/gtest.h>

#include "fake_gateway.hpp"
#include "market_messages.hpp"

namespace tws {
namespace {

using namespace std::chrono_literals;
using fake::FakeGateway;
using fake::GatewayScript;

// Bounds await_answer and read_until, so a broken case fails after five seconds instead of
// hanging.
constexpr auto kWait = 5s;

// The request id and symbol of a market-data request (tick-by-tick has no version field).
std::pair<std::int64_t, std::string> id_and_symbol(const fake::Request& r) {
  // Field 0 is the message id, and the request id follows the version field at 2, or sits at 1 for
  // tick-by-tick. The symbol is two fields later, after the contract id. For example, reqMktData
  // "1","11","1073741825","0","AAPL" gives id at 2 and symbol at 4, and tick-by-tick
  // "97","1073741827","0","AAPL" gives id at 1 and symbol at 3.
  const std::size_t at = r.msg_id() == out::kReqTickByTickData ? 1 : 2;
  // fields.at throws on a short request, and stoll throws on a non-numeric id.
  return {std::stoll(r.fields.at(at)), r.fields.at(at + 2)};
}

// Only the fields the script and tests read are set; size stays text as the feed carries it.
TickPrice price_tick(std::int64_t id, int type, double price, const char* size) {
  TickPrice t;
  t.reqId = id;
  t.tickType = type;
  t.price = price;
  t.size = size;
  return t;
}

// Same as price_tick for depth rows; operation and side take the depth:: constants.
MarketDepth depth_row(std::int64_t id, int operation, int side, double price, const char* size) {
  MarketDepth d;
  d.reqId = id;
  d.operation = operation;
  d.side = side;
  d.price = price;
  d.size = size;
  return d;
}

// A gateway that answers quotes with their type and a bid, depth with one row and prints with
// one trade; the symbol NOPERM gets error 354, DEEP error 309, QUIET nothing at all, TYPED only
// the type and tick parameters, LATE those and then error 10089.
GatewayScript market_script() {
  GatewayScript s;
  s.farm_notices = false;
  s.on_request = [](fake::Session& session, const fake::Request& r) {
    const int msg = r.msg_id();
    // Only these three requests have the layout id_and_symbol expects, so any other message id is
    // turned away before it is parsed.
    if (msg != out::kReqMktData && msg != out::kReqMktDepth && msg != out::kReqTickByTickData) {
      return false;
    }
    const auto [id, symbol] = id_and_symbol(r);
    // QUIET never gets a reply, so waits on it can only time out.
    if (symbol == "QUIET") return true;
    // TYPED gets the type and tick parameters but no data; LATE then adds error 10089, to show
    // that a type does not count as an answer.
    if (symbol == "TYPED" || symbol == "LATE") {
      session.send(fake::market_data_type(id, 1));
      session.send(fake::tick_req_params(TickReqParams{id, 0.01, "9c0001", 3}));
      if (symbol == "LATE") session.send(fake::market_data_error(id, 10089));
      return true;
    }
    // The price tick after the 354 error reuses the same id; the feed must drop it because the
    // error already ended the request.
    if (symbol == "NOPERM") {
      session.send(fake::market_data_error(id, 354));
      session.send(fake::tick_price(price_tick(id, 1, 1, "1")));
      return true;
    }
    if (symbol == "DEEP") {
      session.send(fake::market_data_error(id, 309));
      return true;
    }
    // Symbols that reach here get a normal answer chosen by the request kind: type plus a bid, one
    // depth row, or one trade.
    if (msg == out::kReqMktData) {
      session.send(fake::market_data_type(id, 1));
      session.send(fake::tick_price(price_tick(id, 1, 189.5, "300")));
    } else if (msg == out::kReqMktDepth) {
      MarketDepth row = depth_row(id, depth::kInsert, depth::kBid, 189.5, "300");
      row.marketMaker = "NSDQ";
      row.isSmartDepth = true;
      session.send(fake::update_mkt_depth_l2(row));
    } else {
      TickByTick trade;
      trade.reqId = id;
      trade.tickType = tbt::kAllLast;
      trade.time = 1705500000;
      trade.price = 189.51;
      trade.size = "100";
      trade.exchange = "NASDAQ";
      session.send(fake::tick_by_tick(trade));
    }
    return true;
  };
  return s;
}

std::shared_ptr<Client> connect_to(const FakeGateway& gw) {
  auto client = Client::connect(gw.address(), 7);
  // The connect error text goes into the test output. nullptr comes back on failure, so callers
  // ASSERT_TRUE the result.
  EXPECT_TRUE(client) << (client ? "" : client.error().message);
  return client ? *client : nullptr;
}

// Every event of the feed up to the one the predicate picks (included).
template <class Pred>
std::vector<MarketDataEvent> read_until(MarketDataFeed& feed, Pred pred) {
  // Stops at the picked event, or when next_until gives nothing at the deadline or on an ended
  // feed. The vector may therefore lack the wanted event, and callers check its size.
  std::vector<MarketDataEvent> seen;
  const auto deadline = std::chrono::steady_clock::now() + kWait;
  while (auto e = feed.next_until(deadline)) {
    seen.push_back(*e);
    if (pred(*e)) break;
  }
  return seen;
}

// Most events carry reqId, and the others carry id (Notice, for example). The requires-expression
// picks the member at compile time, so an alternative with neither member would not compile.
std::int64_t req_id_of(const MarketDataEvent& e) {
  return std::visit(
      [](const auto& m) -> std::int64_t {
        if constexpr (requires { m.reqId; }) {
          return m.reqId;
        } else {
          return m.id;
        }
      },
      e);
}

TEST(ClientMarketData, RepliesOfEveryKindArriveInOneFeed) {
  FakeGateway gw(market_script());
  auto client = connect_to(gw);
  ASSERT_TRUE(client);
  auto feed = client->market_data_feed();
  ASSERT_TRUE(feed);
  // Sends reqMarketDataType(1); its bytes are checked at the end of the test.
  ASSERT_TRUE(feed->set_market_data_type(1));
  auto quotes = feed->request_quotes(stock_contract("AAPL"));
  auto book = feed->request_depth(stock_contract("AAPL"), 10, true);
  auto prints = feed->request_tick_by_tick(stock_contract("AAPL"), "AllLast");
  ASSERT_TRUE(quotes && book && prints);
  EXPECT_TRUE(feed->await_answer(*quotes, kWait));
  EXPECT_TRUE(feed->await_answer(*book, kWait));
  EXPECT_TRUE(feed->await_answer(*prints, kWait));
  std::size_t types = 0, prices = 0, depths = 0, trades = 0;
  // Each event adds to exactly one counter, and reading stops once all four kinds are seen.
  const auto seen = read_until(*feed, [&](const MarketDataEvent& e) {
    types += std::holds_alternative<MarketDataType>(e);
    prices += std::holds_alternative<TickPrice>(e);
    depths += std::holds_alternative<MarketDepth>(e);
    trades += std::holds_alternative<TickByTick>(e);
    return types && prices && depths && trades;
  });
  // Four means one type, one price, one depth row and one trade, with nothing extra interleaved.
  EXPECT_EQ(seen.size(), 4u);
  for (const auto& e : seen) {
    if (std::holds_alternative<MarketDataType>(e) || std::holds_alternative<TickPrice>(e)) {
      EXPECT_EQ(req_id_of(e), *quotes);
    }
    if (std::holds_alternative<MarketDepth>(e)) {
      EXPECT_EQ(req_id_of(e), *book);
    }
    if (std::holds_alternative<TickByTick>(e)) {
      EXPECT_EQ(req_id_of(e), *prints);
    }
  }
  // Our requests went out as encoded.
  ASSERT_TRUE(gw.wait_for_request(out::kReqMarketDataType));
  EXPECT_EQ(gw.requests_with_id(out::kReqMarketDataType).at(0).raw,
            encode_req_market_data_type(1));
  EXPECT_EQ(gw.requests_with_id(out::kReqMktData).at(0).raw,
            *encode_req_mkt_data(*quotes, stock_contract("AAPL"), "", false, false));
}

// An error that ends a request reaches its caller with code and text; the request is gone (its
// late ticks are dropped, its cancel sends nothing). A silent gateway times the wait out.
TEST(ClientMarketData, FailedAndSilentRequests) {
  FakeGateway gw(market_script());
  auto client = connect_to(gw);
  ASSERT_TRUE(client);
  auto feed = client->market_data_feed();
  ASSERT_TRUE(feed);
  auto refused = feed->request_quotes(stock_contract("NOPERM"));
  auto too_many = feed->request_depth(stock_contract("DEEP"), 10, true);
  auto quiet = feed->request_tick_by_tick(stock_contract("QUIET"), "AllLast");
  ASSERT_TRUE(refused && too_many && quiet);
  auto answer = feed->await_answer(*refused, kWait);
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().kind, ErrorKind::request_failed);
  EXPECT_EQ(answer.error().tws_code, 354);
  EXPECT_NE(answer.error().message.find("not subscribed"), std::string::npos);
  auto depth_answer = feed->await_answer(*too_many, kWait);
  ASSERT_FALSE(depth_answer);
  EXPECT_EQ(depth_answer.error().tws_code, 309);
  // QUIET never answers, so a short wait is enough to show the timeout.
  auto silent = feed->await_answer(*quiet, 100ms);
  ASSERT_FALSE(silent);
  EXPECT_EQ(silent.error().kind, ErrorKind::timed_out);

  // The notices themselves are in the feed; the tick after 354 is not.
  ASSERT_TRUE(feed->cancel(*refused));
  ASSERT_TRUE(feed->cancel(*quiet));
  // The broadcast 2104 notice serves as an end marker. Everything read before it is all the feed
  // held.
  ASSERT_TRUE(gw.wait_for_request(out::kCancelTickByTickData));
  gw.broadcast(fake::market_data_error(-1, 2104));
  const auto seen = read_until(*feed, [](const MarketDataEvent& e) {
    const auto* n = std::get_if<Notice>(&e);
    return n && n->code == 2104;
  });
  // The two errors plus the marker; NOPERM's tick after 354 is missing.
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(std::get<Notice>(seen[0]).code, 354);
  EXPECT_EQ(std::get<Notice>(seen[1]).code, 309);
  EXPECT_EQ(std::get<Notice>(seen[2]).id, -1);
  EXPECT_TRUE(gw.requests_with_id(out::kCancelMktData).empty());
}

// After cancel() returns nothing of that request enters the feed, while the others go on;
// informational codes and 317 do not end a request; dropping the feed cancels the rest.
TEST(ClientMarketData, CancelStopsDeliveryAndDroppingTheFeedCancelsTheRest) {
  FakeGateway gw(market_script());
  auto client = connect_to(gw);
  ASSERT_TRUE(client);
  // Declared outside the block so the ids are still usable after the feed is destroyed at its
  // closing brace.
  std::int64_t quotes = 0, book = 0, prints = 0;
  {
    auto feed = client->market_data_feed();
    ASSERT_TRUE(feed);
    quotes = *feed->request_quotes(stock_contract("AAPL"));
    book = *feed->request_depth(stock_contract("AAPL"), 10, true);
    prints = *feed->request_tick_by_tick(stock_contract("AAPL"), "AllLast");
    ASSERT_TRUE(feed->await_answer(prints, kWait));
    ASSERT_TRUE(feed->cancel(quotes));
    ASSERT_TRUE(gw.wait_for_request(out::kCancelMktData));
    EXPECT_EQ(gw.requests_with_id(out::kCancelMktData).at(0).raw, encode_cancel_mkt_data(quotes));
    // These codes arrive as notices on the book's id. The depth update sent afterwards must still
    // arrive, which shows none of them ended the request.
    for (int code : {10167, 10090, 10091, 317}) gw.broadcast(fake::market_data_error(book, code));
    // A tick for the cancelled quotes request; the loop below requires that no price of 190
    // appears.
    gw.broadcast(fake::tick_price(price_tick(quotes, tick::kAsk, 190, "1")));
    gw.broadcast(fake::update_mkt_depth(depth_row(book, depth::kUpdate, depth::kAsk, 190, "7")));
    const auto seen = read_until(*feed, [&](const MarketDataEvent& e) {
      const auto* d = std::get_if<MarketDepth>(&e);
      return d && d->size == "7";
    });
    std::vector<int> codes;
    for (const auto& e : seen) {
      if (const auto* p = std::get_if<TickPrice>(&e)) {
        EXPECT_NE(p->price, 190) << "after cancel";
      }
      if (const auto* n = std::get_if<Notice>(&e)) codes.push_back(n->code);
    }
    EXPECT_EQ(codes, (std::vector<int>{10167, 10090, 10091, 317}));
  }
  // The feed was destroyed at the brace above, and that alone must cancel depth and tick-by-tick.
  ASSERT_TRUE(gw.wait_for_request(out::kCancelTickByTickData));
  ASSERT_TRUE(gw.wait_for_request(out::kCancelMktDepth));
  EXPECT_EQ(gw.requests_with_id(out::kCancelMktDepth).at(0).raw, encode_cancel_mkt_depth(book, true));
  EXPECT_EQ(gw.requests_with_id(out::kCancelTickByTickData).at(0).raw,
            encode_cancel_tick_by_tick(prints));
  // Quotes were cancelled by hand before; destroying the feed must not cancel them a second time.
  EXPECT_EQ(gw.requests_with_id(out::kCancelMktData).size(), 1u);
}

// The type may precede a refusal: it does not answer, but alone it means accepted.
TEST(ClientMarketData, TheTypeAloneIsAcceptedButARefusalAfterItIsNot) {
  FakeGateway gw(market_script());
  auto client = connect_to(gw);
  ASSERT_TRUE(client);
  auto feed = client->market_data_feed();
  ASSERT_TRUE(feed);
  auto late = feed->request_quotes(stock_contract("LATE"));
  auto typed = feed->request_quotes(stock_contract("TYPED"));
  ASSERT_TRUE(late && typed);
  // LATE's type and parameters come before 10089, yet the wait still fails with that code.
  auto refused = feed->await_answer(*late, kWait);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().tws_code, 10089);
  // Once TYPED's type and parameters are in, the shortest wait accepts it.
  const auto seen = read_until(*feed, [&](const MarketDataEvent& e) {
    const auto* params = std::get_if<TickReqParams>(&e);
    return params && params->reqId == *typed;
  });
  ASSERT_FALSE(seen.empty());
  ASSERT_TRUE(std::holds_alternative<TickReqParams>(seen.back()));
  // TYPED's type and parameters are already in, so even 1ms accepts it.
  EXPECT_TRUE(feed->await_answer(*typed, 1ms));
  auto quiet = feed->request_quotes(stock_contract("QUIET"));
  ASSERT_TRUE(quiet);
  // QUIET has had no type yet, so the same short wait times out.
  auto silent = feed->await_answer(*quiet, 1ms);
  ASSERT_FALSE(silent);
  EXPECT_EQ(silent.error().kind, ErrorKind::timed_out);
}

TEST(ClientMarketData, LostConnectionEndsTheFeedAndItsWaits) {
  FakeGateway gw(market_script());
  auto client = connect_to(gw);
  ASSERT_TRUE(client);
  auto feed = client->market_data_feed();
  ASSERT_TRUE(feed);
  auto quiet = feed->request_quotes(stock_contract("QUIET"));
  ASSERT_TRUE(quiet);
  // Closing only after the request has arrived ensures the wait below is cut short by the lost
  // connection, not by silence.
  ASSERT_TRUE(gw.wait_for_request(out::kReqMktData));
  gw.close_sessions();
  auto answer = feed->await_answer(*quiet, kWait);
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().kind, ErrorKind::not_connected);
  // An ended feed gives nothing at once rather than waiting out the deadline.
  EXPECT_FALSE(feed->next_until(std::chrono::steady_clock::now() + kWait));
  EXPECT_TRUE(feed->ended());
  auto later = feed->request_quotes(stock_contract("AAPL"));
  ASSERT_FALSE(later);
  EXPECT_EQ(later.error().kind, ErrorKind::not_connected);
}

}  // namespace
}  // namespace tws
