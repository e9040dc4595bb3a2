// The one error type of the core: seven kinds, each with the display text users see, and a
// cause that tells a caller what to do next (retry, fix the input, show the broker's answer...).
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <fmt/format.h>

namespace halcyx {

class Error {
 public:
  enum class Kind { Config, Login, Http, WebSocket, Json, Io, LiveAccountGuard };

  // What the caller does next; independent of the kind, which only picks the display text.
  enum class Cause {
    transport,     // network, TLS, time-out: retry later
    auth,          // refused login or missing credentials: never retry on its own
    rejected,      // the broker refused the request: show its answer
    invalid,       // bad input: fix it
    unsupported,   // the back end cannot do this
    disconnected,  // the link is gone
    guard,         // the live-account or the pre-trade guard refused
    config,        // the configuration
    // An order, cancel or close whose request left but whose answer was lost (time-out,
    // dropped link): it may or may not have reached the broker, so nothing may retry it.
    unknown_outcome,
  };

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
  // Login -> auth, LiveAccountGuard -> guard, Config -> config, the others -> transport, unless
  // the maker of the error said otherwise with with_cause.
  [[nodiscard]] Cause cause() const { return cause_; }
  [[nodiscard]] Error with_cause(Cause cause) && {
    cause_ = cause;
    return std::move(*this);
  }
  [[nodiscard]] Error with_cause(Cause cause) const& {
    Error copy = *this;
    copy.cause_ = cause;
    return copy;
  }
  // The detail without the kind prefix (the account id for LiveAccountGuard).
  [[nodiscard]] const std::string& detail() const { return detail_; }
  [[nodiscard]] const std::optional<bool>& paper_money() const { return paperMoney_; }
  // The user-facing text, e.g. "config error: missing broker table".
  [[nodiscard]] std::string display() const;

  // Equal when users would see the same: kind, detail and paper flag (the cause is checked on
  // its own where it matters).
  friend bool operator==(const Error& a, const Error& b) {
    return a.kind_ == b.kind_ && a.detail_ == b.detail_ && a.paperMoney_ == b.paperMoney_;
  }

 private:
  Error(Kind kind, std::string detail)
      : kind_(kind), cause_(default_cause(kind)), detail_(std::move(detail)) {}
  static Cause default_cause(Kind kind);
  Kind kind_;
  Cause cause_;
  std::string detail_;
  std::optional<bool> paperMoney_;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

// "transport", "auth", ... "unknown_outcome": the cause as scripts and logs name it.
[[nodiscard]] std::string_view to_string(Error::Cause cause);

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
#define HALCYX_TRY(expr)                                    \
  do {                                                      \
    if (auto _halcyx_r = (expr); !_halcyx_r) {              \
      return std::unexpected(std::move(_halcyx_r).error()); \
    }                                                       \
  } while (false)
