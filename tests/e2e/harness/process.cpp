/*
 * Starts a program as a child with posix_spawn, with its standard input, output and error joined
 * to three pipes and an environment built from the test's own environment plus the changes in
 * ProcessOptions.env. run_process then feeds the input and drains both outputs in one poll loop
 * until both output pipes close or the deadline passes, and afterwards reaps the child to record
 * its exit code or signal. ScratchDir makes a unique folder with mkdtemp, writes and reads whole
 * files in it, and removes it recursively when destroyed. cli_path and run_cli point run_process
 * at the binary named by HALCYX_CLI_PATH, and keyring_available wraps keyring_reachable.
 */
#include "process.hpp"

#include <array>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "keyring.hpp"

// The test's own environment, read by child_environment as the base for the child's.
extern char** environ;

namespace halcyx::e2e {
namespace {

namespace fs = std::filesystem;

// Both ends of a pipe, closed on scope exit.
struct Pipe {
  // -1 marks a closed end, so close_read and close_write may be called any number of times and the
  // destructor closes only what is still open.
  int fds[2] = {-1, -1};
  Pipe() {
    // O_CLOEXEC keeps these ends out of the child after exec; the dup2 file actions give the child
    // its copies on descriptors 0 to 2, which dup2 leaves without the flag.
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
  }
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;
  ~Pipe() {
    close_read();
    close_write();
  }
  void close_read() {
    if (fds[0] >= 0) ::close(fds[0]);
    fds[0] = -1;
  }
  void close_write() {
    if (fds[1] >= 0) ::close(fds[1]);
    fds[1] = -1;
  }
};

// std::map makes later settings replace earlier ones and sorts the names; an entry without '=' is
// dropped. With HOME=/a in the test and options {HOME: "/b", HALCYX_DEBUG: nullopt}, the child
// gets HOME=/b and no HALCYX_DEBUG.
std::vector<std::string> child_environment(const ProcessOptions& options) {
  std::map<std::string, std::string> merged;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string text(*entry);
    const auto eq = text.find('=');
    if (eq != std::string::npos) merged[text.substr(0, eq)] = text.substr(eq + 1);
  }
  for (const auto& [name, value] : options.env) {
    if (value) {
      merged[name] = *value;
    } else {
      merged.erase(name);
    }
  }
  std::vector<std::string> out;
  out.reserve(merged.size());
  for (const auto& [name, value] : merged) out.push_back(name + "=" + value);
  return out;
}

// The pointers point into the strings of texts, so texts must outlive them and stay unchanged; the
// trailing nullptr ends the array as argv and envp require.
std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> out;
  out.reserve(texts.size() + 1);
  for (std::string& text : texts) out.push_back(text.data());
  out.push_back(nullptr);
  return out;
}

}  // namespace

ProcessResult run_process(const fs::path& program, const std::vector<std::string>& args,
                          const ProcessOptions& options) {
  ProcessResult result;
  std::vector<std::string> argv_text{program.string()};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<std::string> env_text = child_environment(options);
  std::vector<char*> argv = pointers(argv_text);
  std::vector<char*> envp = pointers(env_text);

  Pipe in, out, err;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in.fds[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out.fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err.fds[1], STDERR_FILENO);
  if (!options.cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, options.cwd.c_str());
  pid_t pid = -1;
  const int spawned =
      ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawn returns the error number itself, not through errno; the result goes back with
  // exit_code -1.
  if (spawned != 0) {
    ADD_FAILURE() << "cannot start " << program << ": " << std::strerror(spawned);
    return result;
  }
  // The parent closes the child's ends; while it held a write end of out or err, reading would
  // never see end of file.
  in.close_read();
  out.close_write();
  err.close_write();

  // Feed standard input while reading both outputs, so no pipe can fill up and block.
  std::size_t fed = 0;
  // With no input, standard input is closed at once so the child reads end of file.
  if (options.input.empty()) in.close_write();
  const auto deadline = std::chrono::steady_clock::now() + options.timeout;
  // The loop ends when both output pipes have closed; standard input may still be open then.
  while (out.fds[0] >= 0 || err.fds[0] >= 0) {
    std::array<pollfd, 3> polled{};
    nfds_t count = 0;
    // Only open descriptors are watched, and count becomes the number handed to poll.
    auto watch = [&](int fd, short events) {
      if (fd >= 0) polled[count++] = pollfd{fd, events, 0};
    };
    watch(out.fds[0], POLLIN);
    watch(err.fds[0], POLLIN);
    watch(in.fds[1], POLLOUT);
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // When the deadline has passed, the child is killed and reading stops; waitpid below still
    // reaps it.
    if (left.count() <= 0) {
      result.timed_out = true;
      ::kill(pid, SIGKILL);
      break;
    }
    // poll waits at most the time left; an EINTR goes round the loop again.
    if (::poll(polled.data(), count, static_cast<int>(left.count())) < 0 && errno != EINTR) break;
    for (nfds_t i = 0; i < count; ++i) {
      if (polled[i].revents == 0) continue;
      const int fd = polled[i].fd;
      if (fd == in.fds[1]) {
        // write may take only part of the input, so fed tracks the progress; the pipe is closed on
        // an error or once everything is written.
        const ssize_t n = ::write(fd, options.input.data() + fed, options.input.size() - fed);
        if (n > 0) fed += static_cast<std::size_t>(n);
        if (n < 0 || fed == options.input.size()) in.close_write();
        continue;
      }
      std::array<char, 4096> buffer{};
      // A hang-up shows up as a read of 0 bytes, which closes that output pipe and so moves the
      // loop toward its end.
      const ssize_t n = ::read(fd, buffer.data(), buffer.size());
      if (n > 0) {
        (fd == out.fds[0] ? result.out : result.err)
            .append(buffer.data(), static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        (fd == out.fds[0] ? out : err).close_read();
      }
    }
  }
  // Closes standard input in case the loop ended before all input was fed.
  in.close_write();

  int status = 0;
  // waitpid is retried when a signal interrupts it.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // After a signal, exit_code keeps -1 and signal gets the signal number; after a normal exit,
  // signal stays 0.
  if (WIFEXITED(status)) {
    result.exit_code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    result.signal = WTERMSIG(status);
  }
  return result;
}

fs::path cli_path() { return HALCYX_CLI_PATH; }

ProcessResult run_cli(const std::vector<std::string>& args, const ProcessOptions& options) {
  return run_process(cli_path(), args, options);
}

ScratchDir::ScratchDir() {
  std::string pattern = (fs::temp_directory_path() / "halcyx-e2e-XXXXXX").string();
  // mkdtemp replaces the XXXXXX in place, which is why pattern is handed over as writable data.
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

ScratchDir::~ScratchDir() {
  std::error_code ec;
  // The error_code overload keeps the destructor from throwing when removal fails.
  fs::remove_all(path_, ec);
}

fs::path ScratchDir::write(const std::string& name, const std::string& text) const {
  const fs::path file = path_ / name;
  fs::create_directories(file.parent_path());
  // The temporary stream truncates, writes and closes within this statement.
  std::ofstream(file, std::ios::binary | std::ios::trunc) << text;
  return file;
}

std::string ScratchDir::read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

bool keyring_available(std::string* why) {
  auto reachable = keyring_reachable();
  // why is filled only when the keyring cannot be reached and a pointer was given.
  if (!reachable && why != nullptr) *why = reachable.error().detail();
  return reachable.has_value();
}

}  // namespace halcyx::e2e
