// Against the real Secret Service of the session bus (scripts/with-keyring provides one).
#include "keyring.hpp"

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "config.hpp"
#include "config_test_util.hpp"

namespace halcyx {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::ScratchDir;

// Runs a shell command and returns what it printed on standard output.
std::string command_output(const std::string& command) {
  // The pipe is owned by a unique_ptr with pclose as its deleter, so the child process is waited
  // for on every return; if popen fails, the pointer is null and the caller gets an empty string.
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(command.c_str(), "r"), ::pclose);
  if (!pipe) return {};
  std::string out;
  // fgets reads at most 255 characters per call, so a longer line arrives in pieces and is rebuilt
  // by appending each piece in order.
  std::array<char, 256> buffer{};
  while (std::fgets(buffer.data(), buffer.size(), pipe.get()) != nullptr) out += buffer.data();
  return out;
}

// Each test starts and ends with no stored "username" or "password" entry, so one test's secrets
// never show up in another's expectations.
class Keyring : public ::testing::Test {
 protected:
  void SetUp() override {
    // Without a reachable keyring the test is skipped locally, but it fails when CI is "true", so
    // a CI run cannot pass by skipping every keyring test.
    if (auto reachable = keyring_reachable(); !reachable) {
      const char* ci = std::getenv("CI");
      const std::string why = "no Secret Service on the session bus (" +
                              reachable.error().detail() +
                              "); run the tests through scripts/with-keyring or scripts/test";
      // FAIL() returns from SetUp, so the skip below is reached only outside CI.
      if (ci != nullptr && std::string(ci) == "true") FAIL() << why;
      GTEST_SKIP() << why;
    }
    // Clearing before each test as well as after it removes entries left behind by an interrupted
    // run, which would otherwise break the checks for missing entries.
    clear();
  }
  void TearDown() override { clear(); }

  static void clear() {
    // The result of the delete is ignored because a missing entry is the usual case here.
    for (const char* user : {"username", "password"}) {
      if (auto entry = get_entry(user)) (void)entry->delete_password();
    }
  }
  // Passes on get_entry's error unchanged, so tests can compare both found passwords and failures.
  static Result<std::string> stored(const char* user) {
    auto entry = get_entry(user);
    if (!entry) return std::unexpected(entry.error());
    return entry->get_password();
  }
};

TEST_F(Keyring, EntryStoresReadsAndDeletes) {
  auto entry = get_entry("username");
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->service(), "halcyx");
  EXPECT_EQ(entry->user(), "username");

  auto missing = entry->get_password();
  ASSERT_FALSE(missing);
  // Reading before anything is set gives a Config error with this exact text, not an empty
  // password.
  EXPECT_EQ(missing.error(), Error::config("No matching entry found in secure storage"));

  ASSERT_TRUE(entry->set_password("first"));
  // The second set replaces the first value. Its non-ASCII bytes check that the value comes back
  // byte for byte.
  ASSERT_TRUE(entry->set_password("second \xe2\x82\xac"));
  EXPECT_EQ(entry->get_password(), "second \xe2\x82\xac");
  // Entries are keyed by user name, so writing the "username" entry leaves the "password" entry
  // empty.
  EXPECT_EQ(stored("password").has_value(), false);

  ASSERT_TRUE(entry->delete_password());
  EXPECT_FALSE(entry->get_password());
  // A second delete fails, so delete_password reports whether there was anything to remove.
  EXPECT_FALSE(entry->delete_password());
}

TEST_F(Keyring, EmptyUserNameIsRefused) {
  auto entry = get_entry("");
  ASSERT_FALSE(entry);
  // An empty user name is refused with a Config error.
  EXPECT_EQ(entry.error().kind(), Error::Kind::Config);
}

