// --json through run(), with a stand-in connector holding a fixed state.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>
#include <stdlib.h>

#include <gtest/gtest.h>

#include "app.hpp"
#include "record_json.hpp"

namespace halcyx::cli {
namespace {

namespace fs = std::filesystem;

// Answers the lookups from fixed data, or fails them all with `failure`.
class StandInHandle : public BrokerHandle {
 public:
  // Drives run() with --json and with plain text across the report, search and info subcommands.
  // The connector returns a session built from state_ and StandInHandle, or fails with
  // connect_failure_. run_with puts -c and the fixture's config path before the given arguments
  // and clears both streams, so changing config_, state_ or connect_failure_ between calls changes
  // the next run. StandInHandle answers search and instrument lookups from fixed data unless
  // failure is set, which lets the tests map error causes to exit statuses. The expected JSON
  // lists every field, with null wherever the fixed data left a value unset.
  std::optional<Error> failure;

  Result<std::string> place_order(const std::string&, const std::string&, double,
                                  const std::string&, std::optional<double>, std::optional<double>,
                                  const std::string&, const std::optional<std::string>&,
                                  const std::optional<std::string>&) override {
    return std::unexpected(Error::config("not here"));
  }
  Result<std::string> cancel_order(const std::string&, const std::string&) override {
    return std::unexpected(Error::config("not here"));
  }
  Result<std::string> close_position(const std::string&, const std::string&) override {
    return std::unexpected(Error::config("not here"));
  }
  // Only the text "app" matches; any other text returns an empty list, which prints the "No
  // symbols match" line. The second suggestion sets only its name, so its text row is just APP and
  // its other JSON fields are null.
  Result<std::vector<SymbolSuggest>> search_symbol(const std::string& text) override {
    if (failure) return std::unexpected(*failure);
    if (text != "app") return std::vector<SymbolSuggest>{};
    return std::vector<SymbolSuggest>{{.tickSize = 0.01,
                                       .id = "1001",
                                       .name = "AAPL",
                                       .description = "Apple Inc.",
                                       .type = "STOCK",
                                       .exchange = "NASDAQ"},
                                      {.name = "APP"}};
  }
  // Echoes the requested symbol back with fixed id, currency, increment and open flag.
  Result<Instrument> get_instrument_info(const std::string& symbol) override {
    if (failure) return std::unexpected(*failure);
    Instrument instrument{
        .id = "1001", .symbol = symbol, .currency = "USD", .priceIncrement = 0.01, .open = true};
    // Set to an empty map, so the JSON shows {} for additionalFields rather than null.
    instrument.additionalFields = std::map<std::string, json::Value>{};
    return instrument;
  }
  Status switch_account(const std::string&) override { return {}; }
  std::string broker_name() const override { return "dxtrade"; }
};

// The state every report case reads: a current account with metrics, a position and an order.
AppState fixed_state() {
  AppState state;
  const Account account{.id = "ACC-7",
                        .accountCode = "C7",
                        .tradeAssetTypes = std::vector<std::string>{"STOCK"},
                        .currency = "USD",
                        .paperMoney = true};
  // ACC-8 has only an id, so every other field in its JSON entry is null. The current account
  // stays ACC-7.
  state.accounts = {account, Account{.id = "ACC-8"}};
  state.currentAccount = account;
  state.metrics = AccountMetrics{.availableFunds = 500.25, .equity = 1000.0};
  state.positions = {
      Position{.accountId = "ACC-7", .quantity = 10.0, .cost = 1905.0, .symbol = "AAPL"}};
  state.orders = {Order{.account = "ACC-7",
                        .orderId = "880001",
                        .type = "LIMIT",
                        .instrument = "AAPL",
                        .status = "WORKING",
                        .side = "BUY",
                        .quantity = 10.0,
                        .limitPrice = 190.5}};
  return state;
}

// Wall-clock milliseconds since the epoch, the same unit that epoch_ms_to_iso_ms takes below.
std::int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

class RunJson : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "halcyx-cli-json-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    config_ = (dir_ / "config.toml").string();
    std::ofstream(config_)
        << "[broker]\nbroker_type = \"ibkr\"\nbase_url = \"https://x.example\"\n";
    handle_ = std::make_shared<StandInHandle>();
  }
  void TearDown() override { fs::remove_all(dir_); }

