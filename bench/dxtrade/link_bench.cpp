// A long-running DXtrade session against the in-process fake server on 127.0.0.1:
// - link loss -> up again: the push channel is cut and the server takes the new login at once;
//   the time to `up` is reported next to the waits the reconnection makes by design (the
//   backoff's first wait, the handshake's follow-up wait, the switch settle and the drain), so
//   "beyond_design_ms" is what the work itself costs (goal: under 50 ms);
// - idle CPU: a connected streaming session left alone for 10 s (goal: under 1 % of one core).
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include <sys/resource.h>

#include <benchmark/benchmark.h>

#include "config.hpp"
#include "debug.hpp"
#include "dxtrade/dxtrade.hpp"
#include "fake_dxtrade.hpp"
#include "push_frames.hpp"

namespace {

using namespace std::chrono_literals;
using halcyx::BrokerEvent;
using halcyx::Result;
using halcyx::dxtrade::ConnectOptions;
using Clock = std::chrono::steady_clock;

std::string paper_frames() {
  const std::string account =
      R"({"id":"ACC1","accountCode":"CODE-ACC1","currency":"USD","tradeAssetTypes":["STOCK"],)"
      R"("paperMoney":true})";
  return halcyx::fake::push_envelope("ACCOUNTS", R"({"currentAccount":)" + account +
                                                     R"(,"availableAccounts":[)" + account + "]}") +
         halcyx::fake::push_envelope(
             "USER_SETTINGS", R"({"settings":{"DEFAULT_ORDER_ROUTE_ACC1 STOCK":"ROUTE-U"}})");
}

ConnectOptions short_waits() {
  ConnectOptions o;
  o.push.main_wait = 2'000ms;  // ends at the first ACCOUNTS message
  o.push.follow_up_wait = 20ms;
  o.switch_settle = 10ms;
  o.drain = 20ms;
  o.drain_read_timeout = 10ms;
  o.settings_settle = 10ms;
  o.read_secret = [](std::string_view user) -> Result<std::string> {
    return std::string(user == "username" ? "bench-user" : "bench-pass");
  };
  return o;
}

struct Running {
  std::unique_ptr<halcyx::fake::FakeDxTradeServer> server;
  halcyx::BrokerSession session;
  halcyx::EventStream stream;
};

std::optional<Running> start(const ConnectOptions& options, const halcyx::StreamOptions& stream) {
  auto server = halcyx::fake::FakeDxTradeServer::start();
  if (!server) return std::nullopt;
  (*server)->set_default_push_script({.frames = {paper_frames()}});
  halcyx::Config config;
  config.broker.base_url = (*server)->base_url();
  auto session = halcyx::dxtrade::connect_with(config, options);
  if (!session) return std::nullopt;
  auto events = std::move(*session->streamer).start_with(stream);
  if (!events) return std::nullopt;
  return Running{std::move(*server), std::move(*session), std::move(*events)};
}

bool await_up(halcyx::EventReceiver& events) {
  const auto deadline = Clock::now() + 10s;
  while (Clock::now() < deadline) {
    auto event = events.recv_timeout(1s);
    if (!event) continue;
    const auto* link = std::get_if<halcyx::event::LinkState>(&*event);
    if (link == nullptr) continue;
    if (link->status == halcyx::event::LinkStatus::up) return true;
    if (link->status == halcyx::event::LinkStatus::down) return false;
  }
  return false;
}

void BM_LinkLossToUp(benchmark::State& state) {
  halcyx::set_debug_override(false);
  halcyx::StreamOptions stream;
  stream.reconnect = true;
  stream.backoff.first = 5ms;
  stream.backoff.jitter = 0.0;
  const ConnectOptions options = short_waits();
  auto running = start(options, stream);
  if (!running || !await_up(running->stream.events)) {
    state.SkipWithError("no session");
    return;
  }
  const auto designed =
      stream.backoff.first + options.push.follow_up_wait + options.switch_settle + options.drain;
  double total_ms = 0;
  for (auto _ : state) {
    const auto started = Clock::now();
    if (!running->server->drop_push() || !await_up(running->stream.events)) {
      state.SkipWithError("no reconnection");
      return;
    }
    const std::chrono::duration<double> took = Clock::now() - started;
    state.SetIterationTime(took.count());
    total_ms += took.count() * 1000;
  }
  const double mean_ms = total_ms / static_cast<double>(state.iterations());
  state.counters["designed_waits_ms"] = static_cast<double>(designed.count());
  state.counters["beyond_design_ms"] = mean_ms - static_cast<double>(designed.count());
  running->session.handle->disconnect();
}
BENCHMARK(BM_LinkLossToUp)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);

double cpu_seconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  const auto seconds = [](const timeval& t) {
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
  };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// The product's read time-out (a Tick every 5 s of silence); the consumer waits like a front
// end does. The fake server's idle thread is counted too.
void BM_IdleStreamingCpu(benchmark::State& state) {
  halcyx::set_debug_override(false);
  ConnectOptions options = short_waits();
  options.push.stream_read_timeout = ConnectOptions{}.push.stream_read_timeout;
  halcyx::StreamOptions stream;
  stream.reconnect = true;
  auto running = start(options, stream);
  if (!running || !await_up(running->stream.events)) {
    state.SkipWithError("no session");
    return;
  }
  double share = 0;
  for (auto _ : state) {
    const double cpu_before = cpu_seconds();
    const auto started = Clock::now();
    const auto until = started + 10s;
    while (Clock::now() < until) {
      (void)running->stream.events.recv_timeout(
          std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now()));
    }
    const std::chrono::duration<double> wall = Clock::now() - started;
    share = (cpu_seconds() - cpu_before) / wall.count();
  }
  state.counters["cpu_pct_of_one_core"] = share * 100;
  running->session.handle->disconnect();
}
BENCHMARK(BM_IdleStreamingCpu)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
