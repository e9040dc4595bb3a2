// `halcyx-cli quote AAPL` from start to exit against halcyx-twssim and halcyx-dxsim, beside
// `status` (the connection alone): the difference is what quote itself costs. Run under
// scripts/with-keyring (the login moves to the session's keyring on the first run).
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include "sim_process.hpp"

namespace {

using halcyx::sim::testing::SimProcess;

// Runs halcyx-cli with `args`, its output thrown away; returns the exit status (-1: no start).
int run_cli(const std::vector<std::string>& args) {
  // argv[0] comes from HALCYX_CLI_PATH, and posix_spawn (unlike posix_spawnp) does no PATH search,
  // so this must already name the binary's location.
  std::vector<std::string> words = {HALCYX_CLI_PATH};
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // The char pointers point into the strings of `words`, which stay alive and unchanged until
  // posix_spawn has returned.
  for (auto& word : words) argv.push_back(word.data());
  // execve-style argument lists must end with a null pointer.
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Only the child's stdout and stderr go to /dev/null, so the CLI's printing stays out of the
  // benchmark's report.
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  // Passing `environ` hands the benchmark's own environment to the CLI unchanged. posix_spawn
  // reports failure through its return value, not errno.
  const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  // The file actions are released on both paths, whether or not the spawn succeeded.
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return -1;
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A child ended by a signal also yields -1, so callers treat any non-zero value as failure.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The pid in the name keeps two benchmark processes from overwriting each other's file. Example:
// pid 4242 and "tws.toml" give halcyx-quote-bench-4242-tws.toml in the temp directory.
std::string write_config(const std::string& name, const std::string& text) {
  const auto path = std::filesystem::temp_directory_path() /
                    ("halcyx-quote-bench-" + std::to_string(::getpid()) + "-" + name);
  std::ofstream(path) << text;
  return path.string();
}

// `command` is "quote" (quote AAPL) or "status", the connection alone, for comparison.
void wall_time(benchmark::State& state, const std::string& config, const std::string& command) {
  // --json goes to both commands, so quote and status differ only in the command itself and its
  // symbol.
  std::vector<std::string> args = {"-c", config, "--json", command};
  if (command == "quote") args.push_back("AAPL");
  for (auto _ : state) {
    // Each iteration is one whole launch-to-exit of the CLI. The first failure stops the run.
    if (run_cli(args) != 0) {
      state.SkipWithError("halcyx-cli failed");
      break;
    }
  }
  // The config is removed after the loop, so each captured benchmark writes its file again when it
  // starts.
  std::filesystem::remove(config);
}

void BM_TwsSim(benchmark::State& state, const std::string& command) {
  SimProcess sim({HALCYX_TWSSIM_PATH, "--port", "0", "--fixed-quote", "AAPL=190.5/190.52"});
  const auto port = sim.port_after("listening on 127.0.0.1:");
  wall_time(state,
            write_config("tws.toml",
                         "[broker]\nbroker_type = \"ibkr\"\n"
                         "base_url = \"https://unused.example\"\n"
                         "gateway_address = \"127.0.0.1:" +
                             std::to_string(port) + "\"\n"),
            command);
}
// UseRealTime reports wall time, since the work happens in child processes whose CPU time the
// benchmark thread does not count.
BENCHMARK_CAPTURE(BM_TwsSim, quote, "quote")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(20);
BENCHMARK_CAPTURE(BM_TwsSim, status, "status")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(20);

void BM_DxSim(benchmark::State& state, const std::string& command) {
  SimProcess sim({HALCYX_DXSIM_PATH, "--port", "0", "--fixed-quote", "AAPL=190.5/190.52"});
  const auto port = sim.port_after("http://127.0.0.1:");
  // The DX config names the simulator by URL and carries a username and password instead of
  // broker_type and a gateway address.
  wall_time(
      state,
      write_config("dx.toml", "[broker]\nbase_url = \"http://127.0.0.1:" + std::to_string(port) +
                                  "\"\nusername = \"demo\"\n"
                                  "password = \"demo-password\"\n"),
      command);
}
// Only three runs against this simulator, against twenty against the TWS one.
BENCHMARK_CAPTURE(BM_DxSim, quote, "quote")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(3);
BENCHMARK_CAPTURE(BM_DxSim, status, "status")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
