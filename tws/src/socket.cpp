/*
 * Provides the POSIX socket helpers: a connect that tries each resolved address under one shared
 * deadline, a send loop whose timeout counts from the last progress, and a poll-then-recv read
 * bounded by an absolute deadline. A descriptor is non-blocking only while connecting and is
 * handed back in blocking mode. That is why write_all asks for non-blocking behaviour on each send
 * instead. Failures come back as Error values whose kind separates timeouts, resets and other I/O
 * errors.
 */
#include "socket.hpp"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace tws::detail {

namespace {

// Turns an absolute deadline into a poll() timeout. It returns 0 once the deadline has passed and
// caps the value at 2^30 ms so the int cast cannot overflow. For example, a deadline 1500 ms ahead
// gives 1500.
int remaining_ms(Deadline deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - std::chrono::steady_clock::now());
  return left.count() <= 0 ? 0 : static_cast<int>(std::min<long long>(left.count(), 1 << 30));
}

// Formats host:port for messages and brackets hosts that contain a colon. For example, ::1 with
// port 4001 gives [::1]:4001.
std::string endpoint(const std::string& host, std::uint16_t port) {
  return (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" +
         std::to_string(port);
}

// Changes only O_NONBLOCK, reading the current status flags first so the others are kept.
void set_nonblocking(int fd, bool on) {
  const int flags = ::fcntl(fd, F_GETFL, 0);
  ::fcntl(fd, F_SETFL, on ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK));
}

}  // namespace

// Resolves host with getaddrinfo and tries each returned address in order until one connects. The
// deadline is computed once, so later addresses get only the time earlier attempts left. last
// holds the most recent failure and is what the caller sees when every address fails.
std::expected<int, Error> tcp_connect(const std::string& host, std::uint16_t port,
                                      std::chrono::milliseconds timeout) {
  const Deadline deadline = std::chrono::steady_clock::now() + timeout;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  if (const int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found); rc != 0) {
    return std::unexpected(
        Error{ErrorKind::connect_failed, "could not resolve " + host + ": " + ::gai_strerror(rc)});
  }
  Error last{ErrorKind::connect_failed, "could not connect to " + endpoint(host, port)};
  for (addrinfo* ai = found; ai != nullptr; ai = ai->ai_next) {
    const int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) continue;
    set_nonblocking(fd, true);
    int err = 0;
    if (::connect(fd, ai->ai_addr, ai->ai_addrlen) != 0) {
      err = errno;
      // A non-blocking connect normally reports EINPROGRESS. The code waits for writability up to
      // the deadline, retrying on signals, then reads the real outcome of the connect from
      // SO_ERROR.
      if (err == EINPROGRESS) {
        pollfd p{fd, POLLOUT, 0};
        int rc = 0;
        do {
          rc = ::poll(&p, 1, remaining_ms(deadline));
        } while (rc < 0 && errno == EINTR);
        // On a timeout this descriptor is closed and the next address is tried. Because the
        // deadline is shared, that next attempt usually polls with a zero wait.
        if (rc == 0) {
          ::close(fd);
          last = Error{ErrorKind::timed_out, "timed out after " + std::to_string(timeout.count()) +
                                                 " ms connecting to " + endpoint(host, port)};
          continue;
        }
        socklen_t len = sizeof err;
        ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
      }
    }
    if (err != 0) {
      ::close(fd);
      // strerror(ECONNREFUSED) is "Connection refused", which callers look for.
      last = Error{ErrorKind::connect_failed,
                   "could not connect to " + endpoint(host, port) + ": " + std::strerror(err)};
      continue;
    }
    // The socket goes back to blocking mode before it is returned, and TCP_NODELAY lets small
    // request frames leave without waiting. The address list is freed on both the success path and
    // the exhausted path.
    set_nonblocking(fd, false);
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    ::freeaddrinfo(found);
    return fd;
  }
  ::freeaddrinfo(found);
  return std::unexpected(last);
}

std::expected<void, Error> write_all(int fd, std::string_view bytes,
                                     std::chrono::milliseconds timeout) {
  // The limit counts from the last byte the peer took, so a slow but moving reader is fine.
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!bytes.empty()) {
    // MSG_DONTWAIT keeps each send from blocking even on a blocking socket, so all waiting happens
    // in the bounded poll below. MSG_NOSIGNAL turns a closed peer into EPIPE instead of a SIGPIPE
    // signal.
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        // ceil rounds up, so 0.4 ms left still polls instead of timing out early. Each poll waits
        // at most 1000 ms before send is retried. The poll result is not inspected; the next send
        // reports the socket's state.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
          return std::unexpected(
              Error{ErrorKind::timed_out, "sending to the gateway timed out: it took no data for " +
                                              std::to_string(timeout.count()) + " ms"});
        }
        pollfd p{fd, POLLOUT, 0};
        ::poll(&p, 1, static_cast<int>(std::min<std::int64_t>(left.count(), 1000)));
        continue;
      }
      if (errno == ECONNRESET || errno == EPIPE) {
        return std::unexpected(
            Error{ErrorKind::connection_reset, "connection reset by the gateway while sending"});
      }
      return std::unexpected(
          Error{ErrorKind::io_error,
                std::string("sending to the gateway failed: ") + std::strerror(errno)});
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
    deadline = std::chrono::steady_clock::now() + timeout;
  }
  return {};
}

// Polls for input, then calls recv once. A return of 0 is passed up unchanged as the peer's
// orderly close. EINTR from poll or recv, and EAGAIN from recv, restart the loop, which checks the
// deadline again first.
std::expected<std::size_t, Error> read_some(int fd, char* buffer, std::size_t size,
                                            Deadline deadline) {
  for (;;) {
    // Past the deadline even when bytes are waiting: a peer that never stops sending must not
    // keep a bounded wait going.
    if (std::chrono::steady_clock::now() >= deadline) {
      return std::unexpected(Error{ErrorKind::timed_out, "timed out"});
    }
    pollfd p{fd, POLLIN, 0};
    const int rc = ::poll(&p, 1, remaining_ms(deadline));
    if (rc < 0 && errno == EINTR) continue;
    if (rc == 0) return std::unexpected(Error{ErrorKind::timed_out, "timed out"});
    const ssize_t n = ::recv(fd, buffer, size, 0);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EINTR || errno == EAGAIN) continue;
    if (errno == ECONNRESET) {
      return std::unexpected(Error{ErrorKind::connection_reset, "connection reset by the gateway"});
    }
    return std::unexpected(
        Error{ErrorKind::io_error,
              std::string("reading from the gateway failed: ") + std::strerror(errno)});
  }
}

}  // namespace tws::detail
