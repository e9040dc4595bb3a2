// The fault switches of the real halcyx-dxsim and halcyx-twssim, flipped through their control
// port and their start-up options.
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <spawn.h>
#include <sys/wait.h>
#include <tws/client.hpp>
#include <unistd.h>

#include <gtest/gtest.h>

#include "net/http.hpp"
#include "sim_process.hpp"
#include "sockets.hpp"

extern char** environ;

namespace halcyx::sim {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::SimProcess;
using testing::TcpClient;

// Upper bound for waiting on a server-side close, well above kDelay, so a delayed drop still
// arrives in time.
constexpr auto kWait = 5s;
// The delay asked for by "drop-after 0.3": the close must not come any sooner than this.
constexpr auto kDelay = 300ms;

// The two listening ports of one simulator: the simulated service and its fault control line. 0
// means the start-up line was not found, as port_after returns.
struct Ports {
  std::uint16_t service = 0;
  std::uint16_t control = 0;
};

// Lets the system pick the service port (--port 0) and reads the real one from the start-up
// output, with the caller's options after the fixed ones. The caller reads the control port
// afterwards, so that line must come after the service line, or port_after would skip past it.
std::unique_ptr<SimProcess> start_twssim(std::vector<std::string> options, Ports& ports) {
  options.insert(options.begin(), {HALCYX_TWSSIM_PATH, "--port", "0"});
  auto sim = std::make_unique<SimProcess>(std::move(options));
  ports.service = sim->port_after("listening on 127.0.0.1:");
  return sim;
}

// halcyx-dxsim gets no port option here; its service port is read from the line naming its URL.
std::unique_ptr<SimProcess> start_dxsim(std::vector<std::string> options, Ports& ports) {
  options.insert(options.begin(), HALCYX_DXSIM_PATH);
  auto sim = std::make_unique<SimProcess>(std::move(options));
  ports.service = sim->port_after("on http://127.0.0.1:");
  return sim;
}

using Starter = std::unique_ptr<SimProcess> (*)(std::vector<std::string>, Ports&);

// What both simulators do alike, observed with plain TCP connections.
TEST(SimulatorFaults, ControlPortDropsAndRefusesConnections) {
  // Both simulators take the same control commands, so one loop runs the same checks on each.
  const std::vector<std::pair<std::string, Starter>> simulators = {{"halcyx-twssim", start_twssim},
                                                                   {"halcyx-dxsim", start_dxsim}};
  for (const auto& [name, start] : simulators) {
    SCOPED_TRACE(name);
    Ports ports;
    // --control-port 0 lets the system pick the control port as well.
    auto sim = start({"--control-port", "0"}, ports);
    ports.control = sim->port_after("fault control on 127.0.0.1:");
    ASSERT_NE(ports.service, 0);
    ASSERT_NE(ports.control, 0);
    TcpClient control(ports.control);
    ASSERT_TRUE(control.connected());

    // While a nonzero refusal is set, new service connections fail; "refuse 0" lifts it, so the
    // next connect succeeds.
    EXPECT_EQ(control.command("refuse 60"), "ok");
    EXPECT_FALSE(TcpClient(ports.service).connected());
    EXPECT_EQ(control.command("refuse 0"), "ok");
    EXPECT_TRUE(TcpClient(ports.service).connected());

    // Two open connections show that "drop" closes every current connection, not only the newest
    // one.
    TcpClient first(ports.service);
    TcpClient second(ports.service);
    EXPECT_EQ(control.command("drop"), "ok");
    EXPECT_TRUE(first.wait_for_close(kWait));
    EXPECT_TRUE(second.wait_for_close(kWait));

    TcpClient later(ports.service);
    ASSERT_TRUE(later.connected());
    // Timed from before the command, so the measured time covers the whole requested delay.
    const auto start_time = Clock::now();
    EXPECT_EQ(control.command("drop-after 0.3"), "ok");
    EXPECT_TRUE(later.wait_for_close(kWait));
    EXPECT_GE(Clock::now() - start_time, kDelay);

    // A command with a missing argument gets an error line back, and the control connection stays
    // usable.
    EXPECT_EQ(control.command("drop-after"), "error: drop-after takes one argument");
    const int status = sim->stop();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
}

// Connects the project's TWS client with a chosen client id. The handshake limit can be shortened
// so the stalled case fails fast.
std::expected<std::shared_ptr<tws::Client>, tws::Error> connect_tws(
    std::uint16_t port, std::int64_t client_id, std::chrono::milliseconds handshake = 10s) {
  tws::ConnectOptions options;
  options.port = port;
  options.client_id = client_id;
  options.handshake_timeout = handshake;
  return tws::Client::connect(options);
}

TEST(TwsSimFaults, StallsAndRefusesLogins) {
  Ports ports;
  auto sim = start_twssim({"--refuse-logins", "--control-port", "0"}, ports);
  ports.control = sim->port_after("fault control on 127.0.0.1:");
  TcpClient control(ports.control);
  ASSERT_TRUE(control.connected());

  // With --refuse-logins, the login is turned away as if the client id were already in use.
  const auto refused = connect_tws(ports.service, 1);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, tws::ErrorKind::client_id_in_use);
  EXPECT_EQ(control.command("logins accept"), "ok");
  // Each connection uses a new client id, so no refusal comes from an id still held by the open
  // session.
  auto open = connect_tws(ports.service, 2);
  ASSERT_TRUE(open) << open.error().message;
  EXPECT_EQ((*open)->managed_accounts().value_or(std::vector<std::string>{}),
            (std::vector<std::string>{"DU1234567", "DU7654321"}));
  EXPECT_EQ(control.command("logins refuse"), "ok");
  EXPECT_EQ(connect_tws(ports.service, 3).error().tws_code, 326);
  EXPECT_EQ(control.command("logins accept"), "ok");

  // While stalled the simulator stays silent, so the 200 ms handshake times out. After "stall
  // off", the earlier session still answers and a new login works.
  EXPECT_EQ(control.command("stall on"), "ok");
  const auto silent = connect_tws(ports.service, 4, 200ms);
  ASSERT_FALSE(silent);
  EXPECT_EQ(silent.error().kind, tws::ErrorKind::timed_out);
  EXPECT_EQ(control.command("stall off"), "ok");
  EXPECT_TRUE((*open)->current_time(kWait).has_value());
  EXPECT_TRUE(connect_tws(ports.service, 5).has_value());
}

// Only the first line is read; the result is empty when the file cannot be opened.
std::string read_file(const std::string& path) {
  std::ifstream in(path);
  std::string text;
  std::getline(in, text);
  return text;
}

TEST(DxSimFaults, StallsAndRefusesLogins) {
  // mkdtemp fills in the XXXXXX in place, so scratch then names the new directory.
  char scratch[] = "/tmp/halcyx-dxsim-faults.XXXXXX";
  ASSERT_NE(::mkdtemp(scratch), nullptr);
  const std::string port_file = std::string(scratch) + "/port";
  const std::string control_file = std::string(scratch) + "/control";
  Ports ports;
  auto sim = start_dxsim(
      {"--port-file", port_file, "--control-port-file", control_file, "--refuse-logins"}, ports);
  ports.control = sim->port_after("fault control on 127.0.0.1:");
  // Both files are written before the simulator says where it listens.
  EXPECT_EQ(read_file(port_file), std::to_string(ports.service));
  EXPECT_EQ(read_file(control_file), std::to_string(ports.control));
  std::filesystem::remove_all(scratch);
  TcpClient control(ports.control);
  ASSERT_TRUE(control.connected());

  const std::string base = "http://127.0.0.1:" + std::to_string(ports.service);
  net::HttpClientOptions options;
  // A short idle limit makes the stalled request fail quickly as a transport error.
  options.idle_timeout = 200ms;
  const net::HttpClient http(options);
  // The same empty JSON login is posted each time, so only the simulator's login switch changes
  // the answer.
  const auto login = [&] { return http.post(base + "/api/auth/login", {}, "{}"); };
  auto refused = login();
  ASSERT_TRUE(refused) << refused.error().message;
  EXPECT_EQ(refused->body, R"({"loginInfoTO":{"successful":false}})");
  EXPECT_EQ(control.command("logins accept"), "ok");
  auto accepted = login();
  ASSERT_TRUE(accepted) << accepted.error().message;
  EXPECT_EQ(accepted->body, R"({"loginInfoTO":{"successful":true}})");

  EXPECT_EQ(control.command("stall on"), "ok");
  const auto silent = http.get(base + "/", {});
  ASSERT_FALSE(silent);
  EXPECT_EQ(silent.error().kind, net::HttpError::Kind::Transport) << silent.error().message;
  EXPECT_EQ(control.command("stall off"), "ok");
  EXPECT_TRUE(http.get(base + "/", {}).has_value());
}

}  // namespace
}  // namespace halcyx::sim
