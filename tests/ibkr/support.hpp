// Helpers of the connector tests: scripted records for the fake gateway and event waits.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <tws/client.hpp>
#include <tws/messages.hpp>
#include <unistd.h>

#include "broker.hpp"
#include "debug.hpp"
#include "fake_gateway.hpp"
#include "ibkr/ibkr.hpp"
#include "ibkr/types.hpp"

namespace halcyx::ibkr::testing {

using namespace std::chrono_literals;

// Position size is passed as text, as the TWS record stores it; the contract is a stock contract
// with the given id.
inline tws::Position make_position(std::string account, std::int64_t con_id, std::string symbol,
                                   std::string size, double avg_cost) {
  tws::Position p;
  p.account = std::move(account);
  p.contract = tws::stock_contract(symbol);
  p.contract.conId = con_id;
  p.position = std::move(size);
  p.avgCost = avg_cost;
  return p;
}

// permId is 700000 + id, the same rule make_open_order uses, so a status and an open order built
// for one id agree: id 2 gives 700002. The default remaining of 10 matches the open order's total
// quantity of 10.
inline tws::OrderStatus make_status(std::int64_t id, std::string status, std::string filled = "0",
                                    std::string remaining = "10") {
  tws::OrderStatus st;
  st.orderId = id;
  st.status = std::move(status);
  st.filled = std::move(filled);
  st.remaining = std::move(remaining);
  st.permId = 700000 + id;
  return st;
}

// Only id, symbol, status and account vary; every order is a BUY of 10 at a limit of 99.5, DAY.
inline tws::OpenOrder make_open_order(std::int64_t id, std::string symbol, std::string status,
                                      std::string account = "DU1234567") {
  tws::OpenOrder o;
  o.contract = tws::stock_contract(symbol);
  o.order.orderId = id;
  o.order.permId = 700000 + id;
  o.order.action = "BUY";
  o.order.totalQuantity = "10";
  o.order.orderType = "LMT";
  o.order.lmtPrice = 99.5;
  o.order.tif = "DAY";
  o.order.account = std::move(account);
  o.state.status = std::move(status);
  return o;
}

// Currency defaults to USD; paper_script passes BASE to give a second row for the same tag.
inline tws::AccountSummaryItem item(std::string account, std::string tag, std::string value,
                                    std::string currency = "USD") {
  return tws::AccountSummaryItem{0, std::move(account), std::move(tag), std::move(value),
                                 std::move(currency)};
}

// A paper login with two accounts, positions, working orders and a summary.
inline tws::fake::GatewayScript paper_script() {
  // Each call builds a fresh script, so a test may change its copy without affecting others.
  tws::fake::GatewayScript s;
  s.accounts = {"DU1234567", "DU7654321"};
  s.next_valid_id = 1;
  // The TSLA row has size 0, which is_flat treats as flat, and the NVDA row is short with -20; the
  // MSFT row is the only one of the second account.
  s.positions = {make_position("DU1234567", 265598, "AAPL", "100", 150.5),
                 make_position("DU7654321", 272093, "MSFT", "50", 300.0),
                 make_position("DU1234567", 76792991, "TSLA", "0", 200.0),
                 make_position("DU1234567", 4815747, "NVDA", "-20", 450.25)};
  // Most rows belong to the first account, and the second account has only AvailableFunds.
  // UnrealizedPnL appears twice for one account, once in BASE and once in USD, and AccountType
  // carries text rather than a number.
  s.summary = {item("DU1234567", "NetLiquidation", "100000.50"),
               item("DU1234567", "EquityWithLoanValue", "99000"),
               item("DU1234567", "AvailableFunds", "50000.25"),
               item("DU7654321", "AvailableFunds", "1"),
               item("DU1234567", "TotalCashValue", "25000"),
               item("DU1234567", "InitMarginReq", "12000"),
               item("DU1234567", "AccountType", "INDIVIDUAL"),
               item("DU1234567", "UnrealizedPnL", "10", "BASE"),
               item("DU1234567", "UnrealizedPnL", "125.75", "USD")};
  // Each entry pairs an open order with an optional status record: order 1 has both, order 2 has
  // only the open order.
  s.open_orders = {{make_open_order(1, "AAPL", "Submitted"), make_status(1, "Submitted")},
                   {make_open_order(2, "MSFT", "PreSubmitted"), std::nullopt}};
  return s;
}

inline ConnectSettings settings_for(const tws::fake::FakeGateway& gateway,
                                    std::optional<std::string> account = std::nullopt,
                                    bool allow_live = false) {
  // The client id is fixed at 4000; the account stays absent unless a test names one, and
  // allow_live defaults to false.
  ConnectSettings s;
  s.gateway_address = gateway.address();
  s.client_id = 4000;
  s.account_id = std::move(account);
  s.allow_live = allow_live;
  return s;
}

// Waits for the next event of type E, skipping others; absent on time-out or closed channel.
template <class E>
std::optional<E> next_event(EventReceiver& events, std::chrono::milliseconds timeout = 5s) {
  // The deadline is fixed once, so skipped events of other types use up the same budget instead of
  // restarting it. Example: with 5 s and an unwanted event after 2 s, the next wait is about 3 s.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left <= 0ms) return std::nullopt;
    auto got = events.recv_timeout(left);
    // recv_timeout yields nothing on time-out or on a closed channel, and both end the wait.
    if (!got) return std::nullopt;
    // Events of other types are dropped for good, not put back.
    if (auto* e = std::get_if<E>(&*got)) return std::move(*e);
  }
}

