// probe-history in process: the time window with a fixed clock and local zone, and the command
// on a scripted session (events queued before and after the history request, ticks, other
// events, a closed channel, failures) with a shortened listening phase.
#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "broker.hpp"
#include "probe_history.hpp"
#include "types.hpp"

namespace halcyx::cli {
namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using std::chrono::system_clock;

// Builds a system_clock time point from epoch milliseconds plus extra nanoseconds. duration_cast
// truncates to system_clock's tick, so the nanoseconds case below holds only where that tick is
// nanoseconds.
system_clock::time_point at_ms(std::int64_t epoch_ms, std::int64_t extra_ns = 0) {
  return system_clock::time_point(std::chrono::duration_cast<system_clock::duration>(
      milliseconds(epoch_ms) + nanoseconds(extra_ns)));
}

TEST(HistoryWindow, NewYorkMidnightOfTheLocalDate) {
  // from and to are epoch milliseconds. midnight is the window start as New York shows it, and
  // local is now in the given zone with only as many fraction digits as it needs.
  struct Case {
    const char* name;
    const char* zone;
    system_clock::time_point now;
    std::int64_t from;
    std::int64_t to;
    const char* midnight;
    const char* local;
  };
  // Berlin morning traced: now 1772439304250 is 08:15:04.250 UTC, 09:15:04.250 in Berlin on
  // 2026-03-02. New York midnight of that date is 05:00 UTC, which is 1772427600000, 3h15m04.25s
  // earlier.
  const Case cases[] = {
      {"Berlin morning", "Europe/Berlin", at_ms(1772439304250), 1772427600000, 1772439304250,
       "2026-03-02 00:00:00 EST", "2026-03-02 09:15:04.250 +01:00"},
      // Tokyo is already on the 3rd while New York is on the 2nd: from lies after to.
      {"local date ahead", "Asia/Tokyo", at_ms(1772467200000), 1772514000000, 1772467200000,
       "2026-03-03 00:00:00 EST", "2026-03-03 01:00:00 +09:00"},
      {"local date behind", "America/Los_Angeles", at_ms(1772425800000), 1772341200000,
       1772425800000, "2026-03-01 00:00:00 EST", "2026-03-01 20:30:00 -08:00"},
      {"summer, microseconds", "Etc/UTC", at_ms(1782907200000, 1'000), 1782878400000, 1782907200000,
       "2026-07-01 00:00:00 EDT", "2026-07-01 12:00:00.000001 +00:00"},
      {"nanoseconds", "Etc/UTC", at_ms(1782907200000, 123), 1782878400000, 1782907200000,
       "2026-07-01 00:00:00 EDT", "2026-07-01 12:00:00.000000123 +00:00"},
      {"half-hour offset", "America/St_Johns", at_ms(1768478400500), 1768453200000, 1768478400500,
       "2026-01-15 00:00:00 EST", "2026-01-15 08:30:00.500 -03:30"},
      {"day clocks go forward", "America/New_York", at_ms(1772971200000), 1772946000000,
       1772971200000, "2026-03-08 00:00:00 EST", "2026-03-08 08:00:00 -04:00"},
      {"day clocks go back, at midnight", "America/New_York", at_ms(1793505600000), 1793505600000,
       1793505600000, "2026-11-01 00:00:00 EDT", "2026-11-01 00:00:00 -04:00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto window = history_window(c.now, c.zone);
    // ASSERT leaves the whole test, so cases after a failing one are not checked. The error text
    // is printed to explain the failure.
    ASSERT_TRUE(window.has_value()) << window.error();
    EXPECT_EQ(window->from_ms, c.from);
    EXPECT_EQ(window->to_ms, c.to);
    EXPECT_EQ(window->midnight_text, c.midnight);
    EXPECT_EQ(window->now_text, c.local);
  }
}

TEST(HistoryWindow, UnknownZoneIsAnError) {
  EXPECT_FALSE(history_window(at_ms(1772439304250), "Mars/Olympus_Mons").has_value());
}

// ---- the command on a scripted session ----

Order order(const std::string& id, const std::string& symbol) {
  // Status FILLED and quantity 10 are what the handshake lines and order dumps below expect.
  Order o;
  o.orderId = id;
  o.instrument = symbol;
  o.status = "FILLED";
  o.quantity = 10;
  return o;
}

// One scripted session. Events and failures are chosen per test, and ScriptedHandle reads the
// script by reference.
struct Script {
  std::vector<BrokerEvent> before_post;  // queued before the streamer starts
  std::vector<BrokerEvent> after_post;   // sent while the history request is made
  bool close_after_post = false;         // the producer goes once the request is made
  // When set, request_order_history returns this error after recording the call and sends nothing.
  std::optional<Error> post_error;
  // When set, the streamer's start fails and the command never makes the history request.
  std::optional<Error> start_error;
};

// Holds references to the Script and to the fixture's sender, so both must outlive every call into
// it. run keeps them alive across probe_history.
class ScriptedHandle final : public BrokerHandle {
 public:
  ScriptedHandle(Script& script, std::optional<EventSender>& sender)
      : script_(script), sender_(sender) {}
  // Stubs that return empty successes so the handle can be built; the tests here check only the
  // history request.
  Result<std::string> place_order(const std::string&, const std::string&, double,
                                  const std::string&, std::optional<double>, std::optional<double>,
                                  const std::string&, const std::optional<std::string>&,
                                  const std::optional<std::string>&) override {
    return std::string();
  }
  Result<std::string> cancel_order(const std::string&, const std::string&) override {
    return std::string();
  }
  Result<std::string> close_position(const std::string&, const std::string&) override {
    return std::string();
  }
  Result<std::vector<SymbolSuggest>> search_symbol(const std::string&) override {
    return std::vector<SymbolSuggest>{};
  }
  Result<Instrument> get_instrument_info(const std::string&) override { return Instrument{}; }
  Status switch_account(const std::string&) override { return {}; }
  std::string broker_name() const override { return "scripted"; }

  // The window is recorded before the error check, so a failed POST still appears in calls.
  Status request_order_history(std::int64_t from_ms, std::int64_t to_ms) override {
    calls.emplace_back(from_ms, to_ms);
    if (script_.post_error) return std::unexpected(*script_.post_error);
    // Sending inside the request puts these events in the channel after the before_post ones and
    // while the command is between POST and listening.
    for (auto& event : script_.after_post) EXPECT_TRUE(sender_->send(event));
    // Destroying the only sender lets the receiver drain what is queued and then see the channel
    // closed.
    if (script_.close_after_post) sender_.reset();
    return {};
  }

  std::vector<std::pair<std::int64_t, std::int64_t>> calls;

 private:
  Script& script_;
  std::optional<EventSender>& sender_;
};

class ScriptedStreamer final : public BrokerStreamer {
 public:
  ScriptedStreamer(std::optional<EventReceiver> receiver, std::optional<Error> error)
      : receiver_(std::move(receiver)), error_(std::move(error)) {}
  // Rvalue-qualified: a streamer starts once. On error the receiver stays unused. Otherwise it is
  // moved out, so receiver_ must still be engaged, and the empty JoinHandle stands for no thread.
  Result<EventStream> start() && override {
    if (error_) return std::unexpected(*error_);
    return EventStream{std::move(*receiver_), JoinHandle{}};
  }

 private:
  std::optional<EventReceiver> receiver_;
  std::optional<Error> error_;
};

// status stays -1 unless probe_history returned. elapsed is wall time from steady_clock.
struct ProbeRun {
  int status = -1;
  std::string out;
  std::string err;
  std::vector<std::pair<std::int64_t, std::int64_t>> calls;
  milliseconds elapsed{0};
};

class ProbeCommand : public ::testing::Test {
 protected:
  // The sender goes into the fixture so the handle can send or drop it later. The receiver goes to
  // the streamer. A listen of 300 ms stands for the command's own phase, whose text still says
  // 10s.
  ProbeRun run(Script script, std::vector<Order> handshake_orders = {},
               milliseconds listen = milliseconds(300)) {
    auto [tx, rx] = make_channel<BrokerEvent>();
    sender_.emplace(std::move(tx));
    // Queued before probe_history runs, so these are waiting when the stream starts and are
    // reported as pre-POST, not counted.
    for (auto& event : script.before_post) EXPECT_TRUE(sender_->send(event));
    BrokerSession session;
    session.state.orders = std::move(handshake_orders);
    // A local shared copy keeps the handle reachable after the call so its recorded calls can be
    // read.
    auto handle = std::make_shared<ScriptedHandle>(script, sender_);
    session.handle = handle;
    session.streamer = std::make_unique<ScriptedStreamer>(std::move(rx), script.start_error);

    ProbeOptions options;
    // A fixed clock in Berlin gives the window of the Berlin morning case, which is what kPostLine
    // shows.
    options.now = [] { return at_ms(1772439304250); };
    options.local_zone = "Europe/Berlin";
    options.listen = listen;
    std::ostringstream out;
    std::ostringstream err;
    ProbeRun result;
    const auto start = std::chrono::steady_clock::now();
    result.status = probe_history(session, out, err, options);
    result.elapsed =
        std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() - start);
    result.out = out.str();
    result.err = err.str();
    result.calls = handle->calls;
    return result;
  }

  // Each ORDERS event header is followed by this: every order written with write_order at indent
  // 2, one per line.
  static std::string dump(const std::vector<Order>& orders) {
    std::string text;
    for (const auto& o : orders) text += write_order(o, 2) + "\n";
    return text;
  }

  // Stays engaged until teardown unless close_after_post resets it, so in other tests the channel
  // never closes and listening ends by the time limit.
  std::optional<EventSender> sender_;
};

constexpr const char* kPostLine =
    "POST /api/orders/historyToOrders from=1772427600000 to=1772439304250 "
    "(2026-03-02 00:00:00 EST -> 2026-03-02 09:15:04.250 +01:00)\n";

// An empty script: no events, the full listen is spent, and exactly one request with the Berlin
// window is made.
TEST_F(ProbeCommand, NoEventsGivesTheSingleLine) {
  const ProbeRun r = run({});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "No ORDERS events received within 10s after POST.\n");
  EXPECT_EQ(r.err, std::string("Orders from WS handshake: 0\n") + kPostLine +
                       "POST sent, listening for WS response...\n");
  ASSERT_EQ(r.calls.size(), 1u);
  EXPECT_EQ(r.calls[0], std::make_pair(std::int64_t{1772427600000}, std::int64_t{1772439304250}));
}

TEST_F(ProbeCommand, DumpsEveryOrdersEventAndCountsOnlyAfterThePost) {
  const std::vector<Order> three = {order("1", "AAPL"), order("2", "MSFT"), order("3", "NVDA")};
  const std::vector<Order> two = {order("4", "TSLA"), order("5", "AMD")};
  Order handshake = order("H", "SPY");
  handshake.orderChainId = "C-9";
  Order bare;  // every value absent

  Script script;
  // The pre-POST orders give only the "got 2 orders" line, so the total is 3 + 2 = 5. The pre-POST
  // tick prints nothing.
  script.before_post = {event::Orders{"ACC1", {order("0", "X"), order("00", "Y")}}, event::Tick{}};
  script.after_post = {event::Orders{"ACC1", three}, event::Tick{},
                       event::PriceUpdate{PriceQuote{}}, event::Orders{"ACC2", two},
                       event::AccountSwitched{"ACC2"}};
  const ProbeRun r = run(script, {handshake, bare});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "=== ORDERS event: account=ACC1 count=3 ===\n" + dump(three) +
                       "=== ORDERS event: account=ACC2 count=2 ===\n" + dump(two) +
                       "Total orders received: 5\n");
  // A bare order prints ? for each absent value. After the POST, ticks are silent while the price
  // update and account switch each give an "other event" line.
  EXPECT_EQ(r.err, std::string("Orders from WS handshake: 2\n"
                               "  [handshake] SPY FILLED chain=C-9\n"
                               "  [handshake] ? ? chain=?\n"
                               "[pre-POST ws] got 2 orders\n") +
                       kPostLine +
                       "POST sent, listening for WS response...\n"
                       "[ws] other event: Discriminant(6)\n"
                       "[ws] other event: Discriminant(1)\n");
}

