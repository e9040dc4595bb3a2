// The real halcyx-twssim binary: its options reach the simulated market and login.
#include <chrono>
#include <csignal>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <tws/client.hpp>
#include <unistd.h>

#include <gtest/gtest.h>

extern char** environ;

namespace halcyx::twssim {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// halcyx-twssim as a child process with its standard output and error read as one text.
class TwsSim {
 public:
  explicit TwsSim(std::vector<std::string> options) {
    options.insert(options.begin(), HALCYX_TWSSIM_PATH);
    int out[2];
    if (::pipe(out) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDERR_FILENO);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    std::vector<char*> argv;
    for (auto& o : options) argv.push_back(o.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    out_ = out[0];
  }
  ~TwsSim() {
    (void)stop();
    ::close(out_);
  }
  TwsSim(const TwsSim&) = delete;
  TwsSim& operator=(const TwsSim&) = delete;

  // Reads output until it contains `text` (true) or ends or 10 s pass (false).
  bool wait_for_output(std::string_view text) {
    const auto deadline = Clock::now() + 10s;
    while (output_.find(text) == std::string::npos) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      pollfd p{out_, POLLIN, 0};
      if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) <= 0) return false;
      char buffer[4096];
      const ssize_t n = ::read(out_, buffer, sizeof buffer);
      if (n <= 0) return false;
      output_.append(buffer, static_cast<std::size_t>(n));
    }
    return true;
  }
  // Reads output until the program closes it (exits) or 10 s pass.
  void read_to_end() { (void)wait_for_output(std::string_view("\0never", 6)); }
  [[nodiscard]] const std::string& output() const { return output_; }
  // The service port from the "listening on 127.0.0.1:PORT" line; 0 when it did not come.
  std::uint16_t port() {
    const std::string marker = "listening on 127.0.0.1:";
    if (!wait_for_output(marker) || !wait_for_output("\n")) return 0;
    return static_cast<std::uint16_t>(
        std::stoi(output_.substr(output_.find(marker) + marker.size())));
  }
  // Waits for the exit (after SIGTERM when `terminate`) and returns the wait status.
  int stop(bool terminate = true) {
    if (pid_ <= 0) return -1;
    if (terminate) ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return status;
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  std::string output_;
};

TEST(TwsSimBinary, OptionsReachTheMarketAndTheLogin) {
  TwsSim sim({"--port", "0", "--live", "--seed", "5", "--rate", "20", "--fixed-quote",
              "ZZZ=50/50.05", "--max-quantity", "100"});
  const std::uint16_t port = sim.port();
  ASSERT_NE(port, 0) << sim.output();
  EXPECT_NE(sim.output().find("halcyx-twssim: live gateway listening on"), std::string::npos);
  auto client = tws::Client::connect("127.0.0.1:" + std::to_string(port), 3);
  ASSERT_TRUE(client) << client.error().message;
  EXPECT_EQ((*client)->managed_accounts().value_or(std::vector<std::string>{}),
            (std::vector<std::string>{"U1234567", "U7654321"}));
  auto updates = (*client)->order_updates();
  ASSERT_TRUE(updates);

  tws::Order buy;
  buy.action = "BUY";
  buy.totalQuantity = "10";
  buy.orderType = "MKT";
  buy.tif = "DAY";
  buy.account = "U1234567";
  const std::int64_t filled_id = (*client)->next_order_id();
  ASSERT_TRUE((*client)->place_order(filled_id, tws::stock_contract("ZZZ"), buy));
  buy.totalQuantity = "500";
  const std::int64_t rejected_id = (*client)->next_order_id();
  ASSERT_TRUE((*client)->place_order(rejected_id, tws::stock_contract("ZZZ"), buy));

  std::optional<tws::OrderStatus> filled;
  std::optional<tws::Notice> rejected;
  const auto deadline = Clock::now() + 10s;
  while (!(filled && rejected)) {
    auto item = updates->next_until(deadline);
    ASSERT_TRUE(item) << "filled " << filled.has_value() << " rejected " << rejected.has_value();
    if (const auto* s = std::get_if<tws::OrderStatus>(&*item);
        s && s->orderId == filled_id && s->status == "Filled") {
      filled = *s;
    }
    if (const auto* n = std::get_if<tws::Notice>(&*item); n && n->id == rejected_id) rejected = *n;
  }
  EXPECT_EQ(filled->avgFillPrice, 50.05);
  EXPECT_EQ(rejected->code, 201);
  EXPECT_EQ(rejected->message,
            "Order rejected - reason:The quantity 500 is above the maximum of 100");
  const int status = sim.stop();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

TEST(TwsSimBinary, HelpListsTheOptionsAndABadOneIsRefused) {
  TwsSim help({"--help"});
  help.read_to_end();
  for (const char* option :
       {"--port", "--seed", "--rate", "--live", "--fixed-quote", "--max-quantity", "--drop-after",
        "--refuse-for", "--stall", "--refuse-logins", "--control-port"}) {
    EXPECT_NE(help.output().find(option), std::string::npos) << option;
  }
  const int help_status = help.stop(false);
  EXPECT_TRUE(WIFEXITED(help_status) && WEXITSTATUS(help_status) == 0);

  TwsSim bad({"--fixed-quote", "AAPL=2/1"});
  bad.read_to_end();
  EXPECT_NE(bad.output().find("halcyx-twssim: --fixed-quote ask below bid: \"AAPL=2/1\""),
            std::string::npos)
      << bad.output();
  const int bad_status = bad.stop(false);
  EXPECT_TRUE(WIFEXITED(bad_status) && WEXITSTATUS(bad_status) == 2);
}

}  // namespace
}  // namespace halcyx::twssim
