// halcyx-cli probe-history against the fake DXtrade server on 127.0.0.1: the history request as
// the server received it, silence, two ORDERS pushes, a channel closed by the server and a
// failed request. Each run has a keyring session and HOME of its own.
#include <chrono>
#include <filesystem>
#include <future>
#include <regex>
#include <string>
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

namespace {

using halcyx::e2e::ProcessOptions;
using halcyx::e2e::ProcessResult;
using halcyx::e2e::ScratchDir;
using halcyx::fake::FakeDxTradeServer;
using halcyx::fake::FakeReply;
using halcyx::fake::PushScript;
using std::chrono::milliseconds;
using std::chrono::steady_clock;

// Starts the handshake frame, and must come back as the X-Atmosphere-tracking-id header of the
// history request.
constexpr const char* kTrackingId = "0a1b2c3d-0000-4000-8000-00000000000a";
constexpr const char* kHistoryPath = "/api/orders/historyToOrders";
// The whole of standard output when no ORDERS push arrives, whether the channel stays silent or is
// closed.
constexpr const char* kNoOrders = "No ORDERS events received within 10s after POST.\n";

std::string envelope(const std::string& type, const std::string& body,
                     const std::string& account = "") {
  return halcyx::fake::push_envelope(type, body, account);
}

// Each order has status COMPLETED, chain "CH-" plus its id and quantity 10; it has no rejectReason
// field.
std::string order_json(const std::string& id, const std::string& symbol) {
  return R"({"orderId":")" + id + R"(","instrument":")" + symbol +
         R"(","status":"COMPLETED","orderChainId":"CH-)" + id + R"(","quantity":10})";
}

// Comma-joins one order per id; {"101", "102"} gives ids 101 and 102 with symbols SYM101 and
// SYM102 in one ORDERS envelope for ACC1.
std::string orders_frame(const std::vector<std::string>& ids) {
  std::string list;
  for (const auto& id : ids) list += (list.empty() ? "" : ",") + order_json(id, "SYM" + id);
  return envelope("ORDERS", "[" + list + "]", "ACC1");
}

// A paper account ACC1 with its stock route set and one working order.
std::string handshake_frame() {
  const std::string account =
      R"({"id":"ACC1","accountCode":"CODE-ACC1","currency":"USD","paperMoney":true})";
  // The tracking id and "|" come first, followed by three envelopes joined together. The single
  // WORKING order 9001 here is what the CLI reports as "Orders from WS handshake: 1".
  return std::string(kTrackingId) + "|" +
         envelope("ACCOUNTS", R"({"currentAccount":)" + account + R"(,"availableAccounts":[)" +
                                  account + "]}") +
         envelope("ORDERS",
                  R"([{"orderId":"9001","instrument":"AAPL","status":"WORKING",)"
                  R"("orderChainId":"CH-1","quantity":5}])",
                  "ACC1") +
         envelope("USER_SETTINGS", R"({"settings":{"DEFAULT_ORDER_ROUTE_ACC1 STOCK":"SMART"}})");
}

