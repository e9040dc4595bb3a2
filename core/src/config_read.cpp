// Reading the configuration: the TOML file's tables into the record, the defaults, and the load
// that ties reading to the move of a login into the credential store.
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <utility>

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <toml++/toml.h>
#include <unistd.h>

#include "config.hpp"
#include "config_detail.hpp"
#include "utf8.hpp"

namespace halcyx {
namespace {

namespace fs = std::filesystem;
using config_detail::io_text;

// Gives the phrase, article included, that wrong_type puts after "found"; node_type::none breaks
// out of the switch and reads as "nothing".
std::string_view type_name(toml::node_type type) {
  switch (type) {
    case toml::node_type::table:
      return "a table";
    case toml::node_type::array:
      return "an array";
    case toml::node_type::string:
      return "a string";
    case toml::node_type::integer:
      return "an integer";
    case toml::node_type::floating_point:
      return "a float";
    case toml::node_type::boolean:
      return "a boolean";
    case toml::node_type::date:
      return "a date";
    case toml::node_type::time:
      return "a time";
    case toml::node_type::date_time:
      return "a date-time";
    case toml::node_type::none:
      break;
  }
  return "nothing";
}

// Reads the typed keys of one table; `where` names the table in messages ("broker.").
// Messages name the key and the types, never the value (the file may hold a password).
class TableReader {
 public:
  // The reader keeps a reference to `table`, so it must not outlive it; every reader in this file
  // is built and used inside one function while the parsed root is alive.
  TableReader(const toml::table& table, std::string where)
      : table_(table), where_(std::move(where)) {}

  // Each typed read has three outcomes: an absent key is a success holding an empty optional, a
  // value of the right type is returned, and any other type is a Config error naming the key.
  [[nodiscard]] Result<std::optional<std::string>> string(std::string_view key) const {
    const toml::node* node = table_.get(key);
    if (node == nullptr) return std::optional<std::string>{};
    if (const auto* value = node->as_string()) return std::optional<std::string>(value->get());
    return std::unexpected(wrong_type(key, "a string", *node));
  }

  // Returns the full 64-bit value as TOML gives it; the callers for client_id and refresh_ms check
  // the narrower range they need.
  [[nodiscard]] Result<std::optional<std::int64_t>> integer(std::string_view key) const {
    const toml::node* node = table_.get(key);
    if (node == nullptr) return std::optional<std::int64_t>{};
    if (const auto* value = node->as_integer()) return std::optional<std::int64_t>(value->get());
    return std::unexpected(wrong_type(key, "an integer", *node));
  }

  // A float; integers are accepted too.
  [[nodiscard]] Result<std::optional<double>> number(std::string_view key) const {
    // The float form is tried first, then an integer is converted, so `quantity = 2` reads as 2.0.
    const toml::node* node = table_.get(key);
    if (node == nullptr) return std::optional<double>{};
    if (const auto* value = node->as_floating_point()) return std::optional<double>(value->get());
    if (const auto* value = node->as_integer()) {
      return std::optional<double>(static_cast<double>(value->get()));
    }
    return std::unexpected(wrong_type(key, "a number", *node));
  }

  [[nodiscard]] Result<std::optional<bool>> boolean(std::string_view key) const {
    const toml::node* node = table_.get(key);
    if (node == nullptr) return std::optional<bool>{};
    if (const auto* value = node->as_boolean()) return std::optional<bool>(value->get());
    return std::unexpected(wrong_type(key, "a boolean", *node));
  }

  // `where_` is joined to the key with no separator, so it carries its own dot: "broker." and
  // "base_url" give `broker.base_url`, while the root reader's empty prefix gives `broker`.
  [[nodiscard]] Error missing(std::string_view key) const {
    return Error::config(fmt::format("missing key `{}{}`", where_, key));
  }
  [[nodiscard]] Error invalid(std::string_view key, std::string_view why) const {
    return Error::config(fmt::format("invalid value for `{}{}`: {}", where_, key, why));
  }
  // For example: invalid type for `tui.refresh_ms`: expected an integer, found a string.
  [[nodiscard]] Error wrong_type(std::string_view key, std::string_view expected,
                                 const toml::node& found) const {
    return Error::config(fmt::format("invalid type for `{}{}`: expected {}, found {}", where_, key,
                                     expected, type_name(found.type())));
  }

