/*
 * Tests how order words are parsed and how make_order_request turns the text fields of OrderFields
 * into a typed OrderRequest. Every failure must be a Config error with cause invalid and an exact
 * detail. The word parsers accept names in any letter case with surrounding whitespace trimmed,
 * and their errors quote the value and list the accepted words. make_order_request also trims
 * fields, parses numbers and enforces which prices each order type needs or forbids. Each case
 * edits one copy of a valid limit buy, so each row changes only what it edits.
 */
#include "orders/order_request.hpp"

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace halcyx {
namespace {

// Drops the value of a Result, keeping its error, so parsers with different value types fit one
// std::function<Status(string_view)> in the case table.
template <class T>
Status as_status(const Result<T>& result) {
  if (result) return {};
  return std::unexpected(result.error());
}

TEST(OrderWords, EveryNameIsAcceptedInAnyLetterCase) {
  const auto lower = [](std::string_view text) {
    std::string out(text);
    // Lowers ASCII only: adding 32 maps 'A'..'Z' to 'a'..'z', so "STOP_LIMIT" becomes
    // "stop_limit", and other characters stay as they are.
    for (char& c : out) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
    return out;
  };
  for (const auto side : {OrderSide::buy, OrderSide::sell}) {
    // Each value's to_string must parse back to the same value, both as written and lowered.
    EXPECT_EQ(parse_side(to_string(side)), side);
    EXPECT_EQ(parse_side(lower(to_string(side))), side);
  }
  for (const auto type :
       {OrderType::market, OrderType::limit, OrderType::stop, OrderType::stop_limit}) {
    EXPECT_EQ(parse_order_type(to_string(type)), type);
    EXPECT_EQ(parse_order_type(lower(to_string(type))), type);
  }
  for (const auto tif : {TimeInForce::day, TimeInForce::gtc, TimeInForce::ioc, TimeInForce::fok}) {
    EXPECT_EQ(parse_time_in_force(to_string(tif)), tif);
    EXPECT_EQ(parse_time_in_force(lower(to_string(tif))), tif);
  }
  // Mixed case is accepted, and " Stop_Limit\t" shows that leading and trailing whitespace is
  // trimmed.
  EXPECT_EQ(parse_side("Sell"), OrderSide::sell);
  EXPECT_EQ(parse_order_type(" Stop_Limit\t"), OrderType::stop_limit);
  EXPECT_EQ(parse_time_in_force("gTc"), TimeInForce::gtc);
}

TEST(OrderWords, AnythingElseIsInvalidAndNamesTheValueAndTheWords) {
  struct Case {
    std::function<Status(std::string_view)> parse;
    std::string text;
    std::string detail;
  };
  const auto side = [](std::string_view t) { return as_status(parse_side(t)); };
  const auto type = [](std::string_view t) { return as_status(parse_order_type(t)); };
  const auto tif = [](std::string_view t) { return as_status(parse_time_in_force(t)); };
  // An empty or blank value gets "No ... given" rather than a quoted value. Near misses such as
  // "B", "buy!", "STOP-LIMIT" and "MKT" are rejected, so no abbreviations or other spellings are
  // taken.
  const std::vector<Case> cases = {
      {side, "hold", R"(Unknown order side "hold"; accepted: BUY, SELL)"},
      {side, "B", R"(Unknown order side "B"; accepted: BUY, SELL)"},
      {side, "buy!", R"(Unknown order side "buy!"; accepted: BUY, SELL)"},
      {side, "", "No order side given; accepted: BUY, SELL"},
      {side, "  ", "No order side given; accepted: BUY, SELL"},
      {type, "STOP-LIMIT",
       R"(Unknown order type "STOP-LIMIT"; accepted: MARKET, LIMIT, STOP, STOP_LIMIT)"},
      {type, "MKT", R"(Unknown order type "MKT"; accepted: MARKET, LIMIT, STOP, STOP_LIMIT)"},
      {type, "stop market",
       R"(Unknown order type "stop market"; accepted: MARKET, LIMIT, STOP, STOP_LIMIT)"},
      {tif, "GTD", R"(Unknown time in force "GTD"; accepted: DAY, GTC, IOC, FOK)"},
      {tif, "", "No time in force given; accepted: DAY, GTC, IOC, FOK"},
      // A long value is quoted cut to 40 characters.
      {tif, std::string(50, 'x'),
       "Unknown time in force \"" + std::string(40, 'x') + "\"; accepted: DAY, GTC, IOC, FOK"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const Status result = c.parse(c.text);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind(), Error::Kind::Config);
    EXPECT_EQ(result.error().detail(), c.detail);
    EXPECT_EQ(result.error().cause(), Error::Cause::invalid);
  }
}

// The valid starting point every case edits: a limit buy with a limit price and no stop price.
OrderFields limit_buy() {
  return {.symbol = "AAPL",
          .side = "buy",
          .quantity = "10",
          .type = "limit",
          .limit_price = "150.25",
          .time_in_force = "day",
          .account = "ACC1"};
}

TEST(MakeOrderRequest, BuildsEveryTypeWithExactlyItsPrices) {
  struct Case {
    std::string name;
    std::function<void(OrderFields&)> edit;
    OrderRequest expected;
  };
  const std::vector<Case> cases = {
      {"limit",
       [](OrderFields&) {},
       {.symbol = "AAPL",
        .side = OrderSide::buy,
        .quantity = 10,
        .type = OrderType::limit,
        .limit_price = 150.25,
        .time_in_force = TimeInForce::day,
        .account = "ACC1"}},
      {"market, empty price fields count as absent",
       [](OrderFields& f) {
         // This case replaces the whole struct. Empty and blank price strings count as absent,
         // symbol and account are trimmed, and a fractional quantity such as "0.5" is accepted.
         f = {.symbol = " MSFT ",
              .side = "SELL",
              .quantity = "0.5",
              .type = "Market",
              .limit_price = "",
              .stop_price = " ",
              .time_in_force = "ioc",
              .account = " ACC2 "};
       },
       {.symbol = "MSFT",
        .side = OrderSide::sell,
        .quantity = 0.5,
        .type = OrderType::market,
        .time_in_force = TimeInForce::ioc,
        .account = "ACC2"}},
      {"stop",
       [](OrderFields& f) {
         f.type = "STOP";
         f.limit_price.reset();
         // Exponent notation is accepted, so "1e2" becomes a stop price of 100.
         f.stop_price = "1e2";
         f.time_in_force = "GTC";
       },
       {.symbol = "AAPL",
        .side = OrderSide::buy,
        .quantity = 10,
        .type = OrderType::stop,
        .stop_price = 100,
        .time_in_force = TimeInForce::gtc,
        .account = "ACC1"}},
      {"stop limit",
       [](OrderFields& f) {
         // Keeps the starting limit price of 150.25 and adds a stop at 149, since a stop limit
         // needs both.
         f.type = "stop_limit";
         f.stop_price = "149";
         f.time_in_force = "fok";
       },
       {.symbol = "AAPL",
        .side = OrderSide::buy,
        .quantity = 10,
        .type = OrderType::stop_limit,
        .limit_price = 150.25,
        .stop_price = 149,
        .time_in_force = TimeInForce::fok,
        .account = "ACC1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    OrderFields fields = limit_buy();
    c.edit(fields);
    const auto request = make_order_request(fields);
    ASSERT_TRUE(request) << request.error().display();
    // The whole request is compared, so a stray price or a wrong field would fail the row.
    EXPECT_EQ(*request, c.expected);
  }
}

TEST(MakeOrderRequest, RefusesWhatItCannotTakeAsIs) {
  struct Case {
    std::function<void(OrderFields&)> edit;
    std::string detail;
  };
  // A quantity must be the whole string as a finite decimal: trailing words, nan, inf, an
  // overflowing 1e999, hex and a comma decimal are all refused. A zero or negative value parses,
  // but then fails the greater-than-zero rule, which shows the parsed number.
  const std::vector<Case> cases = {
      {[](OrderFields& f) { f.symbol = ""; }, "Symbol required"},
      {[](OrderFields& f) { f.symbol = " \t"; }, "Symbol required"},
      {[](OrderFields& f) { f.account = ""; }, "Account required"},
      {[](OrderFields& f) { f.side = "long"; },
       R"(Unknown order side "long"; accepted: BUY, SELL)"},
      {[](OrderFields& f) { f.time_in_force = ""; },
       "No time in force given; accepted: DAY, GTC, IOC, FOK"},
      {[](OrderFields& f) { f.quantity = ""; }, "Quantity required"},
      {[](OrderFields& f) { f.quantity = "ten"; }, R"(Quantity "ten" is not a finite number)"},
      {[](OrderFields& f) { f.quantity = "10 shares"; },
       R"(Quantity "10 shares" is not a finite number)"},
      {[](OrderFields& f) { f.quantity = "nan"; }, R"(Quantity "nan" is not a finite number)"},
      {[](OrderFields& f) { f.quantity = "inf"; }, R"(Quantity "inf" is not a finite number)"},
      {[](OrderFields& f) { f.quantity = "1e999"; }, R"(Quantity "1e999" is not a finite number)"},
      {[](OrderFields& f) { f.quantity = "0x10"; }, R"(Quantity "0x10" is not a finite number)"},
      {[](OrderFields& f) { f.quantity = "0"; },
       "Quantity 0 must be a finite number greater than zero"},
      {[](OrderFields& f) { f.quantity = "-5"; },
       "Quantity -5 must be a finite number greater than zero"},
      {[](OrderFields& f) { f.limit_price = "1,5"; },
       R"(Limit price "1,5" is not a finite number)"},
      {[](OrderFields& f) { f.limit_price.reset(); }, "Limit price required for LIMIT orders"},
      {[](OrderFields& f) { f.limit_price = "0"; },
       "Limit price 0 must be a finite number greater than zero"},
      {[](OrderFields& f) { f.type = "MARKET"; }, "Limit price not allowed for MARKET orders"},
      {[](OrderFields& f) {
         // A STOP order with both prices reports the limit price, not the stop price, as not
         // allowed.
         f.type = "STOP";
         f.stop_price = "140";
       },
       "Limit price not allowed for STOP orders"},
      {[](OrderFields& f) { f.stop_price = "140"; }, "Stop price not allowed for LIMIT orders"},
      {[](OrderFields& f) { f.type = "stop_limit"; }, "Stop price required for STOP_LIMIT orders"},
      {[](OrderFields& f) {
         // Removing the limit price leaves a STOP order with no stop price at all.
         f.type = "stop";
         f.limit_price.reset();
       },
       "Stop price required for STOP orders"},
      {[](OrderFields& f) {
         f.type = "stop";
         f.limit_price.reset();
         f.stop_price = "-1";
       },
       "Stop price -1 must be a finite number greater than zero"},
      {[](OrderFields& f) {
         // For a market order, a stop price that is not a number is reported as a parse error, not
         // as not allowed.
         f.type = "market";
         f.limit_price.reset();
         f.stop_price = "x";
       },
       R"(Stop price "x" is not a finite number)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.detail);
    OrderFields fields = limit_buy();
    c.edit(fields);
    const auto request = make_order_request(fields);
    ASSERT_FALSE(request);
    // Each refusal must carry the same kind and cause as the word errors, with the exact detail.
    EXPECT_EQ(request.error().kind(), Error::Kind::Config);
    EXPECT_EQ(request.error().detail(), c.detail);
    EXPECT_EQ(request.error().cause(), Error::Cause::invalid);
  }
}

}  // namespace
}  // namespace halcyx
