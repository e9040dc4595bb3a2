// Misbehaving HTTP peers on 127.0.0.1: a listener that hands each connection to a test's
// handler on its own thread, and the building blocks of hostile replies.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace halcyx::hostile {

class Server;

// One accepted connection, as the handler sees it.
class Conn {
 public:
  Conn(int fd, Server& server) : fd_(fd), server_(server) {}
  // Reads one request: the head and the body its Content-Length announces. Nothing on end of
  // stream or when the server stops. Every request read is recorded by the server.
  std::optional<std::string> read_request();
  // Writes all of `bytes`; false when the peer is gone or the server stops.
  bool send(std::string_view bytes);
  // Waits until the peer closes the connection or the server stops, reading nothing.
  void hold();
  [[nodiscard]] bool stopping() const;

 private:
  int fd_;
  Server& server_;
  std::string pending_;
};

class Server {
 public:
  using Handler = std::function<void(Conn&)>;

  // Listens on 127.0.0.1 (a free port) and runs `handler` for each connection.
  static std::unique_ptr<Server> start(Handler handler);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  [[nodiscard]] std::uint16_t port() const { return port_; }
  // "http://127.0.0.1:{port}"
  [[nodiscard]] std::string base_url() const;
  [[nodiscard]] std::vector<std::string> requests() const;
  [[nodiscard]] std::size_t connections() const { return connections_.load(); }
  [[nodiscard]] bool stopping() const { return stop_.load(); }

 private:
  friend class Conn;
  explicit Server(Handler handler) : handler_(std::move(handler)) {}
  void accept_loop();
  void record(std::string request);

  Handler handler_;
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<std::size_t> connections_{0};
  std::thread acceptor_;
  mutable std::mutex mutex_;
  std::vector<std::thread> workers_;
  std::vector<int> fds_;
  std::vector<std::string> requests_;
};

// The head of a reply: status line, the given header lines, and the blank line.
[[nodiscard]] std::string reply_head(int status, const std::vector<std::string>& headers);

// A gzip member whose data inflates to `size` zero bytes, about 160 times smaller.
[[nodiscard]] std::string gzip_zeros(std::size_t size);

// The Sec-WebSocket-Accept value for a client's Sec-WebSocket-Key.
[[nodiscard]] std::string websocket_accept(std::string_view key);

// The value of header `name` (case-insensitive) in a request head, if any.
[[nodiscard]] std::optional<std::string> header_of(std::string_view request, std::string_view name);

}  // namespace halcyx::hostile
