// The DXtrade connector: connect logs in the way a desktop browser does, opens the push channel
// and returns the session; DxTradeHandle carries the session for the REST operations.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "broker.hpp"
#include "config.hpp"
#include "dxtrade/auth.hpp"
#include "dxtrade/ws.hpp"
#include "error.hpp"
#include "net/headers.hpp"
#include "net/http.hpp"
#include "state.hpp"

namespace halcyx::dxtrade {

// The DXtrade BrokerHandle, shared between threads. Every field is fixed after connect except
// the session (cookies, CSRF token, tracking id: replaced by a reconnection), the account and
// the remembered subscriptions, each behind its own mutex (never two held together). One more
// mutex, always taken first, puts the subscription requests in one order, so the server hears
// them in the order the remembered subscriptions change.
class DxTradeHandle final : public BrokerHandle {
 public:
  DxTradeHandle(std::string base_url, std::string csrf_token, std::string tracking_id,
                std::optional<std::string> default_stock_route, net::HttpClient http,
                CookieJar cookies, std::optional<std::string> account_id, bool allow_live,
                std::shared_ptr<PushControl> push = nullptr,
                std::shared_ptr<std::atomic<bool>> closed = nullptr);

  // Returns the 16 headers of a REST request, filled from the fields now (under the cookie
  // mutex).
  [[nodiscard]] net::HeaderList auth_headers() const;

  [[nodiscard]] const std::string& base_url() const { return base_url_; }
  // Copies of the session's CSRF token and tracking id now (under the session mutex).
  [[nodiscard]] std::string csrf_token() const;
  [[nodiscard]] std::string tracking_id() const;
  [[nodiscard]] const std::optional<std::string>& default_stock_route() const {
    return default_stock_route_;
  }
  [[nodiscard]] const net::HttpClient& http() const { return http_; }
  [[nodiscard]] bool allow_live() const { return allow_live_; }
  // Returns a copy of the account the handle acts for (under the account mutex).
  [[nodiscard]] std::optional<std::string> account_id() const;
  // Returns the Cookie header value of the jar now (under the cookie mutex).
  [[nodiscard]] std::string cookie_header() const;
  // The accounts of the login as the server listed them last; switch_account checks a new
  // account against them. A handle made without them (nullopt) cannot check and lets the
  // server decide.
  void set_known_accounts(std::vector<Account> accounts);
  // A new login's session replaces the old one (reconnection).
  void replace_session(CookieJar cookies, std::string csrf_token, std::string tracking_id);
  // Sends the quote, depth and time-and-sale subscriptions the session holds again (a new push
  // channel starts without any): each kind in one request, none for a kind without symbols.
  void resubscribe();

  // The REST operations (defined in rest*.cpp).
  [[nodiscard]] Result<std::string> place_order(
      const std::string& symbol, const std::string& side, double quantity,
      const std::string& order_type, std::optional<double> limit_price,
      std::optional<double> stop_price, const std::string& time_in_force,
      const std::optional<std::string>& position_effect,
      const std::optional<std::string>& instrument_id) override;
  // MARKET and LIMIT go as place_order sends them, STOP as "STOP_MARKET" and STOP_LIMIT as
  // "STOP_LIMIT", each with the prices its type needs. Errors: guard (the order's account is not
  // the session's), invalid (a price the type needs is missing), and place_order's.
  [[nodiscard]] Result<OrderAck> submit_order(const OrderRequest& order) override;
  [[nodiscard]] Result<std::string> cancel_order(const std::string& account_id,
                                                 const std::string& order_id) override;
  [[nodiscard]] Result<std::string> close_position(const std::string& position_code,
                                                   const std::string& symbol) override;
  [[nodiscard]] Result<std::vector<SymbolSuggest>> search_symbol(const std::string& text) override;
  [[nodiscard]] Result<Instrument> get_instrument_info(const std::string& symbol) override;
  // Unless live accounts are allowed, only a known paper account may become current: another
  // is refused before any request (LiveAccountGuard, cause guard).
  [[nodiscard]] Status switch_account(const std::string& account_id) override;
  // Adds the symbols to the quote subscription (the server keeps the ones it has). Never fails:
  // a failed request is only traced, as for the next three.
  [[nodiscard]] Status subscribe_quotes(const std::vector<std::string>& symbols) override;
  // Removes the symbols from the quote subscription: the request names them in
  // "symbolsToRemove", a reconnection no longer sends them, and their PriceUpdate events are
  // dropped from the moment it is called.
  [[nodiscard]] Status unsubscribe_quotes(const std::vector<std::string>& symbols) override;
  [[nodiscard]] Status subscribe_depth(const std::vector<std::string>& add,
                                       const std::vector<std::string>& remove) override;
  [[nodiscard]] Status subscribe_timeandsale(const std::vector<std::string>& add,
                                             const std::vector<std::string>& remove) override;
  [[nodiscard]] std::string broker_name() const override;
  [[nodiscard]] Status request_order_history(std::int64_t from_ms, std::int64_t to_ms) override;
  [[nodiscard]] Status request_short_locate(const std::string& symbol,
                                            std::int64_t quantity) override;
  [[nodiscard]] Status accept_short_locate(const std::string& locate_id) override;
  [[nodiscard]] Status decline_short_locate(const std::string& locate_id) override;
  // Stops the push thread (a pending read ends at once), waits until it has finished and
  // closes the push channel; requests under way end and later ones fail (cause disconnected)
  // when the handle's client carries the `closed` flag. Writes no line.
  void disconnect() override;
  void shutdown() override;

