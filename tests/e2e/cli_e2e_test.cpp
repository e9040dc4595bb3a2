// The real halcyx-cli: version, help, usage errors, configuration errors and failed connects.
#include <regex>
#include <string>
#include <vector>

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "keyring.hpp"
#include "process.hpp"

namespace halcyx::e2e {
namespace {

namespace fs = std::filesystem;

// A run with its own HOME, so no user's configuration is ever read.
ProcessResult run_in(const ScratchDir& home, const std::vector<std::string>& args,
                     ProcessOptions options = {}) {
  // emplace leaves an existing key alone, so a HOME or HALCYX_DEBUG that the caller already put in
  // options wins over these defaults; the nullopt removes HALCYX_DEBUG from the child, which keeps
  // debug trace lines out of the standard error the tests compare exactly.
  options.env.emplace("HOME", home.path().string());
  options.env.emplace("HALCYX_DEBUG", std::nullopt);
  return run_cli(args, options);
}

// Runs without run_in, so the child gets the test's own environment; neither flag needs a
// configuration file.
TEST(CliE2e, VersionShowsNumberAndCommit) {
  for (const char* flag : {"--version", "-V"}) {
    SCOPED_TRACE(flag);
    const ProcessResult r = run_cli({flag});
    EXPECT_EQ(r.exit_code, 0);
    // regex_match must cover the whole output, so an extra line or a commit that is not exactly
    // eight lowercase hex digits fails the check.
    EXPECT_TRUE(std::regex_match(r.out, std::regex("halcyx-cli 0\\.9\\.144 \\([0-9a-f]{8}\\)\n")))
        << r.out;
    EXPECT_EQ(r.err, "");
  }
}

TEST(CliE2e, HelpListsOptionAndSubcommands) {
  const ProcessResult r = run_cli({"--help"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.err, "");
  const char* expected[] = {
      "Zembrel Trader CLI",
      "-c,--config CONFIG",
      "Path to config file",
      "status                      Connect and show account status",
      "positions                   Connect and show open positions",
      "orders                      Connect and show pending orders",
      "accounts                    Show accounts",
      "probe-history               Probe trade journal and trade history endpoints (dumps raw "
      "JSON)",
  };
  // Each fragment is searched for on its own, so their order and the rest of the help layout are
  // not pinned; the streamed text names the fragment that is missing.
  for (const char* text : expected) EXPECT_NE(r.out.find(text), std::string::npos) << text;
}

// Every case must exit 2 with empty standard output and some text on standard error, and must
// never print "Connecting to", which would mean parsing let the run reach a connect.
TEST(CliE2e, UsageErrorsExitTwo) {
  const std::vector<std::vector<std::string>> cases = {
      {},                       // no subcommand: the help text, and a failure
      {"bogus"},                // unknown subcommand
      {"status", "extra"},      // stray argument
      {"--unknown", "status"},  // unknown option
      {"status", "accounts"},   // two subcommands
      {"-c"},                   // option without its value
  };
  // One HOME serves all cases, because none of them gets as far as reading a configuration.
  ScratchDir home;
  for (const auto& args : cases) {
    SCOPED_TRACE(::testing::PrintToString(args));
    const ProcessResult r = run_in(home, args);
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_FALSE(r.err.empty());
    EXPECT_EQ(r.err.find("Connecting to"), std::string::npos);
  }
  // Runs the empty argument list a second time, only to check that its error output carries the
  // usage text.
  EXPECT_NE(run_in(home, {}).err.find("Usage: halcyx-cli"), std::string::npos);
}

TEST(CliE2e, ConfigurationErrorsExitOne) {
  ScratchDir dir;
  // A file without base_url, to get the missing-key message.
  const fs::path no_url = dir.write("no_url.toml", "[broker]\nbroker_type = \"ibkr\"\n");
  // The accepted broker_type values are lowercase, so "IBKR" is rejected as an unknown variant.
  const fs::path capital =
      dir.write("capital.toml", "[broker]\nbase_url = \"u\"\nbroker_type = \"IBKR\"\n");
  // A folder with the config's name exists, so reading fails with "Is a directory" rather than
  // "not found".
  fs::create_directories(dir.path() / "folder.toml");
  const std::string missing = (dir.path() / "missing.toml").string();
  // run_in sets HOME to this scratch folder, so the "accounts" case, which passes no -c, looks for
  // its default file at this path.
  const std::string home_default = (dir.path() / ".config/halcyx/config.toml").string();
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const Case cases[] = {
      {{"-c", missing, "status"},
       "Error loading config: config error: Config file not found: " + missing +
           ". Copy config.example.toml to " + missing + "\n"},
      {{"accounts"},
       "Error loading config: config error: Config file not found: " + home_default +
           ". Copy config.example.toml to " + home_default + "\n"},
      {{"--config", no_url.string(), "orders"},
       "Error loading config: config error: Failed to parse " + no_url.string() +
           ": missing key `broker.base_url`\n"},
      {{"-c", capital.string(), "positions"},
       "Error loading config: config error: Failed to parse " + capital.string() +
           ": invalid value for `broker.broker_type`: unknown variant \"IBKR\", expected "
           "\"dxtrade\" or \"ibkr\"\n"},
      {{"-c", (dir.path() / "folder.toml").string(), "status"},
       "Error loading config: config error: Failed to read " +
           (dir.path() / "folder.toml").string() + ": Is a directory\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.err);
    // The scratch folder doubles as HOME, which is what makes home_default the looked-up path.
    const ProcessResult r = run_in(dir, c.args);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
  }

  // HOME is removed outright instead of going through run_in, which always sets it; this gives the
  // separate "Cannot determine home directory" error.
  ProcessOptions no_home;
  no_home.env.emplace("HOME", std::nullopt);
  const ProcessResult r = run_cli({"status"}, no_home);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "Error loading config: config error: Cannot determine home directory\n");
}

// Nothing listens on port 1 of the loopback interface, so both connectors fail at once.
constexpr const char* kUnreachableUrl = "http://127.0.0.1:1";

TEST(CliE2e, FailedConnectExitsOne) {
  ScratchDir dir;
  // This file names no broker_type; the second file selects ibkr and points its gateway at the
  // same closed port.
  const std::string dxtrade = std::string("[broker]\nbase_url = \"") + kUnreachableUrl + "\"\n";
  const std::string ibkr = std::string("[broker]\nbroker_type = \"ibkr\"\nbase_url = \"") +
                           kUnreachableUrl + "\"\ngateway_address = \"127.0.0.1:1\"\n";
  for (const std::string& text : {dxtrade, ibkr}) {
    SCOPED_TRACE(text);
    // Both cases write config.toml again; the write truncates, so the second run sees only the
    // ibkr text.
    const fs::path path = dir.write("config.toml", text);
    const ProcessResult r = run_in(dir, {"-c", path.string(), "status"});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "");
    const std::string connecting = std::string("Connecting to ") + kUnreachableUrl + "...\n";
    // rfind with position 0 equal to 0 means standard error begins with the connecting line.
    EXPECT_EQ(r.err.rfind(connecting, 0), 0u) << r.err;
    // The leading newline requires the failure to start a line of its own after earlier output.
    EXPECT_NE(r.err.find("\nConnection failed: "), std::string::npos) << r.err;
    EXPECT_EQ(r.err.back(), '\n');
  }
}

// Distinct texts, so searching outputs and files for either one cannot be confused by other
// content.
constexpr const char* kLogin = "e2e-login-name";
constexpr const char* kPassword = "e2e-pass-word";

// A plain-text login in the file with an unreachable base_url, so the run handles the credentials
// and then stops at the connect.
std::string config_with_login() {
  return std::string("[broker]\nbase_url = \"") + kUnreachableUrl + "\"\nusername = \"" + kLogin +
         "\"\npassword = \"" + kPassword + "\"\n";
}

TEST(CliE2e, LoginStaysInFileWhenKeyringIsUnreachable) {
  ScratchDir dir;
  const fs::path path = dir.write("config.toml", config_with_login());
  ProcessOptions options;
  // The bus address names a socket that does not exist inside the scratch folder, so no Secret
  // Service can answer; the test then expects the file byte for byte unchanged.
  options.env.emplace("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (dir.path() / "no-bus").string());
  const ProcessResult r = run_in(dir, {"-c", path.string(), "status"}, options);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("Connection failed: "), std::string::npos) << r.err;
  EXPECT_EQ(ScratchDir::read(path), config_with_login());
  for (const std::string& stream : {r.out, r.err}) {
    EXPECT_EQ(stream.find(kLogin), std::string::npos) << stream;
    EXPECT_EQ(stream.find(kPassword), std::string::npos) << stream;
  }
}

TEST(CliE2e, LoginMovesIntoKeyring) {
  // Skips the test, or fails it under CI=true, when no keyring answers.
  HALCYX_REQUIRE_KEYRING();
  auto user = get_entry("username");
  auto password = get_entry("password");
  // Old entries are deleted first, so the values read back at the end can only come from this run;
  // the results are ignored because the entries may not exist.
  ASSERT_TRUE(user && password);
  (void)user->delete_password();
  (void)password->delete_password();

  ScratchDir dir;
  const fs::path path = dir.write("config.toml", config_with_login());
  // Mode 0600 is set before the run so the check after it shows the rewritten file keeps that
  // mode; the mask 07777 also covers the setuid, setgid and sticky bits.
  ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
  const ProcessResult r = run_in(dir, {"-c", path.string(), "status"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("Connection failed: "), std::string::npos) << r.err;
  for (const std::string& stream : {r.out, r.err}) {
    EXPECT_EQ(stream.find(kLogin), std::string::npos) << stream;
    EXPECT_EQ(stream.find(kPassword), std::string::npos) << stream;
  }

  EXPECT_EQ(user->get_password(), kLogin);
  EXPECT_EQ(password->get_password(), kPassword);
  const std::string rewritten = ScratchDir::read(path);
  EXPECT_EQ(rewritten.find(kLogin), std::string::npos);
  EXPECT_EQ(rewritten.find(kPassword), std::string::npos);
  // The rewritten file is expected to keep base_url, written as the dotted key "broker.base_url".
  EXPECT_NE(rewritten.find(std::string("broker.base_url = \"") + kUnreachableUrl + "\""),
            std::string::npos)
      << rewritten;
  struct stat info {};
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0600u);

  (void)user->delete_password();
  (void)password->delete_password();
}

// The lines of `text` that start with `prefix`.
std::vector<std::string> lines_starting(const std::string& text, const std::string& prefix) {
  // Returns each matching line without its newline; for text "a\nWarning: x\nb" and prefix
  // "Warning: " the result is {"Warning: x"}, and a last line without a newline is taken by substr
  // with an npos length.
  std::vector<std::string> found;
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t end = text.find('\n', at);
    const std::string line = text.substr(at, end == std::string::npos ? end : end - at);
    if (line.starts_with(prefix)) found.push_back(line);
    if (end == std::string::npos) break;
    at = end + 1;
  }
  return found;
}

TEST(CliE2e, UnreachableKeyringIsReportedAndTheRunGoesOn) {
  ScratchDir dir;
  const fs::path path = dir.write("config.toml", config_with_login());
  ProcessOptions options;
  options.env.emplace("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (dir.path() / "no-bus").string());
  const ProcessResult r = run_in(dir, {"-c", path.string(), "status"}, options);
  EXPECT_EQ(r.exit_code, 1);
  // Exactly one warning line is expected, naming the config path, then ": " and a reason that is
  // not empty, as the size check below requires.
  const auto warnings = lines_starting(r.err, "Warning: credentials stay in ");
  ASSERT_EQ(warnings.size(), 1u) << r.err;
  EXPECT_TRUE(warnings[0].starts_with("Warning: credentials stay in " + path.string() + ": "))
      << warnings[0];
  EXPECT_GT(warnings[0].size(), ("Warning: credentials stay in " + path.string() + ": ").size());
  EXPECT_NE(r.err.find("Connecting to "), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("\nConnection failed: "), std::string::npos) << r.err;
  // The keyring cannot be reached, so the login stays in the file unchanged, and the run still
  // goes on to its connect and fails there.
  EXPECT_EQ(ScratchDir::read(path), config_with_login());
}

// The keyring takes the login but the rewrite cannot be written (a file size limit stands in
// for a full disk): the file keeps the password, and the run says so.
TEST(CliE2e, FailedRewriteIsReported) {
  HALCYX_REQUIRE_KEYRING();
  auto user = get_entry("username");
  auto password = get_entry("password");
  ASSERT_TRUE(user && password);

  ScratchDir dir;
  const fs::path path = dir.write("config.toml", config_with_login());
  // Limits and ignored signals pass to the child; the test itself writes no file meanwhile.
  struct sigaction ignore {};
  struct sigaction old_action {};
  ignore.sa_handler = SIG_IGN;
  // With SIGXFSZ ignored, a write past the limit fails with an error instead of killing the child;
  // ignored dispositions and resource limits both survive exec.
  ASSERT_EQ(::sigaction(SIGXFSZ, &ignore, &old_action), 0);
  rlimit old_limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old_limit), 0);
  // The soft limit sits 16 bytes above the original file size while the hard limit stays as it
  // was, so the old limit can be put back after the run.
  const rlimit small{config_with_login().size() + 16, old_limit.rlim_max};
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  const ProcessResult r = run_in(dir, {"-c", path.string(), "status"});
  ::setrlimit(RLIMIT_FSIZE, &old_limit);
  ::sigaction(SIGXFSZ, &old_action, nullptr);

  EXPECT_EQ(r.exit_code, 1);
  const auto warnings = lines_starting(r.err, "Warning: credentials stay in ");
  ASSERT_EQ(warnings.size(), 1u) << r.err;
  // The reason after the path must start with "write", tying the warning to the failed rewrite.
  EXPECT_TRUE(warnings[0].starts_with("Warning: credentials stay in " + path.string() + ": write "))
      << warnings[0];
  EXPECT_EQ(ScratchDir::read(path), config_with_login());
  for (const std::string& stream : {r.out, r.err}) {
    // Only the password is searched for here.
    EXPECT_EQ(stream.find(kPassword), std::string::npos) << stream;
  }
  (void)user->delete_password();
  (void)password->delete_password();
}

}  // namespace
}  // namespace halcyx::e2e
