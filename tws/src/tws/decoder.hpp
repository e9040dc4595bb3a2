// Decodes one frame body from the server into its message record. Pure: no I/O.
#pragma once

#include <expected>
#include <string_view>

#include "tws/error.hpp"
#include "tws/messages.hpp"

namespace tws {

// Reads one message body (the fields of one frame). Unknown message ids give UnknownMessage;
// fields after the known ones are ignored; a missing or malformed field gives a Protocol error
// naming the message id.
[[nodiscard]] std::expected<Inbound, Error> decode_message(std::string_view body);

// Reads the server's first reply: server version and connection time. Nothing when the body is
// not a two-field version reply.
struct ServerHello {
  int serverVersion = 0;
  std::string connectionTime;
};
[[nodiscard]] std::optional<ServerHello> decode_server_hello(std::string_view body);

}  // namespace tws
