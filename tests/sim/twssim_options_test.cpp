// halcyx-twssim's command line: market and account options beside the shared fault switches.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "options.hpp"

namespace halcyx::twssim {
namespace {

// The vector of words is taken by value and left non-const, so each string can hand out a writable
// char* that stays valid while parse_options runs. No program name is put in front: the words go
// in as they stand.
std::expected<SimOptions, std::string> parse(std::vector<std::string> words) {
  std::vector<char*> args;
  for (auto& w : words) args.push_back(w.data());
  return parse_options(args);
}

TEST(TwsSimOptions, ReadsEveryOption) {
  // Flags such as --live and --stall take no value. Each --fixed-quote adds one SYMBOL=BID/ASK
  // entry to a map keyed by symbol, so the two quotes here give two entries.
  const auto o = parse({"--port", "0", "--seed", "42", "--rate", "2.5", "--live", "--fixed-quote",
                        "AAPL=189.5/189.52", "--fixed-quote", "MSFT=410/410.1", "--max-quantity",
                        "500", "--stall", "--control-port", "0"});
  ASSERT_TRUE(o) << o.error();
  EXPECT_EQ(o->port, 0);
  EXPECT_EQ(o->market.seed, 42u);
  EXPECT_DOUBLE_EQ(o->market.rate, 2.5);
  EXPECT_TRUE(o->market.live);
  ASSERT_EQ(o->market.fixed_quotes.size(), 2u);
  EXPECT_EQ(o->market.fixed_quotes.at("AAPL").bid, 189.5);
  EXPECT_EQ(o->market.fixed_quotes.at("AAPL").ask, 189.52);
  EXPECT_EQ(o->market.fixed_quotes.at("MSFT").bid, 410);
  EXPECT_EQ(o->market.fixed_quotes.at("MSFT").ask, 410.1);
  EXPECT_EQ(o->market.max_quantity, 500.0);
  EXPECT_TRUE(o->faults.stall);
  EXPECT_EQ(o->faults.control_port, 0);
  EXPECT_FALSE(o->help);

  // Empty arguments give the defaults. A max_quantity of 0 can only come from the default, since
  // an explicit "--max-quantity 0" is refused below.
  const auto defaults = parse({});
  ASSERT_TRUE(defaults);
  EXPECT_EQ(defaults->port, 4002);
  EXPECT_FALSE(defaults->market.live);
  EXPECT_EQ(defaults->market.max_quantity, 0);
  // value() throws if parsing failed, so a refused --help fails the test here instead of reading a
  // bad result.
  EXPECT_TRUE(parse({"--help"}).value().help);
}

// Each refusal is checked word for word. The rate must lie in (0, 1000], and "nan" fails that test
// too. A negative seed is refused. The port and --drop-after refusals use a shorter, generic
// wording. A value-taking option given as the last word reports "needs a value".
TEST(TwsSimOptions, RefusesBadValuesNamingTheOption) {
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"--rate", "0"}, "--rate wants updates per second above 0 and up to 1000, not \"0\""},
      {{"--rate", "nan"}, "--rate wants updates per second above 0 and up to 1000, not \"nan\""},
      {{"--seed", "-1"}, "--seed wants a whole number from 0, not \"-1\""},
      {{"--port", "70000"}, "--port: bad value \"70000\""},
      {{"--max-quantity", "0"}, "--max-quantity wants a quantity above zero, not \"0\""},
      {{"--max-quantity"}, "--max-quantity needs a value"},
      {{"--fixed-quote", "AAPL"}, "--fixed-quote wants SYMBOL=BID/ASK, not \"AAPL\""},
      {{"--fixed-quote", "=1/2"}, "--fixed-quote wants SYMBOL=BID/ASK, not \"=1/2\""},
      {{"--fixed-quote", "AAPL=2/x"},
       "--fixed-quote prices must be numbers above zero: \"AAPL=2/x\""},
      {{"--fixed-quote", "AAPL=2/1"}, "--fixed-quote ask below bid: \"AAPL=2/1\""},
      {{"--drop-after", "soon"}, "--drop-after has a missing or bad value"},
      {{"--verbose"}, "unknown option --verbose"},
      {{"--port"}, "--port needs a value"},
  };
  for (const auto& [words, error] : cases) {
    // Traces by the option word, the first word of each case.
    SCOPED_TRACE(words.front());
    const auto o = parse(words);
    ASSERT_FALSE(o);
    EXPECT_EQ(o.error(), error);
  }
}

}  // namespace
}  // namespace halcyx::twssim
