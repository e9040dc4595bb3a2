// The pieces a long-running session stands on: error causes, the diagnostics sink, backoff,
// owned producer threads, the link-state event.
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "broker.hpp"
#include "debug.hpp"
#include "error.hpp"
#include "live/backoff.hpp"
#include "state.hpp"

namespace {

using halcyx::Error;
using Cause = halcyx::Error::Cause;
using std::chrono::milliseconds;

// Each maker sets a default cause from its error kind, and with_cause replaces it; the last case
// reports a config error as unknown_outcome.
TEST(ErrorCause, FollowsTheKindUntilTheMakerSaysOtherwise) {
  struct Case {
    Error error;
    Cause cause;
  };
  const std::vector<Case> cases = {
      {Error::config("x"), Cause::config},
      {Error::login("x"), Cause::auth},
      {Error::live_account_guard("A", false), Cause::guard},
      {Error::http("x"), Cause::transport},
      {Error::websocket("x"), Cause::transport},
      {Error::json("x"), Cause::transport},
      {Error::io("x"), Cause::transport},
      {Error::config("x").with_cause(Cause::unknown_outcome), Cause::unknown_outcome},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error.display());
    EXPECT_EQ(c.error.cause(), c.cause);
  }
  // The cause never changes what users read.
  const Error rejected = Error::http("no").with_cause(Cause::rejected);
  // Display text and equality both ignore the cause: an HTTP error tagged rejected still prints
  // and compares like the plain HTTP error.
  EXPECT_EQ(rejected.display(), "HTTP error: no");
  EXPECT_EQ(rejected, Error::http("no"));
  EXPECT_EQ(halcyx::to_string(Cause::unknown_outcome), "unknown_outcome");
}

// Restores the standard error sink after each test, so a sink that captures a local vector is not
// left installed for later tests.
class Sink : public ::testing::Test {
 protected:
  void TearDown() override { halcyx::set_diagnostic_sink(halcyx::stderr_sink()); }
};

TEST_F(Sink, LinesGoWhereTheFrontEndSaysAndNowhereElse) {
  std::vector<std::string> seen;
  halcyx::set_diagnostic_sink([&](std::string_view line) { seen.emplace_back(line); });
  ::testing::internal::CaptureStderr();
  // The control byte in the argument is expected to reach the sink as '?', so formatted arguments
  // cannot pass raw escape sequences through.
  halcyx::info_line("[test] one {}", "\x1b[2J");
  halcyx::set_diagnostic_sink({});  // dropped
  halcyx::info_line("[test] two");
  // Nothing reaches stderr: neither the line sent to the custom sink nor the line logged after the
  // sink was emptied.
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(seen, std::vector<std::string>{"[test] one ?[2J"});
}

TEST_F(Sink, FileSinkAppendsWholeLinesFromManyThreads) {
  // The process id in the file name keeps concurrent test runs from sharing one file.
  const auto path = std::filesystem::temp_directory_path() /
                    ("halcyx-sink-" + std::to_string(::getpid()) + ".log");
  // The sink appends, so a file left by an earlier run would push the count past 400.
  std::filesystem::remove(path);
  auto sink = halcyx::file_sink(path);
  ASSERT_TRUE(sink.has_value()) << sink.error().display();
  halcyx::set_diagnostic_sink(std::move(*sink));
  std::vector<std::thread> threads;
  // Four threads of 100 lines each give the 400 lines expected below; a torn or interleaved write
  // would show up as a malformed line or as a different count.
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 100; ++i) halcyx::info_line("thread {} line {}", t, i);
    });
  }
  for (auto& thread : threads) thread.join();
  halcyx::set_diagnostic_sink({});  // closes the file
  std::ifstream in(path);
  std::string line;
  int lines = 0;
  while (std::getline(in, line)) {
    ++lines;
    EXPECT_TRUE(line.starts_with("thread ") && line.find(" line ") != std::string::npos) << line;
  }
  EXPECT_EQ(lines, 400);
  // Only the owner read and write bits may be set on the created file.
  EXPECT_EQ(std::filesystem::status(path).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  std::filesystem::remove(path);

  // A path inside a directory that does not exist fails with an Io error instead of producing a
  // sink.
  const auto missing = halcyx::file_sink("/nonexistent-dir/x.log");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind(), Error::Kind::Io);
}

