// Moving the DXtrade login out of the configuration file into the credential store.
#include <fmt/format.h>
#include <sys/stat.h>

#include "config.hpp"
#include "config_detail.hpp"
#include "debug.hpp"
#include "keyring.hpp"

namespace halcyx::config_detail {
namespace {

namespace fs = std::filesystem;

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

}  // namespace

void move_credentials(const fs::path& path, std::string_view text, const std::string& username,
                      const std::string& password) {
  if (auto moved = move_login(path, text, username, password); !moved) {
    info_line("Warning: credentials stay in {}: {}", path.string(), moved.error().detail());
  }
}

}  // namespace halcyx::config_detail
