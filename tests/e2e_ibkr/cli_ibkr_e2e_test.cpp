// The real halcyx-cli in Interactive Brokers mode against the fake gateway on loopback.
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <tws/requests.hpp>
#include <unistd.h>

#include <gtest/gtest.h>

#include "fake_gateway.hpp"
#include "process.hpp"
#include "server_messages.hpp"

namespace halcyx::e2e {
namespace {

using tws::fake::FakeGateway;
using tws::fake::GatewayScript;

// Builds a US stock contract routed to SMART; open_order passes conId 0, so order contracts carry
// no contract id while position contracts do.
tws::Contract stock(const std::string& symbol, std::int64_t con_id) {
  tws::Contract c;
  c.conId = con_id;
  c.symbol = symbol;
  c.secType = "STK";
  c.exchange = "SMART";
  c.currency = "USD";
  return c;
}

// The size stays a string, as the Position field takes it, so "0" and "-20" reach the CLI as text
// and the CLI parses them.
tws::Position position(std::string account, std::int64_t con_id, std::string symbol,
                       std::string size, double avg_cost) {
  tws::Position p;
  p.account = std::move(account);
  p.contract = stock(symbol, con_id);
  p.position = std::move(size);
  p.avgCost = avg_cost;
  return p;
}

// Every order gets quantity "10", DAY time in force and account DU1234567. permId is 800000 plus
// the id, so order 2 gets 800002. A limit of std::nullopt stands for a market order.
tws::OpenOrder open_order(std::int64_t id, std::string symbol, std::string action, std::string type,
                          std::optional<double> limit, std::string status) {
  tws::OpenOrder o;
  o.contract = stock(symbol, 0);
  o.order.orderId = id;
  o.order.permId = 800000 + id;
  o.order.action = std::move(action);
  o.order.totalQuantity = "10";
  o.order.orderType = std::move(type);
  o.order.lmtPrice = limit;
  o.order.tif = "DAY";
  o.order.account = "DU1234567";
  o.state.status = std::move(status);
  return o;
}

// permId uses the same 800000 + id rule as open_order, so a status and an open order built with
// one id name the same order.
tws::OrderStatus status(std::int64_t id, std::string text, std::string filled,
                        std::string remaining) {
  tws::OrderStatus st;
  st.orderId = id;
  st.permId = 800000 + id;
  st.status = std::move(text);
  st.filled = std::move(filled);
  st.remaining = std::move(remaining);
  return st;
}

// Brace-initialises AccountSummaryItem in member order. The leading 0 fills the first member, and
// the currency defaults to USD unless a test passes another, as with the BASE item.
tws::AccountSummaryItem item(std::string account, std::string tag, std::string value,
                             std::string currency = "USD") {
  return {0, std::move(account), std::move(tag), std::move(value), std::move(currency)};
}

// Two paper accounts; positions of the other account and of size zero, summary items of the
// other account and a repeated tag, and an order whose status comes before its open order.
GatewayScript paper_script() {
  // Only the first account holds the AAPL, TSLA and NVDA positions, so the reports must filter by
  // account and drop the zero-size TSLA.
  GatewayScript s;
  s.accounts = {"DU1234567", "DU7654321"};
  s.positions = {position("DU1234567", 265598, "AAPL", "100", 150.5),
                 position("DU7654321", 272093, "MSFT", "50", 300.0),
                 position("DU1234567", 76792991, "TSLA", "0", 200.0),
                 position("DU1234567", 4815747, "NVDA", "-20", 450.25)};
  // UnrealizedPnL appears twice, in BASE and in USD currency. StatusReport expects 125.75, so the
  // USD entry is the one the CLI reports.
  s.summary = {item("DU1234567", "NetLiquidation", "100000.50"),
               item("DU1234567", "EquityWithLoanValue", "99000"),
               item("DU1234567", "AvailableFunds", "50000.25"),
               item("DU7654321", "AvailableFunds", "1"),
               item("DU7654321", "EquityWithLoanValue", "2"),
               item("DU1234567", "TotalCashValue", "25000"),
               item("DU1234567", "InitMarginReq", "12000"),
               item("DU1234567", "UnrealizedPnL", "10", "BASE"),
               item("DU1234567", "UnrealizedPnL", "125.75", "USD")};
  // Hooks each incoming request. Only the all-open-orders request is answered here, and returning
  // false for any other id leaves it to the gateway's own handling.
  s.on_request = [](tws::fake::Session& session, const tws::fake::Request& r) {
    if (r.msg_id() != tws::out::kReqAllOpenOrders) return false;
    // Order 1 gets no separate status, so its open-order state "Submitted" is all the CLI sees for
    // it.
    session.send(tws::fake::open_order(open_order(1, "AAPL", "BUY", "LMT", 99.5, "Submitted")));
    session.send(tws::fake::order_status(status(2, "Filled", "10", "0")));
    session.send(
        tws::fake::open_order(open_order(2, "MSFT", "SELL", "MKT", std::nullopt, "Submitted")));
    // The end marker closes the burst. Both open orders and the early status come before it.
    session.send(tws::fake::open_order_end());
    return true;
  };
  return s;
}

// Writes a fresh config into a scratch HOME and runs the CLI with it. extra_config is appended
// after the client_id line, so it can open new sections such as [account]. base_url is what the
// CLI echoes in its "Connecting to" line.
ProcessResult run_ibkr(const std::string& subcommand, const std::string& address,
                       const std::string& extra_config = "", std::int32_t client_id = 7) {
  // home outlives run_cli, which returns only after the child ends, so the config file exists for
  // the whole run.
  ScratchDir home;
  const auto config = home.write(
      "config.toml",
      "[broker]\nbroker_type = \"ibkr\"\nbase_url = \"https://unused.example\"\n"
      "gateway_address = \"" +
          address + "\"\nclient_id = " + std::to_string(client_id) + "\n" + extra_config);
  ProcessOptions options;
  options.env.emplace("HOME", home.path().string());
  options.env.emplace("HALCYX_DEBUG", std::nullopt);
  // A 60-second limit keeps a hung connect from stalling the suite.
  options.timeout = std::chrono::seconds(60);
  return run_cli({"-c", config.string(), subcommand}, options);
}

// Binds loopback port 0 so the kernel picks a free port, reads that port back, then closes the
// socket so nothing listens on it.
std::uint16_t closed_port() {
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

// Equity comes from EquityWithLoanValue (99000), not NetLiquidation (100000.50). Open P&L is the
// USD UnrealizedPnL. Positions counts 2 because MSFT belongs to the other account and TSLA has
// size 0.
TEST(IbkrCliE2e, StatusReport) {
  FakeGateway gateway(paper_script());
  const ProcessResult r = run_ibkr("status", gateway.address());
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out,
            "=== Account Status ===\n"
            "Account:  DU1234567 (DU1234567)\n"
            "Type:     Paper\n"
            "Currency: USD\n"
            "\n"
            "--- Metrics ---\n"
            "Equity:              99000.00\n"
            "Cash Balance:        25000.00\n"
            "Available Funds:     50000.25\n"
            "Open P&L:              125.75\n"
            "Initial Margin:      12000.00\n"
            "\n"
            "Positions: 2\n"
            "Orders:    2\n");
  // stderr must match exactly. server_version=176 is what the fake reports when the script does
  // not set server_version.
  EXPECT_EQ(r.err,
            "Connecting to https://unused.example...\n"
            "[ibkr] connecting to " +
                gateway.address() +
                " with client_id=7\n"
                "[ibkr] connected successfully (server_version=176)\n");
}

TEST(IbkrCliE2e, GatewayReceivesTheConnectRequestsInOrder) {
  FakeGateway gateway(paper_script());
  // Client id 31 differs from the default of 7, so the StartApi field check below proves the
  // configured id is sent.
  const ProcessResult r = run_ibkr("accounts", gateway.address(), "", 31);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // The gateway records what it read until the client's end of the connection arrives.
  ASSERT_TRUE(gateway.wait_for_no_sessions());
  const auto requests = gateway.requests();
  ASSERT_FALSE(requests.empty());
  EXPECT_TRUE(requests[0].handshake);
  // The handshake's first field is the supported version range "v100..176", which matches the 176
  // the fake answers with.
  EXPECT_EQ(requests[0].fields.at(0), "v100..176");
  std::vector<int> ids;
  // Index 0 is the handshake. Managed-accounts requests are left out of the order check and
  // limited to at most one by the next assertion.
  for (std::size_t i = 1; i < requests.size(); ++i) {
    if (requests[i].msg_id() != tws::out::kReqManagedAccounts) ids.push_back(requests[i].msg_id());
  }
  EXPECT_LE(gateway.requests_with_id(tws::out::kReqManagedAccounts).size(), 1u);
  // Releasing the session at exit may cancel the P&L subscription.
  if (!ids.empty() && ids.back() == tws::out::kCancelPnL) ids.pop_back();
  // Each snapshot request is paired with its cancel before the next one starts. Open orders need
  // no cancel because they end with an end marker.
  EXPECT_EQ(ids, (std::vector<int>{tws::out::kStartApi, tws::out::kReqPositions,
                                   tws::out::kCancelPositions, tws::out::kReqAllOpenOrders,
                                   tws::out::kReqAccountSummary, tws::out::kCancelAccountSummary,
                                   tws::out::kReqPnL}));
  // Field 2 of StartApi carries the client id.
  EXPECT_EQ(gateway.requests_with_id(tws::out::kStartApi).at(0).fields.at(2), "31");
  const auto summary = gateway.requests_with_id(tws::out::kReqAccountSummary).at(0);
  // Field 3 is the group "All". Field 4 lists every tag the CLI asks for, in a fixed order.
  EXPECT_EQ(summary.fields.at(3), "All");
  EXPECT_EQ(summary.fields.at(4),
            "AccountType,NetLiquidation,TotalCashValue,SettledCash,AccruedCash,BuyingPower,"
            "EquityWithLoanValue,PreviousDayEquityWithLoanValue,GrossPositionValue,RegTEquity,"
            "RegTMargin,SMA,InitMarginReq,MaintMarginReq,AvailableFunds,ExcessLiquidity,Cushion,"
            "FullInitMarginReq,FullMaintMarginReq,FullAvailableFunds,FullExcessLiquidity,"
            "LookAheadNextChange,LookAheadInitMarginReq,LookAheadMaintMarginReq,"
            "LookAheadAvailableFunds,LookAheadExcessLiquidity,HighestSeverity,DayTradesRemaining,"
            "Leverage,$LEDGER:ALL");
  // The cancel repeats field 2 of the summary request, so it targets that same request id.
  EXPECT_EQ(gateway.requests_with_id(tws::out::kCancelAccountSummary).at(0).fields.at(2),
            summary.fields.at(2));
  const auto pnl = gateway.requests_with_id(tws::out::kReqPnL).at(0);
  // P&L is subscribed for the selected account, with an empty model code in field 3.
  EXPECT_EQ(pnl.fields.at(2), "DU1234567");
  EXPECT_EQ(pnl.fields.at(3), "");
}

TEST(IbkrCliE2e, PositionsReport) {
  FakeGateway gateway(paper_script());
  const ProcessResult r = run_ibkr("positions", gateway.address());
  EXPECT_EQ(r.exit_code, 0) << r.err;
  // Cost is quantity times average cost shown unsigned: 100 × 150.50 = 15050.00, and -20 × 450.25
  // gives 9005.00. TSLA (size 0) and MSFT (other account) do not appear.
  EXPECT_EQ(r.out,
            "Symbol          Qty         Cost   Cost Basis\n"
            "----------------------------------------------\n"
            "AAPL          100.0     15050.00       150.50\n"
            "NVDA          -20.0      9005.00       450.25\n");
}

TEST(IbkrCliE2e, OrdersReport) {
  FakeGateway gateway(paper_script());
  // AAPL's "Submitted" limit order shows as WORKING at 99.50. The MSFT market order has no limit
  // price and prints 0.00.
  const ProcessResult r = run_ibkr("orders", gateway.address());
  EXPECT_EQ(r.exit_code, 0) << r.err;
  // Order 2's status came before its open order: it shows FILLED.
  EXPECT_EQ(r.out,
            "Symbol       Side     Type      Qty      Price     Status\n"
            "----------------------------------------------------------\n"
            "AAPL          BUY    LIMIT     10.0      99.50    WORKING\n"
            "MSFT         SELL   MARKET     10.0       0.00     FILLED\n");
}

TEST(IbkrCliE2e, AccountsReportAndUnmanagedConfiguredId) {
  FakeGateway gateway(paper_script());
  // The star marks the selected account. With no [account] id set, the first managed account is
  // selected.
  const std::string expected =
      "=== Accounts ===\n"
      "  DU1234567 (DU1234567) - Paper  *\n"
      "  DU7654321 (DU7654321) - Paper \n";
  ProcessResult r = run_ibkr("accounts", gateway.address());
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, expected);
  // An id the gateway does not manage fails the run: nothing may act for another account.
  r = run_ibkr("accounts", gateway.address(), "[account]\nid = \"DU0000000\"\n", 8);
  // Exit code 1 and empty stdout: the error goes only to stderr, and nothing is printed after the
  // failure.
  EXPECT_EQ(r.exit_code, 1) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(
      r.err.ends_with("Connection failed: config error: Account DU0000000 is not among "
                      "the managed accounts: DU1234567, DU7654321\n"))
      << r.err;
  // A managed id is selected.
  r = run_ibkr("accounts", gateway.address(), "[account]\nid = \"DU7654321\"\n", 9);
  EXPECT_EQ(r.out,
            "=== Accounts ===\n"
            "  DU1234567 (DU1234567) - Paper \n"
            "  DU7654321 (DU7654321) - Paper  *\n");
}

// A script with just one account and no positions, orders or summary items.
TEST(IbkrCliE2e, EmptyLogin) {
  GatewayScript script;
  script.accounts = {"DU1"};
  FakeGateway gateway(script);
  ProcessResult r = run_ibkr("positions", gateway.address());
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "No open positions.\n");
  r = run_ibkr("orders", gateway.address());
  EXPECT_EQ(r.out, "No pending orders.\n");
  r = run_ibkr("status", gateway.address());
  // With no summary items, the Metrics block is left out of the status report entirely.
  EXPECT_EQ(r.out,
            "=== Account Status ===\n"
            "Account:  DU1 (DU1)\n"
            "Type:     Paper\n"
            "Currency: USD\n"
            "\n"
            "Positions: 0\n"
            "Orders:    0\n");
}

