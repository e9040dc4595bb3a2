/*
 * Runs a loopback HTTP server for tests, whose behaviour on each connection is the handler passed
 * to start, plus helpers for crafting replies. Server::start binds an ephemeral port and starts an
 * accepting thread; each accepted socket gets its own worker thread that wraps it in a Conn and
 * runs the handler. Conn frames requests by the blank line and Content-Length, records each whole
 * request in the server's list under its mutex, and checks the server's stop flag between blocking
 * calls. Destroying the Server stops accepting, shuts every connection down so workers wake, joins
 * them and only then closes the sockets.
 */
#include "hostile_server.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstring>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

namespace halcyx::hostile {
namespace {

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           // Each char goes through unsigned char first, since std::tolower on a negative char
           // value is undefined.
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// Deflate bits go out least significant first; Huffman codes most significant bit first.
class BitWriter {
 public:
  void bits(unsigned value, int count) {
    for (int i = 0; i < count; ++i) put((value >> i) & 1U);
  }
  void code(unsigned value, int count) {
    for (int i = count - 1; i >= 0; --i) put((value >> i) & 1U);
  }
  std::string finish() {
    // A partly filled last byte goes out with its unused high bits zero; for example bits(1,1)
    // then bits(1,2) leave the single byte 0b011.
    if (used_ > 0) out_.push_back(static_cast<char>(byte_));
    return std::move(out_);
  }

 private:
  void put(unsigned bit) {
    // Bits fill each byte from its lowest bit upward.
    byte_ |= bit << used_;
    if (++used_ == 8) {
      out_.push_back(static_cast<char>(byte_));
      byte_ = 0;
      used_ = 0;
    }
  }
  std::string out_;
  unsigned byte_ = 0;
  int used_ = 0;
};

void put_le32(std::string& out, std::uint32_t v) {
  // Lowest byte first: 0x12345678 becomes 78 56 34 12.
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFFU));
}

}  // namespace

std::optional<std::string> Conn::read_request() {
  std::array<char, 16384> buf{};
  std::size_t head_end = std::string::npos;
  std::size_t need = 0;
  while (true) {
    if (head_end == std::string::npos) {
      // The header ends at the first blank line; until it is seen, no body length is known.
      head_end = pending_.find("\r\n\r\n");
      if (head_end != std::string::npos) {
        head_end += 4;
        const auto length =
            header_of(std::string_view(pending_).substr(0, head_end), "Content-Length");
        // With a 100-byte head, terminator included, and Content-Length 20, need is 120; without
        // the header the body is empty.
        need = head_end + (length ? std::stoul(*length) : 0);
      }
    }
    if (head_end != std::string::npos && pending_.size() >= need) {
      std::string request = pending_.substr(0, need);
      // Bytes past this request stay in pending_ and start the next call, so pipelined requests
      // are not lost.
      pending_.erase(0, need);
      server_.record(request);
      return request;
    }
    // The stop flag is checked only between receives; a blocked recv is woken by the destructor's
    // shutdown of the socket.
    if (stopping()) return std::nullopt;
    const ssize_t n = ::recv(fd_, buf.data(), buf.size(), 0);
    if (n <= 0) return std::nullopt;
    pending_.append(buf.data(), static_cast<std::size_t>(n));
  }
}

