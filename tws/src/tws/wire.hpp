// Wire basics of the TWS API socket protocol: length-prefixed frames of NUL-terminated text
// fields, the reading of field values (unset sentinels, text encodings) and their writing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "tws/error.hpp"

namespace tws {

inline constexpr int kMinClientVersion = 100;
inline constexpr int kMaxClientVersion = 176;
// The only server version whose layouts this client reads and writes.
inline constexpr int kRequiredServerVersion = 176;
// Largest body a frame may announce; larger lengths are refused before any buffering.
inline constexpr std::uint32_t kMaxMessageSize = 0xFFFFFF;

inline constexpr std::string_view kUnsetDoubleText = "1.7976931348623157E308";
inline constexpr std::string_view kUnsetIntText = "2147483647";
inline constexpr std::string_view kUnsetLongText = "9223372036854775807";

enum class FrameStatus { NeedMore, Frame, TooLarge };

struct FrameView {
  FrameStatus status = FrameStatus::NeedMore;
  std::string_view body;     // the frame's body (without the length), when status is Frame
  std::size_t consumed = 0;  // bytes of the input that the frame took, when status is Frame
  std::uint32_t length = 0;  // the announced body length, when known
};

// Looks for one whole frame at the start of `input`. Says NeedMore when more bytes are needed,
// TooLarge as soon as the 4-byte length exceeds `max_size` (before the body arrives).
[[nodiscard]] FrameView next_frame(std::string_view input, std::uint32_t max_size = kMaxMessageSize);

// Accumulates received bytes and hands out whole frames; the socket code feeds it.
class FrameBuffer {
 public:
  explicit FrameBuffer(std::uint32_t max_size = kMaxMessageSize) : max_size_(max_size) {}

  void append(std::string_view bytes);
  // Takes the next whole frame (valid until the next call of append or next).
  [[nodiscard]] FrameView next();
  [[nodiscard]] std::string_view pending() const { return std::string_view(buffer_).substr(pos_); }

 private:
  std::string buffer_;
  std::size_t pos_ = 0;
  std::uint32_t max_size_;
};

// Appends the 4-byte big-endian length of `body` and the body itself to `out`.
void append_frame(std::string& out, std::string_view body);

// A decimal number kept as the server's (or caller's) text, e.g. "100", "0.5", "-2".
struct Decimal {
  std::string text;

  Decimal() = default;
  Decimal(std::string t) : text(std::move(t)) {}  // NOLINT: text converts implicitly
  Decimal(const char* t) : text(t) {}             // NOLINT
  // Makes the shortest decimal text of `v` ("100", "0.5").
  [[nodiscard]] static Decimal from_double(double v);

  // True unless the text is empty or one of the server's unset sentinels.
  [[nodiscard]] bool is_set() const;
  // The number, or nothing when unset or not a number.
  [[nodiscard]] std::optional<double> value() const;
  bool operator==(const Decimal&) const = default;
};

// Parses a whole text as a number; nothing when the text is not exactly one number.
[[nodiscard]] std::optional<std::int64_t> parse_int(std::string_view text);
[[nodiscard]] std::optional<double> parse_double(std::string_view text);

// Returns the text as UTF-8: valid UTF-8 stays as it is, anything else is read as Latin-1.
[[nodiscard]] std::string to_utf8(std::string_view raw);
// Replaces Java-style \uXXXX escapes (surrogate pairs included) by their UTF-8 characters.
[[nodiscard]] std::string unescape_unicode(std::string_view text);

// Reads the fields of one frame body in order. A failure (missing field, bad number) is kept
// and later reads return defaults, so a decoder checks `ok()` once at the end.
class FieldReader {
 public:
  explicit FieldReader(std::string_view body) : rest_(body) {}

  [[nodiscard]] bool ok() const { return error_.empty(); }
  [[nodiscard]] const std::string& error() const { return error_; }
  [[nodiscard]] bool at_end() const { return rest_.empty(); }
  [[nodiscard]] int fields_read() const { return count_; }

  std::string_view raw();                  // the field's bytes as sent
  std::string str();                       // text, as UTF-8
  std::int64_t i64();                      // empty reads as 0
  int i32();                               // empty reads as 0
  std::optional<int> opt_i32();            // empty and 2147483647 read as absent
  double dbl();                            // empty reads as 0
  std::optional<double> opt_dbl();         // empty and the max double read as absent
  bool boolean();                          // any non-zero integer is true; empty is false
  Decimal decimal();                       // kept as text
  void skip(int n = 1);

  void fail(std::string message);

 private:
  std::string_view rest_;
  std::string error_;
  int count_ = 0;
};

// Builds one request body field by field; unset values are written as empty fields.
class FieldWriter {
 public:
  FieldWriter& add(std::string_view text);  // checked: printable ASCII (and TAB/LF/CR) only
  FieldWriter& add(const char* text) { return add(std::string_view(text)); }
  FieldWriter& add(const std::string& text) { return add(std::string_view(text)); }
  FieldWriter& add(int v);
  FieldWriter& add(std::int64_t v);
  FieldWriter& add(bool v);
  FieldWriter& add(double v);               // shortest text; NaN as empty, +inf as "Infinity"
  FieldWriter& add(const std::optional<double>& v);
  FieldWriter& add(const std::optional<int>& v);
  FieldWriter& add(const Decimal& v) { return add(std::string_view(v.text)); }
  FieldWriter& empty();

  // The framed message, or the first invalid text field.
  [[nodiscard]] std::expected<std::string, Error> finish() const;
  [[nodiscard]] const std::string& body() const { return body_; }

 private:
  std::string body_;
  std::string error_;
};

}  // namespace tws
