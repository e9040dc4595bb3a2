// A TCP relay from a fixed local port to the fake gateway's ephemeral port, so the simulator can
// listen where TWS or IB Gateway would.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <string>
#include <thread>
#include <vector>

namespace halcyx::twssim {

class Relay {
 public:
  // Listens on 127.0.0.1:listen_port (0: any free port) and forwards each connection to
  // 127.0.0.1:target_port. The error is the socket call's text.
  [[nodiscard]] static std::expected<std::unique_ptr<Relay>, std::string> start(
      std::uint16_t listen_port, std::uint16_t target_port);
  ~Relay();
  Relay(const Relay&) = delete;
  Relay& operator=(const Relay&) = delete;

  [[nodiscard]] std::uint16_t port() const { return port_; }

 private:
  Relay(int listen_fd, std::uint16_t port, std::uint16_t target_port);
  void accept_loop();

  int listen_fd_;
  std::uint16_t port_;
  std::uint16_t target_port_;
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;
};

}  // namespace halcyx::twssim
