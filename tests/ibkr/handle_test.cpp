// The request operations of the handle against the fake gateway.
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <tws/requests.hpp>

#include <gtest/gtest.h>

#include "server_messages.hpp"
#include "support.hpp"

namespace halcyx::ibkr {
namespace {

using namespace testing;
using tws::fake::FakeGateway;
using tws::fake::GatewayScript;

// Extends the paper script so the lookup and cancel tests have something to find: order 42 stays
// cancellable while 43 is already Filled, the AAPL details carry a zero tick and two trading
// sessions joined by ';', and the symbol search has two samples, a described stock and a bare
// option.
GatewayScript lookup_script() {
  GatewayScript s = paper_script();
  s.open_orders.push_back({make_open_order(42, "AAPL", "Submitted"), make_status(42, "Submitted")});
  s.open_orders.push_back({make_open_order(43, "AAPL", "Filled"), make_status(43, "Filled")});
  tws::ContractDetails d;
  d.contract = tws::stock_contract("AAPL");
  d.contract.conId = 265598;
  d.contract.primaryExchange = "NASDAQ";
  d.minTick = 0.0;
  d.longName = "APPLE INC";
  d.tradingHours = "20240611:0400-20240611:2000;20240612:0400-20240612:2000";
  s.contract_details = {d};
  // The stock sample carries the same id, exchange and description as the details above, so search
  // and instrument info agree on 265598 and "APPLE INC".
  tws::ContractDescription a;
  a.contract = tws::stock_contract("AAPL");
  a.contract.conId = 265598;
  a.contract.primaryExchange = "NASDAQ";
  a.description = "APPLE INC";
  // The option sample has no description and no primary exchange, which is why the second
  // suggestion carries nullopt in both places.
  tws::ContractDescription b;
  b.contract.conId = 38709539;
  b.contract.symbol = "AAPL";
  b.contract.secType = "OPT";
  s.symbol_samples = {a, b};
  return s;
}

// Each test gets its own fake gateway running lookup_script. gateway_ is declared before session_,
// so it is built first and destroyed after the session that talks to it.
class IbkrHandleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = connect(settings_for(gateway_));
    ASSERT_TRUE(s) << s.error().display();
    session_ = std::move(*s);
    // handle_ only borrows from session_.handle and stays valid while session_ holds it; a handle
    // of another type gives null and stops the test.
    handle_ = dynamic_cast<IbkrHandle*>(session_.handle.get());
    ASSERT_NE(handle_, nullptr);
  }

  // Every placement is 10 AAPL; the three trailing optional arguments are always left empty.
  Result<std::string> place(const std::string& side, const std::string& type,
                            std::optional<double> price, const std::string& tif = "DAY") {
    return handle_->place_order("AAPL", side, 10, type, price, std::nullopt, tif, std::nullopt,
                                std::nullopt);
  }

  FakeGateway gateway_{lookup_script()};
  BrokerSession session_;
  IbkrHandle* handle_ = nullptr;
};

