#include "dxtrade/dxtrade.hpp"

#include <algorithm>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "debug.hpp"
#include "debug_format.hpp"
#include "json.hpp"
#include "keyring.hpp"
#include "utf8.hpp"

namespace halcyx::dxtrade {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kMaxCsrfTokenLength = 512;

// Replaces every occurrence of the login name and the password (as written and as a JSON
// string writes them) in a text that quotes a server reply, so that neither reaches a diagnostic
// or an error.
std::string redact(std::string text, const std::string& login, const std::string& password) {
  std::vector<std::string> secrets;
  for (const std::string* secret : {&password, &login}) {
    if (secret->empty()) continue;
    secrets.push_back(*secret);
    const std::string quoted = json::dump_compact(json::Value(*secret));
    const std::string escaped = quoted.substr(1, quoted.size() - 2);
    if (escaped != *secret) secrets.push_back(escaped);
  }
  for (const std::string& secret : secrets) {
    for (auto pos = text.find(secret); pos != std::string::npos; pos = text.find(secret, pos + 3)) {
      text.replace(pos, secret.size(), "***");
    }
  }
  return text;
}

// The Http error of a failed login request: an error reply's body is left out, as the server
// may echo the credentials in it (in any spelling).
Error login_http_error(const net::HttpError& error) {
  if (error.kind == net::HttpError::Kind::Status && error.reply) {
    return Error::http(fmt::format("HTTP {} from {}", error.reply->status, error.reply->url));
  }
  return to_error(error);
}

Result<std::string> read_credential(const ConnectOptions& options, std::string_view user) {
  if (options.read_secret) return options.read_secret(user);
  auto entry = get_entry(user);
  if (!entry) return std::unexpected(entry.error());
  return entry->get_password();
}

// The text of a credential store failure: the store's own message.
std::string store_text(const Error& error) { return error.detail(); }

bool login_succeeded(const json::Value& reply) {
  if (!reply.is_object()) return false;
  const auto info = reply.find("loginInfoTO");
  if (info == reply.end() || !info->is_object()) return false;
  const auto ok = info->find("successful");
  return ok != info->end() && ok->is_boolean() && ok->get<bool>();
}

// Reads push messages for `duration` and applies them to `state`; a close message or a broken
// connection ends the drain early.
void drain(net::WsConnection& connection, AppState& state, std::chrono::milliseconds duration) {
  const auto deadline = Clock::now() + duration;
  while (Clock::now() < deadline) {
    auto message = connection.read();
    if (!message) {
      if (message.error().kind == net::WsError::Kind::Timeout) continue;
      return;
    }
    if (message->binary) continue;
    for (auto& decoded : parse_atmosphere_frame(message->data).messages) {
      apply_message(state, std::move(decoded));
    }
  }
}

// "[connect] {what} {n} destinations, {m} requests" with the state's short-locate counts.
void log_short_locate(std::string_view what, const AppState& state) {
  info_line("[connect] {} {} destinations, {} requests", what, state.shortLocateDestinations.size(),
            state.shortLocateRequests.size());
}

std::optional<std::string> stock_route(const AppState& state, const std::string& account) {
  const auto routes = state.defaultRoutes.find(account);
  if (routes == state.defaultRoutes.end()) return std::nullopt;
  const auto route = routes->second.find("STOCK");
  if (route == routes->second.end()) return std::nullopt;
  return route->second;
}

// Stores `key` = `route` in the server's user settings: over the push channel, or by REST when
// the channel cannot be written. Never fails.
void save_stock_route(net::WsConnection& connection, const net::HttpClient& http,
                      const std::string& base_url, const std::string& csrf_token,
                      const CookieJar& jar, const std::string& key, const std::string& route,
                      const ConnectOptions& options) {
  debug_line("[connect] USER_SETTINGS missing STOCK route \u2014 setting {}={}", key, route);
  json::Value settings = json::Value::object();
  settings[key] = route;
  json::Value message = json::Value::object();
  message["body"] = json::Value{{"settings", settings}};
  message["type"] = "SAVE_USER_SETTINGS";
  const std::string text = json::dump_compact(message);
  debug_line("[ws] Writing user settings: {}", text);
  auto written = connection.write_text(text);
  if (written) {
    debug_line("[connect] Sent SAVE_USER_SETTINGS via WS for STOCK route");
    std::this_thread::sleep_for(options.settings_settle);
    return;
  }
  debug_line("[connect] WS settings write failed: {} \u2014 trying REST fallback",
             Error::websocket(written.error().message).display());
  const json::Value body{{"settings", settings}};
  auto reply = http.put(base_url + "/api/users/settings",
                        {{"Content-Type", "application/json; charset=UTF-8"},
                         {"X-CSRF-Token", csrf_token},
                         {"Cookie", jar.to_header_string()}},
                        json::dump_compact(body));
  if (!reply) {
    info_line("[connect] WARNING: Could not set default stock route via REST: {}",
              reply.error().message);
    return;
  }
  debug_line("[connect] userSettings REST response: {}", first_chars(reply->body, 200));
}

}  // namespace

