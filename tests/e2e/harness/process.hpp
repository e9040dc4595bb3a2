// Runs a program as a child process and captures its output, for end-to-end tests of the real
// binary. Also: the path of the built halcyx-cli, scratch folders, and the keyring check.
#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace halcyx::e2e {

struct ProcessOptions {
  // Environment changes on top of the test's own environment: a value sets the variable,
  // nullopt removes it.
  std::map<std::string, std::optional<std::string>> env;
  // Text fed to standard input (which is then closed).
  std::string input;
  // Working folder of the child; empty: the test's own.
  std::filesystem::path cwd;
  // The child is killed (SIGKILL) after this long and timed_out is set.
  std::chrono::milliseconds timeout{60'000};
};

struct ProcessResult {
  int exit_code = -1;  // the exit status, or -1 when the child was killed by a signal
  int signal = 0;      // the signal that ended the child, else 0
  bool timed_out = false;
  std::string out;  // everything written to standard output
  std::string err;  // everything written to standard error
};

// Starts `program` with `args` (argv[1..]) and waits for it, collecting both output streams.
// Fails the calling test (ADD_FAILURE) when the program cannot be started.
[[nodiscard]] ProcessResult run_process(const std::filesystem::path& program,
                                        const std::vector<std::string>& args,
                                        const ProcessOptions& options = {});

// The halcyx-cli built alongside the tests.
[[nodiscard]] std::filesystem::path cli_path();

// Runs halcyx-cli with `args`.
[[nodiscard]] ProcessResult run_cli(const std::vector<std::string>& args,
                                    const ProcessOptions& options = {});

// A fresh folder under the temporary directory, removed with everything in it.
class ScratchDir {
 public:
  ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  ~ScratchDir();
  [[nodiscard]] const std::filesystem::path& path() const { return path_; }
  // Writes `text` to `name` below the folder (making missing folders) and returns its path.
  std::filesystem::path write(const std::string& name, const std::string& text) const;
  // Reads a whole file; empty when it cannot be read.
  [[nodiscard]] static std::string read(const std::filesystem::path& path);

 private:
  std::filesystem::path path_;
};

// True when a Secret Service answers on the session bus (scripts/with-keyring provides one).
// Tests that need it: under CI=true fail with `why`, elsewhere skip.
[[nodiscard]] bool keyring_available(std::string* why = nullptr);

}  // namespace halcyx::e2e

// Skips the current test when no keyring is reachable, or fails it under CI=true.
#define HALCYX_REQUIRE_KEYRING()                                               \
  do {                                                                         \
    std::string halcyx_why_;                                                   \
    if (!::halcyx::e2e::keyring_available(&halcyx_why_)) {                     \
      const char* halcyx_ci_ = std::getenv("CI");                              \
      if (halcyx_ci_ != nullptr && std::string(halcyx_ci_) == "true") {        \
        FAIL() << "no Secret Service on the session bus: " << halcyx_why_;     \
      }                                                                        \
      GTEST_SKIP() << "no Secret Service on the session bus: " << halcyx_why_; \
    }                                                                          \
  } while (false)
