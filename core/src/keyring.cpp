#include "keyring.hpp"

#include <memory>
#include <string>

#include <libsecret/secret.h>

namespace halcyx {
namespace {

// libsecret gets no callback of ours: only the synchronous calls, with glib's own hash and
// equality functions, so no C++ exception can unwind through its frames.

// Items are matched by attributes only, so entries made with secret-tool are found too.
const SecretSchema* credential_schema() {
  static const SecretSchema schema = [] {
    SecretSchema s{};
    s.name = "org.halcyx.Credential";
    s.flags = SECRET_SCHEMA_DONT_MATCH_NAME;
    s.attributes[0] = {"service", SECRET_SCHEMA_ATTRIBUTE_STRING};
    s.attributes[1] = {"username", SECRET_SCHEMA_ATTRIBUTE_STRING};
    return s;
  }();
  return &schema;
}

// Owns the attribute table of one call; the strings stay owned by the entry.
class Attributes {
 public:
  Attributes(const std::string& service, const std::string& user)
      : table_(g_hash_table_new(g_str_hash, g_str_equal)) {
    g_hash_table_insert(table_, const_cast<char*>("service"), const_cast<char*>(service.c_str()));
    g_hash_table_insert(table_, const_cast<char*>("username"), const_cast<char*>(user.c_str()));
  }
  Attributes(const Attributes&) = delete;
  Attributes& operator=(const Attributes&) = delete;
  ~Attributes() { g_hash_table_unref(table_); }
  GHashTable* get() const { return table_; }

 private:
  GHashTable* table_;
};

Error store_error(GError* error) {
  std::string text = error != nullptr && error->message != nullptr
                         ? error->message
                         : "unknown credential store error";
  if (error != nullptr) g_error_free(error);
  return Error::config(std::move(text));
}

constexpr const char* kNoEntry = "No matching entry found in secure storage";

}  // namespace

Result<std::string> KeyringEntry::get_password() const {
  Attributes attributes(service_, user_);
  GError* error = nullptr;
  gchar* secret =
      secret_password_lookupv_sync(credential_schema(), attributes.get(), nullptr, &error);
  if (error != nullptr) return std::unexpected(store_error(error));
  if (secret == nullptr) return std::unexpected(Error::config(kNoEntry));
  // Wiped and freed by the store's own function even when the copy cannot be made.
  const std::unique_ptr<gchar, void (*)(gchar*)> owned(secret, secret_password_free);
  return std::string(owned.get());
}

Status KeyringEntry::set_password(std::string_view secret) const {
  Attributes attributes(service_, user_);
  const std::string label = service_ + " " + user_;
  const std::string text(secret);
  GError* error = nullptr;
  const gboolean stored =
      secret_password_storev_sync(credential_schema(), attributes.get(), SECRET_COLLECTION_DEFAULT,
                                  label.c_str(), text.c_str(), nullptr, &error);
  if (error != nullptr) return std::unexpected(store_error(error));
  if (!stored) return std::unexpected(Error::config("the credential store refused the secret"));
  return {};
}

Status KeyringEntry::delete_password() const {
  Attributes attributes(service_, user_);
  GError* error = nullptr;
  const gboolean removed =
      secret_password_clearv_sync(credential_schema(), attributes.get(), nullptr, &error);
  if (error != nullptr) return std::unexpected(store_error(error));
  if (!removed) return std::unexpected(Error::config(kNoEntry));
  return {};
}

Result<KeyringEntry> get_entry(std::string_view user) {
  if (user.empty())
    return std::unexpected(Error::config("empty user name for the credential store"));
  return KeyringEntry(std::string(kKeyringService), std::string(user));
}

Status keyring_reachable() {
  GError* error = nullptr;
  SecretService* service = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &error);
  if (error != nullptr) return std::unexpected(store_error(error));
  if (service == nullptr) return std::unexpected(Error::config("no Secret Service answered"));
  g_object_unref(service);
  return {};
}

}  // namespace halcyx
