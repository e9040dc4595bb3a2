// The optional [risk] table: reading its limits and confirm policy, writing it after `theme`,
// and keeping it (with the user's own keys in it) through the rewrite without the login.
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "config.hpp"

namespace halcyx {
namespace {

// Every case gets the same small broker table, so only the risk part differs between cases.
constexpr const char* kBroker = "[broker]\nbase_url = \"u\"\n";

// The broker table goes last so that dotted keys in `text` stay at the top level.
std::string with_broker(const std::string& text) { return text + kBroker; }

// No [risk] table gives nullopt, while an empty table gives a default RiskConfig. Integer limits
// are read as doubles (10 becomes 10.0), and dotted top-level keys work the same as table keys.
TEST(RiskTable, GoodValuesAreRead) {
  struct Case {
    const char* text;
    std::optional<RiskConfig> expected;
  };
  const Case cases[] = {
      {"", std::nullopt},
      {"[risk]\n", RiskConfig{}},
      {"[risk]\nmax_order_quantity = 10\nmax_order_notional = 2500.5\n"
       "max_price_deviation_pct = 0.5\nconfirm = \"never\"\n",
       RiskConfig{10.0, 2500.5, 0.5, ConfirmPolicy::never}},
      {"[risk]\nconfirm = \"always\"\n",
       RiskConfig{std::nullopt, std::nullopt, std::nullopt, ConfirmPolicy::always}},
      {"risk.confirm = \"live\"\nrisk.max_order_notional = 1e-3\n",
       RiskConfig{std::nullopt, 0.001, std::nullopt, ConfirmPolicy::live}},
      // The user's own keys in the table are not the program's business.
      {"[risk]\nnote = \"mine\"\n", RiskConfig{}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // with_broker appends the broker table after the case text, so the case's dotted keys are not
    // read as members of [broker].
    auto config = parse_config(with_broker(c.text));
    ASSERT_TRUE(config) << config.error().display();
    EXPECT_EQ(config->risk, c.expected);
  }
}

// Each case is one key under [risk], and the detail names its full dotted path. Limits must be
// positive and finite, so 0, -0.0, inf and nan are all refused. Confirm names are matched
// case-sensitively, so "Always" fails.
TEST(RiskTable, BadValuesNameTheKey) {
  struct Case {
    const char* text;
    const char* message;
  };
  const Case cases[] = {
      {"max_order_quantity = 0",
       "invalid value for `risk.max_order_quantity`: must be a positive "
       "finite number"},
      {"max_order_quantity = -1.5",
       "invalid value for `risk.max_order_quantity`: must be a "
       "positive finite number"},
      {"max_order_notional = inf",
       "invalid value for `risk.max_order_notional`: must be a "
       "positive finite number"},
      {"max_order_notional = -0.0",
       "invalid value for `risk.max_order_notional`: must be a "
       "positive finite number"},
      {"max_price_deviation_pct = nan",
       "invalid value for `risk.max_price_deviation_pct`: must be "
       "a positive finite number"},
      {"max_price_deviation_pct = -inf",
       "invalid value for `risk.max_price_deviation_pct`: must "
       "be a positive finite number"},
      {"max_order_quantity = \"5\"",
       "invalid type for `risk.max_order_quantity`: expected a number, found a string"},
      {"max_order_notional = true",
       "invalid type for `risk.max_order_notional`: expected a number, found a boolean"},
      {"confirm = \"sometimes\"",
       "invalid value for `risk.confirm`: unknown variant \"sometimes\", expected \"always\", "
       "\"live\" or \"never\""},
      {"confirm = \"Always\"",
       "invalid value for `risk.confirm`: unknown variant \"Always\", expected \"always\", "
       "\"live\" or \"never\""},
      {"confirm = 1", "invalid type for `risk.confirm`: expected a string, found an integer"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto config = parse_config(with_broker(std::string("[risk]\n") + c.text + "\n"));
    ASSERT_FALSE(config);
    EXPECT_EQ(config.error().kind(), Error::Kind::Config);
    // Only the detail is compared; the kind check above already makes sure it is a Config error.
    EXPECT_EQ(config.error().detail(), c.message);
  }
  // A non-table value for risk itself is refused, and the message reports the type that was found.
  auto not_a_table = parse_config(with_broker("risk = 5\n"));
  ASSERT_FALSE(not_a_table);
  EXPECT_EQ(not_a_table.error().detail(),
            "invalid type for `risk`: expected a table, found an integer");
}

// Holds only the broker URL and theme, so the expected text below shows every default group
// written around the risk keys.
Config base_config() {
  Config config;
  config.broker.base_url = "u";
  config.theme = "dark";
  return config;
}

TEST(RiskTable, WrittenAfterTheme) {
  Config config = base_config();
  config.risk = RiskConfig{5.0, 2500.5, 1e-07, ConfirmPolicy::always};
  // Groups are written in a fixed order with blank lines between them, and risk comes last after
  // theme. Whole-number doubles keep ".0" (5.0), and small ones use exponent form (1e-07).
  EXPECT_EQ(to_toml(config),
            "broker.broker_type = \"dxtrade\"\n"
            "broker.base_url = \"u\"\n"
            "\n"
            "account.allow_live = false\n"
            "\n"
            "tui.refresh_ms = 100\n"
            "\n"
            "hotkeys = []\n"
            "\n"
            "theme = \"dark\"\n"
            "\n"
            "risk.max_order_quantity = 5.0\n"
            "risk.max_order_notional = 2500.5\n"
            "risk.max_price_deviation_pct = 1e-07\n"
            "risk.confirm = \"always\"\n");

  // A table with nothing but the defaults still says when to confirm.
  config.theme.reset();
  config.risk = RiskConfig{};
  // With theme reset its group disappears entirely. A default RiskConfig writes only confirm, with
  // its default "live"; limits that are not set are left out.
  EXPECT_EQ(to_toml(config),
            "broker.broker_type = \"dxtrade\"\n"
            "broker.base_url = \"u\"\n"
            "\n"
            "account.allow_live = false\n"
            "\n"
            "tui.refresh_ms = 100\n"
            "\n"
            "hotkeys = []\n"
            "\n"
            "risk.confirm = \"live\"\n");
}

TEST(RiskTable, ReadsBackTheSameRecord) {
  // Values near the ends of the double range must come back equal, so the writer has to print
  // enough digits to read back the exact number.
  const RiskConfig tables[] = {
      RiskConfig{},
      RiskConfig{1.0, std::nullopt, std::nullopt, ConfirmPolicy::never},
      RiskConfig{0.1, 1e+300, 4.9e-324, ConfirmPolicy::always},
      RiskConfig{std::nullopt, 123456789.125, 2.5, ConfirmPolicy::live},
  };
  for (const RiskConfig& risk : tables) {
    Config config = base_config();
    config.risk = risk;
    const std::string text = to_toml(config);
    SCOPED_TRACE(text);
    auto back = parse_config(text);
    ASSERT_TRUE(back) << back.error().display();
    // The whole Config is compared, not just risk, so the round trip must not disturb any other
    // field either.
    EXPECT_EQ(*back, config);
  }
}

TEST(RiskTable, RewriteKeepsTheTableAndItsOwnKeys) {
  const std::string text =
      "hotkeys = []\n"
      "[risk]\n"
      "confirm = \"never\"\n"
      "note = \"mine\"\n"
      "max_order_quantity = 3\n"
      "[broker]\n"
      "base_url = \"u\"\n"
      "username = \"alice\"\n"
      "password = \"s3cret\"\n"
      "[tui]\n"
      "colour = \"blue\"\n";
  auto rewritten = rewrite_without_login(text);
  ASSERT_TRUE(rewritten) << rewritten.error().display();
  // Known keys are written in the normal order and the login is removed. The user's own keys,
  // risk.note and tui.colour, follow after a blank line, and quantity 3 becomes 3.0.
  EXPECT_EQ(*rewritten,
            "broker.broker_type = \"dxtrade\"\n"
            "broker.base_url = \"u\"\n"
            "\n"
            "account.allow_live = false\n"
            "\n"
            "tui.refresh_ms = 100\n"
            "\n"
            "hotkeys = []\n"
            "\n"
            "risk.max_order_quantity = 3.0\n"
            "risk.confirm = \"never\"\n"
            "\n"
            "risk.note = \"mine\"\n"
            "tui.colour = \"blue\"\n");
  // Rewriting the output again changes nothing, which is why the keyring test's second load leaves
  // the file alone.
  EXPECT_EQ(rewrite_without_login(*rewritten), *rewritten);
  auto after = parse_config(*rewritten);
  ASSERT_TRUE(after) << *rewritten;
  // The user's note key does not reach RiskConfig; only the known limits and confirm do.
  EXPECT_EQ(after->risk, (RiskConfig{3.0, std::nullopt, std::nullopt, ConfirmPolicy::never}));
}

}  // namespace
}  // namespace halcyx
