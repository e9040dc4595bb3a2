// The one error type of the core: seven kinds, each with the display text users see.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <variant>

#include <fmt/format.h>

namespace halcyx {

class Error {
 public:
  enum class Kind { Config, Login, Http, WebSocket, Json, Io, LiveAccountGuard };

  struct LiveAccount {
    std::string account;
    std::optional<bool> paperMoney;
  };

  [[nodiscard]] static Error config(std::string detail);
  [[nodiscard]] static Error login(std::string detail);
  [[nodiscard]] static Error http(std::string detail);
  [[nodiscard]] static Error websocket(std::string detail);
  [[nodiscard]] static Error json(std::string detail);
  [[nodiscard]] static Error io(std::string detail);
  [[nodiscard]] static Error live_account_guard(std::string account,
                                                std::optional<bool> paperMoney);
  // A reply with an error status: "HTTP {status} from {url}: {body}".
  [[nodiscard]] static Error http_status(long status, std::string_view url, std::string_view body);

  [[nodiscard]] Kind kind() const { return kind_; }
  // The detail without the kind prefix (the account id for LiveAccountGuard).
  [[nodiscard]] const std::string& detail() const { return detail_; }
  [[nodiscard]] const std::optional<bool>& paper_money() const { return paperMoney_; }
  // The user-facing text, e.g. "config error: missing broker table".
  [[nodiscard]] std::string display() const;

  friend bool operator==(const Error&, const Error&) = default;

 private:
  Error(Kind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}
  Kind kind_;
  std::string detail_;
  std::optional<bool> paperMoney_;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

// Shows an optional the way the diagnostics do: None, or Some(value).
[[nodiscard]] std::string debug_optional(const std::optional<bool>& value);

}  // namespace halcyx

template <>
struct fmt::formatter<halcyx::Error> : fmt::formatter<std::string> {
  auto format(const halcyx::Error& e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string>::format(e.display(), ctx);
  }
};

// Returns early with the error of an expected-returning expression.
#define HALCYX_TRY(expr)                                      \
  do {                                                        \
    if (auto _halcyx_r = (expr); !_halcyx_r) {                \
      return std::unexpected(std::move(_halcyx_r).error());   \
    }                                                         \
  } while (false)
