// Error display texts, the debug switch, and what a handle gets when it keeps the defaults.
#include <string>
#include <vector>

#include <fmt/format.h>

#include <gtest/gtest.h>

#include "broker.hpp"
#include "debug.hpp"
#include "error.hpp"

namespace {

using halcyx::Error;

// Each display is the kind's prefix, ": ", then the detail, and fmt's "{}" gives the same text.
// http_status adds the status, URL and body, leaving a trailing ": " when the body is empty. The
// guard shows its optional flag as None or Some(...).
TEST(Error, DisplayTextsOfEveryKind) {
  struct Case {
    Error error;
    Error::Kind kind;
    const char* display;
  };
  const Case cases[] = {
      {Error::config("missing broker table"), Error::Kind::Config,
       "config error: missing broker table"},
      {Error::login("bad password"), Error::Kind::Login, "login failed: bad password"},
      {Error::http("timed out"), Error::Kind::Http, "HTTP error: timed out"},
      {Error::http_status(502, "https://dx.example/api/orders/single", "<html>bad</html>"),
       Error::Kind::Http,
       "HTTP error: HTTP 502 from https://dx.example/api/orders/single: "
       "<html>bad</html>"},
      {Error::http_status(404, "https://dx.example/x", ""), Error::Kind::Http,
       "HTTP error: HTTP 404 from https://dx.example/x: "},
      {Error::websocket("closed"), Error::Kind::WebSocket, "WebSocket error: closed"},
      {Error::json("missing field `type`"), Error::Kind::Json, "JSON error: missing field `type`"},
      {Error::io("No such file or directory"), Error::Kind::Io,
       "IO error: No such file or directory"},
      {Error::live_account_guard("L1", std::nullopt), Error::Kind::LiveAccountGuard,
       "live account guard: account L1 is not a paper account (paperMoney=None). Set allow_live "
       "= true to trade on live accounts."},
      {Error::live_account_guard("L1", false), Error::Kind::LiveAccountGuard,
       "live account guard: account L1 is not a paper account (paperMoney=Some(false)). Set "
       "allow_live = true to trade on live accounts."},
      {Error::live_account_guard("L1", true), Error::Kind::LiveAccountGuard,
       "live account guard: account L1 is not a paper account (paperMoney=Some(true)). Set "
       "allow_live = true to trade on live accounts."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.display);
    EXPECT_EQ(c.error.kind(), c.kind);
    EXPECT_EQ(c.error.display(), c.display);
    EXPECT_EQ(fmt::format("{}", c.error), c.display);
  }
}

// Equality covers kind, detail and the guard's optional flag, so nullopt is not equal to false.
TEST(Error, EqualityIncludesKindDetailAndFlag) {
  EXPECT_EQ(Error::http("x"), Error::http("x"));
  EXPECT_NE(Error::http("x"), Error::config("x"));
  EXPECT_NE(Error::live_account_guard("A", true), Error::live_account_guard("A", false));
  EXPECT_NE(Error::live_account_guard("A", std::nullopt), Error::live_account_guard("A", false));
}

halcyx::Result<int> parse_positive(int n) {
  // The message includes the number, so -1 gives "-1 is not positive".
  if (n <= 0) return std::unexpected(Error::config(fmt::format("{} is not positive", n)));
  return n;
}

halcyx::Result<int> doubled(int n) {
  // HALCYX_TRY returns the failed Result's error from doubled at once; on success the function
  // carries on and returns 2 * n.
  HALCYX_TRY(parse_positive(n));
  return 2 * n;
}

TEST(Error, TryMacroReturnsTheFirstError) {
  EXPECT_EQ(doubled(4).value(), 8);
  EXPECT_EQ(doubled(-1).error(), Error::config("-1 is not positive"));
}

// A handle that implements only what it must, to see the interface's defaults.
class MinimalHandle : public halcyx::BrokerHandle {
 public:
  // Overrides only the methods below; every other BrokerHandle method keeps its base-class
  // behaviour.
  halcyx::Result<std::string> place_order(const std::string&, const std::string&, double,
                                          const std::string&, std::optional<double>,
                                          std::optional<double>, const std::string&,
                                          const std::optional<std::string>&,
                                          const std::optional<std::string>&) override {
    return "placed";
  }
  halcyx::Result<std::string> cancel_order(const std::string&, const std::string&) override {
    return "cancelled";
  }
  halcyx::Result<std::string> close_position(const std::string&, const std::string&) override {
    return "closed";
  }
  halcyx::Result<std::vector<halcyx::SymbolSuggest>> search_symbol(const std::string&) override {
    return std::vector<halcyx::SymbolSuggest>{};
  }
  halcyx::Result<halcyx::Instrument> get_instrument_info(const std::string&) override {
    return halcyx::Instrument{};
  }
  halcyx::Status switch_account(const std::string&) override { return {}; }
  std::string broker_name() const override { return "minimal"; }
};

TEST(BrokerHandle, DefaultsSucceedOrRefuseShortLocates) {
  auto handle = std::make_shared<MinimalHandle>();
  // Calls go through a base reference, so the defaults checked below are the base class's own.
  halcyx::BrokerHandle& h = *handle;
  // The default subscribe and history requests succeed without doing anything visible, and
  // positions and orders come back as empty lists.
  EXPECT_TRUE(h.subscribe_quotes({"AAPL"}).has_value());
  EXPECT_TRUE(h.subscribe_depth({"AAPL"}, {"MSFT"}).has_value());
  EXPECT_TRUE(h.subscribe_timeandsale({"AAPL"}, {}).has_value());
  EXPECT_TRUE(h.request_order_history(0, 1).has_value());
  ASSERT_TRUE(h.get_positions().has_value());
  EXPECT_TRUE(h.get_positions()->empty());
  ASSERT_TRUE(h.get_orders().has_value());
  EXPECT_TRUE(h.get_orders()->empty());
  h.disconnect();

  const Error refused = Error::http("Short locate not supported");
  // All three short-locate defaults refuse with the same Http error rather than succeeding.
  for (const auto& result : {h.request_short_locate("AAPL", 100), h.accept_short_locate("L1"),
                             h.decline_short_locate("L1")}) {
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), refused);
    EXPECT_EQ(result.error().display(), "HTTP error: Short locate not supported");
  }
}

