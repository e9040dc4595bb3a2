// Shared by the long-running session tests: the process's thread count and a fake server with a
// paper account on the push channel.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <thread>
#include <variant>

#include "dx_fixtures.hpp"

namespace halcyx::dxtrade::dxtest {

// The threads of this process now.
inline std::size_t live_threads() {
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& entry :
       std::filesystem::directory_iterator("/proc/self/task")) {
    ++count;
  }
  return count;
}

// Waits until `condition` holds, checking it every millisecond; false after `timeout`.
inline bool eventually(const std::function<bool()>& condition,
                       std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// Takes events until one satisfies `match`; nullopt when the channel ends or after 5 s.
inline std::optional<BrokerEvent> await_event(
    EventReceiver& events, const std::function<bool(const BrokerEvent&)>& match,
    std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    auto event = events.recv_timeout(std::chrono::milliseconds(50));
    if (event && match(*event)) return std::move(*event);
    if (!event && event.error() == RecvError::Disconnected) break;
  }
  return std::nullopt;
}

template <class E>
std::function<bool(const BrokerEvent&)> is() {
  return [](const BrokerEvent& e) { return std::holds_alternative<E>(e); };
}

// A server whose push channel opens with the paper account ACC1 and its user route.
inline std::unique_ptr<fake::FakeDxTradeServer> paper_server() {
  auto server = start_server();
  if (server) {
    server->set_default_push_script(
        {.frames = {accounts_frame("ACC1") + user_settings_frame("ACC1")}});
  }
  return server;
}

}  // namespace halcyx::dxtrade::dxtest
