// Private to the fake server: how the listener hands accepted sockets to connections (plain and
// TLS live in separate translation units).
#pragma once

#include <expected>
#include <memory>
#include <string>

#include <boost/asio/ip/tcp.hpp>

#include "state.hpp"

namespace boost::asio::ssl {
class context;
}  // namespace boost::asio::ssl

namespace halcyx::fake {

void start_plain_session(boost::asio::ip::tcp::socket socket, std::shared_ptr<ServerState> state);
void start_tls_session(boost::asio::ip::tcp::socket socket, std::shared_ptr<ServerState> state,
                       std::shared_ptr<boost::asio::ssl::context> context);
[[nodiscard]] std::expected<std::shared_ptr<boost::asio::ssl::context>, std::string>
make_server_tls_context(const std::string& certificate_pem, const std::string& key_pem);

}  // namespace halcyx::fake
