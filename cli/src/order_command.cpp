/*
 * Implements buy and sell, and the OrderSession behind them. order_command registers the shared
 * options. At run time it derives the order type from the price options given, builds the request,
 * and opens an OrderSession: a connection plus a started event stream. It then waits briefly for a
 * quote and hands an OrderPlan to preview_or_submit. That function computes the preview and guard
 * result and prints it, or on submit confirms, sends and pumps events up to the rejection window.
 * OrderSession::pump applies every event, first to the market view and then to the account state.
 */
#include "order_command.hpp"

#include <istream>
#include <ostream>
#include <string>
#include <utility>

#include <CLI/CLI.hpp>
#include <fmt/format.h>
#include <fmt/ostream.h>

#include "orders/order_text.hpp"
#include "printable.hpp"
#include "record_json.hpp"

namespace halcyx::cli {
namespace {

using SteadyClock = std::chrono::steady_clock;

std::string price_or_dash(const std::optional<double>& price) {
  // A missing price prints as "-", both for quote fields and for limit, stop and notional.
  return price ? format_price(*price) : "-";
}

OrderedJson order_json(const OrderRequest& order) {
  OrderedJson out = OrderedJson::object();
  out["account"] = order.account;
  out["symbol"] = order.symbol;
  out["side"] = to_string(order.side);
  // A missing quantity or price becomes JSON null, so every key is always present.
  out["quantity"] = number_or_null(order.quantity);
  out["type"] = to_string(order.type);
  out["limitPrice"] = number_or_null(order.limit_price);
  out["stopPrice"] = number_or_null(order.stop_price);
  out["timeInForce"] = to_string(order.time_in_force);
  return out;
}

// What a preview shows, and a submit's JSON starts from.
struct Preview {
  OrderRequest order;
  std::optional<PriceQuote> quote;
  // Set only when the guard context holds a quote.
  std::optional<double> notional;
  // Holds either a pass or the pre-trade refusal whose detail and cause are shown.
  Status guard;
};

OrderedJson preview_json(const Preview& preview) {
  OrderedJson out = OrderedJson::object();
  out["order"] = order_json(preview.order);
  out["quote"] = preview.quote ? quote_to_json(*preview.quote) : OrderedJson(nullptr);
  out["notional"] = number_or_null(preview.notional);
  OrderedJson guard = OrderedJson::object();
  // pass and reason mirror each other: reason is null exactly when pass is true.
  guard["pass"] = preview.guard.has_value();
  guard["reason"] =
      preview.guard ? OrderedJson(nullptr) : OrderedJson(preview.guard.error().detail());
  out["guard"] = std::move(guard);
  return out;
}

std::string quote_text(const std::optional<PriceQuote>& quote) {
  if (!quote) return "none";
  return fmt::format("bid {}  ask {}  last {}", price_or_dash(quote->bid),
                     price_or_dash(quote->ask), price_or_dash(quote->last));
}

void print_preview(std::ostream& out, const Preview& preview) {
  const OrderRequest& o = preview.order;
  fmt::print(out, "Account:       {}\n", printable_text(o.account));
  fmt::print(out, "Symbol:        {}\n", printable_text(o.symbol));
  fmt::print(out, "Side:          {}\n", to_string(o.side));
  fmt::print(out, "Quantity:      {}\n", format_quantity(o.quantity));
  fmt::print(out, "Type:          {}\n", to_string(o.type));
  fmt::print(out, "Limit price:   {}\n", price_or_dash(o.limit_price));
  fmt::print(out, "Stop price:    {}\n", price_or_dash(o.stop_price));
  fmt::print(out, "Time in force: {}\n", to_string(o.time_in_force));
  fmt::print(out, "Last quote:    {}\n", quote_text(preview.quote));
  fmt::print(out, "Notional:      {}\n", price_or_dash(preview.notional));
  if (preview.guard) {
    fmt::print(out, "Guard:         pass\n");
  } else {
    fmt::print(out, "Guard:         refused: {}\n", printable_text(preview.guard.error().detail()));
  }
}

Preview make_preview(const Config& config, OrderSession& session, const OrderRequest& order) {
  // The shown quote comes from quote(), while the notional and the guard use the guard context's
  // quote view; these are two separate reads of the market state.
  Preview preview{order, session.quote(order.symbol), std::nullopt, {}};
  const PreTradeContext guard_context = session.guard_context(order.symbol, config.risk);
  if (guard_context.quote) preview.notional = order_notional(order, *guard_context.quote);
  preview.guard = check_pre_trade(order, guard_context);
  return preview;
}

// The message of a lost answer: what to check before anything is sent again.
std::string lost_answer_message(const Error& error) {
  return fmt::format("{}. The order was not sent again: check the orders (halcyx-cli orders) "
                     "before trying again.",
                     error.display());
}

// The options buy and sell share.
struct OrderOptions {
  std::string symbol;
  std::string quantity;
  std::string limit;
  std::string stop;
  std::string tif = "DAY";
  bool market = false;
  bool preview = false;
  bool submit = false;
  bool yes = false;
  // The Option pointers let run ask count(), which tells whether --limit or --stop appeared on the
  // command line at all, independent of the string value.
  CLI::Option* limit_option = nullptr;
  CLI::Option* stop_option = nullptr;
};

CommandSpec order_command(OrderSide side) {
  // The options live in a shared object so the add_options and run lambdas fill and read the same
  // fields.
  auto options = std::make_shared<OrderOptions>();
  const std::string name(side == OrderSide::buy ? "buy" : "sell");
  CommandSpec command;
  command.name = name;
  command.description = side == OrderSide::buy ? "Preview or send a buy order"
                                            : "Preview or send a sell order";
  command.examples = fmt::format(
      "  halcyx-cli {0} AAPL 10 --limit 190.50 --preview\n"
      "  halcyx-cli {0} AAPL 10 --market --submit --yes\n"
      "  halcyx-cli --json {0} AAPL 10 --limit 185 --stop 186 --tif GTC --submit\n",
      name);
  command.add_options = [options](CLI::App& app) {
    app.add_option("SYMBOL", options->symbol, "Symbol to trade")->required();
    app.add_option("QUANTITY", options->quantity, "Number of shares")->required();
    // The price group requires exactly one of --limit and --market. --stop sits outside the group,
    // so it combines with either.
    CLI::Option_group* price = app.add_option_group("price", "Exactly one of these");
    options->limit_option =
        price->add_option("--limit", options->limit, "Limit price")->type_name("PRICE");
    price->add_flag("--market", options->market, "Market order");
    price->require_option(1);
    options->stop_option =
        app.add_option("--stop", options->stop, "Stop price (a STOP or STOP_LIMIT order)")
            ->type_name("PRICE");
    app.add_option("--tif", options->tif, "Time in force (default DAY)")
        ->check(CLI::IsMember({"DAY", "GTC", "IOC", "FOK"}, CLI::ignore_case));
    // The mode group requires exactly one of --preview and --submit; --yes only matters with
    // --submit.
    CLI::Option_group* mode = app.add_option_group("mode", "Exactly one of these");
    mode->add_flag("--preview", options->preview, "Show what would be sent; send nothing");
    mode->add_flag("--submit", options->submit, "Send the order");
    mode->require_option(1);
    app.add_flag("--yes", options->yes, "Send without asking (needed off a terminal)");
  };
  command.run = [options, side](Context& context) -> int {
    const OrderOptions& o = *options;
    const bool has_limit = o.limit_option != nullptr && o.limit_option->count() > 0;
    const bool has_stop = o.stop_option != nullptr && o.stop_option->count() > 0;
    std::string type = has_limit ? "LIMIT" : "MARKET";
    // For example, --limit 185 --stop 186 gives STOP_LIMIT, --market --stop 186 gives STOP, and
    // --market alone gives MARKET.
    if (has_stop) type = has_limit ? "STOP_LIMIT" : "STOP";
    auto config = load_config(context);
    if (!config) return config.error();
    auto session = OrderSession::open(context, *config);
    if (!session) return session.error();
    OrderSession& s = **session;
    // The text fields are passed as typed. Any parsing or validation error comes back from
    // make_order_request and ends with "Invalid order". With no current account the account is an
    // empty string.
    auto order = make_order_request(
        OrderFields{.symbol = o.symbol,
                    .side = std::string(to_string(side)),
                    .quantity = o.quantity,
                    .type = type,
                    .limit_price = has_limit ? std::optional(o.limit) : std::nullopt,
                    .stop_price = has_stop ? std::optional(o.stop) : std::nullopt,
                    .time_in_force = o.tif,
                    .account = s.state().current_account_id().value_or("")});
    if (!order) return report_failure(context, "Invalid order", order.error());
    // The wait happens before the plan is built, so the preview and guard see any quote that
    // arrives within kQuoteWait.
    s.await_quote(order->symbol, kQuoteWait);
    const OrderPlan plan{*order, order_question(*order),
                         [request = *order](BrokerHandle& handle) {
                           return handle.submit_order(request);
                         }};
    return preview_or_submit(context, *config, s, plan, o.submit, o.yes);
  };
  return command;
}

}  // namespace

CommandSpec buy_command() { return order_command(OrderSide::buy); }
CommandSpec sell_command() { return order_command(OrderSide::sell); }

std::expected<std::unique_ptr<OrderSession>, int> OrderSession::open(const Context& context,
                                                                     const Config& config) {
  auto session = connect_session(context, config);
  if (!session) return std::unexpected(session.error());
  // An order session needs the event stream to see quotes and order outcomes, so a connection
  // without one fails as unsupported.
  if (!session->streamer) {
    return std::unexpected(report_failure(
        context, "Connection failed",
        Error::config("the session has no event stream").with_cause(Error::Cause::unsupported)));
  }
  // The streamer is moved out and consumed by start, and the rest of the session is then moved
  // into the OrderSession.
  auto streamer = std::move(session->streamer);
  auto stream = std::move(*streamer).start();
  if (!stream) return std::unexpected(report_failure(context, "Connection failed", stream.error()));
  return std::unique_ptr<OrderSession>(
      new OrderSession(std::move(*session), std::move(*stream)));
}

OrderSession::OrderSession(BrokerSession session, EventStream stream)
    : session_(std::move(session)), stream_(std::move(stream)) {}

OrderSession::~OrderSession() {
  // Quotes are unsubscribed only when some subscription succeeded; the result is ignored because
  // the session is ending anyway.
  if (!subscribed_.empty() && session_.handle) (void)session_.handle->unsubscribe_quotes(subscribed_);
  // The connection goes first so the producer's reads end; then the producer is joined.
  if (session_.handle) session_.handle->shutdown();
  stream_.producer.stop_and_join();
}

bool OrderSession::pump(SteadyClock::time_point deadline,
                        const std::function<bool(const BrokerEvent&)>& done) {
  // The loop ends for good once the stream reports Disconnected, and pump then returns false.
  while (stream_alive_) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now());
    if (left.count() <= 0) return false;
    auto event = stream_.events.recv_timeout(left);
    if (!event) {
      // A timeout loops back, and the next round then finds no time left.
      if (event.error() == RecvError::Disconnected) stream_alive_ = false;
      continue;
    }
    market_.apply(*event, GuardClock::now());
    // done sees the event after the market view has applied it but before it is moved into the
    // account state. The result is taken first because the move consumes the event.
    const bool finished = done && done(*event);
    session_.state.apply(std::move(*event));
    if (finished) return true;
  }
  return false;
}