// Only the exact text "BUY" becomes a buy, so "buy" and "" both go out as SELL. GTD and an empty
// time in force both go out as DAY, and a MARKET order never carries its price (5.0 is dropped).
TEST_F(IbkrHandleTest, PlaceOrderBuildsTheStockOrder) {
  struct Case {
    std::string side, type;
    std::optional<double> price;
    std::string tif;
    std::string action, wire_type, wire_tif;
  };
  const Case cases[] = {
      {"BUY", "MARKET", 5.0, "DAY", "BUY", "MKT", "DAY"},
      {"SELL", "LIMIT", 150.25, "GTC", "SELL", "LMT", "GTC"},
      {"buy", "MARKET", std::nullopt, "IOC", "SELL", "MKT", "IOC"},
      {"", "MARKET", std::nullopt, "GTD", "SELL", "MKT", "DAY"},
      {"BUY", "MARKET", std::nullopt, "", "BUY", "MKT", "DAY"},
  };
  // Order ids come from the handle and rise by one per accepted placement, starting at 1 with this
  // gateway.
  std::int64_t expected_id = 1;
  for (const Case& c : cases) {
    auto placed = place(c.side, c.type, c.price, c.tif);
    ASSERT_TRUE(placed) << placed.error().display();
    // Consecutive ids, each named in its text.
    EXPECT_EQ(*placed, "Order " + std::to_string(expected_id) + " submitted");
    // The order is written without waiting for the gateway, so the test waits until the gateway
    // holds the request before reading its fields.
    ASSERT_TRUE(gateway_.wait_for_request(tws::out::kPlaceOrder, expected_id));
    const auto r = gateway_.requests_with_id(tws::out::kPlaceOrder).back();
    // Fields by position in the encoded place-order message: 1 id, 3 symbol, 4 security type, 9
    // exchange, 11 currency, 16 action, 17 quantity, 18 order type, 19 limit price, 21 time in
    // force, 23 account.
    EXPECT_EQ(r.fields.at(1), std::to_string(expected_id));
    EXPECT_EQ(r.fields.at(3), "AAPL");
    EXPECT_EQ(r.fields.at(4), "STK");
    EXPECT_EQ(r.fields.at(9), "SMART");
    EXPECT_EQ(r.fields.at(11), "USD");
    EXPECT_EQ(r.fields.at(16), c.action) << c.side;
    EXPECT_EQ(r.fields.at(17), "10");
    EXPECT_EQ(r.fields.at(18), c.wire_type);
    EXPECT_EQ(r.fields.at(19), c.type == "LIMIT" ? "150.25" : "") << c.type;
    EXPECT_EQ(r.fields.at(21), c.wire_tif) << c.tif;
    EXPECT_EQ(r.fields.at(23), "DU1234567");
    ++expected_id;
  }
}

// Type and price checks refuse before anything reaches the gateway; order types are matched
// case-sensitively, so "market" is refused like STOP.
TEST_F(IbkrHandleTest, PlaceOrderRefusalsComeBeforeAnyRequest) {
  auto no_price = place("BUY", "LIMIT", std::nullopt);
  ASSERT_FALSE(no_price);
  EXPECT_EQ(no_price.error(), Error::config("Limit price required for LIMIT orders"));
  for (const char* type : {"STOP", "STOP_LIMIT", "market"}) {
    auto r = place("BUY", type, 1.0);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), Error::config(std::string("Unsupported order type: ") + type));
  }
  EXPECT_TRUE(gateway_.requests_with_id(tws::out::kPlaceOrder).empty());
  // After disconnect the limit-price check still wins, which shows validation runs before the
  // connection is checked; a valid MARKET order then meets the disconnected error.
  handle_->disconnect();
  EXPECT_EQ(place("BUY", "LIMIT", std::nullopt).error(),
            Error::config("Limit price required for LIMIT orders"));
  EXPECT_EQ(place("BUY", "MARKET", std::nullopt).error(),
            Error::config("IBKR client disconnected"));
}

TEST_F(IbkrHandleTest, CancelOrder) {
  // The first argument plays no part, and a leading '+' is accepted, giving order 42.
  auto ok = handle_->cancel_order("ignored", "+42");
  ASSERT_TRUE(ok) << ok.error().display();
  EXPECT_EQ(*ok, "Order 42 cancelled");
  EXPECT_EQ(gateway_.requests_with_id(tws::out::kCancelOrder).at(0).fields.at(2), "42");
  EXPECT_EQ(gateway_.requests_with_id(tws::out::kCancelOrder).at(0).fields.at(3), "");

  // Refusals of the gateway are errors carrying its text.
  auto unknown = handle_->cancel_order("", "9999");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error(), Error::config("Failed to cancel order: OrderId 9999 that needs to be "
                                           "cancelled is not found."));
  // Order 43 is scripted as Filled, so the gateway refuses and its text becomes the error.
  auto filled = handle_->cancel_order("", "43");
  ASSERT_FALSE(filled);
  EXPECT_EQ(filled.error(), Error::config("Failed to cancel order: order 43 was already filled"));

  // Surrounding spaces, decimals, empty text, values one past the 32-bit range on either side,
  // doubled or bare signs, hex and non-ASCII bytes are all refused as ids.
  for (const char* text :
       {" 42", "42 ", "4.2", "", "2147483648", "-2147483649", "+-1", "-", "0x2A", "\xd9\xa4"}) {
    auto r = handle_->cancel_order("", text);
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error(), Error::config(std::string("Invalid order ID: ") + text));
  }
  // Three requests in all, for 42, 9999 and 43; none of the malformed ids was ever sent.
  EXPECT_EQ(gateway_.requests_with_id(tws::out::kCancelOrder).size(), 3u);
}

