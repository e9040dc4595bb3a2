#include "trade_command.hpp"

#include <cstdlib>
#include <optional>
#include <utility>

#include <fmt/format.h>
#include <fmt/ostream.h>

#include "debug.hpp"
#include "live/session.hpp"
#include "printable.hpp"
#include "runner.hpp"
#include "terminal.hpp"
#include "trade_controller.hpp"

namespace halcyx::cli {
namespace {

// Puts the previous diagnostics sink back when the command ends.
class SinkScope {
 public:
  explicit SinkScope(DiagnosticSink sink) : previous_(set_diagnostic_sink(std::move(sink))) {}
  ~SinkScope() { set_diagnostic_sink(std::move(previous_)); }
  SinkScope(const SinkScope&) = delete;
  SinkScope& operator=(const SinkScope&) = delete;

 private:
  DiagnosticSink previous_;
};

void print_error(std::ostream& err, std::string_view what, const Error& error) {
  fmt::print(err, "{}: {}\n", what, printable_lines(error.display()));
}

}  // namespace

int run_trade(const Config& config, const std::vector<std::string>& symbols, std::ostream& err,
              const Connector& connector) {
  // The sink comes first, so that nothing the connectors say reaches the screen.
  DiagnosticSink sink;  // unset: lines are dropped
  if (config.tui.debug_log) {
    auto file = file_sink(*config.tui.debug_log);
    if (!file) {
      print_error(err, "Cannot open the debug log", file.error());
      return 1;
    }
    sink = std::move(*file);
  }
  SinkScope sink_scope(std::move(sink));

  fmt::print(err, "Connecting to {}...\n", config.broker.base_url);
  err.flush();
  auto session = connector(config);
  if (!session) {
    print_error(err, "Connection failed", session.error());
    return 1;
  }
  auto live = live::LiveSession::start(std::move(*session));
  if (!live) {
    print_error(err, "Connection failed", live.error());
    return 1;
  }
  tui::TradeController controller(config, symbols, std::getenv("NO_COLOR") != nullptr);

  // The signal handlers before the terminal, so curses installs none of its own.
  auto signals = tui::SignalWatch::install();
  if (!signals) {
    print_error(err, "Cannot start the screen", signals.error());
    return 1;
  }
  tui::RunEnd end;
  {
    auto terminal = tui::Terminal::open();
    if (!terminal) {
      print_error(err, "Cannot start the screen", terminal.error());
      return 1;
    }
    tui::RunnerOptions options;
    options.refresh = std::chrono::milliseconds(config.tui.refresh_ms);
    end = tui::run_screen(**terminal, **live, controller, **signals, options);
  }  // the terminal is given back here, before the session's threads are stopped
  switch (end.kind) {
    case tui::RunEnd::Kind::quit:
      return 0;
    case tui::RunEnd::Kind::signal:
      return 128 + end.signal;
    case tui::RunEnd::Kind::input_closed:
      return 1;
  }
  return 1;
}

}  // namespace halcyx::cli
