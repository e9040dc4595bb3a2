// Shared pieces of the connector tests: push frames in the server's framing, short waits, and
// a fake server with a paper account.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "config.hpp"
#include "dxtrade/dxtrade.hpp"
#include "fake_dxtrade.hpp"
#include "push_frames.hpp"

namespace halcyx::dxtrade::dxtest {

// One push message with its length prefix: "<length>|<json>".
inline std::string message(std::string_view json) { return fake::push_message(json); }

// Wraps a typed body in the push framing through the fake server's helper; `account` defaults to
// empty and is passed on unchanged.
inline std::string envelope(std::string_view type, std::string_view body,
                            std::string_view account = "") {
  return fake::push_envelope(type, body, account);
}

// `paper` is spliced in as a raw JSON literal, so "true" or "false" becomes a boolean, and an
// empty `paper` leaves out the paperMoney field altogether. For example, account_json("ACC2",
// "false") gives an object with id ACC2, accountCode CODE-ACC2 and paperMoney false.
inline std::string account_json(std::string_view id, std::string_view paper = "true") {
  std::string out = "{\"id\":\"" + std::string(id) + "\",\"accountCode\":\"CODE-" +
                    std::string(id) + "\",\"currency\":\"USD\",\"tradeAssetTypes\":[\"STOCK\"]";
  if (!paper.empty()) out += ",\"paperMoney\":" + std::string(paper);
  return out + "}";
}

// ACCOUNTS with `current` as the current account and both of `a`, `b` available.
inline std::string accounts_frame(std::string_view current, std::string_view paper = "true") {
  // The current account is built apart from the list, so a `current` other than ACC1 or ACC2 is
  // not among availableAccounts; all three entries share one `paper` flag.
  return envelope("ACCOUNTS", "{\"currentAccount\":" + account_json(current, paper) +
                                  ",\"availableAccounts\":[" + account_json("ACC1", paper) + "," +
                                  account_json("ACC2", paper) + "]}");
}

inline std::string user_settings_frame(std::string_view account) {
  // The setting's key is "DEFAULT_ORDER_ROUTE_" plus the account, a space and "STOCK", and its
  // value is ROUTE-U.
  return envelope("USER_SETTINGS", "{\"settings\":{\"DEFAULT_ORDER_ROUTE_" + std::string(account) +
                                       " STOCK\":\"ROUTE-U\"}}");
}

inline std::string positions_frame(std::string_view account, std::string_view symbol) {
  // One position of 10 shares costing 1000, so costBasis is 1000 / 10 = 100; the frame is tagged
  // with `account`.
  return envelope("POSITIONS",
                  "[{\"positionKey\":{\"positionCode\":\"P-" + std::string(symbol) +
                      "\"},\"symbol\":\"" + std::string(symbol) +
                      "\",\"quantity\":10,\"cost\":1000,\"costBasis\":100}]",
                  account);
}

// Fixed tracking id that tests hand to directly built handles.
inline constexpr std::string_view kTrackingId = "0a1b2c3d-0000-4000-8000-00000000000a";

// Short waits for in-process tests (the product's connect never changes them).
inline ConnectOptions fast_options() {
  using std::chrono::milliseconds;
  ConnectOptions o;
  o.push.main_wait = milliseconds(1'500);
  o.push.follow_up_wait = milliseconds(200);
  o.push.stream_read_timeout = milliseconds(200);
  o.switch_settle = milliseconds(20);
  o.drain = milliseconds(150);
  o.drain_read_timeout = milliseconds(50);
  o.settings_settle = milliseconds(10);
  // Returns demo-user for the key "username" and demo-pass for any other key, and never fails.
  o.read_secret = [](std::string_view user) -> Result<std::string> {
    if (user == "username") return std::string("demo-user");
    return std::string("demo-pass");
  };
  return o;
}

// A default Config with only the broker's base URL pointed at the fake server.
inline Config config_for(const std::string& base_url) {
  Config config;
  config.broker.base_url = base_url;
  return config;
}

inline std::unique_ptr<fake::FakeDxTradeServer> start_server(
    fake::FakeDxTradeOptions options = {}) {
  auto server = fake::FakeDxTradeServer::start(std::move(options));
  // ADD_FAILURE records the error without aborting, since a function returning a value cannot use
  // ASSERT; callers then ASSERT_TRUE the null result to stop.
  if (!server) {
    ADD_FAILURE() << "fake server: " << server.error();
    return nullptr;
  }
  return std::move(*server);
}

}  // namespace halcyx::dxtrade::dxtest
