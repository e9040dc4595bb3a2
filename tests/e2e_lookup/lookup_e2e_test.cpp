// quote, search and info through the real halcyx-cli against halcyx-dxsim and halcyx-twssim,
// as text and as JSON; AAPL's quote is held still (--fixed-quote AAPL=190.5/190.52).
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include "process.hpp"
#include "sim_process.hpp"

namespace halcyx::e2e {
namespace {

using Json = nlohmann::ordered_json;
using sim::testing::SimProcess;

// Every line of a run's standard error, without the keyring session's own noise.
std::vector<std::string> lines_of(const std::string& text) {
  // Splits on '\n' and keeps every piece except those starting with "dbus-daemon[". A final
  // newline adds no empty line, so "a\nb\n" gives {"a", "b"} while "a\n\nb" gives {"a", "", "b"}.
  // Empty text gives an empty vector, which is what the JSON runs expect of their standard error.
  // It is used on standard output too.
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = text.find('\n', start);
    // When no newline remains, end is npos and end - start is huge, so substr takes the rest of
    // the text; the check below then ends the loop.
    std::string line = text.substr(start, end - start);
    if (!line.starts_with("dbus-daemon[")) lines.push_back(line);
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return lines;
}

// One simulator and the configuration that points halcyx-cli at it.
class Simulator {
 public:
  // Lookup owns each simulator through a std::unique_ptr<Simulator>, so the derived object must be
  // destroyed through this virtual destructor.
  virtual ~Simulator() = default;
  // Runs `halcyx-cli -c CONFIG args...`.
  virtual ProcessResult run(const std::vector<std::string>& args) = 0;
};

class DxSim : public Simulator {
 public:
  DxSim() : sim_({HALCYX_DXSIM_PATH, "--port", "0", "--fixed-quote", "AAPL=190.5/190.52"}) {
    port_ = sim_.port_after("http://127.0.0.1:");
  }
  ProcessResult run(const std::vector<std::string>& args) override {
    // EXPECT rather than ASSERT, because gtest's ASSERT macros can only be used in functions
    // returning void; the run still happens and its own failure is reported as well.
    EXPECT_NE(port_, 0);
    // The login moves from the file to the keyring of the run's own session: a fresh file each
    // run.
    const auto config = scratch_.write(
        "config.toml", "[broker]\nbase_url = \"http://127.0.0.1:" + std::to_string(port_) +
                           "\"\nusername = \"demo\"\npassword = \"demo-password\"\n");
    // The CLI path goes first because the program named by HALCYX_WITH_KEYRING runs it inside its
    // own keyring session; TwsSim calls run_cli and leaves the path out.
    std::vector<std::string> argv = {cli_path().string(), "-c", config.string()};
    argv.insert(argv.end(), args.begin(), args.end());
    ProcessOptions options;
    options.env["HALCYX_DEBUG"] = std::nullopt;
    // HOME points at this instance's scratch directory, which every run of the test shares with
    // the config file.
    options.env["HOME"] = scratch_.path().string();
    ProcessResult result = run_process(HALCYX_WITH_KEYRING, argv, options);
    EXPECT_FALSE(result.timed_out);
    return result;
  }

 private:
  SimProcess sim_;
  std::uint16_t port_ = 0;
  ScratchDir scratch_;
};

class TwsSim : public Simulator {
 public:
  TwsSim() : sim_({HALCYX_TWSSIM_PATH, "--port", "0", "--fixed-quote", "AAPL=190.5/190.52"}) {
    port_ = sim_.port_after("listening on 127.0.0.1:");
  }
  ProcessResult run(const std::vector<std::string>& args) override {
    EXPECT_NE(port_, 0);
    // client_ is pre-incremented, so the first run uses client_id 21, the next 22, and so on; no
    // two runs against this simulator send the same id.
    const auto config = scratch_.write(
        "config.toml",
        "[broker]\nbroker_type = \"ibkr\"\nbase_url = \"https://unused.example\"\n"
        "gateway_address = \"127.0.0.1:" +
            std::to_string(port_) + "\"\nclient_id = " + std::to_string(++client_) + "\n");
    std::vector<std::string> argv = {"-c", config.string()};
    argv.insert(argv.end(), args.begin(), args.end());
    ProcessOptions options;
    options.env["HALCYX_DEBUG"] = std::nullopt;
    options.env["HOME"] = scratch_.path().string();
    ProcessResult result = run_cli(argv, options);
    EXPECT_FALSE(result.timed_out);
    return result;
  }

