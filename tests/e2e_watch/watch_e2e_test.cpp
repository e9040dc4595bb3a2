// `watch` and the interrupt statuses through the real halcyx-cli against halcyx-dxsim and
// halcyx-twssim on 127.0.0.1: the line shapes of every stream, the ends (count, time, SIGINT,
// SIGTERM, a link that goes down), a dropped connection that comes back, the account streams
// after a fill placed through a second connection, and one-shot commands interrupted.
#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <regex>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <nlohmann/json.hpp>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "config.hpp"
#include "dxtrade/dxtrade.hpp"
#include "ibkr/ibkr.hpp"
#include "orders/order_lookup.hpp"
#include "process.hpp"
#include "sim_process.hpp"
#include "sockets.hpp"

extern char** environ;

namespace {

using namespace std::chrono_literals;
using halcyx::e2e::ScratchDir;
using halcyx::sim::testing::SimProcess;
using halcyx::sim::testing::TcpClient;
using Json = nlohmann::ordered_json;

enum class Sim { dx, tws };

std::string sim_name(Sim sim) { return sim == Sim::dx ? "DxSim" : "TwsSim"; }
void PrintTo(Sim sim, std::ostream* os) { *os << sim_name(sim); }

// A simulator with its control port, seeded so that runs are alike.
class Simulator {
 public:
  explicit Simulator(Sim kind, std::vector<std::string> extra = {})
      : kind_(kind), process_(arguments(kind, std::move(extra))) {
    port_ = process_.port_after(kind == Sim::dx ? "http://127.0.0.1:" : "listening on 127.0.0.1:");
    control_port_ = process_.port_after("fault control on 127.0.0.1:");
  }

  [[nodiscard]] bool started() const { return port_ != 0 && control_port_ != 0; }

  // The configuration file text that points halcyx-cli at the simulator.
  // `client_id`: the TWS API client id (programs on one gateway need their own).
  [[nodiscard]] std::string config_text(int client_id = 7) const {
    const std::string port = std::to_string(port_);
    if (kind_ == Sim::dx) {
      return "[broker]\nbase_url = \"http://127.0.0.1:" + port +
             "\"\nusername = \"demo\"\npassword = \"demo-password\"\n";
    }
    return "[broker]\nbroker_type = \"ibkr\"\nbase_url = \"https://unused.example\"\n"
           "gateway_address = \"127.0.0.1:" +
           port + "\"\nclient_id = " + std::to_string(client_id) + "\n";
  }

  // Sends a control command; returns the simulator's answer ("ok" when carried out).
  std::string fault(std::string_view command) const {
    TcpClient control(control_port_);
    return control.command(command);
  }

  // A second session of the same login, for placing orders beside the watching program.
  [[nodiscard]] halcyx::Result<halcyx::BrokerSession> connect_trader() const {
    if (kind_ == Sim::tws) {
      halcyx::ibkr::ConnectSettings settings;
      settings.gateway_address = "127.0.0.1:" + std::to_string(port_);
      settings.client_id = 9;
      return halcyx::ibkr::connect(settings);
    }
    halcyx::Config config;
    config.broker.base_url = "http://127.0.0.1:" + std::to_string(port_);
    halcyx::dxtrade::ConnectOptions options;
    options.switch_settle = 100ms;
    options.drain = 200ms;
    options.drain_read_timeout = 100ms;
    options.settings_settle = 50ms;
    options.read_secret = [](std::string_view) -> halcyx::Result<std::string> {
      return std::string("demo");
    };
    return halcyx::dxtrade::connect_with(config, options);
  }

 private:
  static std::vector<std::string> arguments(Sim kind, std::vector<std::string> extra) {
    std::vector<std::string> args = {kind == Sim::dx ? HALCYX_DXSIM_PATH : HALCYX_TWSSIM_PATH,
                                     "--control-port",
                                     "0",
                                     "--seed",
                                     "11",
                                     "--rate",
                                     "20"};
    if (kind == Sim::tws) args.insert(args.end(), {"--port", "0"});
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
  }

