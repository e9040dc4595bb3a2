// How fast AppState::apply takes a realistic stream of events: quote updates dominate a live
// session, with order and position lists and metrics in between.
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "state.hpp"

namespace {

using namespace halcyx;

std::vector<Order> make_orders(int count) {
  std::vector<Order> orders;
  for (int i = 0; i < count; ++i) {
    Order order;
    order.account = "ACC-1";
    order.orderId = std::to_string(1000 + i);
    order.instrument = "SYM" + std::to_string(i);
    order.type = "LIMIT";
    order.side = i % 2 ? "SELL" : "BUY";
    order.status = "WORKING";
    OrderLeg leg;
    leg.instrument = order.instrument;
    leg.price = 100.0 + i;
    leg.quantity = 10.0;
    order.legs = std::vector<OrderLeg>{leg};
    orders.push_back(std::move(order));
  }
  return orders;
}

std::vector<Position> make_positions(int count) {
  std::vector<Position> positions;
  for (int i = 0; i < count; ++i) {
    Position position;
    position.accountId = "ACC-1";
    position.symbol = "SYM" + std::to_string(i);
    position.quantity = 100.0;
    position.cost = 1000.0 * i;
    positions.push_back(std::move(position));
  }
  return positions;
}

// One "second" of a busy session: 50 quotes over 20 symbols, one order list, one position
// list and one metrics update for the current account.
std::vector<BrokerEvent> make_stream() {
  std::vector<BrokerEvent> events;
  for (int i = 0; i < 50; ++i) {
    PriceQuote quote;
    quote.symbol = "SYM" + std::to_string(i % 20);
    quote.bid = 100.0 + i;
    if (i % 3 == 0) quote.ask = 100.5 + i;
    events.emplace_back(event::PriceUpdate{quote});
  }
  events.emplace_back(event::Orders{"ACC-1", make_orders(20)});
  events.emplace_back(event::Positions{"ACC-1", make_positions(15)});
  AccountMetrics metrics;
  metrics.equity = 100000.0;
  metrics.openPl = 12.5;
  events.emplace_back(event::AccountMetrics{metrics, "ACC-1"});
  return events;
}

void BM_ApplyEventStream(benchmark::State& bench) {
  const std::vector<BrokerEvent> stream = make_stream();
  AppState state;
  Account account;
  account.id = "ACC-1";
  state.apply(event::Accounts{{account}, account});
  for (auto _ : bench) {
    for (const BrokerEvent& e : stream) state.apply(e);  // apply takes a copy, as a consumer's
    benchmark::DoNotOptimize(state.quotes.size());
  }
  bench.SetItemsProcessed(bench.iterations() * static_cast<std::int64_t>(stream.size()));
}
BENCHMARK(BM_ApplyEventStream);

}  // namespace

BENCHMARK_MAIN();
