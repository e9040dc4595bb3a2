/*
 * Runs the trading screen: one thread polls the terminal's input, the session's wake descriptor
 * and a signal pipe, then handles signals, keys, session events and drawing in that fixed order on
 * each pass. Signal handlers only write the signal number as one byte to a non-blocking pipe;
 * `SignalWatch::take` drains that pipe between frames. Keys are decoded by `feed_keys` and handed
 * to the controller, whose requests `carry_out` applies to the session. `view_of` builds the
 * controller's read-only snapshot of the session for each call.
 */
#include "runner.hpp"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>
#include <utility>
#include <variant>

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <unistd.h>

#include "debug.hpp"
#include "overloaded.hpp"

namespace halcyx::tui {

namespace {

using SteadyClock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// `g_previous` is indexed in the same order as this list, so install and the destructor pair each
// signal with its saved handler.
constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGWINCH};
// Atomic because the handler reads it asynchronously. At -1 (no watch installed) the handler
// writes nothing.
std::atomic<int> g_signal_fd{-1};

// Does only a non-blocking write, so it is fit to run inside a signal handler. errno is restored
// because the write can change it under the interrupted code. When the pipe is full, the write
// fails and that byte is lost.
extern "C" void on_signal(int number) {
  const int saved = errno;
  const int fd = g_signal_fd.load();
  if (fd >= 0) {
    const auto byte = static_cast<unsigned char>(number);
    (void)!::write(fd, &byte, 1);
  }
  errno = saved;
}

// The handlers in place before install, restored by the destructor. Being a single global is why
// only one SignalWatch may exist at a time.
struct sigaction g_previous[std::size(kSignals)];

SessionView view_of(const live::LiveSession& session, live::LiveClock::time_point now) {
  SessionView view;
  view.state = &session.state();
  view.market = &session.market();
  view.broker = session.broker();
  view.now = now;
  // The UTC offset is taken from local time at `now`, so a daylight-saving change takes effect on
  // the next view. For example, tm_gmtoff of 3600 gives an offset of one hour.
  const std::time_t seconds = live::LiveClock::to_time_t(now);
  std::tm local{};
  ::localtime_r(&seconds, &local);
  view.utc_offset = std::chrono::seconds(local.tm_gmtoff);
  view.last_event = session.last_event();
  return view;
}

RequestResult to_request_result(live::LiveResult result) {
  RequestResult out;
  out.id = result.id;
  out.ack = std::move(result.ack);
  out.suggestions = std::move(result.suggestions);
  out.error = std::move(result.error);
  return out;
}

// Hands the requests to the session; true when one of them asks to quit.
bool carry_out(live::LiveSession& session, const std::vector<IssuedRequest>& requests,
               live::LiveClock::time_point now) {
  bool quit = false;
  // Every request is carried out in order, each with its own id; a Quit only sets the flag, so
  // requests after it are still handed over.
  for (const IssuedRequest& issued : requests) {
    const std::uint64_t id = issued.id;
    std::visit(Overloaded{
                   [&](const request::SubmitOrder& r) { session.submit(id, r.order); },
                   [&](const request::CancelOrder& r) {
                     session.cancel(id, r.account, r.order_id);
                   },
                   [&](const request::ClosePosition& r) {
                     session.close(id, r.account, r.symbol, r.half);
                   },
                   [&](const request::WatchSymbol& r) { session.watch(id, r.symbol, now); },
                   [&](const request::UnwatchSymbol& r) { session.unwatch(id, r.symbol); },
                   [&](const request::SelectSymbol& r) { session.select(id, r.symbol); },
                   [&](const request::SwitchAccount& r) { session.switch_account(id, r.account); },
                   [&](const request::SearchSymbols& r) { session.search(id, r.text); },
                   [&](const request::Quit&) { quit = true; },
               },
               issued.request);
  }
  return quit;
}

void write_log_lines(Controller& controller) {
  auto lines = controller.take_log_lines();
  if (lines.empty()) return;
  for (const auto& line : lines) write_diagnostic(line);
}

}  // namespace