  Sim kind_;
  SimProcess process_;
  std::uint16_t port_ = 0;
  std::uint16_t control_port_ = 0;
};

// halcyx-cli run as a child: standard output read line by line as it comes, standard error
// kept in a file, signals sent at will.
class Cli {
 public:
  Cli(const std::vector<std::string>& args, std::filesystem::path err_file)
      : err_file_(std::move(err_file)) {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err_file_.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::vector<std::string> words = {halcyx::e2e::cli_path().string()};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    out_ = out[0];
  }
  ~Cli() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) ::close(out_);
  }
  Cli(const Cli&) = delete;
  Cli& operator=(const Cli&) = delete;

  // Reads lines until one satisfies `wanted` and returns it; nullopt when the output ends or
  // `limit` passes first.
  std::optional<std::string> read_until(const std::function<bool(const std::string&)>& wanted,
                                        std::chrono::milliseconds limit = 30s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::size_t checked = lines_.size();
    for (;;) {
      for (; checked < lines_.size(); ++checked) {
        if (wanted(lines_[checked])) return lines_[checked];
      }
      if (!read_some(deadline)) return std::nullopt;
    }
  }

  void signal(int number) const { ::kill(pid_, number); }

  // Reads the rest of the output and waits for the end: the exit status, 128 + the signal that
  // ended the program, or -1 when it did not end within `limit` (then it is killed).
  int finish(std::chrono::milliseconds limit = 30s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (read_some(deadline)) {
    }
    if (!ended_) return -1;
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

  [[nodiscard]] const std::vector<std::string>& lines() const { return lines_; }
  [[nodiscard]] const std::string& raw() const { return raw_; }
  [[nodiscard]] std::string err() const { return ScratchDir::read(err_file_); }
  // Both streams, for failure messages.
  [[nodiscard]] std::string transcript() const { return raw_ + "--- stderr:\n" + err(); }

 private:
  // Reads what is there (waiting up to the deadline); false at the end of the output or the
  // deadline.
  bool read_some(std::chrono::steady_clock::time_point deadline) {
    if (out_ < 0 || ended_) return false;
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left <= 0ms) return false;
    pollfd p{out_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    char buffer[4096];
    const ssize_t n = ::read(out_, buffer, sizeof buffer);
    if (n <= 0) {
      ended_ = true;
      return false;
    }
    raw_.append(buffer, static_cast<std::size_t>(n));
    pending_.append(buffer, static_cast<std::size_t>(n));
    for (auto at = pending_.find('\n'); at != std::string::npos; at = pending_.find('\n')) {
      lines_.push_back(pending_.substr(0, at));
      pending_.erase(0, at + 1);
    }
    return true;
  }

  std::filesystem::path err_file_;
  pid_t pid_ = -1;
  int out_ = -1;
  bool ended_ = false;
  std::string raw_;
  std::string pending_;
  std::vector<std::string> lines_;
};

std::vector<std::string> keys_of(const Json& object) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : object.items()) keys.push_back(key);
  return keys;
}

bool is_iso_ms(const Json& value) {
  static const std::regex iso(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)");
  return value.is_string() && std::regex_match(value.get<std::string>(), iso);
}

// The event name of a line; "" when it is no JSON object with one.
std::string event_of(const std::string& line) {
  const Json parsed = Json::parse(line, nullptr, false);
  if (!parsed.is_object() || !parsed.contains("event") || !parsed["event"].is_string()) return "";
  return parsed["event"].get<std::string>();
}

std::function<bool(const std::string&)> event_is(std::string name) {
  return [name = std::move(name)](const std::string& line) { return event_of(line) == name; };
}

// The checks every stream's output passes: one complete JSON object per line, each with
// "event" and "time" first, nothing after the last line feed.
void expect_json_lines(const Cli& cli) {
  EXPECT_TRUE(cli.raw().empty() || cli.raw().back() == '\n') << cli.raw();
  for (const std::string& line : cli.lines()) {
    const Json parsed = Json::parse(line, nullptr, false);
    ASSERT_TRUE(parsed.is_object()) << line;
    const std::vector<std::string> keys = keys_of(parsed);
    ASSERT_GE(keys.size(), 3u) << line;
    EXPECT_EQ(keys[0], "event") << line;
    EXPECT_EQ(keys[1], "time") << line;
    EXPECT_TRUE(is_iso_ms(parsed["time"])) << line;
  }
}

class WatchTest : public ::testing::TestWithParam<Sim> {
 protected:
  void SetUp() override {
    // The DXtrade login goes through the keyring.
    if (GetParam() == Sim::dx) HALCYX_REQUIRE_KEYRING();
    sim_ = std::make_unique<Simulator>(GetParam());
    ASSERT_TRUE(sim_->started());
  }

  // Runs `halcyx-cli watch args...`; programs running at once need their own `client_id`.
  std::unique_ptr<Cli> watch(std::vector<std::string> args, int client_id = 7) {
    const std::string name = std::to_string(client_id);
    const auto config = scratch_.write("config" + name + ".toml", sim_->config_text(client_id));
    args.insert(args.begin(), {"-c", config.string(), "watch"});
    return std::make_unique<Cli>(args, scratch_.path() / ("stderr" + name + ".txt"));
  }