TEST(IbkrCliE2e, ConnectFailures) {
  struct Case {
    std::string name;
    GatewayScript script;
    std::string extra_config;
    std::string expected_err_tail;
  };
  // The live id U1234567 comes first, so it is the account the guard checks. The error text names
  // it and shows paperMoney=Some(false).
  GatewayScript live;
  live.accounts = {"U1234567", "DU1"};
  GatewayScript none;
  none.accounts = {};
  std::vector<Case> cases = {
      {"live account", live, "",
       "Connection failed: live account guard: account U1234567 is not a paper account "
       "(paperMoney=Some(false)). Set allow_live = true to trade on live accounts.\n"},
      {"no accounts", none, "",
       "Connection failed: config error: No managed accounts returned by TWS\n"},
  };
  // SCOPED_TRACE names the case in any failure. Each case gets its own gateway.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeGateway gateway(c.script);
    const ProcessResult r = run_ibkr("status", gateway.address(), c.extra_config);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(r.err.ends_with(c.expected_err_tail)) << r.err;
  }
  // allow_live accepts the live account.
  FakeGateway gateway(live);
  // allow_live sits in the [account] section; the report then labels the account Live.
  const ProcessResult ok = run_ibkr("status", gateway.address(), "[account]\nallow_live = true\n");
  EXPECT_EQ(ok.exit_code, 0) << ok.err;
  EXPECT_NE(ok.out.find("Account:  U1234567 (U1234567)\nType:     Live\n"), std::string::npos)
      << ok.out;
}