  int run_with(const std::vector<std::string>& args) {
    std::vector<std::string> argv{"halcyx-cli", "-c", config_};
    argv.insert(argv.end(), args.begin(), args.end());
    out_.str("");
    err_.str("");
    // The session gets a nullptr streamer, so any subcommand that needs a stream fails even though
    // the connection succeeds.
    return run(argv, out_, err_, [this](const Config&) -> Result<BrokerSession> {
      if (connect_failure_) return std::unexpected(*connect_failure_);
      // state_ is read at each call, so a test may replace it before running.
      return BrokerSession(state_, handle_, nullptr);
    });
  }

  fs::path dir_;
  std::string config_;
  AppState state_ = fixed_state();
  std::shared_ptr<StandInHandle> handle_;
  // When set, each connection attempt fails with this error before any session exists.
  std::optional<Error> connect_failure_;
  std::ostringstream out_;
  std::ostringstream err_;
};

TEST_F(RunJson, EachReportWritesItsDocument) {
  const std::string account =
      R"({"id":"ACC-7","accountCode":"C7","cashType":null,"tradeAssetTypes":["STOCK"],)"
      R"("currency":"USD","paperMoney":true})";
  const std::pair<const char*, std::string> cases[] = {
      {"positions",
       R"([{"uid":null,"accountId":"ACC-7","positionKey":null,"quantity":10.0,"cost":1905.0,)"
       R"("costBasis":null,"openCost":null,"marginRate":null,"time":null,"modifiedTime":null,)"
       R"("userLogin":null,"takeProfit":null,"stopLoss":null,"symbol":"AAPL"}])"},
      {"orders",
       R"([{"account":"ACC-7","orderId":"880001","orderCode":null,"version":null,)"
       R"("clientOrderId":null,"actionCode":null,"legCount":null,"type":"LIMIT",)"
       R"("instrument":"AAPL","status":"WORKING","finalStatus":null,"side":"BUY","tif":null,)"
       R"("legs":null,"issueTime":null,"transactionTime":null,"orderChainId":null,)"
       R"("quantity":10.0,"limitPrice":190.5,"averagePrice":null,"filledQuantity":null,)"
       R"("remainingQuantity":null,"rejectReason":null,"timeInForce":null,"instruments":null,)"
       R"("createdTime":null,"modifiedTime":null,"lastFillTime":null}])"},
      {"accounts",
       R"({"current":"ACC-7","accounts":[)" + account +
           R"(,{"id":"ACC-8","accountCode":null,"cashType":null,"tradeAssetTypes":null,)"
           R"("currency":null,"paperMoney":null}]})"},
  };
  for (const auto& [report, document] : cases) {
    SCOPED_TRACE(report);
    // --json before and after the command name.
    for (const bool json_first : {true, false}) {
      // Both placements of --json must give the same document and leave the error stream empty,
      // with not even the Connecting line.
      EXPECT_EQ(run_with(json_first ? std::vector<std::string>{"--json", report}
                                    : std::vector<std::string>{report, "--json"}),
                0);
      EXPECT_EQ(out_.str(), document + "\n");
      EXPECT_EQ(err_.str(), "");
    }
  }
}

