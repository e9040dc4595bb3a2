// halcyx-cli in DXtrade mode against the fake DXtrade server on 127.0.0.1: the reports of a
// paper account, the account switch, the live account guard, login and switch failures, the
// CSRF scrape, the stock route setting, gzip replies and cookies. Each run has a keyring and
// HOME of its own; the login reaches the keyring through the program's first-load move.
#include <algorithm>
#include <filesystem>
#include <ostream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "fake_dxtrade.hpp"
#include "push_frames.hpp"
#include "process.hpp"

// The test's environment, passed unchanged to the simulator in DxSim.
extern char** environ;

namespace {

using halcyx::e2e::ProcessOptions;
using halcyx::e2e::ProcessResult;
using halcyx::e2e::ScratchDir;
using halcyx::fake::FakeDxTradeServer;
using halcyx::fake::FakeReply;
using halcyx::fake::PushScript;

constexpr const char* kLogin = "e2e-login-name";
constexpr const char* kPassword = "e2e-secret-pw";

std::string envelope(const std::string& type, const std::string& body,
                     const std::string& account = "") {
  // An empty account is the default, for envelopes that belong to no account.
  return halcyx::fake::push_envelope(type, body, account);
}

// account_json("ACC1", "true") gives
// {"id":"ACC1","accountCode":"CODE-ACC1","currency":"USD","tradeAssetTypes":["STOCK"],"paperMoney":true};
// with paper empty the paperMoney member is left out.
std::string account_json(const std::string& id, const std::string& paper) {
  std::string json = R"({"id":")" + id + R"(","accountCode":"CODE-)" + id +
                     R"(","currency":"USD","tradeAssetTypes":["STOCK"])";
  if (!paper.empty()) json += R"(,"paperMoney":)" + paper;
  return json + "}";
}

// The current account varies, but ACC1 and ACC2 are always the available ones, and the same paper
// value goes into all three objects.
std::string accounts_frame(const std::string& current, const std::string& paper = "true") {
  return envelope("ACCOUNTS", R"({"currentAccount":)" + account_json(current, paper) +
                                  R"(,"availableAccounts":[)" + account_json("ACC1", paper) + "," +
                                  account_json("ACC2", paper) + "]}");
}

// The key joins the account id and " STOCK", as in "DEFAULT_ORDER_ROUTE_ACC1 STOCK", with the
// value "SMART".
std::string settings_frame(const std::string& account) {
  return envelope("USER_SETTINGS",
                  R"({"settings":{"DEFAULT_ORDER_ROUTE_)" + account + R"( STOCK":"SMART"}})");
}

// The basic paper account ACC1: metrics, two positions, one working order.
std::string paper_account_frame(const std::string& current = "ACC1", bool with_settings = true) {
  // A prefix ending in '|' comes before the envelopes, which are simply joined one after another.
  std::string frame = "0a1b2c3d-0000-4000-8000-00000000000a|" + accounts_frame(current);
  // The values show the report's rounding: openPl -123.456 prints as -123.46 and cashWithoutLoan
  // 50000.5 as 50000.50.
  frame += envelope("ACCOUNT_METRICS",
                    R"({"allMetrics":{"equity":100000,"cashWithoutLoan":50000.5,)"
                    R"("availableFunds":150000.25,"openPl":-123.456,"initialMargin":2500}})",
                    current);
  frame += envelope("POSITIONS",
                    R"([{"positionKey":{"positionCode":"P1"},"symbol":"AAPL","quantity":10,)"
                    R"("cost":1500,"costBasis":150},)"
                    R"({"positionKey":{"positionCode":"P2"},"symbol":"MSFT","quantity":-5,)"
                    R"("cost":-2000,"costBasis":400}])",
                    current);
  // One LIMIT order whose single instrument is NVDA with one leg of 25 at 120.5; the orders report
  // shows it as "NVDA BUY LIMIT 25.0 120.50 WORKING".
  frame += envelope("ORDERS",
                    R"([{"orderId":7001,"type":"LIMIT","status":"WORKING","quantity":25,)"
                    R"("instruments":{"NVDA":1},"legs":[{"price":120.5,"quantity":25}]}])",
                    current);
  // MissingStockRouteIsSaved leaves this out so the client has to save the route itself.
  if (with_settings) frame += settings_frame(current);
  return frame;
}

