#include "app.hpp"

#include <optional>

#include <CLI/CLI.hpp>
#include <fmt/format.h>
#include <fmt/ostream.h>
#include <sys/prctl.h>

#include "build_commit.hpp"
#include "connectors.hpp"
#include "printable.hpp"
#include "probe_history.hpp"
#include "reports.hpp"

namespace halcyx::cli {
namespace {

enum class Command { Status, Positions, Orders, Accounts, ProbeHistory };

struct Subcommand {
  Command command;
  const char* name;
  const char* help;
};

constexpr Subcommand kSubcommands[] = {
    {Command::Status, "status", "Connect and show account status"},
    {Command::Positions, "positions", "Connect and show open positions"},
    {Command::Orders, "orders", "Connect and show pending orders"},
    {Command::Accounts, "accounts", "Show accounts"},
    {Command::ProbeHistory, "probe-history",
     "Probe trade journal and trade history endpoints (dumps raw JSON)"},
};

struct Parsed {
  std::optional<std::string> config;
  Command command = Command::Status;
};

// Parses the command line; on a help or version request or a usage error returns the exit
// status after CLI11 has printed its text (0 for help and version, 2 for errors).
std::expected<Parsed, int> parse(const std::vector<std::string>& args, std::ostream& out,
                                 std::ostream& err) {
  CLI::App app{"Zembrel Trader CLI", "halcyx-cli"};
  app.set_version_flag("-V,--version", version_line());
  std::string config_path;
  app.add_option("-c,--config", config_path, "Path to config file")->type_name("CONFIG");
  app.require_subcommand(1);
  std::vector<std::pair<Command, CLI::App*>> subcommands;
  for (const Subcommand& sub : kSubcommands) {
    subcommands.emplace_back(sub.command, app.add_subcommand(sub.name, sub.help));
  }

  if (args.size() <= 1) {
    err << app.help();
    return std::unexpected(2);
  }
  std::vector<const char*> argv;
  argv.reserve(args.size());
  for (const std::string& arg : args) argv.push_back(arg.c_str());
  try {
    app.parse(static_cast<int>(argv.size()), argv.data());
  } catch (const CLI::ParseError& e) {
    const int code = app.exit(e, out, err);
    return std::unexpected(code == 0 ? 0 : 2);
  }

  Parsed parsed;
  if (app.count("--config") > 0) parsed.config = config_path;
  for (const auto& [command, sub] : subcommands) {
    if (sub->parsed()) parsed.command = command;
  }
  return parsed;
}

// An error's text often quotes the server: it reaches the terminal without control characters
// but keeps its line feeds (a refused login shows the reply indented).
void print_error(std::ostream& err, std::string_view what, const Error& error) {
  fmt::print(err, "{}: {}\n", what, printable_lines(error.display()));
}

}  // namespace

bool forbid_core_dumps() { return ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) == 0; }

std::string version_line() {
  return fmt::format("halcyx-cli {} ({})", HALCYX_VERSION, HALCYX_BUILD_COMMIT);
}

int run(const std::vector<std::string>& args, std::ostream& out, std::ostream& err,
        const Connector& connector) {
  auto parsed = parse(args, out, err);
  if (!parsed) return parsed.error();

  auto config = Config::load(parsed->config);
  if (!config) {
    print_error(err, "Error loading config", config.error());
    return 1;
  }

  fmt::print(err, "Connecting to {}...\n", config->broker.base_url);
  err.flush();
  auto session = connector(*config);
  if (!session) {
    print_error(err, "Connection failed", session.error());
    return 1;
  }

  switch (parsed->command) {
    case Command::Status:
      print_status(session->state, out);
      break;
    case Command::Positions:
      print_positions(session->state, out);
      break;
    case Command::Orders:
      print_orders(session->state, out);
      break;
    case Command::Accounts:
      print_accounts(session->state, out);
      break;
    case Command::ProbeHistory:
      return probe_history(*session, out, err);
  }
  return 0;
}

int run(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  return run(args, out, err, connect_broker);
}

}  // namespace halcyx::cli
