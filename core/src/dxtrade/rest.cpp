// The REST operations of DxTradeHandle: each is one or a few blocking requests with the
// browser-like header list. Their results (orders, quotes, locates) come back on the push
// channel, so most replies are only passed through as text or logged.
#include <algorithm>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "debug.hpp"
#include "dxtrade/auth.hpp"
#include "dxtrade/dxtrade.hpp"
#include "dxtrade/requests.hpp"

namespace halcyx::dxtrade {
namespace {

using HttpResult = std::expected<net::HttpResponse, net::HttpError>;

// The diagnostics of one subscription request (debug lines only).
struct SubscribeLines {
  // tag starts every traced line. reply_prefix precedes the reply text and failure_prefix precedes
  // the transport error message.
  std::string_view tag;             // "[quotes]"
  std::string_view reply_prefix;    // "marketdata subscribe response: "
  std::string_view failure_prefix;  // "marketdata subscribe failed: "
};

// Sends a PUT whose outcome is only traced; a subscription never fails its caller.
void put_traced(const net::HttpClient& http, net::HeaderList headers, const std::string& url,
                std::string body, const SubscribeLines& lines) {
  // The full body is logged before sending; the reply text is cut to 500 characters below.
  debug_line("{} PUT {} body={}", lines.tag, url, body);
  HttpResult reply = http.put(url, std::move(headers), std::move(body));
  if (reply) {
    debug_line("{} {}{}", lines.tag, lines.reply_prefix, first_chars(reply->body, 500));
  } else {
    debug_line("{} {}{}", lines.tag, lines.failure_prefix, reply.error().message);
  }
}

Result<std::string> body_or_error(HttpResult reply) {
  // On failure the HttpError is converted with to_error; on success the body is moved out as the
  // result.
  if (!reply) return std::unexpected(to_error(reply.error()));
  return std::move(reply->body);
}

// The answer of a request that changes the account (order, cancel, close). When the request
// left but its answer was lost, nobody knows whether the server acted on it: the error says so
// and what to check, and nothing may send it again on its own.
Result<std::string> outcome_or_error(HttpResult reply, std::string_view check) {
  // Only a transport failure after the request left is marked unknown_outcome. Any other failure,
  // including one before sending, goes through body_or_error's plain conversion.
  if (!reply && reply.error().kind == net::HttpError::Kind::Transport &&
      reply.error().request_sent) {
    return std::unexpected(
        Error::http(fmt::format("{} (the request was sent but no answer came: it may or may not "
                                "have reached the server; check {} before sending it again)",
                                reply.error().message, check))
            .with_cause(Error::Cause::unknown_outcome));
  }
  return body_or_error(std::move(reply));
}

// A request that changes the account: sent at most once (see HttpRequest::fresh_connection).
net::HttpRequest once(std::string method, std::string url, net::HeaderList headers,
                      std::string body) {
  // The trailing true sets fresh_connection, as cancel_order does field by field.
  return net::HttpRequest{std::move(method), std::move(url), std::move(headers), std::move(body),
                          true};
}

}  // namespace

Result<std::string> DxTradeHandle::place_order(const std::string& symbol, const std::string& side,
                                               double quantity, const std::string& order_type,
                                               std::optional<double> limit_price,
                                               std::optional<double> stop_price,
                                               const std::string& time_in_force,
                                               const std::optional<std::string>& position_effect,
                                               const std::optional<std::string>& instrument_id) {
  // With no session account, the body carries an empty accountId instead of failing, unlike
  // submit_order, which refuses.
  const std::string account = account_id().value_or("");
  // The tail is the tracking id. The same request id and body go to both the pre-check and the
  // order.
  const std::string request = new_request_id(tracking_id());
  const OrderParams params{symbol,     side,          quantity,        order_type,   limit_price,
                           stop_price, time_in_force, position_effect, instrument_id};
  const std::string body = order_body(params, account, request, default_stock_route_);
  info_line("[order] payload: {}", body);

  // The pre-check shows the buying power the order would leave; it never stops the order.
  const std::string precheck_url = base_url_ + std::string(kPreCheckPath);
  info_line("[order] POST {} (pre-check)", precheck_url);
  // The pre-check goes through the plain post, not once(), and its outcome is only written as a
  // diagnostic.
  HttpResult precheck = http_.post(precheck_url, auth_headers(), body);
  if (precheck) {
    write_diagnostic(precheck_reply_line(precheck->body));
  } else {
    info_line("[order] pre-check failed (continuing): {}", precheck.error().message);
  }

  const std::string order_url = base_url_ + std::string(kOrderPath);
  info_line("[order] POST {} (order)", order_url);
  // Returns the raw order reply text; callers such as submit_order pick the orderId out of it.
  return outcome_or_error(http_.send(once("POST", order_url, auth_headers(), body)),
                         "the working orders");
}

Result<OrderAck> DxTradeHandle::submit_order(const OrderRequest& order) {
  const std::optional<std::string> account = account_id();
  // Having no session account also fails this guard, reported as "no account".
  if (!account || *account != order.account) {
    return std::unexpected(
        Error::config(fmt::format("order for account {} but the session acts for {}", order.account,
                                  account.value_or("no account")))
            .with_cause(Error::Cause::guard));
  }
  // Both price checks run before anything is sent, so a rejected order never reaches the
  // pre-check.
  if (needs_limit_price(order.type) && !order.limit_price) {
    return std::unexpected(
        Error::config(fmt::format("{} order without a limit price", to_string(order.type)))
            .with_cause(Error::Cause::invalid));
  }
  if (needs_stop_price(order.type) && !order.stop_price) {
    return std::unexpected(
        Error::config(fmt::format("{} order without a stop price", to_string(order.type)))
            .with_cause(Error::Cause::invalid));
  }
  // Prices the type does not need are passed as nullopt. Position effect and instrument id are
  // omitted, so the leg defaults to OPENING.
  auto sent = place_order(order.symbol, std::string(to_string(order.side)), order.quantity,
                          std::string(dxtrade_order_type(order.type)),
                          needs_limit_price(order.type) ? order.limit_price : std::nullopt,
                          needs_stop_price(order.type) ? order.stop_price : std::nullopt,
                          std::string(to_string(order.time_in_force)), std::nullopt, std::nullopt);
  if (!sent) return std::unexpected(std::move(sent.error()));
  // A reply without a readable orderId is still a success, carrying only the raw text.
  return OrderAck{*sent, order_id_of_reply(*sent)};
}

Result<std::string> DxTradeHandle::cancel_order(const std::string& account_id,
                                                const std::string& order_id) {
  // A DELETE with an empty body. The account comes from the argument, not from the session.
  net::HttpRequest request;
  request.method = "DELETE";
  request.url = cancel_url(base_url_, account_id, order_id);
  request.headers = auth_headers();
  request.fresh_connection = true;
  return outcome_or_error(http_.send(request), "the order's status");
}

Result<std::string> DxTradeHandle::close_position(const std::string& position_code,
                                                  const std::string& symbol) {
  const std::optional<std::string> account = account_id();
  // The request id's tail is a fresh UUID string rather than the tracking id, giving something
  // like "gwt-uid-4821-" followed by 36 hex-and-hyphen characters.
  const std::string request = new_request_id(uuid_to_string(random_uuid()));
  std::string body = close_position_body(account, position_code, symbol, request);
  return outcome_or_error(
      http_.send(once("POST", base_url_ + std::string(kClosePath), auth_headers(), std::move(body))),
      "the positions");
}

Result<std::vector<SymbolSuggest>> DxTradeHandle::search_symbol(const std::string& text) {
  // An ordinary GET with no fresh_connection. A transport error is converted here; a malformed
  // body fails in read_search_reply.
  HttpResult reply = http_.get(search_url(base_url_, text), auth_headers());
  if (!reply) return std::unexpected(to_error(reply.error()));
  return read_search_reply(reply->body);
}

Result<Instrument> DxTradeHandle::get_instrument_info(const std::string& symbol) {
  HttpResult reply = http_.get(instrument_info_url(base_url_, symbol), auth_headers());
  if (!reply) return std::unexpected(to_error(reply.error()));
  return read_instrument_reply(reply->body);
}

Status DxTradeHandle::switch_account(const std::string& account_id) {
  // The guard runs only while live trading is not allowed and an account list has been loaded.
  // With no list yet, any id passes through to the switch request.
  if (!allow_live_) {
    std::lock_guard lock(account_mutex_);
    if (known_accounts_) {
      const auto known = std::ranges::find(*known_accounts_, account_id, &Account::id);
      if (known == known_accounts_->end()) {
        // An id not in the loaded list is refused without any request being sent.
        return std::unexpected(Error::live_account_guard(account_id, std::nullopt));
      }
      if (!known->is_paper()) {
        return std::unexpected(Error::live_account_guard(account_id, known->paperMoney));
      }
    }
  }
  {
    // The jar is held for the whole request so its reply cookies land in it.
    std::lock_guard lock(cookies_mutex_);
    // account_mutex_ is not held during the network call. On failure, HALCYX_TRY returns before
    // account_id_ changes.
    HALCYX_TRY(dxtrade::switch_account(http_, base_url_, csrf_token_, account_id, cookies_));
  }
  // The push channel stays as it is: the server moves it to the new account by itself.
  std::lock_guard lock(account_mutex_);
  // The session account changes only after the server accepted the switch.
  account_id_ = account_id;
  return {};
}

namespace {

// Shared by the quote subscribe and unsubscribe PUTs, so both trace under "[quotes]".
const SubscribeLines kQuoteLines{
    "[quotes]", "marketdata subscribe response: ", "marketdata subscribe failed: "};

}  // namespace

void DxTradeHandle::send_quote_subscription(const std::vector<std::string>& symbols) {
  // Two PUTs in a fixed order: the instrument subscription first, then marketdata. Failures of
  // either are only traced.
  put_traced(http_, auth_headers(), base_url_ + std::string(kSubscribeInstrumentsPath),
             subscribe_instruments_body(symbols),
             {"[instruments]", "subscribe response: ", "subscribe failed: "});
  put_traced(http_, auth_headers(), base_url_ + std::string(kMarketDataPath),
             marketdata_body(symbols), kQuoteLines);
}

void DxTradeHandle::send_depth_subscription(const std::vector<std::string>& add,
                                            const std::vector<std::string>& remove) {
  put_traced(http_, auth_headers(), base_url_ + std::string(kMarketDepthPath),
             marketdepth_body(add, remove),
             {"[depth]", "marketdepth subscribe response: ", "marketdepth subscribe failed: "});
}

void DxTradeHandle::send_timeandsale_subscription(const std::vector<std::string>& add,
                                                  const std::vector<std::string>& remove) {
  put_traced(http_, auth_headers(), base_url_ + std::string(kTimeAndSalePath),
             timeandsale_body(add, remove),
             {"[tas]", "timeandsale subscribe response: ", "timeandsale subscribe failed: "});
}

Status DxTradeHandle::subscribe_quotes(const std::vector<std::string>& symbols) {
  // Held across the list update and the PUTs, so concurrent subscription calls and resubscribe
  // send their requests one after another.
  std::lock_guard order(subscription_requests_mutex_);
  {
    std::lock_guard lock(subscriptions_mutex_);
    for (const auto& symbol : symbols) {
      // A linear scan keeps quote_symbols_ free of duplicates in first-seen order. All given
      // symbols are still sent, including ones already held.
      if (std::ranges::find(quote_symbols_, symbol) == quote_symbols_.end()) {
        quote_symbols_.push_back(symbol);
      }
    }
  }
  // The push filter keeps the symbols before the PUT, so updates arriving right after subscribing
  // are not filtered out.
  if (push_) push_->quote_filter().keep(symbols);
  send_quote_subscription(symbols);
  // Always succeeds; transport failures only reach the debug log.
  return {};
}

Status DxTradeHandle::unsubscribe_quotes(const std::vector<std::string>& symbols) {
  std::lock_guard order(subscription_requests_mutex_);
  // Dropped first: whatever the server still sends for them from here on is not wanted.
  if (push_) push_->quote_filter().drop(symbols);
  {
    std::lock_guard lock(subscriptions_mutex_);
    // Removes every held entry that matches any given symbol.
    std::erase_if(quote_symbols_, [&](const std::string& held) {
      return std::ranges::find(symbols, held) != symbols.end();
    });
  }
  put_traced(http_, auth_headers(), base_url_ + std::string(kMarketDataPath),
             marketdata_remove_body(symbols), kQuoteLines);
  return {};
}

Status DxTradeHandle::subscribe_depth(const std::vector<std::string>& add,
                                      const std::vector<std::string>& remove) {
  std::lock_guard order(subscription_requests_mutex_);
  {
    std::lock_guard lock(subscriptions_mutex_);
    // The inserts run before the erases, so a symbol in both add and remove ends up not held,
    // while the server still receives both lists.
    depth_symbols_.insert(add.begin(), add.end());
    for (const auto& symbol : remove) depth_symbols_.erase(symbol);
  }
  send_depth_subscription(add, remove);
  return {};
}

Status DxTradeHandle::subscribe_timeandsale(const std::vector<std::string>& add,
                                            const std::vector<std::string>& remove) {
  std::lock_guard order(subscription_requests_mutex_);
  {
    std::lock_guard lock(subscriptions_mutex_);
    // The same insert-then-erase order applies: a symbol listed in both add and remove is dropped
    // from timeandsale_symbols_.
    timeandsale_symbols_.insert(add.begin(), add.end());
    for (const auto& symbol : remove) timeandsale_symbols_.erase(symbol);
  }
  send_timeandsale_subscription(add, remove);
  return {};
}

void DxTradeHandle::resubscribe() {
  std::lock_guard order(subscription_requests_mutex_);
  std::vector<std::string> quotes;
  std::vector<std::string> depth;
  std::vector<std::string> timeandsale;
  {
    // Copies are taken under the lock and sent after it is released, so the PUTs do not hold
    // subscriptions_mutex_.
    std::lock_guard lock(subscriptions_mutex_);
    quotes = quote_symbols_;
    depth.assign(depth_symbols_.begin(), depth_symbols_.end());
    timeandsale.assign(timeandsale_symbols_.begin(), timeandsale_symbols_.end());
  }
  // Only adds are sent. An empty category is skipped, and quotes go in the order they were first
  // subscribed.
  if (!quotes.empty()) send_quote_subscription(quotes);
  if (!depth.empty()) send_depth_subscription(depth, {});
  if (!timeandsale.empty()) send_timeandsale_subscription(timeandsale, {});
}

std::string DxTradeHandle::broker_name() const { return "dxtrade"; }

Status DxTradeHandle::request_order_history(std::int64_t from_ms, std::int64_t to_ms) {
  const std::string url = history_url(base_url_, from_ms, to_ms);
  debug_line("[orders] POST {}", url);
  // A POST with an empty body. Success only means the request was accepted; no orders are read
  // from this reply.
  HttpResult reply = http_.post(url, auth_headers(), std::string());
  if (!reply) {
    debug_line("[orders] historyToOrders failed: {}", reply.error().message);
    // The caller would otherwise wait for orders that are never coming.
    return std::unexpected(to_error(reply.error()));
  }
  debug_line("[orders] historyToOrders request accepted");
  return {};
}

Status DxTradeHandle::request_short_locate(const std::string& symbol, std::int64_t quantity) {
  // With no session account, accountId is sent empty.
  const std::string url = locate_issue_url(base_url_, account_id().value_or(""), symbol, quantity);
  debug_line("[sls] POST {}", url);
  HttpResult reply = http_.post(url, auth_headers(), std::string());
  if (!reply) {
    debug_line("[sls] issue failed: {}", reply.error().message);
    // The cause is taken from the HttpError through http_cause. The reply body on success is only
    // logged.
    return std::unexpected(Error::http("Short locate issue failed: " + reply.error().message)
                               .with_cause(http_cause(reply.error())));
  }
  debug_line("[sls] issue response: {}", first_chars(reply->body, 500));
  return {};
}

Status DxTradeHandle::accept_short_locate(const std::string& locate_id) {
  // Unlike issue, the accept reply body is not logged.
  const std::string url = locate_accept_url(base_url_, account_id().value_or(""), locate_id);
  debug_line("[sls] POST {} (accept)", url);
  HttpResult reply = http_.post(url, auth_headers(), std::string());
  if (!reply) {
    debug_line("[sls] accept failed: {}", reply.error().message);
    return std::unexpected(Error::http("Short locate accept failed: " + reply.error().message)
                               .with_cause(http_cause(reply.error())));
  }
  return {};
}

Status DxTradeHandle::decline_short_locate(const std::string& locate_id) {
  // The parameter here is named locateId, while accept sends shortLocateOrderId.
  const std::string url = locate_decline_url(base_url_, account_id().value_or(""), locate_id);
  debug_line("[sls] POST {} (decline)", url);
  HttpResult reply = http_.post(url, auth_headers(), std::string());
  if (!reply) {
    debug_line("[sls] decline failed: {}", reply.error().message);
    return std::unexpected(Error::http("Short locate decline failed: " + reply.error().message)
                               .with_cause(http_cause(reply.error())));
  }
  return {};
}

}  // namespace halcyx::dxtrade