// Drops the lines the private D-Bus session writes (such as its fd limit notice), so that the
// program's own standard error can be compared exactly.
std::string without_session_noise(const std::string& err) {
  // Keeps each line with its newline; "dbus-daemon[7]: x\nConnecting...\n" becomes
  // "Connecting...\n", and a last line without a newline is handled too.
  std::string out;
  for (std::size_t start = 0; start < err.size();) {
    auto end = err.find('\n', start);
    end = end == std::string::npos ? err.size() : end + 1;
    const std::string_view line(err.data() + start, end - start);
    if (!line.starts_with("dbus-daemon[")) out += line;
    start = end;
  }
  return out;
}

struct CliRun {
  // The config path is kept so tests can read the file the program rewrote.
  ProcessResult result;
  std::filesystem::path config;
};

class DxTradeCli : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = FakeDxTradeServer::start();
    // A failed start stops the test before its body runs.
    ASSERT_TRUE(started) << started.error();
    server_ = std::move(*started);
  }

  // Writes a configuration with the login (moved to the keyring on load) and runs
  // `halcyx-cli -c CONFIG args...` in a keyring session of its own.
  CliRun run(const std::vector<std::string>& args, const std::string& account_table = "",
             bool debug = false) {
    // base_url gets a trailing slash, which is why connecting() expects ".../..." in its line.
    std::string toml = "[broker]\nbase_url = \"" + server_->base_url() + "/\"\nusername = \"" +
                       kLogin + "\"\npassword = \"" + kPassword + "\"\n";
    if (!account_table.empty()) toml += "\n[account]\n" + account_table;
    const auto config = scratch_.write("config.toml", toml);
    // run_process puts the keyring wrapper first, so the CLI path and its arguments reach the
    // wrapper as its own arguments.
    std::vector<std::string> argv = {halcyx::e2e::cli_path().string(), "-c", config.string()};
    argv.insert(argv.end(), args.begin(), args.end());
    ProcessOptions options;
    // An empty string sets HALCYX_DEBUG to an empty value; nullopt removes it. operator[] replaces
    // any earlier entry, unlike emplace.
    options.env["HALCYX_DEBUG"] = debug ? std::optional<std::string>("") : std::nullopt;
    options.timeout = std::chrono::seconds(90);
    CliRun out{halcyx::e2e::run_process(HALCYX_WITH_KEYRING, argv, options), config};
    // The session noise is dropped before the checks below and before the result is returned, so
    // tests can compare standard error exactly.
    out.result.err = without_session_noise(out.result.err);
    EXPECT_FALSE(out.result.timed_out);
    // The login never shows, whatever happened.
    for (const std::string* text : {&out.result.out, &out.result.err}) {
      EXPECT_EQ(text->find(kLogin), std::string::npos) << *text;
      EXPECT_EQ(text->find(kPassword), std::string::npos) << *text;
    }
    return out;
  }

  std::string connecting() const { return "Connecting to " + server_->base_url() + "/...\n"; }

  // Only the text messages the client sent over the push channel, in the order the server recorded
  // them.
  std::vector<std::string> texts_sent() const {
    std::vector<std::string> out;
    for (const auto& m : server_->client_messages()) {
      if (m.kind == halcyx::fake::ClientMessage::Kind::Text) out.push_back(m.data);
    }
    return out;
  }

  // Declared before server_, so the server is destroyed before the scratch folder is removed.
  ScratchDir scratch_;
  std::unique_ptr<FakeDxTradeServer> server_;
};

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// ---- reports of a basic paper account ----

struct ReportCase {
  std::string command;
  std::string expected;
};

// Lets gtest print a parameter as just its command instead of dumping its bytes.
void PrintTo(const ReportCase& c, std::ostream* os) { *os << c.command; }

class DxTradeReport : public DxTradeCli, public ::testing::WithParamInterface<ReportCase> {};