TEST_F(ProbeCommand, ClosedChannelEndsListening) {
  Script script;
  script.after_post = {event::Orders{"ACC1", {order("1", "AAPL")}}};
  script.close_after_post = true;
  // The listen is 30 s but elapsed must stay under 10 s, which shows the closed channel, not the
  // limit, ended listening.
  const ProbeRun r = run(script, {}, milliseconds(30'000));
  EXPECT_EQ(r.status, 0);
  EXPECT_LT(r.elapsed, milliseconds(10'000));
  EXPECT_EQ(r.out, "=== ORDERS event: account=ACC1 count=1 ===\n" + dump({order("1", "AAPL")}) +
                       "Total orders received: 1\n");
  EXPECT_TRUE(r.err.ends_with("POST sent, listening for WS response...\n[ws] disconnected\n"))
      << r.err;
}

TEST_F(ProbeCommand, TheLimitIsForTheWholePhase) {
  // A producer that keeps sending ticks must not stretch the listening phase.
  std::atomic<bool> stop = false;
  std::optional<std::thread> ticker;
  Script script;
  ProbeRun r;
  {
    auto [tx, rx] = make_channel<BrokerEvent>();
    // The thread owns the only sender. send fails once the receiver is gone, which also ends the
    // loop.
    ticker.emplace([&stop, tx = std::move(tx)]() mutable {
      while (!stop) {
        if (!tx.send(event::Tick{})) return;
        std::this_thread::sleep_for(milliseconds(20));
      }
    });
    BrokerSession session;
    // sender_ is empty here; with nothing in after_post and no close, the handle never touches it.
    session.handle = std::make_shared<ScriptedHandle>(script, sender_);
    session.streamer = std::make_unique<ScriptedStreamer>(std::move(rx), std::nullopt);
    ProbeOptions options;
    options.now = [] { return at_ms(1772439304250); };
    options.local_zone = "Europe/Berlin";
    options.listen = milliseconds(400);
    std::ostringstream out;
    std::ostringstream err;
    const auto start = std::chrono::steady_clock::now();
    r.status = probe_history(session, out, err, options);
    r.elapsed = std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() - start);
    r.out = out.str();
  }
  // The block has already destroyed the session and its receiver. The thread must be joined before
  // ticker is destroyed, or std::thread terminates the program.
  stop = true;
  ticker->join();
  EXPECT_EQ(r.status, 0);
  // At least 400 ms shows the full limit was used; under 3 s shows the ticks did not extend it.
  EXPECT_GE(r.elapsed, milliseconds(400));
  EXPECT_LT(r.elapsed, milliseconds(3'000));
  EXPECT_EQ(r.out, "No ORDERS events received within 10s after POST.\n");
}

TEST_F(ProbeCommand, FailuresExitOne) {
  Script failed_post;
  // The POST line is still printed before the error, and the error text gets the "HTTP error: "
  // prefix.
  failed_post.post_error = Error::http("HTTP 500 from http://x/api/orders/historyToOrders: down");
  ProbeRun r = run(failed_post);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(r.err.ends_with(std::string(kPostLine) +
                              "POST failed: HTTP error: HTTP 500 from "
                              "http://x/api/orders/historyToOrders: down\n"))
      << r.err;

  Script failed_start;
  failed_start.start_error = Error::websocket("gone");
  // A failed start stops right after the handshake count: no POST line, no request and nothing on
  // standard output.
  r = run(failed_start);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err,
            "Orders from WS handshake: 0\nFailed to start WS stream: WebSocket error: gone\n");
  EXPECT_TRUE(r.calls.empty());
}

// Server texts on standard error lose their control characters; in the JSON dump DEL and the
// C1 code points are escaped like the C0 controls, so the dump stays the same JSON.
TEST_F(ProbeCommand, ControlCharactersNeverReachTheTerminal) {
  Script script;
  const std::string dumped_symbol = std::string("X\x1b\x7f\xc2\x9b") + "Y";
  // On standard error the whole two-byte C1 sequence becomes a single ?, giving ?31mZ.
  const std::string handshake_symbol = std::string("\xc2\x9b") + "31mZ";
  script.after_post = {event::Orders{"A\x1b[2J", {order("1", dumped_symbol)}}};
  const ProbeRun dumped = run(script, {order("H", handshake_symbol)});
  EXPECT_EQ(dumped.status, 0);
  EXPECT_NE(dumped.err.find("  [handshake] ?31mZ FILLED chain=?\n"), std::string::npos)
      << dumped.err;
  EXPECT_NE(dumped.out.find("=== ORDERS event: account=A?[2J count=1 ===\n"), std::string::npos)
      << dumped.out;
  EXPECT_NE(dumped.out.find("\"X\\u001b\\u007f\\u009bY\""), std::string::npos) << dumped.out;

  Script failed;
  // The ESC and the UTF-8 form of U+0085 in the server text each become ? in the printed failure.
  failed.post_error = Error::http("HTTP 500 from http://x/y: \x1b[2Jdown\xc2\x85");
  const ProbeRun r = run(failed);
  EXPECT_TRUE(r.err.ends_with("POST failed: HTTP error: HTTP 500 from http://x/y: ?[2Jdown?\n"))
      << r.err;

  // No raw ESC or UTF-8 U+009B may appear in any stream of either run.
  for (const std::string& text : {dumped.out, dumped.err, r.out, r.err}) {
    EXPECT_EQ(text.find('\x1b'), std::string::npos);
    EXPECT_EQ(text.find("\xc2\x9b"), std::string::npos);
  }
}

}  // namespace
}  // namespace halcyx::cli
