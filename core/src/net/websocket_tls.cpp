// wss:// connections: peer verified against the system's roots (plus a test CA when given),
// SNI for host names, and a host name or IP address check on the certificate.
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "net/websocket_beast.hpp"

namespace halcyx::net {

namespace {

namespace ssl = boost::asio::ssl;

struct TlsParts {
  detail::asio::io_context ioc;
  ssl::context ctx{ssl::context::tls_client};
  detail::websocket::stream<detail::beast::ssl_stream<detail::beast::tcp_stream>> ws{ioc, ctx};
};

std::expected<void, WsError> configure_tls(TlsParts& parts, const WsTarget& target,
                                           const WsOptions& options) {
  const auto tls_error = [](std::string text) {
    return std::unexpected(WsError{WsError::Kind::Connect, "TLS setup: " + std::move(text)});
  };
  detail::beast::error_code ec;
  parts.ctx.set_default_verify_paths(ec);
  if (ec) return tls_error(ec.message());
  if (options.extra_ca_file) {
    parts.ctx.load_verify_file(*options.extra_ca_file, ec);
    if (ec) return tls_error("cannot load CA file " + *options.extra_ca_file + ": " + ec.message());
  }
  // The stream's SSL object already exists: the verify mode must be set on it, not the context
  // (the trusted store is shared with the context, so the loads above apply).
  parts.ws.next_layer().set_verify_mode(ssl::verify_peer, ec);
  if (ec) return tls_error(ec.message());

  SSL* handle = parts.ws.next_layer().native_handle();
  boost::asio::ip::make_address(target.host, ec);
  if (!ec) {
    // An IP address: no SNI (host names only), the certificate must name the address.
    if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(handle), target.host.c_str()) != 1) {
      return tls_error("cannot set the expected IP address");
    }
  } else {
    // SSL_set_tlsext_host_name without its old-style cast.
    if (SSL_ctrl(handle, SSL_CTRL_SET_TLSEXT_HOSTNAME, TLSEXT_NAMETYPE_host_name,
                 const_cast<char*>(target.host.c_str())) != 1) {
      return tls_error("cannot set SNI");
    }
    if (SSL_set1_host(handle, target.host.c_str()) != 1) {
      return tls_error("cannot set the expected host name");
    }
  }
  return {};
}

}  // namespace

std::expected<WsImplPtr, WsError> open_tls_ws(const WsTarget& target, const HeaderList& headers,
                                              const WsOptions& options) {
  try {
    auto conn = std::make_unique<detail::BeastWs<TlsParts>>();
    if (auto r = configure_tls(conn->parts, target, options); !r) {
      return std::unexpected(r.error());
    }
    if (auto r = detail::connect_tcp(*conn, target, options); !r) {
      return std::unexpected(r.error());
    }
    const auto ec = conn->run([&](auto handler) {
      conn->parts.ws.next_layer().async_handshake(ssl::stream_base::client, std::move(handler));
    });
    if (ec) return std::unexpected(detail::connect_error("TLS handshake", ec));
    if (auto r = detail::upgrade(*conn, target, headers); !r) return std::unexpected(r.error());
    return conn;
  } catch (const std::exception& e) {
    return std::unexpected(WsError{WsError::Kind::Connect, e.what()});
  }
}

}  // namespace halcyx::net
