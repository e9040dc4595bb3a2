// The order commands end to end: halcyx-cli against halcyx-twssim and halcyx-dxsim (preview,
// confirmation, submit, rejection, guard, cancel, close), the confirmation question through
// run(), and a DXtrade order whose answer is lost.
#include <chrono>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app.hpp"
#include "connectors.hpp"
#include "fake_dxtrade.hpp"
#include "process.hpp"
#include "push_frames.hpp"
#include "sim_process.hpp"

namespace halcyx::e2e {
namespace {

using json = nlohmann::ordered_json;
using sim::testing::SimProcess;

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// Drops the lines the private D-Bus session of with-keyring writes.
std::string without_session_noise(const std::string& err) {
  // Unlike lines_of, this returns text, and it ends every kept line with "\n", even a last line
  // that had none. That way substring checks such as "No working order 999999\n" hold either way.
  std::string out;
  std::istringstream lines(err);
  for (std::string line; std::getline(lines, line);) {
    if (!line.starts_with("dbus-daemon[")) out += line + "\n";
  }
  return out;
}

// The first JSON document of a run's standard output.
json document(const ProcessResult& r) { return json::parse(r.out, nullptr, false); }

// One back end: its simulator (AAPL quoted at 190.00/190.10) and a way to run the program
// against it with an optional [risk] table.
class Backend {
 public:
  virtual ~Backend() = default;
  // The account each backend's simulator reports; the order echo in previews and answers must
  // carry it.
  [[nodiscard]] virtual std::string account() const = 0;
  // risk is appended as is after the [broker] table, so a string starting with "[risk]" opens a
  // new TOML table. An empty string leaves the config without one.
  [[nodiscard]] virtual ProcessResult run(const std::vector<std::string>& args,
                                          const std::string& risk = "") = 0;
};

class TwsSim final : public Backend {
 public:
  // Held at bid 190 and ask 190.10: the preview then gives a notional of 10 x 190.10 = 1901.
  TwsSim() : sim_({HALCYX_TWSSIM_PATH, "--port", "0", "--fixed-quote", "AAPL=190/190.10"}) {
    port_ = sim_.port_after("127.0.0.1:");
  }
  std::string account() const override { return "DU1234567"; }
  ProcessResult run(const std::vector<std::string>& args, const std::string& risk) override {
    // The first run uses client_id 11, and each later run the next number.
    const auto config = home_.write(
        "config.toml", "[broker]\nbroker_type = \"ibkr\"\nbase_url = \"https://unused.example\"\n"
                       "gateway_address = \"127.0.0.1:" +
                           std::to_string(port_) + "\"\nclient_id = " + std::to_string(++client_) +
                           "\n" + risk);
    std::vector<std::string> argv = {"-c", config.string()};
    argv.insert(argv.end(), args.begin(), args.end());
    ProcessOptions options;
    options.env.emplace("HOME", home_.path().string());
    options.env.emplace("HALCYX_DEBUG", std::nullopt);
    // Each run is allowed 60 seconds here and 90 for DxSim.
    options.timeout = std::chrono::seconds(60);
    return run_cli(argv, options);
  }

 private:
  SimProcess sim_;
  std::uint16_t port_ = 0;
  int client_ = 10;
  ScratchDir home_;
};

class DxSim final : public Backend {
 public:
  DxSim() : sim_({HALCYX_DXSIM_PATH, "--fixed-quote", "AAPL=190/190.10"}) {
    port_ = sim_.port_after("http://127.0.0.1:");
  }
  std::string account() const override { return "DEMO-1"; }
  // Each run has a keyring of its own; the login moves there from the file on load.
  ProcessResult run(const std::vector<std::string>& args, const std::string& risk) override {
    // The login is written to the file each run; the keyring session that receives it lasts only
    // for that run.
    const auto config = home_.write(
        "config.toml", "[broker]\nbase_url = \"http://127.0.0.1:" + std::to_string(port_) +
                           "/\"\nusername = \"u\"\npassword = \"p\"\n" + risk);
    std::vector<std::string> argv = {cli_path().string(), "-c", config.string()};
    argv.insert(argv.end(), args.begin(), args.end());
    ProcessOptions options;
    options.env.emplace("HALCYX_DEBUG", std::nullopt);
    options.timeout = std::chrono::seconds(90);
    ProcessResult r = run_process(HALCYX_WITH_KEYRING, argv, options);
    // Session noise is removed here, so the tests' exact and substring checks see only the CLI's
    // own standard error.
    r.err = without_session_noise(r.err);
    return r;
  }