TEST(IbkrCliE2e, GatewayNotListening) {
  // Connecting to the closed port fails at once instead of waiting for the 60-second timeout.
  const std::string address = "127.0.0.1:" + std::to_string(closed_port());
  const ProcessResult r = run_ibkr("status", address);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "");
  // The system's error text sits between this prefix and the fixed tail, so only those two parts
  // are matched.
  const std::string prefix =
      "Connection failed: config error: Failed to connect to TWS/Gateway at " + address +
      " (client_id=7): ";
  EXPECT_NE(r.err.find(prefix), std::string::npos) << r.err;
  EXPECT_TRUE(r.err.ends_with(" \u2014 is TWS/Gateway running and accepting API connections?\n"))
      << r.err;
}

// Without gateway_address and client_id the connector uses its defaults.
TEST(IbkrCliE2e, DefaultAddressAndClientId) {
  // This test builds its config by hand because run_ibkr always writes gateway_address and
  // client_id.
  ScratchDir home;
  const auto config = home.write("config.toml",
                                 "[broker]\nbroker_type = \"ibkr\"\n"
                                 "base_url = \"https://unused.example\"\n");
  ProcessOptions options;
  options.env.emplace("HOME", home.path().string());
  options.env.emplace("HALCYX_DEBUG", std::nullopt);
  const ProcessResult r = run_cli({"-c", config.string(), "accounts"}, options);
  EXPECT_NE(r.err.find("Connecting to https://unused.example...\n"
                       "[ibkr] connecting to 127.0.0.1:4002 with client_id=2001\n"),
            std::string::npos)
      << r.err;
}

