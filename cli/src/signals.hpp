// What SIGINT and SIGTERM do to the command line. One-shot commands end at once with the
// conventional status 128 + signal (130 for SIGINT, 143 for SIGTERM): main() installs that.
// A command that handles interrupts itself (a stream that ends cleanly, a full-screen front end
// with its own handlers) says so before it starts waiting, and from then the signals are its
// own.
#pragma once

namespace halcyx::cli {

inline constexpr int kExitTerminated = 143;  // SIGTERM, 128 + 15

// Makes SIGINT end the process with status 130 and SIGTERM with 143 (_exit: nothing is flushed,
// one-shot commands hold nothing half-written that matters). main() calls it; run() does not,
// so tests that call run() in-process keep their own handling.
void exit_on_interrupt();

// The declaration of a command that handles interrupts itself: puts SIGINT and SIGTERM back to
// the system's default, for a command that installs handlers of its own right after.
void handle_interrupts_myself();

// SIGINT / SIGTERM raised for a command that handles interrupts itself: taking it over makes
// the two signals raise the flag instead of ending the process. There is one per process; it
// stays raised once a signal came.
class InterruptFlag {
 public:
  // Takes SIGINT and SIGTERM over for the flag (the handlers only store the signal and write a
  // byte to a pipe: async-signal-safe) and returns the process's flag. Signals that came
  // before the call raise nothing; calling it again keeps the flag as it is.
  static InterruptFlag& take_over();

  // A descriptor that becomes readable once the flag is raised (for poll); -1 when the pipe
  // could not be made (then only raised() tells).
  [[nodiscard]] int fd() const;
  // True once SIGINT or SIGTERM came after take_over.
  [[nodiscard]] bool raised() const;
  // The signal that raised the flag; 0 while not raised.
  [[nodiscard]] int signal() const;

 private:
  InterruptFlag() = default;
};

}  // namespace halcyx::cli
