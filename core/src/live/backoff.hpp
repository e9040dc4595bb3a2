// When to try a lost link again: capped exponential waits with jitter, and which failures are
// worth another try at all. Pure; the connectors' reconnection loops run on it.
#pragma once

#include <chrono>
#include <cstdint>
#include <random>

#include "error.hpp"

namespace halcyx {

struct BackoffPolicy {
  std::chrono::milliseconds first{1'000};  // the wait before the first new attempt
  std::chrono::milliseconds cap{30'000};   // no wait is longer
  // Each wait is shortened by a random share of at most this much, so that many clients that
  // lost the same server do not all come back in the same instant.
  double jitter = 0.2;
  friend bool operator==(const BackoffPolicy&, const BackoffPolicy&) = default;
};

// The wait before attempt `attempt` (1 for the first): first * 2^(attempt-1), at most cap, less
// jitter * draw of it; draw is in [0, 1).
[[nodiscard]] std::chrono::milliseconds backoff_delay(const BackoffPolicy& policy, int attempt,
                                                      double draw);

// Counts the attempts of one outage and hands out their waits.
class Backoff {
 public:
  explicit Backoff(BackoffPolicy policy = {}, std::uint64_t seed = std::random_device{}());
  // Counts a new attempt and returns the wait before it.
  [[nodiscard]] std::chrono::milliseconds next();
  // The attempts counted since the link was last up.
  [[nodiscard]] int attempts() const { return attempts_; }
  // The link is up again: the next outage starts from the first wait.
  void reset() { attempts_ = 0; }

 private:
  BackoffPolicy policy_;
  std::mt19937_64 random_;
  int attempts_ = 0;
};

// Whether a failed (re)connection is worth another try: transport failures and lost links
// are; a refused login, a guard, the configuration or bad input never fix themselves.
[[nodiscard]] bool worth_retrying(const Error& error);

}  // namespace halcyx