bool Conn::send(std::string_view bytes) {
  while (!bytes.empty()) {
    if (stopping()) return false;
    // MSG_NOSIGNAL turns a closed peer into an error return instead of SIGPIPE; the loop resends
    // whatever a partial send left.
    const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

void Conn::hold() {
  while (!stopping()) {
    pollfd p{fd_, POLLIN, 0};
    // The 50 ms poll timeout lets the loop notice the stop flag without any data arriving.
    if (::poll(&p, 1, 50) <= 0) continue;
    char c = 0;
    // Peeking sees a close as a zero-byte read without consuming data that has arrived.
    if (::recv(fd_, &c, 1, MSG_PEEK | MSG_DONTWAIT) == 0) return;  // the peer closed
    if ((p.revents & (POLLHUP | POLLERR)) != 0) return;
    ::poll(nullptr, 0, 50);  // data we do not read: look again later
  }
}

bool Conn::stopping() const { return server_.stopping(); }

std::unique_ptr<Server> Server::start(Handler handler) {
  std::unique_ptr<Server> server(new Server(std::move(handler)));
  server->listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (server->listener_ < 0) return nullptr;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel choose a free port, which getsockname then reports.
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  if (::bind(server->listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(server->listener_, 16) != 0 ||
      ::getsockname(server->listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    return nullptr;
  }
  server->port_ = ntohs(addr.sin_port);
  server->acceptor_ = std::thread([s = server.get()] { s->accept_loop(); });
  return server;
}

Server::~Server() {
  // Shutting down the listener wakes the blocked accept4, so the acceptor thread sees stop_ and
  // can be joined.
  stop_ = true;
  if (listener_ >= 0) ::shutdown(listener_, SHUT_RDWR);
  if (acceptor_.joinable()) acceptor_.join();
  {
    std::lock_guard lock(mutex_);
    // The acceptor is joined first, so fds_ gets no new entries while the connections are shut
    // down.
    for (const int fd : fds_) ::shutdown(fd, SHUT_RDWR);
  }
  for (auto& worker : workers_) worker.join();
  // Sockets are closed only after every worker has ended, so no worker is left using a descriptor
  // number the system could hand out again.
  for (const int fd : fds_) ::close(fd);
  if (listener_ >= 0) ::close(listener_);
}

std::string Server::base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

std::vector<std::string> Server::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

void Server::record(std::string request) {
  std::lock_guard lock(mutex_);
  requests_.push_back(std::move(request));
}

void Server::accept_loop() {
  while (!stop_) {
    const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (stop_) return;
      continue;
    }
    // Holding the mutex while checking stop_ and adding the socket keeps a connection from
    // slipping in after the destructor has begun shutting sockets down.
    std::lock_guard lock(mutex_);
    if (stop_) {
      ::close(fd);
      return;
    }
    ++connections_;
    fds_.push_back(fd);
    workers_.emplace_back([this, fd] {
      Conn conn(fd, *this);
      handler_(conn);
      ::shutdown(fd, SHUT_WR);
    });
  }
}

std::string reply_head(int status, const std::vector<std::string>& headers) {
  std::string head = "HTTP/1.1 " + std::to_string(status) + " Hostile\r\n";
  for (const auto& h : headers) head += h + "\r\n";
  return head + "\r\n";
}

std::string gzip_zeros(std::size_t size) {
  // One fixed-Huffman block: a literal zero, then copies of 258 bytes at distance 1.
  BitWriter w;
  w.bits(1, 1);  // last block
  w.bits(1, 2);  // fixed codes
  std::size_t left = size;
  if (left > 0) {
    w.code(0x30, 8);  // literal 0
    --left;
  }
  // For size 600: one literal, two copies of 258 (516 bytes), then 83 literals.
  while (left >= 258) {
    w.code(0xC5, 8);  // length 258 (symbol 285)
    w.code(0, 5);     // distance 1
    left -= 258;
  }
  for (; left > 0; --left) w.code(0x30, 8);
  w.code(0, 7);  // end of block
  std::string out("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03", 10);
  out += w.finish();
  // The CRC is computed over the zeros in 64 KiB chunks, so no buffer of the full size is built.
  static const std::string zeros(1 << 16, '\0');
  uLong crc = crc32(0L, Z_NULL, 0);
  for (std::size_t done = 0; done < size;) {
    const std::size_t n = std::min(zeros.size(), size - done);
    crc = crc32(crc, reinterpret_cast<const Bytef*>(zeros.data()), static_cast<uInt>(n));
    done += n;
  }
  put_le32(out, static_cast<std::uint32_t>(crc));
  // The gzip trailer holds the size modulo 2^32.
  put_le32(out, static_cast<std::uint32_t>(size & 0xFFFFFFFFU));
  return out;
}

std::string websocket_accept(std::string_view key) {
  // The fixed GUID that the WebSocket handshake appends to the client's key; the result is the
  // Base64 of the SHA-1 of that text.
  const std::string text = std::string(key) + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  std::array<unsigned char, SHA_DIGEST_LENGTH> digest{};
  SHA1(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest.data());
  std::array<unsigned char, 64> encoded{};
  const int n = EVP_EncodeBlock(encoded.data(), digest.data(), static_cast<int>(digest.size()));
  return std::string(reinterpret_cast<const char*>(encoded.data()), static_cast<std::size_t>(n));
}

std::optional<std::string> header_of(std::string_view request, std::string_view name) {
  // Skips the request line; the search stops at the blank line ending the head, and the name
  // matches without regard to case.
  std::size_t pos = request.find("\r\n");
  while (pos != std::string_view::npos && pos + 2 < request.size()) {
    const std::size_t start = pos + 2;
    const std::size_t end = request.find("\r\n", start);
    const std::string_view line =
        request.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (line.empty()) break;
    const auto colon = line.find(':');
    if (colon != std::string_view::npos && iequals(line.substr(0, colon), name)) {
      std::string_view value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
      while (!value.empty() && value.back() == ' ') value.remove_suffix(1);
      // Surrounding spaces are trimmed, so "Content-Length:  12 " yields "12"; the first matching
      // line wins.
      return std::string(value);
    }
    pos = end;
  }
  return std::nullopt;
}

}  // namespace halcyx::hostile
