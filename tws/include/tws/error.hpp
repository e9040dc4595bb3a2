// Error values of the TWS API client library. No exception leaves the library; every fallible
// operation returns std::expected<T, tws::Error>.
#pragma once

#include <string>

namespace tws {

enum class ErrorKind {
  connect_failed,       // TCP connect failed (refused, unreachable, name not resolved)
  timed_out,            // connect or handshake took longer than allowed
  connection_closed,    // the gateway closed the connection
  connection_reset,     // the gateway reset the connection
  unsupported_version,  // the gateway's server version is not the one this client speaks
  client_id_in_use,     // error 326: another API client already uses this client id
  not_connected,        // a request on a client whose connection has ended
  bad_message,          // bytes from the gateway that cannot be framed or decoded
  invalid_argument,     // a request that cannot be encoded (non-ASCII text, unsupported order)
  request_failed,       // the gateway answered the request with an error (tws_code holds it)
  io_error,             // any other socket failure
};

// A failure as a value: the kind says what the caller can do next, message is the text that a
// caller shows to a person, tws_code is the gateway's error code where one was received.
struct Error {
  ErrorKind kind;
  std::string message;
  int tws_code = 0;
};

}  // namespace tws