TEST_P(DxTradeReport, PrintsTheReportOfThePaperAccount) {
  // One push script, used by the single push connection the test expects.
  server_->add_push_script(PushScript{{paper_account_frame()}});
  const CliRun r = run({GetParam().command});
  EXPECT_EQ(r.result.exit_code, 0) << r.result.err;
  EXPECT_EQ(r.result.out, GetParam().expected);
  EXPECT_TRUE(r.result.err.starts_with(connecting())) << r.result.err;

  // The login travelled from the file through the keyring to the server.
  const auto login = server_->requests_to("/api/auth/login");
  ASSERT_EQ(login.size(), 1u);
  // The body's keys are in alphabetical order, password before username.
  EXPECT_EQ(login[0].body,
            std::string(R"({"password":")") + kPassword + R"(","username":")" + kLogin + R"("})");
  const std::string rewritten = ScratchDir::read(r.config);
  // The password has left the rewritten file while base_url is still there.
  EXPECT_FALSE(contains(rewritten, kPassword)) << rewritten;
  EXPECT_TRUE(contains(rewritten, server_->base_url())) << rewritten;
  EXPECT_EQ(server_->push_connection_count(), 1u);
}

// The command becomes the test name, so each command must be unique and a valid name.
INSTANTIATE_TEST_SUITE_P(
    Reports, DxTradeReport,
    ::testing::Values(ReportCase{"status",
                                 "=== Account Status ===\n"
                                 "Account:  ACC1 (CODE-ACC1)\n"
                                 "Type:     Paper\n"
                                 "Currency: USD\n"
                                 "\n"
                                 "--- Metrics ---\n"
                                 "Equity:             100000.00\n"
                                 "Cash Balance:        50000.50\n"
                                 "Available Funds:    150000.25\n"
                                 "Open P&L:             -123.46\n"
                                 "Initial Margin:       2500.00\n"
                                 "\n"
                                 "Positions: 2\n"
                                 "Orders:    1\n"},
                      ReportCase{"positions",
                                 "Symbol          Qty         Cost   Cost Basis\n"
                                 "----------------------------------------------\n"
                                 "AAPL           10.0      1500.00       150.00\n"
                                 "MSFT           -5.0     -2000.00       400.00\n"},
                      ReportCase{"orders",
                                 "Symbol       Side     Type      Qty      Price     Status\n"
                                 "----------------------------------------------------------\n"
                                 "NVDA          BUY    LIMIT     25.0     120.50    WORKING\n"},
                      ReportCase{"accounts",
                                 "=== Accounts ===\n"
                                 "  ACC1 (CODE-ACC1) - Paper STOCK *\n"
                                 "  ACC2 (CODE-ACC2) - Paper STOCK\n"}),
    [](const auto& p) { return p.param.command; });

// ---- account switch ----

TEST_F(DxTradeCli, SwitchToTheConfiguredAccountReopensThePushChannel) {
  // Two scripts, one for the first push connection with ACC1 current and one for the connection
  // opened after the switch, which reports ACC2 as current.
  server_->add_push_script(PushScript{{paper_account_frame("ACC1")}});
  server_->add_push_script(PushScript{{accounts_frame("ACC2") + settings_frame("ACC2")}});
  // Sets id = "ACC2" in the [account] table, which makes the program switch away from ACC1.
  const CliRun r = run({"accounts"}, "id = \"ACC2\"\n");
  EXPECT_EQ(r.result.exit_code, 0) << r.result.err;
  EXPECT_EQ(r.result.out,
            "=== Accounts ===\n"
            "  ACC1 (CODE-ACC1) - Paper STOCK\n"
            "  ACC2 (CODE-ACC2) - Paper STOCK *\n");
  // The switch closes the first push channel and opens a second, so two connections are counted.
  EXPECT_EQ(server_->push_connection_count(), 2u);
  const auto switches = server_->requests_to("/api/accounts/switch");
  ASSERT_EQ(switches.size(), 1u);
  EXPECT_EQ(switches[0].query, "accountId=ACC2");
  EXPECT_TRUE(contains(r.result.err,
                       "[connect] Account switch: target=ACC2, current=Some(\"ACC1\"), "
                       "needs_new_ws=true\n"))
      << r.result.err;
  EXPECT_TRUE(
      contains(r.result.err, "[connect] Saved 0 destinations and 0 locates before new WS\n"));
  EXPECT_TRUE(contains(r.result.err, "[connect] New WS handshake: 0 destinations, 0 requests\n"));
}

// ---- live account guard ----

struct GuardCase {
  std::string name;
  // The value is inserted as JSON text, so "false" is the literal false.
  std::string paper;  // the paperMoney member; empty: absent; "-": no ACCOUNTS at all
  std::string expected;
};

void PrintTo(const GuardCase& c, std::ostream* os) { *os << c.name; }

class DxTradeGuard : public DxTradeCli, public ::testing::WithParamInterface<GuardCase> {};

TEST_P(DxTradeGuard, RefusesAnAccountThatIsNotPaper) {
  // A script with no frames that closes the connection, so no ACCOUNTS arrives and the guard
  // reports "unknown" with paperMoney=None.
  if (GetParam().paper == "-") {
    server_->add_push_script(PushScript{{}, /*close_after=*/true});
  } else {
    server_->add_push_script(
        PushScript{{accounts_frame("ACC1", GetParam().paper) + settings_frame("ACC1")}});
  }
  const CliRun r = run({"status"});
  EXPECT_EQ(r.result.exit_code, 1);
  EXPECT_EQ(r.result.out, "");
  // ends_with requires the guard message to be the last line of standard error.
  EXPECT_TRUE(r.result.err.ends_with("Connection failed: live account guard: account " +
                                     GetParam().expected +
                                     ". Set allow_live = true to trade on live accounts.\n"))
      << r.result.err;
}

INSTANTIATE_TEST_SUITE_P(
    LiveAccounts, DxTradeGuard,
    ::testing::Values(
        GuardCase{"PaperFalse", "false", "ACC1 is not a paper account (paperMoney=Some(false))"},
        GuardCase{"PaperAbsent", "", "ACC1 is not a paper account (paperMoney=None)"},
        GuardCase{"NoAccount", "-", "unknown is not a paper account (paperMoney=None)"}),
    [](const auto& p) { return p.param.name; });

TEST_F(DxTradeCli, AllowLiveAcceptsALiveAccount) {
  // A live account that allow_live = true must let through, so the status report shows it as Live.
  server_->add_push_script(PushScript{{accounts_frame("ACC1", "false") + settings_frame("ACC1")}});
  const CliRun r = run({"status"}, "allow_live = true\n");
  EXPECT_EQ(r.result.exit_code, 0) << r.result.err;
  EXPECT_TRUE(contains(r.result.out, "Type:     Live\n")) << r.result.out;
}

// ---- login ----

TEST_F(DxTradeCli, UnsuccessfulLoginShowsTheReplyIndented) {
  // A login reply that does not report success; the expected error shows the reply re-indented by
  // two spaces with keys sorted, so "reason" comes before "successful" and "z" last.
  server_->set_reply(
      "POST", "/api/auth/login",
      FakeReply::json(R"({"loginInfoTO":{"successful":false,"reason":"BAD"},"z":1})"));
  const CliRun r = run({"status"});
  EXPECT_EQ(r.result.exit_code, 1);
  EXPECT_EQ(r.result.err, connecting() +
                              "Connection failed: login failed: Login failed: {\n"
                              "  \"loginInfoTO\": {\n"
                              "    \"reason\": \"BAD\",\n"
                              "    \"successful\": false\n"
                              "  },\n"
                              "  \"z\": 1\n"
                              "}\n");
  // No push connection is opened after a failed login.
  EXPECT_EQ(server_->push_connection_count(), 0u);
}

TEST_F(DxTradeCli, LoginAnswered401IsAnHttpError) {
  // The status 401 alone makes it an HTTP error, even though the body reports success.
  server_->set_reply("POST", "/api/auth/login",
                     FakeReply::json(R"({"loginInfoTO":{"successful":true}})", 401));
  const CliRun r = run({"status"});
  EXPECT_EQ(r.result.exit_code, 1);
  // The reply's body is left out: a server may echo the credentials in it.
  EXPECT_EQ(r.result.err, connecting() + "Connection failed: HTTP error: HTTP 401 from " +
                              server_->base_url() + "/api/auth/login\n");
}

// ---- CSRF token ----

struct CsrfCase {
  std::string name;
  std::string page;
  // The value the account switch request is expected to carry in X-CSRF-Token.
  std::string token;
};

void PrintTo(const CsrfCase& c, std::ostream* os) { *os << c.name; }

class DxTradeCsrf : public DxTradeCli, public ::testing::WithParamInterface<CsrfCase> {};

TEST_P(DxTradeCsrf, LoginGoesOnAndTheTokenIsSent) {
  // The start page comes with a session cookie, and the login must go on whatever the page holds.
  server_->set_reply("GET", "/", FakeReply::html(GetParam().page).cookie("JSESSIONID=s1"));
  server_->add_push_script(PushScript{{paper_account_frame()}});
  const CliRun r = run({"status"});
  EXPECT_EQ(r.result.exit_code, 0) << r.result.err;
  const auto switches = server_->requests_to("/api/accounts/switch");
  ASSERT_EQ(switches.size(), 1u);
  EXPECT_EQ(switches[0].header("X-CSRF-Token"), GetParam().token);
}

// The cases pin the scrape: a content attribute placed before name="csrf" is not taken; in the
// second case the token is "w" from the viewport tag that follows, and with no later tag it is
// empty.
INSTANTIATE_TEST_SUITE_P(
    StartPages, DxTradeCsrf,
    ::testing::Values(
        CsrfCase{"NoTag", "<html><head><title>DXtrade</title></head></html>", ""},
        CsrfCase{"ContentBeforeName",
                 R"(<meta content="misplaced" name="csrf"><meta name="viewport" content="w">)",
                 "w"},
        CsrfCase{"ContentBeforeNameOnly", R"(<meta content="misplaced" name="csrf">)", ""}),
    [](const auto& p) { return p.param.name; });

// ---- account switch answered 403 ----

TEST_F(DxTradeCli, SwitchAnswered403IsOnlyReported) {
  // The switch is refused with status 403 and a text body, yet the run must still succeed.
  server_->set_reply("POST", "/api/accounts/switch", FakeReply::text("no access", 403));
  server_->add_push_script(PushScript{{paper_account_frame()}});
  const CliRun r = run({"status"}, "id = \"ACC1\"\n");
  EXPECT_EQ(r.result.exit_code, 0) << r.result.err;
  // The 403 appears only as this line on standard error, with the reply body appended.
  EXPECT_TRUE(contains(r.result.err, "[auth] switch_account got 403 for account ACC1: no access\n"))
      << r.result.err;
  // The report still opens on ACC1 after the refused switch.
  EXPECT_TRUE(r.result.out.starts_with("=== Account Status ===\nAccount:  ACC1")) << r.result.out;
}

// ---- default stock route ----

TEST_F(DxTradeCli, MissingStockRouteIsSaved) {
  // No USER_SETTINGS frame, so the account lacks a stock route and the client is expected to save
  // one.
  server_->add_push_script(PushScript{{paper_account_frame("ACC1", /*with_settings=*/false)}});
  const CliRun r = run({"status"}, "", /*debug=*/true);
  EXPECT_EQ(r.result.exit_code, 0) << r.result.err;
  // The keys are in alphabetical order, body before type.
  const std::string text =
      R"({"body":{"settings":{"DEFAULT_ORDER_ROUTE_ACC1 STOCK":"SMART"}},"type":"SAVE_USER_SETTINGS"})";
  // Waits until the server has recorded one client message before comparing, so the check does not
  // depend on timing.
  ASSERT_TRUE(server_->wait_for_client_messages(1));
  EXPECT_EQ(texts_sent(), std::vector<std::string>{text});
  EXPECT_TRUE(contains(r.result.err, "[ws] Writing user settings: " + text + "\n")) << r.result.err;
  // The escape is an em dash inside the trace line.
  EXPECT_TRUE(contains(r.result.err,
                       "[connect] USER_SETTINGS missing STOCK route \u2014 setting "
                       "DEFAULT_ORDER_ROUTE_ACC1 STOCK=SMART\n"));
  EXPECT_TRUE(contains(r.result.err, "[connect] Sent SAVE_USER_SETTINGS via WS for STOCK route\n"));
}

TEST_F(DxTradeCli, ExistingStockRouteIsLeftAlone) {
  server_->add_push_script(PushScript{{paper_account_frame()}});
  const CliRun r = run({"status"}, "", /*debug=*/true);
  EXPECT_EQ(r.result.exit_code, 0) << r.result.err;
  // With the route already present, the client sends no text message at all.
  EXPECT_TRUE(texts_sent().empty());
  EXPECT_FALSE(contains(r.result.err, "SAVE_USER_SETTINGS")) << r.result.err;
  EXPECT_TRUE(
      contains(r.result.err, "[connect] default_stock_route=None user_has_stock_route=true\n"))
      << r.result.err;
}

// ---- transport details ----

TEST_F(DxTradeCli, GzipRepliesAndCookiesSentBack) {
  FakeReply page = FakeReply::html(R"(<meta name="csrf" content="tok-gz">)");
  page.gzip = true;
  // "A=1=2" has '=' in its value, "S=first; HttpOnly" carries an attribute, and "Secure" has no
  // name=value pair.
  page.cookie("A=1=2; Path=/").cookie("S=first; HttpOnly").cookie("Secure");
  server_->set_reply("GET", "/", page);
  FakeReply login = FakeReply::json(R"({"loginInfoTO":{"successful":true}})");
  login.gzip = true;
  // The login reply sets S again, so the requests after it must carry the new value.
  login.cookie("S=second; Path=/");
  server_->set_reply("POST", "/api/auth/login", login);
  server_->add_push_script(PushScript{{paper_account_frame()}});
  const CliRun r = run({"status"});
  EXPECT_EQ(r.result.exit_code, 0) << r.result.err;

  const auto switches = server_->requests_to("/api/accounts/switch");
  ASSERT_EQ(switches.size(), 1u);
  EXPECT_EQ(switches[0].header("X-CSRF-Token"), "tok-gz");
  // Splits a Cookie header on "; " and sorts the parts, so the order of cookies does not matter;
  // an empty header gives an empty list.
  auto split = [](const std::string& header) {
    std::vector<std::string> parts;
    for (std::size_t start = 0; !header.empty();) {
      const auto end = header.find("; ", start);
      parts.push_back(header.substr(start, end - start));
      if (end == std::string::npos) break;
      start = end + 2;
    }
    std::sort(parts.begin(), parts.end());
    return parts;
  };
  const auto login_requests = server_->requests_to("/api/auth/login");
  ASSERT_EQ(login_requests.size(), 1u);
  // The login sends the page's cookies without their attributes, and "Secure" contributes no
  // cookie.
  EXPECT_EQ(split(login_requests[0].header("Cookie").value_or("")),
            (std::vector<std::string>{"A=1=2", "S=first"}));
  // After the login, S=second has replaced S=first, while A is unchanged.
  EXPECT_EQ(split(switches[0].header("Cookie").value_or("")),
            (std::vector<std::string>{"A=1=2", "S=second"}));
  // The WebSocket upgrade at /client/connector is expected to carry the same cookies as the
  // switch.
  const auto upgrades = server_->requests_to("/client/connector");
  ASSERT_EQ(upgrades.size(), 1u);
  EXPECT_EQ(split(upgrades[0].header("Cookie").value_or("")),
            (std::vector<std::string>{"A=1=2", "S=second"}));
}

}  // namespace

