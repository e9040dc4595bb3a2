/*
 * Tests the simulator's fault controls. parse_fault_command turns a text line into a FaultCommand
 * or a reason, and take_fault_option reads the same faults from command-line words into
 * FaultOptions. apply_start_faults replays those options onto a FaultSwitch, and ControlServer
 * carries out each line received over TCP against a switch and answers it. RecordingSwitch serves
 * as the switch in these tests, turning every call into a string so tests can compare call
 * sequences.
 */
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "control_server.hpp"
#include "fault_command.hpp"
#include "sockets.hpp"

namespace halcyx::sim {
namespace {

using namespace std::chrono_literals;
using Kind = FaultCommand::Kind;

// Writes down every call, in order, as text.
class RecordingSwitch final : public FaultSwitch {
 public:
  // Each override records a fixed word plus any duration in milliseconds, e.g. a 2 s delay becomes
  // "drop_after 2000".
  void drop_connections() override { add("drop"); }
  void drop_connections_after(std::chrono::milliseconds delay) override {
    add("drop_after " + std::to_string(delay.count()));
  }
  void refuse_connections_for(std::chrono::milliseconds duration) override {
    add("refuse " + std::to_string(duration.count()));
  }
  void set_stalled(bool stalled) override { add(stalled ? "stall on" : "stall off"); }
  void refuse_logins(bool refuse) override { add(refuse ? "logins refuse" : "logins accept"); }

  // Returns a copy taken under the lock, so later calls do not change the caller's vector.
  std::vector<std::string> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }

 private:
  void add(std::string call) {
    std::lock_guard lock(mutex_);
    calls_.push_back(std::move(call));
  }
  // mutable so the const calls() can lock it; it guards calls_ while one thread adds and another
  // reads.
  mutable std::mutex mutex_;
  std::vector<std::string> calls_;
};

TEST(FaultCommand, ReadsEveryCommand) {
  struct Case {
    std::string line;
    FaultCommand expected;
  };
  // Seconds are decimal text turned into milliseconds. Leading, trailing and repeated spaces are
  // ignored, as is a trailing CR.
  const std::vector<Case> cases = {
      {"drop", {Kind::drop, 0ms, false}},
      {"drop-after 2", {Kind::drop_after, 2000ms, false}},
      {"refuse 0.25", {Kind::refuse, 250ms, false}},
      {"refuse 0", {Kind::refuse, 0ms, false}},
      {"refuse 1.0005", {Kind::refuse, 1001ms, false}},  // rounded to whole milliseconds
      {"refuse 86400", {Kind::refuse, 86400s, false}},
      {"  stall   on ", {Kind::stall, 0ms, true}},
      {"stall off\r", {Kind::stall, 0ms, false}},
      {"logins refuse", {Kind::logins, 0ms, true}},
      {"logins accept", {Kind::logins, 0ms, false}},
  };
  for (const auto& c : cases) {
    const auto command = parse_fault_command(c.line);
    // error() is streamed only on failure, that is when no command came back.
    ASSERT_TRUE(command.has_value()) << c.line << ": " << command.error();
    EXPECT_EQ(*command, c.expected) << c.line;
  }
}

TEST(FaultCommand, RefusesWhatItDoesNotKnowWithTheReason) {
  // Keywords are case-sensitive, and numbers need digits on both sides of a point, with no sign or
  // exponent. 86400 s is the inclusive ceiling.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "empty command"},
      {"   ", "empty command"},
      {"bogus", "unknown command \"bogus\""},
      {"DROP", "unknown command \"DROP\""},
      {"drop now", "drop takes no argument"},
      {"refuse", "refuse takes one argument"},
      {"drop-after 1 2", "drop-after takes one argument"},
      {"refuse -1", "bad number of seconds \"-1\""},
      {"refuse 1e3", "bad number of seconds \"1e3\""},
      {"refuse 1.", "bad number of seconds \"1.\""},
      {"refuse .5", "bad number of seconds \".5\""},
      {"refuse 86401", "at most 86400 seconds"},
      {"refuse 86400.001", "at most 86400 seconds"},
      {"stall maybe", "stall takes on or off"},
      {"logins on", "logins takes refuse or accept"},
  };
  for (const auto& [line, reason] : cases) {
    const auto command = parse_fault_command(line);
    ASSERT_FALSE(command.has_value()) << line;
    EXPECT_EQ(command.error(), reason) << line;
  }
}

