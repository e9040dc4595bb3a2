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
// A 401 or 403 answer is the server refusing the login itself (auth).
Error login_http_error(const net::HttpError& error) {
  if (error.kind == net::HttpError::Kind::Status && error.reply) {
    const long status = error.reply->status;
    const Error::Cause cause =
        status == 401 || status == 403 ? Error::Cause::auth : http_cause(error);
    return Error::http(fmt::format("HTTP {} from {}", status, error.reply->url)).with_cause(cause);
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
void drain(net::WsConnection& connection, AppState& state, std::chrono::milliseconds duration,
           std::chrono::milliseconds read_timeout) {
  // Each read waits its whole time-out: the last one may end up to that much after `duration`.
  (void)read_push(
      connection, read_timeout, Clock::now() + duration,
      [&](AtmosphereFrame& frame) {
        for (auto& decoded : frame.messages) apply_message(state, std::move(decoded));
        return true;
      },
      {}, /*clamp=*/false);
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
                             bool allow_live, std::shared_ptr<PushControl> push,
                             std::shared_ptr<std::atomic<bool>> closed)
    : base_url_(std::move(base_url)),
      default_stock_route_(std::move(default_stock_route)),
      http_(std::move(http)),
      csrf_token_(std::move(csrf_token)),
      tracking_id_(std::move(tracking_id)),
      cookies_(std::move(cookies)),
      account_id_(std::move(account_id)),
      allow_live_(allow_live),
      push_(std::move(push)),
      closed_(std::move(closed)) {}

void DxTradeHandle::disconnect() { shutdown(); }

void DxTradeHandle::shutdown() {
  if (closed_) closed_->store(true);
  if (!push_) return;
  push_->request_stop();
  push_->wait_finished();
}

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

std::string DxTradeHandle::csrf_token() const {
  std::lock_guard lock(cookies_mutex_);
  return csrf_token_;
}

std::string DxTradeHandle::tracking_id() const {
  std::lock_guard lock(cookies_mutex_);
  return tracking_id_;
}

void DxTradeHandle::set_known_accounts(std::vector<Account> accounts) {
  std::lock_guard lock(account_mutex_);
  known_accounts_ = std::move(accounts);
}

void DxTradeHandle::replace_session(CookieJar cookies, std::string csrf_token,
                                    std::string tracking_id) {
  std::lock_guard lock(cookies_mutex_);
  cookies_ = std::move(cookies);
  csrf_token_ = std::move(csrf_token);
  tracking_id_ = std::move(tracking_id);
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

namespace {

// What a login leaves: the session cookies and the start page's CSRF token (empty when none).
struct LoginResult {
  CookieJar jar;
  std::string csrf_token;
};

// Reads the login name and the password from the credential store (or the options' seam),
// loads the start page (first cookies, CSRF token) and posts the login the way the browser
// does. Errors: Config (credential store), Http (start page or login request; a login error
// reply's body is left out), Io (a reply that is not JSON), Login (refused). Neither
// credential appears in an error or a diagnostic.
Result<LoginResult> login(const net::HttpClient& http, const std::string& base_url,
                          const ConnectOptions& options) {
  auto login = read_credential(options, "username");
  if (!login) {
    return std::unexpected(
        Error::config("Failed to load username from keyring: " + store_text(login.error()))
            .with_cause(Error::Cause::auth));
  }
  auto password = read_credential(options, "password");
  if (!password) {
    return std::unexpected(
        Error::config("Failed to load password from keyring: " + store_text(password.error()))
            .with_cause(Error::Cause::auth));
  }

  LoginResult result;
  auto page = http.get(base_url, page_headers());
  if (!page) return std::unexpected(to_error(page.error()));
  result.jar.merge_from_response(*page);
  result.csrf_token = scrape_csrf_token(page->body);

  json::Value credentials = json::Value::object();
  credentials["password"] = *password;
  credentials["username"] = *login;
  auto login_reply = http.post(base_url + "/api/auth/login",
                               login_headers(base_url, result.jar.to_header_string()),
                               json::dump_compact(credentials));
  if (!login_reply) {
    return std::unexpected(login_http_error(login_reply.error()));
  }
  result.jar.merge_from_response(*login_reply);
  auto parsed = json::thread_parser().parse(login_reply->body);
  if (!parsed) {
    return std::unexpected(
        Error::io("Failed to read JSON: " + redact(parsed.error().message, *login, *password)));
  }
  const json::Value reply = json::to_value(*parsed);
  if (!login_succeeded(reply)) {
    return std::unexpected(
        Error::login("Login failed: " + redact(json::dump_pretty(reply), *login, *password)));
  }
  return result;
}

// Opens the push channel with the session's cookies and collects the first state.
// Errors: WebSocket.
Result<HandshakeResult> open_push(const std::string& base_url, const CookieJar& jar,
                                  const ConnectOptions& options, const net::WsOptions& ws_options,
                                  PushControl* control = nullptr) {
  return handshake_with(base_url, jar.to_header_string(), options.push, ws_options, control);
}

// Makes `target` the server's current account: the switch request, a settle, then what the
// channel sends meanwhile is applied. When the channel was on another account (or on none) the
// server keeps sending the old one's data, so a new channel replaces it; short-locate data
// that the new channel lacks is kept from the old one. Errors: Http (a switch request without
// any reply), WebSocket (the new channel).
Status select_account(const net::HttpClient& http, const std::string& base_url,
                      const std::string& csrf_token, CookieJar& jar, const std::string& target,
                      HandshakeResult& push, const ConnectOptions& options,
                      const net::WsOptions& ws_options, PushControl* control = nullptr) {
  AppState& state = push.state;
  const std::optional<std::string> current = state.current_account_id();
  const bool needs_new_ws = !current || *current != target;
  info_line("[connect] Account switch: target={}, current={}, needs_new_ws={}", target,
            to_debug(current), needs_new_ws);
  log_short_locate("Pre-drain short locate:", state);
  HALCYX_TRY(switch_account(http, base_url, csrf_token, target, jar));
  if (control == nullptr) {
    std::this_thread::sleep_for(options.switch_settle);
  } else if (!control->sleep_for(options.switch_settle)) {
    return {};  // stopping: the caller drops the channel
  }
  drain(push.connection, state, options.drain, options.drain_read_timeout);
  set_read_timeout(push.connection, options.push.handshake_read_timeout);
  log_short_locate("Post-drain short locate:", state);

  if (needs_new_ws) {
    const auto saved_destinations = state.shortLocateDestinations;
    const auto saved_requests = state.shortLocateRequests;
    info_line("[connect] Saved {} destinations and {} locates before new WS",
              saved_destinations.size(), saved_requests.size());
    (void)push.connection.close();
    auto reopened = open_push(base_url, jar, options, ws_options, control);
    if (!reopened) return std::unexpected(reopened.error());
    push = std::move(*reopened);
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
  return {};
}

// A session must be on a paper account unless live ones are allowed. Errors: LiveAccountGuard
// (account "unknown" when no account is current).
Status check_live_account(const AppState& state, bool allow_live) {
  if (allow_live) return {};
  if (!state.currentAccount) {
    return std::unexpected(Error::live_account_guard("unknown", std::nullopt));
  }
  if (!state.currentAccount->is_paper()) {
    return std::unexpected(
        Error::live_account_guard(state.currentAccount->id, state.currentAccount->paperMoney));
  }
  return {};
}

// Returns the stock route orders name: the server's default route of the current account.
// When the user settings name no stock route for `target`, one is saved (the server's route of
// the target, or "SMART") and returned when the server had none. Never fails.
std::optional<std::string> ensure_route(HandshakeResult& push, const net::HttpClient& http,
                                        const std::string& base_url, const std::string& csrf_token,
                                        const CookieJar& jar,
                                        const std::optional<std::string>& target,
                                        const ConnectOptions& options) {
  const AppState& state = push.state;
  const std::optional<std::string> current = state.current_account_id();
  const std::optional<std::string> found_route =
      current ? stock_route(state, *current) : std::nullopt;
  debug_line("[connect] default_stock_route={} user_has_stock_route={}", to_debug(found_route),
             state.has_user_route());

  std::optional<std::string> default_stock_route = found_route;
  if (target && !state.has_user_route()) {
    const std::string route = stock_route(state, *target).value_or("SMART");
    const std::string key = "DEFAULT_ORDER_ROUTE_" + *target + " STOCK";
    save_stock_route(push.connection, http, base_url, csrf_token, jar, key, route, options);
    if (!found_route) default_stock_route = route;
  }
  return default_stock_route;
}

// Logs in again for the session of `weak` and opens a new push channel on the session's current
// account: the same steps as connect, with the credentials read the same way. The handle
// takes the new session (cookies, CSRF token, tracking id) and sends its subscriptions again.
// Errors as connect's (their cause says whether another try is worth it).
Reconnector make_reconnector(std::string base_url, ConnectOptions options,
                             net::HttpClientOptions http_options, net::WsOptions ws_options,
                             bool allow_live, std::weak_ptr<DxTradeHandle> weak) {
  return [base_url = std::move(base_url), options = std::move(options),
          http_options = std::move(http_options), ws_options = std::move(ws_options), allow_live,
          weak = std::move(weak)](PushControl& control) -> Result<Reconnected> {
    const std::shared_ptr<DxTradeHandle> handle = weak.lock();
    if (!handle) {
      return std::unexpected(
          Error::websocket("the session is closed").with_cause(Error::Cause::config));
    }
    // A client of its own, so that a stop request also ends a login that hangs.
    net::HttpClientOptions own_options = http_options;
    own_options.cancel = control.stop_flag();
    const net::HttpClient http(own_options);
    auto logged_in = login(http, base_url, options);
    if (!logged_in) return std::unexpected(logged_in.error());
    auto push = open_push(base_url, logged_in->jar, options, ws_options, &control);
    if (!push) return std::unexpected(push.error());
    if (const std::optional<std::string> target = handle->account_id()) {
      HALCYX_TRY(select_account(http, base_url, logged_in->csrf_token, logged_in->jar, *target,
                                *push, options, ws_options, &control));
    }
    HALCYX_TRY(check_live_account(push->state, allow_live));
    std::string tracking_id =
        push->tracking_id.empty() ? handle->tracking_id() : std::move(push->tracking_id);
    handle->set_known_accounts(push->state.accounts);
    handle->replace_session(std::move(logged_in->jar), std::move(logged_in->csrf_token),
                            std::move(tracking_id));
    handle->resubscribe();
    return Reconnected{std::move(push->connection), std::move(push->state)};
  };
}

// The account list of the server's later ACCOUNTS messages becomes the handle's known one.
void handle_accounts_from(PushControl& control, const std::shared_ptr<DxTradeHandle>& handle) {
  control.on_accounts(
      [weak = std::weak_ptr<DxTradeHandle>(handle)](const std::vector<Account>& accounts) {
        if (const auto alive = weak.lock()) alive->set_known_accounts(accounts);
      });
}

}  // namespace

Result<BrokerSession> connect(const Config& config) { return connect_with(config, {}); }

Result<BrokerSession> connect_with(const Config& config, const ConnectOptions& options) {
  std::string base_url = config.broker.base_url;
  while (!base_url.empty() && base_url.back() == '/') base_url.pop_back();
  if (const auto warning = plain_http_warning(base_url)) info_line("{}", *warning);
  net::HttpClientOptions http_options;
  http_options.extra_ca_file = options.extra_ca_file;
  auto closed = std::make_shared<std::atomic<bool>>(false);
  net::HttpClientOptions session_options = http_options;
  session_options.cancel = closed;
  net::HttpClient http(session_options);
  net::WsOptions ws_options;
  ws_options.extra_ca_file = options.extra_ca_file;
  const bool allow_live = config.account.allow_live;
  const std::optional<std::string> configured_account = config.account.id;

  auto logged_in = login(http, base_url, options);
  if (!logged_in) return std::unexpected(logged_in.error());
  CookieJar jar = std::move(logged_in->jar);
  const std::string csrf_token = std::move(logged_in->csrf_token);

  auto push = open_push(base_url, jar, options, ws_options);
  if (!push) return std::unexpected(push.error());

  const std::optional<std::string> target =
      configured_account ? configured_account : push->state.current_account_id();
  if (target) {
    HALCYX_TRY(
        select_account(http, base_url, csrf_token, jar, *target, *push, options, ws_options));
  }
  HALCYX_TRY(check_live_account(push->state, allow_live));
  std::optional<std::string> default_stock_route =
      ensure_route(*push, http, base_url, csrf_token, jar, target, options);

  std::optional<std::string> account_id =
      configured_account ? configured_account : push->state.current_account_id();
  auto control = std::make_shared<PushControl>();
  auto handle = std::make_shared<DxTradeHandle>(
      std::move(base_url), csrf_token, std::move(push->tracking_id), std::move(default_stock_route),
      std::move(http), std::move(jar), std::move(account_id), allow_live, control,
      std::move(closed));
  handle->set_known_accounts(push->state.accounts);
  handle_accounts_from(*control, handle);
  auto streamer = std::make_unique<DxTradeStreamer>(
      std::move(push->connection), options.push.stream_read_timeout, std::move(control),
      make_reconnector(handle->base_url(), options, http_options, ws_options, allow_live, handle));
  return BrokerSession{std::move(push->state), std::move(handle), std::move(streamer)};
}

}  // namespace halcyx::dxtrade
