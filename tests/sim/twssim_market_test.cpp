// halcyx-twssim's market data in process: quotes, depth and prints reach the project's own TWS
// client; refusals come back as the gateway's errors; a cancelled request goes silent on the
// wire (read with a raw socket, below the client's own filtering).
#include <chrono>
#include <cmath>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <tws/book.hpp>
#include <tws/client.hpp>
#include <tws/requests.hpp>
#include <tws/wire.hpp>
#include <unistd.h>

#include <gtest/gtest.h>

#include "paper_login.hpp"
#include "trading_gateway.hpp"

namespace halcyx::twssim {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace market = sim::market;

// Limit for every wait on the feed or on the raw socket.
constexpr auto kWait = 10s;

// Each test gets its own in-process gateway and market, with a fixed seed, 100 updates a second
// and a fixed ZZZ quote, plus a connected client and its market data feed.
class TwsSimMarket : public ::testing::Test {
 protected:
  void SetUp() override {
    market::MarketSettings settings;
    settings.seed = 3;
    settings.rate = 100;
    settings.fixed_quotes["ZZZ"] = {100.00, 100.02};
    // The gateway runs inside this process; its address and port are read back, not chosen.
    gateway_ = std::make_unique<TradingGateway>(paper_login_script(), settings);
    ASSERT_TRUE(gateway_->gateway().listening());
    auto client = tws::Client::connect(gateway_->gateway().address(), 9);
    ASSERT_TRUE(client) << client.error().message;
    client_ = *client;
    auto feed = client_->market_data_feed();
    ASSERT_TRUE(feed);
    // feed_ is optional so that it can be built from the connected client after SetUp's checks
    // pass.
    feed_.emplace(std::move(*feed));
  }

  // Reads the feed until `done` says so for an event; false on time-out.
  template <class Done>
  bool read_until(Done done) {
    const auto deadline = Clock::now() + kWait;
    // Returns on the first event that done accepts. It gives up when the feed yields nothing
    // before the shared deadline.
    while (auto event = feed_->next_until(deadline)) {
      if (done(*event)) return true;
    }
    return false;
  }

