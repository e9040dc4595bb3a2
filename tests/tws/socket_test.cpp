// The socket layer's own limits: a peer that stops reading cannot hold a writer forever.
#include "socket.hpp"

#include <chrono>
#include <string>

#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace {

TEST(WriteAll, PeerThatStopsReadingTimesOutAndGonePeerResets) {
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  const int small = 4096;
  ::setsockopt(fds[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  const std::string big(4 << 20, 'x');  // far more than both buffers hold

  const auto stuck = tws::detail::write_all(fds[0], big, std::chrono::milliseconds(100));
  ASSERT_FALSE(stuck.has_value());
  EXPECT_EQ(stuck.error().kind, tws::ErrorKind::timed_out);
  EXPECT_EQ(stuck.error().message, "sending to the gateway timed out: it took no data for 100 ms");

  ::close(fds[1]);
  const auto gone = tws::detail::write_all(fds[0], big, std::chrono::milliseconds(100));
  ASSERT_FALSE(gone.has_value());
  EXPECT_EQ(gone.error().kind, tws::ErrorKind::connection_reset);
  ::close(fds[0]);
}

}  // namespace