 private:
  SimProcess sim_;
  std::uint16_t port_ = 0;
  ScratchDir home_;
};

// "ibkr" selects the gateway simulator; any other name selects the DxSim backend.
std::unique_ptr<Backend> start_backend(const std::string& name) {
  if (name == "ibkr") return std::make_unique<TwsSim>();
  return std::make_unique<DxSim>();
}

class Orders : public ::testing::TestWithParam<std::string> {
 protected:
  // A fresh backend for each test, so each one starts from the simulator's initial state;
  // ClosesHalfThenTheWholePosition needs the 100-share AAPL position to be there.
  void SetUp() override { backend_ = start_backend(GetParam()); }
  // Every run is checked for a timeout here, so the tests only look at exit codes and output.
  ProcessResult run(const std::vector<std::string>& args, const std::string& risk = "") {
    ProcessResult r = backend_->run(args, risk);
    EXPECT_FALSE(r.timed_out);
    return r;
  }
  // The working-orders report's lines for a BUY LIMIT AAPL order of 10 at `price`.
  std::size_t working_at(const std::string& price) {
    // The report is matched line by line on the symbol prefix, " BUY ", " 10.0 " and the price
    // text. A count of 0 after a refused or unconfirmed command shows that nothing reached the
    // broker.
    const ProcessResult orders = run({"orders"});
    EXPECT_EQ(orders.exit_code, 0) << orders.err;
    std::size_t count = 0;
    std::istringstream lines(orders.out);
    for (std::string line; std::getline(lines, line);) {
      if (line.starts_with("AAPL") && contains(line, " BUY ") && contains(line, " 10.0 ") &&
          contains(line, price))
        ++count;
    }
    return count;
  }
  // The AAPL line of the positions report; empty when there is none.
  std::string aapl_position() {
    const ProcessResult positions = run({"positions"});
    EXPECT_EQ(positions.exit_code, 0) << positions.err;
    std::istringstream lines(positions.out);
    for (std::string line; std::getline(lines, line);) {
      // The "AAPL " prefix with its space matches only the AAPL row; the first such row is
      // returned.
      if (line.starts_with("AAPL ")) return line;
    }
    return "";
  }