  ScratchDir scratch_;
  std::unique_ptr<Simulator> sim_;
};

std::string param_name(const ::testing::TestParamInfo<Sim>& info) { return sim_name(info.param); }

// ---- the market streams: shapes and --count ----

struct StreamCase {
  std::vector<std::string> args;  // after `watch`
  int count = 0;                  // the --count given
  std::string event;
  std::vector<std::string> keys;  // of each event line
};

class WatchStream : public WatchTest {};

TEST_P(WatchStream, CountsEventsOfEachMarketStreamInTheirShape) {
  const std::vector<StreamCase> cases = {
      {{"quotes", "AAPL", "MSFT", "--count", "6"}, 6, "quote", {"event", "time", "quote"}},
      {{"depth", "AAPL", "--count", "2"}, 2, "depth", {"event", "time", "symbol", "bids", "asks"}},
      // Always JSON lines; --json changes nothing on standard output.
      {{"trades", "AAPL", "--count", "2", "--json"}, 2, "trade", {"event", "time", "print"}},
  };
  for (const StreamCase& c : cases) {
    SCOPED_TRACE(c.args[0]);
    const auto cli = watch(c.args);
    EXPECT_EQ(cli->finish(60s), 0) << cli->err();
    expect_json_lines(*cli);
    // The link's first state comes before the data; link lines are not counted.
    ASSERT_FALSE(cli->lines().empty());
    EXPECT_EQ(event_of(cli->lines().front()), "link");
    int events = 0;
    for (const std::string& line : cli->lines()) {
      const Json parsed = Json::parse(line);
      if (parsed["event"] == "link") {
        EXPECT_EQ(keys_of(parsed["link"]),
                  (std::vector<std::string>{"state", "since", "attempt", "nextTry", "reason"}));
        continue;
      }
      ++events;
      ASSERT_EQ(parsed["event"], c.event) << line;
      EXPECT_EQ(keys_of(parsed), c.keys) << line;
      if (c.event == "quote") {
        const Json& quote = parsed["quote"];
        EXPECT_TRUE(quote["symbol"] == "AAPL" || quote["symbol"] == "MSFT") << line;
        EXPECT_TRUE(quote["bid"].is_number() || quote["ask"].is_number() ||
                    quote["last"].is_number())
            << line;
      } else if (c.event == "depth") {
        EXPECT_EQ(parsed["symbol"], "AAPL");
        ASSERT_FALSE(parsed["bids"].empty()) << line;
        EXPECT_EQ(keys_of(parsed["bids"][0]),
                  (std::vector<std::string>{"price", "size", "marketMakers"}));
      } else {
        const Json& print = parsed["print"];
        EXPECT_EQ(keys_of(print),
                  (std::vector<std::string>{"symbol", "exchange", "time", "price", "size"}));
        EXPECT_EQ(print["symbol"], "AAPL");
        EXPECT_TRUE(is_iso_ms(print["time"])) << line;
        EXPECT_GT(print["price"].get<double>(), 0.0);
      }
    }
    EXPECT_EQ(events, c.count);
    // Standard error is no terminal here: no status line.
    EXPECT_EQ(cli->err().find("Ctrl-C to stop"), std::string::npos) << cli->err();
  }
}

TEST_P(WatchStream, EndsAfterTheGivenSecondsOfStreaming) {
  const auto cli = watch({"quotes", "AAPL", "--for", "1.5"});
  ASSERT_TRUE(cli->read_until(event_is("link"))) << cli->transcript();
  const auto streaming = std::chrono::steady_clock::now();
  EXPECT_EQ(cli->finish(), 0) << cli->transcript();
  const auto streamed = std::chrono::steady_clock::now() - streaming;
  EXPECT_GE(streamed, 1400ms);
  EXPECT_LE(streamed, 10s);
  expect_json_lines(*cli);
  EXPECT_GE(std::ranges::count_if(cli->lines(), event_is("quote")), 1);
}

// ---- interrupts ----

class WatchInterrupt : public WatchTest {};

TEST_P(WatchInterrupt, SigintAndSigtermEndTheStreamWithEveryLineWhole) {
  for (const int signal_number : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(signal_number);
    const auto cli = watch({"quotes", "AAPL", "MSFT"});
    ASSERT_TRUE(cli->read_until(event_is("quote"))) << cli->err();
    cli->signal(signal_number);
    EXPECT_EQ(cli->finish(), 0) << cli->err();
    expect_json_lines(*cli);
  }
}

