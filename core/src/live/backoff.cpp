/*
 * Computes reconnection waits. backoff_delay is the pure formula. Backoff counts one outage's
 * attempts and feeds the formula draws from its seeded generator. worth_retrying picks which error
 * causes get another attempt.
 */
#include "live/backoff.hpp"

#include <algorithm>

namespace halcyx {

// Example: first 1000 ms, cap 30000 ms, attempt 4 doubles three times, to 8000 ms; jitter 0.2 with
// draw 0.5 removes 10%, giving 7200 ms. An attempt of 1 or less gets the first wait, and negative
// durations count as zero.
std::chrono::milliseconds backoff_delay(const BackoffPolicy& policy, int attempt, double draw) {
  using std::chrono::milliseconds;
  const auto cap = std::max(policy.cap, milliseconds(0));
  auto wait = std::min(std::max(policy.first, milliseconds(0)), cap);
  // Doubling stops at the cap, so large attempt numbers cannot overflow.
  for (int i = 1; i < attempt && wait < cap; ++i) wait = std::min(wait * 2, cap);
  const double share = std::clamp(policy.jitter, 0.0, 1.0) * std::clamp(draw, 0.0, 1.0);
  return milliseconds(static_cast<std::int64_t>(static_cast<double>(wait.count()) * (1.0 - share)));
}

Backoff::Backoff(BackoffPolicy policy, std::uint64_t seed) : policy_(policy), random_(seed) {}

std::chrono::milliseconds Backoff::next() {
  ++attempts_;
  const double draw = std::uniform_real_distribution<double>(0.0, 1.0)(random_);
  return backoff_delay(policy_, attempts_, draw);
}

bool worth_retrying(const Error& error) {
  switch (error.cause()) {
    case Error::Cause::transport:
    case Error::Cause::disconnected:
      return true;
    default:
      return false;
  }
}

}  // namespace halcyx