  std::unique_ptr<Backend> backend_;
};

TEST_P(Orders, PreviewAndUnconfirmedSubmitSendNothingThenSubmitAndCancel) {
  const std::vector<std::string> order = {"buy", "AAPL", "10", "--limit", "150.25"};
  // --json goes first, before the command, and the mode flags go after the order, so each step
  // differs from the others only in those flags.
  auto with = [&](std::vector<std::string> more) {
    std::vector<std::string> args = {"--json"};
    args.insert(args.end(), order.begin(), order.end());
    args.insert(args.end(), more.begin(), more.end());
    return args;
  };

  const ProcessResult preview = run(with({"--preview"}));
  EXPECT_EQ(preview.exit_code, 0) << preview.err;
  // document() parses without exceptions; on output that is not JSON it returns a discarded value,
  // which is not an object, so the next assertion fails with the output shown.
  json shown = document(preview);
  ASSERT_TRUE(shown.is_object()) << preview.out;
  const json expected_order = {{"account", backend_->account()},
                               {"symbol", "AAPL"},
                               {"side", "BUY"},
                               {"quantity", 10.0},
                               {"type", "LIMIT"},
                               {"limitPrice", 150.25},
                               {"stopPrice", nullptr},
                               {"timeInForce", "DAY"}};
  EXPECT_EQ(shown["order"], expected_order);
  EXPECT_EQ(shown["quote"]["bid"], 190.0);
  EXPECT_EQ(shown["quote"]["ask"], 190.1);
  EXPECT_EQ(shown["notional"], 1901.0);  // 10 x the ask, above the limit
  EXPECT_EQ(shown["guard"], json({{"pass", true}, {"reason", nullptr}}));
  std::vector<std::string> keys;
  for (const auto& [key, value] : shown.items()) keys.push_back(key);
  // ordered_json keeps the written order of the keys, so this checks both the set of keys and
  // their sequence.
  EXPECT_EQ(keys, (std::vector<std::string>{"order", "quote", "notional", "guard"}));

  // Off a terminal only --yes confirms.
  const ProcessResult unconfirmed = run(with({"--submit"}));
  // Standard input is not a terminal here, so --submit without --yes stops with exit 7 and a
  // not_confirmed error. The working-order count then shows nothing was placed.
  EXPECT_EQ(unconfirmed.exit_code, 7) << unconfirmed.err;
  EXPECT_EQ(unconfirmed.out, "");
  EXPECT_TRUE(contains(unconfirmed.err, R"("kind":"not_confirmed")")) << unconfirmed.err;
  EXPECT_EQ(working_at("150.25"), 0u);

  const ProcessResult sent = run(with({"--submit", "--yes"}));
  EXPECT_EQ(sent.exit_code, 0) << sent.err;
  json answer = document(sent);
  ASSERT_TRUE(answer.is_object()) << sent.out;
  ASSERT_TRUE(answer["orderId"].is_string()) << sent.out;
  EXPECT_TRUE(answer["confirmation"].is_string());
  // The answer echoes the same order the preview showed.
  EXPECT_EQ(answer["order"], expected_order);
  EXPECT_EQ(working_at("150.25"), 1u);

  const std::string id = answer["orderId"];
  // An id with no working order exits 1 with a message naming it.
  const ProcessResult unknown = run({"cancel", "999999", "--yes"});
  EXPECT_EQ(unknown.exit_code, 1);
  EXPECT_TRUE(contains(unknown.err, "No working order 999999\n")) << unknown.err;
  // Checked before the confirmed cancel: the count still being 1 shows that an unconfirmed cancel
  // leaves the order alone.
  const ProcessResult unconfirmed_cancel = run({"cancel", id});
  EXPECT_EQ(unconfirmed_cancel.exit_code, 7) << unconfirmed_cancel.err;
  EXPECT_EQ(working_at("150.25"), 1u);
  const ProcessResult cancelled = run({"cancel", id, "--yes"});
  EXPECT_EQ(cancelled.exit_code, 0) << cancelled.err;
  EXPECT_EQ(working_at("150.25"), 0u);
}

TEST_P(Orders, RejectionAndGuardRefusalExitWithTheirStatus) {
  // The broker refuses REJECT: exit 5, with its own reason after the "Order rejected: " prefix.
  const ProcessResult rejected = run({"buy", "REJECT", "10", "--market", "--submit", "--yes"});
  EXPECT_EQ(rejected.exit_code, 5) << rejected.err;
  EXPECT_TRUE(contains(rejected.err, "Order rejected: ")) << rejected.err;
  EXPECT_TRUE(contains(rejected.err, "REJECT are not accepted")) << rejected.err;
  EXPECT_EQ(rejected.out, "");

  // A limit of 5 makes the 10-share order fail the guard. The preview then exits 6 rather than 0,
  // and the submit is refused with the same reason before anything is sent.
  const std::string risk = "[risk]\nmax_order_quantity = 5\n";
  const ProcessResult preview =
      run({"--json", "buy", "AAPL", "10", "--limit", "150.25", "--preview"}, risk);
  EXPECT_EQ(preview.exit_code, 6) << preview.err;
  EXPECT_EQ(document(preview)["guard"],
            json({{"pass", false}, {"reason", "order quantity 10 exceeds max_order_quantity 5"}}));
  const ProcessResult refused =
      run({"buy", "AAPL", "10", "--limit", "150.25", "--submit", "--yes"}, risk);
  EXPECT_EQ(refused.exit_code, 6) << refused.err;
  EXPECT_TRUE(contains(refused.err,
                       "Order refused: order quantity 10 exceeds max_order_quantity 5\n"))
      << refused.err;
  EXPECT_EQ(working_at("150.25"), 0u);
}

TEST_P(Orders, ClosesHalfThenTheWholePosition) {
  const std::string before = aapl_position();
  // The precondition comes from the fresh simulator: 100 shares of AAPL before anything is closed.
  ASSERT_TRUE(contains(before, " 100.0 ")) << before;

  // --half of 100 gives SELL 50 at MARKET; the preview leaves the position at 100.
  const ProcessResult preview = run({"--json", "close", "AAPL", "--half", "--preview"});
  EXPECT_EQ(preview.exit_code, 0) << preview.err;
  const json shown = document(preview);
  EXPECT_EQ(shown["order"]["side"], "SELL");
  EXPECT_EQ(shown["order"]["quantity"], 50.0);
  EXPECT_EQ(shown["order"]["type"], "MARKET");
  EXPECT_TRUE(contains(aapl_position(), " 100.0 "));

  const ProcessResult half = run({"close", "AAPL", "--half", "--submit", "--yes"});
  EXPECT_EQ(half.exit_code, 0) << half.err;
  EXPECT_TRUE(contains(aapl_position(), " 50.0 "));
  const ProcessResult whole = run({"close", "AAPL", "--submit", "--yes"});
  EXPECT_EQ(whole.exit_code, 0) << whole.err;
  EXPECT_EQ(aapl_position(), "");
  // With no position left, a third close exits 1 instead of sending an empty order.
  const ProcessResult none = run({"close", "AAPL", "--submit", "--yes"});
  EXPECT_EQ(none.exit_code, 1);
  EXPECT_TRUE(contains(none.err, "No position in AAPL\n")) << none.err;
}

// Parsing is the same whatever the back end: the gateway simulator alone.
class OrderUsage : public Orders {};

TEST_P(OrderUsage, UsageMistakesSendNothing) {
  // Every case must fail as a usage error with exit 2. The final working-order count shows that
  // none of them sent an order.
  const std::vector<std::vector<std::string>> cases = {
      {"buy", "AAPL", "10", "--limit", "150.25"},                             // no mode
      {"buy", "AAPL", "10", "--limit", "150.25", "--preview", "--submit"},    // both modes
      {"buy", "AAPL", "10", "--submit", "--yes"},                             // no price kind
      {"buy", "AAPL", "10", "--limit", "1", "--market", "--submit", "--yes"},  // both
      {"buy", "AAPL", "10", "--market", "--tif", "WEEK", "--submit", "--yes"},
      {"buy", "AAPL", "ten", "--market", "--submit", "--yes"},
      {"close", "AAPL", "--yes"},
  };
  for (const auto& args : cases) {
    const ProcessResult r = run(args);
    EXPECT_EQ(r.exit_code, 2) << args[3] << ": " << r.err;
  }
  EXPECT_EQ(working_at("150.25"), 0u);
}

TEST_P(OrderUsage, TextPreviewShowsTheOrderTheQuoteAndTheVerdict) {
  // Given both --limit and --stop, the order type is STOP_LIMIT, and "gtc" is printed as GTC. The
  // quantity shows as 10 and the stop as 151.00. With no last trade, "-" is shown. The notional
  // 1900.00 is 10 x the bid of 190.00 for this sell, where the buy preview used the ask.
  const ProcessResult r = run(
      {"sell", "AAPL", "10", "--limit", "150.25", "--stop", "151", "--tif", "gtc", "--preview"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out,
            "Account:       DU1234567\n"
            "Symbol:        AAPL\n"
            "Side:          SELL\n"
            "Quantity:      10\n"
            "Type:          STOP_LIMIT\n"
            "Limit price:   150.25\n"
            "Stop price:    151.00\n"
            "Time in force: GTC\n"
            "Last quote:    bid 190.00  ask 190.10  last -\n"
            "Notional:      1900.00\n"
            "Guard:         pass\n");
}

INSTANTIATE_TEST_SUITE_P(BothBackends, Orders, ::testing::Values("ibkr", "dxtrade"),
                         [](const auto& param_info) { return param_info.param; });
// The usage cases run once, against the gateway simulator only.
INSTANTIATE_TEST_SUITE_P(Gateway, OrderUsage, ::testing::Values("ibkr"),
                         [](const auto& param_info) { return param_info.param; });

// The question on a terminal, through run() against the gateway simulator.
TEST(OrdersOnATerminal, TheConfirmPolicyAndTheAnswerDecide) {
  // One simulator serves every case; each case gets its own client_id, starting at 41.
  SimProcess sim({HALCYX_TWSSIM_PATH, "--port", "0", "--fixed-quote", "AAPL=190/190.10"});
  const std::uint16_t port = sim.port_after("127.0.0.1:");
  ScratchDir home;
  struct Case {
    const char* confirm;  // the [risk] confirm setting; empty: none (live accounts only)
    const char* answer;
    int exit;
    bool asked;
  };
  // Under "always" the question is asked. "y" and " YES " (spaces and case ignored) send the order
  // and exit 0; "n" and empty input exit 7. With no confirm setting, or with "never", the order is
  // sent without asking, even though the answer is "n".
  const Case cases[] = {
      {"always", "y\n", 0, true}, {"always", " YES \n", 0, true}, {"always", "n\n", 7, true},
      {"always", "", 7, true},    {"", "n\n", 0, false},          {"never", "n\n", 0, false},
  };
  int client = 40;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.confirm) + " / " + c.answer);
    std::string toml = "[broker]\nbroker_type = \"ibkr\"\nbase_url = \"https://unused.example\"\n"
                       "gateway_address = \"127.0.0.1:" +
                       std::to_string(port) + "\"\nclient_id = " + std::to_string(++client) + "\n";
    // The [risk] table is written only when the case sets confirm.
    if (*c.confirm != '\0') toml += std::string("[risk]\nconfirm = \"") + c.confirm + "\"\n";
    const auto config = home.write("config.toml", toml);
    std::ostringstream out;
    std::ostringstream err;
    std::istringstream in(c.answer);
    // cli::run is called in the test process with string streams, and stdin_terminal set to true
    // so the program acts as if on a terminal; cli::connect_broker is the connector it uses.
    const int code = cli::run(
        {"halcyx-cli", "-c", config.string(), "buy", "AAPL", "10", "--limit", "150.25",
         "--submit"},
        cli::Streams{.out = out, .err = err, .in = in, .stdin_terminal = true}, cli::connect_broker);
    EXPECT_EQ(code, c.exit) << err.str();
    EXPECT_EQ(contains(err.str(), "Send BUY 10 AAPL LIMIT 150.25 DAY on account DU1234567? [y/N] "),
              c.asked)
        << err.str();
    // An order id is printed exactly when the run exits 0.
    EXPECT_EQ(contains(out.str(), "Order ID: "), c.exit == 0) << out.str();
  }
}