  std::unique_ptr<TradingGateway> gateway_;
  std::shared_ptr<tws::Client> client_;
  std::optional<tws::MarketDataFeed> feed_;
};

TEST_F(TwsSimMarket, QuotesStartWithTheTypeAndTheWholeQuoteThenMove) {
  const auto id = feed_->request_quotes(tws::stock_contract("AAPL"));
  ASSERT_TRUE(id);
  ASSERT_TRUE(feed_->await_answer(*id, kWait));
  std::optional<int> type;
  std::map<int, double> prices;  // latest price per tick type
  std::map<int, std::string> sizes;
  int bid_moves = 0;
  // Stops after three bid ticks beyond the first one, so the whole first quote and some later
  // movement have both been seen.
  ASSERT_TRUE(read_until([&](const tws::MarketDataEvent& e) {
    if (const auto* t = std::get_if<tws::MarketDataType>(&e)) type = t->marketDataType;
    if (const auto* p = std::get_if<tws::TickPrice>(&e); p && p->reqId == *id) {
      if (p->tickType == tws::tick::kBid && prices.contains(p->tickType)) ++bid_moves;
      prices[p->tickType] = p->price;
    }
    if (const auto* s = std::get_if<tws::TickSize>(&e); s && s->reqId == *id) {
      sizes[s->tickType] = s->size;
    }
    return bid_moves >= 3;
  }));
  // Type 1 is live market data, announced on the feed before the quote.
  EXPECT_EQ(type, 1);
  for (int tick : {tws::tick::kBid, tws::tick::kAsk, tws::tick::kLast, tws::tick::kClose}) {
    EXPECT_TRUE(prices.contains(tick)) << tick;
  }
  for (int tick : {tws::tick::kBidSize, tws::tick::kAskSize, tws::tick::kVolume}) {
    EXPECT_TRUE(sizes.contains(tick)) << tick;
  }
  EXPECT_LT(prices[tws::tick::kBid], prices[tws::tick::kAsk]);
  // AAPL walks around its usual price.
  EXPECT_NEAR(prices[tws::tick::kBid], 191.2, 20);
}

TEST_F(TwsSimMarket, DepthKeepsTheClientsBookEqualToTheMarkets) {
  // A fixed quote: the book's prices stay, only sizes change.
  const auto fixed = feed_->request_depth(tws::stock_contract("ZZZ"), 10, true);
  ASSERT_TRUE(fixed);
  // A book of depth 10 that applies each depth message the way the client keeps its rows.
  tws::DepthBook book(10);
  int updates = 0;
  ASSERT_TRUE(read_until([&](const tws::MarketDataEvent& e) {
    const auto* d = std::get_if<tws::MarketDepth>(&e);
    if (d == nullptr) return false;
    EXPECT_TRUE(d->level2 && d->isSmartDepth);
    book.apply(*d);
    // 60 messages give every level time to be inserted and then resized.
    return ++updates >= 60;
  }));
  ASSERT_EQ(book.bids().size(), 10u);
  ASSERT_EQ(book.asks().size(), 10u);
  for (std::size_t i = 0; i < 10; ++i) {
    // The fixed levels step one cent away from the quote; for example, bid level 3 is 100.00 -
    // 0.03 = 99.97.
    EXPECT_NEAR(book.bids()[i].price, 100.00 - 0.01 * static_cast<double>(i), 1e-9);
    EXPECT_NEAR(book.asks()[i].price, 100.02 + 0.01 * static_cast<double>(i), 1e-9);
    EXPECT_FALSE(book.bids()[i].marketMaker.empty());
    EXPECT_GT(tws::decimal_to_double(book.asks()[i].size).value_or(0), 0);
  }

  // A walking quote: each side stays ordered and full while levels come and go.
  ASSERT_TRUE(feed_->cancel(*fixed));
  const auto walking = feed_->request_depth(tws::stock_contract("MSFT"), 5, true);
  ASSERT_TRUE(walking);
  tws::DepthBook moving(5);
  int checked = 0;
  ASSERT_TRUE(read_until([&](const tws::MarketDataEvent& e) {
    const auto* d = std::get_if<tws::MarketDepth>(&e);
    if (d == nullptr || d->reqId != *walking) return false;
    moving.apply(*d);
    const auto& bids = moving.bids();
    const auto& asks = moving.asks();
    // The ordering is checked after each applied message, so it must hold between edits as well as
    // at the end.
    for (std::size_t i = 1; i < bids.size(); ++i) EXPECT_GT(bids[i - 1].price, bids[i].price);
    for (std::size_t i = 1; i < asks.size(); ++i) EXPECT_LT(asks[i - 1].price, asks[i].price);
    // Ends only on a full five-level book on both sides, after at least 300 messages.
    return ++checked >= 300 && bids.size() == 5 && asks.size() == 5;
  }));
}

TEST_F(TwsSimMarket, PrintsArriveAsAllLastTicksAtTheQuote) {
  const auto id = feed_->request_tick_by_tick(tws::stock_contract("ZZZ"), "AllLast");
  ASSERT_TRUE(id);
  int prints = 0;
  ASSERT_TRUE(read_until([&](const tws::MarketDataEvent& e) {
    const auto* t = std::get_if<tws::TickByTick>(&e);
    if (t == nullptr) return false;
    EXPECT_EQ(t->reqId, *id);
    EXPECT_EQ(t->tickType, tws::tbt::kAllLast);
    // Prints happen only at the fixed bid or ask.
    EXPECT_TRUE(t->price == 100.00 || t->price == 100.02) << t->price;
    EXPECT_GT(tws::decimal_to_double(t->size).value_or(0), 0);
    EXPECT_FALSE(t->exchange.empty());
    // The print time is in epoch seconds and must be within a minute of now.
    EXPECT_NEAR(static_cast<double>(t->time),
                static_cast<double>(std::chrono::duration_cast<std::chrono::seconds>(
                                        std::chrono::system_clock::now().time_since_epoch())
                                        .count()),
                60);
    return ++prints >= 5;
  }));
}

TEST_F(TwsSimMarket, RefusalsAreTheGatewaysErrors) {
  struct Case {
    const char* name;
    std::function<std::expected<std::int64_t, tws::Error>()> request;
    int code;
  };
  const auto reject = tws::stock_contract("REJECT");
  const auto aapl = tws::stock_contract("AAPL");
  // Three books are the limit of a connection; the fourth is refused.
  for (const char* symbol : {"AAPL", "MSFT", "NVDA"}) {
    // These three books fill the per-connection limit, so the "fourth book" case below is refused
    // with 309.
    const auto id = feed_->request_depth(tws::stock_contract(symbol), 10, true);
    ASSERT_TRUE(id && feed_->await_answer(*id, kWait));
  }
  // The cases run in order on the same feed. The last one switches to delayed data (type 3) before
  // asking again, so it must stay last.
  const std::vector<Case> cases = {
      {"no live permission", [&] { return feed_->request_quotes(reject); }, 354},
      {"no prints permission", [&] { return feed_->request_tick_by_tick(reject, "AllLast"); },
       10189},
      {"a fourth book", [&] { return feed_->request_depth(aapl, 10, true); }, 309},
      {"delayed not enabled either",
       [&] {
         EXPECT_TRUE(feed_->set_market_data_type(3));
         return feed_->request_quotes(reject);
       },
       10168},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto id = c.request();
    ASSERT_TRUE(id);
    // The request itself is sent; the refusal arrives as its answer, carrying the gateway's error
    // code.
    const auto answer = feed_->await_answer(*id, kWait);
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().kind, tws::ErrorKind::request_failed);
    EXPECT_EQ(answer.error().tws_code, c.code);
  }
}

