// What the configuration's sources share: the TOML reader (config_read.cpp), used again by the
// rewrite (config_write.cpp), and the move of a login into the credential store
// (credentials_move.cpp). Internal to the core; toml++ stays out of config.hpp.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include <toml++/toml.h>

#include "config.hpp"
#include "error.hpp"

namespace halcyx::config_detail {

// The words of `risk.confirm`, as read and written.
inline constexpr std::pair<ConfirmPolicy, std::string_view> kConfirmWords[] = {
    {ConfirmPolicy::always, "always"},
    {ConfirmPolicy::live, "live"},
    {ConfirmPolicy::never, "never"},
};

// Parses TOML text; a syntax error becomes a Config error with its line and column.
[[nodiscard]] Result<toml::table> parse_toml(std::string_view text);

// Reads the record from a parsed file and applies the defaults; Config errors name the key.
[[nodiscard]] Result<Config> read_config(const toml::table& root);

// Moves the login into the credential store and rewrites the file at `path` (whose text is
// `text`) without it. A failure leaves the file as it was and becomes the warning line
// "Warning: credentials stay in {path}: {reason}"; it never fails the load.
void move_credentials(const std::filesystem::path& path, std::string_view text,
                      const std::string& username, const std::string& password);

// The system's message for an errno value.
[[nodiscard]] inline std::string io_text(int error_number) {
  return std::generic_category().message(error_number);
}

}  // namespace halcyx::config_detail
