/*
 * Tests take_market_option through a helper that feeds it a command line word by word, the way a
 * program's argument loop would, stopping at the first bad or unrecognised option. Each call that
 * takes a value moves the index past that value. One test checks that every option lands in
 * MarketSettings and that an empty command line keeps the defaults. The other checks the exact
 * reason text for each refused value.
 */
#include "market_options.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace halcyx::sim::market {
namespace {

// Reads every word of `words` as market options; the error of the first bad one.
std::expected<MarketSettings, std::string> read(std::vector<std::string> words) {
  // args[0] stands for the program name, as in argv, so parsing starts at index 1. The words are
  // pointed at in place, so `words` must outlive args.
  std::vector<char*> args = {const_cast<char*>("sim")};
  for (auto& w : words) args.push_back(w.data());
  MarketSettings settings;
  // take_market_option moves i past any value it takes, so ++i lands on the next option. For
  // example, --seed 5 at i=1 leaves i at 2, and the loop resumes at 3; otherwise "5" would come
  // back not_mine.
  for (std::size_t i = 1; i < args.size(); ++i) {
    std::string error;
    switch (take_market_option(args, i, settings, error)) {
      case MarketOption::taken:
        break;
      case MarketOption::bad:
        return std::unexpected(error);
      case MarketOption::not_mine:
        // An unrecognised word is reported with its own text, so the refusal table can match it,
        // as in "not mine: --port".
        return std::unexpected("not mine: " + std::string(args[i]));
    }
  }
  return settings;
}

TEST(MarketOptions, ReadsEveryOption) {
  const auto settings =
      read({"--seed", "18446744073709551615", "--rate", "2.5", "--live", "--fixed-quote",
            "AAPL=190.5/190.52", "--fixed-quote", "X=1/1", "--max-quantity", "500"});
  ASSERT_TRUE(settings.has_value()) << settings.error();
  // The largest unsigned 64-bit value must come through whole, so the seed is read over its full
  // range.
  EXPECT_EQ(settings->seed, 18446744073709551615ULL);
  EXPECT_DOUBLE_EQ(settings->rate, 2.5);
  EXPECT_TRUE(settings->live);
  EXPECT_DOUBLE_EQ(settings->max_quantity, 500);
  // Two --fixed-quote options give two symbols; the second does not replace the first.
  ASSERT_EQ(settings->fixed_quotes.size(), 2u);
  EXPECT_DOUBLE_EQ(settings->fixed_quotes.at("AAPL").bid, 190.5);
  EXPECT_DOUBLE_EQ(settings->fixed_quotes.at("AAPL").ask, 190.52);
  EXPECT_DOUBLE_EQ(settings->fixed_quotes.at("X").ask, 1);

  // With no words the loop never runs, so these values are the MarketSettings defaults.
  const auto defaults = read({});
  EXPECT_EQ(defaults->seed, 1u);
  EXPECT_DOUBLE_EQ(defaults->rate, 4);
  EXPECT_FALSE(defaults->live);
  EXPECT_DOUBLE_EQ(defaults->max_quantity, 0);
}

TEST(MarketOptions, RefusesBadValuesWithTheReason) {
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"--seed"}, "--seed needs a value"},
      {{"--seed", "-1"}, "--seed wants a whole number from 0, not \"-1\""},
      {{"--seed", "1.5"}, "--seed wants a whole number from 0, not \"1.5\""},
      {{"--rate", "0"}, "--rate wants updates per second above 0 and up to 1000, not \"0\""},
      {{"--rate", "1001"}, "--rate wants updates per second above 0 and up to 1000, not \"1001\""},
      {{"--rate", "fast"}, "--rate wants updates per second above 0 and up to 1000, not \"fast\""},
      {{"--max-quantity", "0"}, "--max-quantity wants a quantity above zero, not \"0\""},
      {{"--fixed-quote", "AAPL"}, "--fixed-quote wants SYMBOL=BID/ASK, not \"AAPL\""},
      {{"--fixed-quote", "=1/2"}, "--fixed-quote wants SYMBOL=BID/ASK, not \"=1/2\""},
      {{"--fixed-quote", "A=1"}, "--fixed-quote wants SYMBOL=BID/ASK, not \"A=1\""},
      {{"--fixed-quote", "A=0/1"}, "--fixed-quote prices must be numbers above zero: \"A=0/1\""},
      {{"--fixed-quote", "A=1/x"}, "--fixed-quote prices must be numbers above zero: \"A=1/x\""},
      {{"--fixed-quote", "A=2/1"}, "--fixed-quote ask below bid: \"A=2/1\""},
      {{"--port", "1"}, "not mine: --port"},
  };
  // Each case is read on its own, so only its first bad word decides the reason.
  for (const auto& [words, reason] : cases) {
    const auto settings = read(words);
    ASSERT_FALSE(settings.has_value()) << reason;
    EXPECT_EQ(settings.error(), reason);
  }
}

}  // namespace
}  // namespace halcyx::sim::market
