// A whole `buy AAPL 1 --limit 150 --submit --yes` through run() against halcyx-twssim on
// loopback: connect, the quote wait (the simulator quotes AAPL at once), the guard, the send and
// the wait for the gateway's verdict (Submitted). The order's bytes reach the simulator before
// the run ends, so this is an upper bound of the time from the command to the bytes.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <benchmark/benchmark.h>

#include "app.hpp"
#include "connectors.hpp"
#include "sim_process.hpp"

namespace {

void BM_BuySubmitYes(benchmark::State& state) {
  halcyx::sim::testing::SimProcess sim(
      {HALCYX_TWSSIM_PATH, "--port", "0", "--fixed-quote", "AAPL=190/190.10"});
  const std::uint16_t port = sim.port_after("127.0.0.1:");
  if (port == 0) {
    state.SkipWithError("the simulator did not start");
    return;
  }
  const auto config = std::filesystem::temp_directory_path() /
                      ("halcyx-cli-orders-bench-" + std::to_string(port) + ".toml");
  int client = 100;
  for (auto _ : state) {
    state.PauseTiming();
    std::ofstream(config) << "[broker]\nbroker_type = \"ibkr\"\nbase_url = \"https://x\"\n"
                          << "gateway_address = \"127.0.0.1:" << port << "\"\nclient_id = "
                          << ++client << "\n";
    std::ostringstream out;
    std::ostringstream err;
    std::istringstream in;
    state.ResumeTiming();
    const int code = halcyx::cli::run(
        {"halcyx-cli", "-c", config.string(), "buy", "AAPL", "1", "--limit", "150", "--submit",
         "--yes"},
        halcyx::cli::Streams{.out = out, .err = err, .in = in}, halcyx::cli::connect_broker);
    if (code != 0) {
      state.SkipWithError(("exit " + std::to_string(code) + ": " + err.str()).c_str());
      break;
    }
  }
  std::filesystem::remove(config);
}
BENCHMARK(BM_BuySubmitYes)->Unit(benchmark::kMillisecond)->Iterations(30);

}  // namespace

BENCHMARK_MAIN();
