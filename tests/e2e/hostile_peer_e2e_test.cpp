// The real halcyx-cli against a gateway we do not control: what the peer sends never drives the
// terminal, and a crash leaves no core file with the secrets in memory.
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <tws/requests.hpp>
#include <unistd.h>

#include <gtest/gtest.h>

#include "fake_gateway.hpp"
#include "process.hpp"

namespace halcyx::e2e {
namespace {

namespace fs = std::filesystem;
using tws::fake::FakeGateway;
using tws::fake::GatewayScript;

// An escape sequence that retitles the window, a colour change and the one-byte CSI (U+009B).
const std::string kHostile =
    "\x1b]0;owned\x07\x1b[31mX\xc2\x9b"
    "2J";
const std::string kShown = "?]0;owned??[31mX?2J";

std::string ibkr_config(const ScratchDir& home, const std::string& address) {
  return home
      .write("config.toml",
             "[broker]\nbroker_type = \"ibkr\"\nbase_url = \"https://unused.example\"\n"
             "gateway_address = \"" +
                 address + "\"\n[account]\nallow_live = false\n")
      .string();
}

ProcessResult run_against(const FakeGateway& gateway, const std::string& subcommand) {
  ScratchDir home;
  ProcessOptions options;
  options.env.emplace("HOME", home.path().string());
  options.env.emplace("HALCYX_DEBUG", std::nullopt);
  return run_cli({"-c", ibkr_config(home, gateway.address()), subcommand}, options);
}

bool holds_control(const std::string& text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if ((byte < 0x20 && byte != '\n') || byte == 0x7F) return true;
    if (byte == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
      return true;
    }
  }
  return false;
}

TEST(HostilePeerE2e, ControlCharactersInReportsAndErrorsShowAsQuestionMarks) {
  // A symbol in the report.
  GatewayScript script;
  script.accounts = {"DU1"};
  tws::Position position;
  position.account = "DU1";
  position.contract.conId = 1;
  position.contract.symbol = kHostile;
  position.contract.secType = "STK";
  position.contract.currency = "USD";
  position.position = "5";
  position.avgCost = 2.0;
  script.positions = {position};
  FakeGateway gateway(script);
  const ProcessResult positions = run_against(gateway, "positions");
  EXPECT_EQ(positions.exit_code, 0) << positions.err;
  EXPECT_EQ(positions.out,
            "Symbol          Qty         Cost   Cost Basis\n"
            "----------------------------------------------\n" +
                kShown + "      5.0        10.00         2.00\n");
  EXPECT_FALSE(holds_control(positions.out + positions.err)) << positions.err;

  // An account code in the error line of a refused connect.
  GatewayScript live;
  live.accounts = {"U" + kHostile};
  FakeGateway live_gateway(live);
  const ProcessResult refused = run_against(live_gateway, "status");
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_NE(refused.err.find("Connection failed: live account guard: account U" + kShown),
            std::string::npos)
      << refused.err;
  EXPECT_FALSE(holds_control(refused.err)) << refused.err;
}

// A crash while connected must not write a core file: memory holds the password and cookies.
// With cores enabled and written to the working folder, a dumpable process would leave one.
// SIGABRT is the crash of an escaped exception; AddressSanitizer builds leave it to the
// kernel (they catch SIGSEGV and exit instead).
TEST(HostilePeerE2e, CrashLeavesNoCoreFile) {
  GatewayScript script;
  script.handshake = tws::fake::HandshakeMode::stay_silent;
  FakeGateway gateway(script);
  ScratchDir home;
  const std::string config = ibkr_config(home, gateway.address());
  const std::string program = cli_path().string();

  // Only async-signal-safe calls between fork and exec: the gateway runs threads.
  const std::string home_variable = "HOME=" + home.path().string();
  char* const envp[] = {const_cast<char*>(home_variable.c_str()), nullptr};
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    const rlimit cores{RLIM_INFINITY, RLIM_INFINITY};
    ::setrlimit(RLIMIT_CORE, &cores);
    if (::chdir(home.path().c_str()) != 0) ::_exit(126);
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, STDOUT_FILENO);
    ::dup2(null, STDERR_FILENO);
    ::execle(program.c_str(), program.c_str(), "-c", config.c_str(), "status",
             static_cast<char*>(nullptr), envp);
    ::_exit(127);
  }
  // Once the gateway has the handshake, the program is past its start and waiting.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (gateway.requests().empty() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_FALSE(gateway.requests().empty());
  ::kill(pid, SIGABRT);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGABRT);
  EXPECT_FALSE(WCOREDUMP(status));
  for (const auto& entry : fs::directory_iterator(home.path())) {
    EXPECT_NE(entry.path().filename().string().rfind("core", 0), 0u) << entry.path();
  }
}

}  // namespace
}  // namespace halcyx::e2e