// A DXtrade order whose answer never comes: exit 8, the advice, and no second request.
TEST(OrdersLostAnswer, ExitsEightAndIsNotSentAgain) {
  auto started = fake::FakeDxTradeServer::start();
  ASSERT_TRUE(started) << started.error();
  fake::FakeDxTradeServer& server = **started;
  const std::string account =
      R"({"id":"ACC1","accountCode":"C1","currency":"USD","paperMoney":true})";
  // The default push script sends one frame: the tracking id, a "|", then an ACCOUNTS envelope
  // naming ACC1 as both the current and the only available account.
  server.set_default_push_script(fake::PushScript{
      {"0a1b2c3d-0000-4000-8000-00000000000a|" +
       fake::push_envelope("ACCOUNTS", R"({"currentAccount":)" + account +
                                           R"(,"availableAccounts":[)" + account + "]}")}});
  // The order arrives; the connection is cut before the answer leaves.
  server.set_route("POST", "/api/orders/single", [&server](const fake::RecordedRequest&) {
    // Connections are dropped before the reply is returned, so the order is recorded by the server
    // but the client never gets the answer.
    server.drop_connections();
    return fake::FakeReply::json(R"({"orderId":1})");
  });
  ScratchDir home;
  const auto config = home.write("config.toml", "[broker]\nbase_url = \"" + server.base_url() +
                                                    "/\"\nusername = \"u\"\npassword = \"p\"\n");
  ProcessOptions options;
  options.env.emplace("HALCYX_DEBUG", std::nullopt);
  options.timeout = std::chrono::seconds(90);
  ProcessResult r = run_process(HALCYX_WITH_KEYRING,
                                {cli_path().string(), "-c", config.string(), "--json", "buy",
                                 "AAPL", "10", "--market", "--submit", "--yes"},
                                options);
  r.err = without_session_noise(r.err);
  // A lost answer gives exit 8 and an unknown_outcome error with advice to check the orders.
  // Exactly one request recorded means the CLI did not send the order again.
  EXPECT_EQ(r.exit_code, 8) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(contains(r.err, R"({"error":{"kind":"unknown_outcome","message":")")) << r.err;
  EXPECT_TRUE(contains(r.err, "check the orders")) << r.err;
  EXPECT_EQ(server.requests_to("/api/orders/single").size(), 1u);
}

}  // namespace
}  // namespace halcyx::e2e
