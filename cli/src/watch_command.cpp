/*
 * Streams one broker feed to the context's output as JSON lines until an event count, a time
 * limit, an interrupt or a failure ends it. run_watch validates the stream and its symbols,
 * connects, starts the event producer, subscribes the market feeds, writes a snapshot for the
 * account streams and then polls the event channel. Each event passes through handle_event, which
 * updates the market store and the app state and hands lines to LineWriter. LineWriter stamps each
 * line, drops repeats and counts lines toward --count. After the loop, run_watch unsubscribes,
 * flushes and stops the producer, in that order.
 */
#include "watch_command.hpp"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>
#include <fmt/format.h>
#include <fmt/ostream.h>
#include <fmt/ranges.h>

#include "market/market_data.hpp"
#include "record_json.hpp"
#include "signals.hpp"
#include "state.hpp"
#include "types.hpp"

namespace halcyx::cli {
namespace {

enum class Stream { quotes, depth, trades, orders, positions, account };

// Filled by CLI11 during parsing and read once by run_watch; count and seconds stay 0 when their
// options are not given.
struct WatchOptions {
  std::string stream;
  std::vector<std::string> symbols;
  std::int64_t count = 0;  // 0: no limit (--count takes only positive numbers)
  double seconds = 0.0;    // 0: no limit
};

// Maps the names the option check accepts to the enum; any other name gives nullopt, which
// run_watch reports as a usage error.
std::optional<Stream> stream_named(const std::string& name) {
  if (name == "quotes") return Stream::quotes;
  if (name == "depth") return Stream::depth;
  if (name == "trades") return Stream::trades;
  if (name == "orders") return Stream::orders;
  if (name == "positions") return Stream::positions;
  if (name == "account") return Stream::account;
  return std::nullopt;
}

// What the symbols of a stream must be; empty when they fit.
std::string symbols_problem(Stream stream, const std::vector<std::string>& symbols) {
  // E.g. depth with AAPL and MSFT gets the message, quotes passes with one or more symbols, and
  // orders with one symbol is refused.
  switch (stream) {
    case Stream::quotes:
      return symbols.empty() ? "watch quotes needs at least one SYMBOL" : "";
    case Stream::depth:
    case Stream::trades:
      return symbols.size() == 1 ? "" : "watch depth and watch trades take exactly one SYMBOL";
    case Stream::orders:
    case Stream::positions:
    case Stream::account:
      return symbols.empty() ? "" : "watch orders, positions and account take no SYMBOL";
  }
  // Reached only for a value outside the enum.
  return "";
}

std::int64_t now_epoch_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The exit status for a link that went down: its reason is the last failed attempt's display
// text, and only a refused login says so in its words.
int link_down_exit(const std::string& reason) {
  // E.g. a reason starting with "login failed" exits with kExitAuth; any other text, such as a
  // timeout, exits with kExitTransport.
  return reason.starts_with("login failed") ? kExitAuth : kExitTransport;
}

OrderedJson optional_text(const std::optional<std::string>& text) {
  return text ? OrderedJson(*text) : OrderedJson(nullptr);
}

OrderedJson levels_to_json(const std::vector<DepthLevel>& levels) {
  OrderedJson out = OrderedJson::array();
  for (const DepthLevel& level : levels) {
    OrderedJson makers = OrderedJson::array();
    // Each market maker becomes an object holding its name and size, in the level's order.
    for (const auto& [name, size] : level.marketMakers) {
      OrderedJson maker = OrderedJson::object();
      maker["name"] = name;
      maker["size"] = size;
      makers.push_back(std::move(maker));
    }
    OrderedJson row = OrderedJson::object();
    // The price goes through number_or_null; the size is written as it is.
    row["price"] = number_or_null(level.price);
    row["size"] = level.size;
    row["marketMakers"] = std::move(makers);
    out.push_back(std::move(row));
  }
  return out;
}

OrderedJson print_to_json(const event::TimeAndSale& print) {
  OrderedJson out = OrderedJson::object();
  out["symbol"] = print.symbol;
  // An empty exchange and a time of 0 or less are both written as null.
  out["exchange"] = print.exchange.empty() ? OrderedJson(nullptr) : OrderedJson(print.exchange);
  out["time"] = print.time > 0 ? OrderedJson(epoch_ms_to_iso_ms(print.time)) : OrderedJson(nullptr);
  out["price"] = number_or_null(print.price);
  out["size"] = print.size;
  return out;
}

// Writes the stream's lines and counts the events among them.
class LineWriter {
 public:
  // A nullopt limit means no --count was given, so done() never becomes true.
  LineWriter(std::ostream& out, std::optional<std::int64_t> limit) : out_(out), limit_(limit) {}

