// Framing and field codec of the TWS API socket protocol: 4-byte big-endian lengths, NUL-ended
// text fields. Pure code: bytes in, frames or fields out; no sockets, no clock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tws/error.hpp"

namespace tws {

inline constexpr int kMinClientVersion = 100;
inline constexpr int kMaxClientVersion = 176;
// The only server version this client speaks; lower versions lack fields the layouts rely on.
inline constexpr int kRequiredServerVersion = 176;
// Largest body the client accepts, checked before the body is buffered.
inline constexpr std::size_t kMaxMessageSize = 0xFFFFFF;

inline constexpr std::int64_t kUnsetInt = 2147483647;
inline constexpr std::int64_t kUnsetLong = 9223372036854775807;

enum class FrameStatus { need_more, frame, bad_input };

// Result of looking for one frame at the start of a buffer. For `frame`, body views the buffer
// and consumed counts the 4 length bytes too; for `bad_input`, error says why.
struct FrameResult {
  FrameStatus status = FrameStatus::need_more;
  std::string_view body;
  std::size_t consumed = 0;
  std::string error;
};

// Looks for one complete frame at the start of data. Refuses a length above kMaxMessageSize as
// soon as the 4 length bytes are there.
[[nodiscard]] FrameResult next_frame(std::string_view data);

// Accumulates bytes from the socket and yields whole frames, in order.
class FrameBuffer {
 public:
  // Appends bytes read from the socket.
  void append(std::string_view bytes);
  // Returns the next whole frame, need_more, or bad_input (after which the stream is unusable).
  // The body stays valid until the next call of append or next.
  [[nodiscard]] FrameResult next();
  [[nodiscard]] std::size_t buffered() const { return data_.size() - start_; }

 private:
  std::string data_;
  std::size_t start_ = 0;
};

// Splits a body into its fields. Every field ends with a NUL; a last field without its NUL is
// kept as a field too.
[[nodiscard]] std::vector<std::string_view> split_fields(std::string_view body);

// Returns how many fields split_fields would find, without building them.
[[nodiscard]] std::size_t field_count(std::string_view body);

// Frames a body: 4-byte big-endian length, then the body.
[[nodiscard]] std::string frame(std::string_view body);

// Builds a request body field by field. Text must be printable ASCII (plus TAB, LF, CR); a field
// that is not makes build() fail with invalid_argument.
class FieldWriter {
 public:
  FieldWriter& add(std::string_view text);
  FieldWriter& add(const char* text) { return add(std::string_view(text)); }
  FieldWriter& add(const std::string& text) { return add(std::string_view(text)); }
  FieldWriter& add(std::int64_t value);
  FieldWriter& add(int value) { return add(static_cast<std::int64_t>(value)); }
  FieldWriter& add(bool value) { return add(static_cast<std::int64_t>(value ? 1 : 0)); }
  FieldWriter& add(double value);
  // An absent number goes out as the empty field.
  FieldWriter& add(std::optional<double> value);
  FieldWriter& add_empty();

  // Returns the framed message, or invalid_argument naming the first bad field.
  [[nodiscard]] std::expected<std::string, Error> build() const;
  [[nodiscard]] const std::string& body() const { return body_; }

 private:
  std::string body_;
  std::size_t fields_ = 0;
  std::optional<std::size_t> bad_field_;
};

// Formats a double the short way ("150.25", "0", "-120.5").
[[nodiscard]] std::string format_double(double value);

// Reads the fields of one message in order. Reading past the end or a number that does not
// parse marks the reader failed; the values read then are defaults.
class FieldReader {
 public:
  explicit FieldReader(const std::vector<std::string_view>& fields, std::size_t start = 0)
      : fields_(&fields), pos_(start), size_(fields.size()) {}
  // Reads straight from a message body, field by field, without splitting it first.
  explicit FieldReader(std::string_view body) : rest_(body), size_(field_count(body)) {}

  [[nodiscard]] std::string_view raw();
  [[nodiscard]] std::string text();          // UTF-8, invalid bytes read as Latin-1
  [[nodiscard]] std::string escaped_text();  // text() with \uXXXX escapes decoded
  [[nodiscard]] std::int64_t integer();      // empty reads as 0
  [[nodiscard]] std::optional<std::int64_t> optional_integer();  // empty or max int: absent
  [[nodiscard]] bool boolean();                                  // non-zero is true, empty is false
  [[nodiscard]] double number();                                 // empty reads as 0
  [[nodiscard]] std::optional<double> optional_number();         // empty or max double: absent
  [[nodiscard]] std::string decimal();  // unset sentinels read as the empty text
  void skip(std::size_t count = 1);

  [[nodiscard]] bool failed() const { return failed_; }
  [[nodiscard]] bool at_end() const { return pos_ >= size_; }
  [[nodiscard]] std::size_t position() const { return pos_; }
  [[nodiscard]] std::size_t size() const { return size_; }
  // Fields not read yet.
  [[nodiscard]] std::size_t remaining() const { return pos_ >= size_ ? 0 : size_ - pos_; }
  // Marks the reader failed (a value that cannot be right, such as an impossible count).
  void fail() { failed_ = true; }

 private:
  const std::vector<std::string_view>* fields_ = nullptr;  // null: reading rest_
  std::string_view rest_;
  std::size_t pos_ = 0;
  std::size_t size_ = 0;
  bool failed_ = false;
};

// Parses a decimal text as a double; absent for unset sentinels and text that is not a number.
[[nodiscard]] std::optional<double> decimal_to_double(std::string_view text);

// Returns the text as UTF-8: valid UTF-8 is kept, other bytes are read as Latin-1.
[[nodiscard]] std::string to_utf8(std::string_view bytes);

// Decodes Java-style \uXXXX escapes (surrogate pairs included) to UTF-8; anything else is kept.
[[nodiscard]] std::string unescape_unicode(std::string_view text);

}  // namespace tws