 private:
  const toml::table& table_;
  std::string where_;
};

// Returns the sub-table at `key` of the root, nullptr when absent, or a type error.
Result<const toml::table*> sub_table(const toml::table& root, std::string_view key) {
  // A null pointer returned as success means the table is absent, which is kept apart from a type
  // error; the caller decides whether absence is allowed.
  const toml::node* node = root.get(key);
  if (node == nullptr) return nullptr;
  if (const auto* table = node->as_table()) return table;
  // A throwaway reader over the root with an empty prefix builds the message, so it names the
  // top-level key alone.
  return std::unexpected(TableReader(root, "").wrong_type(key, "a table", *node));
}

Result<BrokerConfig> read_broker(const toml::table& table) {
  TableReader reader(table, "broker.");
  BrokerConfig broker;
  auto type = reader.string("broker_type");
  HALCYX_TRY(type);
  // An absent broker_type keeps the Dxtrade default. The match is case-sensitive, so "IBKR" is
  // rejected as an unknown variant.
  if (*type) {
    if (**type == "dxtrade") {
      broker.broker_type = BrokerType::Dxtrade;
    } else if (**type == "ibkr") {
      broker.broker_type = BrokerType::Ibkr;
    } else {
      return std::unexpected(reader.invalid(
          "broker_type",
          fmt::format("unknown variant \"{}\", expected \"dxtrade\" or \"ibkr\"", **type)));
    }
  }
  auto base_url = reader.string("base_url");
  HALCYX_TRY(base_url);
  // base_url is the only required key of the broker table.
  if (!*base_url) return std::unexpected(reader.missing("base_url"));
  broker.base_url = std::move(**base_url);
  auto gateway = reader.string("gateway_address");
  HALCYX_TRY(gateway);
  broker.gateway_address = std::move(*gateway);
  auto client_id = reader.integer("client_id");
  HALCYX_TRY(client_id);
  if (*client_id) {
    // The check comes before the narrowing cast, so 3000000000 is an error rather than a wrapped
    // value.
    if (**client_id < std::numeric_limits<std::int32_t>::min() ||
        **client_id > std::numeric_limits<std::int32_t>::max()) {
      return std::unexpected(reader.invalid("client_id", "out of the 32-bit integer range"));
    }
    broker.client_id = static_cast<std::int32_t>(**client_id);
  }
  // The login is kept as read; Config::load takes it out of the record afterwards.
  auto username = reader.string("username");
  HALCYX_TRY(username);
  broker.username = std::move(*username);
  auto password = reader.string("password");
  HALCYX_TRY(password);
  broker.password = std::move(*password);
  return broker;
}

Result<AccountConfig> read_account(const toml::table& table) {
  TableReader reader(table, "account.");
  AccountConfig account;
  auto id = reader.string("id");
  HALCYX_TRY(id);
  account.id = std::move(*id);
  auto allow_live = reader.boolean("allow_live");
  HALCYX_TRY(allow_live);
  // An absent flag gives false, the same as the member's default.
  account.allow_live = allow_live->value_or(false);
  return account;
}

Result<TuiConfig> read_tui(const toml::table& table) {
  TableReader reader(table, "tui.");
  TuiConfig tui;
  auto refresh = reader.integer("refresh_ms");
  HALCYX_TRY(refresh);
  if (*refresh) {
    // Negatives are refused before the cast to unsigned, where -1 would become
    // 18446744073709551615. Zero is accepted.
    if (**refresh < 0) return std::unexpected(reader.invalid("refresh_ms", "must not be negative"));
    tui.refresh_ms = static_cast<std::uint64_t>(**refresh);
  }
  auto debug_log = reader.string("debug_log");
  HALCYX_TRY(debug_log);
  tui.debug_log = std::move(*debug_log);
  return tui;
}

Result<std::vector<HotkeyBinding>> read_hotkeys(const toml::table& root) {
  const toml::node* node = root.get("hotkeys");
  // Only a missing key gives the six defaults; `hotkeys = []` gives no bindings at all.
  if (node == nullptr) return default_hotkeys();
  const auto* array = node->as_array();
  if (array == nullptr) {
    return std::unexpected(TableReader(root, "").wrong_type("hotkeys", "an array", *node));
  }
  std::vector<HotkeyBinding> bindings;
  for (std::size_t i = 0; i < array->size(); ++i) {
    const auto* table = (*array)[i].as_table();
    // Each element must be a table, and messages use its index, e.g. `hotkeys[2]`.
    if (table == nullptr) {
      return std::unexpected(
          Error::config(fmt::format("invalid type for `hotkeys[{}]`: expected a table, found {}", i,
                                    type_name((*array)[i].type()))));
    }
    // The prefix makes messages for this element read as `hotkeys[2].key`.
    TableReader reader(*table, fmt::format("hotkeys[{}].", i));
    HotkeyBinding binding;
    auto key = reader.string("key");
    HALCYX_TRY(key);
    if (!*key) return std::unexpected(reader.missing("key"));
    binding.key = std::move(**key);
    auto action = reader.string("action");
    HALCYX_TRY(action);
    if (!*action) return std::unexpected(reader.missing("action"));
    binding.action = std::move(**action);
    auto quantity = reader.number("quantity");
    HALCYX_TRY(quantity);
    binding.quantity = *quantity;
    auto offset = reader.number("price_offset");
    HALCYX_TRY(offset);
    binding.price_offset = *offset;
    bindings.push_back(std::move(binding));
  }
  return bindings;
}

// Reads the pre-trade limits; each must be a positive finite number where given.
Result<RiskConfig> read_risk(const toml::table& table) {
  TableReader reader(table, "risk.");
  RiskConfig risk;
  // Pairing each key with a pointer into the local `risk` lets one loop read and check all three
  // limits; the pointers are used only before `risk` is returned.
  const std::pair<std::string_view, std::optional<double>*> limits[] = {
      {"max_order_quantity", &risk.max_order_quantity},
      {"max_order_notional", &risk.max_order_notional},
      {"max_price_deviation_pct", &risk.max_price_deviation_pct},
  };
  for (const auto& [key, field] : limits) {
    auto value = reader.number(key);
    HALCYX_TRY(value);
    // Written as a negation so NaN fails too, since it compares false with 0. Zero, negatives and
    // infinities are also rejected, while `max_order_quantity = 5` passes as 5.0.
    if (*value && !(std::isfinite(**value) && **value > 0)) {
      return std::unexpected(reader.invalid(key, "must be a positive finite number"));
    }
    *field = *value;
  }
  auto confirm = reader.string("confirm");
  HALCYX_TRY(confirm);
  if (*confirm) {
    // The words come from kConfirmWords, which the writer also uses, so a rewritten file holds a
    // word this lookup accepts. The match is case-sensitive.
    const auto* word = std::find_if(std::begin(config_detail::kConfirmWords),
                                    std::end(config_detail::kConfirmWords),
                                    [&](const auto& entry) { return entry.second == **confirm; });
    if (word == std::end(config_detail::kConfirmWords)) {
      return std::unexpected(reader.invalid(
          "confirm",
          fmt::format(R"(unknown variant "{}", expected "always", "live" or "never")", **confirm)));
    }
    // Without a `confirm` key the policy stays `live`.
    risk.confirm = word->first;
  }
  return risk;
}

// Reads a whole file that must be UTF-8 text; the error detail is the system's message.
Result<std::string> read_text(const fs::path& path) {
  // POSIX calls are used so that errno gives the system's message for the error detail.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(Error::io(io_text(errno)));
  std::string text;
  char chunk[8192];
  // The loop ends only when read returns 0 at end of file. EINTR is retried, and errno is saved
  // before close because close may change it.
  for (;;) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      const int error_number = errno;
      ::close(fd);
      return std::unexpected(Error::io(io_text(error_number)));
    }
    text.append(chunk, static_cast<std::size_t>(n));
  }
  ::close(fd);
  // The whole text is checked once it has all been read. The message carries no path; load adds
  // it.
  if (!is_utf8(text)) return std::unexpected(Error::io("stream did not contain valid UTF-8"));
  return text;
}

}  // namespace