  // Writes {"event": name, "time": now, ...payload members}; counts it unless it is a link.
  // An event whose payload is the one last written under the same name and `subject` is left out
  // (a gateway sends a quote's price and size as separate updates, a P&L tick may leave the
  // metrics as they were).
  void write(std::string_view name, OrderedJson payload, const std::string& subject = "") {
    // Link events skip both the repeat check and the count, so they are never dropped and never
    // end a --count stream.
    if (name != "link") {
      std::string text = dump_line(payload);
      // The key is the name plus the subject. Quotes pass their symbol, so "quote\nAAPL" and
      // "quote\nMSFT" keep separate last payloads and alternating symbols are not dropped. Depth,
      // trade and account lines pass no subject, so two equal trade prints in a row yield a single
      // line.
      std::string& last = last_written_[std::string(name) + '\n' + subject];
      // The payload is compared before the time is added, so the line's own timestamp never makes
      // a repeat look new.
      if (text == last) return;
      last = std::move(text);
    }
    OrderedJson line = OrderedJson::object();
    line["event"] = name;
    line["time"] = epoch_ms_to_iso_ms(now_epoch_ms());
    // The payload's members follow event and time in the output line.
    for (auto& [key, value] : payload.items()) line[key] = std::move(value);
    // One whole line per write, flushed at once: a reader piping the stream sees every event
    // when it happens, and an interrupt never leaves half a line.
    out_ << dump_line(line) << '\n';
    out_.flush();
    // Counted only after the line is out, so --count 10 ends right after the tenth line that is
    // written.
    if (name != "link") ++events_;
  }
  [[nodiscard]] bool done() const { return limit_ && events_ >= *limit_; }

