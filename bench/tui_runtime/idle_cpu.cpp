// Measures the CPU the running trading screen uses while nobody types: the real halcyx-cli
// `trade` in a private tmux server (120x40) against halcyx-twssim on 127.0.0.1, whose market
// streams the watched symbols (the paper login's positions AAPL, MSFT, NVDA: quotes 4 times a
// second each, with the selected symbol's book and prints). Reads the screen process's user and
// system time from /proc over 10 s. Goal: under 1 % of one core.
//   tui_idle_cpu [SECONDS]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "sim_process.hpp"

namespace {

using namespace std::chrono_literals;

std::string run(const std::string& command) {
  std::string out;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char buffer[4096];
    std::size_t n = 0;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
    ::pclose(pipe);
  }
  return out;
}

// User plus system time of `pid` in clock ticks; -1 when it cannot be read.
long cpu_ticks(const std::string& pid) {
  std::ifstream stat("/proc/" + pid + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const auto close = text.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream fields(text.substr(close + 2));
  std::vector<std::string> values;
  for (std::string value; fields >> value;) values.push_back(value);
  // After the command name: state is field 3, utime 14 and stime 15 (1-based).
  if (values.size() < 13) return -1;
  return std::stol(values[11]) + std::stol(values[12]);
}

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 10;
  halcyx::sim::testing::SimProcess sim({HALCYX_TWSSIM_PATH, "--port", "0"});
  const std::uint16_t port = sim.port_after("listening on 127.0.0.1:");
  if (port == 0) {
    std::fprintf(stderr, "tui_idle_cpu: halcyx-twssim did not start\n");
    return 1;
  }
  const auto folder = std::filesystem::temp_directory_path() /
                      ("halcyx-idle-" + std::to_string(::getpid()));
  std::filesystem::create_directories(folder);
  const auto config = folder / "config.toml";
  std::ofstream(config) << "[broker]\nbroker_type = \"ibkr\"\nbase_url = \"https://unused.example\"\n"
                        << "gateway_address = \"127.0.0.1:" << port << "\"\n";
  const std::string tmux = std::string(HALCYX_TMUX) + " -L halcyx-idle-" +
                           std::to_string(::getpid()) + " ";
  (void)run(tmux + "-f /dev/null new-session -d -x 120 -y 40 -e LANG=C.UTF-8 '" +
            HALCYX_CLI_PATH + " -c " + config.string() + " trade'");
  bool shown = false;
  for (int i = 0; i < 200 && !shown; ++i) {
    shown = run(tmux + "capture-pane -p").find("Watchlist") != std::string::npos;
    if (!shown) std::this_thread::sleep_for(50ms);
  }
  std::string pid = run(tmux + "display -p '#{pane_pid}'");
  while (!pid.empty() && pid.back() == '\n') pid.pop_back();
  int status = 1;
  if (!shown || pid.empty()) {
    std::fprintf(stderr, "tui_idle_cpu: the screen did not come up:\n%s\n",
                 run(tmux + "capture-pane -p").c_str());
  } else {
    std::this_thread::sleep_for(2s);  // the first frames and subscriptions
    const long before = cpu_ticks(pid);
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    const long after = cpu_ticks(pid);
    const double used_s = static_cast<double>(after - before) / ::sysconf(_SC_CLK_TCK);
    std::printf("trading screen idle CPU over %d s: %.2f %% of one core (%.2f s; goal < 1 %%)\n",
                seconds, 100.0 * used_s / seconds, used_s);
    status = before >= 0 && after >= 0 ? 0 : 1;
  }
  (void)run(tmux + "kill-server");
  std::filesystem::remove_all(folder);
  return status;
}
