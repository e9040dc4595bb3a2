/*
 * Tests reading the TOML config, writing a record back to TOML, rewriting a file without its
 * login, and replacing files atomically. Config::load takes a path, or the default under HOME when
 * given none, and wraps parse_config's errors with the path; results are checked either as a
 * Config or as an Error with a kind and a detail. to_toml writes a Config as dotted keys, and
 * parse_config reads that text back to an equal record. rewrite_without_login emits the known keys
 * as to_toml would, followed by unknown keys, with username and password dropped.
 * write_file_atomically replaces a file's contents while keeping its mode, owner and any symlink
 * in front of it.
 */
#include "config.hpp"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "config_test_util.hpp"

namespace halcyx {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::ScratchDir;

// The smallest accepted file, since only the broker table and its base_url are required. Other
// tests append keys to it or prepend keys before it.
constexpr const char* kMinimal = "[broker]\nbase_url = \"https://dx.example\"\n";

// Every omitted key takes its default. Note that a missing hotkeys key gives the default bindings
// here, while an explicit empty list stays empty (see the next tests).
TEST(ConfigLoad, MinimalFileGetsEveryDefault) {
  ScratchDir dir;
  const fs::path path = dir.write("config.toml", kMinimal);
  auto config = Config::load(path.string());
  ASSERT_TRUE(config) << config.error().display();
  EXPECT_EQ(config->broker.broker_type, BrokerType::Dxtrade);
  EXPECT_EQ(config->broker.base_url, "https://dx.example");
  EXPECT_EQ(config->broker.gateway_address, std::nullopt);
  EXPECT_EQ(config->broker.client_id, std::nullopt);
  EXPECT_EQ(config->account, AccountConfig{});
  EXPECT_FALSE(config->account.allow_live);
  EXPECT_EQ(config->tui.refresh_ms, 100u);
  EXPECT_EQ(config->tui.debug_log, std::nullopt);
  EXPECT_EQ(config->hotkeys, default_hotkeys());
  EXPECT_EQ(config->theme, std::nullopt);
}

TEST(ConfigLoad, DefaultHotkeysInOrder) {
  // Each entry is key, action, quantity, then price offset. Vector comparison makes the order part
  // of the contract.
  const std::vector<HotkeyBinding> expected = {
      {"Shift+!", "limit_buy", 1.0, std::nullopt},
      {"Shift+@", "limit_buy", 2.0, std::nullopt},
      {"Alt+1", "limit_sell", 1.0, 0.05},
      {"Alt+2", "limit_sell", 2.0, 0.05},
      {"Shift+C", "close_half", std::nullopt, std::nullopt},
      {"Shift+X", "close_position", std::nullopt, std::nullopt},
  };
  EXPECT_EQ(default_hotkeys(), expected);
}

TEST(ConfigLoad, EveryKeyIsRead) {
  // parse_config works on text without a file. The integer quantity 3 is read as 3.0, a negative
  // client_id is accepted, and the absent refresh_ms still defaults to 100 next to an explicit
  // debug_log.
  auto config = parse_config(R"(theme = "dark"
hotkeys = [ { key = "F1", action = "buy", quantity = 3, price_offset = -0.25 } ]
[broker]
broker_type = "ibkr"
base_url = "https://dx.example"
gateway_address = "10.0.0.2:4001"
client_id = -7
username = "u"
password = "p"
[account]
id = "ACC-1"
allow_live = true
[tui]
debug_log = "/tmp/tui.log"
)");
  ASSERT_TRUE(config) << config.error().display();
  Config expected;
  // The aggregate order is type, base_url, gateway, client_id, username, password; parse_config
  // keeps the login values.
  expected.broker = {BrokerType::Ibkr, "https://dx.example", "10.0.0.2:4001", -7, "u", "p"};
  expected.account = {"ACC-1", true};
  expected.tui = {100, "/tmp/tui.log"};
  expected.hotkeys = {{"F1", "buy", 3.0, -0.25}};
  expected.theme = "dark";
  EXPECT_EQ(*config, expected);
}

TEST(ConfigLoad, EmptyHotkeyListStaysEmpty) {
  auto config = parse_config(std::string("hotkeys = []\n") + kMinimal);
  ASSERT_TRUE(config) << config.error().display();
  EXPECT_TRUE(config->hotkeys.empty());
}

TEST(ConfigLoad, UnknownKeysAreIgnored) {
  // Neither the unknown top-level key nor the unknown table makes parsing fail.
  auto config = parse_config(std::string(kMinimal) + "future_option = 1\n[extra]\nx = 2\n");
  ASSERT_TRUE(config) << config.error().display();
}

struct ParseFailure {
  const char* name;
  const char* text;
  const char* message;  // the reader's message; nullptr: only the prefix is checked
};

TEST(ConfigLoad, ParseFailuresNameTheKey) {
  // Messages name keys by dotted path and array index: the second `[[hotkeys]]` entry lacking
  // `action` is `hotkeys[1].action`. 2147483648 is one past the largest 32-bit signed value,
  // 2147483647, so it is out of range. Variant names are lowercase only, so "IBKR" is rejected.
  const ParseFailure cases[] = {
      {"no broker table", "theme = \"x\"\n", "missing key `broker`"},
      {"no base_url", "[broker]\nbroker_type = \"ibkr\"\n", "missing key `broker.base_url`"},
      {"broker not a table", "broker = 1\n",
       "invalid type for `broker`: expected a table, found an integer"},
      {"capital IBKR", "[broker]\nbase_url = \"u\"\nbroker_type = \"IBKR\"\n",
       "invalid value for `broker.broker_type`: unknown variant \"IBKR\", expected \"dxtrade\" or "
       "\"ibkr\""},
      {"base_url number", "[broker]\nbase_url = 5\n",
       "invalid type for `broker.base_url`: expected a string, found an integer"},
      {"client_id beyond 32 bits", "[broker]\nbase_url = \"u\"\nclient_id = 2147483648\n",
       "invalid value for `broker.client_id`: out of the 32-bit integer range"},
      {"client_id float", "[broker]\nbase_url = \"u\"\nclient_id = 1.5\n",
       "invalid type for `broker.client_id`: expected an integer, found a float"},
      {"allow_live text", "[broker]\nbase_url = \"u\"\n[account]\nallow_live = \"yes\"\n",
       "invalid type for `account.allow_live`: expected a boolean, found a string"},
      {"negative refresh", "[broker]\nbase_url = \"u\"\n[tui]\nrefresh_ms = -1\n",
       "invalid value for `tui.refresh_ms`: must not be negative"},
      {"hotkey without key", "[broker]\nbase_url = \"u\"\n[[hotkeys]]\naction = \"a\"\n",
       "missing key `hotkeys[0].key`"},
      {"hotkey without action",
       "[broker]\nbase_url = \"u\"\n[[hotkeys]]\nkey = \"a\"\naction = \"b\"\n[[hotkeys]]\nkey = "
       "\"c\"\n",
       "missing key `hotkeys[1].action`"},
      {"hotkey quantity text",
       "[broker]\nbase_url = \"u\"\n[[hotkeys]]\nkey = \"a\"\naction = \"b\"\nquantity = \"1\"\n",
       "invalid type for `hotkeys[0].quantity`: expected a number, found a string"},
      {"hotkeys not an array", "hotkeys = 3\n[broker]\nbase_url = \"u\"\n",
       "invalid type for `hotkeys`: expected an array, found an integer"},
      {"theme number", "theme = 1\n[broker]\nbase_url = \"u\"\n",
       "invalid type for `theme`: expected a string, found an integer"},
      {"repeated key", "[broker]\nbase_url = \"u\"\nbase_url = \"v\"\n", nullptr},
      {"syntax error", "[broker\nbase_url = \"u\"\n", nullptr},
  };
  ScratchDir dir;
  for (const ParseFailure& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path path = dir.write("config.toml", c.text);
    auto config = Config::load(path.string());
    ASSERT_FALSE(config);
    EXPECT_EQ(config.error().kind(), Error::Kind::Config);
    // Config::load puts this prefix before every parse message. Cases without a fixed message
    // check only that the detail starts with it, since rfind(prefix, 0) == 0 is a starts-with
    // test, and that the detail mentions a line.
    const std::string prefix = "Failed to parse " + path.string() + ": ";
    const std::string& detail = config.error().detail();
    if (c.message != nullptr) {
      EXPECT_EQ(detail, prefix + c.message);
    } else {
      EXPECT_EQ(detail.rfind(prefix, 0), 0u) << detail;
      EXPECT_NE(detail.find("line"), std::string::npos) << detail;
    }
  }
}

TEST(ConfigLoad, SecretsNeverAppearInErrors) {
  // The three texts fail differently: an unterminated string, a repeated key, and a missing
  // base_url. In none of them may the error detail quote the login values.
  const char* texts[] = {
      "[broker]\nbase_url = \"u\"\nusername = \"alice-login\"\npassword = \"hunter2-secret\n",
      "[broker]\nbase_url = \"u\"\nusername = \"alice-login\"\npassword = \"hunter2-secret\"\n"
      "password = \"hunter2-secret\"\n",
      "[broker]\nusername = \"alice-login\"\npassword = \"hunter2-secret\"\n",
  };
  for (const char* text : texts) {
    auto config = parse_config(text);
    ASSERT_FALSE(config);
    EXPECT_EQ(config.error().detail().find("hunter2"), std::string::npos)
        << config.error().detail();
    EXPECT_EQ(config.error().detail().find("alice-login"), std::string::npos);
  }
}

TEST(ConfigLoad, MissingFileNamesThePathTwice) {
  auto config = Config::load("/nonexistent/halcyx/config.toml");
  ASSERT_FALSE(config);
  // display() adds "config error: " in front, and the message names the path both where it looked
  // and where to copy the example.
  EXPECT_EQ(config.error().display(),
            "config error: Config file not found: /nonexistent/halcyx/config.toml. Copy "
            "config.example.toml to /nonexistent/halcyx/config.toml");
}

TEST(ConfigLoad, UnreadableFile) {
  ScratchDir dir;
  fs::create_directory(dir.path() / "folder.toml");
  const fs::path folder = dir.path() / "folder.toml";
  auto config = Config::load(folder.string());
  ASSERT_FALSE(config);
  // Read failures say "Failed to read" rather than "Failed to parse", so a folder and invalid
  // UTF-8 are both caught before any TOML is parsed.
  EXPECT_EQ(config.error().detail(), "Failed to read " + folder.string() + ": Is a directory");

  const fs::path latin1 = dir.write("latin1.toml", "theme = \"caf\xe9\"\n");
  config = Config::load(latin1.string());
  ASSERT_FALSE(config);
  EXPECT_EQ(config.error().detail(),
            "Failed to read " + latin1.string() + ": stream did not contain valid UTF-8");
}

TEST(ConfigLoad, DefaultPathFollowsHome) {
  test::EnvOverride home("HOME", "/home/trader");
  auto path = default_config_path();
  ASSERT_TRUE(path);
  // The default path is HOME followed by .config/halcyx/config.toml; Config::load(std::nullopt)
  // reads that same file below.
  EXPECT_EQ(path->string(), "/home/trader/.config/halcyx/config.toml");

  ScratchDir dir;
  test::EnvOverride scratch_home("HOME", dir.path().string());
  const fs::path file = dir.path() / ".config" / "halcyx" / "config.toml";
  fs::create_directories(file.parent_path());
  dir.write(".config/halcyx/config.toml", kMinimal);
  auto config = Config::load(std::nullopt);
  ASSERT_TRUE(config) << config.error().display();
  EXPECT_EQ(config->broker.base_url, "https://dx.example");
}

TEST(ConfigLoad, NoHomeAndNoPath) {
  // Unset, or set to bytes that are not UTF-8 text.
  for (const std::optional<std::string>& value :
       {std::optional<std::string>{}, std::optional<std::string>("/home/tr\xff\xfe"
                                                                 "der")}) {
    SCOPED_TRACE(value ? "HOME not UTF-8" : "HOME unset");
    test::EnvOverride home("HOME", value);
    auto path = default_config_path();
    ASSERT_FALSE(path);
    EXPECT_EQ(path.error(), Error::config("Cannot determine home directory"));
    auto config = Config::load(std::nullopt);
    ASSERT_FALSE(config);
    EXPECT_EQ(config.error().display(), "config error: Cannot determine home directory");
  }
}

TEST(ConfigLoad, IncompleteLoginLeavesFileAlone) {
  // Without both values nothing is moved, so the store is never asked and the file stays.
  const char* texts[] = {
      "[broker]\nbase_url = \"u\"\nusername = \"alice\"\npassword = \"\"\n",
      "[broker]\nbase_url = \"u\"\nusername = \"alice\"\n",
      "[broker]\nbase_url = \"u\"\npassword = \"pw\"\n",
      "[broker]\nbase_url = \"u\"\nusername = \"\"\npassword = \"pw\"\n",
  };
  ScratchDir dir;
  for (const char* text : texts) {
    SCOPED_TRACE(text);
    const fs::path path = dir.write("config.toml", text);
    auto config = Config::load(path.string());
    ASSERT_TRUE(config) << config.error().display();
    // Both login fields are absent after loading even when one of them was given, and an empty
    // string counts as missing. The file's bytes must also stay unchanged.
    EXPECT_EQ(config->broker.username, std::nullopt);
    EXPECT_EQ(config->broker.password, std::nullopt);
    EXPECT_EQ(read_file(path), text);
  }
}

Config full_config() {
  Config config;
  // The base_url holds quotes and a backslash so that writing it must escape both. Username and
  // password are left absent.
  config.broker = {BrokerType::Ibkr, "https://dx.example/a \"quoted\" \\ path",
                   "127.0.0.1:4002", 2001,
                   std::nullopt,     std::nullopt};
  config.account = {"ACC-\xc3\xa9", true};
  config.tui = {250, "/var/log/tui.log"};
  config.hotkeys = {{"Shift+!", "limit_buy", 0.1, std::nullopt},
                    {"Alt+1", "limit_sell", 3.14159, 1e-7},
                    {"Ctrl+K", "kill", std::nullopt, 100.0}};
  config.theme = "dark";
  return config;
}

TEST(ConfigToml, WritesKeysInFieldOrder) {
  // Keys are written as dotted names in field order, with a blank line between groups. Hotkeys are
  // written one inline table per line, each followed by a comma. Absent optional fields are left
  // out, 100.0 keeps its ".0", and 1e-7 is written as 1e-07.
  EXPECT_EQ(
      to_toml(full_config()),
      "broker.broker_type = \"ibkr\"\n"
      "broker.base_url = \"https://dx.example/a \\\"quoted\\\" \\\\ path\"\n"
      "broker.gateway_address = \"127.0.0.1:4002\"\n"
      "broker.client_id = 2001\n"
      "\n"
      "account.id = \"ACC-\xc3\xa9\"\n"
      "account.allow_live = true\n"
      "\n"
      "tui.refresh_ms = 250\n"
      "tui.debug_log = \"/var/log/tui.log\"\n"
      "\n"
      "hotkeys = [\n"
      "  { key = \"Shift+!\", action = \"limit_buy\", quantity = 0.1 },\n"
      "  { key = \"Alt+1\", action = \"limit_sell\", quantity = 3.14159, price_offset = 1e-07 },\n"
      "  { key = \"Ctrl+K\", action = \"kill\", price_offset = 100.0 },\n"
      "]\n"
      "\n"
      "theme = \"dark\"\n");
}

TEST(ConfigToml, MinimalRecordOmitsAbsentValues) {
  Config config;
  config.broker.base_url = "u";
  // A default Config has no hotkeys, so `hotkeys = []` is written, and an empty list reads back as
  // empty. Absent account.id, debug_log and theme produce no lines.
  EXPECT_EQ(to_toml(config),
            "broker.broker_type = \"dxtrade\"\n"
            "broker.base_url = \"u\"\n"
            "\n"
            "account.allow_live = false\n"
            "\n"
            "tui.refresh_ms = 100\n"
            "\n"
            "hotkeys = []\n");
}

TEST(ConfigToml, ReadsBackTheSameRecord) {
  Config with_defaults;
  with_defaults.broker.base_url = "u";
  with_defaults.hotkeys = default_hotkeys();
  Config awkward_text = full_config();
  // The theme mixes a newline, a tab, control bytes, both quote kinds and a backslash. Each must
  // be escaped by to_toml so that parse_config returns the same text.
  awkward_text.theme = "line\nbreak\ttab \x01 'single' \"double\" \\ \x7f end";
  for (const Config& config : {full_config(), with_defaults, awkward_text}) {
    auto back = parse_config(to_toml(config));
    ASSERT_TRUE(back) << back.error().display() << "\n" << to_toml(config);
    EXPECT_EQ(*back, config);
  }
}

// A file without keys of its own rewrites to exactly what to_toml writes for its record.
TEST(ConfigRewrite, KnownKeysOnlyGiveTheRecordText) {
  const char* files[] = {
      "[broker]\nbase_url = \"u\"\nusername = \"a\"\npassword = \"p\"\n",
      "theme = \"dark\"\nhotkeys = [{ key = \"K\", action = \"kill\", quantity = 2 }]\n"
      "[tui]\nrefresh_ms = 5\n[account]\nid = \"A\"\n"
      "[broker]\nbroker_type = \"ibkr\"\nbase_url = \"u\"\npassword = \"p\"\nclient_id = 3\n",
  };
  for (const char* text : files) {
    SCOPED_TRACE(text);
    auto config = parse_config(text);
    ASSERT_TRUE(config) << config.error().display();
    // The rewrite drops the login, so the record it must match has both fields cleared before
    // to_toml.
    config->broker.username.reset();
    config->broker.password.reset();
    EXPECT_EQ(rewrite_without_login(text), to_toml(*config));
  }
}

TEST(ConfigRewrite, UnknownKeysAndTablesFollowTheKnownOnesInFileOrder) {
  const std::string text =
      "zeta = 1\n"
      "[extra]\n"
      "x = 2\n"
      "\"odd key\" = \"v\"\n"
      "[extra.deeper]\n"
      "when = 1979-05-27T07:32:00Z\n"
      "[empty]\n"
      "[broker]\n"
      "base_url = \"u\"\n"
      "password = \"s3cret\"\n"
      "username = \"alice\"\n"
      "tls = { verify = false, pins = [\"a\", \"b\"] }\n"
      "[[plugins]]\n"
      "name = \"p1\"\n"
      "ratio = 0.1\n"
      "[[plugins]]\n"
      "name = \"p2\"\n"
      "[tui]\n"
      "colour = \"blue\"\n"
      "[[hotkeys]]\n"
      "key = \"K\"\n"
      "action = \"kill\"\n"
      "note = \"mine\"\n"
      "[[hotkeys]]\n"
      "key = \"L\"\n"
      "action = \"limit_buy\"\n";
  // Known keys come first as to_toml writes them, with defaults filled in even though the file
  // never set them. Unknown keys follow in file order: nested tables become dotted names, a quoted
  // key stays quoted, and an empty table becomes `{}`. Unknown keys inside known tables follow
  // too, an array of tables becomes an inline array, and a hotkey's unknown field stays inside its
  // own entry.
  auto rewritten = rewrite_without_login(text);
  ASSERT_TRUE(rewritten) << rewritten.error().display();
  EXPECT_EQ(*rewritten,
            "broker.broker_type = \"dxtrade\"\n"
            "broker.base_url = \"u\"\n"
            "\n"
            "account.allow_live = false\n"
            "\n"
            "tui.refresh_ms = 100\n"
            "\n"
            "hotkeys = [\n"
            "  { key = \"K\", action = \"kill\", note = \"mine\" },\n"
            "  { key = \"L\", action = \"limit_buy\" },\n"
            "]\n"
            "\n"
            "zeta = 1\n"
            "extra.x = 2\n"
            "extra.\"odd key\" = \"v\"\n"
            "extra.deeper.when = 1979-05-27T07:32:00Z\n"
            "empty = {}\n"
            "broker.tls.verify = false\n"
            "broker.tls.pins = [\"a\", \"b\"]\n"
            "plugins = [{ name = \"p1\", ratio = 0.1 }, { name = \"p2\" }]\n"
            "tui.colour = \"blue\"\n");
  EXPECT_EQ(rewritten->find("s3cret"), std::string::npos);
  EXPECT_EQ(rewritten->find("alice"), std::string::npos);

  // The result reads back to the same record, and a second rewrite changes nothing.
  auto before = parse_config(text);
  auto after = parse_config(*rewritten);
  ASSERT_TRUE(before && after) << *rewritten;
  before->broker.username.reset();
  before->broker.password.reset();
  // Reading the rewrite gives the original record minus its login. A second rewrite returns the
  // same text, so the rewrite is stable.
  EXPECT_EQ(*after, *before);
  EXPECT_EQ(rewrite_without_login(*rewritten), *rewritten);
}

TEST(AtomicWrite, ReplacesContentAndKeepsMode) {
  ScratchDir dir;
  const fs::path path = dir.write("config.toml", "old\n");
  // Mode 0640 differs from the 0600 a new file gets, so keeping it shows the old mode was carried
  // over.
  ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
  ASSERT_TRUE(write_file_atomically(path, "new\n"));
  EXPECT_EQ(read_file(path), "new\n");
  struct stat info {};
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  // The 07777 mask keeps the permission bits plus the set-id and sticky bits and drops the
  // file-type bits.
  EXPECT_EQ(info.st_mode & 07777, 0640u);
  if (::geteuid() == 0) {  // only root can hand a file to another owner
    // Without root privileges, this chown would fail and ASSERT_EQ would stop the test, so the
    // owner check runs only as root. The rewrite must then keep the new owner and group.
    ASSERT_EQ(::chown(path.c_str(), 4321, 4321), 0);
    ASSERT_TRUE(write_file_atomically(path, "newer\n"));
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    EXPECT_EQ(info.st_uid, 4321u);
    EXPECT_EQ(info.st_gid, 4321u);
    EXPECT_EQ(info.st_mode & 07777, 0640u);
  }
  // Nothing but the file itself is left in the folder.
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator(dir.path())) ++entries;
  // Exactly one entry means no temporary file was left next to the target.
  EXPECT_EQ(entries, 1u);
}

