// Sequences and subscriptions of the client: a queue that the reader thread fills and a caller
// drains. They never keep the client alive; when the connection ends they end too ("no more").
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <utility>

namespace tws {

namespace detail {

// Queue shared by the reader thread (push, close) and the holder of a Stream (pop).
template <class T>
class Queue {
 public:
  // Adds an item; returns false when the queue was already closed.
  bool push(T item) {
    {
      std::lock_guard lock(mutex_);
      if (closed_) return false;
      items_.push_back(std::move(item));
    }
    ready_.notify_all();
    return true;
  }
  // Adds a last item and closes the queue in one step.
  void push_and_close(T item) {
    {
      std::lock_guard lock(mutex_);
      if (closed_) return;
      items_.push_back(std::move(item));
      closed_ = true;
    }
    ready_.notify_all();
  }
  void close() {
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
    }
    ready_.notify_all();
  }
  std::optional<T> pop() {
    std::unique_lock lock(mutex_);
    ready_.wait(lock, [&] { return !items_.empty() || closed_; });
    return take(lock);
  }
  std::optional<T> pop_until(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(mutex_);
    ready_.wait_until(lock, deadline, [&] { return !items_.empty() || closed_; });
    return take(lock);
  }
  // Like pop_until(), and a stop request on the token wakes the wait at once.
  std::optional<T> pop_until(std::chrono::steady_clock::time_point deadline, std::stop_token stop) {
    std::unique_lock lock(mutex_);
    ready_.wait_until(lock, stop, deadline, [&] { return !items_.empty() || closed_; });
    return take(lock);
  }
  std::optional<T> pop(std::stop_token stop) {
    std::unique_lock lock(mutex_);
    ready_.wait(lock, stop, [&] { return !items_.empty() || closed_; });
    return take(lock);
  }
  std::optional<T> try_pop() {
    std::unique_lock lock(mutex_);
    return take(lock);
  }
  bool ended() const {
    std::lock_guard lock(mutex_);
    return closed_ && items_.empty();
  }
  bool closed() const {
    std::lock_guard lock(mutex_);
    return closed_;
  }

 private:
  std::optional<T> take(std::unique_lock<std::mutex>&) {
    if (items_.empty()) return std::nullopt;
    T item = std::move(items_.front());
    items_.pop_front();
    return item;
  }

  mutable std::mutex mutex_;
  std::condition_variable_any ready_;  // _any: waits that a stop token can wake
  std::deque<T> items_;
  bool closed_ = false;
};

}  // namespace detail

// One request's answers in arrival order, or one subscription's updates. Move-only. Dropping it
// (or cancel()) stops the request at the gateway where the protocol has a cancel message.
template <class T>
class Stream {
 public:
  Stream(std::shared_ptr<detail::Queue<T>> queue, std::function<void()> release)
      : queue_(std::move(queue)), release_(std::move(release)) {}
  Stream(Stream&& other) noexcept
      : queue_(std::move(other.queue_)), release_(std::exchange(other.release_, nullptr)) {}
  Stream& operator=(Stream&& other) noexcept {
    if (this != &other) {
      cancel();
      queue_ = std::move(other.queue_);
      release_ = std::exchange(other.release_, nullptr);
    }
    return *this;
  }
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;
  ~Stream() { cancel(); }

  // Blocks until the next item; absent means "no more" (ended, cancelled or connection gone).
  [[nodiscard]] std::optional<T> next() { return queue_ ? queue_->pop() : std::nullopt; }
  // Like next(), but gives up after timeout; ended() tells a time-out from the end.
  [[nodiscard]] std::optional<T> next_for(std::chrono::milliseconds timeout) {
    if (!queue_) return std::nullopt;
    return queue_->pop_until(std::chrono::steady_clock::now() + timeout);
  }
  // Like next_for(), with a point in time: several waits can share one deadline.
  [[nodiscard]] std::optional<T> next_until(std::chrono::steady_clock::time_point deadline) {
    if (!queue_) return std::nullopt;
    return queue_->pop_until(deadline);
  }
  // Like next() and next_until(); a stop request on the token ends the wait at once (absent,
  // and ended() stays false).
  [[nodiscard]] std::optional<T> next(std::stop_token stop) {
    return queue_ ? queue_->pop(std::move(stop)) : std::nullopt;
  }
  [[nodiscard]] std::optional<T> next_until(std::chrono::steady_clock::time_point deadline,
                                            std::stop_token stop) {
    return queue_ ? queue_->pop_until(deadline, std::move(stop)) : std::nullopt;
  }
  // Returns a waiting item without blocking, or absent when nothing is waiting.
  [[nodiscard]] std::optional<T> try_next() { return queue_ ? queue_->try_pop() : std::nullopt; }
  // True once the stream has ended and every item has been read.
  [[nodiscard]] bool ended() const { return !queue_ || queue_->ended(); }

  // Ends the stream now and tells the gateway where the request has a cancel message. Items
  // already received can still be read.
  void cancel() {
    if (release_) std::exchange(release_, nullptr)();
    if (queue_) queue_->close();
  }

 private:
  std::shared_ptr<detail::Queue<T>> queue_;
  std::function<void()> release_;
};

}  // namespace tws
