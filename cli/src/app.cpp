/*
 * Runs the halcyx-cli command line. A CLI11 parser is built from the fixed reports and the command
 * table, and the arguments are parsed into a chosen report or table command. A table command runs
 * with the shared context. A report, which defaults to status, loads the config, connects through
 * the supplied connector and prints text or one JSON document. When --json is given, the
 * diagnostic sink is muted for the whole run and restored on return. The overloads supply an empty
 * standard input and, last of all, the default broker connector.
 */
#include "app.hpp"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <sstream>

#include <CLI/CLI.hpp>
#include <fmt/format.h>
#include <fmt/ostream.h>
#include <sys/prctl.h>

#include "build_commit.hpp"
#include "connectors.hpp"
#include "debug.hpp"
#include "printable.hpp"
#include "probe_history.hpp"
#include "record_json.hpp"
#include "report_json.hpp"
#include "reports.hpp"

namespace halcyx::cli {
namespace {

enum class Report { Status, Positions, Orders, Accounts, ProbeHistory };

struct ReportCommand {
  Report report;
  const char* name;
  const char* help;
};

constexpr ReportCommand kReports[] = {
    {Report::Status, "status", "Connect and show account status"},
    {Report::Positions, "positions", "Connect and show open positions"},
    {Report::Orders, "orders", "Connect and show pending orders"},
    {Report::Accounts, "accounts", "Show accounts"},
    {Report::ProbeHistory, "probe-history",
     "Probe trade journal and trade history endpoints (dumps raw JSON)"},
};

// What the command line chose: a report or a command of the table.
struct Parsed {
  std::optional<std::string> config;
  bool json = false;
  std::optional<Report> report;
  // Null when the command line chose a report rather than a table command.
  const CommandSpec* command = nullptr;
};

// The whole command line's parser with the values it binds.
struct Parser {
  CLI::App app{"Zembrel Trader CLI", "halcyx-cli"};
  std::string config_path;
  bool json = false;
  std::vector<std::pair<Report, CLI::App*>> reports;
  std::vector<std::pair<const CommandSpec*, CLI::App*>> commands;
};

// The parser is returned behind a pointer because CLI11 binds options to the addresses of
// config_path and json. Moving a Parser would leave those bindings pointing at the old object.
std::unique_ptr<Parser> make_parser(const std::vector<CommandSpec>& table) {
  auto parser = std::make_unique<Parser>();
  CLI::App& app = parser->app;
  app.set_version_flag("-V,--version", version_line());
  app.add_option("-c,--config", parser->config_path, "Path to config file")->type_name("CONFIG");
  app.add_flag("--json", parser->json,
               "Write data as JSON on standard output and errors as JSON lines on standard error");
  app.require_subcommand(1);
  for (const ReportCommand& report : kReports) {
    CLI::App* sub = app.add_subcommand(report.name, report.help);
    sub->fallthrough();  // -c and --json after the command name too
    parser->reports.emplace_back(report.report, sub);
  }
  // The stored CommandSpec pointers point into table, so table must outlive the parser.
  for (const CommandSpec& command : table) {
    CLI::App* sub = app.add_subcommand(command.name, command.description);
    sub->fallthrough();
    if (!command.examples.empty()) sub->footer("\nExamples:\n" + command.examples);
    // A command may leave add_options empty when it takes no options of its own.
    if (command.add_options) command.add_options(*sub);
    parser->commands.emplace_back(&command, sub);
  }
  return parser;
}

// Parses the command line; on a help or version request or a usage error returns the exit
// status after the text has been printed (0 for help and version, 2 for errors).
std::expected<Parsed, int> parse(Parser& parser, const std::vector<std::string>& args,
                                 const Context& context) {
  CLI::App& app = parser.app;
  // args[0] is the program name, so a size of one or less means no command was given: help goes to
  // standard error with status 2.
  if (args.size() <= 1) {
    context.err << app.help();
    return std::unexpected(2);
  }
  // The pointers borrow args' strings and stay valid only while args lives.
  std::vector<const char*> argv;
  argv.reserve(args.size());
  for (const std::string& arg : args) argv.push_back(arg.c_str());
  try {
    app.parse(static_cast<int>(argv.size()), argv.data());
  } catch (const CLI::ParseError& e) {
    // Help and version are requests, not failures; a usage error with --json among the words is
    // written as the JSON error line.
    const bool wants_json = std::ranges::find(args, std::string("--json")) != args.end();
    if (e.get_exit_code() != 0 && wants_json) {
      Context json_context = context;
      json_context.json = true;
      return std::unexpected(report_failure(json_context, "usage", e.what(), kExitUsage));
    }
    // CLI11 prints the help, version or error text; any nonzero code is normalised to 2.
    const int code = app.exit(e, context.out, context.err);
    return std::unexpected(code == 0 ? 0 : 2);
  }

  Parsed parsed;
  // Checked with count so that the empty default of config_path never appears as a chosen path.
  if (app.count("--config") > 0) parsed.config = parser.config_path;
  parsed.json = parser.json;
  for (const auto& [report, sub] : parser.reports) {
    if (sub->parsed()) parsed.report = report;
  }
  for (const auto& [command, sub] : parser.commands) {
    if (sub->parsed()) parsed.command = command;
  }
  return parsed;
}

// The report as JSON: one document on `out`, ending with a newline.
void print_report_json(Report report, const AppState& state, std::int64_t connected_ms,
                       std::ostream& out) {
  OrderedJson document;
  switch (report) {
    case Report::Status:
      document = status_json(state, connected_ms);
      break;
    case Report::Positions:
      document = positions_json(state);
      break;
    case Report::Orders:
      document = orders_json(state);
      break;
    case Report::Accounts:
      document = accounts_json(state);
      break;
    // The probe writes its own output through probe_history, so nothing is printed here.
    case Report::ProbeHistory:
      return;
  }
  out << dump_line(document) << '\n';
}

int run_report(Report report, Context& context) {
  auto config = load_config(context);
  if (!config) return config.error();
  if (!context.json) {
    // The progress line is written only in text mode, keeping standard error to JSON lines under
    // --json.
    fmt::print(context.err, "Connecting to {}...\n", config->broker.base_url);
    context.err.flush();
  }
  auto session = context.connector(*config);
  // The reports keep their own statuses: every failure is 1.
  if (!session) return report_failure(context, "Connection failed", session.error(), 1);
  // Taken after the connection succeeds, as milliseconds since the Unix epoch.
  const std::int64_t connected_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                                        std::chrono::system_clock::now().time_since_epoch())
                                        .count();

