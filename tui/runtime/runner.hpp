// The trading screen's frame loop: waits on the keys, the session's wake descriptor, the
// signals and the frame timer; feeds the controller; carries its requests out on the session;
// draws at most once per refresh interval and only when something changed or the clock's
// second moved.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "controller.hpp"
#include "error.hpp"
#include "live/session.hpp"
#include "terminal.hpp"

namespace halcyx::tui {

// Catches SIGINT, SIGTERM, SIGHUP and SIGWINCH while it lives and makes them readable on a
// descriptor, so the loop handles them between frames (a handler only writes one byte).
// Install it before the terminal opens, so curses keeps its own handlers out. One at a time.
class SignalWatch {
 public:
  [[nodiscard]] static Result<std::unique_ptr<SignalWatch>> install();
  ~SignalWatch();  // puts the previous handlers back
  SignalWatch(const SignalWatch&) = delete;
  SignalWatch& operator=(const SignalWatch&) = delete;

  [[nodiscard]] int fd() const { return read_fd_; }
  // Reads the signals that arrived: whether the window changed, and the first terminating
  // signal (0: none).
  struct Caught {
    bool resized = false;
    int terminate = 0;
  };
  Caught take();

 private:
  SignalWatch(int read_fd, int write_fd) : read_fd_(read_fd), write_fd_(write_fd) {}
  int read_fd_;
  int write_fd_;
};

struct RunnerOptions {
  // At most one frame per interval; zero draws on every change.
  std::chrono::milliseconds refresh{100};
  // How long a lone ESC waits for the rest of a sequence.
  std::chrono::milliseconds esc_delay{25};
};

struct RunEnd {
  enum class Kind { quit, signal, input_closed };
  Kind kind = Kind::quit;
  int signal = 0;  // Kind::signal: which
};

// Runs the screen until the user quits, a terminating signal arrives or the terminal goes away.
// The controller's log lines go to the diagnostics.
RunEnd run_screen(Terminal& terminal, live::LiveSession& session, Controller& controller,
                  SignalWatch& signals, const RunnerOptions& options);

// Drives one step without a terminal: decodes `bytes` (input_paused as the ESC delay passed)
// into keys for the controller, carries the requests out and returns the bytes left over (an
// unfinished sequence). The runner's own path; the benchmarks time it.
std::string feed_keys(std::string bytes, bool input_paused, live::LiveSession& session,
                      Controller& controller, bool& quit);

}  // namespace halcyx::tui