TEST(IbkrCliE2e, ServerVersionBelow176) {
  GatewayScript script;
  // 175 is one below the 176 that every other test's handshake yields; the connect must fail and
  // name the version.
  script.server_version = 175;
  FakeGateway gateway(script);
  const ProcessResult r = run_ibkr("status", gateway.address());
  EXPECT_EQ(r.exit_code, 1);
  const std::string prefix =
      "Connection failed: config error: Failed to connect to TWS/Gateway at " + gateway.address() +
      " (client_id=7): ";
  EXPECT_NE(r.err.find(prefix), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("175"), std::string::npos) << r.err;
  // No positions request may follow a rejected handshake, so the CLI stops before asking for any
  // data.
  EXPECT_TRUE(gateway.requests_with_id(tws::out::kReqPositions).empty());
}

#ifdef HALCYX_TWSSIM_PATH
// The simulator serves the paper login the README shows.
TEST(IbkrCliE2e, SimulatorServesAPaperLogin) {
  // The simulator's stdout goes into a pipe. "--port 0" lets it pick a free port, which it then
  // prints.
  int out_pipe[2];
  ASSERT_EQ(::pipe(out_pipe), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::dup2(out_pipe[1], STDOUT_FILENO);
    ::close(out_pipe[0]);
    ::execl(HALCYX_TWSSIM_PATH, HALCYX_TWSSIM_PATH, "--port", "0", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(out_pipe[1]);
  // Reads one byte at a time up to the first newline, so only the "listening on" line is taken and
  // later output stays in the pipe.
  std::string line;
  char c = 0;
  while (::read(out_pipe[0], &c, 1) == 1 && c != '\n') line += c;
  const std::string marker = "listening on ";
  const auto at = line.find(marker);
  ASSERT_NE(at, std::string::npos) << line;
  const std::string address = line.substr(at + marker.size());

  // All three runs finish before the simulator is stopped, so each sees the same running instance.
  const ProcessResult accounts = run_ibkr("accounts", address);
  const ProcessResult status = run_ibkr("status", address);
  const ProcessResult orders = run_ibkr("orders", address);
  ::kill(pid, SIGTERM);
  // The simulator is reaped after SIGTERM. The final check expects it to exit normally with status
  // 0.
  int wstatus = 0;
  ::waitpid(pid, &wstatus, 0);
  ::close(out_pipe[0]);

  EXPECT_EQ(accounts.exit_code, 0) << accounts.err;
  EXPECT_EQ(accounts.out,
            "=== Accounts ===\n"
            "  DU1234567 (DU1234567) - Paper  *\n"
            "  DU7654321 (DU7654321) - Paper \n");
  EXPECT_EQ(status.exit_code, 0) << status.err;
  EXPECT_NE(status.out.find("--- Metrics ---\n"), std::string::npos) << status.out;
  // The simulator's login serves three positions and three orders, unlike the fake's scripts.
  EXPECT_NE(status.out.find("Positions: 3\nOrders:    3\n"), std::string::npos) << status.out;
  EXPECT_EQ(orders.exit_code, 0) << orders.err;
  EXPECT_NE(orders.out.find("WORKING"), std::string::npos) << orders.out;
  EXPECT_TRUE(WIFEXITED(wstatus) && WEXITSTATUS(wstatus) == 0);
}
#endif

}  // namespace
}  // namespace halcyx::e2e
