// The main sequence through run(), with a stand-in connector in place of a broker.
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <stdlib.h>

#include <gtest/gtest.h>

#include "app.hpp"

namespace halcyx::cli {
namespace {

namespace fs = std::filesystem;

// Drives run() with an argument list, two string streams and a connector callable, so each case
// checks the exit status and both outputs without a broker. Before every test the fixture writes a
// small config file into a fresh temporary directory, and afterwards it removes that directory.
// run_with adds the program name and clears both streams, so each call is checked on its own. The
// connectors either return the fixed session from connected, fail with an error, or record whether
// they were called and with what configuration.
class Run : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp rewrites the trailing XXXXXX in place, which is why the pattern is a writable
    // std::string and dir_ takes the rewritten text only after the null check.
    std::string pattern = (fs::temp_directory_path() / "halcyx-cli-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    config_ = (dir_ / "config.toml").string();
    // The file sets the broker type and base_url. The subcommand test checks that the type reaches
    // the connector, and every run echoes the URL in its "Connecting to" line.
    std::ofstream(config_)
        << "[broker]\nbroker_type = \"ibkr\"\nbase_url = \"https://dx.example\"\n";
  }
  void TearDown() override { fs::remove_all(dir_); }

  int run_with(const std::vector<std::string>& args, const Connector& connector) {
    std::vector<std::string> argv{"halcyx-cli"};
    argv.insert(argv.end(), args.begin(), args.end());
    // Clearing both streams first means each expectation sees only this call's output, even when a
    // test calls run_with several times.
    out_.str("");
    err_.str("");
    return run(argv, out_, err_, connector);
  }

  fs::path dir_;
  std::string config_;
  std::ostringstream out_;
  std::ostringstream err_;
};

// One paper account that is also the current one, so status prints Type Paper and accounts marks
// it with a trailing star. There are no positions or orders, so those reports print their empty
// messages.
Result<BrokerSession> connected(const Config&) {
  BrokerSession session;
  Account account;
  account.id = "ACC-7";
  account.accountCode = "C7";
  account.paperMoney = true;
  session.state.accounts = {account};
  session.state.currentAccount = account;
  return session;
}

TEST_F(Run, EachSubcommandPrintsItsReport) {
  const std::pair<const char*, const char*> cases[] = {
      {"status",
       "=== Account Status ===\nAccount:  ACC-7 (C7)\nType:     Paper\n\nPositions: 0\nOrders:    "
       "0\n"},
      {"positions", "No open positions.\n"},
      {"orders", "No pending orders.\n"},
      {"accounts", "=== Accounts ===\n  ACC-7 (C7) - Paper  *\n"},
  };
  for (const auto& [subcommand, report] : cases) {
    SCOPED_TRACE(subcommand);
    std::optional<Config> seen;
    // Captures the Config it was handed, so the loop can check the parsed broker type and not only
    // the printed report.
    auto connector = [&](const Config& config) {
      seen = config;
      return connected(config);
    };
    EXPECT_EQ(run_with({"-c", config_, subcommand}, connector), 0);
    EXPECT_EQ(out_.str(), report);
    // The connecting line goes to the error stream even on success, which leaves standard output
    // to the report alone.
    EXPECT_EQ(err_.str(), "Connecting to https://dx.example...\n");
    ASSERT_TRUE(seen);
    EXPECT_EQ(seen->broker.broker_type, BrokerType::Ibkr);
  }
}

TEST_F(Run, ConnectionFailureExitsOne) {
  auto failing = [](const Config&) -> Result<BrokerSession> {
    // A connection error gives exit 1 and nothing on standard output. The message carries two
    // prefixes: the one run adds and the one from the error's own kind.
    return std::unexpected(Error::login("bad credentials"));
  };
  EXPECT_EQ(run_with({"--config", config_, "status"}, failing), 1);
  EXPECT_EQ(out_.str(), "");
  EXPECT_EQ(
      err_.str(),
      "Connecting to https://dx.example...\nConnection failed: login failed: bad credentials\n");
}

TEST_F(Run, ServerTextInAnErrorCannotDriveTheTerminal) {
  auto failing = [](const Config&) -> Result<BrokerSession> {
    return std::unexpected(
        Error::login("\x1b]0;owned\x07 bad\r\n\xc2\x9b"
                     "2J \xe2\x82\xac"));
  };
  EXPECT_EQ(run_with({"-c", config_, "status"}, failing), 1);
  // The expected line shows which bytes of the server's message come out as '?' and which pass
  // through unchanged, including the last three bytes.
  EXPECT_EQ(err_.str(),
            "Connecting to https://dx.example...\n"
            "Connection failed: login failed: ?]0;owned? bad?\n?2J \xe2\x82\xac\n");
}

TEST_F(Run, ConfigurationFailureNeverConnects) {
  bool called = false;
  auto connector = [&](const Config& config) {
    called = true;
    return connected(config);
  };
  // This file is never created, so loading fails before any connector call, and the message names
  // the path twice.
  const std::string missing = (dir_ / "missing.toml").string();
  EXPECT_EQ(run_with({"-c", missing, "accounts"}, connector), 1);
  EXPECT_FALSE(called);
  EXPECT_EQ(out_.str(), "");
  EXPECT_EQ(err_.str(), "Error loading config: config error: Config file not found: " + missing +
                            ". Copy config.example.toml to " + missing + "\n");
}

TEST_F(Run, ParserRequestsAndUsageErrors) {
  bool called = false;
  auto connector = [&](const Config& config) {
    called = true;
    return connected(config);
  };
  // Version and help requests exit 0 and print to standard output, even though no config is given
  // and nothing connects.
  EXPECT_EQ(run_with({"--version"}, connector), 0);
  EXPECT_EQ(out_.str(), version_line() + "\n");
  EXPECT_EQ(run_with({"--help"}, connector), 0);
  EXPECT_NE(out_.str().find("Zembrel Trader CLI"), std::string::npos);
  EXPECT_EQ(run_with({"orders", "--help"}, connector), 0);
  EXPECT_NE(out_.str().find("Connect and show pending orders"), std::string::npos);

  // With no arguments, or with a config but no subcommand, the exit is 2 and the usage text goes
  // to the error stream.
  EXPECT_EQ(run_with({}, connector), 2);
  EXPECT_EQ(out_.str(), "");
  EXPECT_NE(err_.str().find("Usage: halcyx-cli"), std::string::npos);
  EXPECT_EQ(run_with({"-c", config_}, connector), 2);
  EXPECT_NE(err_.str().find("A subcommand is required"), std::string::npos);
  // One flag covers every call above, so this shows that none of the parser paths reached the
  // connector.
  EXPECT_FALSE(called);
}

}  // namespace
}  // namespace halcyx::cli