// ---- DxTradeHandle ----

DxTradeHandle::DxTradeHandle(std::string base_url, std::string csrf_token, std::string tracking_id,
                             std::optional<std::string> default_stock_route, net::HttpClient http,
                             CookieJar cookies, std::optional<std::string> account_id,
                             bool allow_live)
    : base_url_(std::move(base_url)),
      csrf_token_(std::move(csrf_token)),
      tracking_id_(std::move(tracking_id)),
      default_stock_route_(std::move(default_stock_route)),
      http_(std::move(http)),
      cookies_(std::move(cookies)),
      account_id_(std::move(account_id)),
      allow_live_(allow_live) {}

net::HeaderList DxTradeHandle::auth_headers() const {
  std::lock_guard lock(cookies_mutex_);
  return rest_headers(base_url_, csrf_token_, tracking_id_, cookies_.to_header_string());
}

std::optional<std::string> DxTradeHandle::account_id() const {
  std::lock_guard lock(account_mutex_);
  return account_id_;
}

std::string DxTradeHandle::cookie_header() const {
  std::lock_guard lock(cookies_mutex_);
  return cookies_.to_header_string();
}

// ---- connect ----

std::string scrape_csrf_token(std::string_view page) {
  const auto name = page.find(R"(name="csrf")");
  if (name == std::string_view::npos) return {};
  constexpr std::string_view kContent = R"(content=")";
  const auto content = page.find(kContent, name);
  if (content == std::string_view::npos) return {};
  const auto start = content + kContent.size();
  const auto end = page.find('"', start);
  if (end == std::string_view::npos) return {};
  // The token goes into a request header: anything but a short run of visible ASCII could
  // change the request, so such a token counts as none.
  const std::string_view token = page.substr(start, end - start);
  if (token.size() > kMaxCsrfTokenLength) {
    debug_line("[connect] CSRF token ignored: longer than {} characters", kMaxCsrfTokenLength);
    return {};
  }
  if (!std::ranges::all_of(token, [](char c) { return c >= 0x21 && c <= 0x7E; })) {
    debug_line("[connect] CSRF token ignored: it holds characters other than visible ASCII");
    return {};
  }
  return std::string(token);
}

Result<BrokerSession> connect(const Config& config) { return connect_with(config, {}); }

