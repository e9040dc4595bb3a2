/*
 * Runs the doctor checks in a fixed order and prints one result per check, as text lines or a JSON
 * array. run_checks reads the config file's raw TOML table before Config::load, then runs the
 * config check. If the load failed it stops there; otherwise the defaults, keyring and connection
 * checks follow. The connection check is the gateway handshake or the HTTP server probe, chosen by
 * broker_type. The command exits kExitOther if any check failed and kExitOk otherwise.
 */
#include "doctor_command.hpp"

#include <chrono>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ostream.h>
#include <fmt/ranges.h>
#include <toml++/toml.h>

#include "config.hpp"
#include "keyring.hpp"
#include "net/http.hpp"
#include "printable.hpp"
#include "record_json.hpp"
#ifdef HALCYX_HAVE_IBKR
#include <tws/client.hpp>

#include "ibkr/ibkr.hpp"
#endif

namespace halcyx::cli {
namespace {

// One result. check is the short name printed in the second column and written as the JSON "check"
// value. detail is shown whether the check passed or failed.
struct Check {
  std::string check;
  bool ok = false;
  std::string detail;
  std::optional<std::string> hint;  // what to do; only for a failed check
};

// passed and failed are the only builders used here. passed always leaves hint empty and failed
// always sets one, so a hint is present exactly when ok is false.
Check passed(std::string check, std::string detail) {
  return Check{std::move(check), true, std::move(detail), std::nullopt};
}

Check failed(std::string check, std::string detail, std::string hint) {
  return Check{std::move(check), false, std::move(detail), std::move(hint)};
}

// The file a load reads: -c as given, else the default path (empty when HOME is unset).
std::string config_file(const Context& context) {
  // An explicit -c path is used even when no such file exists; config_check then reports the
  // missing file with the copy-the-example hint.
  if (context.config_path) return *context.config_path;
  auto path = default_config_path();
  return path ? path->string() : std::string();
}

Check config_check(const std::string& path, const Result<Config>& config) {
  if (config) return passed("config", path + " loads");
  const std::string shown = path.empty() ? std::string("the default path") : path;
  // A named file that does not exist gets the copy-the-example hint. An empty path, or a file that
  // exists but fails to load, gets the fix-the-key hint instead.
  if (!path.empty() && !std::filesystem::exists(path)) {
    return failed("config", config.error().display(),
                  fmt::format("Copy config.example.toml to {} and fill in [broker], or name a "
                              "file with -c",
                              shown));
  }
  return failed("config", config.error().display(),
                "Fix the key the message names; config.example.toml lists every key");
}

// The file's own table, read before a load rewrites it (a login moved into the keyring leaves
// the file with every setting written out); nullopt when it cannot be read.
std::optional<toml::table> file_table(const std::string& path) {
  // An empty path means no default path could be found, so there is nothing to parse.
  if (path.empty()) return std::nullopt;
  try {
    return toml::parse_file(path);
  } catch (const toml::parse_error&) {
    return std::nullopt;  // the load says what is wrong
  }
}

// The settings that have a default and are absent from the file, as dotted keys.
Check defaults_check(const std::optional<toml::table>& file, const Config& config) {
  // Without the raw table, an absent key cannot be told apart from one that was written out. The
  // check therefore passes with this note instead of failing.
  if (!file) return passed("defaults", "not known: the file could not be read again");
  const toml::table& root = *file;
  // A bare key such as hotkeys counts as present when a table of that name exists, whatever the
  // table holds.
  std::vector<std::string> keys = {"broker.broker_type", "account.allow_live", "tui.refresh_ms",
                                   "hotkeys"};
  if (config.broker.broker_type == BrokerType::Ibkr) {
    // The gateway keys go right after broker_type. For an Interactive Brokers file that has none
    // of them, the list reads broker.broker_type, broker.gateway_address, broker.client_id,
    // account.allow_live, and so on.
    keys.insert(keys.begin() + 1, {"broker.gateway_address", "broker.client_id"});
  }
  // risk.confirm is looked for only when the file has a risk table.
  if (root.contains("risk")) keys.push_back("risk.confirm");
  std::vector<std::string> absent;
  for (const std::string& key : keys) {
    if (!root.at_path(key)) absent.push_back(key);
  }
  if (absent.empty()) return passed("defaults", "every setting is in the file");
  // Settings taken from defaults are not a failure. This check passes either way, with detail such
  // as "from defaults: tui.refresh_ms, hotkeys".
  return passed("defaults", fmt::format("from defaults: {}", fmt::join(absent, ", ")));
}

// The store answers; a DXtrade login needs both entries (their values are never shown).
Check keyring_check(const Config& config) {
  if (config.broker.broker_type == BrokerType::Ibkr) {
    return passed("keyring", "not needed for Interactive Brokers");
  }
  // Reachability is tested first, so an unreachable store gives one failure instead of two missing
  // entries.
  if (auto reachable = keyring_reachable(); !reachable) {
    return failed("keyring", "unreachable: " + reachable.error().detail(),
                  "Start a Secret Service (e.g. gnome-keyring) on the session bus");
  }
  std::vector<std::string> missing;
  // An entry counts as missing when the lookup fails or it holds no password. If only the password
  // is absent, the detail reads "no password entry under service …".
  for (const char* user : {"username", "password"}) {
    auto entry = get_entry(user);
    if (!entry || !entry->get_password()) missing.emplace_back(user);
  }
  if (missing.empty()) return passed("keyring", "holds username and password");
  return failed(
      "keyring",
      fmt::format("no {} entry under service {}", fmt::join(missing, " and "), kKeyringService),
      "Put username and password in [broker] once (the next run moves them into "
      "the keyring), or: secret-tool store --label=halcyx service halcyx username "
      "password");
}

// DXtrade: the base URL resolves and answers over HTTP (for https with a valid certificate).
// Any status is an answer: the server is there.
Check server_check(const Config& config) {
  const std::string& url = config.broker.base_url;
  net::HttpClientOptions options;
  // The timeouts bound the probe, so an unreachable host fails this check within about twenty
  // seconds instead of leaving doctor waiting.
  options.connect_timeout = std::chrono::seconds(10);
  options.idle_timeout = std::chrono::seconds(10);
  options.total_timeout = std::chrono::seconds(20);
  const net::HttpClient client(options);
  const auto reply = client.get(url, {});
  if (reply) return passed("server", fmt::format("{} answers (HTTP {})", url, reply->status));
  // An HTTP error status still means the server answered. When the error carries the reply, it is
  // reported as a pass with that status.
  if (reply.error().kind == net::HttpError::Kind::Status && reply.error().reply) {
    return passed("server", fmt::format("{} answers (HTTP {})", url, reply.error().reply->status));
  }
  const std::string& message = reply.error().message;
  // A TLS failure is recognized only by the words "certificate" or "SSL" in the message, and that
  // choice only changes the hint.
  const bool tls =
      message.find("certificate") != std::string::npos || message.find("SSL") != std::string::npos;
  return failed("server", fmt::format("{}: {}", url, message),
                tls ? "The server's TLS certificate is not valid for this name: check base_url"
                    : "Check base_url: does the name resolve, is the server up and reachable?");
}

#ifdef HALCYX_HAVE_IBKR
// Interactive Brokers: the gateway accepts a connection and completes the handshake with the
// server version this client speaks. Doctor connects as the configured client id + 1000, so a
// program running with the configured id keeps it.
Check gateway_check(const Config& config) {
  // When the address or client id is unset, the connector's defaults are used.
  const std::string address =
      config.broker.gateway_address.value_or(std::string(ibkr::kDefaultGatewayAddress));
  const std::int32_t client_id =
      ibkr::effective_client_id(config.broker.client_id.value_or(ibkr::kDefaultClientId), 1000);
  const auto client = tws::Client::connect(address, client_id);
  if (!client) {
    const bool version = client.error().kind == tws::ErrorKind::unsupported_version;
    return failed("gateway", fmt::format("{}: {}", address, client.error().message),
                  version ? "Update TWS or IB Gateway: this client speaks server version 176"
                          : "Start TWS or IB Gateway with API connections enabled and check "
                            "gateway_address (paper: IB Gateway 4002, TWS 7497)");
  }
  // The version is read before the connection is closed. A handshake that succeeds with any
  // version other than 176 still fails the check.
  const int version = (*client)->server_version();
  (*client)->close();
  if (version != 176) {
    return failed("gateway", fmt::format("{} answers with server version {}", address, version),
                  "Use TWS or IB Gateway with server version 176");
  }
  return passed("gateway", fmt::format("{} answers the handshake (server version 176)", address));
}
#endif

// When the IBKR connector is built, an Ibkr configuration gets the gateway check. Every other
// configuration gets the HTTP server check on base_url.
Check connection_check(const Config& config) {
#ifdef HALCYX_HAVE_IBKR
  if (config.broker.broker_type == BrokerType::Ibkr) return gateway_check(config);
#endif
  return server_check(config);
}

std::vector<Check> run_checks(const Context& context) {
  const std::string path = config_file(context);
  // The raw table must be read before Config::load, because a load may rewrite the file.
  const std::optional<toml::table> file = file_table(path);
  const auto config = Config::load(context.config_path);
  std::vector<Check> checks = {config_check(path, config)};
  // Without a configuration the other checks have nothing to check.
  if (!config) return checks;
  checks.push_back(defaults_check(file, *config));
  checks.push_back(keyring_check(*config));
  checks.push_back(connection_check(*config));
  return checks;
}

void print_checks(const Context& context, const std::vector<Check>& checks) {
  // Every check becomes an object with the same four keys, with hint null when the check passed.
  // The jq example's select(.ok | not) relies on this shape.
  if (context.json) {
    OrderedJson out = OrderedJson::array();
    for (const Check& check : checks) {
      OrderedJson line = OrderedJson::object();
      line["check"] = check.check;
      line["ok"] = check.ok;
      line["detail"] = check.detail;
      line["hint"] = check.hint ? OrderedJson(*check.hint) : OrderedJson(nullptr);
      out.push_back(std::move(line));
    }
    context.out << dump_line(out) << '\n';
    return;
  }
  for (const Check& check : checks) {
    // The status is padded to four columns and the name to eight, e.g. "FAIL  keyring   no
    // password entry …". The detail passes through printable_lines before it is printed.
    fmt::print(context.out, "{:<4}  {:<8}  {}", check.ok ? "OK" : "FAIL", check.check,
               printable_lines(check.detail));
    if (check.hint) fmt::print(context.out, " (hint: {})", *check.hint);
    context.out << '\n';
  }
}

}  // namespace

CommandSpec doctor_command() {
  return CommandSpec{
      .name = "doctor",
      .description = "Check the configuration, the keyring and the connection to the broker",
      .examples =
          "  halcyx-cli doctor\n"
          "  halcyx-cli -c ~/paper.toml doctor\n"
          "  halcyx-cli doctor --json | jq '.[] | select(.ok | not)'\n",
      .add_options = nullptr,
      .run =
          [](Context& context) {
            const std::vector<Check> checks = run_checks(context);
            print_checks(context, checks);
            // Output is flushed before the exit code is chosen, so the report is complete even
            // when the code is nonzero.
            context.out.flush();
            // A single failed check makes the whole command exit kExitOther.
            for (const Check& check : checks) {
              if (!check.ok) return kExitOther;
            }
            return kExitOk;
          },
  };
}

}  // namespace halcyx::cli
