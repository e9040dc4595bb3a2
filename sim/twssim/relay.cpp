/*
 * Accepts local TCP connections on one port. For each one it opens a fresh connection to a target
 * port on the loopback address, and a detached thread copies bytes both ways until either end
 * closes. start() binds and listens before the object exists, so a failure returns the socket
 * error text and no thread is started. The constructor then starts the accept thread. The
 * destructor shuts the listening socket down to wake that thread before joining it.
 */
#include "relay.hpp"

#include <cerrno>
#include <cstring>
#include <memory>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace halcyx::twssim {

namespace {

sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  return addr;
}

bool write_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    // MSG_NOSIGNAL makes a write to a closed peer fail with an error instead of raising SIGPIPE,
    // so the pump just ends.
    const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    // A zero-byte send counts as failure, so the loop cannot spin without progress.
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// Copies bytes both ways until either side closes.
void pump(int a, int b) {
  pollfd fds[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
  char buffer[65536];
  for (;;) {
    // The 500 ms timeout only bounds each wait. On a timeout every revents is zero and the loop
    // polls again.
    if (::poll(fds, 2, 500) < 0 && errno != EINTR) break;
    bool done = false;
    for (int i = 0; i < 2 && !done; ++i) {
      if ((fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
      const ssize_t n = ::recv(fds[i].fd, buffer, sizeof buffer, 0);
      // An orderly close (a read of 0), a read error or a failed forward ends both directions at
      // once, and both sockets are closed below.
      if (n <= 0 || !write_all(fds[1 - i].fd, buffer, static_cast<std::size_t>(n))) done = true;
    }
    if (done) break;
  }
  ::close(a);
  ::close(b);
}

}  // namespace

std::expected<std::unique_ptr<Relay>, std::string> Relay::start(std::uint16_t listen_port,
                                                                std::uint16_t target_port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(std::string(std::strerror(errno)));
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr = loopback(listen_port);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 16) != 0) {
    std::string text = std::strerror(errno);
    ::close(fd);
    return std::unexpected(text);
  }
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  return std::unique_ptr<Relay>(new Relay(fd, ntohs(addr.sin_port), target_port));
}

Relay::Relay(int listen_fd, std::uint16_t port, std::uint16_t target_port)
    : listen_fd_(listen_fd), port_(port), target_port_(target_port) {
  acceptor_ = std::thread([this] { accept_loop(); });
}

Relay::~Relay() {
  stopping_ = true;
  ::shutdown(listen_fd_, SHUT_RDWR);
  acceptor_.join();
  ::close(listen_fd_);
}

void Relay::accept_loop() {
  while (!stopping_) {
    const int client = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;
    }
    const int upstream = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in target = loopback(target_port_);
    // If the target cannot be reached, the client connection is closed at once and the relay keeps
    // accepting.
    if (upstream < 0 ||
        ::connect(upstream, reinterpret_cast<sockaddr*>(&target), sizeof target) != 0) {
      if (upstream >= 0) ::close(upstream);
      ::close(client);
      continue;
    }
    int one = 1;
    ::setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    ::setsockopt(upstream, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // The simulator runs until it is stopped; connection threads end with their sockets.
    std::thread(pump, client, upstream).detach();
  }
}

}  // namespace halcyx::twssim