TEST(FaultOptions, StartOptionsSetTheSameFaults) {
  // Nine words after the program name yield six results. Each option that takes a value also
  // consumes it, while --port is not_mine and consumes nothing.
  std::vector<std::string> words = {
      "sim",     "--drop-after",    "1.5",    "--refuse-for",        "2",
      "--stall", "--refuse-logins", "--port", "--control-port-file", "/tmp/control"};
  std::vector<char*> args;
  for (auto& w : words) args.push_back(w.data());
  FaultOptions options;
  std::vector<OptionResult> results;
  for (std::size_t i = 1; i < args.size(); ++i)
    results.push_back(take_fault_option(args, i, options));
  EXPECT_EQ(results, (std::vector<OptionResult>{OptionResult::taken, OptionResult::taken,
                                                OptionResult::taken, OptionResult::taken,
                                                OptionResult::not_mine, OptionResult::taken}));
  EXPECT_EQ(options.drop_after, 1500ms);
  EXPECT_EQ(options.refuse_for, 2000ms);
  EXPECT_TRUE(options.stall);
  EXPECT_TRUE(options.refuse_logins);
  EXPECT_FALSE(options.control_port.has_value());
  EXPECT_TRUE(options.wants_control());  // the file alone asks for any free port

  RecordingSwitch recorder;
  // Start faults are applied in a fixed order, logins, stall, refuse, then the delayed drop,
  // whatever order the options came in.
  apply_start_faults(recorder, options);
  EXPECT_EQ(recorder.calls(), (std::vector<std::string>{"logins refuse", "stall on", "refuse 2000",
                                                        "drop_after 1500"}));
  RecordingSwitch untouched;
  // Default options hold no fault, so the switch is never called.
  apply_start_faults(untouched, FaultOptions{});
  EXPECT_TRUE(untouched.calls().empty());
}

TEST(FaultOptions, MissingOrBadValues) {
  // Each must be bad: a missing value, non-numbers, a negative duration, a port out of range and
  // an empty file name.
  const std::vector<std::vector<std::string>> cases = {
      {"--drop-after"},        {"--drop-after", "soon"},    {"--refuse-for", "-2"},
      {"--control-port", "x"}, {"--control-port", "70000"}, {"--control-port-file", ""},
  };
  for (auto words : cases) {
    words.insert(words.begin(), "sim");
    std::vector<char*> args;
    for (auto& w : words) args.push_back(w.data());
    FaultOptions options;
    // i starts on the option itself, just after the program name.
    std::size_t i = 1;
    EXPECT_EQ(take_fault_option(args, i, options), OptionResult::bad) << words[1];
  }
}

TEST(ControlServer, CarriesOutEachLineAndAnswersIt) {
  RecordingSwitch recorder;
  // Port 0 lets the server pick a free port, which is read back through port().
  auto server = ControlServer::start(0, recorder);
  ASSERT_TRUE(server.has_value()) << server.error();
  testing::TcpClient client((*server)->port());
  ASSERT_TRUE(client.connected());
  // Two commands in one write, a line split across writes, a CR LF line, an error.
  ASSERT_TRUE(client.send("drop\nstall on\nlog"));
  ASSERT_TRUE(client.send("ins refuse\r\ndrop-after 0.5\nrefuse soon\nstall off\n"));
  std::vector<std::string> answers;
  for (int i = 0; i < 6; ++i) answers.push_back(client.read_line().value_or("<none>"));
  EXPECT_EQ(answers, (std::vector<std::string>{"ok", "ok", "ok", "ok",
                                               "error: bad number of seconds \"soon\"", "ok"}));
  // The refused line never reaches the switch, so six lines give five calls. "log" and "ins
  // refuse" are joined across the two writes.
  EXPECT_EQ(recorder.calls(), (std::vector<std::string>{"drop", "stall on", "logins refuse",
                                                        "drop_after 500", "stall off"}));

  // A second client is served beside the first.
  testing::TcpClient second((*server)->port());
  // The first connection is still open while the second is served.
  EXPECT_EQ(second.command("refuse 3"), "ok");
  EXPECT_EQ(client.command("refuse 0"), "ok");
  // The first client's command, sent after the second's, is the latest call recorded.
  EXPECT_EQ(recorder.calls().back(), "refuse 0");
}

TEST(ControlServer, EndsAConnectionWhoseLineNeverEnds) {
  RecordingSwitch recorder;
  auto server = ControlServer::start(0, recorder);
  ASSERT_TRUE(server.has_value()) << server.error();
  testing::TcpClient client((*server)->port());
  // 3000 bytes with no newline exceed the line limit.
  ASSERT_TRUE(client.send(std::string(3000, 'x')));
  EXPECT_EQ(client.read_line(), "error: line too long");
  // After the error answer, the server closes the connection within 5 s, and the partial line is
  // never carried out.
  EXPECT_TRUE(client.wait_for_close(5s));
  EXPECT_TRUE(recorder.calls().empty());
}

}  // namespace
}  // namespace halcyx::sim
