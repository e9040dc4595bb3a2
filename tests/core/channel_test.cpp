// The event channel: order, the three receive outcomes, and closing from either side across
// threads.
#include "channel.hpp"

#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

using halcyx::make_channel;
using halcyx::RecvError;
using namespace std::chrono_literals;

// A single sender's values come out in the order they were sent.
TEST(Channel, DeliversInSendingOrder) {
  auto [tx, rx] = make_channel<int>();
  for (int i = 1; i <= 5; ++i) ASSERT_TRUE(tx.send(i));
  for (int i = 1; i <= 5; ++i) {
    auto got = rx.try_recv();
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, i);
  }
  EXPECT_EQ(rx.try_recv().error(), RecvError::Empty);
}

TEST(Channel, EmptyTimeoutAndDisconnectedAreDistinct) {
  auto [tx, rx] = make_channel<int>();
  // Empty means nothing is queued but a sender exists. recv_timeout reports the same state as
  // Timeout once the wait ends.
  EXPECT_EQ(rx.try_recv().error(), RecvError::Empty);
  EXPECT_EQ(rx.recv_timeout(10ms).error(), RecvError::Timeout);

  // A copy keeps the channel open after the original is gone.
  auto copy = std::make_unique<halcyx::Sender<int>>(tx);
  { auto gone = std::move(tx); }
  // The original moved into a local that is then destroyed, but the copy still counts as a sender,
  // so the result is Empty, not Disconnected.
  EXPECT_EQ(rx.try_recv().error(), RecvError::Empty);

  ASSERT_TRUE(copy->send(7));
  copy.reset();
  // Values sent before the last sender left are still delivered, then the close shows.
  EXPECT_EQ(rx.recv_timeout(10ms).value(), 7);
  // Disconnected appears only after the queue is drained and no sender is left.
  EXPECT_EQ(rx.try_recv().error(), RecvError::Disconnected);
  EXPECT_EQ(rx.recv_timeout(10ms).error(), RecvError::Disconnected);
  // With no sender left, the blocking recv returns at once instead of waiting.
  EXPECT_EQ(rx.recv().error(), RecvError::Disconnected);
}

TEST(Channel, MovedFromSenderNeitherSendsNorKeepsTheChannelOpen) {
  auto [tx, rx] = make_channel<int>();
  auto moved = std::move(tx);
  // A moved-from sender cannot send and does not count as a sender.
  EXPECT_FALSE(tx.send(1));  // NOLINT(bugprone-use-after-move): the moved-from state is the point
  const halcyx::Sender<int> copy_of_moved = tx;
  // A copy of a moved-from sender sees no live receiver either.
  EXPECT_FALSE(copy_of_moved.receiver_alive());
  ASSERT_TRUE(moved.send(2));
  { auto last = std::move(moved); }
  EXPECT_EQ(rx.try_recv().value(), 2);
  // The moved-to sender was the only one left, so once it is destroyed the channel reports
  // Disconnected after the last value.
  EXPECT_EQ(rx.try_recv().error(), RecvError::Disconnected);
}

TEST(Channel, ReceiveWithTimeoutWakesForAValueFromAnotherThread) {
  auto [tx, rx] = make_channel<int>();
  // The producer owns the only sender. Its send wakes the waiting receive, and 10s is only an
  // upper bound.
  std::thread producer([sender = std::move(tx)]() mutable { (void)sender.send(42); });
  auto got = rx.recv_timeout(10s);
  producer.join();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, 42);
}

TEST(Channel, DroppingTheReceiverStopsProducersOnOtherThreads) {
  auto [tx, rx] = make_channel<int>();
  auto rx_holder = std::make_unique<halcyx::Receiver<int>>(std::move(rx));
  std::vector<std::thread> producers;
  for (int p = 0; p < 2; ++p) {
    // Each thread holds its own copy of tx and keeps sending until send returns false, which
    // happens only once the receiver is gone.
    producers.emplace_back([sender = tx]() mutable {
      int n = 0;
      while (sender.send(n++)) std::this_thread::yield();
      EXPECT_FALSE(sender.receiver_alive());
    });
  }
  EXPECT_TRUE(tx.receiver_alive());
  // Both producers are running once values arrive; then the consumer goes away.
  ASSERT_TRUE(rx_holder->recv_timeout(10s).has_value());
  // Destroying the receiver must make every later send fail; otherwise the joins below would never
  // return.
  rx_holder.reset();
  for (auto& t : producers) t.join();  // each ends at its next failed send
  EXPECT_FALSE(tx.send(1));
  EXPECT_FALSE(tx.receiver_alive());
}

TEST(Channel, QueuedValuesAreReleasedWithTheReceiver) {
  auto [tx, rx] = make_channel<std::shared_ptr<int>>();
  auto value = std::make_shared<int>(1);
  ASSERT_TRUE(tx.send(value));
  // The queued value holds one reference, so the count is 2 while it waits in the channel.
  EXPECT_EQ(value.use_count(), 2);
  { auto gone = std::move(rx); }
  // Destroying the receiver also destroys the values still queued, dropping the count back to 1.
  EXPECT_EQ(value.use_count(), 1);
}

// Three producers each send 500 tagged values. Order is checked only per producer through next[p],
// since the interleaving between producers is not fixed.
TEST(Channel, ReceiverSeesDisconnectedAfterDrainingWhenTheLastProducerEnds) {
  constexpr int kPerProducer = 500;
  auto [tx, rx] = make_channel<std::pair<int, int>>();
  std::vector<std::thread> producers;
  for (int p = 0; p < 3; ++p) {
    producers.emplace_back([sender = tx, p]() mutable {
      // A failed ASSERT inside the thread only returns from the lambda; it does not stop the test.
      for (int i = 0; i < kPerProducer; ++i) ASSERT_TRUE(sender.send({p, i}));
    });
  }
  { auto last_local = std::move(tx); }

  std::vector<int> next(3, 0);
  int received = 0;
  for (;;) {
    auto got = rx.recv_timeout(10s);
    // Disconnected can arrive only after all 1500 values, because this thread's own sender was
    // dropped above and each copy ends with its thread.
    if (!got) {
      EXPECT_EQ(got.error(), RecvError::Disconnected);
      break;
    }
    auto [p, i] = *got;
    EXPECT_EQ(i, next[p]) << "producer " << p << " out of order";
    next[p] = i + 1;
    ++received;
  }
  for (auto& t : producers) t.join();
  EXPECT_EQ(received, 3 * kPerProducer);
}

TEST(Channel, BlockingReceiveEndsWhenTheLastSenderLeavesAnotherThread) {
  auto [tx, rx] = make_channel<int>();
  std::thread producer([sender = std::move(tx)]() mutable { (void)sender.send(1); });
  // recv blocks until the value arrives, then reports Disconnected once the thread's sender is
  // destroyed at the end of its lambda.
  EXPECT_EQ(rx.recv().value(), 1);
  EXPECT_EQ(rx.recv().error(), RecvError::Disconnected);
  producer.join();
}

}  // namespace
