// Thin POSIX socket helpers for the client: connect with a deadline, write all, read with a
// deadline. Errors come back as tws::Error with texts a person can act on.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include <tws/error.hpp>

namespace tws::detail {

using Deadline = std::chrono::steady_clock::time_point;

// Connects a TCP socket to host:port before the deadline; returns the descriptor (blocking
// mode, TCP_NODELAY set).
[[nodiscard]] std::expected<int, Error> tcp_connect(const std::string& host, std::uint16_t port,
                                                    std::chrono::milliseconds timeout);

// How long a write may wait for a gateway that has stopped reading.
inline constexpr std::chrono::milliseconds kWriteTimeout{10'000};

// Writes every byte; the socket may be blocking or not. A peer that takes no byte for `timeout`
// fails the write with timed_out: part of the bytes may have left by then.
[[nodiscard]] std::expected<void, Error> write_all(
    int fd, std::string_view bytes, std::chrono::milliseconds timeout = kWriteTimeout);

// Reads what is available, waiting until the deadline; once it has passed, fails even when
// bytes are waiting. Returns the byte count, 0 on an orderly
// close by the peer; timed_out, connection_reset or io_error otherwise.
[[nodiscard]] std::expected<std::size_t, Error> read_some(int fd, char* buffer, std::size_t size,
                                                          Deadline deadline);

}  // namespace tws::detail
