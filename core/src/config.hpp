// The TOML configuration file: its records, defaults, loading and rewriting. The DXtrade login
// never stays in the file: load moves it into the credential store (keyring.hpp).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error.hpp"
#include "keyring.hpp"

namespace halcyx {

enum class BrokerType { Dxtrade, Ibkr };

// "dxtrade" or "ibkr".
[[nodiscard]] std::string_view to_string(BrokerType type);

struct BrokerConfig {
  BrokerType broker_type = BrokerType::Dxtrade;
  std::string base_url;
  std::optional<std::string> gateway_address;  // host:port of TWS or IB Gateway
  std::optional<std::int32_t> client_id;       // TWS API client id
  // Only read from the file to move them into the credential store; always cleared by load.
  std::optional<std::string> username;
  std::optional<std::string> password;
  friend bool operator==(const BrokerConfig&, const BrokerConfig&) = default;
};

struct AccountConfig {
  std::optional<std::string> id;  // the account to select after login
  bool allow_live = false;        // whether a non-paper account may be used
  friend bool operator==(const AccountConfig&, const AccountConfig&) = default;
};

struct TuiConfig {
  std::uint64_t refresh_ms = 100;
  std::optional<std::string> debug_log;
  friend bool operator==(const TuiConfig&, const TuiConfig&) = default;
};

struct HotkeyBinding {
  std::string key;     // a key chord such as "Shift+!"
  std::string action;  // the action's name, e.g. "limit_buy"
  std::optional<double> quantity;
  std::optional<double> price_offset;
  friend bool operator==(const HotkeyBinding&, const HotkeyBinding&) = default;
};

// When a front end asks the user to confirm an order: always, only on a live (non-paper)
// account, or never.
enum class ConfirmPolicy { always, live, never };

// The optional `[risk]` table: limits of the pre-trade guard, each absent by default.
struct RiskConfig {
  std::optional<double> max_order_quantity;
  std::optional<double> max_order_notional;       // quantity x price
  std::optional<double> max_price_deviation_pct;  // limit price against the last quote
  ConfirmPolicy confirm = ConfirmPolicy::live;
  friend bool operator==(const RiskConfig&, const RiskConfig&) = default;
};

struct Config {
  BrokerConfig broker;
  AccountConfig account;
  TuiConfig tui;
  std::vector<HotkeyBinding> hotkeys;
  std::optional<std::string> theme;
  std::optional<RiskConfig> risk;  // absent when the file has no [risk] table

  // Loads the file at `path` (the default path when nullopt), applies the defaults and moves a
  // login found in the file into the credential store, rewriting the file without it (best
  // effort: a failure there, or a file with more than one hard link, leaves the file as it was,
  // writes "Warning: credentials stay in {path}: {reason}" to standard error and does not fail
  // the load). The returned record never holds username or password. Errors are always of the
  // Config kind.
  [[nodiscard]] static Result<Config> load(const std::optional<std::string>& path);

  friend bool operator==(const Config&, const Config&) = default;
};

// Returns $HOME/.config/halcyx/config.toml, or a Config error "Cannot determine home directory"
// when HOME is unset.
[[nodiscard]] Result<std::filesystem::path> default_config_path();

// Returns the six bindings used when the file has no `hotkeys` key.
[[nodiscard]] std::vector<HotkeyBinding> default_hotkeys();

// Parses configuration text with the defaults applied; the error is the reader's message
// (without the path). username and password are kept as read.
[[nodiscard]] Result<Config> parse_config(std::string_view text);

// Writes a record as TOML in field order, omitting absent values. Only dotted keys and inline
// tables are used, so a key never falls into the table written before it.
[[nodiscard]] std::string to_toml(const Config& config);

// The text a load writes when it moves the login out of the file `text`: the record as
// to_toml writes it without username and password, then every key and table the program does
// not read, in the file's order, as dotted keys (a hotkey's own extra keys stay in its inline
// table). Without such keys the result is to_toml's text. Config errors as parse_config.
[[nodiscard]] Result<std::string> rewrite_without_login(std::string_view text);

// Replaces the file at `path` with `text` atomically: a temporary file in the same folder is
// written, synced and renamed over the target, keeping the target's permission bits (0600 for
// a new file). A symbolic link is followed, so the link stays and its target is replaced.
// Creates missing parent folders. On failure the original file is untouched. Io errors.
[[nodiscard]] Status write_file_atomically(const std::filesystem::path& path,
                                           std::string_view text);

}  // namespace halcyx
