// TLS connections of the fake server.
#include <boost/asio/ssl.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "session.hpp"
#include "sessions.hpp"

namespace halcyx::fake {

namespace ssl = boost::asio::ssl;
using TlsStream = beast::ssl_stream<beast::tcp_stream>;

template <>
template <class Next>
void Opening<TlsStream>::run(TlsStream& stream, Next next) {
  // The TLS opening runs the server side of the handshake and passes its completion, including any
  // handshake error, straight to the continuation.
  stream.async_handshake(ssl::stream_base::server, std::move(next));
}

void start_tls_session(asio::ip::tcp::socket socket, std::shared_ptr<ServerState> state,
                       std::shared_ptr<ssl::context> context) {
  std::make_shared<HttpSession<TlsStream>>(
      TlsStream(beast::tcp_stream(std::move(socket)), *context), std::move(state))
      ->start();
}

// The certificate chain is loaded first and the private key second. The first failure returns its
// message, prefixed with which part failed, and the half-built context is dropped with it.
std::expected<std::shared_ptr<ssl::context>, std::string> make_server_tls_context(
    const std::string& certificate_pem, const std::string& key_pem) {
  auto context = std::make_shared<ssl::context>(ssl::context::tls_server);
  beast::error_code ec;
  context->use_certificate_chain(asio::buffer(certificate_pem), ec);
  if (ec) return std::unexpected("certificate: " + ec.message());
  // The key is read as PEM, the same encoding that make_test_certificates produces.
  context->use_private_key(asio::buffer(key_pem), ssl::context::pem, ec);
  if (ec) return std::unexpected("private key: " + ec.message());
  return context;
}

}  // namespace halcyx::fake
