#include "quote_command.hpp"

#include <algorithm>
#include <cmath>
#include <map>
#include <memory>
#include <ostream>
#include <set>
#include <variant>

#include <CLI/CLI.hpp>
#include <fmt/format.h>
#include <fmt/ostream.h>

#include "market/market_data.hpp"
#include "orders/order_text.hpp"
#include "printable.hpp"
#include "record_json.hpp"

namespace halcyx::cli {
namespace {

constexpr std::chrono::milliseconds kQuoteWait{5'000};
// After every symbol has a first price: how long the rest of a quote may take to follow.
constexpr std::chrono::milliseconds kQuoteSettle{250};

bool has_price(const PriceQuote& quote) {
  return quote.bid.has_value() || quote.ask.has_value() || quote.last.has_value();
}

// Rounded to a millionth first: a broker's 418.40000000000003 shows as 418.40.
std::string price_cell(const std::optional<double>& price) {
  return price ? format_price(std::round(*price * 1e6) / 1e6) : std::string();
}

// "SYMBOL  BID  ASK  LAST  VOLUME  TIME", one line per quote; times as ISO 8601 UTC.
void print_quote_table(const std::vector<PriceQuote>& quotes, std::ostream& out) {
  static constexpr std::string_view kLine = "{:<10} {:>10} {:>10} {:>10} {:>12}  {}";
  // Cells padded to their columns; no spaces left at the line's end.
  const auto row = [&out](const auto&... cells) {
    std::string line = fmt::format(fmt::runtime(kLine), cells...);
    line.erase(line.find_last_not_of(' ') + 1);
    out << line << '\n';
  };
  row("SYMBOL", "BID", "ASK", "LAST", "VOLUME", "TIME");
  out << std::string(82, '-') << '\n';
  for (const PriceQuote& quote : quotes) {
    row(printable_text(quote.symbol), price_cell(quote.bid), price_cell(quote.ask),
        price_cell(quote.last), quote.volume ? std::to_string(*quote.volume) : std::string(),
        quote.time ? epoch_ms_to_iso_ms(*quote.time) : std::string());
  }
}

// A symbol without a quote: a text line, or with --json the line
// {"warning": {"kind": "no_quote", "symbol": ..., "message": ...}}.
void warn_no_quote(const Context& context, const std::string& symbol, const std::string& why) {
  const std::string message = fmt::format("No quote for {}: {}", symbol, why);
  if (context.json) {
    OrderedJson warning = OrderedJson::object();
    warning["kind"] = "no_quote";
    warning["symbol"] = symbol;
    warning["message"] = message;
    OrderedJson line = OrderedJson::object();
    line["warning"] = std::move(warning);
    context.err << dump_line(line) << '\n';
  } else {
    context.err << printable_lines(message) << '\n';
  }
  context.err.flush();
}

// A refusal that concerns the whole connection ends the command; others concern one symbol.
bool ends_the_command(const Error& error) {
  switch (error.cause()) {
    case Error::Cause::transport:
    case Error::Cause::disconnected:
    case Error::Cause::auth:
      return true;
    default:
      return false;
  }
}

}  // namespace

int run_quote(Context& context, const std::vector<std::string>& symbols,
              std::chrono::milliseconds wait) {
  auto config = load_config(context);
  if (!config) return config.error();
  auto session = connect_session(context, *config);
  if (!session) return session.error();
  if (!session->streamer) {
    return report_failure(context, "Quote failed", Error::websocket("stream already started"));
  }
  auto started = std::move(*session->streamer).start();
  session->streamer.reset();
  if (!started) return report_failure(context, "Failed to start the stream", started.error());
  EventStream stream = std::move(*started);

  // Each symbol on its own, so that one the broker refuses leaves the others quoted.
  std::vector<std::string> subscribed;
  std::map<std::string, std::string> refused;
  for (const std::string& symbol : symbols) {
    if (std::ranges::find(subscribed, symbol) != subscribed.end() || refused.contains(symbol)) {
      continue;
    }
    if (auto done = session->handle->subscribe_quotes({symbol}); !done) {
      if (ends_the_command(done.error())) {
        return report_failure(context, "Quote failed", done.error());
      }
      refused.emplace(symbol, done.error().display());
      continue;
    }
    subscribed.push_back(symbol);
  }

  MarketDataStore store;
  const auto quote_of = [&](const std::string& symbol) -> const PriceQuote* {
    const SymbolMarket* market = store.find(symbol);
    return market != nullptr ? &market->quote : nullptr;
  };
  // Merges the stream's quotes until every subscribed symbol passes `done` or `until` passes.
  // False when the connection closed.
  const auto merge_until = [&](auto done, std::chrono::steady_clock::time_point until) {
    while (!std::ranges::all_of(subscribed, done)) {
      const auto left =
          std::chrono::ceil<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left <= std::chrono::milliseconds::zero()) return true;
      auto event = stream.events.recv_timeout(left);
      if (!event) return event.error() != RecvError::Disconnected;
      if (std::holds_alternative<event::PriceUpdate>(*event)) {
        store.apply(std::move(*event), MarketClock::now());
      }
    }
    return true;
  };
  const auto deadline = std::chrono::steady_clock::now() + wait;
  const bool open = merge_until(
      [&](const std::string& symbol) {
        const PriceQuote* quote = quote_of(symbol);
        return quote != nullptr && has_price(*quote);
      },
      deadline);
  if (!open) {
    return report_failure(context, "Quote failed",
                          Error::websocket("the connection closed before the quotes came")
                              .with_cause(Error::Cause::disconnected));
  }
  // A broker sends a quote's values one by one: give the rest a moment to follow the first
  // (every symbol has a price by now, so a connection lost meanwhile costs nothing shown).
  (void)merge_until(
      [&](const std::string& symbol) {
        const PriceQuote* quote = quote_of(symbol);
        return quote != nullptr && quote->bid && quote->ask && quote->last;
      },
      std::min(deadline, std::chrono::steady_clock::now() + kQuoteSettle));
  if (!subscribed.empty()) (void)session->handle->unsubscribe_quotes(subscribed);