TEST(AtomicWrite, NewFileIsPrivateAndFoldersAreMade) {
  ScratchDir dir;
  const fs::path path = dir.path() / "a" / "b" / "config.toml";
  ASSERT_TRUE(write_file_atomically(path, "x = 1\n"));
  EXPECT_EQ(read_file(path), "x = 1\n");
  // A new file gets only owner read and write, and the missing parent folders a and b are created
  // on the way.
  EXPECT_EQ(fs::status(path).permissions(), fs::perms::owner_read | fs::perms::owner_write);
}

TEST(AtomicWrite, SymlinkKeepsPointingAtTheRewrittenTarget) {
  ScratchDir dir;
  const fs::path target = dir.write("real.toml", "old\n");
  const fs::path link = dir.path() / "config.toml";
  fs::create_symlink(target, link);
  // Writing through the link must leave the link in place and replace the contents of the file it
  // points to.
  ASSERT_TRUE(write_file_atomically(link, "new\n"));
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(read_file(target), "new\n");
}

TEST(AtomicWrite, FailureLeavesNothingBehind) {
  ScratchDir dir;
  const fs::path blocker = dir.write("not-a-folder", "keep\n");
  // The parent path is a regular file, so the write fails with an Io error and the blocking file
  // keeps its contents.
  auto written = write_file_atomically(blocker / "config.toml", "x\n");
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().kind(), Error::Kind::Io);
  EXPECT_EQ(read_file(blocker), "keep\n");
}

}  // namespace
}  // namespace halcyx
