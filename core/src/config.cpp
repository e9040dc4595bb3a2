/*
 * Loads, checks and rewrites the TOML configuration file. Config::load picks the path, reads the
 * file as UTF-8 text and hands it to parse_config. parse_config reads the broker, account and tui
 * tables, the hotkeys array and the top-level theme through TableReader, which turns absent keys
 * into empty optionals and wrong types into config errors. to_toml writes a Config back in a form
 * parse_config reads again. When the file holds both a username and a password, load strips them
 * from the returned Config and, through move_credentials, from the file, which
 * write_file_atomically replaces.
 */
#include "config.hpp"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <sstream>
#include <system_error>

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <toml++/toml.h>
#include <unistd.h>

namespace halcyx {
namespace {

namespace fs = std::filesystem;

// Wording for the found type in wrong_type messages; none, or a type with no name here, reads as
// "nothing".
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
  // Only a reference to the table is kept, so the table must outlive the reader.
  TableReader(const toml::table& table, std::string where)
      : table_(table), where_(std::move(where)) {}

  // Each getter has three outcomes: an absent key gives an empty optional, a value of the right
  // type gives that value, and anything else gives a wrong_type error, so callers decide what
  // absence means.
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
    // An integer is widened to double, so `quantity = 2` reads the same as `quantity = 2.0`.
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