  std::vector<PriceQuote> quotes;
  std::set<std::string> noted;  // a symbol given twice is noted once
  for (const std::string& symbol : symbols) {
    const SymbolMarket* market = store.find(symbol);
    PriceQuote quote = market != nullptr ? market->quote : PriceQuote{};
    quote.symbol = symbol;
    if (!has_price(quote) && noted.insert(symbol).second) {
      const auto reason = refused.find(symbol);
      warn_no_quote(context, symbol,
                    reason != refused.end()
                        ? reason->second
                        : fmt::format("nothing arrived within {} s", wait.count() / 1000.0));
    }
    quotes.push_back(std::move(quote));
  }
  if (context.json) {
    OrderedJson array = OrderedJson::array();
    for (const PriceQuote& quote : quotes) array.push_back(quote_to_json(quote));
    context.out << dump_line(array) << '\n';
  } else {
    print_quote_table(quotes, context.out);
  }
  context.out.flush();
  return kExitOk;
}

CommandSpec quote_command() {
  auto symbols = std::make_shared<std::vector<std::string>>();
  return CommandSpec{
      .name = "quote",
      .description = "Show the latest bid, ask and last price of one or more symbols",
      .examples =
          "  halcyx-cli quote AAPL\n"
          "  halcyx-cli quote AAPL MSFT --json\n"
          "  halcyx-cli --json quote SPY | jq '.[0].bid'\n",
      .add_options =
          [symbols](CLI::App& app) {
            app.add_option("symbols", *symbols, "Symbols to quote")
                ->required()
                ->type_name("SYMBOL");
          },
      .run = [symbols](Context& context) { return run_quote(context, *symbols, kQuoteWait); },
  };
}

}  // namespace halcyx::cli
