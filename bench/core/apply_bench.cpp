// How fast AppState::apply takes a realistic stream of events: quote updates dominate a live
// session, with order and position lists and metrics in between.
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "state.hpp"

namespace {

using namespace halcyx;

// Orders on ACC-1 with ids from 1000 up; even i is BUY, odd i is SELL, each with one leg at 100 +
// i. Example: i = 3 gives order 1003 on SYM3, SELL, with its leg priced 103.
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

// Every position has quantity 100 and cost 1000 * i, so SYM0's cost is 0.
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
    // i % 20 makes the 50 quotes revisit symbols: SYM0 is quoted at i = 0, 20 and 40, so most
    // updates land on a symbol already quoted.
    quote.symbol = "SYM" + std::to_string(i % 20);
    quote.bid = 100.0 + i;
    // Only every third quote carries an ask (i = 0, 3, 6, …). The rest leave it unset, so both
    // shapes of quote pass through apply.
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
  // The Accounts event is applied once, outside the timed loop, so ACC-1 is in place before the
  // stream's orders, positions and metrics arrive.
  AppState state;
  Account account;
  account.id = "ACC-1";
  state.apply(event::Accounts{{account}, account});
  // The same state persists across iterations. After the first pass, every symbol and list already
  // exists, so the steady figure measures updates rather than first inserts.
  for (auto _ : bench) {
    for (const BrokerEvent& e : stream) state.apply(e);  // apply takes a copy, as a consumer's
    benchmark::DoNotOptimize(state.quotes.size());
  }
  // Each iteration applies 53 events (50 quotes plus orders, positions and metrics), so
  // items_per_second counts events.
  bench.SetItemsProcessed(bench.iterations() * static_cast<std::int64_t>(stream.size()));
}
BENCHMARK(BM_ApplyEventStream);

// The description is the only field that differs between the two lists. The same ids make the
// second merge replace each entry.
std::vector<Instrument> make_instruments(int count, const std::string& description) {
  std::vector<Instrument> instruments(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) {
    auto& instrument = instruments[static_cast<std::size_t>(i)];
    instrument.id = std::to_string(100000 + i);
    instrument.symbol = "SYM" + std::to_string(i);
    instrument.description = description;
    instrument.type = "STOCK";
  }
  return instruments;
}

// A large instrument list: merged into an empty state, then merged again (every instrument
// replaced in place), then positions without symbols that take theirs from the list.
void BM_MergeInstruments(benchmark::State& bench) {
  const int count = static_cast<int>(bench.range(0));
  const std::vector<Instrument> first = make_instruments(count, "first");
  const std::vector<Instrument> second = make_instruments(count, "second");
  std::vector<Position> positions(static_cast<std::size_t>(count));
  // Because 7 and 1,000,000 share no factor, (i * 7) % count visits every instrument exactly once
  // in scrambled order. Example: i = 1 refers to id 100007.
  for (int i = 0; i < count; ++i) {
    positions[static_cast<std::size_t>(i)].positionKey =
        PositionKey{std::to_string(100000 + (i * 7) % count), "PC"};
  }
  Account account;
  account.id = "ACC-1";
  double merge_ms = 0;
  double replace_ms = 0;
  double fill_ms = 0;
  for (auto _ : bench) {
    bench.PauseTiming();
    // The fresh state and the three events are built while timing is paused, so the framework's
    // figure covers only the three applies.
    auto state = std::make_unique<AppState>();
    state->apply(event::Accounts{{account}, account});
    BrokerEvent merge_first = event::Instruments{first};
    BrokerEvent merge_second = event::Instruments{second};
    BrokerEvent fill = event::Positions{"ACC-1", positions};
    bench.ResumeTiming();
    // Steady-clock stamps between the applies split each run into its three steps, which the
    // framework's single total cannot show.
    const auto t0 = std::chrono::steady_clock::now();
    state->apply(std::move(merge_first));
    const auto t1 = std::chrono::steady_clock::now();
    state->apply(std::move(merge_second));
    const auto t2 = std::chrono::steady_clock::now();
    state->apply(std::move(fill));
    const auto t3 = std::chrono::steady_clock::now();
    // Reading the last position's symbol keeps the fill step's result observable.
    benchmark::DoNotOptimize(state->positions.back().symbol);
    merge_ms += std::chrono::duration<double, std::milli>(t1 - t0).count();
    replace_ms += std::chrono::duration<double, std::milli>(t2 - t1).count();
    fill_ms += std::chrono::duration<double, std::milli>(t3 - t2).count();
    // Destroying a state of a million entries happens with timing paused, so teardown does not
    // count.
    bench.PauseTiming();
    state.reset();
    bench.ResumeTiming();
  }
  // One item per instrument or position in each of the three steps: 3,000,000 per run at the
  // registered size.
  bench.SetItemsProcessed(bench.iterations() * 3 * count);
  // Wall time of each step, per run.
  const auto runs = static_cast<double>(bench.iterations());
  // The sums are divided by the run count, giving the mean milliseconds of each step.
  bench.counters["merge_ms"] = merge_ms / runs;
  bench.counters["replace_ms"] = replace_ms / runs;
  bench.counters["fill_ms"] = fill_ms / runs;
}
BENCHMARK(BM_MergeInstruments)->Arg(1000000)->Unit(benchmark::kMillisecond)->Iterations(3);

// Short-locate updates one at a time: each new id appended, then each one updated.
void BM_ShortLocateUpdates(benchmark::State& bench) {
  const int count = static_cast<int>(bench.range(0));
  for (auto _ : bench) {
    // A new state in each iteration means round 0 always appends fresh ids and round 1 always
    // updates existing ones.
    AppState state;
    for (int round = 0; round < 2; ++round) {
      for (int i = 0; i < count; ++i) {
        ShortLocateRequest request;
        request.id = "L" + std::to_string(i);
        request.symbol = "GME";
        request.status = round == 0 ? ShortLocateStatus::Pending : ShortLocateStatus::Quoted;
        state.apply(event::ShortLocateUpdate{std::move(request)});
      }
    }
    benchmark::DoNotOptimize(state.shortLocateRequests.size());
  }
  // Two updates per id: 200,000 per iteration for the registered size.
  bench.SetItemsProcessed(bench.iterations() * 2 * count);
}
BENCHMARK(BM_ShortLocateUpdates)->Arg(100000)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