  // `where_` is prepended to the key, so a reader made with "broker." reports `broker.base_url`;
  // with the empty prefix the key stands alone.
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
  // An absent table is not an error here; parse_config decides which tables are required.
  const toml::node* node = root.get(key);
  if (node == nullptr) return nullptr;
  if (const auto* table = node->as_table()) return table;
  return std::unexpected(TableReader(root, "").wrong_type(key, "a table", *node));
}

// Keys not read here are never looked at, so extra keys in the table cause no error.
Result<BrokerConfig> read_broker(const toml::table& table) {
  TableReader reader(table, "broker.");
  BrokerConfig broker;
  auto type = reader.string("broker_type");
  HALCYX_TRY(type);
  // With no broker_type the BrokerConfig's default value stays in place; an unknown text is
  // rejected rather than mapped to either broker.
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
  // base_url is the only required broker key; every other key may be absent.
  if (!*base_url) return std::unexpected(reader.missing("base_url"));
  broker.base_url = std::move(**base_url);
  auto gateway = reader.string("gateway_address");
  HALCYX_TRY(gateway);
  broker.gateway_address = std::move(*gateway);
  auto client_id = reader.integer("client_id");
  HALCYX_TRY(client_id);
  if (*client_id) {
    // TOML integers are 64-bit, so the range is checked before narrowing; 3000000000, for example,
    // is over the 32-bit maximum and rejected instead of wrapping.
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
  // An absent allow_live counts as false.
  account.allow_live = allow_live->value_or(false);
  return account;
}

Result<TuiConfig> read_tui(const toml::table& table) {
  TableReader reader(table, "tui.");
  TuiConfig tui;
  auto refresh = reader.integer("refresh_ms");
  HALCYX_TRY(refresh);
  if (*refresh) {
    // Checked before the cast to unsigned, where -1 would otherwise turn into a huge refresh
    // interval.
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
  // Defaults apply only when the key is absent; an explicit `hotkeys = []` gives an empty list.
  if (node == nullptr) return default_hotkeys();
  const auto* array = node->as_array();
  if (array == nullptr) {
    return std::unexpected(TableReader(root, "").wrong_type("hotkeys", "an array", *node));
  }
  std::vector<HotkeyBinding> bindings;
  for (std::size_t i = 0; i < array->size(); ++i) {
    const auto* table = (*array)[i].as_table();
    if (table == nullptr) {
      // Errors inside the array name the element by index, e.g. `hotkeys[2].key`, so the first bad
      // entry is the one reported.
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

// The shortest text that reads back as the same double, always marked as a float.
std::string toml_float(double value) {
  // NaN and infinities use TOML's own float words.
  if (std::isnan(value)) return "nan";
  if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
  // fmt's default form gives the shortest round-tripping text; 1.0 comes out as "1", which gains
  // ".0" so it reads back as a float, while "1e+20" already has an exponent and is kept.
  std::string text = fmt::format("{}", value);
  if (text.find_first_of(".eE") == std::string::npos) text += ".0";
  return text;
}

// The text is formatted by toml++'s own formatter, so quotes, backslashes and control characters
// come out escaped and the line always parses back to the same string.
std::string toml_string(const std::string& value) {
  // Always a basic (double-quoted) string on one line; UTF-8 text is kept as it is.
  const toml::value<std::string> node(value);
  std::ostringstream out;
  out << toml::toml_formatter(node, toml::format_flags::allow_unicode_strings);
  return out.str();
}

// `value_text` must already be TOML text; nothing is quoted here.
void put(std::string& out, std::string_view key, const std::string& value_text) {
  out += key;
  out += " = ";
  out += value_text;
  out += '\n';
}

// True when `text` is well-formed UTF-8 (no overlong forms, surrogates or values past U+10FFFF).
bool is_utf8(std::string_view text) {
  // The lead byte sets how many continuation bytes follow; C0, C1 and F5 to FF never start a valid
  // sequence, and a stray continuation byte fails as a lead byte.
  std::size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    std::size_t extra = 0;
    std::uint32_t code = 0;
    if (c < 0x80) {
      ++i;
      continue;
    } else if (c >= 0xC2 && c <= 0xDF) {
      extra = 1;
      code = c & 0x1Fu;
    } else if (c >= 0xE0 && c <= 0xEF) {
      extra = 2;
      code = c & 0x0Fu;
    } else if (c >= 0xF0 && c <= 0xF4) {
      extra = 3;
      code = c & 0x07u;
    } else {
      return false;
    }
    // Fails when fewer than `extra` bytes remain after the lead, e.g. a C3 as the last byte.
    if (text.size() - i <= extra) return false;
    for (std::size_t k = 1; k <= extra; ++k) {
      const auto next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xC0u) != 0x80u) return false;
      code = (code << 6) | (next & 0x3Fu);
    }
    // Rejects three-byte overlong forms (E0 80 80 decodes to 0) and surrogates, and four-byte
    // overlong forms and values past U+10FFFF; two-byte overlong forms are already excluded by the
    // C2 lower bound.
    if ((extra == 2 && (code < 0x800 || (code >= 0xD800 && code <= 0xDFFF))) ||
        (extra == 3 && (code < 0x10000 || code > 0x10FFFF))) {
      return false;
    }
    i += extra + 1;
  }
  return true;
}

// The system's message for an errno value, used as the detail of io errors.
std::string io_text(int error_number) { return std::generic_category().message(error_number); }

// Closes a descriptor and removes the temporary file unless released.
class TempFile {
 public:
  // Takes ownership of the open descriptor and the path mkstemp created.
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
    // fd_ is cleared before closing, so the destructor never closes the descriptor a second time
    // even when close fails.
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
  // Read with plain system calls so the errno text becomes the error detail.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(Error::io(io_text(errno)));
  std::string text;
  char chunk[8192];
  for (;;) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    // A zero-byte read is end of file; an empty file ends here and passes the UTF-8 check.
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      // errno is saved before close, which may overwrite it.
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

// Moves the login into the credential store and rewrites the file without it; stops at the
// first failure and reports nothing (the next load tries again).
void move_credentials(const fs::path& path, const Config& config, const std::string& username,
                      const std::string& password) {
  // The file is rewritten only after both entries are stored; a failure at either step returns
  // early and leaves the file, and so the login in it, untouched.
  auto user_entry = get_entry("username");
  if (!user_entry || !user_entry->set_password(username)) return;
  auto password_entry = get_entry("password");
  if (!password_entry || !password_entry->set_password(password)) return;
  (void)write_file_atomically(path, to_toml(config));
}

}  // namespace

std::string_view to_string(BrokerType type) {
  return type == BrokerType::Ibkr ? "ibkr" : "dxtrade";
}

Result<fs::path> default_config_path() {
  // A HOME that is not UTF-8 text counts as unset: the path could not be shown or rewritten
  // faithfully.
  const char* home = std::getenv("HOME");
  // For example HOME set to a directory gives `<HOME>/.config/halcyx/config.toml`; the directory
  // itself is not checked here.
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
  toml::table root;
  try {
    // toml::parse throws on bad input; the error's begin position gives the line and column for
    // the message.
    root = toml::parse(text);
  } catch (const toml::parse_error& e) {
    const auto& where = e.source().begin;
    return std::unexpected(Error::config(
        fmt::format("{} (line {}, column {})", e.description(), where.line, where.column)));
  }

  Config config;
  auto broker = sub_table(root, "broker");
  HALCYX_TRY(broker);
  // broker is the only required table; account and tui keep their defaults when absent.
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

  // theme is a top-level string read through a prefix-less reader, so its messages name it as
  // `theme`.
  auto theme = TableReader(root, "").string("theme");
  HALCYX_TRY(theme);
  config.theme = std::move(*theme);
  return config;
}

// Writes dotted keys grouped by table, with blank lines between groups; optional values are
// written only when set.
std::string to_toml(const Config& config) {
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
  // allow_live and refresh_ms are always written, so the file records the values in use even where
  // they came from defaults.
  put(out, "account.allow_live", config.account.allow_live ? "true" : "false");
  out += '\n';

  put(out, "tui.refresh_ms", std::to_string(config.tui.refresh_ms));
  if (config.tui.debug_log) put(out, "tui.debug_log", toml_string(*config.tui.debug_log));
  out += '\n';

  // An empty list is written explicitly so that reading the file back keeps it empty instead of
  // restoring the default hotkeys.
  if (config.hotkeys.empty()) {
    out += "hotkeys = []\n";
  } else {
    out += "hotkeys = [\n";
    for (const HotkeyBinding& binding : config.hotkeys) {
      out += "  { key = " + toml_string(binding.key) + ", action = " + toml_string(binding.action);
      if (binding.quantity) out += ", quantity = " + toml_float(*binding.quantity);
      if (binding.price_offset) out += ", price_offset = " + toml_float(*binding.price_offset);
      out += " },\n";
    }
    out += "]\n";
  }

  if (config.theme) {
    out += '\n';
    put(out, "theme", toml_string(*config.theme));
  }
  return out;
}

Status write_file_atomically(const fs::path& path, std::string_view text) {
  std::error_code ec;
  fs::path target = path;
  // A symlink is resolved first, so the rename replaces the file it points to and the link itself
  // survives.
  if (fs::is_symlink(target, ec)) {
    target = fs::weakly_canonical(target, ec);
    if (ec) return std::unexpected(Error::io(fmt::format("{}: {}", path.string(), ec.message())));
  }
  const fs::path folder = target.has_parent_path() ? target.parent_path() : fs::path(".");
  // The folder is created if needed, so a first save into a fresh config directory works.
  fs::create_directories(folder, ec);
  if (ec) return std::unexpected(Error::io(fmt::format("{}: {}", folder.string(), ec.message())));

  mode_t mode = S_IRUSR | S_IWUSR;
  struct stat existing {};
  const bool replacing = ::stat(target.c_str(), &existing) == 0;
  // A new file gets owner read and write only; a replaced file keeps its permission bits, with the
  // file-type bits masked off.
  if (replacing) mode = existing.st_mode & 07777;

  // The temporary file sits in the target's own folder so the final rename stays within one file
  // system.
  std::string pattern = (folder / ("." + target.filename().string() + ".XXXXXX")).string();
  const int fd = ::mkstemp(pattern.data());
  if (fd < 0) return std::unexpected(Error::io(fmt::format("{}: {}", pattern, io_text(errno))));
  TempFile temp(fd, pattern);

  // errno is read when fail is called, so each message carries the error of the step that just
  // failed; the temporary file is removed by TempFile's destructor on every such return.
  auto fail = [&](std::string_view step) {
    return std::unexpected(Error::io(fmt::format("{} {}: {}", step, temp.path(), io_text(errno))));
  };
  // Keep the owner too where we may (root rewriting another user's file); otherwise the new
  // file is ours. Before chmod, since a change of owner may clear mode bits.
  if (replacing && ::fchown(temp.fd(), existing.st_uid, existing.st_gid) != 0) {
    // A refused change of owner is not an error; errno is cleared so it cannot leak into a later
    // message.
    errno = 0;
  }
  if (::fchmod(temp.fd(), mode) != 0) return fail("chmod");
  std::size_t written = 0;
  while (written < text.size()) {
    const ssize_t n = ::write(temp.fd(), text.data() + written, text.size() - written);
    if (n < 0) {
      // An interrupted write is retried; short writes continue from `written`.
      if (errno == EINTR) continue;
      return fail("write");
    }
    written += static_cast<std::size_t>(n);
  }
  if (::fsync(temp.fd()) != 0) return fail("fsync");
  // close is checked because some file systems report write errors only there.
  if (!temp.close()) return fail("close");
  if (::rename(temp.path().c_str(), target.c_str()) != 0) return fail("rename");
  // After the rename the temporary path names nothing, so the destructor must not try to remove
  // it.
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
  // Any stat failure, not only a missing file, is reported with the copy-the-example hint.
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

  // Both credentials leave the returned Config in every case; the file is rewritten without them
  // only when both are present and non-empty, otherwise it keeps whatever it held.
  std::optional<std::string> username = std::exchange(config.broker.username, std::nullopt);
  std::optional<std::string> password = std::exchange(config.broker.password, std::nullopt);
  if (username && password && !username->empty() && !password->empty()) {
    move_credentials(file, config, *username, *password);
  }
  return config;
}

}  // namespace halcyx
