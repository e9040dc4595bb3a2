// A fixed session for the screen's tests: a paper or live account with a position and an
// order, link up, and fresh quotes at a fixed moment.
#pragma once

#include <chrono>
#include <string>

#include "market/market_data.hpp"
#include "screen_api.hpp"
#include "state.hpp"

namespace halcyx::tui::testing {

using namespace std::chrono_literals;

// 2026-12-13 14:05:00 UTC.
inline const GuardClock::time_point kNow = GuardClock::time_point{} + 20'800 * 24h + 14h + 5min;

// Owns the two stores that view() points into by raw pointer, so the fixture must outlive every
// call made with one of its views. Reassigning it in place keeps those addresses.
struct ScreenFixture {
  AppState state;
  MarketDataStore market;

  // The tests pass paper=false to get a live account.
  explicit ScreenFixture(bool paper = true) {
    Account account{.id = "U123", .accountCode = "Main", .paperMoney = paper};
    state.apply(event::Accounts{{account}, account});
    // One position of 10 AAPL at a cost basis of 180, which the screen tests value and close.
    state.apply(event::Positions{
        "U123",
        {Position{.accountId = "U123", .quantity = 10.0, .costBasis = 180.0, .symbol = "AAPL"}}});
    // One working MSFT buy order, 880001, which the cancel tests count along with orders they add.
    state.apply(event::Orders{"U123",
                              {Order{.account = "U123",
                                     .orderId = "880001",
                                     .type = "LIMIT",
                                     .instrument = "MSFT",
                                     .status = "WORKING",
                                     .side = "BUY",
                                     .quantity = 5.0,
                                     .limitPrice = 400.5,
                                     .filledQuantity = 0.0}}});
    state.apply(event::AccountMetrics{AccountMetrics{.availableFunds = 50000.0,
                                                     .openPl = 105.5,
                                                     .equity = 100000.0,
                                                     .initialMargin = 1200.0,
                                                     .cashWithoutLoan = 48000.0},
                                      "U123"});
    // A default LinkState is shown as the link being up; tests that need it down set a
    // reconnecting status directly.
    state.apply(event::LinkState{});
    // The AAPL quote is one second older than kNow, so it is fresh at kNow; the screen tests
    // refuse orders when it is 31 s old.
    quote("AAPL", 190.50, 190.55, 190.52, kNow - 1s);
  }

  // A quote for `symbol` received at `at`, prevClose 189.00, volume 1200.
  void quote(const std::string& symbol, double bid, double ask, double last,
             GuardClock::time_point at) {
    // Every quote has prevClose 189.00, so a last of 190.52 shows a change of +1.52.
    market.apply(event::PriceUpdate{PriceQuote{.bid = bid,
                                               .ask = ask,
                                               .last = last,
                                               .volume = 1200,
                                               .symbol = symbol,
                                               .prevClose = 189.0}},
                 at);
  }

  // The session as the screen sees it at now, with the last event one second earlier; state and
  // market are borrowed, not copied.
  [[nodiscard]] SessionView view(GuardClock::time_point now = kNow) const {
    SessionView v;
    v.state = &state;
    v.market = &market;
    v.broker = "dxtrade";
    v.now = now;
    v.last_event = now - 1s;
    return v;
  }
};

}  // namespace halcyx::tui::testing