 private:
  std::ostream& out_;
  std::optional<std::int64_t> limit_;
  std::int64_t events_ = 0;
  // The last payload text for each name and subject, used by the repeat check.
  std::map<std::string, std::string> last_written_;
};

OrderedJson account_member(const AppState& state) {
  // The current account id, or null when there is none.
  return optional_text(state.current_account_id());
}

void write_orders(LineWriter& writer, const AppState& state) {
  OrderedJson orders = OrderedJson::array();
  for (const Order& order : state.orders) orders.push_back(order_to_json(order));
  OrderedJson payload = OrderedJson::object();
  payload["account"] = account_member(state);
  payload["orders"] = std::move(orders);
  writer.write("orders", std::move(payload));
}

void write_positions(LineWriter& writer, const AppState& state) {
  OrderedJson positions = OrderedJson::array();
  for (const Position& position : state.positions) positions.push_back(position_to_json(position));
  OrderedJson payload = OrderedJson::object();
  payload["account"] = account_member(state);
  payload["positions"] = std::move(positions);
  writer.write("positions", std::move(payload));
}

void write_account(LineWriter& writer, const AppState& state) {
  OrderedJson payload = OrderedJson::object();
  payload["account"] = account_member(state);
  // Metrics are null while they are unknown.
  payload["metrics"] = state.metrics ? metrics_to_json(*state.metrics) : OrderedJson(nullptr);
  writer.write("account", std::move(payload));
}

// The account streams' first line: the state as connect left it.
void write_snapshot(Stream stream, LineWriter& writer, const AppState& state) {
  // The snapshot counts as an event, so with --count 1, watch orders ends after this line. The
  // account stream waits until metrics exist, while orders and positions print even when empty.
  if (stream == Stream::orders) write_orders(writer, state);
  if (stream == Stream::positions) write_positions(writer, state);
  if (stream == Stream::account && state.metrics) write_account(writer, state);
}

Status subscribe(Stream stream, BrokerHandle& handle, const std::vector<std::string>& symbols) {
  switch (stream) {
    case Stream::quotes:
      // The account streams subscribe to nothing and get a default-constructed Status.
      return handle.subscribe_quotes(symbols);
    case Stream::depth:
      return handle.subscribe_depth(symbols, {});
    case Stream::trades:
      return handle.subscribe_timeandsale(symbols, {});
    default:
      return {};
  }
}

// Best effort at the end: the link may be gone already.
void unsubscribe(Stream stream, BrokerHandle& handle, const std::vector<std::string>& symbols) {
  // Depth and trades drop their symbols through the subscribe call, with the symbols moved to the
  // second argument; every result is ignored.
  switch (stream) {
    case Stream::quotes:
      (void)handle.unsubscribe_quotes(symbols);
      break;
    case Stream::depth:
      (void)handle.subscribe_depth({}, symbols);
      break;
    case Stream::trades:
      (void)handle.subscribe_timeandsale({}, symbols);
      break;
    default:
      break;
  }
}

std::string status_line(const std::string& stream, const std::vector<std::string>& symbols) {
  // Names the stream and, when given, its symbols, as in "Streaming quotes for AAPL, MSFT… Ctrl-C
  // to stop".
  if (symbols.empty()) return fmt::format("Streaming {}… Ctrl-C to stop\n", stream);
  return fmt::format("Streaming {} for {}… Ctrl-C to stop\n", stream, fmt::join(symbols, ", "));
}

// Why the loop ended: normally (exit 0) or with a failure already reported.
struct Outcome {
  // Holds the status that run_watch returns; for a failure, the failure has already been reported.
  int exit = kExitOk;
};

// Applies one event and writes the line it makes for the stream, if any. A link that goes down
// ends the stream with its cause's status.
std::optional<Outcome> handle_event(Stream stream, const std::vector<std::string>& symbols,
                                    BrokerEvent event, AppState& state, MarketDataStore& market,
                                    LineWriter& writer, const Context& context) {
  const auto watched = [&](const std::string& symbol) {
    return std::ranges::find(symbols, symbol) != symbols.end();
  };
  // The market store sees every event first, so the quote and book written below already include
  // this update.
  market.apply(event, MarketClock::now());
  if (const auto* link = std::get_if<event::LinkState>(&event)) {
    // An up link is stamped with the current time; any other status uses the time the link went
    // stale, or now when that is unknown.
    const std::int64_t since = link->status == event::LinkStatus::up
                                   ? now_epoch_ms()
                                   : link->staleSinceMs.value_or(now_epoch_ms());
    OrderedJson payload = OrderedJson::object();
    payload["link"] = link_to_json(*link, since);
    writer.write("link", std::move(payload));
    // A down link ends the stream once its line is written; every other status is applied to the
    // state and streaming goes on.
    if (link->status == event::LinkStatus::down) {
      const int exit = link_down_exit(link->reason);
      return Outcome{report_failure(context, exit == kExitAuth ? "auth" : "disconnected",
                                    "Link down: " + link->reason, exit)};
    }
    state.apply(std::move(event));
    return std::nullopt;
  }
  if (const auto* update = std::get_if<event::PriceUpdate>(&event);
      update && stream == Stream::quotes && watched(update->quote.symbol)) {
    // Writes the store's held quote rather than the raw update, with the symbol as subject, so a
    // price-only or a size-only update yields the full quote and an unchanged quote is dropped.
    if (const SymbolMarket* held = market.find(update->quote.symbol)) {
      OrderedJson payload = OrderedJson::object();
      payload["quote"] = quote_to_json(held->quote);
      writer.write("quote", std::move(payload), update->quote.symbol);
    }
  } else if (const auto* depth = std::get_if<event::DepthUpdate>(&event);
             depth && stream == Stream::depth && watched(depth->symbol)) {
    // The whole held book is written, not just the changed levels.
    if (const SymbolMarket* held = market.find(depth->symbol)) {
      OrderedJson payload = OrderedJson::object();
      payload["symbol"] = depth->symbol;
      payload["bids"] = levels_to_json(held->book.bids);
      payload["asks"] = levels_to_json(held->book.asks);
      writer.write("depth", std::move(payload));
    }
  } else if (const auto* print = std::get_if<event::TimeAndSale>(&event);
             print && stream == Stream::trades && watched(print->symbol)) {
    OrderedJson payload = OrderedJson::object();
    payload["print"] = print_to_json(*print);
    // Each trade print is written as it arrived, not through the store.
    writer.write("trade", std::move(payload));
  }
  // The account streams show the state after the event, for the current account only.
  std::optional<std::string> account;
  std::optional<Stream> feeds;
  // Only these three event kinds set account and feeds; every other event leaves both unset.
  if (const auto* orders = std::get_if<event::Orders>(&event)) {
    account = orders->accountId;
    feeds = Stream::orders;
  } else if (const auto* positions = std::get_if<event::Positions>(&event)) {
    account = positions->accountId;
    feeds = Stream::positions;
  } else if (const auto* metrics = std::get_if<event::AccountMetrics>(&event)) {
    account = metrics->accountId;
    feeds = Stream::account;
  }
  // The state is updated before the check, so the lists written below already include this event.
  state.apply(std::move(event));
  // An unset feeds always differs from the stream, so *account is read only when one of the three
  // branches above has set it.
  if (feeds != stream || !state.is_current_account(*account)) return std::nullopt;
  if (stream == Stream::orders) write_orders(writer, state);
  if (stream == Stream::positions) write_positions(writer, state);
  if (stream == Stream::account) write_account(writer, state);
  return std::nullopt;
}

int run_watch(Context& context, const WatchOptions& options) {
  // From here SIGINT and SIGTERM end the stream cleanly instead of the process.
  const InterruptFlag& interrupt = InterruptFlag::take_over();
  const std::optional<Stream> stream = stream_named(options.stream);
  if (!stream) {
    return report_failure(context, "usage", "Unknown stream " + options.stream, kExitUsage);
  }
  if (const std::string problem = symbols_problem(*stream, options.symbols); !problem.empty()) {
    return report_failure(context, "usage", problem, kExitUsage);
  }
  auto config = load_config(context);
  if (!config) return config.error();
  auto session = connect_session(context, *config);
  if (!session) return session.error();
  // An interrupt that came while connecting ends the command with status 0 before any streaming
  // starts.
  if (interrupt.raised()) return kExitOk;
  auto events =
      std::move(*session->streamer).start_with(StreamOptions{.reconnect = true, .backoff = {}});
  if (!events) return report_failure(context, "Stream failed", events.error());
  BrokerHandle& handle = *session->handle;
  if (auto subscribed = subscribe(*stream, handle, options.symbols); !subscribed) {
    // The producer is stopped and joined before returning, as at the normal end.
    events->producer.stop_and_join();
    return report_failure(context, "Subscription failed", subscribed.error());
  }
  // The hint goes only to an interactive error stream and never in JSON mode, so the output stream
  // carries nothing but JSON lines.
  if (context.stderr_terminal && !context.json) {
    context.err << status_line(options.stream, options.symbols);
    context.err.flush();
  }

  // --for counts from here: the connection's own time (seconds on DXtrade) is not streaming.
  using Clock = std::chrono::steady_clock;
  std::optional<Clock::time_point> deadline;
  if (options.seconds > 0.0) {
    // Fractional seconds keep their precision: --for 1.5 sets the deadline 1500 ms from now.
    deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                  std::chrono::duration<double>(options.seconds));
  }
  AppState& state = session->state;
  MarketDataStore market;
  LineWriter writer(context.out, options.count > 0 ? std::optional(options.count) : std::nullopt);
  // The snapshot is written before the first event is received.
  write_snapshot(*stream, writer, state);
  Outcome outcome;
  while (!writer.done() && !interrupt.raised()) {
    // Each wait lasts at most 100 ms, so the interrupt flag is checked at least that often.
    auto wait = std::chrono::milliseconds(100);
    if (deadline) {
      // Rounded up, so 0.4 ms left waits 1 ms instead of counting as zero; at zero or less the
      // loop ends with status 0.
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now());
      if (left <= std::chrono::milliseconds(0)) break;
      wait = std::min(wait, left);
    }
    auto event = events->events.recv_timeout(wait);
    if (!event) {
      // A timeout just loops back to recheck the flag, the limit and the deadline; only a
      // disconnected channel counts as a failure.
      if (event.error() != RecvError::Disconnected) continue;
      outcome.exit = report_failure(context, "disconnected", "The stream ended", kExitTransport);
      break;
    }
    // A returned Outcome means the link went down and the failure has been reported.
    if (auto end = handle_event(*stream, options.symbols, std::move(*event), state, market, writer,
                                context)) {
      outcome = *end;
      break;
    }
  }
  // Unsubscribes while the producer still runs, then flushes, then stops and joins the producer.
  unsubscribe(*stream, handle, options.symbols);
  context.out.flush();
  events->producer.stop_and_join();
  return outcome.exit;
}

}  // namespace

