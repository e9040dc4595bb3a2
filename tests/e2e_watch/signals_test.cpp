// The interrupt flag in-process: a signal after take_over raises it and wakes a poll on its
// descriptor instead of ending the process.
#include <poll.h>

#include <csignal>

#include <gtest/gtest.h>

#include "signals.hpp"

namespace {

using halcyx::cli::InterruptFlag;

TEST(InterruptFlag, ASignalRaisesTheFlagAndWakesItsDescriptor) {
  const InterruptFlag& flag = InterruptFlag::take_over();
  ASSERT_GE(flag.fd(), 0);
  pollfd quiet{flag.fd(), POLLIN, 0};
  EXPECT_EQ(::poll(&quiet, 1, 0), 0);
  EXPECT_FALSE(flag.raised());
  EXPECT_EQ(flag.signal(), 0);

  ASSERT_EQ(std::raise(SIGTERM), 0);  // would end the test program without the flag
  ASSERT_EQ(std::raise(SIGINT), 0);
  EXPECT_TRUE(flag.raised());
  EXPECT_EQ(flag.signal(), SIGTERM);  // the first one stays
  pollfd woken{flag.fd(), POLLIN, 0};
  EXPECT_EQ(::poll(&woken, 1, 5000), 1);
  // Taken over again: the same flag, still raised.
  EXPECT_EQ(&InterruptFlag::take_over(), &flag);
  EXPECT_TRUE(flag.raised());
}

}  // namespace
