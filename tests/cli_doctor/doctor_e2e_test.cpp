// `halcyx-cli doctor` against halcyx-dxsim and halcyx-twssim on 127.0.0.1, a missing file, a
// keyring without the login and closed ports: which checks pass, the hints of those that fail,
// the exit status and both output forms. Every run has a keyring session of its own.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <nlohmann/json.hpp>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "process.hpp"
#include "sim_process.hpp"

namespace {

using halcyx::e2e::ProcessOptions;
using halcyx::e2e::ProcessResult;
using halcyx::e2e::ScratchDir;
using halcyx::sim::testing::SimProcess;
using Json = nlohmann::ordered_json;

// Starts a simulator or picks a closed loopback port, writes a config that points at it, runs the
// doctor subcommand as a child process and checks the result. Target owns the simulator process
// for as long as the test needs its port. doctor builds the config file and the arguments in a
// scratch directory and runs the binary through HALCYX_WITH_KEYRING. Each DoctorCase lists the
// expected exit status and the check results in order; the parameterised test reads the --json
// output and the text test reads the plain one. Every run also checks that kPassword never appears
// on either stream.
constexpr const char* kPassword = "doctor-secret-pw";

// none starts no simulator and points the config at a closed port.
enum class Sim { none, dx, tws };

// Binding to port 0 lets the kernel pick a free loopback port. Closing the socket right away
// leaves that port with no listener, so a connection to it is expected to be refused.
std::uint16_t closed_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t length = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &length);
  ::close(fd);
  // ntohs turns the network-order port back into host order.
  return ntohs(addr.sin_port);
}

// A running simulator and its port (none: no simulator, a closed port).
class Target {
 public:
  // For none only a port is taken and no process is started.
  explicit Target(Sim sim) {
    if (sim == Sim::none) {
      port_ = closed_port();
      return;
    }
    if (sim == Sim::dx) {
      process_ = std::make_unique<SimProcess>(std::vector<std::string>{HALCYX_DXSIM_PATH});
      // The simulator's port is not known in advance. port_after gets it from the process, given
      // the text that comes just before it in that simulator's output.
      port_ = process_->port_after("http://127.0.0.1:");
    } else {
      process_ =
          std::make_unique<SimProcess>(std::vector<std::string>{HALCYX_TWSSIM_PATH, "--port", "0"});
      port_ = process_->port_after("listening on 127.0.0.1:");
    }
  }
  [[nodiscard]] std::uint16_t port() const { return port_; }

 private:
  // Holding the process in the Target keeps the simulator running until the Target goes out of
  // scope at the end of the test.
  std::unique_ptr<SimProcess> process_;
  std::uint16_t port_ = 0;
};

std::string dxtrade_config(std::uint16_t port, bool with_login) {
  // The text has no broker_type line, so the broker type comes from defaults. That is why the
  // DxSimAllPass case lists broker.broker_type among its defaults.
  std::string text = "[broker]\nbase_url = \"http://127.0.0.1:" + std::to_string(port) + "\"\n";
  // When with_login is false, the login is left out. The KeyringWithoutTheLogin case uses this,
  // and its keyring check fails with a hint.
  if (with_login) text += std::string("username = \"doctor\"\npassword = \"") + kPassword + "\"\n";
  return text;
}

// The base_url here is never contacted; the gateway check goes to gateway_address.
std::string ibkr_config(std::uint16_t port) {
  return "[broker]\nbroker_type = \"ibkr\"\nbase_url = \"https://unused.example\"\n"
         "gateway_address = \"127.0.0.1:" +
         std::to_string(port) + "\"\nclient_id = 7\n";
}

// Runs `halcyx-cli -c CONFIG [--json] doctor` in a keyring session of its own; an empty
// config text leaves the file out.
ProcessResult doctor(const std::string& config_text, bool json) {
  ScratchDir scratch;
  // Empty text means no file is written, so the config check fails on a path that does not exist.
  const std::string config = config_text.empty()
                                 ? (scratch.path() / "missing.toml").string()
                                 : scratch.write("config.toml", config_text).string();
  std::vector<std::string> args = {halcyx::e2e::cli_path().string(), "-c", config};
  // --json comes before the subcommand name, as in the usage shown above.
  if (json) args.emplace_back("--json");
  args.emplace_back("doctor");
  ProcessOptions options;
  options.env["HALCYX_DEBUG"] = std::nullopt;
  const ProcessResult r = halcyx::e2e::run_process(HALCYX_WITH_KEYRING, args, options);
  // The keyring's values never show.
  EXPECT_EQ(r.out.find(kPassword), std::string::npos) << r.out;
  EXPECT_EQ(r.err.find(kPassword), std::string::npos) << r.err;
  return r;
}

// One row of the parameterised table. config builds the file text from whatever port the Target
// got.
struct DoctorCase {
  std::string name;
  Sim sim;
  std::function<std::string(std::uint16_t port)> config;
  int exit;
  std::vector<std::pair<std::string, bool>> checks;  // name and whether it passes, in order
  std::string failure_hint;                          // part of the failing check's hint
  std::string defaults_detail;                       // "": not compared
};

// Lets gtest print a case by its name in failure messages instead of dumping its bytes.
void PrintTo(const DoctorCase& c, std::ostream* os) { *os << c.name; }

class Doctor : public ::testing::TestWithParam<DoctorCase> {};