 private:
  SimProcess sim_;
  std::uint16_t port_ = 0;
  ScratchDir scratch_;
  int client_ = 20;
};

// Each case runs against both simulators.
class Lookup : public ::testing::TestWithParam<const char*> {
 protected:
  // A new simulator for each test, so nothing one test does reaches the next. Only the dxsim case
  // checks HALCYX_REQUIRE_KEYRING, since only its runs go through the keyring wrapper. Any
  // parameter other than "dxsim" gets TwsSim.
  void SetUp() override {
    if (std::string(GetParam()) == "dxsim") {
      HALCYX_REQUIRE_KEYRING();
      sim_ = std::make_unique<DxSim>();
    } else {
      sim_ = std::make_unique<TwsSim>();
    }
  }
  // Makes the same comparison as SetUp; the tests use it to choose which exact output to expect.
  bool dxtrade() const { return std::string(GetParam()) == "dxsim"; }
  std::unique_ptr<Simulator> sim_;
};

// The keys of a PriceQuote, in the writer's order.
const std::vector<std::string> kQuoteKeys = {"bid",      "ask",       "last",    "time",
                                             "volume",   "symbol",    "bidSize", "askSize",
                                             "lastSize", "prevClose", "delayed"};

// Json is ordered_json, which keeps keys in insertion order, so this vector shows the order the
// program wrote them in. That is what lets the tests compare it with kQuoteKeys or {"kind",
// "message", "exit"}.
std::vector<std::string> keys_of(const Json& object) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : object.items()) keys.push_back(key);
  return keys;
}

TEST_P(Lookup, QuoteAsTextAndJson) {
  const ProcessResult text = sim_->run({"quote", "AAPL"});
  ASSERT_EQ(text.exit_code, 0) << text.err;
  const auto lines = lines_of(text.out);
  // Three lines: the header, the dash rule and one row for the single symbol asked for.
  ASSERT_EQ(lines.size(), 3u) << text.out;
  EXPECT_EQ(lines[0], "SYMBOL            BID        ASK       LAST       VOLUME  TIME");
  EXPECT_EQ(lines[1], std::string(82, '-'));
  // The last trade moves between the held bid and ask.
  EXPECT_TRUE(lines[2].starts_with("AAPL           190.50     190.52     190.5")) << lines[2];

  const ProcessResult json = sim_->run({"quote", "AAPL", "--json"});
  ASSERT_EQ(json.exit_code, 0) << json.err;
  // A JSON run writes nothing to standard error except session lines, which lines_of drops.
  EXPECT_EQ(lines_of(json.err), std::vector<std::string>{});
  // Checked before parsing: one array followed by a single newline, with nothing after it.
  ASSERT_TRUE(json.out.ends_with("]\n")) << json.out;
  const Json document = Json::parse(json.out);
  ASSERT_EQ(document.size(), 1u);
  const Json& quote = document[0];
  EXPECT_EQ(keys_of(quote), kQuoteKeys);
  EXPECT_EQ(quote["symbol"], "AAPL");
  EXPECT_EQ(quote["bid"], 190.5);
  EXPECT_EQ(quote["ask"], 190.52);
  // The last price moves, so it is checked as a range: 190.5 <= last <= 190.52, both ends
  // included.
  ASSERT_TRUE(quote["last"].is_number()) << quote;
  EXPECT_GE(quote["last"].get<double>(), 190.5);
  EXPECT_LE(quote["last"].get<double>(), 190.52);
}

