// Decoded push messages to broker events.
#include "debug.hpp"
#include "dxtrade/types.hpp"
#include "dxtrade/types_detail.hpp"
#include "overloaded.hpp"

namespace halcyx::dxtrade {

namespace {

// events is empty whenever this runs, so reserve covers exactly one PriceUpdate per quote. The
// quotes are moved out and left spent.
void add_quotes(std::vector<BrokerEvent>& events, std::vector<PriceQuote>& quotes) {
  events.reserve(quotes.size());
  for (PriceQuote& quote : quotes) events.emplace_back(event::PriceUpdate{std::move(quote)});
}

// Keeps the level order and each level's market-maker order; exchange codes are moved out of the
// wire levels.
std::vector<DepthLevel> depth_levels(std::vector<LadderLevelWire>& levels) {
  std::vector<DepthLevel> out;
  out.reserve(levels.size());
  for (LadderLevelWire& level : levels) {
    DepthLevel depth{level.price, level.size, {}};
    depth.marketMakers.reserve(level.marketMakerTOs.size());
    for (LadderExchangeWire& maker : level.marketMakerTOs) {
      depth.marketMakers.emplace_back(std::move(maker.exchangeCode), maker.size);
    }
    out.push_back(std::move(depth));
  }
  return out;
}

}  // namespace

// The id goes through value_to_string: numeric 42 becomes "42", a string id stays as is, and null
// becomes "".
Account into_normalized(DxTradeAccount account) {
  return Account{value_to_string(account.id), std::move(account.accountCode),
                 std::move(account.cashType), std::move(account.tradeAssetTypes),
                 std::move(account.currency), account.paperMoney};
}

// Takes the message by value so each branch can move its fields into events. Most kinds yield one
// event. Quote kinds yield one per quote, ShortLocateOrders one per request, Ladder one per ORDER
// book, and TimeAndSale one per print; Unknown yields none.
std::vector<BrokerEvent> into_broker_events(DxTradeMessage message) {
  std::vector<BrokerEvent> events;
  std::visit(
      Overloaded{
          [&](msg::Accounts& m) {
            event::Accounts accounts;
            // currentAccount is converted separately and stays unset when the server sent none.
            accounts.accounts.reserve(m.body.availableAccounts.size());
            for (DxTradeAccount& a : m.body.availableAccounts) {
              accounts.accounts.push_back(into_normalized(std::move(a)));
            }
            if (m.body.currentAccount) {
              accounts.current = into_normalized(std::move(*m.body.currentAccount));
            }
            events.emplace_back(std::move(accounts));
          },
          [&](msg::AccountSwitched& m) {
            events.emplace_back(event::AccountSwitched{std::move(m.accountId)});
          },
          [&](msg::AccountMetrics& m) {
            events.emplace_back(event::AccountMetrics{m.metrics, std::move(m.accountId)});
          },
          [&](msg::Orders& m) {
            events.emplace_back(event::Orders{std::move(m.accountId), std::move(m.orders)});
          },
          [&](msg::Positions& m) {
            events.emplace_back(event::Positions{std::move(m.accountId), std::move(m.positions)});
          },
          [&](msg::Instruments& m) {
            events.emplace_back(event::Instruments{std::move(m.instruments)});
          },
          [&](msg::Quotes& m) { add_quotes(events, m.quotes); },
          [&](msg::Trades& m) { add_quotes(events, m.quotes); },
          [&](msg::Summary& m) { add_quotes(events, m.quotes); },
          [&](msg::ShortLocateDestinations& m) {
            events.emplace_back(event::ShortLocateDestinations{std::move(m.destinations)});
          },
          [&](msg::ShortLocateUpdate& m) {
            events.emplace_back(event::ShortLocateUpdate{std::move(m.request)});
          },
          [&](msg::ShortLocateOrders& m) {
            // One ShortLocateUpdate per request, in order; an empty list yields no event.
            events.reserve(m.requests.size());
            for (ShortLocateRequest& r : m.requests) {
              events.emplace_back(event::ShortLocateUpdate{std::move(r)});
            }
          },
          [&](msg::DefaultRoutes& m) {
            events.emplace_back(event::DefaultRoutes{std::move(m.routes)});
          },
          [&](msg::UserSettings& m) {
            events.emplace_back(event::UserSettings{std::move(m.settings)});
          },
          [&](msg::Ladder& m) {
            // A message with one ORDER book and one book of another filter yields a single
            // DepthUpdate.
            for (LadderBookWire& book : m.books) {
              // Only the per-order book is shown; other model filters are other views.
              if (book.orderBookSymbol.modelFilter != "ORDER") continue;
              events.emplace_back(event::DepthUpdate{std::move(book.orderBookSymbol.symbol),
                                                     depth_levels(book.bids),
                                                     depth_levels(book.asks)});
            }
          },
          [&](msg::TimeAndSale& m) {
            for (const TimeAndSaleSymbolWire& symbol : m.symbols) {
              for (const TimeAndSaleEntryWire& entry : symbol.list) {
                // The symbol is copied, not moved, because it is shared by every print of that
                // symbol. A missing exchange code becomes "".
                events.emplace_back(event::TimeAndSale{symbol.symbol,
                                                       entry.exchangeCode.value_or(""), entry.time,
                                                       entry.price, entry.size});
              }
            }
          },
          [&](msg::OrderRejected& m) {
            events.emplace_back(
                event::OrderRejection{std::move(m.code), std::move(m.symbol), std::move(m.reason)});
          },
          [&](msg::Unknown& m) {
            // The body is dumped only when debugging is on and is cut to 200 characters. No event
            // results either way.
            if (!debug_enabled()) return;
            const std::string body = json::dump_compact(m.body);
            debug_line("[ws] Unhandled message type={} body={}", m.type,
                       detail::first_chars(body, 200));
          },
      },
      message);
  // Empty for Unknown and for messages whose lists were empty.
  return events;
}

}  // namespace halcyx::dxtrade
