// Market data of a long-running DXtrade session against the fake server: quotes stop for the
// symbols removed from the subscription, a reconnection sends exactly the subscriptions the
// session holds, and books and prints reach the consumer's market-data store.
#include "market/market_data.hpp"

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "live_support.hpp"

namespace halcyx::dxtrade {
namespace {

using namespace halcyx::dxtrade::dxtest;
using namespace std::chrono_literals;

// Builds one QUOTE envelope whose body is a JSON array with an object per symbol, all sharing one
// bid. For example, {"AAPL","MSFT"} with 1.0 gives
// [{"symbol":"AAPL","bid":1.000000},{"symbol":"MSFT","bid":1.000000}], because std::to_string
// writes six decimals.
std::string quote_frame(const std::vector<std::string>& symbols, double bid) {
  std::string body = "[";
  for (const auto& symbol : symbols) {
    // The comma goes in only once the body holds more than its opening bracket, so the first
    // object gets none before it.
    if (body.size() > 1) body += ",";
    body += R"({"symbol":")" + symbol + R"(","bid":)" + std::to_string(bid) + "}";
  }
  return envelope("QUOTE", body + "]");
}

// The symbol is captured by value, so the predicate stays valid after the caller's string is gone.
std::function<bool(const BrokerEvent&)> quote_for(const std::string& symbol) {
  return [symbol](const BrokerEvent& e) {
    const auto* update = std::get_if<event::PriceUpdate>(&e);
    return update != nullptr && update->quote.symbol == symbol;
  };
}

// The PriceUpdate symbols that arrive up to and including the first one for `last`.
std::vector<std::string> quotes_until(EventReceiver& events, const std::string& last) {
  // The list is filled as a side effect of the matcher passed to await_event. Each PriceUpdate is
  // recorded before the check, so the one for `last` is included. Other events are skipped
  // unrecorded. On a timeout, whatever arrived so far is returned.
  std::vector<std::string> seen;
  (void)await_event(events, [&](const BrokerEvent& e) {
    const auto* update = std::get_if<event::PriceUpdate>(&e);
    if (update == nullptr) return false;
    seen.push_back(update->quote.symbol);
    return update->quote.symbol == last;
  });
  return seen;
}

TEST(QuoteSubscription, RemovedSymbolsStopAtOnceAndCanComeBack) {
  auto server = paper_server();
  ASSERT_TRUE(server);
  auto session = connect_with(config_for(server->base_url()), fast_options());
  ASSERT_TRUE(session) << session.error().display();
  auto stream = std::move(*session->streamer).start();
  ASSERT_TRUE(stream);
  BrokerHandle& handle = *session->handle;

  ASSERT_TRUE(handle.subscribe_quotes({"AAPL", "MSFT"}));
  ASSERT_TRUE(server->push(quote_frame({"AAPL", "MSFT"}, 1.0)));
  // Waiting for MSFT, the last symbol in the frame, drains the whole frame before the unsubscribe,
  // so later reads start clean.
  EXPECT_EQ(quotes_until(stream->events, "MSFT"), (std::vector<std::string>{"AAPL", "MSFT"}));

  ASSERT_TRUE(handle.unsubscribe_quotes({"AAPL"}));
  // Both market-data requests are recorded: the first is the subscribe and the second is the
  // removal.
  const auto removals = server->requests_to("/api/marketdata");
  ASSERT_EQ(removals.size(), 2u);
  EXPECT_EQ(removals[1].method, "PUT");
  EXPECT_EQ(removals[1].body, R"({"symbolsToAdd":[],"symbolsToRemove":["AAPL"]})");

  // The server may still send the symbol for a while: none of it reaches the consumer, the
  // other symbol goes on.
  ASSERT_TRUE(server->push(quote_frame({"AAPL", "MSFT"}, 2.0)));
  // Between them, the pushed frames hold MSFT twice, so each of the next two reads ends at one
  // MSFT.
  ASSERT_TRUE(server->push(quote_frame({"AAPL"}, 3.0)));
  ASSERT_TRUE(server->push(quote_frame({"MSFT"}, 3.0)));
  // Each read runs up to the next MSFT. Seeing only MSFT both times shows that AAPL was dropped
  // from the mixed frame and from the AAPL-only frame alike.
  EXPECT_EQ(quotes_until(stream->events, "MSFT"), (std::vector<std::string>{"MSFT"}));
  EXPECT_EQ(quotes_until(stream->events, "MSFT"), (std::vector<std::string>{"MSFT"}));

  // Subscribing again lets AAPL's quotes through once more, so a removal does not block the symbol
  // for the rest of the session.
  ASSERT_TRUE(handle.subscribe_quotes({"AAPL"}));
  ASSERT_TRUE(server->push(quote_frame({"AAPL"}, 4.0)));
  EXPECT_TRUE(await_event(stream->events, quote_for("AAPL")));
  handle.disconnect();
}

// The subscribe and unsubscribe calls below add, repeat and remove symbols. The resend after the
// drop must hold only the net result per kind: quotes AAPL and IBM, depth AAPL, prints AAPL.
TEST(QuoteSubscription, ReconnectionSendsExactlyWhatTheSessionHolds) {
  auto server = paper_server();
  ASSERT_TRUE(server);
  auto session = connect_with(config_for(server->base_url()), fast_options());
  ASSERT_TRUE(session) << session.error().display();
  // Reconnection happens only when asked for. The short backoff keeps the retry well inside the 5
  // s wait of await_event.
  StreamOptions options;
  options.reconnect = true;
  options.backoff.first = 10ms;
  options.backoff.cap = 40ms;
  auto stream = std::move(*session->streamer).start_with(options);
  ASSERT_TRUE(stream);
  BrokerHandle& handle = *session->handle;
  // The first LinkState is consumed here, so the later wait for `up` can only be met by the
  // reconnection.
  ASSERT_TRUE(await_event(stream->events, is<event::LinkState>()));

  ASSERT_TRUE(handle.subscribe_quotes({"AAPL", "MSFT"}));
  // AAPL is asked for twice but held once. MSFT goes out on the next line, so the set is AAPL and
  // IBM.
  ASSERT_TRUE(handle.subscribe_quotes({"IBM", "AAPL"}));
  ASSERT_TRUE(handle.unsubscribe_quotes({"MSFT"}));
  ASSERT_TRUE(handle.subscribe_depth({"AAPL", "TSLA"}, {}));
  // TSLA is removed again, leaving depth for AAPL only.
  ASSERT_TRUE(handle.subscribe_depth({}, {"TSLA"}));
  // NVDA is added and removed in the same call, so only AAPL stays for time and sale.
  ASSERT_TRUE(handle.subscribe_timeandsale({"AAPL", "NVDA"}, {"NVDA"}));
  // Requests are counted before the drop, so the comparison below sees only what the reconnection
  // sent.
  const std::size_t sent_before = server->requests().size();

  ASSERT_TRUE(server->drop_push());
  ASSERT_TRUE(await_event(stream->events, [](const BrokerEvent& e) {
    const auto* link = std::get_if<event::LinkState>(&e);
    return link != nullptr && link->status == event::LinkStatus::up;
  }));

  const auto all = server->requests();
  std::vector<std::string> resent;
  // Only PUTs are kept, which leaves out the login requests of the reconnection. Each entry is
  // path plus body, so the comparison is exact.
  for (std::size_t i = sent_before; i < all.size(); ++i) {
    if (all[i].method == "PUT") resent.push_back(all[i].path + " " + all[i].body);
  }
  // Each kind is sent once, with the instrument subscription for the quote symbols first. Each
  // depth symbol gets both an ORDER and a COMPOSITE_REGIONAL entry.
  EXPECT_EQ(resent,
            (std::vector<std::string>{
                R"(/api/instruments/subscribeInstrumentSymbols {"instruments":["AAPL","IBM"]})",
                R"(/api/marketdata {"symbolsToAdd":["AAPL","IBM"],"symbolsToRemove":[]})",
                R"(/api/marketdepth {"symbolsToAdd":[{"modelFilter":"ORDER","symbol":"AAPL"},)"
                R"({"modelFilter":"COMPOSITE_REGIONAL","symbol":"AAPL"}],"symbolsToRemove":[]})",
                R"(/api/timeandsale {"symbolsToAdd":["AAPL"],"symbolsToRemove":[]})",
            }));

  // Books and prints of the new channel reach the consumer's store.
  ASSERT_TRUE(server->push(envelope(
      "LADDER",
      R"([{"orderBookSymbol":{"symbol":"AAPL","modelFilter":"ORDER"},)"
      R"("bids":[{"price":10.0,"size":100,"marketMakerTOs":[{"exchangeCode":"NSDQ","size":100}]}],)"
      R"("asks":[{"price":10.2,"size":50},{"price":10.1,"size":70}]}])")));
  // The print is pushed after the ladder, so once it arrives the ladder has already passed through
  // the matcher below.
  ASSERT_TRUE(server->push(envelope(
      "TIME_AND_SALE",
      R"([{"symbol":"AAPL","list":[{"time":1700000000000,"exchangeCode":"ARCA","price":10.1,"size":30}]}])")));
  MarketDataStore store;
  const auto now = MarketClock::now();
  // Every event, whether it matches or not, is applied to the store with one fixed time before the
  // check. So the store has the ladder by the time the TimeAndSale event ends the wait.
  ASSERT_TRUE(await_event(stream->events, [&](const BrokerEvent& e) {
    store.apply(e, now);
    return std::holds_alternative<event::TimeAndSale>(e);
  }));
  const SymbolMarket* aapl = store.find("AAPL");
  ASSERT_NE(aapl, nullptr);
  // The frame lists the asks 10.2 then 10.1, yet the book holds them in ascending order. An ask
  // without marketMakerTOs gets an empty list.
  EXPECT_EQ(aapl->book, (OrderBook{{DepthLevel{10.0, 100, {{"NSDQ", 100}}}},
                                   {DepthLevel{10.1, 70, {}}, DepthLevel{10.2, 50, {}}}}));
  EXPECT_EQ(aapl->prints.to_vector(), (std::vector<Print>{{1700000000000, 10.1, 30, "ARCA"}}));
  handle.disconnect();
}

}  // namespace
}  // namespace halcyx::dxtrade