TEST_F(IbkrHandleTest, CancelVerdicts) {
  // 161 refuses; a notice that only informs, then the end of the replies, keeps the success.
  gateway_.update_script([](GatewayScript& s) {
    // Returning false for other messages leaves them to the script's own replies; for cancels the
    // id in field 2 picks the reply.
    s.on_request = [](tws::fake::Session& session, const tws::fake::Request& r) {
      if (r.msg_id() != tws::out::kCancelOrder) return false;
      const std::int64_t id = std::stoll(r.fields.at(2));
      if (id == 7) {
        session.send(tws::fake::error_message(
            7, 161, "Cancel attempted when order is not in a cancellable state. Order permId ="));
      } else if (id == 8) {
        session.send(tws::fake::error_message(8, 135, "Can't find order with ID = 8"));
      } else {
        session.send(tws::fake::order_status(make_status(id, "ApiCancelled")));
      }
      return true;
    };
  });
  EXPECT_EQ(handle_->cancel_order("", "7").error(),
            Error::config("Failed to cancel order: Cancel attempted when order is not in a "
                          "cancellable state. Order permId ="));
  EXPECT_EQ(handle_->cancel_order("", "8").error(),
            Error::config("Failed to cancel order: Can't find order with ID = 8"));
  // A negative id parses and gets an ApiCancelled status, so it counts as cancelled.
  EXPECT_EQ(handle_->cancel_order("", "-5").value(), "Order -5 cancelled");
}

// A search without matches is an empty list, not an error.
TEST_F(IbkrHandleTest, SearchAndInstrumentInfo) {
  auto none = handle_->search_symbol("ZZZZ");
  ASSERT_TRUE(none) << none.error().display();
  EXPECT_TRUE(none->empty());
  auto found = handle_->search_symbol("AAP");
  ASSERT_TRUE(found) << found.error().display();
  ASSERT_EQ(found->size(), 2u);
  EXPECT_EQ((*found)[0],
            (SymbolSuggest{std::nullopt, "265598", "AAPL", "APPLE INC", "Stock", "NASDAQ"}));
  EXPECT_EQ((*found)[1], (SymbolSuggest{std::nullopt, "38709539", "AAPL", std::nullopt, "Option",
                                        std::nullopt}));

  auto info = handle_->get_instrument_info("AAPL");
  ASSERT_TRUE(info) << info.error().display();
  EXPECT_EQ(info->id, "265598");
  EXPECT_EQ(info->description, "APPLE INC");
  EXPECT_EQ(info->type, "Stock");
  EXPECT_EQ(info->currency, "USD");
  // A zero minimum tick yields no price increment, and the trading sessions come back joined by ";
  // ".
  EXPECT_FALSE(info->priceIncrement.has_value());  // tick 0
  EXPECT_FALSE(info->multiplier.has_value());      // empty multiplier
  EXPECT_EQ(info->tradingHours, "20240611:0400-20240611:2000; 20240612:0400-20240612:2000");
  // The details request names the symbol in field 4 and the security type in field 5.
  const auto request = gateway_.requests_with_id(tws::out::kReqContractDetails).at(0);
  EXPECT_EQ(request.fields.at(4), "AAPL");
  EXPECT_EQ(request.fields.at(5), "STK");

  auto unknown = handle_->get_instrument_info("ZZZZ");
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(unknown.error().display().starts_with("config error: Contract details failed: "))
      << unknown.error().display();
}