// The pipe is non-blocking so the handler never stalls and take() stops when the pipe is empty.
// The write end is published before the handlers are installed, so a signal arriving at once
// already has somewhere to go.
Result<std::unique_ptr<SignalWatch>> SignalWatch::install() {
  int fds[2];
  if (::pipe2(fds, O_NONBLOCK | O_CLOEXEC) != 0) {
    return std::unexpected(
        Error::io(fmt::format("Cannot make the signal pipe: {}", std::strerror(errno))));
  }
  std::unique_ptr<SignalWatch> watch(new SignalWatch(fds[0], fds[1]));
  g_signal_fd.store(fds[1]);
  struct sigaction action {};
  action.sa_handler = on_signal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  for (std::size_t i = 0; i < std::size(kSignals); ++i) {
    ::sigaction(kSignals[i], &action, &g_previous[i]);
  }
  return watch;
}

// Handlers are restored and the descriptor is cleared before the pipe closes, so no handler writes
// to a closed or reused descriptor.
SignalWatch::~SignalWatch() {
  for (std::size_t i = 0; i < std::size(kSignals); ++i) {
    ::sigaction(kSignals[i], &g_previous[i], nullptr);
  }
  g_signal_fd.store(-1);
  ::close(read_fd_);
  ::close(write_fd_);
}

// Reads in chunks of 64 until the pipe is empty. Any SIGWINCH sets resized, and only the first
// terminating signal is kept; later ones are dropped.
SignalWatch::Caught SignalWatch::take() {
  Caught caught;
  unsigned char numbers[64];
  ssize_t n = 0;
  while ((n = ::read(read_fd_, numbers, sizeof numbers)) > 0) {
    for (ssize_t i = 0; i < n; ++i) {
      if (numbers[i] == SIGWINCH) {
        caught.resized = true;
      } else if (caught.terminate == 0) {
        caught.terminate = numbers[i];
      }
    }
  }
  return caught;
}

// A need_more result stops decoding and leaves those bytes to be returned for the next pass.
// Advancing by at least one byte means a decode that uses nothing cannot loop forever. A quit
// stops decoding, and the bytes after it are returned undecoded.
std::string feed_keys(std::string bytes, bool input_paused, live::LiveSession& session,
                      Controller& controller, bool& quit) {
  std::size_t at = 0;
  while (at < bytes.size()) {
    const Decoded decoded = decode(std::string_view(bytes).substr(at), input_paused);
    if (decoded.kind == Decoded::Kind::need_more) break;
    at += std::max<std::size_t>(decoded.used, 1);
    if (decoded.kind == Decoded::Kind::invalid) continue;
    // Each key gets a fresh clock reading and view, so requests made by earlier keys are already
    // reflected.
    const auto now = live::LiveClock::now();
    if (carry_out(session, controller.on_key(decoded.key, view_of(session, now)), now)) {
      quit = true;
    }
    if (quit || controller.quit()) {
      quit = true;
      break;
    }
  }
  bytes.erase(0, at);
  return bytes;
}