TEST_F(RunJson, StatusCarriesTheLinkUpSinceTheConnection) {
  const std::int64_t before = now_ms();
  ASSERT_EQ(run_with({"status", "--json"}), 0);
  const std::int64_t after = now_ms();
  EXPECT_EQ(err_.str(), "");
  auto document = OrderedJson::parse(out_.str());
  // The connection's time is the clock's: within the run, on the millisecond.
  const std::string since = document["link"]["since"];
  EXPECT_GE(since, epoch_ms_to_iso_ms(before));
  EXPECT_LE(since, epoch_ms_to_iso_ms(after));
  // The time is swapped for a fixed marker so the rest of the document can be compared exactly.
  document["link"]["since"] = "T";
  EXPECT_EQ(dump_line(document),
            R"({"account":{"id":"ACC-7","accountCode":"C7","cashType":null,)"
            R"("tradeAssetTypes":["STOCK"],"currency":"USD","paperMoney":true},)"
            R"("metrics":{"availableFunds":500.25,"openPl":null,"equity":1000.0,)"
            R"("initialMargin":null,"maintenanceMargin":null,"netLiquidation":null,)"
            R"("cashWithoutLoan":null,"stockBuyingPower":null,"settledFunds":null,)"
            R"("dayClosedPl":null,"dayNetPl":null,"dayOpenPl":null},"positions":1,"orders":1,)"
            R"("link":{"state":"up","since":"T","attempt":null,"nextTry":null,"reason":null}})");
}

TEST_F(RunJson, StatusOfAnEmptySessionAndOfOneWithALinkEvent) {
  // An empty AppState has no account or metrics, so both print null and both counts are 0.
  state_ = AppState{};
  // staleSinceMs becomes since, and nextTryMs, 5000 ms later, becomes nextTry five seconds after
  // it. attempt and reason are copied through.
  state_.link = event::LinkState{.status = event::LinkStatus::reconnecting,
                                 .attempt = 2,
                                 .nextTryMs = 1'796'895'005'000,
                                 .reason = "connection reset",
                                 .staleSinceMs = 1'796'895'000'000};
  ASSERT_EQ(run_with({"--json", "status"}), 0);
  EXPECT_EQ(out_.str(), R"({"account":null,"metrics":null,"positions":0,"orders":0,"link":)"
                        R"({"state":"reconnecting","since":"2026-12-10T09:30:00.000Z","attempt":2,)"
                        R"("nextTry":"2026-12-10T09:30:05.000Z","reason":"connection reset"}})"
                        "\n");
}

TEST_F(RunJson, FailuresAreOneErrorLineAndReportsKeepExitOne) {
  connect_failure_ = Error::login("bad credentials");
  // A failed connection exits 1 for a report and writes a single JSON error line with kind auth.
  EXPECT_EQ(run_with({"--json", "positions"}), 1);
  EXPECT_EQ(out_.str(), "");
  EXPECT_EQ(err_.str(),
            R"({"error":{"kind":"auth","message":"login failed: bad credentials","exit":1}})"
            "\n");

  // The same failure in a lookup exits by its cause.
  EXPECT_EQ(run_with({"--json", "info", "AAPL"}), 4);
  EXPECT_EQ(out_.str(), "");
  EXPECT_EQ(err_.str(),
            R"({"error":{"kind":"auth","message":"login failed: bad credentials","exit":4}})"
            "\n");

  // probe-history keeps its standard output; its progress lines are left out and its failure
  // is the error line (the stand-in session has no stream to start).
  connect_failure_.reset();
  EXPECT_EQ(run_with({"probe-history", "--json"}), 1);
  EXPECT_EQ(out_.str(), "");
  const auto probe = nlohmann::json::parse(err_.str());
  EXPECT_EQ(probe["error"]["kind"], "transport");
  EXPECT_EQ(probe["error"]["exit"], 1);

  // This path change lasts for the rest of the test because run_with reads config_ on each call.
  config_ = (dir_ / "missing.toml").string();
  EXPECT_EQ(run_with({"accounts", "--json"}), 1);
  EXPECT_EQ(out_.str(), "");
  const auto line = nlohmann::json::parse(err_.str());
  EXPECT_EQ(line["error"]["kind"], "config");
  EXPECT_EQ(line["error"]["exit"], 1);
}

