// Private to the WebSocket transport: the interface behind WsConnection and the two ways to open
// it (plain TCP and TLS, each in its own translation unit). No Beast here.
#pragma once

#include <atomic>
#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "net/websocket.hpp"

namespace halcyx::net {

// A parsed ws:// or wss:// URL.
struct WsTarget {
  bool tls = false;
  std::string host;    // without IPv6 brackets
  std::string port;    // digits
  std::string target;  // path and query, at least "/"
};

[[nodiscard]] std::expected<WsTarget, WsError> parse_ws_url(std::string_view url);

namespace detail {
// Shared by a connection and its cancellers. `wake` is set while the connection lives and makes
// its I/O thread close the socket; the connection clears it before it goes.
struct CancelState {
  std::atomic<bool> cancelled{false};
  std::mutex mutex;
  std::function<void()> wake;

  void cancel() {
    cancelled.store(true);
    std::lock_guard lock(mutex);
    if (wake) wake();
  }
  void detach() {
    std::lock_guard lock(mutex);
    wake = nullptr;
  }
};
}  // namespace detail

class WsConnection::Impl {
 public:
  Impl() = default;
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;
  virtual ~Impl() = default;

  [[nodiscard]] virtual std::expected<WsMessage, WsError> read(std::chrono::milliseconds t) = 0;
  [[nodiscard]] virtual std::expected<void, WsError> write_text(std::string_view text) = 0;
  [[nodiscard]] virtual std::expected<void, WsError> close() = 0;
  [[nodiscard]] virtual bool is_open() const = 0;

  std::chrono::milliseconds read_timeout{15'000};
  std::chrono::milliseconds write_timeout{10'000};
  std::shared_ptr<detail::CancelState> cancel_state = std::make_shared<detail::CancelState>();
};

using WsImplPtr = std::unique_ptr<WsConnection::Impl>;

[[nodiscard]] std::expected<WsImplPtr, WsError> open_plain_ws(const WsTarget& target,
                                                              const HeaderList& headers,
                                                              const WsOptions& options);
[[nodiscard]] std::expected<WsImplPtr, WsError> open_tls_ws(const WsTarget& target,
                                                            const HeaderList& headers,
                                                            const WsOptions& options);

}  // namespace halcyx::net