TEST_F(Keyring, LoadMovesLoginAndRewritesFile) {
  ScratchDir dir;
  const std::string original =
      "# my settings\n"
      "theme = \"dark\"\n"
      "[tui]\n"
      "debug_log = \"/tmp/t.log\"\n"
      "[broker]\n"
      "password = \"s3cr3t pw\"\n"
      "username = \"alice@example.com\"\n"
      "base_url = \"https://dx.example\"\n"
      "client_id = 9\n";
  const fs::path path = dir.write("config.toml", original);
  // A mode other than the default lets the later stat check show that the rewrite keeps the file's
  // permissions.
  ASSERT_EQ(::chmod(path.c_str(), 0640), 0);

  auto config = Config::load(path.string());
  ASSERT_TRUE(config) << config.error().display();
  // Loading moves both login fields into the keyring and leaves them empty in the returned record.
  EXPECT_EQ(config->broker.username, std::nullopt);
  EXPECT_EQ(config->broker.password, std::nullopt);

  EXPECT_EQ(stored("username"), "alice@example.com");
  EXPECT_EQ(stored("password"), "s3cr3t pw");
  // The entries are where a user looks for them.
  EXPECT_EQ(command_output("secret-tool lookup service halcyx username password"), "s3cr3t pw");

  const std::string rewritten = read_file(path);
  // The file is replaced by to_toml of the record. The comment and the original key order are
  // dropped, and keys are written dotted with broker before tui.
  EXPECT_EQ(rewritten, to_toml(*config));
  EXPECT_EQ(rewritten.find("s3cr3t"), std::string::npos);
  EXPECT_EQ(rewritten.find("alice"), std::string::npos);
  EXPECT_LT(rewritten.find("broker.base_url"), rewritten.find("tui.debug_log"));
  // Defaults missing from the original, such as the hotkey with key Shift+X, are written out.
  EXPECT_NE(rewritten.find("key = \"Shift+X\""), std::string::npos);  // defaults are written
  struct stat info {};
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  // The 07777 mask keeps the permission and special bits and drops the file-type bits from
  // st_mode.
  EXPECT_EQ(info.st_mode & 07777, 0640u);

  // The rewritten file loads to the same record and is left as it is.
  auto again = Config::load(path.string());
  ASSERT_TRUE(again) << again.error().display();
  EXPECT_EQ(*again, *config);
  // The rewritten file holds no login, so the second load leaves it byte for byte as it was.
  EXPECT_EQ(read_file(path), rewritten);
}

TEST_F(Keyring, LoadKeepsTheFilesOwnKeys) {
  ScratchDir dir;
  const std::string original =
      "[broker]\nbase_url = \"u\"\nusername = \"alice\"\npassword = \"pw\"\n[extra]\nx = 2\n";
  const fs::path path = dir.write("config.toml", original);
  ASSERT_TRUE(Config::load(path.string()));
  EXPECT_EQ(stored("password"), "pw");
  const std::string rewritten = read_file(path);
  // The unknown [extra] table is kept. The result matches rewrite_without_login of the original
  // text, with extra.x written as a dotted key at the end.
  EXPECT_EQ(rewritten, rewrite_without_login(original));
  EXPECT_TRUE(rewritten.ends_with("\nextra.x = 2\n")) << rewritten;
}

// Replacing one name of a file with several would leave the password under the others: the
// move is refused, nothing changes, and the run is told why.
TEST_F(Keyring, SecondHardLinkRefusesTheMove) {
  ScratchDir dir;
  const std::string original =
      "[broker]\nbase_url = \"u\"\nusername = \"alice\"\npassword = \"pw\"\n";
  const fs::path path = dir.write("config.toml", original);
  const fs::path other = dir.path() / "backup.toml";
  // A second name for the same file raises its link count to 2, which is what makes load refuse
  // the move.
  fs::create_hard_link(path, other);

  // The warning is written to standard error, so it is captured for an exact comparison.
  testing::internal::CaptureStderr();
  auto config = Config::load(path.string());
  const std::string err = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(config) << config.error().display();
  // Load still succeeds, and the returned record carries no password even though the file keeps
  // it.
  EXPECT_EQ(config->broker.password, std::nullopt);
  EXPECT_EQ(err, "Warning: credentials stay in " + path.string() +
                     ": the file has 2 hard links and a rewrite would leave the password in the "
                     "others; remove the other links to move the login into the keyring\n");
  EXPECT_EQ(read_file(path), original);
  EXPECT_EQ(read_file(other), original);
  // Both names keep the original text and the link count is still 2, so the file was neither
  // rewritten nor replaced.
  EXPECT_EQ(fs::hard_link_count(path), 2u);
  // Neither credential reached the keyring, so the move happens completely or not at all.
  EXPECT_FALSE(stored("username"));
  EXPECT_FALSE(stored("password"));
}

TEST_F(Keyring, IncompleteLoginWritesNothing) {
  ScratchDir dir;
  // An empty password counts as an incomplete login. Even with a user name present, nothing is
  // stored and the file is not touched.
  const std::string text = "[broker]\nbase_url = \"u\"\nusername = \"alice\"\npassword = \"\"\n";
  const fs::path path = dir.write("config.toml", text);
  auto config = Config::load(path.string());
  ASSERT_TRUE(config) << config.error().display();
  EXPECT_FALSE(stored("username"));
  EXPECT_FALSE(stored("password"));
  EXPECT_EQ(read_file(path), text);
}

}  // namespace
}  // namespace halcyx
