// quote's wait with a stand-in broker: what it prints for symbols that got a quote, got none
// or were refused, and how it ends when the connection goes.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <stdlib.h>

#include <gtest/gtest.h>

#include "quote_command.hpp"

namespace halcyx::cli {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Refuses the symbols in `refusals` with their error and records what is (un)subscribed.
class QuoteHandle : public BrokerHandle {
 public:
  // Runs run_quote against a handle that records subscriptions and a streamer that replays events
  // queued on a channel, then checks the printed table or JSON, the warnings and the exit status.
  // SetUp creates the channel, and tests push quotes through the sender before calling quote.
  // quote's connector moves the receiver into the session's streamer, so each channel serves one
  // run. refusals makes chosen symbols fail their subscription with a given error, and the 200 ms
  // wait is the time the warnings report as 0.2 s.
  std::map<std::string, Error> refusals;
  // Each subscribe call's symbol list, in call order.
  std::vector<std::vector<std::string>> subscribed;
  // Each call overwrites this, so it holds only the last list passed to unsubscribe.
  std::vector<std::string> unsubscribed;

  // The list is recorded before the refusal lookup, so refused calls still show up in subscribed.
  Status subscribe_quotes(const std::vector<std::string>& symbols) override {
    subscribed.push_back(symbols);
    for (const auto& symbol : symbols) {
      // The first refused symbol in the list decides the error; the rest of the list is not
      // examined.
      if (const auto refusal = refusals.find(symbol); refusal != refusals.end()) {
        return std::unexpected(refusal->second);
      }
    }
    return {};
  }
  Status unsubscribe_quotes(const std::vector<std::string>& symbols) override {
    unsubscribed = symbols;
    return {};
  }
  // Order calls play no part in quote, so they all fail with a config error.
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
  Result<std::vector<SymbolSuggest>> search_symbol(const std::string&) override { return {}; }
  Result<Instrument> get_instrument_info(const std::string&) override { return Instrument{}; }
  Status switch_account(const std::string&) override { return {}; }
  std::string broker_name() const override { return "ibkr"; }
};

// Hands out a stream whose events the test queued before.
class QueuedStreamer : public BrokerStreamer {
 public:
  explicit QueuedStreamer(EventReceiver events) : events_(std::move(events)) {}
  // start is rvalue-qualified and moves the queued receiver into the stream, so a streamer hands
  // out its events once.
  Result<EventStream> start() && override { return EventStream{std::move(events_), JoinHandle{}}; }

 private:
  EventReceiver events_;
};

class Quote : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "halcyx-quote-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    std::ofstream(dir_ / "config.toml")
        << "[broker]\nbroker_type = \"ibkr\"\nbase_url = \"https://x.example\"\n";
    auto [sender, receiver] = make_channel<BrokerEvent>();
    sender_ = std::move(sender);
    receiver_ = std::move(receiver);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Quotes are sent before the run, so they are already waiting in the channel when the command
  // subscribes.
  void send_quote(PriceQuote quote) { ASSERT_TRUE(sender_->send(event::PriceUpdate{quote})); }

  int quote(const std::vector<std::string>& symbols, bool json) {
    // The connector moves *receiver_ out, so a second quote call in one test needs SetUp again to
    // make a new channel.
    const Connector connector = [this](const Config&) -> Result<BrokerSession> {
      return BrokerSession(AppState{}, handle_,
                           std::make_unique<QueuedStreamer>(std::move(*receiver_)));
    };
    // Context needs an input stream; this one is empty.
    std::istringstream no_input;
    Context context{.out = out_,
                    .err = err_,
                    .in = no_input,
                    .connector = connector,
                    .config_path = (dir_ / "config.toml").string(),
                    .json = json};
    // 200ms is the wait that the no-quote warnings print as 0.2 s.
    return run_quote(context, symbols, 200ms);
  }

  fs::path dir_;
  // Shared so the test can read the recorded calls through its own pointer to the handle the
  // session uses.
  std::shared_ptr<QuoteHandle> handle_ = std::make_shared<QuoteHandle>();
  // Optional so a test can reset the sender and close the stream.
  std::optional<EventSender> sender_;
  std::optional<EventReceiver> receiver_;
  std::ostringstream out_;
  std::ostringstream err_;
};