namespace config_detail {

Result<toml::table> parse_toml(std::string_view text) {
  try {
    return toml::parse(text);
  } catch (const toml::parse_error& e) {
    const auto& where = e.source().begin;
    return std::unexpected(Error::config(
        fmt::format("{} (line {}, column {})", e.description(), where.line, where.column)));
  }
}

// Tables are read in a fixed order and the first error stops the read, so a file with several bad
// keys reports only the first.
Result<Config> read_config(const toml::table& root) {
  Config config;
  auto broker = sub_table(root, "broker");
  HALCYX_TRY(broker);
  // The broker table is the only one that must be present; without it the message is missing key
  // `broker`.
  if (*broker == nullptr) return std::unexpected(TableReader(root, "").missing("broker"));
  auto broker_config = read_broker(**broker);
  HALCYX_TRY(broker_config);
  config.broker = std::move(*broker_config);

  auto account = sub_table(root, "account");
  HALCYX_TRY(account);
  if (*account != nullptr) {
    auto account_config = read_account(**account);
    HALCYX_TRY(account_config);
    config.account = std::move(*account_config);
  }

  auto tui = sub_table(root, "tui");
  HALCYX_TRY(tui);
  if (*tui != nullptr) {
    auto tui_config = read_tui(**tui);
    HALCYX_TRY(tui_config);
    config.tui = std::move(*tui_config);
  }

  // hotkeys is an array of tables, so it is read from the root rather than through sub_table.
  auto hotkeys = read_hotkeys(root);
  HALCYX_TRY(hotkeys);
  config.hotkeys = std::move(*hotkeys);

  auto theme = TableReader(root, "").string("theme");
  HALCYX_TRY(theme);
  config.theme = std::move(*theme);

  auto risk = sub_table(root, "risk");
  HALCYX_TRY(risk);
  if (*risk != nullptr) {
    auto risk_config = read_risk(**risk);
    HALCYX_TRY(risk_config);
    // Any `[risk]` table, even an empty one, yields a RiskConfig with no limits and the live
    // policy. That differs from a file without the table, which leaves `risk` absent.
    config.risk = *risk_config;
  }
  return config;
}

}  // namespace config_detail

