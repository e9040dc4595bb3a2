#include "error.hpp"

namespace halcyx {

Error Error::config(std::string d) { return {Kind::Config, std::move(d)}; }
Error Error::login(std::string d) { return {Kind::Login, std::move(d)}; }
Error Error::http(std::string d) { return {Kind::Http, std::move(d)}; }
Error Error::websocket(std::string d) { return {Kind::WebSocket, std::move(d)}; }
Error Error::json(std::string d) { return {Kind::Json, std::move(d)}; }
Error Error::io(std::string d) { return {Kind::Io, std::move(d)}; }

Error Error::live_account_guard(std::string account, std::optional<bool> paperMoney) {
  Error e{Kind::LiveAccountGuard, std::move(account)};
  e.paperMoney_ = paperMoney;
  return e;
}

Error Error::http_status(long status, std::string_view url, std::string_view body) {
  return http(fmt::format("HTTP {} from {}: {}", status, url, body));
}

std::string debug_optional(const std::optional<bool>& value) {
  if (!value) return "None";
  return *value ? "Some(true)" : "Some(false)";
}

std::string Error::display() const {
  switch (kind_) {
    case Kind::Config: return "config error: " + detail_;
    case Kind::Login: return "login failed: " + detail_;
    case Kind::Http: return "HTTP error: " + detail_;
    case Kind::WebSocket: return "WebSocket error: " + detail_;
    case Kind::Json: return "JSON error: " + detail_;
    case Kind::Io: return "IO error: " + detail_;
    case Kind::LiveAccountGuard:
      return fmt::format(
          "live account guard: account {} is not a paper account (paperMoney={}). Set allow_live "
          "= true to trade on live accounts.",
          detail_, debug_optional(paperMoney_));
  }
  return detail_;
}

}  // namespace halcyx
