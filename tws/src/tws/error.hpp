// Errors of the TWS API client: what failed, in words a person can act on.
#pragma once

#include <string>
#include <utility>

namespace tws {

enum class ErrorKind {
  InvalidArgument,     // a request argument cannot be sent (bad address, non-ASCII text, ...)
  ConnectionRefused,   // nothing listens at the gateway address
  ConnectionReset,     // the gateway reset or closed the connection
  Timeout,             // connecting or the handshake took too long
  UnsupportedVersion,  // the gateway's server version is outside what this client speaks
  DuplicateClientId,   // the gateway refused the client id (error 326)
  Protocol,            // the gateway sent bytes this client cannot read
  Io,                  // any other socket failure
  Disconnected,        // the connection is closed; no request can be sent
  Gateway,             // the gateway answered a request with an error message
};

// One failure: its kind, a complete human-readable message and, for gateway errors, the code.
struct Error {
  ErrorKind kind = ErrorKind::Io;
  std::string message;
  int code = 0;

  Error() = default;
  Error(ErrorKind k, std::string m, int c = 0) : kind(k), message(std::move(m)), code(c) {}

  [[nodiscard]] const std::string& what() const { return message; }
};

}  // namespace tws
