// The Interactive Brokers session as a long-running front end runs it: how long a lost link
// takes to be up again against a gateway that comes back at once, and what a connected,
// streaming session costs while nothing happens.
#include <chrono>
#include <optional>
#include <string>
#include <variant>

#include <sys/resource.h>

#include <benchmark/benchmark.h>

#include "fake_gateway.hpp"
#include "ibkr/ibkr.hpp"

namespace {

using namespace std::chrono_literals;
using halcyx::BrokerEvent;
using halcyx::event::LinkState;
using halcyx::event::LinkStatus;

tws::fake::GatewayScript script() {
  tws::fake::GatewayScript s;
  s.accounts = {"DU1234567"};
  tws::Position p;
  p.account = "DU1234567";
  p.contract = tws::stock_contract("AAPL");
  p.contract.conId = 265598;
  p.position = "100";
  p.avgCost = 150.5;
  s.positions = {p};
  s.summary = {{0, "DU1234567", "NetLiquidation", "100000", "USD"}};
  return s;
}

halcyx::ibkr::ConnectSettings settings(const tws::fake::FakeGateway& gateway) {
  halcyx::ibkr::ConnectSettings s;
  s.gateway_address = gateway.address();
  s.client_id = 6000;
  return s;
}

// Waits for the next LinkState of that status; false on time-out or a closed channel.
bool await_link(halcyx::EventReceiver& events, LinkStatus status) {
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < deadline) {
    auto got = events.recv_timeout(1s);
    if (!got) {
      if (got.error() == halcyx::RecvError::Disconnected) return false;
      continue;
    }
    if (const auto* link = std::get_if<LinkState>(&*got); link && link->status == status) {
      return true;
    }
  }
  return false;
}

// Link loss to `up` again. The gateway accepts the new connection at once; the backoff's first
// wait is 5 ms without jitter, so time beyond 5 ms is the reconnection's own work (connect,
// handshake, three snapshots, two subscriptions). Goal: under 50 ms beyond the first wait.
void BM_ReconnectAfterLinkLoss(benchmark::State& state) {
  tws::fake::FakeGateway gateway(script());
  auto session = halcyx::ibkr::connect(settings(gateway));
  if (!session) {
    state.SkipWithError(session.error().display().c_str());
    return;
  }
  halcyx::StreamOptions options;
  options.reconnect = true;
  options.backoff = halcyx::BackoffPolicy{5ms, 5ms, 0.0};
  auto stream = std::move(*session->streamer).start_with(options);
  if (!stream || !await_link(stream->events, LinkStatus::up)) {
    state.SkipWithError("no first up");
    return;
  }
  for (auto _ : state) {
    gateway.close_sessions();
    if (!await_link(stream->events, LinkStatus::up)) {
      state.SkipWithError("no up after the loss");
      break;
    }
  }
  state.counters["first_wait_ms"] = 5;
  session->handle->disconnect();
}
BENCHMARK(BM_ReconnectAfterLinkLoss)->Unit(benchmark::kMillisecond)->Iterations(20)->UseRealTime();

double cpu_seconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  const auto seconds = [](const timeval& t) {
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
  };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// A connected session with its streams running (product periods, reconnection on) and no
// activity, for ten seconds: the process's CPU time over that span (the idle fake gateway
// included), as a share of one core. Goal: under 1 %.
void BM_IdleStreamingSessionCpu(benchmark::State& state) {
  tws::fake::GatewayScript s = script();
  s.farm_notices = false;
  tws::fake::FakeGateway gateway(s);
  auto session = halcyx::ibkr::connect(settings(gateway));
  if (!session) {
    state.SkipWithError(session.error().display().c_str());
    return;
  }
  halcyx::StreamOptions options;
  options.reconnect = true;
  auto stream = std::move(*session->streamer).start_with(options);
  if (!stream) {
    state.SkipWithError("no stream");
    return;
  }
  double share = 0.0;
  for (auto _ : state) {
    const double cpu_before = cpu_seconds();
    const auto wall_before = std::chrono::steady_clock::now();
    // Drain what arrives (the positions poll every 10 s) for ten seconds.
    const auto until = wall_before + 10s;
    while (std::chrono::steady_clock::now() < until) {
      (void)stream->events.recv_timeout(std::chrono::duration_cast<std::chrono::milliseconds>(
          until - std::chrono::steady_clock::now()));
    }
    const std::chrono::duration<double> wall = std::chrono::steady_clock::now() - wall_before;
    share = (cpu_seconds() - cpu_before) / wall.count();
  }
  state.counters["cpu_percent_of_one_core"] = share * 100.0;
  session->handle->disconnect();
}
BENCHMARK(BM_IdleStreamingSessionCpu)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