#ifdef HALCYX_DXSIM_PATH
namespace {

// The simulator of the demo: halcyx-cli status shows its paper account.
TEST(DxSim, StatusOfTheDemoAccount) {
  ScratchDir scratch;
  const auto port_file = scratch.path() / "port";
  const std::string sim = HALCYX_DXSIM_PATH;
  const std::string port_arg = port_file.string();
  // posix_spawn takes non-const char pointers, hence the casts; the strings themselves are not
  // changed.
  std::vector<char*> argv = {const_cast<char*>(sim.c_str()), const_cast<char*>("--port-file"),
                             const_cast<char*>(port_arg.c_str()), nullptr};
  pid_t pid = 0;
  ASSERT_EQ(posix_spawn(&pid, sim.c_str(), nullptr, nullptr, argv.data(), environ), 0);
  // Stops and reaps the simulator whenever the test returns, including after a failed ASSERT.
  struct Stop {
    pid_t pid;
    ~Stop() {
      kill(pid, SIGTERM);
      int status = 0;
      waitpid(pid, &status, 0);
    }
  } stop{pid};
  std::string port;
  // Waits for the port file up to 200 times 25 ms, about five seconds.
  for (int i = 0; i < 200 && port.empty(); ++i) {
    port = ScratchDir::read(port_file);
    if (port.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  ASSERT_FALSE(port.empty());
  // Strips trailing newlines, so "43123\n" becomes "43123".
  port.erase(port.find_last_not_of("\n") + 1);

  const auto config =
      scratch.write("config.toml", "[broker]\nbase_url = \"http://127.0.0.1:" + port +
                                       "\"\nusername = \"demo\"\n"
                                       "password = \"demo-password\"\n");
  ProcessOptions options;
  // Removes HALCYX_DEBUG so no debug trace lines are added to standard error.
  options.env["HALCYX_DEBUG"] = std::nullopt;
  // Same wrapper approach as DxTradeCli::run, so the demo login moves into a keyring of its own.
  const ProcessResult r = halcyx::e2e::run_process(
      HALCYX_WITH_KEYRING, {halcyx::e2e::cli_path().string(), "-c", config.string(), "status"},
      options);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out,
            "=== Account Status ===\n"
            "Account:  DEMO-1 (PAPER-001)\n"
            "Type:     Paper\n"
            "Currency: USD\n"
            "\n"
            "--- Metrics ---\n"
            "Equity:             102345.67\n"
            "Cash Balance:        85000.00\n"
            "Available Funds:    170000.50\n"
            "Open P&L:             1234.56\n"
            "Initial Margin:      17345.67\n"
            "\n"
            "Positions: 3\n"
            "Orders:    2\n");
}

}  // namespace
#endif