TEST_F(IbkrHandleTest, LookupFailures) {
  gateway_.update_script([](GatewayScript& s) {
    // Every symbol search is answered with error 321, whose code and text appear in the error.
    s.errors_for[tws::out::kReqMatchingSymbols] = {321, "Error validating request"};
    // Details answered with the end marker alone.
    s.on_request = [](tws::fake::Session& session, const tws::fake::Request& r) {
      if (r.msg_id() != tws::out::kReqContractDetails) return false;
      session.send(tws::fake::contract_data_end(std::stoll(r.fields.at(2))));
      return true;
    };
  });
  auto search = handle_->search_symbol("AAP");
  ASSERT_FALSE(search);
  EXPECT_EQ(search.error(),
            Error::config("Symbol search failed: error 321: Error validating request"));
  auto info = handle_->get_instrument_info("ZZZZ");
  ASSERT_FALSE(info);
  // An end marker with no details before it becomes "No contract found" rather than a time-out.
  EXPECT_EQ(info.error(), Error::config("No contract found for ZZZZ"));
}

// A request that cannot be sent gives an empty list and a diagnostic, never an error.
TEST_F(IbkrHandleTest, ListsAreEmptyWhenTheLinkIsGone) {
  // The client is fetched before the sessions close; the reader notices the close on its own
  // thread, so the test polls for up to 5 s.
  auto client = handle_->client();
  ASSERT_TRUE(client);
  gateway_.close_sessions();
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while ((*client)->is_connected() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_FALSE((*client)->is_connected());

  ::testing::internal::CaptureStderr();
  auto positions = handle_->get_positions();
  auto orders = handle_->get_orders();
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(positions) << positions.error().display();
  EXPECT_TRUE(positions->empty());
  ASSERT_TRUE(orders) << orders.error().display();
  EXPECT_TRUE(orders->empty());
  EXPECT_EQ(err,
            "[ibkr] failed to fetch positions: not connected: the connection to the gateway is "
            "closed\n"
            "[ibkr] failed to fetch open orders: not connected: the connection to the gateway is "
            "closed\n");
}

TEST_F(IbkrHandleTest, AccountSwitchPositionsOrdersAndDisconnect) {
  auto positions = handle_->get_positions();
  ASSERT_TRUE(positions);
  EXPECT_EQ(positions->size(), 2u);
  auto orders = handle_->get_orders();
  ASSERT_TRUE(orders);
  EXPECT_EQ(orders->size(), 4u);

  // Only a managed account can be switched to.
  EXPECT_EQ(handle_->switch_account("U0000000").error().cause(), Error::Cause::invalid);
  EXPECT_EQ(handle_->account(), "DU1234567");
  // After switching, positions are fetched for the new account, which holds only MSFT.
  ASSERT_TRUE(handle_->switch_account("DU7654321"));
  EXPECT_EQ(handle_->account(), "DU7654321");
  positions = handle_->get_positions();
  ASSERT_TRUE(positions);
  ASSERT_EQ(positions->size(), 1u);
  EXPECT_EQ((*positions)[0].symbol, "MSFT");

  EXPECT_EQ(handle_->close_position("code", "AAPL").error(),
            Error::config("Use close_symbol_position for AAPL instead"));

  // After disconnect every gateway operation gives the same error, broker_name still answers, and
  // an id that does not parse is still refused as invalid before the connection is looked at.
  handle_->disconnect();
  EXPECT_EQ(handle_->broker_name(), "ibkr");
  const Error gone = Error::config("IBKR client disconnected");
  EXPECT_EQ(handle_->get_positions().error(), gone);
  EXPECT_EQ(handle_->get_orders().error(), gone);
  EXPECT_EQ(handle_->cancel_order("", "1").error(), gone);
  EXPECT_EQ(handle_->search_symbol("A").error(), gone);
  EXPECT_EQ(handle_->get_instrument_info("A").error(), gone);
  EXPECT_EQ(handle_->cancel_order("", "x").error(), Error::config("Invalid order ID: x"));
}

// Only the gateway's word makes a cancel a success; every other ending says what happened.
// Lookups and cancels give up after their deadlines.
TEST(IbkrHandleDeadlines, CancelVerdictsAndSilentLookups) {
  // A fresh gateway with short deadlines: lookups are swallowed so they time out, and each cancel
  // id in 1 to 10 gets its own sequence of replies.
  GatewayScript script = paper_script();
  script.on_request = [](tws::fake::Session& session, const tws::fake::Request& r) {
    if (r.msg_id() == tws::out::kReqMatchingSymbols ||
        r.msg_id() == tws::out::kReqContractDetails) {
      return true;  // never answered
    }
    if (r.msg_id() != tws::out::kCancelOrder) return false;
    const std::int64_t id = std::stoll(r.fields.at(2));
    const auto status = [&](const char* text) {
      session.send(tws::fake::order_status(make_status(id, text)));
    };
    const auto error = [&](int code, const std::string& text) {
      session.send(tws::fake::error_message(id, code, text));
    };
    const std::string state = "OrderId " + std::to_string(id) +
                              " that needs to be cancelled cannot be cancelled, state: ";
    // Ids 1 to 3 end in cancelled (Cancelled after PendingCancel, ApiCancelled, or error 202 after
    // the informational 2104); 4 to 8 end in a refusal; 9 goes quiet and 10 loses the link.
    switch (id) {
      case 1:
        status("PendingCancel");
        status("Cancelled");
        break;
      case 2:
        status("ApiCancelled");
        break;
      case 3:
        error(2104, "Market data farm connection is OK:usfarm");
        error(202, "Order Canceled - reason:");
        break;
      case 4:
        status("PendingCancel");
        status("Filled");
        break;
      case 5:
        status("Inactive");
        break;
      case 6:
        error(10148, state + "Filled.");
        break;
      case 7:
        error(10148, state + "PendingCancel.");
        break;
      case 8:
        error(201, "Order rejected - reason:not allowed");
        break;
      case 9:
        // With no final status the cancel waits out its 250 ms deadline, reported as "0.25 s".
        status("PendingCancel");  // and nothing after it
        break;
      case 10:
        status("PendingCancel");
        // Closing the session makes order 10 fail as a lost connection; it runs last because the
        // link is gone afterwards.
        session.close();
        break;
      default:
        break;
    }
    return true;
  };
  FakeGateway gateway(script);
  // Deadlines appear in seconds in the messages: lookup 200 ms reads "0.2 s" and cancel 250 ms
  // reads "0.25 s".
  RequestDeadlines deadlines;
  deadlines.lookup = 200ms;
  deadlines.cancel = 250ms;
  auto session = connect(settings_for(gateway), {}, deadlines);
  ASSERT_TRUE(session) << session.error().display();
  BrokerHandle& handle = *session->handle;

  EXPECT_EQ(handle.search_symbol("AAPL").error(),
            Error::config("Symbol search failed: timed out after 0.2 s"));
  EXPECT_EQ(handle.get_instrument_info("AAPL").error(),
            Error::config("Contract details failed: timed out after 0.2 s"));

  struct Case {
    std::string id;
    Result<std::string> verdict;
  };
  // Builds the expected refusal, which always carries the "Failed to cancel order: " prefix.
  const auto failed = [](const std::string& reason) -> Result<std::string> {
    return std::unexpected(Error::config("Failed to cancel order: " + reason));
  };
  const std::vector<Case> cases = {
      {"1", "Order 1 cancelled"},
      {"2", "Order 2 cancelled"},
      {"3", "Order 3 cancelled"},
      {"4", failed("order 4 was already filled")},
      {"5", failed("order 5 is inactive")},
      {"6", failed("order 6 was already filled")},
      {"7", failed("OrderId 7 that needs to be cancelled cannot be cancelled, state: "
                   "PendingCancel.")},
      {"8", failed("201 Order rejected - reason:not allowed")},
      {"9", failed("no answer from TWS/Gateway within 0.25 s (order 9)")},
      {"10", failed("connection to TWS/Gateway lost (order 10)")},  // last: the link is gone
  };
  // The cases run in table order over one handle; each Result is compared as a whole, value or
  // error.
  for (const Case& c : cases) EXPECT_EQ(handle.cancel_order("", c.id), c.verdict) << c.id;
}

}  // namespace
}  // namespace halcyx::ibkr