void OrderSession::await_quote(const std::string& symbol, std::chrono::milliseconds limit) {
  const auto deadline = SteadyClock::now() + limit;
  // The subscription time is noted before subscribing, and has_quote accepts only a view whose
  // received_at is not before its valid_since.
  market_.note_subscribed(symbol, GuardClock::now());
  // If subscribing fails, the wait is skipped and nothing is recorded for the destructor to
  // unsubscribe.
  if (!session_.handle->subscribe_quotes({symbol})) return;
  subscribed_.push_back(symbol);
  // Both sides, or a last price: enough for the preview's notional and the guard's checks.
  const auto has_quote = [&] {
    const auto view = market_.quote_view(symbol);
    return view && view->valid_since <= view->received_at &&
           ((view->bid && view->ask) || view->last);
  };
  // An already usable quote returns at once without pumping.
  if (has_quote()) return;
  (void)pump(deadline, [&](const BrokerEvent& event) {
    const auto* update = std::get_if<event::PriceUpdate>(&event);
    // Only price updates for this symbol cause the quote to be checked again.
    if (update == nullptr || update->quote.symbol != symbol) return false;
    return has_quote();
  });
}

PreTradeContext OrderSession::guard_context(const std::string& symbol,
                                            const std::optional<RiskConfig>& risk) const {
  return PreTradeContext{.link_up = link_up(),
                         .current_account = session_.state.current_account_id(),
                         .quote = market_.quote_view(symbol),
                         .now = GuardClock::now(),
                         .price_from_quote = false,
                         .risk = risk};
}

