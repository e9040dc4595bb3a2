/*
 * Runs one background thread that polls an eventfd, the listening socket and every accepted
 * control connection. Bytes read from a connection are kept in its Client until a newline
 * completes a line; each line is parsed by parse_fault_command, applied to the shared FaultSwitch
 * and answered on the same socket. start builds the non-blocking loopback listener and the eventfd
 * before the constructor launches the thread. The destructor signals the eventfd, joins the thread
 * and only then closes both descriptors. Client sockets are opened and closed only on the serving
 * thread.
 */
#include "control_server.hpp"

#include <cerrno>
#include <cstring>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

namespace halcyx::sim {

namespace {

// A command line longer than this is an error and ends the connection.
constexpr std::size_t kMaxLine = 1024;

// One accepted control connection, owned by the serving thread's client list.
struct Client {
  int fd = -1;
  std::string pending;  // bytes after the last complete line
};

// Answers are a few bytes on a socket that is writable almost always; a client that does not
// read them is dropped.
bool send_all(int fd, std::string_view text) {
  // A short send advances the view and sends the rest; EINTR retries, while 0 or any other error
  // (EAGAIN too, since client sockets are non-blocking) gives up. MSG_NOSIGNAL turns a closed peer
  // into an error instead of SIGPIPE.
  while (!text.empty()) {
    const ssize_t n = ::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Carries out every complete line of the client's bytes; false when the connection should end.
bool serve_lines(Client& client, FaultSwitch& faults) {
  // Drains every complete line in order. With pending "drop\nstall o", "drop" is carried out and
  // answered "ok\n", and "stall o" waits for more bytes. A complete overlong line is only answered
  // with an error, but an unfinished tail past kMaxLine ends the connection, which bounds pending.
  for (;;) {
    const auto newline = client.pending.find('\n');
    if (newline == std::string::npos) {
      if (client.pending.size() <= kMaxLine) return true;
      (void)send_all(client.fd, "error: line too long\n");
      return false;
    }
    const std::string line = client.pending.substr(0, newline);
    client.pending.erase(0, newline + 1);
    std::string answer = "ok\n";
    if (line.size() > kMaxLine) {
      answer = "error: line too long\n";
    } else if (auto command = parse_fault_command(line)) {
      apply(faults, *command);
    } else {
      answer = "error: " + command.error() + "\n";
    }
    if (!send_all(client.fd, answer)) return false;
  }
}

}  // namespace

std::expected<std::unique_ptr<ControlServer>, std::string> ControlServer::start(
    std::uint16_t port, FaultSwitch& faults) {
  // Non-blocking, so accept4 returns at once instead of hanging when a readiness report is stale.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return std::unexpected(std::string(std::strerror(errno)));
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 8) != 0) {
    std::string text = std::strerror(errno);
    ::close(fd);
    return std::unexpected(text);
  }
  // With port 0 the kernel picked the port; reading it back lets port() report the real one.
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  const int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) {
    std::string text = std::strerror(errno);
    ::close(fd);
    return std::unexpected(text);
  }
  return std::unique_ptr<ControlServer>(new ControlServer(fd, wake, ntohs(addr.sin_port), faults));
}

ControlServer::ControlServer(int listen_fd, int wake_fd, std::uint16_t port, FaultSwitch& faults)
    : listen_fd_(listen_fd), wake_fd_(wake_fd), port_(port), faults_(faults) {
  // Started last, after every member is set, because serve() reads them at once.
  thread_ = std::thread([this] { serve(); });
}

ControlServer::~ControlServer() {
  const std::uint64_t one = 1;
  // Any write makes the eventfd readable, so the blocked poll returns and serve() leaves its loop;
  // join runs before the closes so the thread never polls a closed descriptor.
  [[maybe_unused]] const ssize_t n = ::write(wake_fd_, &one, sizeof one);
  thread_.join();
  ::close(listen_fd_);
  ::close(wake_fd_);
}

void ControlServer::serve() {
  std::vector<Client> clients;
  for (;;) {
    // Rebuilt each pass: slot 0 is the wake fd, slot 1 the listener, and slot i+2 is clients[i].
    std::vector<pollfd> fds = {{wake_fd_, POLLIN, 0}, {listen_fd_, POLLIN, 0}};
    for (const auto& c : clients) fds.push_back({c.fd, POLLIN, 0});
    if (::poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    // Stopping wins over any other ready descriptor in the same pass.
    if (fds[0].revents != 0) break;  // stopping
    std::vector<Client> kept;
    for (std::size_t i = 0; i < clients.size(); ++i) {
      Client& client = clients[i];
      bool keep = true;
      // Nonzero also covers POLLHUP and POLLERR; recv then returns 0 or an error and the client is
      // closed.
      if (fds[i + 2].revents != 0) {
        char buffer[4096];
        const ssize_t n = ::recv(client.fd, buffer, sizeof buffer, 0);
        if (n > 0) {
          client.pending.append(buffer, static_cast<std::size_t>(n));
          keep = serve_lines(client, faults_);
        } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
          keep = false;
        }
      }
      if (keep) {
        kept.push_back(std::move(client));
      } else {
        ::close(client.fd);
      }
    }
    clients = std::move(kept);
    // Accepted after the client pass so the slot indexes above still match; one accept a pass, and
    // further queued connections keep the listener readable for the next poll.
    if ((fds[1].revents & POLLIN) != 0) {
      const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd >= 0) clients.push_back(Client{fd, {}});
    }
  }
  for (auto& c : clients) ::close(c.fd);
}

}  // namespace halcyx::sim
