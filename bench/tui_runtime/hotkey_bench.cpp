// Hotkey press to the order's bytes at the gateway, in process: the armed trading screen's
// controller on a paper account, the live session and the Interactive Brokers connector against
// the TWS simulator's gateway on 127.0.0.1. Each iteration hands the key bytes of Shift+! to the
// runner's own key path (decode -> controller -> guard -> session -> worker -> socket write) and
// stops when the gateway has read the placeOrder request. Goal: median under 1 ms.
#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <vector>

#include <poll.h>

#include <benchmark/benchmark.h>

#include "config.hpp"
#include "debug.hpp"
#include "ibkr/ibkr.hpp"
#include "live/session.hpp"
#include "paper_login.hpp"
#include "runner.hpp"
#include "trade_controller.hpp"
#include "trading_gateway.hpp"
#include "tws/requests.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace tui = halcyx::tui;
namespace live = halcyx::live;

tui::SessionView view_of(const live::LiveSession& session) {
  tui::SessionView view;
  view.state = &session.state();
  view.market = &session.market();
  view.broker = session.broker();
  view.now = live::LiveClock::now();
  view.last_event = session.last_event();
  return view;
}

// One runner step without a terminal: applies what arrived and hands it to the controller.
void step(live::LiveSession& session, tui::Controller& controller) {
  pollfd ready{session.wake_fd(), POLLIN, 0};
  (void)::poll(&ready, 1, 20);
  session.poll(live::LiveClock::now());
  const auto view = view_of(session);
  for (auto& result : session.take_results()) {
    controller.on_result(tui::RequestResult{result.id, std::move(result.ack),
                                            std::move(result.suggestions),
                                            std::move(result.error)},
                         view);
  }
  for (const auto& issued : controller.on_step(view)) {
    // The screen's first steps watch and select its symbols; carry them out as the runner does.
    if (const auto* watch = std::get_if<tui::request::WatchSymbol>(&issued.request)) {
      session.watch(issued.id, watch->symbol, view.now);
    } else if (const auto* select = std::get_if<tui::request::SelectSymbol>(&issued.request)) {
      session.select(issued.id, select->symbol);
    }
  }
}

void BM_HotkeyToGatewayBytes(benchmark::State& state) {
  halcyx::set_diagnostic_sink({});
  halcyx::sim::market::MarketSettings settings;
  settings.rate = 50;
  halcyx::twssim::TradingGateway gateway(halcyx::twssim::paper_login_script(), settings);
  halcyx::ibkr::ConnectSettings connect;
  connect.gateway_address = gateway.gateway().address();
  connect.client_id = 4300;
  auto session = halcyx::ibkr::connect(connect);
  if (!session) {
    state.SkipWithError(session.error().display().c_str());
    return;
  }
  auto started = live::LiveSession::start(std::move(*session));
  if (!started) {
    state.SkipWithError(started.error().display().c_str());
    return;
  }
  live::LiveSession& live_session = **started;
  halcyx::Config config;
  config.hotkeys = halcyx::default_hotkeys();
  tui::TradeController controller(config, {"AAPL"}, true);

  // Until AAPL's quote is in: the key must pass the guard.
  const auto deadline = Clock::now() + 10s;
  while (Clock::now() < deadline && !live_session.market().quote_view("AAPL")) {
    step(live_session, controller);
  }
  bool quit = false;
  (void)tui::feed_keys("A", true, live_session, controller, quit);  // arm

  std::size_t sent = gateway.gateway().requests_with_id(tws::out::kPlaceOrder).size();
  std::vector<double> latencies_us;
  for (auto _ : state) {
    const auto begun = Clock::now();
    (void)tui::feed_keys("!", false, live_session, controller, quit);
    if (!gateway.gateway().wait_for_request(tws::out::kPlaceOrder, ++sent, 5s)) {
      state.SkipWithError("the order did not reach the gateway (refused by the guard?)");
      break;
    }
    const std::chrono::duration<double, std::micro> took = Clock::now() - begun;
    state.SetIterationTime(took.count() / 1e6);
    latencies_us.push_back(took.count());
    step(live_session, controller);  // the result and the fill, outside the timing
  }
  if (latencies_us.empty()) return;
  std::sort(latencies_us.begin(), latencies_us.end());
  state.counters["median_us"] = latencies_us[latencies_us.size() / 2];
  state.counters["p90_us"] = latencies_us[latencies_us.size() * 9 / 10];
}
// A fixed count: every press buys one share, and the quote must stay fresh for the guard.
BENCHMARK(BM_HotkeyToGatewayBytes)->UseManualTime()->Iterations(300)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