TEST_F(RunJson, UsageErrorsWithJsonAreErrorLinesWithExitTwo) {
  // Each argument list holds one usage error: an unknown flag, quote given no symbol, and info
  // given no symbol.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--json", "status", "--bogus"},
        std::vector<std::string>{"quote", "--json"}, std::vector<std::string>{"--json", "info"}}) {
    // The first and last arguments name the case in failure messages.
    SCOPED_TRACE(args.front() + " " + args.back());
    EXPECT_EQ(run_with(args), 2);
    EXPECT_EQ(out_.str(), "");
    const auto line = nlohmann::json::parse(err_.str());
    EXPECT_EQ(line["error"]["kind"], "usage");
    EXPECT_EQ(line["error"]["exit"], 2);
  }
}

TEST_F(RunJson, SearchAndInfoAsTextAndJson) {
  EXPECT_EQ(run_with({"search", "app"}), 0);
  // The ID column is right-aligned, and a suggestion with only a name prints just that name.
  EXPECT_EQ(out_.str(),
            "SYMBOL     TYPE     EXCHANGE               ID  DESCRIPTION\n"
            "------------------------------------------------------------\n"
            "AAPL       STOCK    NASDAQ               1001  Apple Inc.\n"
            "APP\n");
  EXPECT_EQ(run_with({"search", "zzz"}), 0);
  EXPECT_EQ(out_.str(), "No symbols match zzz.\n");
  EXPECT_EQ(run_with({"search", "app", "--json"}), 0);
  EXPECT_EQ(out_.str(),
            R"([{"tickSize":0.01,"id":"1001","name":"AAPL","description":"Apple Inc.",)"
            R"("type":"STOCK","exchange":"NASDAQ"},{"tickSize":null,"id":null,"name":"APP",)"
            R"("description":null,"type":null,"exchange":null}])"
            "\n");
  EXPECT_EQ(err_.str(), "");

  // The text form prints only the fields that are set, with the labels padded to one width; unset
  // fields and the empty additionalFields do not appear.
  EXPECT_EQ(run_with({"info", "AAPL"}), 0);
  EXPECT_EQ(out_.str(),
            "id:             1001\n"
            "symbol:         AAPL\n"
            "currency:       USD\n"
            "priceIncrement: 0.01\n"
            "open:           true\n");
  EXPECT_EQ(run_with({"--json", "info", "AAPL"}), 0);
  EXPECT_EQ(out_.str(),
            R"({"id":"1001","symbol":"AAPL","description":null,"type":null,"subtype":null,)"
            R"("currency":"USD","currencyPrecision":null,"precision":null,"pipsSize":null,)"
            R"("quantityIncrement":null,"quantityPrecision":null,"priceIncrement":0.01,)"
            R"("lotSize":null,"multiplier":null,"open":true,"tradingHours":null,)"
            R"("additionalFields":{}})"
            "\n");
}

TEST_F(RunJson, LookupFailuresExitByTheirCause) {
  // The error's cause picks the exit status: no cause gives 3, invalid 2, rejected 5 and
  // unsupported 1. Search and info must agree on each.
  const std::pair<Error, int> cases[] = {
      {Error::http("timed out"), 3},
      {Error::http("no such symbol").with_cause(Error::Cause::invalid), 2},
      {Error::http("refused").with_cause(Error::Cause::rejected), 5},
      {Error::config("no search here").with_cause(Error::Cause::unsupported), 1},
  };
  for (const auto& [error, exit] : cases) {
    SCOPED_TRACE(error.display());
    // Setting failure makes both lookups fail with the same error on the next run.
    handle_->failure = error;
    EXPECT_EQ(run_with({"search", "app"}), exit);
    // The text form puts the error's display after "Search failed: ", and the Connecting line
    // comes first.
    EXPECT_EQ(err_.str(),
              "Connecting to https://x.example...\nSearch failed: " + error.display() + "\n");
    EXPECT_EQ(run_with({"info", "AAPL", "--json"}), exit);
    EXPECT_EQ(out_.str(), "");
    // In JSON mode the exit value inside the error line matches the process's exit status.
    EXPECT_EQ(nlohmann::json::parse(err_.str())["error"]["exit"], exit);
  }
}

}  // namespace
}  // namespace halcyx::cli
