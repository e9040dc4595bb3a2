#include "signals.hpp"

#include <atomic>
#include <cerrno>
#include <csignal>

#include <fcntl.h>
#include <unistd.h>

namespace halcyx::cli {
namespace {

std::atomic<int> g_raised_by{0};
int g_pipe[2] = {-1, -1};

extern "C" void exit_with_signal_status(int signal_number) { ::_exit(128 + signal_number); }

extern "C" void raise_flag(int signal_number) {
  const int saved_errno = errno;
  int expected = 0;
  g_raised_by.compare_exchange_strong(expected, signal_number);
  if (g_pipe[1] >= 0) {
    const char byte = 1;
    // A full pipe already wakes its reader: a failed write loses nothing.
    (void)!::write(g_pipe[1], &byte, 1);
  }
  errno = saved_errno;
}

void install(void (*handler)(int)) {
  struct sigaction action {};
  action.sa_handler = handler;
  sigemptyset(&action.sa_mask);
  // Restarted system calls: a signal in the middle of a write never cuts a line short.
  action.sa_flags = SA_RESTART;
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
}

}  // namespace

void exit_on_interrupt() { install(exit_with_signal_status); }

void handle_interrupts_myself() { install(SIG_DFL); }

InterruptFlag& InterruptFlag::take_over() {
  static InterruptFlag flag;
  static const bool piped = [] {
    if (::pipe2(g_pipe, O_CLOEXEC | O_NONBLOCK) != 0) g_pipe[0] = g_pipe[1] = -1;
    return g_pipe[0] >= 0;
  }();
  (void)piped;
  install(raise_flag);
  return flag;
}

int InterruptFlag::fd() const { return g_pipe[0]; }

bool InterruptFlag::raised() const { return g_raised_by.load() != 0; }

int InterruptFlag::signal() const { return g_raised_by.load(); }

}  // namespace halcyx::cli