// ---- the link ----

TEST_P(WatchInterrupt, ADroppedConnectionShowsLinkEventsAndTheStreamGoesOn) {
  const auto cli = watch({"quotes", "AAPL"});
  ASSERT_TRUE(cli->read_until(event_is("quote"))) << cli->err();
  ASSERT_EQ(sim_->fault("drop"), "ok");
  const auto link_is = [](std::string state) {
    return [state = std::move(state)](const std::string& line) {
      const Json parsed = Json::parse(line, nullptr, false);
      return parsed.is_object() && parsed["event"] == "link" && parsed["link"]["state"] == state;
    };
  };
  const auto reconnecting_line = cli->read_until(link_is("reconnecting"));
  ASSERT_TRUE(reconnecting_line) << cli->transcript();
  const Json reconnecting = Json::parse(*reconnecting_line);
  EXPECT_EQ(reconnecting["link"]["attempt"], 1);
  EXPECT_TRUE(is_iso_ms(reconnecting["link"]["nextTry"]));
  EXPECT_TRUE(reconnecting["link"]["reason"].is_string());
  ASSERT_TRUE(cli->read_until(link_is("up"))) << cli->err();
  // The subscription came back with the link.
  ASSERT_TRUE(cli->read_until(event_is("quote"))) << cli->err();
  cli->signal(SIGINT);
  EXPECT_EQ(cli->finish(), 0) << cli->err();
  expect_json_lines(*cli);
}

// ---- the account streams after a change made by another connection ----

// The lines of `stream` that show an order, a position or the metrics changed by `act`.
struct AccountCase {
  std::string stream;
  // What the second connection does once the stream runs.
  std::function<void(halcyx::BrokerSession&)> act;
  // True for the line that shows the change.
  std::function<bool(const Json&)> shows;
};

TEST_P(WatchInterrupt, AccountStreamsShowTheStateAfterAnotherConnectionsChange) {
  // Connected before the watching programs: the DXtrade simulator pushes to its newest channel.
  auto trader = sim_->connect_trader();
  ASSERT_TRUE(trader) << trader.error().display();
  const std::string account = trader->state.current_account_id().value_or("");
  const halcyx::Order* working = nullptr;
  for (const halcyx::Order& order : trader->state.orders) {
    if (order.account == account && order.status == "WORKING") working = &order;
  }
  ASSERT_NE(working, nullptr);
  const std::string working_id = working->orderId.value_or("");
  const std::string cancel_id = halcyx::cancel_request_id(*working, trader->handle->broker_name());
  double held = 0.0;
  for (const auto& position : trader->state.positions) {
    if (position.symbol == "AAPL") held = position.quantity.value_or(0.0);
  }
  const auto buy_seven = [&](halcyx::BrokerSession& session) {
    halcyx::OrderRequest order;
    order.symbol = "AAPL";
    order.quantity = 7;
    order.account = account;
    const auto ack = session.handle->submit_order(order);
    ASSERT_TRUE(ack) << ack.error().display();
  };
  std::optional<Json> first_metrics;
  const std::vector<AccountCase> cases = {
      // The login's own working order, cancelled: every client hears of it.
      {"orders",
       [&](halcyx::BrokerSession& session) {
         const auto cancelled = session.handle->cancel_order(account, cancel_id);
         ASSERT_TRUE(cancelled) << cancelled.error().display();
       },
       [&](const Json& line) {
         EXPECT_EQ(line["account"], account);
         return std::ranges::none_of(line["orders"], [&](const Json& order) {
           return order["orderId"] == working_id && order["status"] == "WORKING";
         });
       }},
      {"positions", buy_seven,
       [&](const Json& line) {
         EXPECT_EQ(line["account"], account);
         return std::ranges::any_of(line["positions"], [&](const Json& position) {
           return position["symbol"] == "AAPL" && position["quantity"] == held + 7;
         });
       }},
      // The cash paid for the shares shows in the account's metrics.
      {"account", buy_seven,
       [&](const Json& line) {
         if (!first_metrics) first_metrics = line["metrics"];
         return line["metrics"]["cashWithoutLoan"] != (*first_metrics)["cashWithoutLoan"];
       }},
  };
  for (const AccountCase& c : cases) {
    SCOPED_TRACE(c.stream);
    first_metrics.reset();
    const auto cli = watch({c.stream});
    // The stream starts with the state as connect left it.
    const auto first_line = cli->read_until(event_is(c.stream));
    ASSERT_TRUE(first_line) << cli->transcript();
    const Json first = Json::parse(*first_line);
    EXPECT_EQ(keys_of(first),
              (std::vector<std::string>{"event", "time", "account",
                                        c.stream == "account" ? "metrics" : c.stream}));
    EXPECT_FALSE(c.shows(first)) << *first_line;
    c.act(*trader);
    EXPECT_TRUE(cli->read_until([&](const std::string& line) {
      const Json parsed = Json::parse(line, nullptr, false);
      return parsed.is_object() && parsed["event"] == c.stream && c.shows(parsed);
    })) << cli->transcript();
    cli->signal(SIGINT);
    EXPECT_EQ(cli->finish(), 0) << cli->transcript();
    expect_json_lines(*cli);
  }
}

