// How fast the market-data store takes book and print updates: a busy screen watches a few
// dozen symbols whose books (10 levels a side) and prints arrive many times a second. The goal
// is at least 5 M updates applied per second (items_per_second).
#include <chrono>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "market/market_data.hpp"

namespace {

using namespace halcyx;

constexpr int kSymbols = 32;

std::string symbol(int i) { return "SYM" + std::to_string(i % kSymbols); }

event::DepthUpdate book(int i) {
  event::DepthUpdate update{symbol(i), {}, {}};
  const double mid = 100.0 + (i % 17) * 0.01;
  for (int level = 0; level < 10; ++level) {
    update.bids.push_back(DepthLevel{mid - 0.01 * (level + 1), 100 + level, {}});
    update.asks.push_back(DepthLevel{mid + 0.01 * (level + 1), 200 + level, {}});
  }
  return update;
}

event::TimeAndSale print(int i) {
  return event::TimeAndSale{symbol(i), "NSDQ", 1'700'000'000'000 + i, 100.0 + (i % 13) * 0.01,
                            100 + i % 7};
}

// Updates made up front and applied in turn, so the figure is the store's work alone.
std::vector<BrokerEvent> make_updates(bool books, bool prints) {
  std::vector<BrokerEvent> events;
  for (int i = 0; i < 1024; ++i) {
    if (books && (!prints || i % 2 == 0)) {
      events.emplace_back(book(i));
    } else {
      events.emplace_back(print(i));
    }
  }
  return events;
}

void run(benchmark::State& state, const std::vector<BrokerEvent>& events) {
  MarketDataStore store;
  const auto now = MarketClock::now();
  std::size_t at = 0;
  for (auto _ : state) {
    store.apply(events[at], now);
    at = (at + 1) % events.size();
  }
  benchmark::DoNotOptimize(store.find("SYM0"));
  state.SetItemsProcessed(state.iterations());
}

void BM_DepthUpdates(benchmark::State& state) { run(state, make_updates(true, false)); }
void BM_Prints(benchmark::State& state) { run(state, make_updates(false, true)); }
void BM_DepthAndPrints(benchmark::State& state) { run(state, make_updates(true, true)); }

BENCHMARK(BM_DepthUpdates);
BENCHMARK(BM_Prints);
BENCHMARK(BM_DepthAndPrints);

}  // namespace

BENCHMARK_MAIN();