 private:
  // The subscription requests as such (the caller holds subscription_requests_mutex_).
  void send_quote_subscription(const std::vector<std::string>& symbols);
  void send_depth_subscription(const std::vector<std::string>& add,
                               const std::vector<std::string>& remove);
  void send_timeandsale_subscription(const std::vector<std::string>& add,
                                     const std::vector<std::string>& remove);

  std::string base_url_;
  std::optional<std::string> default_stock_route_;
  net::HttpClient http_;
  mutable std::mutex cookies_mutex_;  // the session: the next three
  std::string csrf_token_;            // empty when the start page had none
  std::string tracking_id_;
  CookieJar cookies_;
  std::mutex subscription_requests_mutex_;  // taken before any other, see above
  std::mutex subscriptions_mutex_;
  std::vector<std::string> quote_symbols_;  // in the order they were first added
  std::set<std::string> depth_symbols_;
  std::set<std::string> timeandsale_symbols_;
  mutable std::mutex account_mutex_;  // the next two
  std::optional<std::string> account_id_;
  std::optional<std::vector<Account>> known_accounts_;
  bool allow_live_ = false;
  std::shared_ptr<PushControl> push_;  // the push thread's stop switch; none without a channel
  std::shared_ptr<std::atomic<bool>> closed_;  // the cancel flag of http_; none: not cancellable
};

// The waits and seams of connect. connect always uses the defaults; tests shorten the waits,
// trust their own CA and hand in the login without a credential store.
struct ConnectOptions {
  PushTimings push;
  std::chrono::milliseconds switch_settle{2'000};  // sleep after the switch request
  std::chrono::milliseconds drain{2'000};          // drain after that sleep
  std::chrono::milliseconds drain_read_timeout{500};
  std::chrono::milliseconds settings_settle{500};  // sleep after SAVE_USER_SETTINGS
  // Tests only: a PEM file with the CA of the test server.
  std::optional<std::string> extra_ca_file;
  // Tests only: returns the secret of a credential store user name ("username", "password")
  // or the store's error; empty reads the credential store.
  std::function<Result<std::string>(std::string_view user)> read_secret;
};

// Logs in to the DXtrade server of `config` and returns the session: the filled state, the
// shared handle and the unstarted streamer (which can reconnect by itself when started so).
// Errors: Config (credential store), Http, Io, Login, WebSocket, LiveAccountGuard. Causes: auth
// for a credential the store does not give, a refused login or a 401/403 answer to the login
// request; guard for a live account; rejected for another 4xx answer; transport for the rest
// (no answer, 5xx, the push channel).
[[nodiscard]] Result<BrokerSession> connect(const Config& config);
[[nodiscard]] Result<BrokerSession> connect_with(const Config& config,
                                                 const ConnectOptions& options);

// Returns the CSRF token of a start page: the first content="..." after the first
// name="csrf"; empty when there is none.
[[nodiscard]] std::string scrape_csrf_token(std::string_view page);

}  // namespace halcyx::dxtrade
