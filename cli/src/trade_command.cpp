/*
 * Runs the full-screen trade command: it loads the configuration, routes diagnostics to a debug
 * log file or nowhere, connects, starts a live session, then installs signal handling and opens
 * the terminal for the screen loop. The order matters: the diagnostics sink is set before
 * connecting, the signal watch is installed before the terminal opens, and the terminal is closed
 * before the session is torn down. How the screen loop ended decides the exit status.
 */
#include "trade_command.hpp"

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <CLI/CLI.hpp>

#include "debug.hpp"
#include "live/session.hpp"
#include "runner.hpp"
#include "terminal.hpp"
#include "trade_controller.hpp"

namespace halcyx::cli {
namespace {

// Puts the previous diagnostics sink back when the command ends.
class SinkScope {
 public:
  // Keeps whatever set_diagnostic_sink returns as the replaced sink, and the destructor reinstalls
  // it, so the chosen sink stays in place until run_trade returns on any path.
  explicit SinkScope(DiagnosticSink sink) : previous_(set_diagnostic_sink(std::move(sink))) {}
  ~SinkScope() { set_diagnostic_sink(std::move(previous_)); }
  SinkScope(const SinkScope&) = delete;
  SinkScope& operator=(const SinkScope&) = delete;

 private:
  DiagnosticSink previous_;
};

int run_trade(Context& context, const std::vector<std::string>& symbols) {
  if (context.json) {
    // Refused before anything is loaded, with the usage status.
    return report_failure(context, "usage", "trade is a full-screen command: --json does not apply",
                          kExitUsage);
  }
  auto config = load_config(context);
  if (!config) return config.error();
  // The sink comes first, so that nothing the connectors say reaches the screen.
  DiagnosticSink sink;  // unset: lines are dropped
  if (config->tui.debug_log) {
    auto file = file_sink(*config->tui.debug_log);
    // A log file that cannot be opened fails the command with status 1 before any connection is
    // made.
    if (!file) return report_failure(context, "Cannot open the debug log", file.error(), 1);
    sink = std::move(*file);
  }
  SinkScope sink_scope(std::move(sink));

  auto session = connect_session(context, *config);
  if (!session) return session.error();
  auto live = live::LiveSession::start(std::move(*session));
  if (!live) return report_failure(context, "Connection failed", live.error());
  // Colors are turned off when NO_COLOR is set at all, whatever its value.
  tui::TradeController controller(*config, symbols, std::getenv("NO_COLOR") != nullptr);

  // The signal handlers before the terminal, so curses installs none of its own.
  auto signals = tui::SignalWatch::install();
  if (!signals) return report_failure(context, "Cannot start the screen", signals.error(), 1);
  // Declared outside the block, so the result outlives the terminal.
  tui::RunEnd end;
  {
    auto terminal = tui::Terminal::open();
    if (!terminal) {
      return report_failure(context, "Cannot start the screen", terminal.error(), 1);
    }
    tui::RunnerOptions options;
    options.refresh = std::chrono::milliseconds(config->tui.refresh_ms);
    // Blocks until the screen loop ends; the refresh interval comes from tui.refresh_ms.
    end = tui::run_screen(**terminal, **live, controller, **signals, options);
  }  // the terminal is given back here, before the session's threads are stopped
  switch (end.kind) {
    case tui::RunEnd::Kind::quit:
      return kExitOk;
    case tui::RunEnd::Kind::signal:
      // E.g. SIGINT (2) gives 130.
      return 128 + end.signal;
    case tui::RunEnd::Kind::input_closed:
      return kExitOther;
  }
  // Reached only for a kind outside the three handled above.
  return kExitOther;
}

}  // namespace

CommandSpec trade_command() {
  auto symbols = std::make_shared<std::vector<std::string>>();
  return CommandSpec{
      .name = "trade",
      .description = "Open the full-screen trading screen",
      .examples = "  halcyx-cli trade\n  halcyx-cli trade AAPL MSFT\n  halcyx-cli trade -c paper.toml AAPL\n",
      .add_options =
          [symbols](CLI::App& app) {
            app.add_option("symbols", *symbols, "Symbols to watch besides the positions'")
                ->type_name("SYMBOL");
          },
      .run = [symbols](Context& context) { return run_trade(context, *symbols); },
  };
}

}  // namespace halcyx::cli