std::string_view to_string(BrokerType type) {
  // Every value other than Ibkr maps to "dxtrade"; both words match what read_broker accepts.
  return type == BrokerType::Ibkr ? "ibkr" : "dxtrade";
}

Result<fs::path> default_config_path() {
  // A HOME that is not UTF-8 text counts as unset: the path could not be shown or rewritten
  // faithfully.
  const char* home = std::getenv("HOME");
  if (home == nullptr || !is_utf8(home)) {
    return std::unexpected(Error::config("Cannot determine home directory"));
  }
  // Only the path is built here; nothing is created on disk.
  return fs::path(home) / ".config" / "halcyx" / "config.toml";
}

std::vector<HotkeyBinding> default_hotkeys() {
  // These are also what a rewrite writes when the file had no `hotkeys` key, since rendering
  // writes the record's bindings explicitly.
  return {
      {"Shift+!", "limit_buy", 1.0, std::nullopt},
      {"Shift+@", "limit_buy", 2.0, std::nullopt},
      {"Alt+1", "limit_sell", 1.0, 0.05},
      {"Alt+2", "limit_sell", 2.0, 0.05},
      {"Shift+C", "close_half", std::nullopt, std::nullopt},
      {"Shift+X", "close_position", std::nullopt, std::nullopt},
  };
}

// Errors carry the reader's message only; Config::load prefixes "Failed to parse {path}: ".
Result<Config> parse_config(std::string_view text) {
  auto root = config_detail::parse_toml(text);
  HALCYX_TRY(root);
  return config_detail::read_config(*root);
}

Result<Config> Config::load(const std::optional<std::string>& path) {
  fs::path file;
  if (path) {
    file = *path;
  } else {
    auto default_path = default_config_path();
    HALCYX_TRY(default_path);
    file = std::move(*default_path);
  }
  // The path's text is built once and used in every message below.
  const std::string shown = file.string();

  struct stat metadata {};
  // Any stat failure, including a permission error on a folder, is reported as a missing file.
  if (::stat(file.c_str(), &metadata) != 0) {
    return std::unexpected(Error::config(
        fmt::format("Config file not found: {}. Copy config.example.toml to {}", shown, shown)));
  }

  // An Io failure from read_text becomes a Config error that also names the path, e.g. "Failed to
  // read {path}: Permission denied".
  auto text = read_text(file);
  if (!text) {
    return std::unexpected(
        Error::config(fmt::format("Failed to read {}: {}", shown, text.error().detail())));
  }

  auto parsed = parse_config(*text);
  if (!parsed) {
    return std::unexpected(
        Error::config(fmt::format("Failed to parse {}: {}", shown, parsed.error().detail())));
  }
  Config config = std::move(*parsed);

  // std::exchange leaves nullopt behind, so the returned record holds no login whichever branch
  // runs.
  std::optional<std::string> username = std::exchange(config.broker.username, std::nullopt);
  std::optional<std::string> password = std::exchange(config.broker.password, std::nullopt);
  // Both parts must be present and non-empty to be moved. Otherwise the login is dropped from the
  // record but stays in the file untouched.
  if (username && password && !username->empty() && !password->empty()) {
    // The original text is passed so the rewrite can keep the file's other keys. This call never
    // fails the load.
    config_detail::move_credentials(file, *text, *username, *password);
  }
  return config;
}

}  // namespace halcyx