TEST_P(Lookup, SearchAsTextAndJson) {
  const ProcessResult text = sim_->run({"search", "AAPL"});
  ASSERT_EQ(text.exit_code, 0) << text.err;
  const ProcessResult json = sim_->run({"--json", "search", "AAPL"});
  ASSERT_EQ(json.exit_code, 0) << json.err;
  EXPECT_EQ(lines_of(json.err), std::vector<std::string>{});
  // An unmatched search succeeds with an empty array rather than failing.
  const ProcessResult none = sim_->run({"search", "ZZZZ", "--json"});
  EXPECT_EQ(none.exit_code, 0) << none.err;
  EXPECT_EQ(none.out, "[]\n");
  // Each simulator's instrument differs in id, type case, description and tickSize, so each
  // backend's output is compared exactly. The ID column is right-aligned: "1001" and "265598" end
  // in the same column.
  if (dxtrade()) {
    EXPECT_EQ(text.out,
              "SYMBOL     TYPE     EXCHANGE               ID  DESCRIPTION\n"
              "------------------------------------------------------------\n"
              "AAPL       STOCK    NASDAQ               1001  Apple Inc.\n");
    EXPECT_EQ(json.out, R"([{"tickSize":0.01,"id":"1001","name":"AAPL","description":"Apple Inc.",)"
                        R"("type":"STOCK","exchange":"NASDAQ"}])"
                        "\n");
  } else {
    EXPECT_EQ(text.out,
              "SYMBOL     TYPE     EXCHANGE               ID  DESCRIPTION\n"
              "------------------------------------------------------------\n"
              "AAPL       Stock    NASDAQ             265598  APPLE INC\n");
    EXPECT_EQ(json.out,
              R"([{"tickSize":null,"id":"265598","name":"AAPL","description":"APPLE INC",)"
              R"("type":"Stock","exchange":"NASDAQ"}])"
              "\n");
  }
}

TEST_P(Lookup, InfoAsTextAndJson) {
  const ProcessResult text = sim_->run({"info", "AAPL"});
  ASSERT_EQ(text.exit_code, 0) << text.err;
  const ProcessResult json = sim_->run({"info", "AAPL", "--json"});
  ASSERT_EQ(json.exit_code, 0) << json.err;
  EXPECT_EQ(lines_of(json.err), std::vector<std::string>{});
  // The text form has one line for each field that is not null in the JSON form. Labels are padded
  // to the longest label shown: "currencyPrecision:" is 18 characters, so values start at column
  // 19 here, but at column 16 in the twssim form, whose longest label is "priceIncrement:".
  if (dxtrade()) {
    EXPECT_EQ(text.out,
              "id:                1001\n"
              "symbol:            AAPL\n"
              "description:       Apple Inc.\n"
              "type:              STOCK\n"
              "currency:          USD\n"
              "currencyPrecision: 2\n"
              "precision:         2\n"
              "quantityIncrement: 1.0\n"
              "quantityPrecision: 0\n"
              "priceIncrement:    0.01\n"
              "lotSize:           1.0\n"
              "multiplier:        1.0\n"
              "open:              true\n"
              "tradingHours:      09:30-16:00 America/New_York\n");
    EXPECT_EQ(json.out, R"({"id":"1001","symbol":"AAPL","description":"Apple Inc.","type":"STOCK",)"
                        R"("subtype":null,"currency":"USD","currencyPrecision":2,"precision":2,)"
                        R"("pipsSize":null,"quantityIncrement":1.0,"quantityPrecision":0,)"
                        R"("priceIncrement":0.01,"lotSize":1.0,"multiplier":1.0,"open":true,)"
                        R"("tradingHours":"09:30-16:00 America/New_York","additionalFields":null})"
                        "\n");
  } else {
    // Ten fields are null in this JSON, and all ten are left out of the text, so only seven lines
    // remain.
    EXPECT_EQ(text.out,
              "id:             265598\n"
              "symbol:         AAPL\n"
              "description:    APPLE INC\n"
              "type:           Stock\n"
              "currency:       USD\n"
              "priceIncrement: 0.01\n"
              "tradingHours:   20240611:0400-20240611:2000; 20240612:0400-20240612:2000\n");
    EXPECT_EQ(json.out,
              R"({"id":"265598","symbol":"AAPL","description":"APPLE INC","type":"Stock",)"
              R"("subtype":null,"currency":"USD","currencyPrecision":null,"precision":null,)"
              R"("pipsSize":null,"quantityIncrement":null,"quantityPrecision":null,)"
              R"("priceIncrement":0.01,"lotSize":null,"multiplier":null,"open":null,)"
              R"("tradingHours":"20240611:0400-20240611:2000; 20240612:0400-20240612:2000",)"
              R"("additionalFields":null})"
              "\n");
  }
}