TEST_P(Doctor, ChecksTheSetupAndHintsAtEachFailure) {
  const DoctorCase& c = GetParam();
  const Target target(c.sim);
  // A zero port means no simulator port or closed port was obtained, so the case stops here.
  ASSERT_NE(target.port(), 0);
  const ProcessResult r = doctor(c.config(target.port()), true);
  EXPECT_EQ(r.exit_code, c.exit) << r.out << r.err;

  // parse is called with exceptions off, so bad JSON becomes a discarded value; it then fails the
  // is_array check, which prints the output.
  ASSERT_TRUE(r.out.ends_with("\n")) << r.out;
  const Json checks = Json::parse(r.out, nullptr, false);
  ASSERT_TRUE(checks.is_array()) << r.out;
  // The sizes must match exactly, so the list ends early when the config check fails:
  // MissingConfig expects a single entry.
  ASSERT_EQ(checks.size(), c.checks.size()) << r.out;
  for (std::size_t i = 0; i < c.checks.size(); ++i) {
    const Json& check = checks[i];
    std::vector<std::string> keys;
    for (const auto& [key, value] : check.items()) keys.push_back(key);
    // ordered_json keeps keys in the order they were written, so this checks both which keys
    // appear and their order.
    EXPECT_EQ(keys, (std::vector<std::string>{"check", "ok", "detail", "hint"}));
    EXPECT_EQ(check["check"], c.checks[i].first);
    EXPECT_EQ(check["ok"], c.checks[i].second) << check.dump();
    EXPECT_TRUE(check["detail"].is_string() && !check["detail"].get<std::string>().empty());
    if (check["ok"] == true) {
      EXPECT_TRUE(check["hint"].is_null()) << check.dump();
    } else {
      ASSERT_TRUE(check["hint"].is_string()) << check.dump();
      // find on an empty failure_hint matches at position 0, so cases where every check passes
      // need no hint text.
      EXPECT_NE(check["hint"].get<std::string>().find(c.failure_hint), std::string::npos)
          << check.dump();
    }
    // Only the all-pass cases set defaults_detail; an empty one skips the exact comparison.
    if (check["check"] == "defaults" && !c.defaults_detail.empty()) {
      EXPECT_EQ(check["detail"], c.defaults_detail);
    }
  }
}

// The name generator turns each case's name into its test name.
INSTANTIATE_TEST_SUITE_P(
    Setups, Doctor,
    ::testing::Values(
        DoctorCase{"TwsSimAllPass",
                   Sim::tws,
                   ibkr_config,
                   0,
                   {{"config", true}, {"defaults", true}, {"keyring", true}, {"gateway", true}},
                   "",
                   "from defaults: account.allow_live, tui.refresh_ms, hotkeys"},
        // The login in the file moves into the keyring as the file loads; the defaults are
        // those of the file as the user wrote it.
        DoctorCase{"DxSimAllPass",
                   Sim::dx,
                   [](std::uint16_t port) { return dxtrade_config(port, true); },
                   0,
                   {{"config", true}, {"defaults", true}, {"keyring", true}, {"server", true}},
                   "",
                   "from defaults: broker.broker_type, account.allow_live, tui.refresh_ms, "
                   "hotkeys"},
        DoctorCase{"MissingConfig",
                   Sim::none,
                   [](std::uint16_t) { return std::string(); },
                   1,
                   {{"config", false}},
                   "Copy config.example.toml",
                   ""},
        DoctorCase{"KeyringWithoutTheLogin",
                   Sim::dx,
                   [](std::uint16_t port) { return dxtrade_config(port, false); },
                   1,
                   {{"config", true}, {"defaults", true}, {"keyring", false}, {"server", true}},
                   "secret-tool store",
                   ""},
        DoctorCase{"ClosedGatewayPort",
                   Sim::none,
                   ibkr_config,
                   1,
                   {{"config", true}, {"defaults", true}, {"keyring", true}, {"gateway", false}},
                   "Start TWS or IB Gateway",
                   ""},
        DoctorCase{"ClosedServerPort",
                   Sim::none,
                   [](std::uint16_t port) { return dxtrade_config(port, true); },
                   1,
                   {{"config", true}, {"defaults", true}, {"keyring", true}, {"server", false}},
                   "Check base_url",
                   ""}),
    [](const ::testing::TestParamInfo<DoctorCase>& param) { return param.param.name; });

// Without --json: one line per check, OK or FAIL first, the hint on the failing line.
TEST(DoctorText, OneLinePerCheckWithTheHintOnFailures) {
  const Target gateway(Sim::tws);
  const ProcessResult passing = doctor(ibkr_config(gateway.port()), false);
  EXPECT_EQ(passing.exit_code, 0) << passing.err;
  const std::string port = std::to_string(gateway.port());
  // The comparison starts at the defaults line because the config line's detail holds the scratch
  // path; the start of that line is checked just below.
  EXPECT_EQ(passing.out.substr(passing.out.find("\nOK    defaults")),
            "\nOK    defaults  from defaults: account.allow_live, tui.refresh_ms, hotkeys\n"
            "OK    keyring   not needed for Interactive Brokers\n"
            "OK    gateway   127.0.0.1:" +
                port + " answers the handshake (server version 176)\n");
  // Each line starts with a six-character status column ("OK" or "FAIL" padded) and then a
  // ten-character check-name column.
  EXPECT_TRUE(passing.out.starts_with("OK    config    ")) << passing.out;

  // A closed port makes the gateway check fail while the other checks still pass.
  const ProcessResult failing = doctor(ibkr_config(closed_port()), false);
  EXPECT_EQ(failing.exit_code, 1);
  const auto at = failing.out.find("FAIL  gateway   127.0.0.1:");
  ASSERT_NE(at, std::string::npos) << failing.out;
  // The line is cut at its newline so ends_with sees the hint at the line's end.
  const std::string line = failing.out.substr(at, failing.out.find('\n', at) - at);
  EXPECT_TRUE(
      line.ends_with("(hint: Start TWS or IB Gateway with API connections enabled and "
                     "check gateway_address (paper: IB Gateway 4002, TWS 7497))"))
      << line;
}

}  // namespace
