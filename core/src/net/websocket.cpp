/*
 * Splits ws and wss URLs into host, port and request target, and puts WsConnection's public calls
 * in front of an Impl that does the socket work. open parses the URL and then hands the target to
 * the TLS or plain opener. Every later call first checks impl_, which is null after a move, and
 * turns any std::exception from Impl into a WsError. The cancel state is shared with WsCanceller
 * through a shared_ptr, so a canceller stays valid after its connection is gone.
 */
#include "net/websocket.hpp"

#include <algorithm>
#include <cctype>
#include <utility>

#include "net/websocket_impl.hpp"

namespace halcyx::net {

namespace {

WsError bad_url(std::string_view url, std::string_view why) {
  return WsError{WsError::Kind::BadUrl,
                 "invalid WebSocket URL '" + std::string(url) + "': " + std::string(why)};
}

std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

}  // namespace

std::expected<WsTarget, WsError> parse_ws_url(std::string_view url) {
  // The scheme is everything before the first "://" and is compared case-insensitively.
  const auto sep = url.find("://");
  if (sep == std::string_view::npos) return std::unexpected(bad_url(url, "no scheme"));
  WsTarget t;
  const std::string scheme = lower(url.substr(0, sep));
  if (scheme == "wss") {
    t.tls = true;
  } else if (scheme != "ws") {
    return std::unexpected(bad_url(url, "scheme must be ws or wss"));
  }
  const std::string_view rest = url.substr(sep + 3);
  const auto path_start = rest.find_first_of("/?#");
  const std::string_view authority = rest.substr(0, path_start);
  std::string_view path =
      path_start == std::string_view::npos ? std::string_view() : rest.substr(path_start);
  // The fragment is dropped, so it never reaches the request target.
  if (const auto hash = path.find('#'); hash != std::string_view::npos) path = path.substr(0, hash);
  t.target = path.empty() ? "/" : (path[0] == '/' ? std::string(path) : "/" + std::string(path));
  if (authority.find('@') != std::string_view::npos) {
    return std::unexpected(bad_url(url, "user information is not supported"));
  }

  std::string_view host;
  std::string_view port;
  // A bracketed IPv6 host is stored without its brackets: "[::1]:9000" gives host "::1" and port
  // "9000".
  if (!authority.empty() && authority[0] == '[') {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return std::unexpected(bad_url(url, "unclosed '['"));
    host = authority.substr(1, close - 1);
    const std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return std::unexpected(bad_url(url, "junk after the host"));
      port = after.substr(1);
    }
  } else {
    // The first colon splits host from port: "h:81" gives host "h" and port "81"; "h:" leaves an
    // empty port, which falls to the default below.
    const auto colon = authority.find(':');
    host = authority.substr(0, colon);
    if (colon != std::string_view::npos) port = authority.substr(colon + 1);
  }
  if (host.empty()) return std::unexpected(bad_url(url, "no host"));
  t.host = std::string(host);
  if (port.empty()) {
    t.port = t.tls ? "443" : "80";
  } else {
    // The five-digit cap keeps stoul from overflowing or throwing before the check for 1..65535;
    // "65536" and "0" fail. The original text is kept, so "080" is stored as it stands.
    const bool digits = port.size() <= 5 && std::all_of(port.begin(), port.end(), [](char c) {
                          return c >= '0' && c <= '9';
                        });
    if (!digits || std::stoul(std::string(port)) == 0 || std::stoul(std::string(port)) > 65535) {
      return std::unexpected(bad_url(url, "bad port"));
    }
    t.port = std::string(port);
  }
  return t;
}

WsConnection::WsConnection(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
WsConnection::WsConnection(WsConnection&&) noexcept = default;
WsConnection& WsConnection::operator=(WsConnection&&) noexcept = default;
WsConnection::~WsConnection() = default;

std::expected<WsConnection, WsError> WsConnection::open(std::string_view url,
                                                        const HeaderList& headers,
                                                        const WsOptions& options) {
  try {
    // Exceptions thrown while opening become Connect errors, not Failed ones.
    return open_checked(url, headers, options);
  } catch (const std::exception& e) {
    return std::unexpected(WsError{WsError::Kind::Connect, e.what()});
  }
}

std::expected<WsConnection, WsError> WsConnection::open_checked(std::string_view url,
                                                                const HeaderList& headers,
                                                                const WsOptions& options) {
  auto target = parse_ws_url(url);
  if (!target) return std::unexpected(std::move(target.error()));
  auto impl = target->tls ? open_tls_ws(*target, headers, options)
                          : open_plain_ws(*target, headers, options);
  if (!impl) return std::unexpected(std::move(impl.error()));
  (*impl)->write_timeout = options.write_timeout;
  return WsConnection(std::move(*impl));
}

namespace {
WsError moved_from() { return WsError{WsError::Kind::Closed, "connection is not open"}; }
}  // namespace

void WsConnection::set_read_timeout(std::chrono::milliseconds timeout) {
  if (impl_) impl_->read_timeout = timeout;
}

std::chrono::milliseconds WsConnection::read_timeout() const {
  return impl_ ? impl_->read_timeout : std::chrono::milliseconds{0};
}

std::expected<WsMessage, WsError> WsConnection::read() {
  if (!impl_) return std::unexpected(moved_from());
  try {
    // The time-out is read afresh on each call, so set_read_timeout between reads applies to the
    // next read.
    return impl_->read(impl_->read_timeout);
  } catch (const std::exception& e) {
    return std::unexpected(WsError{WsError::Kind::Failed, e.what()});
  }
}

std::expected<void, WsError> WsConnection::write_text(std::string_view text) {
  if (!impl_) return std::unexpected(moved_from());
  try {
    return impl_->write_text(text);
  } catch (const std::exception& e) {
    return std::unexpected(WsError{WsError::Kind::Failed, e.what()});
  }
}

std::expected<void, WsError> WsConnection::close() {
  if (!impl_) return std::unexpected(moved_from());
  try {
    return impl_->close();
  } catch (const std::exception& e) {
    return std::unexpected(WsError{WsError::Kind::Failed, e.what()});
  }
}

WsCanceller WsConnection::canceller() const {
  // The canceller shares cancel_state and keeps it alive. A moved-from connection hands out an
  // empty one whose cancel does nothing.
  return impl_ ? WsCanceller(impl_->cancel_state) : WsCanceller();
}

void WsCanceller::cancel() const {
  if (state_) state_->cancel();
}

bool WsConnection::is_open() const { return impl_ && impl_->is_open(); }

}  // namespace halcyx::net
