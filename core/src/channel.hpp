// An unbounded multi-producer, single-consumer channel: FIFO, sends never block, a closed
// side is reported to the other (disconnected apart from empty and timed out).
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <utility>

namespace halcyx {

enum class RecvError { Empty, Timeout, Disconnected };

namespace detail {
template <class T>
struct ChannelCore {
  std::mutex mutex;
  std::condition_variable ready;
  std::deque<T> queue;
  std::size_t senders = 0;
  bool receiver_alive = true;
};
}  // namespace detail

template <class T>
class Receiver;

// The sending side; copies share the channel. The channel closes for the receiver when the
// last sender is gone.
template <class T>
class Sender {
 public:
  explicit Sender(std::shared_ptr<detail::ChannelCore<T>> core) : core_(std::move(core)) {
    if (!core_) return;  // a copy of a moved-from sender: detached like its source
    std::lock_guard lock(core_->mutex);
    ++core_->senders;
  }
  Sender(const Sender& other) : Sender(other.core_) {}
  Sender(Sender&& other) noexcept : core_(std::move(other.core_)) {}
  Sender& operator=(Sender other) noexcept {
    std::swap(core_, other.core_);
    return *this;
  }
  ~Sender() { release(); }

  // Queues a value; false (value dropped) once the receiver is gone.
  [[nodiscard]] bool send(T value) {
    if (!core_) return false;
    {
      std::lock_guard lock(core_->mutex);
      if (!core_->receiver_alive) return false;
      core_->queue.push_back(std::move(value));
    }
    core_->ready.notify_one();
    return true;
  }

  // True while the receiving end exists.
  [[nodiscard]] bool receiver_alive() const {
    if (!core_) return false;
    std::lock_guard lock(core_->mutex);
    return core_->receiver_alive;
  }

 private:
  void release() {
    if (!core_) return;
    bool last = false;
    {
      std::lock_guard lock(core_->mutex);
      last = --core_->senders == 0;
    }
    if (last) core_->ready.notify_all();
    core_.reset();
  }
  std::shared_ptr<detail::ChannelCore<T>> core_;
};

// The receiving side (one consumer). Dropping it makes every later send fail.
template <class T>
class Receiver {
 public:
  explicit Receiver(std::shared_ptr<detail::ChannelCore<T>> core) : core_(std::move(core)) {}
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& other) noexcept {
    if (this != &other) {
      close();
      core_ = std::move(other.core_);
    }
    return *this;
  }
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  ~Receiver() { close(); }

  // Takes the next value without waiting: Empty, or Disconnected once drained and closed.
  [[nodiscard]] std::expected<T, RecvError> try_recv() {
    std::lock_guard lock(core_->mutex);
    return take_locked();
  }

  // Waits up to `timeout` for the next value: Timeout, or Disconnected once drained and closed.
  [[nodiscard]] std::expected<T, RecvError> recv_timeout(std::chrono::milliseconds timeout) {
    std::unique_lock lock(core_->mutex);
    core_->ready.wait_for(lock, timeout,
                          [&] { return !core_->queue.empty() || core_->senders == 0; });
    auto result = take_locked();
    if (!result && result.error() == RecvError::Empty) return std::unexpected(RecvError::Timeout);
    return result;
  }

  // Waits for the next value; Disconnected once drained and closed.
  [[nodiscard]] std::expected<T, RecvError> recv() {
    std::unique_lock lock(core_->mutex);
    core_->ready.wait(lock, [&] { return !core_->queue.empty() || core_->senders == 0; });
    return take_locked();
  }

 private:
  std::expected<T, RecvError> take_locked() {
    if (!core_->queue.empty()) {
      T value = std::move(core_->queue.front());
      core_->queue.pop_front();
      return value;
    }
    return std::unexpected(core_->senders == 0 ? RecvError::Disconnected : RecvError::Empty);
  }
  void close() {
    if (!core_) return;
    std::lock_guard lock(core_->mutex);
    core_->receiver_alive = false;
    core_->queue.clear();
  }
  std::shared_ptr<detail::ChannelCore<T>> core_;
};

// Makes a new channel.
template <class T>
[[nodiscard]] std::pair<Sender<T>, Receiver<T>> make_channel() {
  auto core = std::make_shared<detail::ChannelCore<T>>();
  Sender<T> sender(core);
  Receiver<T> receiver(std::move(core));
  return {std::move(sender), std::move(receiver)};
}

}  // namespace halcyx