INSTANTIATE_TEST_SUITE_P(Simulators, WatchStream, ::testing::Values(Sim::dx, Sim::tws), param_name);
INSTANTIATE_TEST_SUITE_P(Simulators, WatchInterrupt, ::testing::Values(Sim::dx, Sim::tws),
                         param_name);

// A refused login while reconnecting is no failure a retry fixes: the link goes down and the
// stream ends with the status of a refused login.
TEST(WatchLinkDown, DxSimRefusedLoginEndsTheStreamWithTheAuthStatus) {
  HALCYX_REQUIRE_KEYRING();
  Simulator sim(Sim::dx);
  ASSERT_TRUE(sim.started());
  ScratchDir scratch;
  const auto config = scratch.write("config.toml", sim.config_text());
  Cli cli({"-c", config.string(), "--json", "watch", "quotes", "AAPL"},
          scratch.path() / "stderr.txt");
  ASSERT_TRUE(cli.read_until(event_is("quote"))) << cli.err();
  ASSERT_EQ(sim.fault("logins refuse"), "ok");
  ASSERT_EQ(sim.fault("drop"), "ok");
  EXPECT_EQ(cli.finish(60s), 4) << cli.err();
  expect_json_lines(cli);
  const Json last = Json::parse(cli.lines().back());
  EXPECT_EQ(last["link"]["state"], "down");
  EXPECT_NE(cli.err().find(R"({"error":{"kind":"auth","message":"Link down: )"), std::string::npos)
      << cli.err();
}

// ---- usage ----

TEST(WatchUsage, WrongSymbolsAndLimitsAreUsageErrors) {
  const std::vector<std::vector<std::string>> cases = {
      {"watch", "quotes"},
      {"watch", "depth", "AAPL", "MSFT"},
      {"watch", "trades"},
      {"watch", "orders", "AAPL"},
      {"watch", "news", "AAPL"},
      {"watch", "quotes", "AAPL", "--count", "0"},
      {"watch", "quotes", "AAPL", "--for", "-1"},
  };
  ScratchDir scratch;
  // A configuration that cannot be used: the usage is checked before it is read.
  const auto config = scratch.write("config.toml", "[broker]\nbase_url = 5\n");
  for (const auto& args : cases) {
    std::vector<std::string> with_config = {"-c", config.string()};
    with_config.insert(with_config.end(), args.begin(), args.end());
    const auto r = halcyx::e2e::run_cli(with_config);
    EXPECT_EQ(r.exit_code, 2) << args[1] << " " << r.err;
    EXPECT_TRUE(r.out.empty()) << r.out;
  }
}

// ---- one-shot commands interrupted ----

// A one-shot command ends at once with 128 + the signal: here `status` waiting for a gateway
// that accepts the connection and never answers.
TEST(OneShotInterrupt, SigintExits130AndSigtermExits143) {
  for (const auto& [signal_number, status] : {std::pair{SIGINT, 130}, std::pair{SIGTERM, 143}}) {
    SCOPED_TRACE(signal_number);
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(listener, 4), 0);
    socklen_t length = sizeof addr;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &length);
    ScratchDir scratch;
    const auto config =
        scratch.write("config.toml",
                      "[broker]\nbroker_type = \"ibkr\"\nbase_url = \"https://unused.example\"\n"
                      "gateway_address = \"127.0.0.1:" +
                          std::to_string(ntohs(addr.sin_port)) + "\"\nclient_id = 7\n");
    Cli cli({"-c", config.string(), "status"}, scratch.path() / "stderr.txt");
    // Once the program is connected, it is waiting for the handshake's answer.
    pollfd p{listener, POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 10'000), 1);
    const int peer = ::accept(listener, nullptr, nullptr);
    cli.signal(signal_number);
    EXPECT_EQ(cli.finish(), status) << cli.err();
    EXPECT_TRUE(cli.lines().empty());
    ::close(peer);
    ::close(listener);
  }
}

}  // namespace