std::optional<PriceQuote> OrderSession::quote(const std::string& symbol) const {
  const SymbolMarket* found = market_.find(symbol);
  // No quote is returned when none was received, or when the last one arrived before valid_since.
  if (found == nullptr || !found->quote_received_at) return std::nullopt;
  if (found->valid_since && *found->quote_received_at < *found->valid_since) return std::nullopt;
  PriceQuote out = found->quote;
  // The returned quote always carries the symbol that was asked for.
  out.symbol = symbol;
  return out;
}

int confirm_sending(const Context& context, const Config& config, const AppState& state, bool yes,
                    const std::string& question) {
  // --yes skips every question. Off a terminal, the command refuses with kExitNotConfirmed even
  // when the policy would not ask.
  if (yes) return kExitOk;
  if (!context.stdin_terminal) {
    return report_failure(context, "not_confirmed",
                          "Not sent: confirmation needed; add --yes to send without a terminal",
                          kExitNotConfirmed);
  }
  // With no risk table the policy is live. The account counts as live when there is no current
  // account or it is not a paper account.
  const ConfirmPolicy policy = config.risk ? config.risk->confirm : ConfirmPolicy::live;
  const bool live = !state.currentAccount || !state.currentAccount->is_paper();
  if (!needs_confirmation(policy, live)) return kExitOk;
  // The question goes to standard error, so standard output holds only the report or the JSON.
  context.err << question << ' ';
  context.err.flush();
  std::string answer;
  // At end of input the answer stays empty, and confirms decides what that means.
  std::getline(context.in, answer);
  if (confirms(answer)) return kExitOk;
  return report_failure(context, "not_confirmed", "Not sent: not confirmed", kExitNotConfirmed);
}