RunEnd run_screen(Terminal& terminal, live::LiveSession& session, Controller& controller,
                  SignalWatch& signals, const RunnerOptions& options) {
  Grid grid;
  std::string pending_keys;
  SteadyClock::time_point keys_arrived{};
  std::optional<SteadyClock::time_point> drawn_at;
  std::int64_t drawn_second = -1;
  bool dirty = true;
  bool quit = false;
  bool first_step = true;

  while (true) {
    // 1. Sleep until something happens or a deadline of ours passes.
    const auto steady_now = SteadyClock::now();
    const auto wall_now = live::LiveClock::now();
    const auto into_second = std::chrono::duration_cast<milliseconds>(
        wall_now.time_since_epoch() % std::chrono::seconds(1));
    // Wakes at the next wall-clock second for the clock display; for example, 300 ms into a second
    // gives a 700 ms wait.
    milliseconds wait = milliseconds(1000) - into_second;
    if (dirty) {
      // A screen that has never been drawn may be drawn at once; otherwise the next draw waits
      // until one refresh interval after the last.
      const auto next_frame = drawn_at ? *drawn_at + options.refresh : steady_now;
      wait = std::min(wait, std::chrono::duration_cast<milliseconds>(
                                std::max(next_frame - steady_now, SteadyClock::duration::zero())));
    }
    if (!pending_keys.empty()) {
      const auto paused_at = keys_arrived + options.esc_delay;
      wait = std::min(wait, std::chrono::duration_cast<milliseconds>(std::max(
                                paused_at - steady_now, SteadyClock::duration::zero())));
    }
    // The extra millisecond keeps the truncated wait from waking just before a deadline. poll's
    // result is ignored because every step below checks its own source.
    pollfd waits[3] = {{terminal.input_fd(), POLLIN, 0},
                       {session.wake_fd(), POLLIN, 0},
                       {signals.fd(), POLLIN, 0}};
    (void)::poll(waits, 3, static_cast<int>(std::max<std::int64_t>(wait.count(), 0) + 1));

    // 2. Signals: leave on a terminating one, relayout on a resize.
    const SignalWatch::Caught caught = signals.take();
    // A terminating signal ends the run at once, before keys or drawing.
    if (caught.terminate != 0) return RunEnd{RunEnd::Kind::signal, caught.terminate};
    // The first pass always counts as a step, so the controller receives an initial view even when
    // no events arrive.
    bool stepped = first_step;
    if (caught.resized) {
      terminal.resize();
      dirty = stepped = true;
    }

    // 3. Keys; an unfinished sequence waits the ESC delay for the rest.
    const std::size_t had = pending_keys.size();
    if (!terminal.read_input(pending_keys)) return RunEnd{RunEnd::Kind::input_closed, 0};
    // The ESC delay counts from the last arrival of bytes, not from the first pending byte.
    if (pending_keys.size() != had) keys_arrived = SteadyClock::now();
    if (!pending_keys.empty()) {
      // For example, a lone ESC that arrived 25 ms ago with the default delay is now decoded as
      // complete rather than waited on.
      const bool paused = SteadyClock::now() >= keys_arrived + options.esc_delay;
      const std::size_t before = pending_keys.size();
      pending_keys = feed_keys(std::move(pending_keys), paused, session, controller, quit);
      if (pending_keys.size() != before) dirty = stepped = true;
    }

    // 4. The session: events, results, rejections.
    const auto now = live::LiveClock::now();
    const bool changed = session.poll(now);
    SessionView view = view_of(session, now);
    // Results are delivered before on_step, all with the same view.
    for (auto& result : session.take_results()) {
      controller.on_result(to_request_result(std::move(result)), view);
    }
    view.rejections = session.take_rejections();
    // Rejections on the view force a step even when nothing else changed.
    if (changed || stepped || !view.rejections.empty()) {
      if (carry_out(session, controller.on_step(view), now)) quit = true;
      dirty = true;
      first_step = false;
    }
    write_log_lines(controller);
    // Quit is checked only after the step's requests were carried out and the log written; the run
    // ends without a final draw.
    if (quit || controller.quit()) return RunEnd{RunEnd::Kind::quit, 0};

    // 5. Draw when something changed (at most once per interval) or the clock's second moved.
    const std::int64_t second =
        std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
    if (second != drawn_second) dirty = true;
    const auto steady = SteadyClock::now();
    // With a zero refresh the elapsed-time check always holds, so every dirty pass draws.
    if (dirty && (!drawn_at || steady - *drawn_at >= options.refresh)) {
      grid.reset(terminal.width(), terminal.height());
      // A fresh view picks up anything the step's requests changed. It carries no rejections,
      // since those were given to on_step.
      controller.render(grid, view_of(session, now));
      terminal.draw(grid, controller.cursor());
      drawn_at = steady;
      drawn_second = second;
      dirty = false;
    }
  }
}

}  // namespace halcyx::tui