// A symbol the broker does not know: info fails with the broker's refusal (exit 5); quote shows
// it empty beside the others, with a note.
TEST_P(Lookup, UnknownSymbol) {
  const std::string unknown = dxtrade() ? "NOSUCH" : "MSFT";  // the gateway knows only AAPL
  const ProcessResult info = sim_->run({"--json", "info", unknown});
  // The broker's refusal gives exit 5, with nothing on standard output.
  EXPECT_EQ(info.exit_code, 5) << info.err;
  EXPECT_EQ(info.out, "");
  const auto error_lines = lines_of(info.err);
  // With --json the refusal is exactly one JSON line on standard error, with keys in the order
  // kind, message, exit.
  ASSERT_EQ(error_lines.size(), 1u) << info.err;
  const Json error = Json::parse(error_lines[0]);
  EXPECT_EQ(keys_of(error["error"]), (std::vector<std::string>{"kind", "message", "exit"}));
  EXPECT_EQ(error["error"]["kind"], "rejected");
  EXPECT_EQ(error["error"]["exit"], 5);

  // Without --json the same refusal has the same exit code and becomes a text message.
  const ProcessResult text = sim_->run({"info", unknown});
  EXPECT_EQ(text.exit_code, 5);
  EXPECT_NE(text.err.find("Instrument lookup failed: "), std::string::npos) << text.err;

  // The gateway refuses REJECT's market data (the DXtrade simulator quotes any symbol).
  if (!dxtrade()) {
    // The two symbols are read from the array by position: AAPL keeps its held quote, and REJECT
    // keeps its place with null prices. The run still exits 0 and writes one JSON warning line on
    // standard error.
    const ProcessResult quote = sim_->run({"--json", "quote", "AAPL", "REJECT"});
    EXPECT_EQ(quote.exit_code, 0) << quote.err;
    const Json document = Json::parse(quote.out);
    ASSERT_EQ(document.size(), 2u);
    EXPECT_EQ(document[0]["bid"], 190.5);
    EXPECT_EQ(document[1]["symbol"], "REJECT");
    EXPECT_TRUE(document[1]["bid"].is_null() && document[1]["ask"].is_null() &&
                document[1]["last"].is_null());
    const auto warnings = lines_of(quote.err);
    ASSERT_EQ(warnings.size(), 1u) << quote.err;
    const Json warning = Json::parse(warnings[0]);
    EXPECT_EQ(warning["warning"]["kind"], "no_quote");
    EXPECT_EQ(warning["warning"]["symbol"], "REJECT");

    const ProcessResult table = sim_->run({"quote", "REJECT"});
    EXPECT_EQ(table.exit_code, 0);
    EXPECT_NE(table.err.find("No quote for REJECT: "), std::string::npos) << table.err;
    // In the table the refused symbol's row holds the symbol alone, ending the output.
    EXPECT_TRUE(table.out.ends_with("\nREJECT\n")) << table.out;
  }
}

// The lambda turns each parameter into the test name suffix, as in QuoteAsTextAndJson/dxsim.
INSTANTIATE_TEST_SUITE_P(BothSimulators, Lookup, ::testing::Values("dxsim", "twssim"),
                         [](const auto& param_info) { return std::string(param_info.param); });

}  // namespace
}  // namespace halcyx::e2e
