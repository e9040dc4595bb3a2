// ws:// connections.
#include "net/websocket_beast.hpp"

namespace halcyx::net {

namespace {
// Declaration order matters: ioc is built before ws, which is constructed from it, and is
// destroyed after it.
struct PlainParts {
  detail::asio::io_context ioc;
  detail::websocket::stream<detail::beast::tcp_stream> ws{ioc};
};
}  // namespace

std::expected<WsImplPtr, WsError> open_plain_ws(const WsTarget& target, const HeaderList& headers,
                                                const WsOptions& options) {
  try {
    // Connects TCP, then upgrades; on the first failure its error is returned and the unique_ptr
    // destroys the connection, whose destructor closes the socket.
    auto conn = std::make_unique<detail::BeastWs<PlainParts>>();
    if (auto r = detail::connect_tcp(*conn, target, options); !r) return std::unexpected(r.error());
    if (auto r = detail::upgrade(*conn, target, headers); !r) return std::unexpected(r.error());
    return conn;
  } catch (const std::exception& e) {
    return std::unexpected(WsError{WsError::Kind::Connect, e.what()});
  }
}

}  // namespace halcyx::net
