// The simulator's paper login: two accounts, positions, working orders, an account summary and
// P&L updates that drift while clients are subscribed.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include "fake_gateway.hpp"

namespace halcyx::twssim {

// Returns the gateway script of the paper login.
[[nodiscard]] tws::fake::GatewayScript paper_login_script();

// A fake gateway serving the paper login on 127.0.0.1:port (0: any free port; see
// gateway().listening()); every `period` it sends each P&L subscriber an update.
class PaperGateway {
 public:
  explicit PaperGateway(std::chrono::milliseconds period, std::uint16_t port = 0);
  ~PaperGateway();
  PaperGateway(const PaperGateway&) = delete;
  PaperGateway& operator=(const PaperGateway&) = delete;

  [[nodiscard]] tws::fake::FakeGateway& gateway() { return *gateway_; }

 private:
  void tick_loop(std::chrono::milliseconds period);

  std::mutex mutex_;
  std::set<std::int64_t> pnl_requests_;  // request ids of P&L subscriptions seen
  std::unique_ptr<tws::fake::FakeGateway> gateway_;
  std::condition_variable stop_changed_;
  bool stopping_ = false;  // under mutex_
  std::thread ticker_;
};

}  // namespace halcyx::twssim