class DebugSwitch : public ::testing::Test {
 protected:
  // Resetting the override after each test keeps a forced on or off setting from reaching other
  // tests.
  void TearDown() override { halcyx::set_debug_override(std::nullopt); }

  // Forces the switch, then captures standard error around one debug line and one info line; each
  // call writes its text followed by a newline.
  static std::string written(bool enabled) {
    halcyx::set_debug_override(enabled);
    ::testing::internal::CaptureStderr();
    halcyx::debug_line("[test] debug {} {}", 1, "x");
    halcyx::info_line("[test] info {}", 2);
    return ::testing::internal::GetCapturedStderr();
  }
};

TEST_F(DebugSwitch, DebugLinesOnlyWhenOnInfoLinesAlways) {
  EXPECT_EQ(written(true), "[test] debug 1 x\n[test] info 2\n");
  EXPECT_EQ(written(false), "[test] info 2\n");
}

// An unset variable (nullptr) is off. Any valid UTF-8, even empty or "0", turns debugging on, and
// invalid UTF-8 leaves it off.
TEST(DebugSwitchValue, AnyValidTextTurnsItOn) {
  struct Case {
    const char* value;
    bool on;
  };
  const std::vector<Case> cases = {
      {nullptr, false},
      {"", true},
      {"0", true},
      {"caf\xC3\xA9 \xE2\x80\x94 \xF0\x9F\x98\x80", true},
      {"\xFF", false},
      {"abc\xC3", false},           // cut short
      {"\xC0\xAF", false},          // overlong "/"
      {"\xED\xA0\x80", false},      // a surrogate
      {"\xF4\x90\x80\x80", false},  // above U+10FFFF
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value == nullptr ? "unset" : c.value);
    EXPECT_EQ(halcyx::debug_switch_value(c.value), c.on);
  }
}

}  // namespace
