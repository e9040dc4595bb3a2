#include "config.hpp"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <sstream>
#include <system_error>
#include <tuple>

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <toml++/toml.h>
#include <unistd.h>

#include "debug.hpp"
#include "printable.hpp"

namespace halcyx {
namespace {

namespace fs = std::filesystem;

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
  TableReader(const toml::table& table, std::string where)
      : table_(table), where_(std::move(where)) {}

  [[nodiscard]] Result<std::optional<std::string>> string(std::string_view key) const {
    const toml::node* node = table_.get(key);
    if (node == nullptr) return std::optional<std::string>{};
    if (const auto* value = node->as_string()) return std::optional<std::string>(value->get());
    return std::unexpected(wrong_type(key, "a string", *node));
  }

  [[nodiscard]] Result<std::optional<std::int64_t>> integer(std::string_view key) const {
    const toml::node* node = table_.get(key);
    if (node == nullptr) return std::optional<std::int64_t>{};
    if (const auto* value = node->as_integer()) return std::optional<std::int64_t>(value->get());
    return std::unexpected(wrong_type(key, "an integer", *node));
  }

  // A float; integers are accepted too.
  [[nodiscard]] Result<std::optional<double>> number(std::string_view key) const {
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

  [[nodiscard]] Error missing(std::string_view key) const {
    return Error::config(fmt::format("missing key `{}{}`", where_, key));
  }
  [[nodiscard]] Error invalid(std::string_view key, std::string_view why) const {
    return Error::config(fmt::format("invalid value for `{}{}`: {}", where_, key, why));
  }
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
  const toml::node* node = root.get(key);
  if (node == nullptr) return nullptr;
  if (const auto* table = node->as_table()) return table;
  return std::unexpected(TableReader(root, "").wrong_type(key, "a table", *node));
}

Result<BrokerConfig> read_broker(const toml::table& table) {
  TableReader reader(table, "broker.");
  BrokerConfig broker;
  auto type = reader.string("broker_type");
  HALCYX_TRY(type);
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
  if (!*base_url) return std::unexpected(reader.missing("base_url"));
  broker.base_url = std::move(**base_url);
  auto gateway = reader.string("gateway_address");
  HALCYX_TRY(gateway);
  broker.gateway_address = std::move(*gateway);
  auto client_id = reader.integer("client_id");
  HALCYX_TRY(client_id);
  if (*client_id) {
    if (**client_id < std::numeric_limits<std::int32_t>::min() ||
        **client_id > std::numeric_limits<std::int32_t>::max()) {
      return std::unexpected(reader.invalid("client_id", "out of the 32-bit integer range"));
    }
    broker.client_id = static_cast<std::int32_t>(**client_id);
  }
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
  account.allow_live = allow_live->value_or(false);
  return account;
}

Result<TuiConfig> read_tui(const toml::table& table) {
  TableReader reader(table, "tui.");
  TuiConfig tui;
  auto refresh = reader.integer("refresh_ms");
  HALCYX_TRY(refresh);
  if (*refresh) {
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
  if (node == nullptr) return default_hotkeys();
  const auto* array = node->as_array();
  if (array == nullptr) {
    return std::unexpected(TableReader(root, "").wrong_type("hotkeys", "an array", *node));
  }
  std::vector<HotkeyBinding> bindings;
  for (std::size_t i = 0; i < array->size(); ++i) {
    const auto* table = (*array)[i].as_table();
    if (table == nullptr) {
      return std::unexpected(
          Error::config(fmt::format("invalid type for `hotkeys[{}]`: expected a table, found {}", i,
                                    type_name((*array)[i].type()))));
    }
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

Result<toml::table> parse_toml(std::string_view text) {
  try {
    return toml::parse(text);
  } catch (const toml::parse_error& e) {
    const auto& where = e.source().begin;
    return std::unexpected(Error::config(
        fmt::format("{} (line {}, column {})", e.description(), where.line, where.column)));
  }
}

Result<Config> read_config(const toml::table& root) {
  Config config;
  auto broker = sub_table(root, "broker");
  HALCYX_TRY(broker);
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

  auto hotkeys = read_hotkeys(root);
  HALCYX_TRY(hotkeys);
  config.hotkeys = std::move(*hotkeys);

  auto theme = TableReader(root, "").string("theme");
  HALCYX_TRY(theme);
  config.theme = std::move(*theme);
  return config;
}

// The shortest text that reads back as the same double, always marked as a float.
std::string toml_float(double value) {
  if (std::isnan(value)) return "nan";
  if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
  std::string text = fmt::format("{}", value);
  if (text.find_first_of(".eE") == std::string::npos) text += ".0";
  return text;
}

std::string toml_string(const std::string& value) {
  // Always a basic (double-quoted) string on one line; UTF-8 text is kept as it is.
  const toml::value<std::string> node(value);
  std::ostringstream out;
  out << toml::toml_formatter(node, toml::format_flags::allow_unicode_strings);
  return out.str();
}

void put(std::string& out, std::string_view key, const std::string& value_text) {
  out += key;
  out += " = ";
  out += value_text;
  out += '\n';
}

// Keys the program reads; everything else in a file is the user's and survives a rewrite.
constexpr std::string_view kRootKeys[] = {"broker", "account", "tui", "hotkeys", "theme"};
constexpr std::string_view kBrokerKeys[] = {"broker_type", "base_url", "gateway_address",
                                            "client_id",   "username", "password"};
constexpr std::string_view kAccountKeys[] = {"id", "allow_live"};
constexpr std::string_view kTuiKeys[] = {"refresh_ms", "debug_log"};
constexpr std::string_view kHotkeyKeys[] = {"key", "action", "quantity", "price_offset"};

template <std::size_t N>
bool is_known(const std::string_view (&keys)[N], std::string_view key) {
  return std::find(std::begin(keys), std::end(keys), key) != std::end(keys);
}

std::string toml_key(std::string_view key) {
  const bool bare = !key.empty() && std::all_of(key.begin(), key.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '-';
  });
  return bare ? std::string(key) : toml_string(std::string(key));
}

// One key and its value, placed where the file had it; `key` is ready to write (dotted and
// quoted as needed), `name` is the last part as read.
struct Entry {
  toml::source_position where;
  std::string key;
  std::string_view name;
  const toml::node* node;
};

void sort_by_place(std::vector<Entry>& entries) {
  std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
    return std::tie(a.where.line, a.where.column) < std::tie(b.where.line, b.where.column);
  });
}

std::vector<Entry> entries_of(const toml::table& table) {
  std::vector<Entry> entries;
  for (const auto& [key, node] : table) {
    entries.push_back({node.source().begin, toml_key(key.str()), key.str(), &node});
  }
  sort_by_place(entries);
  return entries;
}

void append_inline(std::string& out, const toml::node& node);

void append_inline_entries(std::string& out, const std::vector<Entry>& entries) {
  bool first = true;
  for (const Entry& entry : entries) {
    if (!first) out += ", ";
    first = false;
    out += entry.key + " = ";
    append_inline(out, *entry.node);
  }
}

// A value on one line: tables inline, numbers in their shortest form.
void append_inline(std::string& out, const toml::node& node) {
  if (const auto* text = node.as_string()) {
    out += toml_string(text->get());
  } else if (const auto* integer = node.as_integer()) {
    out += std::to_string(integer->get());
  } else if (const auto* number = node.as_floating_point()) {
    out += toml_float(number->get());
  } else if (const auto* flag = node.as_boolean()) {
    out += flag->get() ? "true" : "false";
  } else if (const auto* array = node.as_array()) {
    out += '[';
    for (std::size_t i = 0; i < array->size(); ++i) {
      if (i > 0) out += ", ";
      append_inline(out, (*array)[i]);
    }
    out += ']';
  } else if (const auto* table = node.as_table()) {
    if (table->empty()) {
      out += "{}";
      return;
    }
    out += "{ ";
    append_inline_entries(out, entries_of(*table));
    out += " }";
  } else {
    // Dates and times.
    std::ostringstream formatted;
    formatted << toml::toml_formatter(node);
    out += formatted.str();
  }
}

// Collects the keys of `table` that `known` does not accept as dotted keys below `prefix`; a
// table becomes one dotted key per value inside it, an empty one `{}`.
void collect_unknown(const toml::table& table, const std::string& prefix,
                     bool (*known)(std::string_view), std::vector<Entry>& out) {
  for (const auto& [key, node] : table) {
    if (known(key.str())) continue;
    const std::string dotted = prefix + toml_key(key.str());
    const auto* sub = node.as_table();
    if (sub != nullptr && !sub->empty()) {
      collect_unknown(
          *sub, dotted + ".", [](std::string_view) { return false; }, out);
    } else {
      out.push_back({node.source().begin, dotted, key.str(), &node});
    }
  }
}

// What a file holds beyond the record: the extra keys of each hotkey (", name = value") and
// the other keys and tables as dotted-key lines, in the file's order.
struct UnknownKeys {
  std::vector<std::string> hotkey_extras;
  std::string lines;
};

UnknownKeys unknown_keys(const toml::table& root) {
  std::vector<Entry> entries;
  collect_unknown(
      root, "", [](std::string_view key) { return is_known(kRootKeys, key); }, entries);
  if (const auto* broker = root.get_as<toml::table>("broker")) {
    collect_unknown(
        *broker, "broker.", [](std::string_view key) { return is_known(kBrokerKeys, key); },
        entries);
  }
  if (const auto* account = root.get_as<toml::table>("account")) {
    collect_unknown(
        *account, "account.", [](std::string_view key) { return is_known(kAccountKeys, key); },
        entries);
  }
  if (const auto* tui = root.get_as<toml::table>("tui")) {
    collect_unknown(
        *tui, "tui.", [](std::string_view key) { return is_known(kTuiKeys, key); }, entries);
  }
  sort_by_place(entries);

  UnknownKeys unknown;
  for (const Entry& entry : entries) {
    unknown.lines += entry.key + " = ";
    append_inline(unknown.lines, *entry.node);
    unknown.lines += '\n';
  }
  if (const auto* hotkeys = root.get_as<toml::array>("hotkeys")) {
    for (const toml::node& item : *hotkeys) {
      std::vector<Entry> extra;
      if (const auto* table = item.as_table()) {
        for (Entry& entry : entries_of(*table)) {
          if (!is_known(kHotkeyKeys, entry.name)) extra.push_back(std::move(entry));
        }
      }
      std::string text;
      if (!extra.empty()) {
        text = ", ";
        append_inline_entries(text, extra);
      }
      unknown.hotkey_extras.push_back(std::move(text));
    }
  }
  return unknown;
}

// Writes a record as TOML; with `unknown`, the file's other keys follow the known ones.
std::string render_toml(const Config& config, const UnknownKeys* unknown) {
  std::string out;
  const BrokerConfig& broker = config.broker;
  put(out, "broker.broker_type", toml_string(std::string(to_string(broker.broker_type))));
  put(out, "broker.base_url", toml_string(broker.base_url));
  if (broker.gateway_address)
    put(out, "broker.gateway_address", toml_string(*broker.gateway_address));
  if (broker.client_id) put(out, "broker.client_id", std::to_string(*broker.client_id));
  if (broker.username) put(out, "broker.username", toml_string(*broker.username));
  if (broker.password) put(out, "broker.password", toml_string(*broker.password));
  out += '\n';

  if (config.account.id) put(out, "account.id", toml_string(*config.account.id));
  put(out, "account.allow_live", config.account.allow_live ? "true" : "false");
  out += '\n';

  put(out, "tui.refresh_ms", std::to_string(config.tui.refresh_ms));
  if (config.tui.debug_log) put(out, "tui.debug_log", toml_string(*config.tui.debug_log));
  out += '\n';

  if (config.hotkeys.empty()) {
    out += "hotkeys = []\n";
  } else {
    out += "hotkeys = [\n";
    for (std::size_t i = 0; i < config.hotkeys.size(); ++i) {
      const HotkeyBinding& binding = config.hotkeys[i];
      out += "  { key = " + toml_string(binding.key) + ", action = " + toml_string(binding.action);
      if (binding.quantity) out += ", quantity = " + toml_float(*binding.quantity);
      if (binding.price_offset) out += ", price_offset = " + toml_float(*binding.price_offset);
      if (unknown != nullptr && i < unknown->hotkey_extras.size()) {
        out += unknown->hotkey_extras[i];
      }
      out += " },\n";
    }
    out += "]\n";
  }

  if (config.theme) {
    out += '\n';
    put(out, "theme", toml_string(*config.theme));
  }
  if (unknown != nullptr && !unknown->lines.empty()) {
    out += '\n';
    out += unknown->lines;
  }
  return out;
}

std::string io_text(int error_number) { return std::generic_category().message(error_number); }

// Closes a descriptor and removes the temporary file unless released.
class TempFile {
 public:
  TempFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  ~TempFile() {
    if (fd_ >= 0) ::close(fd_);
    if (!path_.empty()) ::unlink(path_.c_str());
  }
  int fd() const { return fd_; }
  const std::string& path() const { return path_; }
  // Closes the descriptor and reports the result of close.
  bool close() {
    const int fd = fd_;
    fd_ = -1;
    return ::close(fd) == 0;
  }
  void keep() { path_.clear(); }

