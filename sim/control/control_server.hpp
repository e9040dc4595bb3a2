// The simulators' control port: text lines on 127.0.0.1, each carried out on a FaultSwitch and
// answered "ok" or "error: REASON". One thread serves every control connection.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <thread>

#include "fault_command.hpp"

namespace halcyx::sim {

class ControlServer {
 public:
  // Listens on 127.0.0.1:port (0: any free port) and serves until destroyed; `faults` must
  // outlive the server. Errors: the socket call's text.
  [[nodiscard]] static std::expected<std::unique_ptr<ControlServer>, std::string> start(
      std::uint16_t port, FaultSwitch& faults);
  // Stops serving and closes every control connection.
  ~ControlServer();
  ControlServer(const ControlServer&) = delete;
  ControlServer& operator=(const ControlServer&) = delete;

  [[nodiscard]] std::uint16_t port() const { return port_; }

 private:
  ControlServer(int listen_fd, int wake_fd, std::uint16_t port, FaultSwitch& faults);
  void serve();

  int listen_fd_;
  int wake_fd_;
  std::uint16_t port_;
  FaultSwitch& faults_;
  std::thread thread_;
};

}  // namespace halcyx::sim
