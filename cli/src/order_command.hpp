// buy and sell, and what the order commands (cancel, close) share: a session whose events
// stream while the command runs, the quote wait, the guard, the confirmation and the wait for
// a rejection after the send.
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "broker.hpp"
#include "command.hpp"
#include "market/market_data.hpp"
#include "orders/order_outcome.hpp"
#include "orders/order_request.hpp"
#include "orders/pre_trade_guard.hpp"

namespace halcyx::cli {

[[nodiscard]] CommandSpec buy_command();
[[nodiscard]] CommandSpec sell_command();

// How long a preview or submit waits for the first quote of its symbol.
inline constexpr std::chrono::seconds kQuoteWait{2};

// A connected session with its event stream started: the state and the quotes follow the
// broker while the command runs (the pump functions apply what arrived).
class OrderSession {
 public:
  // Loads nothing: connects with `config` (saying "Connecting to ..." without --json) and starts
  // the streamer. On failure the failure is reported and its exit status returned.
  [[nodiscard]] static std::expected<std::unique_ptr<OrderSession>, int> open(
      const Context& context, const Config& config);
  ~OrderSession();
  OrderSession(const OrderSession&) = delete;
  OrderSession& operator=(const OrderSession&) = delete;

  [[nodiscard]] AppState& state() { return session_.state; }
  [[nodiscard]] BrokerHandle& handle() { return *session_.handle; }
  // Up while the stream runs and no link event says otherwise.
  [[nodiscard]] bool link_up() const { return stream_alive_ && session_.state.link_up(); }

  // Subscribes the symbol's quote and applies events until it has a bid, ask or last or
  // `limit` passed. A failed subscription only leaves the quote absent.
  void await_quote(const std::string& symbol, std::chrono::milliseconds limit);
  // Applies events until `deadline`, or until `done` (given each event once the quotes hold
  // it, before the state does) says so.
  // Returns whether `done` said so.
  bool pump(std::chrono::steady_clock::time_point deadline,
            const std::function<bool(const BrokerEvent&)>& done);

  // What the guard checks against for an order in `symbol`.
  [[nodiscard]] PreTradeContext guard_context(const std::string& symbol,
                                              const std::optional<RiskConfig>& risk) const;
  // The quote received for `symbol` since its subscription; absent when none.
  [[nodiscard]] std::optional<PriceQuote> quote(const std::string& symbol) const;

 private:
  OrderSession(BrokerSession session, EventStream stream);

  BrokerSession session_;
  EventStream stream_;
  MarketDataStore market_;
  std::vector<std::string> subscribed_;
  bool stream_alive_ = true;
};

// Whether a command may go on to send: --yes confirms at once; off a terminal nothing else
// does (exit 7, "add --yes"); on a terminal the [risk] confirm policy decides whether
// `question` + " " is asked on the error stream and an answer read. Returns 0 to go on, or the
// exit status after the refusal was reported.
[[nodiscard]] int confirm_sending(const Context& context, const Config& config,
                                  const AppState& state, bool yes, const std::string& question);

// What an order command sends: the order the guard checks and the preview shows, the question
// asked before sending and the request that sends it.
struct OrderPlan {
  OrderRequest order;
  std::string question;
  std::function<Result<OrderAck>(BrokerHandle&)> send;
};

// Previews (prints the order, quote, notional and the guard's verdict; exit 0 or 6) or submits
// the plan: guard (6), confirmation (7), send (failures by cause; a lost answer 8), then the
// broker's answer, waiting up to kRejectionWindow for a rejection (5) unless the broker shows
// the order accepted first.
[[nodiscard]] int preview_or_submit(const Context& context, const Config& config,
                                    OrderSession& session, const OrderPlan& plan, bool submit,
                                    bool yes);

}  // namespace halcyx::cli