 private:
  int fd_;
  std::string path_;
};

// Reads a whole file that must be UTF-8 text; the error detail is the system's message.
Result<std::string> read_text(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(Error::io(io_text(errno)));
  std::string text;
  char chunk[8192];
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
  if (!is_utf8(text)) return std::unexpected(Error::io("stream did not contain valid UTF-8"));
  return text;
}

// Moves the login into the credential store and rewrites the file without it, keeping the
// file's other keys; stops at the first failure (the next load tries again).
Status move_login(const fs::path& path, std::string_view text, const std::string& username,
                  const std::string& password) {
  // The rewrite replaces one name of the file; another hard link would keep the password.
  // Rewriting in place instead would give up the atomic replace, so the move is refused and
  // everything stays as it was.
  struct stat info {};
  if (::stat(path.c_str(), &info) == 0 && info.st_nlink > 1) {
    return std::unexpected(Error::io(
        fmt::format("the file has {} hard links and a rewrite would leave the password in the "
                    "others; remove the other links to move the login into the keyring",
                    info.st_nlink)));
  }
  auto user_entry = get_entry("username");
  HALCYX_TRY(user_entry);
  HALCYX_TRY(user_entry->set_password(username));
  auto password_entry = get_entry("password");
  HALCYX_TRY(password_entry);
  HALCYX_TRY(password_entry->set_password(password));
  auto rewritten = rewrite_without_login(text);
  HALCYX_TRY(rewritten);
  return write_file_atomically(path, *rewritten);
}

void move_credentials(const fs::path& path, std::string_view text, const std::string& username,
                      const std::string& password) {
  if (auto moved = move_login(path, text, username, password); !moved) {
    info_line("Warning: credentials stay in {}: {}", path.string(), moved.error().detail());
  }
}

}  // namespace

std::string_view to_string(BrokerType type) {
  return type == BrokerType::Ibkr ? "ibkr" : "dxtrade";
}

Result<fs::path> default_config_path() {
  // A HOME that is not UTF-8 text counts as unset: the path could not be shown or rewritten
  // faithfully.
  const char* home = std::getenv("HOME");
  if (home == nullptr || !is_utf8(home)) {
    return std::unexpected(Error::config("Cannot determine home directory"));
  }
  return fs::path(home) / ".config" / "halcyx" / "config.toml";
}

std::vector<HotkeyBinding> default_hotkeys() {
  return {
      {"Shift+!", "limit_buy", 1.0, std::nullopt},
      {"Shift+@", "limit_buy", 2.0, std::nullopt},
      {"Alt+1", "limit_sell", 1.0, 0.05},
      {"Alt+2", "limit_sell", 2.0, 0.05},
      {"Shift+C", "close_half", std::nullopt, std::nullopt},
      {"Shift+X", "close_position", std::nullopt, std::nullopt},
  };
}

Result<Config> parse_config(std::string_view text) {
  auto root = parse_toml(text);
  HALCYX_TRY(root);
  return read_config(*root);
}

std::string to_toml(const Config& config) { return render_toml(config, nullptr); }

Result<std::string> rewrite_without_login(std::string_view text) {
  auto root = parse_toml(text);
  HALCYX_TRY(root);
  auto config = read_config(*root);
  HALCYX_TRY(config);
  config->broker.username.reset();
  config->broker.password.reset();
  const UnknownKeys unknown = unknown_keys(*root);
  return render_toml(*config, &unknown);
}

Status write_file_atomically(const fs::path& path, std::string_view text) {
  std::error_code ec;
  fs::path target = path;
  if (fs::is_symlink(target, ec)) {
    target = fs::weakly_canonical(target, ec);
    if (ec) return std::unexpected(Error::io(fmt::format("{}: {}", path.string(), ec.message())));
  }
  const fs::path folder = target.has_parent_path() ? target.parent_path() : fs::path(".");
  fs::create_directories(folder, ec);
  if (ec) return std::unexpected(Error::io(fmt::format("{}: {}", folder.string(), ec.message())));

  mode_t mode = S_IRUSR | S_IWUSR;
  struct stat existing {};
  const bool replacing = ::stat(target.c_str(), &existing) == 0;
  if (replacing) mode = existing.st_mode & 07777;

  std::string pattern = (folder / ("." + target.filename().string() + ".XXXXXX")).string();
  const int fd = ::mkstemp(pattern.data());
  if (fd < 0) return std::unexpected(Error::io(fmt::format("{}: {}", pattern, io_text(errno))));
  TempFile temp(fd, pattern);

  auto fail = [&](std::string_view step) {
    return std::unexpected(Error::io(fmt::format("{} {}: {}", step, temp.path(), io_text(errno))));
  };
  // Keep the owner too where we may (root rewriting another user's file); otherwise the new
  // file is ours. Before chmod, since a change of owner may clear mode bits.
  if (replacing && ::fchown(temp.fd(), existing.st_uid, existing.st_gid) != 0) {
    errno = 0;
  }
  if (::fchmod(temp.fd(), mode) != 0) return fail("chmod");
  std::size_t written = 0;
  while (written < text.size()) {
    const ssize_t n = ::write(temp.fd(), text.data() + written, text.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("write");
    }
    written += static_cast<std::size_t>(n);
  }
  if (::fsync(temp.fd()) != 0) return fail("fsync");
  if (!temp.close()) return fail("close");
  if (::rename(temp.path().c_str(), target.c_str()) != 0) return fail("rename");
  temp.keep();

  // Make the rename itself durable; the data is already in place if this fails.
  const int dir_fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd >= 0) {
    (void)::fsync(dir_fd);
    ::close(dir_fd);
  }
  return {};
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
  const std::string shown = file.string();

  struct stat metadata {};
  if (::stat(file.c_str(), &metadata) != 0) {
    return std::unexpected(Error::config(
        fmt::format("Config file not found: {}. Copy config.example.toml to {}", shown, shown)));
  }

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

  std::optional<std::string> username = std::exchange(config.broker.username, std::nullopt);
  std::optional<std::string> password = std::exchange(config.broker.password, std::nullopt);
  if (username && password && !username->empty() && !password->empty()) {
    move_credentials(file, *text, *username, *password);
  }
  return config;
}

}  // namespace halcyx