// A raw TWS connection: the handshake and startApi, then framed requests and replies.
class RawSession {
 public:
  // Builds the session by hand: it sends the handshake, waits for the version reply, then sends
  // startApi, all before any request.
  explicit RawSession(std::uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    send(tws::encode_handshake());
    next();  // the version reply
    send(tws::encode_start_api(21));
  }
  ~RawSession() { ::close(fd_); }
  RawSession(const RawSession&) = delete;
  RawSession& operator=(const RawSession&) = delete;

  [[nodiscard]] bool connected() const { return connected_; }
  void send(const std::string& bytes) const {
    EXPECT_EQ(::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(bytes.size()));
  }
  // The next message's fields; empty when none came within the limit or the connection ended.
  std::vector<std::string> next() {
    const auto deadline = Clock::now() + kWait;
    for (;;) {
      // Frames already buffered are returned before the socket is read again, so one recv holding
      // several messages yields them one at a time.
      const auto frame = tws::next_frame(pending_);
      if (frame.status == tws::FrameStatus::frame) {
        std::vector<std::string> fields;
        for (auto f : tws::split_fields(frame.body)) fields.emplace_back(f);
        pending_.erase(0, frame.consumed);
        return fields;
      }
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      pollfd p{fd_, POLLIN, 0};
      // A passed deadline, a poll time-out, an error or a closed connection all give the same
      // empty result.
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return {};
      char chunk[65536];
      const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
      if (n <= 0) return {};
      pending_.append(chunk, static_cast<std::size_t>(n));
    }
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
  std::string pending_;
};

// The request id a market-data message is for; absent for other messages.
std::optional<std::string> market_data_target(const std::vector<std::string>& f) {
  // Fewer than three fields cannot hold an id at either position used below.
  if (f.size() < 3) return std::nullopt;
  const std::string& id = f[0];
  // The tick price, tick size and tick string messages and both depth messages carry a version
  // field before the request id. Tick-by-tick (99) carries the id straight after the message id.
  if (id == "1" || id == "2" || id == "46" || id == "12" || id == "13") return f[2];
  if (id == "99") return f[1];
  return std::nullopt;
}

TEST_F(TwsSimMarket, NothingGoesOutForACancelledRequest) {
  RawSession raw(gateway_->gateway().port());
  ASSERT_TRUE(raw.connected());
  // Requests go straight onto the wire with ids 501, 502 and 503, so replies can be told apart by
  // id alone.
  raw.send(tws::encode_req_mkt_data(501, tws::stock_contract("AAPL"), "", false, false).value());
  raw.send(tws::encode_req_mkt_depth(502, tws::stock_contract("MSFT"), 10, true).value());
  raw.send(
      tws::encode_req_tick_by_tick(503, tws::stock_contract("AAPL"), "AllLast", 0, false).value());
  std::map<std::string, int> seen;
  // Waits until each of the three streams has sent something, so the cancels act on running
  // streams.
  while (seen["501"] == 0 || seen["502"] == 0 || seen["503"] == 0) {
    const auto f = raw.next();
    ASSERT_FALSE(f.empty());
    if (const auto target = market_data_target(f)) ++seen[*target];
  }
  // The depth stream keeps going while the other two are cancelled; its messages mark time.
  raw.send(tws::encode_cancel_mkt_data(501));
  raw.send(tws::encode_cancel_tick_by_tick(503));
  // Message 49 answers this request, and the loop below reads up to it. That drains whatever was
  // already queued when the cancels arrived.
  raw.send(tws::encode_req_current_time());
  // Everything before the clock's answer may still be in flight; nothing after it.
  for (auto f = raw.next(); !f.empty() && f[0] != "49"; f = raw.next()) {
  }
  seen.clear();
  // 200 depth messages give a cancelled stream plenty of time to show up if it were still running.
  while (seen["502"] < 200) {
    const auto f = raw.next();
    ASSERT_FALSE(f.empty());
    if (const auto target = market_data_target(f)) ++seen[*target];
  }
  EXPECT_EQ(seen["501"], 0);
  EXPECT_EQ(seen["503"], 0);
  // A second cancel of the same id is an unknown id to the gateway.
  raw.send(tws::encode_cancel_mkt_data(501));
  // Skips everything until the error message (4) for id 501, whose code must be 300.
  for (auto f = raw.next();; f = raw.next()) {
    ASSERT_FALSE(f.empty());
    if (f[0] == "4" && f.size() > 4 && f[2] == "501") {
      EXPECT_EQ(f[3], "300");
      break;
    }
  }
}

}  // namespace
}  // namespace halcyx::twssim