// A port on which nothing listens.
inline std::uint16_t closed_port() {
  // Binding port 0 lets the kernel pick an unused loopback port, which getsockname then reads. The
  // socket never listens and is closed before returning, so a connect to that port finds no
  // listener.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

// Collects the diagnostic lines while it lives (and still passes them on), so a test can await
// a line instead of sleeping.
class LineWatch {
 public:
  // The installed sink stores each line, wakes waiters and forwards to the sink it replaced, so
  // other output still appears.
  LineWatch() {
    // A stream thread may write a line before set_diagnostic_sink has returned: previous_ is
    // read under the lock that its assignment holds (sinks run outside the sink slot's lock).
    std::lock_guard lock(mutex_);
    previous_ = set_diagnostic_sink([this](std::string_view line) {
      // previous_ is copied under the lock but called after the lock is released, so the forwarded
      // sink never runs while mutex_ is held and cannot block wait_for or count.
      DiagnosticSink previous;
      {
        std::lock_guard held(mutex_);
        lines_.emplace_back(line);
        previous = previous_;
      }
      changed_.notify_all();
      if (previous) previous(line);
    });
  }
  // Restores the sink in place at construction, so nested watches must be destroyed in reverse
  // order of construction.
  ~LineWatch() { set_diagnostic_sink(previous_); }
  // Copying is deleted because the installed sink captures this.
  LineWatch(const LineWatch&) = delete;
  LineWatch& operator=(const LineWatch&) = delete;

  // Waits until `count` lines contain `part`; false on time-out.
  bool wait_for(std::string_view part, std::size_t count = 1,
                std::chrono::milliseconds timeout = 5s) {
    // The predicate counts over every line since construction, so a line that arrived before the
    // call counts too; a count of 2 waits for a second matching line.
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return matching(part) >= count; });
  }
  // Counts matching lines so far, without waiting.
  std::size_t count(std::string_view part) {
    std::lock_guard lock(mutex_);
    return matching(part);
  }
  // Returns a copy taken under the lock.
  std::vector<std::string> lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  // Each line is followed by a newline, the last one included; an empty watch gives an empty
  // string.
  std::string text() {
    std::string out;
    for (const std::string& line : lines()) out += line + "\n";
    return out;
  }

 private:
  // Counts lines, not occurrences: a line holding part twice adds 1, and an empty part matches
  // every line. Callers hold mutex_.
  std::size_t matching(std::string_view part) const {
    std::size_t n = 0;
    for (const std::string& line : lines_) n += line.find(part) != std::string::npos ? 1 : 0;
    return n;
  }
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> lines_;
  // The sink replaced at construction; the destructor restores it and the installed sink reads it
  // under mutex_.
  DiagnosticSink previous_;
};

}  // namespace halcyx::ibkr::testing
