/*
 * Builds the core's Error values and their text. Each factory fixes a kind, and the private
 * constructor derives the default cause from that kind. display() puts a per-kind label in front
 * of the detail. with_cause can later replace the cause without touching the text, so the kind
 * chooses what users read and the cause what callers do next.
 */
#include "error.hpp"

namespace halcyx {

Error Error::config(std::string d) { return {Kind::Config, std::move(d)}; }
Error Error::login(std::string d) { return {Kind::Login, std::move(d)}; }
Error Error::http(std::string d) { return {Kind::Http, std::move(d)}; }
Error Error::websocket(std::string d) { return {Kind::WebSocket, std::move(d)}; }
Error Error::json(std::string d) { return {Kind::Json, std::move(d)}; }
Error Error::io(std::string d) { return {Kind::Io, std::move(d)}; }

// This is the only factory that sets the paper flag. The account id goes into the detail, so
// detail() returns the bare id for this kind.
Error Error::live_account_guard(std::string account, std::optional<bool> paperMoney) {
  Error e{Kind::LiveAccountGuard, std::move(account)};
  e.paperMoney_ = paperMoney;
  return e;
}

// For example, status 503 with url "/x" and body "busy" gives the detail "HTTP 503 from /x: busy",
// which display() shows as "HTTP error: HTTP 503 from /x: busy".
Error Error::http_status(long status, std::string_view url, std::string_view body) {
  return http(fmt::format("HTTP {} from {}: {}", status, url, body));
}

Error::Cause Error::default_cause(Kind kind) {
  switch (kind) {
    case Kind::Config:
      return Cause::config;
    case Kind::Login:
      return Cause::auth;
    case Kind::LiveAccountGuard:
      return Cause::guard;
    case Kind::Http:
    case Kind::WebSocket:
    case Kind::Json:
    case Kind::Io:
      return Cause::transport;
  }
  // Reached only if kind holds a value outside the enumerators, since each enumerator returns
  // inside the switch.
  return Cause::transport;
}

std::string_view to_string(Error::Cause cause) {
  switch (cause) {
    case Error::Cause::transport:
      return "transport";
    case Error::Cause::auth:
      return "auth";
    case Error::Cause::rejected:
      return "rejected";
    case Error::Cause::invalid:
      return "invalid";
    case Error::Cause::unsupported:
      return "unsupported";
    case Error::Cause::disconnected:
      return "disconnected";
    case Error::Cause::guard:
      return "guard";
    case Error::Cause::config:
      return "config";
    case Error::Cause::unknown_outcome:
      return "unknown_outcome";
  }
  // The same fallback, for a cause value outside the enumerators.
  return "transport";
}

std::string debug_optional(const std::optional<bool>& value) {
  if (!value) return "None";
  return *value ? "Some(true)" : "Some(false)";
}

std::string Error::display() const {
  switch (kind_) {
    case Kind::Config:
      return "config error: " + detail_;
    case Kind::Login:
      return "login failed: " + detail_;
    case Kind::Http:
      return "HTTP error: " + detail_;
    case Kind::WebSocket:
      return "WebSocket error: " + detail_;
    case Kind::Json:
      return "JSON error: " + detail_;
    case Kind::Io:
      return "IO error: " + detail_;
    case Kind::LiveAccountGuard:
      // For this kind the detail holds the account id, and the flag shows as None, Some(true) or
      // Some(false).
      return fmt::format(
          "live account guard: account {} is not a paper account (paperMoney={}). Set allow_live "
          "= true to trade on live accounts.",
          detail_, debug_optional(paperMoney_));
  }
  return detail_;
}

}  // namespace halcyx