TEST(Backoff, DoublesFromTheFirstWaitToTheCapLessJitter) {
  const halcyx::BackoffPolicy policy;  // 1 s doubling to 30 s, up to 20 % off
  struct Case {
    int attempt;
    double draw;
    milliseconds wait;
  };
  // Worked numbers: attempt 5 waits 1000 * 2^4 = 16000 ms; attempt 6 would be 32000 and is capped
  // at 30000; a draw of 0.5 takes half of the 20 % off, 1000 * 0.9 = 900; a draw near 1 takes
  // almost all of it, 30000 * 0.8 = 24000.
  const std::vector<Case> cases = {
      {1, 0.0, milliseconds(1000)},       {2, 0.0, milliseconds(2000)},
      {5, 0.0, milliseconds(16000)},      {6, 0.0, milliseconds(30000)},
      {1000, 0.0, milliseconds(30000)},   {1, 0.5, milliseconds(900)},
      {6, 0.999999, milliseconds(24000)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.attempt);
    // A tolerance of 1 ms absorbs rounding in the jitter arithmetic.
    EXPECT_NEAR(halcyx::backoff_delay(policy, c.attempt, c.draw).count(), c.wait.count(), 1);
  }
  halcyx::Backoff backoff(policy, 7);
  // Each wait from the stateful Backoff for its i-th attempt must lie between 80 % and 100 % of
  // the unjittered delay for that attempt.
  for (int i = 1; i <= 8; ++i) {
    const auto wait = backoff.next();
    const auto full = halcyx::backoff_delay(policy, i, 0.0);
    EXPECT_LE(wait, full);
    EXPECT_GE(wait.count(), full.count() * 8 / 10);
  }
  EXPECT_EQ(backoff.attempts(), 8);
  // After reset the attempt count starts over, so the next wait is at most the first delay.
  backoff.reset();
  EXPECT_LE(backoff.next(), milliseconds(1000));
}

// HTTP errors default to the transport cause and are retried, but an explicit auth cause on an
// HTTP error turns retrying off; an io error tagged disconnected is retried.
TEST(Backoff, OnlyTransportFailuresAndLostLinksAreRetried) {
  EXPECT_TRUE(halcyx::worth_retrying(Error::http("HTTP 503 from x")));
  EXPECT_TRUE(halcyx::worth_retrying(Error::io("x").with_cause(Cause::disconnected)));
  EXPECT_FALSE(halcyx::worth_retrying(Error::login("Login failed")));
  EXPECT_FALSE(halcyx::worth_retrying(Error::http("HTTP 401").with_cause(Cause::auth)));
  EXPECT_FALSE(halcyx::worth_retrying(Error::live_account_guard("A", false)));
  EXPECT_FALSE(halcyx::worth_retrying(Error::config("x")));
}

TEST(JoinHandle, OwnedHandleStopsAndJoinsWhenDropped) {
  std::atomic<bool> stop{false};
  std::atomic<bool> ended{false};
  {
    // The worker spins until stop is set, so the test would hang if destroying the handle did not
    // run the stop callback before joining.
    std::thread worker([&] {
      while (!stop.load()) std::this_thread::yield();
      ended = true;
    });
    halcyx::JoinHandle handle(std::move(worker), [&] { stop = true; });
    EXPECT_TRUE(handle.owned());
  }
  // Reading true right after the scope shows the worker had already finished, so the handle both
  // stopped and joined it.
  EXPECT_TRUE(ended.load());
}

// Applying a LinkState event stores it in link and drives link_up, while status and connected keep
// the values set by hand.
TEST(LinkState, OnlyTheLinkFieldChanges) {
  halcyx::AppState state;
  state.status = "Connected";
  state.connected = true;
  EXPECT_TRUE(state.link_up());
  halcyx::event::LinkState lost{halcyx::event::LinkStatus::reconnecting, 1, 5000, "socket closed",
                                1000};
  state.apply(lost);
  EXPECT_FALSE(state.link_up());
  ASSERT_TRUE(state.link.has_value());
  EXPECT_EQ(*state.link, lost);
  EXPECT_EQ(state.status, "Connected");
  EXPECT_TRUE(state.connected);
  // A default-constructed LinkState counts as the link being up again.
  state.apply(halcyx::event::LinkState{});
  EXPECT_TRUE(state.link_up());
  // The new event comes after the fifteen older ones.
  EXPECT_EQ(halcyx::BrokerEvent(halcyx::event::LinkState{}).index(), 15u);
  EXPECT_EQ(halcyx::BrokerEvent(halcyx::event::MarketDataFeed{}).index(), 16u);
}

}  // namespace
