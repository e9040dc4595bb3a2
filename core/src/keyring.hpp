// The operating-system credential store (the Secret Service, through libsecret). Each entry
// keeps one text secret under the attributes service and username, so a user can inspect it
// with `secret-tool lookup service halcyx username password`.
#pragma once

#include <string>
#include <string_view>

#include "error.hpp"

namespace halcyx {

inline constexpr std::string_view kKeyringService = "halcyx";

// One credential store entry. Building it touches nothing; reads and writes go to the store.
// Every failure is a Config error whose detail() is the store's own message (never a secret).
class KeyringEntry {
 public:
  KeyringEntry(std::string service, std::string user)
      : service_(std::move(service)), user_(std::move(user)) {}

  [[nodiscard]] const std::string& service() const { return service_; }
  [[nodiscard]] const std::string& user() const { return user_; }

  // Reads the secret; fails when the store is unreachable or has no such entry.
  [[nodiscard]] Result<std::string> get_password() const;
  // Stores the secret, replacing an earlier one.
  [[nodiscard]] Status set_password(std::string_view secret) const;
  // Removes the entry; fails when there was none.
  [[nodiscard]] Status delete_password() const;

 private:
  std::string service_;
  std::string user_;
};

// Builds the entry for service "halcyx" and `user` (no target). Fails for an empty user name.
[[nodiscard]] Result<KeyringEntry> get_entry(std::string_view user);

// Checks that a Secret Service answers on the session bus; the error says why not.
[[nodiscard]] Status keyring_reachable();

}  // namespace halcyx
