// Helpers for the wire layer's tests: decode text with the debug switch set and capture what
// was written to standard error.
#pragma once

#include <optional>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "debug.hpp"
#include "dxtrade/types.hpp"

namespace halcyx::dxtrade::testing {

// Sets the debug switch for one scope.
class DebugSwitch {
 public:
  explicit DebugSwitch(bool on) { set_debug_override(on); }
  ~DebugSwitch() { set_debug_override(std::nullopt); }
  DebugSwitch(const DebugSwitch&) = delete;
  DebugSwitch& operator=(const DebugSwitch&) = delete;
};

struct Decoded {
  AtmosphereFrame frame;
  std::string err;  // standard error while decoding
};

// Decodes a frame with the debug switch on (or off) and captures standard error.
inline Decoded decode(const std::string& frame, bool debug = true) {
  DebugSwitch sw(debug);
  ::testing::internal::CaptureStderr();
  Decoded out{parse_atmosphere_frame(frame), {}};
  out.err = ::testing::internal::GetCapturedStderr();
  return out;
}

// The JSON text of an envelope with a type and a body (body text inserted as is).
inline std::string envelope(const std::string& type, const std::string& body,
                            const std::string& account_id = "null") {
  return R"({"type":")" + type + R"(","accountId":)" + account_id + R"(,"body":)" + body + "}";
}

struct DecodedMessage {
  DxTradeMessage message;
  std::string err;
};

// Decodes one envelope (sent without a length prefix) and expects exactly one message.
inline DecodedMessage decode_message(const std::string& type, const std::string& body,
                                     const std::string& account_id = "null") {
  Decoded d = decode(envelope(type, body, account_id));
  EXPECT_EQ(d.frame.messages.size(), 1u) << d.err;
  if (d.frame.messages.empty()) return {msg::Unknown{}, d.err};
  return {std::move(d.frame.messages.front()), d.err};
}

// The trace lines other than the "Got message" line every envelope writes.
inline std::string without_got(const std::string& err) {
  std::string out;
  std::size_t pos = 0;
  while (pos < err.size()) {
    std::size_t end = err.find('\n', pos);
    if (end == std::string::npos) end = err.size() - 1;
    const std::string line = err.substr(pos, end - pos + 1);
    if (line.rfind("[ws] Got message ", 0) != 0) out += line;
    pos = end + 1;
  }
  return out;
}

}  // namespace halcyx::dxtrade::testing