  // Handled before the JSON branch because the probe has its own json option.
  if (report == Report::ProbeHistory) {
    ProbeOptions options;
    options.json = context.json;
    return probe_history(*session, context.out, context.err, options);
  }
  if (context.json) {
    print_report_json(report, session->state, connected_ms, context.out);
    return 0;
  }
  switch (report) {
    case Report::Status:
      print_status(session->state, context.out);
      break;
    case Report::Positions:
      print_positions(session->state, context.out);
      break;
    case Report::Orders:
      print_orders(session->state, context.out);
      break;
    case Report::Accounts:
      print_accounts(session->state, context.out);
      break;
    case Report::ProbeHistory:
      break;
  }
  return 0;
}

}  // namespace

// Clearing the dumpable flag stops core dumps of this process; returns whether prctl succeeded.
bool forbid_core_dumps() { return ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) == 0; }

std::string version_line() {
  return fmt::format("halcyx-cli {} ({})", HALCYX_VERSION, HALCYX_BUILD_COMMIT);
}

int run(const std::vector<std::string>& args, const Streams& streams, const Connector& connector) {
  // Declared before the parser, so it is destroyed after it and the parser's command pointers
  // never dangle.
  const std::vector<CommandSpec> table = command_table();
  const std::unique_ptr<Parser> parser = make_parser(table);
  Context context{.out = streams.out,
                  .err = streams.err,
                  .in = streams.in,
                  .connector = connector,
                  .config_path = std::nullopt,
                  .json = false,
                  .stdin_terminal = streams.stdin_terminal,
                  .stderr_terminal = streams.stderr_terminal,
                  .parser = &parser->app};
  auto parsed = parse(*parser, args, context);
  if (!parsed) return parsed.error();
  context.config_path = parsed->config;
  context.json = parsed->json;
  // With --json standard error carries JSON lines only: the connectors' progress lines are
  // dropped, unless HALCYX_DEBUG asks for the traces.
  struct QuietDiagnostics {
    std::optional<DiagnosticSink> replaced;
    ~QuietDiagnostics() {
      if (replaced) set_diagnostic_sink(std::move(*replaced));
    }
  } quiet;
  // set_diagnostic_sink hands back the sink it replaced, which is kept for the restore.
  if (context.json && !debug_enabled()) quiet.replaced = set_diagnostic_sink(DiagnosticSink{});
  if (parsed->command) return parsed->command->run(context);
  // The parser requires a subcommand, so the Status fallback applies only when no report flag was
  // recorded.
  return run_report(parsed->report.value_or(Report::Status), context);
}

int run(const std::vector<std::string>& args, std::ostream& out, std::ostream& err,
        const Connector& connector) {
  // An empty stream, so a command that reads input sees end-of-file at once.
  std::istringstream no_input;
  return run(args, Streams{.out = out, .err = err, .in = no_input}, connector);
}

int run(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  return run(args, out, err, connect_broker);
}

}  // namespace halcyx::cli
