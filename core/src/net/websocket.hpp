// WebSocket client over TCP (ws) or TLS (wss) with a caller-built upgrade request and a read
// time-out that may change between reads. Used by one thread at a time; movable between threads.
#pragma once

#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "net/headers.hpp"

namespace halcyx::net {

struct WsError {
  enum class Kind {
    BadUrl,    // the URL cannot be used (scheme, host, port)
    Connect,   // resolution, TCP, TLS, or an upgrade answer other than 101
    Timeout,   // no message within the read time-out; the connection stays usable
    Closed,    // the server sent a close frame, or the connection was closed before
    Failed,    // the connection broke (reset, end of stream, protocol error)
    Cancelled  // a WsCanceller ended the read (or write); the connection is closed
  };
  Kind kind = Kind::Failed;
  std::string message;
};

struct WsOptions {
  // Limit for connecting, the TLS handshake and the upgrade together.
  std::chrono::milliseconds connect_timeout{30'000};
  // A message that cannot be written within this time fails the write and ends the connection.
  std::chrono::milliseconds write_timeout{10'000};
  // Tests only: a PEM file with an extra CA to trust besides the system's roots.
  std::optional<std::string> extra_ca_file;
};

struct WsMessage {
  bool binary = false;  // false: a text message
  std::string data;
};

namespace detail {
struct CancelState;
}

// Ends the reads of one connection from any other thread: the read that waits now (or the next
// one) returns Cancelled at once and the connection is closed, without a close frame. Safe to
// call any number of times, also after the connection is gone; copies share the connection.
class WsCanceller {
 public:
  WsCanceller() = default;
  void cancel() const;

 private:
  friend class WsConnection;
  explicit WsCanceller(std::shared_ptr<detail::CancelState> state) : state_(std::move(state)) {}
  std::shared_ptr<detail::CancelState> state_;
};

class WsConnection {
 public:
  // Opens `url` ("ws://host[:port]/path?query" or "wss://..."; port 80 or 443 when absent) and
  // sends the upgrade request with exactly `headers`, in their order: the caller lists every
  // header, Host included. The client generates the Sec-WebSocket-Key (16 random bytes, base64)
  // and puts it in the place of the caller's Sec-WebSocket-Key entry, whatever its value (at
  // the end when the list has none); the answer is checked against it. For wss the server
  // certificate is verified against the trusted roots, with SNI and a host name check.
  // Errors: BadUrl, Connect (with the client's text).
  [[nodiscard]] static std::expected<WsConnection, WsError> open(std::string_view url,
                                                                 const HeaderList& headers,
                                                                 const WsOptions& options = {});

  WsConnection(WsConnection&&) noexcept;
  WsConnection& operator=(WsConnection&&) noexcept;
  WsConnection(const WsConnection&) = delete;
  WsConnection& operator=(const WsConnection&) = delete;
  // Drops the connection without a close frame (call close() first for a clean close).
  ~WsConnection();

  // Sets the limit for each following read() (15 s until changed).
  void set_read_timeout(std::chrono::milliseconds timeout);
  [[nodiscard]] std::chrono::milliseconds read_timeout() const;

  // Waits up to the read time-out for the next text or binary message; pings are answered and
  // pings and pongs skipped. Errors: Timeout (the connection stays usable and the next read
  // goes on waiting for the same message), Closed (close frame from the server; its reason in
  // the text), Failed.
  [[nodiscard]] std::expected<WsMessage, WsError> read();

  // Sends one text message and waits until it is written, at most the write time-out. Errors:
  // Closed, Failed ("write timed out after 10 s" when the time-out passed; the connection is
  // closed then).
  [[nodiscard]] std::expected<void, WsError> write_text(std::string_view text);

  // Sends a close frame without status code and waits up to 2 s for the server's answer; the
  // connection is closed afterwards whatever the outcome. Errors: Closed (already closed),
  // Timeout (no answer), Failed.
  [[nodiscard]] std::expected<void, WsError> close();

  // The handle another thread uses to end this connection's reads (an inert one when moved
  // from).
  [[nodiscard]] WsCanceller canceller() const;

  // True until the connection broke, was closed by either side, or was moved from.
  [[nodiscard]] bool is_open() const;

  class Impl;

 private:
  explicit WsConnection(std::unique_ptr<Impl> impl);
  [[nodiscard]] static std::expected<WsConnection, WsError> open_checked(std::string_view url,
                                                                         const HeaderList& headers,
                                                                         const WsOptions& options);
  std::unique_ptr<Impl> impl_;
};

}  // namespace halcyx::net