TEST_F(Quote, MergesEachSymbolsUpdatesAndShowsTheOthersEmpty) {
  // A rejected cause counts as a refusal of the symbol: it gives a warning line and exit 0. An
  // HTTP error without a cause, as in the last test, ends the command instead.
  handle_->refusals.emplace("REJECT",
                            Error::config("no permission").with_cause(Error::Cause::rejected));
  send_quote({.bid = 190.5, .symbol = "AAPL"});
  // The second update has no bid, yet the row keeps 190.50 from the first, which shows that
  // updates merge field by field.
  send_quote(
      {.ask = 190.52, .last = 190.51, .time = 1'796'895'000'000, .volume = 1200, .symbol = "AAPL"});
  send_quote({.bid = 1.0, .symbol = "OTHER"});  // not asked for: not shown
  // AAPL is asked twice and prints twice, but it is subscribed once, as checked below. NONE gets
  // no quote within the wait, so its row holds only its name, as does REJECT's.
  EXPECT_EQ(quote({"AAPL", "NONE", "REJECT", "AAPL"}, false), 0);
  // The dash line under the header is 82 characters wide.
  EXPECT_EQ(
      out_.str(),
      "SYMBOL            BID        ASK       LAST       VOLUME  TIME\n" + std::string(82, '-') +
          "\n"
          "AAPL           190.50     190.52     190.51         1200  2026-12-10T09:30:00.000Z\n"
          "NONE\n"
          "REJECT\n"
          "AAPL           190.50     190.52     190.51         1200  2026-12-10T09:30:00.000Z\n");
  EXPECT_EQ(err_.str(),
            "Connecting to https://x.example...\n"
            "No quote for NONE: nothing arrived within 0.2 s\n"
            "No quote for REJECT: config error: no permission\n");
  // Each symbol once, on its own; the refused one is not unsubscribed.
  EXPECT_EQ(handle_->subscribed,
            (std::vector<std::vector<std::string>>{{"AAPL"}, {"NONE"}, {"REJECT"}}));
  // Only the symbols whose subscription succeeded are unsubscribed, in the order they were asked.
  EXPECT_EQ(handle_->unsubscribed, (std::vector<std::string>{"AAPL", "NONE"}));
}

TEST_F(Quote, JsonArrayInTheOrderGivenAndWarningLines) {
  send_quote({.last = 3.0, .symbol = "B"});
  EXPECT_EQ(quote({"B", "A"}, true), 0);
  // A symbol with no quote still gets an object, with every field null, and the array keeps the
  // order the symbols were asked in.
  EXPECT_EQ(out_.str(),
            R"([{"bid":null,"ask":null,"last":3.0,"time":null,"volume":null,"symbol":"B",)"
            R"("bidSize":null,"askSize":null,"lastSize":null,"prevClose":null,"delayed":null},)"
            R"({"bid":null,"ask":null,"last":null,"time":null,"volume":null,"symbol":"A",)"
            R"("bidSize":null,"askSize":null,"lastSize":null,"prevClose":null,"delayed":null}])"
            "\n");
  // In JSON mode the warning is a JSON object line on the error stream, and the Connecting line
  // does not appear.
  EXPECT_EQ(err_.str(), R"({"warning":{"kind":"no_quote","symbol":"A",)"
                        R"("message":"No quote for A: nothing arrived within 0.2 s"}})"
                        "\n");
}

TEST_F(Quote, ALostConnectionEndsTheCommandByItsCause) {
  // The stream closes before any quote.
  sender_.reset();
  // A lost stream exits 3 with a disconnected error line, and nothing goes to standard output.
  EXPECT_EQ(quote({"AAPL"}, true), 3);
  EXPECT_EQ(out_.str(), "");
  EXPECT_NE(err_.str().find(R"({"error":{"kind":"disconnected",)"), std::string::npos)
      << err_.str();

  // A refusal that concerns the connection, not the symbol.
  SetUp();
  // An HTTP error without a cause is treated as a connection problem: it ends the command with
  // exit 3 instead of producing a per-symbol warning.
  handle_->refusals.emplace("AAPL", Error::http("connection reset"));
  out_.str("");
  err_.str("");
  // The text mode reports it as "Quote failed" after the Connecting line.
  EXPECT_EQ(quote({"AAPL"}, false), 3);
  EXPECT_EQ(out_.str(), "");
  EXPECT_EQ(err_.str(),
            "Connecting to https://x.example...\nQuote failed: HTTP error: connection reset\n");
}

}  // namespace
}  // namespace halcyx::cli
