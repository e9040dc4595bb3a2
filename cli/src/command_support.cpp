// The pieces every command shares: exit statuses, failure output, configuration and connection.
#include <ostream>

#include <fmt/format.h>
#include <fmt/ostream.h>

#include "command.hpp"
#include "printable.hpp"
#include "record_json.hpp"

namespace halcyx::cli {

// Maps a cause to its documented status: invalid gives 2, transport and disconnected 3, auth 4,
// rejected 5, guard 6, unknown_outcome 8, config and unsupported 1.
int exit_code_for(Error::Cause cause) {
  switch (cause) {
    case Error::Cause::invalid: return kExitUsage;
    case Error::Cause::transport:
    case Error::Cause::disconnected: return kExitTransport;
    case Error::Cause::auth: return kExitAuth;
    case Error::Cause::rejected: return kExitRejected;
    case Error::Cause::guard: return kExitGuard;
    case Error::Cause::unknown_outcome: return kExitUnknownOutcome;
    case Error::Cause::config:
    case Error::Cause::unsupported: return kExitOther;
  }
  // Reached only for a cause value that none of the cases names.
  return kExitOther;
}

// With --json the kind, message and exit go into one JSON line; without it only the message is
// written, so the kind never shows in plain output.
int report_failure(const Context& context, std::string_view kind, std::string_view message,
                   int exit) {
  if (context.json) {
    OrderedJson error = OrderedJson::object();
    error["kind"] = kind;
    error["message"] = message;
    error["exit"] = exit;
    OrderedJson line = OrderedJson::object();
    line["error"] = std::move(error);
    context.err << dump_line(line) << '\n';
  } else {
    context.err << printable_lines(std::string(message)) << '\n';
  }
  context.err.flush();
  return exit;
}

int report_failure(const Context& context, std::string_view what, const Error& error, int exit) {
  // With --json the `what` prefix is dropped and the cause's name becomes the kind.
  if (context.json) return report_failure(context, to_string(error.cause()), error.display(), exit);
  if (what.empty()) {
    fmt::print(context.err, "{}\n", printable_lines(error.display()));
  } else {
    fmt::print(context.err, "{}: {}\n", what, printable_lines(error.display()));
  }
  context.err.flush();
  return exit;
}

int report_failure(const Context& context, std::string_view what, const Error& error) {
  return report_failure(context, what, error, exit_code_for(error.cause()));
}

std::expected<Config, int> load_config(const Context& context) {
  auto config = Config::load(context.config_path);
  if (!config) {
    // The status is 1 whatever the error's cause.
    return std::unexpected(report_failure(context, "Error loading config", config.error(), 1));
  }
  return std::move(*config);
}

std::expected<BrokerSession, int> connect_session(const Context& context, const Config& config) {
  // The progress line is skipped under --json so that the error stream holds only JSON lines; the
  // flush makes it appear before the connector runs.
  if (!context.json) {
    fmt::print(context.err, "Connecting to {}...\n", config.broker.base_url);
    context.err.flush();
  }
  auto session = context.connector(config);
  // The status follows the connection error's cause.
  if (!session) return std::unexpected(report_failure(context, "Connection failed", session.error()));
  return std::move(*session);
}

}  // namespace halcyx::cli