// The search resumes one character after each hit, so overlapping hits count: "aa" occurs twice in
// "aaa".
std::size_t count_of(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

class ProbeE2e : public ::testing::Test {
 protected:
  // A new server for each test, with the handshake frame as the default push script.
  void SetUp() override {
    auto started = FakeDxTradeServer::start();
    ASSERT_TRUE(started) << started.error();
    server_ = std::move(*started);
    server_->set_default_push_script(PushScript{{handshake_frame()}});
  }

  // Starts `halcyx-cli -c CONFIG probe-history` in a keyring session of its own.
  std::future<ProcessResult> start_probe() {
    const std::string toml = "[broker]\nbase_url = \"" + server_->base_url() +
                             "\"\nusername = \"probe-user\"\npassword = \"probe-pass\"\n";
    const auto config = scratch_.write("config.toml", toml);
    std::vector<std::string> argv = {halcyx::e2e::cli_path().string(), "-c", config.string(),
                                     "probe-history"};
    // Runs asynchronously so the test thread can wait for the request, push frames or close the
    // channel while the CLI listens. argv is captured by value because start_probe returns before
    // the run ends.
    return std::async(std::launch::async, [argv] {
      ProcessOptions options;
      options.env["HALCYX_DEBUG"] = std::nullopt;
      options.timeout = std::chrono::seconds(90);
      return halcyx::e2e::run_process(HALCYX_WITH_KEYRING, argv, options);
    });
  }

  // Waits until the history request has arrived; returns when it was seen.
  steady_clock::time_point await_history_request() {
    // Waits up to 60 seconds. It is an EXPECT, so a missing request is reported while the test
    // still collects the run's result.
    EXPECT_TRUE(server_->wait_until([this] { return !server_->requests_to(kHistoryPath).empty(); },
                                    std::chrono::seconds(60)));
    return steady_clock::now();
  }

  ScratchDir scratch_;
  std::unique_ptr<FakeDxTradeServer> server_;
};

TEST_F(ProbeE2e, SilenceGivesOneLineAfterTenSeconds) {
  server_->set_reply("POST", kHistoryPath, FakeReply::json(""));
  auto running = start_probe();
  const auto posted = await_history_request();
  const ProcessResult r = running.get();
  // Measured from when the request was seen to when the process ended. Because the request is seen
  // only after it was sent, the 10-second window is checked with 500 ms of slack.
  const auto listened = steady_clock::now() - posted;

  ASSERT_FALSE(r.timed_out);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, kNoOrders);
  EXPECT_GE(listened, milliseconds(9'500));
  EXPECT_TRUE(
      contains(r.err, "Orders from WS handshake: 1\n  [handshake] AAPL WORKING chain=CH-1\n"))
      << r.err;
  // Nothing may be logged after the listening line.
  EXPECT_TRUE(r.err.ends_with("POST sent, listening for WS response...\n")) << r.err;

  // The logged window is the one sent: New York midnight (a whole hour) up to about now.
  std::smatch m;
  // from must render as midnight Eastern (EST or EDT). to may carry a 3-, 6- or 9-digit fraction
  // of a second and a numeric offset. Both captured numbers must match the query the server
  // received.
  ASSERT_TRUE(std::regex_search(
      r.err, m,
      std::regex(R"(POST /api/orders/historyToOrders from=(\d+) to=(\d+) \()"
                 R"(\d{4}-\d\d-\d\d 00:00:00 E[SD]T -> )"
                 R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d(\.\d{3}|\.\d{6}|\.\d{9})? [+-]\d\d:\d\d\)\n)")))
      << r.err;
  const auto requests = server_->requests_to(kHistoryPath);
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].query, "from=" + m[1].str() + "&to=" + m[2].str());
  EXPECT_EQ(requests[0].body, "");
  EXPECT_EQ(requests[0].header("X-Atmosphere-tracking-id"), kTrackingId);
  // 3,600,000 ms is one hour, so from must fall on a whole hour.
  EXPECT_EQ(std::stoll(m[1].str()) % 3'600'000, 0);
  const long long now_ms =
      std::chrono::duration_cast<milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  EXPECT_LT(now_ms - std::stoll(m[2].str()), 120'000);
}

TEST_F(ProbeE2e, TwoOrdersPushesAreDumped) {
  server_->set_reply("POST", kHistoryPath, FakeReply::json(""));
  auto running = start_probe();
  await_history_request();
  // Both pushes go out after the request was seen, giving three and then two orders. Each order is
  // printed as its own JSON object, five in all.
  EXPECT_TRUE(server_->push(orders_frame({"101", "102", "103"})));
  EXPECT_TRUE(server_->push(orders_frame({"201", "202"})));
  const ProcessResult r = running.get();

  ASSERT_FALSE(r.timed_out);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(r.out.starts_with("=== ORDERS event: account=ACC1 count=3 ===\n{\n  \"account\": "))
      << r.out;
  EXPECT_EQ(count_of(r.out, "=== ORDERS event: account=ACC1 count=3 ===\n"), 1u);
  EXPECT_EQ(count_of(r.out, "=== ORDERS event: account=ACC1 count=2 ===\n"), 1u);
  EXPECT_EQ(count_of(r.out, "\n{\n  \"account\": "), 5u) << r.out;
  EXPECT_EQ(count_of(r.out, "\n}\n"), 5u);
  EXPECT_TRUE(r.out.ends_with("}\nTotal orders received: 5\n")) << r.out;
  // The orders come out in the order they were pushed, nulls included.
  std::size_t at = 0;
  // Each search starts at the previous id's position, so the ids must appear in the order they
  // were pushed.
  for (const char* id : {"101", "102", "103", "201", "202"}) {
    const auto next = r.out.find(std::string("\"orderId\": \"") + id + "\"", at);
    ASSERT_NE(next, std::string::npos) << id;
    at = next;
  }
  // The pushed orders have no rejectReason, but the dump prints that key with null.
  EXPECT_TRUE(contains(r.out, "\"rejectReason\": null,")) << r.out;
  EXPECT_FALSE(contains(r.err, "[pre-POST ws]")) << r.err;
}

TEST_F(ProbeE2e, ChannelClosedByTheServer) {
  server_->set_reply("POST", kHistoryPath, FakeReply::json(""));
  auto running = start_probe();
  await_history_request();
  // Closing the channel ends the run well before the 10-second window: the CLI logs "[ws]
  // disconnected" and prints the same line as for silence.
  ASSERT_TRUE(server_->close_push());
  const auto closed = steady_clock::now();
  const ProcessResult r = running.get();

  ASSERT_FALSE(r.timed_out);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, kNoOrders);
  EXPECT_TRUE(contains(r.err, "POST sent, listening for WS response...\n")) << r.err;
  EXPECT_TRUE(contains(r.err, "[ws] disconnected\n")) << r.err;
  EXPECT_LT(steady_clock::now() - closed, milliseconds(8'000));
}

TEST_F(ProbeE2e, FailedHistoryRequestExitsOne) {
  server_->set_reply("POST", kHistoryPath, FakeReply::text("history down", 500));
  const ProcessResult r = start_probe().get();

  ASSERT_FALSE(r.timed_out);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "");
  const auto requests = server_->requests_to(kHistoryPath);
  ASSERT_EQ(requests.size(), 1u);
  // The message holds the base URL plus the request target the server recorded, query included,
  // then the reply body.
  EXPECT_TRUE(contains(r.err, "POST failed: HTTP error: HTTP 500 from " + server_->base_url() +
                                  requests[0].target + ": history down\n"))
      << r.err;
  // A failed request never reaches the listening step.
  EXPECT_FALSE(contains(r.err, "POST sent")) << r.err;
}

#ifdef HALCYX_DXSIM_PATH
// The demo simulator answers the history request with the day's orders of its paper account.
TEST(ProbeDemo, SimulatorAnswersWithTheDaysOrders) {
  ScratchDir scratch;
  const std::string port_file = (scratch.path() / "port").string();
  std::vector<std::string> args = {HALCYX_DXSIM_PATH, "--port-file", port_file};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t sim = 0;
  // Spawned directly and not through SimProcess; the port is read from the file named by
  // --port-file.
  ASSERT_EQ(posix_spawn(&sim, HALCYX_DXSIM_PATH, nullptr, nullptr, argv.data(), environ), 0);
  // Stop sends SIGTERM and reaps the simulator on every way out of the test, including a failed
  // ASSERT.
  struct Stop {
    pid_t pid;
    ~Stop() {
      ::kill(pid, SIGTERM);
      int status = 0;
      ::waitpid(pid, &status, 0);
    }
  } stop{sim};
  const auto give_up = steady_clock::now() + std::chrono::seconds(20);
  std::string port;
  // An empty read means the port file has not been written yet; the file is polled every 20 ms for
  // up to 20 seconds.
  while ((port = ScratchDir::read(port_file)).empty() && steady_clock::now() < give_up) {
    std::this_thread::sleep_for(milliseconds(20));
  }
  ASSERT_FALSE(port.empty()) << "halcyx-dxsim did not write its port";
  // Strips the trailing newlines, so "5000\n" becomes "5000".
  port.erase(port.find_last_not_of("\n") + 1);

  const auto config =
      scratch.write("config.toml", "[broker]\nbase_url = \"http://127.0.0.1:" + port +
                                       "\"\nusername = \"demo\"\npassword = \"demo\"\n");
  ProcessOptions options;
  options.env["HALCYX_DEBUG"] = std::nullopt;
  options.timeout = std::chrono::seconds(90);
  const ProcessResult r = halcyx::e2e::run_process(
      HALCYX_WITH_KEYRING,
      {halcyx::e2e::cli_path().string(), "-c", config.string(), "probe-history"}, options);
  ASSERT_FALSE(r.timed_out);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  // The simulator's paper account DEMO-1 must report four orders for the day, and at least one
  // must be COMPLETED.
  EXPECT_TRUE(r.out.starts_with("=== ORDERS event: account=DEMO-1 count=4 ===\n")) << r.out;
  EXPECT_TRUE(r.out.ends_with("Total orders received: 4\n")) << r.out;
  EXPECT_TRUE(contains(r.out, "\"status\": \"COMPLETED\"")) << r.out;
}
#endif

}  // namespace
