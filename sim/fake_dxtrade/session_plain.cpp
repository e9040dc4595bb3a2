// Plain TCP connections of the fake server.
#include "session.hpp"
#include "sessions.hpp"

namespace halcyx::fake {

using PlainStream = beast::tcp_stream;

// A plain stream has no handshake, so the opening step calls the continuation at once with a
// success error code.
template <>
template <class Next>
void Opening<PlainStream>::run(PlainStream&, Next next) {
  next(beast::error_code{});
}

void start_plain_session(asio::ip::tcp::socket socket, std::shared_ptr<ServerState> state) {
  std::make_shared<HttpSession<PlainStream>>(PlainStream(std::move(socket)), std::move(state))
      ->start();
}

}  // namespace halcyx::fake