Result<BrokerSession> connect_with(const Config& config, const ConnectOptions& options) {
  // 1-2. Base URL, client, account settings.
  std::string base_url = config.broker.base_url;
  while (!base_url.empty() && base_url.back() == '/') base_url.pop_back();
  if (const auto warning = plain_http_warning(base_url)) info_line("{}", *warning);
  net::HttpClientOptions http_options;
  http_options.extra_ca_file = options.extra_ca_file;
  net::HttpClient http(http_options);
  net::WsOptions ws_options;
  ws_options.extra_ca_file = options.extra_ca_file;
  const bool allow_live = config.account.allow_live;
  const std::optional<std::string> configured_account = config.account.id;

  // 3. Login from the credential store.
  auto login = read_credential(options, "username");
  if (!login) {
    return std::unexpected(
        Error::config("Failed to load username from keyring: " + store_text(login.error())));
  }
  auto password = read_credential(options, "password");
  if (!password) {
    return std::unexpected(
        Error::config("Failed to load password from keyring: " + store_text(password.error())));
  }

  // 4. Start page: first cookies and the CSRF token.
  CookieJar jar;
  auto page = http.get(base_url, page_headers());
  if (!page) return std::unexpected(to_error(page.error()));
  jar.merge_from_response(*page);

  // 5.
  const std::string csrf_token = scrape_csrf_token(page->body);

  // 6. Login.
  json::Value credentials = json::Value::object();
  credentials["password"] = *password;
  credentials["username"] = *login;
  auto login_reply =
      http.post(base_url + "/api/auth/login", login_headers(base_url, jar.to_header_string()),
                json::dump_compact(credentials));
  if (!login_reply) {
    return std::unexpected(login_http_error(login_reply.error()));
  }
  jar.merge_from_response(*login_reply);
  auto parsed = json::thread_parser().parse(login_reply->body);
  if (!parsed) {
    return std::unexpected(
        Error::io("Failed to read JSON: " + redact(parsed.error().message, *login, *password)));
  }
  const json::Value reply = json::to_value(*parsed);

  // 7.
  if (!login_succeeded(reply)) {
    return std::unexpected(
        Error::login("Login failed: " + redact(json::dump_pretty(reply), *login, *password)));
  }

  // 8. Push channel and the first state.
  auto shaken = handshake_with(base_url, jar.to_header_string(), options.push, ws_options);
  if (!shaken) return std::unexpected(shaken.error());
  AppState state = std::move(shaken->state);
  std::string tracking_id = std::move(shaken->tracking_id);
  net::WsConnection connection = std::move(shaken->connection);

  // 9-10. Make the target account the server's current one.
  const std::optional<std::string> target =
      configured_account ? configured_account : state.current_account_id();
  if (target) {
    const std::optional<std::string> current = state.current_account_id();
    const bool needs_new_ws = !current || *current != *target;
    info_line("[connect] Account switch: target={}, current={}, needs_new_ws={}", *target,
              to_debug(current), needs_new_ws);
    log_short_locate("Pre-drain short locate:", state);
    HALCYX_TRY(switch_account(http, base_url, csrf_token, *target, jar));
    std::this_thread::sleep_for(options.switch_settle);
    set_read_timeout(connection, options.drain_read_timeout);
    drain(connection, state, options.drain);
    set_read_timeout(connection, options.push.handshake_read_timeout);
    log_short_locate("Post-drain short locate:", state);

    if (needs_new_ws) {
      const auto saved_destinations = state.shortLocateDestinations;
      const auto saved_requests = state.shortLocateRequests;
      info_line("[connect] Saved {} destinations and {} locates before new WS",
                saved_destinations.size(), saved_requests.size());
      (void)connection.close();
      auto reopened = handshake_with(base_url, jar.to_header_string(), options.push, ws_options);
      if (!reopened) return std::unexpected(reopened.error());
      state = std::move(reopened->state);
      tracking_id = std::move(reopened->tracking_id);
      connection = std::move(reopened->connection);
      log_short_locate("New WS handshake:", state);
      if (state.shortLocateDestinations.empty() && !saved_destinations.empty()) {
        debug_line("[connect] Merging {} saved short locate destinations from pre-switch WS",
                   saved_destinations.size());
        state.shortLocateDestinations = saved_destinations;
      }
      if (state.shortLocateRequests.empty() && !saved_requests.empty()) {
        debug_line("[connect] Merging {} saved short locate requests from pre-switch WS",
                   saved_requests.size());
        state.shortLocateRequests = saved_requests;
      }
    }
    log_short_locate("Final short locate:", state);
  }

  // 11. Live account guard: a session must be on a paper account unless live ones are allowed.
  if (!allow_live) {
    if (!state.currentAccount) {
      return std::unexpected(Error::live_account_guard("unknown", std::nullopt));
    }
    if (!state.currentAccount->is_paper()) {
      return std::unexpected(
          Error::live_account_guard(state.currentAccount->id, state.currentAccount->paperMoney));
    }
  }

  // 12. The server's default stock route.
  const std::optional<std::string> current = state.current_account_id();
  const std::optional<std::string> found_route =
      current ? stock_route(state, *current) : std::nullopt;
  debug_line("[connect] default_stock_route={} user_has_stock_route={}", to_debug(found_route),
             state.has_user_route());

  // 13. Make sure the user settings name a stock route.
  std::optional<std::string> default_stock_route = found_route;
  if (target && !state.has_user_route()) {
    const std::string route = stock_route(state, *target).value_or("SMART");
    const std::string key = "DEFAULT_ORDER_ROUTE_" + *target + " STOCK";
    save_stock_route(connection, http, base_url, csrf_token, jar, key, route, options);
    if (!found_route) default_stock_route = route;
  }

  // 14.
  std::optional<std::string> account_id =
      configured_account ? configured_account : state.current_account_id();
  auto handle = std::make_shared<DxTradeHandle>(
      std::move(base_url), csrf_token, std::move(tracking_id), std::move(default_stock_route),
      std::move(http), std::move(jar), std::move(account_id), allow_live);
  auto streamer =
      std::make_unique<DxTradeStreamer>(std::move(connection), options.push.stream_read_timeout);
  return BrokerSession{std::move(state), std::move(handle), std::move(streamer)};
}

}  // namespace halcyx::dxtrade
