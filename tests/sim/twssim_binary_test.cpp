// The real halcyx-twssim binary: its options reach the simulated market and login.
#include <chrono>
#include <csignal>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <sys/wait.h>
#include <tws/client.hpp>

#include <gtest/gtest.h>

#include "sim_process.hpp"

namespace halcyx::twssim {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

using halcyx::sim::testing::SimProcess;

// Runs the built binary with every market option and checks each one through a real TWS client.
// --live shows in the start-up line and the live account names, the fixed quote sets the fill
// price, and --max-quantity rejects a larger order.
TEST(TwsSimBinary, OptionsReachTheMarketAndTheLogin) {
  // Standard error goes into the same pipe, so the transcript in failure messages holds everything
  // the binary printed.
  SimProcess sim({HALCYX_TWSSIM_PATH, "--port", "0", "--live", "--seed", "5", "--rate", "20",
                  "--fixed-quote", "ZZZ=50/50.05", "--max-quantity", "100"},
                 SimProcess::Stderr::merged);
  const std::uint16_t port = sim.port_after("listening on 127.0.0.1:");
  ASSERT_NE(port, 0) << sim.transcript();
  EXPECT_NE(sim.transcript().find("halcyx-twssim: live gateway listening on"), std::string::npos);
  auto client = tws::Client::connect("127.0.0.1:" + std::to_string(port), 3);
  ASSERT_TRUE(client) << client.error().message;
  EXPECT_EQ((*client)->managed_accounts().value_or(std::vector<std::string>{}),
            (std::vector<std::string>{"U1234567", "U7654321"}));
  auto updates = (*client)->order_updates();
  ASSERT_TRUE(updates);

  tws::Order buy;
  buy.action = "BUY";
  buy.totalQuantity = "10";
  buy.orderType = "MKT";
  buy.tif = "DAY";
  buy.account = "U1234567";
  const std::int64_t filled_id = (*client)->next_order_id();
  ASSERT_TRUE((*client)->place_order(filled_id, tws::stock_contract("ZZZ"), buy));
  // The same order with a larger quantity: 10 is within the maximum of 100, but 500 is above it.
  buy.totalQuantity = "500";
  const std::int64_t rejected_id = (*client)->next_order_id();
  ASSERT_TRUE((*client)->place_order(rejected_id, tws::stock_contract("ZZZ"), buy));

  std::optional<tws::OrderStatus> filled;
  std::optional<tws::Notice> rejected;
  const auto deadline = Clock::now() + 10s;
  // The fill and the rejection can arrive in either order among other updates, so both are
  // collected before one shared 10 s deadline.
  while (!(filled && rejected)) {
    auto item = updates->next_until(deadline);
    ASSERT_TRUE(item) << "filled " << filled.has_value() << " rejected " << rejected.has_value();
    if (const auto* s = std::get_if<tws::OrderStatus>(&*item);
        s && s->orderId == filled_id && s->status == "Filled") {
      filled = *s;
    }
    if (const auto* n = std::get_if<tws::Notice>(&*item); n && n->id == rejected_id) rejected = *n;
  }
  // The market buy fills at the fixed ask of 50.05.
  EXPECT_EQ(filled->avgFillPrice, 50.05);
  EXPECT_EQ(rejected->code, 201);
  EXPECT_EQ(rejected->message,
            "Order rejected - reason:The quantity 500 is above the maximum of 100");
  const int status = sim.stop();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

TEST(TwsSimBinary, HelpListsTheOptionsAndABadOneIsRefused) {
  SimProcess help({HALCYX_TWSSIM_PATH, "--help"}, SimProcess::Stderr::merged);
  help.read_to_end();
  for (const char* option :
       {"--port", "--seed", "--rate", "--live", "--fixed-quote", "--max-quantity", "--drop-after",
        "--refuse-for", "--stall", "--refuse-logins", "--control-port"}) {
    EXPECT_NE(help.transcript().find(option), std::string::npos) << option;
  }
  // --help prints its text and then exits with status 0.
  const int help_status = help.wait();
  EXPECT_TRUE(WIFEXITED(help_status) && WEXITSTATUS(help_status) == 0);

  SimProcess bad({HALCYX_TWSSIM_PATH, "--fixed-quote", "AAPL=2/1"}, SimProcess::Stderr::merged);
  bad.read_to_end();
  EXPECT_NE(bad.transcript().find("halcyx-twssim: --fixed-quote ask below bid: \"AAPL=2/1\""),
            std::string::npos)
      << bad.transcript();
  const int bad_status = bad.wait();
  // A bad option value ends the binary with status 2, after it prints the parser's own reason
  // prefixed with the binary's name.
  EXPECT_TRUE(WIFEXITED(bad_status) && WEXITSTATUS(bad_status) == 2);
}

}  // namespace
}  // namespace halcyx::twssim