int preview_or_submit(const Context& context, const Config& config, OrderSession& session,
                      const OrderPlan& plan, bool submit, bool yes) {
  const Preview preview = make_preview(config, session, plan.order);
  if (!submit) {
    if (context.json) {
      context.out << dump_line(preview_json(preview)) << '\n';
    } else {
      print_preview(context.out, preview);
    }
    context.out.flush();
    // A preview whose guard refuses exits with that refusal's code even though nothing was sent.
    return preview.guard ? kExitOk : exit_code_for(preview.guard.error().cause());
  }
  if (!preview.guard) {
    const Error& refusal = preview.guard.error();
    return report_failure(context, to_string(refusal.cause()), "Order refused: " + refusal.detail(),
                          exit_code_for(refusal.cause()));
  }
  // A nonzero result is the refusal's exit code; zero means go ahead.
  if (const int refused = confirm_sending(context, config, session.state(), yes, plan.question)) {
    return refused;
  }

  // The rejection window is counted from just before the send, so a slow acknowledgment shortens
  // the time left to wait.
  const auto sent_at = SteadyClock::now();
  auto ack = plan.send(session.handle());
  if (!ack) {
    // A lost answer gets its own exit code and message, since the order may have reached the
    // broker.
    if (ack.error().cause() == Error::Cause::unknown_outcome) {
      return report_failure(context, to_string(ack.error().cause()),
                            lost_answer_message(ack.error()), kExitUnknownOutcome);
    }
    return report_failure(context, "Order failed", ack.error());
  }
  // A rejection may still come: wait for the broker's word, at most the rejection window.
  OrderOutcomeWatch watch(plan.order.symbol, ack->order_id);
  (void)session.pump(sent_at + kRejectionWindow, [&](const BrokerEvent& event) {
    return watch.observe(event).verdict != OrderVerdict::pending;
  });
  const OrderOutcome& outcome = watch.outcome();
  if (outcome.verdict == OrderVerdict::rejected) {
    return report_failure(context, "rejected", "Order rejected: " + outcome.reason,
                          kExitRejected);
  }
  if (context.json) {
    OrderedJson out = preview_json(preview);
    out["confirmation"] = ack->text;
    // orderId is null when the acknowledgment carries no id.
    out["orderId"] = ack->order_id ? OrderedJson(*ack->order_id) : OrderedJson(nullptr);
    context.out << dump_line(out) << '\n';
  } else {
    fmt::print(context.out, "{}\n", printable_lines(ack->text));
    if (ack->order_id) fmt::print(context.out, "Order ID: {}\n", printable_text(*ack->order_id));
    if (outcome.status) fmt::print(context.out, "Status:   {}\n", printable_text(*outcome.status));
  }
  context.out.flush();
  return kExitOk;
}

}  // namespace halcyx::cli
