// What the trading screen's controller and the program that runs it exchange: the session as
// the controller reads it, the requests the controller asks the session for, and their results.
// The controller is pure (keys and results in, requests and a rendered grid out); the runner
// owns the terminal, the live session and the clock.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "config.hpp"
#include "error.hpp"
#include "market/market_data.hpp"
#include "orders/order_request.hpp"
#include "state.hpp"
#include "types.hpp"

namespace halcyx::tui {

// The session as the controller sees it for one step; the pointers stay valid for that step.
struct SessionView {
  const AppState* state = nullptr;
  const MarketDataStore* market = nullptr;
  std::string broker;  // "dxtrade" or "ibkr"
  GuardClock::time_point now;
  // The local time zone's offset from UTC at `now` (the runner reads the zone; the controller
  // reads no clock and no zone): the clock and the times the screen shows are local.
  std::chrono::seconds utc_offset{0};
  // When the newest event of any kind arrived; absent before the first one.
  std::optional<GuardClock::time_point> last_event;
  // Order rejections that arrived since the previous step, oldest first: DXtrade's
  // OrderRejection events, and those the runner learns of otherwise (an IB order going Inactive).
  std::vector<event::OrderRejection> rejections;
};

// Requests the controller makes; the runner carries them out off the screen's thread and
// reports each one back as a RequestResult with the same id.
namespace request {
struct SubmitOrder {
  OrderRequest order;  // already checked by the pre-trade guard and confirmed
};
struct CancelOrder {
  std::string account;
  std::string order_id;  // the orderId the Orders panel shows
};
// The whole position through the broker's close operation where it has one (DXtrade), else an
// opposite MARKET order: the runner decides from the broker.
struct ClosePosition {
  std::string account;
  std::string symbol;
  bool half = false;
};
struct WatchSymbol {  // subscribe quotes
  std::string symbol;
};
struct UnwatchSymbol {  // unsubscribe quotes
  std::string symbol;
};
struct SelectSymbol {  // the symbol whose book and prints are shown (depth and prints follow)
  std::string symbol;
};
struct SwitchAccount {
  std::string account;
};
struct SearchSymbols {
  std::string text;
};
struct Quit {};
}  // namespace request

using Request =
    std::variant<request::SubmitOrder, request::CancelOrder, request::ClosePosition,
                 request::WatchSymbol, request::UnwatchSymbol, request::SelectSymbol,
                 request::SwitchAccount, request::SearchSymbols, request::Quit>;

struct IssuedRequest {
  std::uint64_t id = 0;
  Request request;
};

// How a request ended: the broker's confirmation text (and order id), the search's
// suggestions, or the error.
struct RequestResult {
  std::uint64_t id = 0;
  std::optional<OrderAck> ack;
  std::vector<SymbolSuggest> suggestions;
  std::optional<Error> error;
};

}  // namespace halcyx::tui
