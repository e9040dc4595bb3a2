// A simulator binary run as a child process for the tests, its standard output read line by
// line.
#pragma once

#include <csignal>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace halcyx::sim::testing {

// A simulator run as a child process, its standard output read line by line. Stopped with
// SIGTERM when the test ends.
class SimProcess {
 public:
  // Where the child's standard error goes: the test's own, or the same pipe as its output.
  enum class Stderr { inherited, merged };

  explicit SimProcess(std::vector<std::string> args, Stderr stderr_to = Stderr::inherited) {
    int out[2];
    if (::pipe(out) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    if (stderr_to == Stderr::merged)
      posix_spawn_file_actions_adddup2(&actions, out[1], STDERR_FILENO);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    out_ = out[0];
  }
  ~SimProcess() {
    (void)stop();
    if (out_ >= 0) ::close(out_);
  }
  SimProcess(const SimProcess&) = delete;
  SimProcess& operator=(const SimProcess&) = delete;

  // The next line of standard output; nullopt at its end or after 10 s.
  std::optional<std::string> read_line() {
    for (;;) {
      if (const auto at = pending_.find('\n'); at != std::string::npos) {
        std::string line = pending_.substr(0, at);
        pending_.erase(0, at + 1);
        transcript_ += line + "\n";
        return line;
      }
      pollfd p{out_, POLLIN, 0};
      if (::poll(&p, 1, 10'000) <= 0) return std::nullopt;
      char buffer[1024];
      const ssize_t n = ::read(out_, buffer, sizeof buffer);
      if (n <= 0) return std::nullopt;
      pending_.append(buffer, static_cast<std::size_t>(n));
    }
  }

  // Reads lines until the output ends (or 10 s pass without a line).
  void read_to_end() {
    while (read_line()) {
    }
  }
  // Every line read so far, each ending in a newline.
  [[nodiscard]] const std::string& transcript() const { return transcript_; }

  // Reads lines until one contains `marker` and returns the port that follows it (0: none).
  std::uint16_t port_after(std::string_view marker) {
    while (auto line = read_line()) {
      const auto at = line->find(marker);
      if (at != std::string::npos)
        return static_cast<std::uint16_t>(std::stoi(line->substr(at + marker.size())));
    }
    return 0;
  }

  // Waits for the process to end by itself and returns the wait status (-1 when not running).
  int wait() {
    if (pid_ <= 0) return -1;
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return status;
  }

  // Sends SIGTERM and returns the wait status (-1 when not running).
  int stop() {
    if (pid_ <= 0) return -1;
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return status;
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  std::string pending_;
  std::string transcript_;
};

}  // namespace halcyx::sim::testing