CommandSpec watch_command() {
  auto options = std::make_shared<WatchOptions>();
  return CommandSpec{
      .name = "watch",
      .description =
          "Stream quotes, depth, trades, orders, positions or account metrics as "
          "JSON lines",
      .examples =
          "  halcyx-cli watch quotes AAPL MSFT --count 10\n"
          "  halcyx-cli watch orders --for 60\n"
          "  halcyx-cli watch depth AAPL | jq .bids[0]\n",
      .add_options =
          [options](CLI::App& app) {
            // CLI11 rejects names outside the six before run_watch is reached.
            app.add_option("stream", options->stream,
                           "quotes, depth, trades, orders, positions or account")
                ->required()
                ->check(
                    CLI::IsMember({"quotes", "depth", "trades", "orders", "positions", "account"}));
            app.add_option("symbols", options->symbols, "The symbols (quotes, depth, trades)");
            // PositiveNumber rejects 0 and negatives, which is why a count of 0 can stand for no
            // limit.
            app.add_option("--count", options->count, "End after N events (link events aside)")
                ->type_name("N")
                ->check(CLI::PositiveNumber);
            app.add_option("--for", options->seconds, "End after SECONDS")
                ->type_name("SECONDS")
                ->check(CLI::PositiveNumber);
          },
      .run = [options](Context& context) { return run_watch(context, *options); },
  };
}

}  // namespace halcyx::cli
