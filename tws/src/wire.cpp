/*
 * Frames and parses the same wire format through a different interface: next_frame reports an
 * oversized length as bad_input with a message, FrameBuffer compacts consumed bytes as it grows,
 * and split_fields and field_count cut a body at its NULs. FieldReader hands out fields either
 * from a pre-split vector or by cutting rest_ on demand, and sets failed_ on a missing or
 * malformed field while still returning a default. Unset values are recognised by the int and long
 * sentinels and by any finite double at the max-double threshold. FieldWriter records the first
 * unsendable field's 1-based index, and build refuses it or an oversized body.
 */
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>

#include <tws/wire.hpp>

namespace tws {

namespace {

// Assembles four bytes in big-endian order; next_frame checks that four bytes are present first.
std::uint32_t read_be32(std::string_view data) {
  return (static_cast<std::uint32_t>(static_cast<unsigned char>(data[0])) << 24) |
         (static_cast<std::uint32_t>(static_cast<unsigned char>(data[1])) << 16) |
         (static_cast<std::uint32_t>(static_cast<unsigned char>(data[2])) << 8) |
         static_cast<std::uint32_t>(static_cast<unsigned char>(data[3]));
}

bool is_sendable(unsigned char c) {
  return (c >= 0x20 && c <= 0x7E) || c == '\t' || c == '\n' || c == '\r';
}

// The gateway writes Double.MAX_VALUE for "unset"; Java and other clients spell it differently.
bool is_unset_double(double v) { return v >= 1.7976931348623e308 && !std::isinf(v); }

std::optional<double> parse_double(std::string_view text) {
  if (text.empty()) return std::nullopt;
  // These match the texts format_double writes for infinities.
  if (text == "Infinity") return std::numeric_limits<double>::infinity();
  if (text == "-Infinity") return -std::numeric_limits<double>::infinity();
  double value = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // E.g. "1e400" yields the max double, so optional_number reads it as absent.
  if (ec == std::errc::result_out_of_range) {
    // 1.7976931348623157E308 rounds to DBL_MAX, but accept anything that overflows as unset.
    return std::numeric_limits<double>::max();
  }
  // Trailing characters fail, e.g. "1.5x"; no leading '+' is skipped here, and std::from_chars
  // does not accept one.
  if (ec != std::errc() || ptr != text.data() + text.size()) return std::nullopt;
  return value;
}

std::optional<std::int64_t> parse_int(std::string_view text) {
  // std::from_chars rejects a leading '+', so it is dropped first; empty text then fails in
  // from_chars.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  std::int64_t value = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || ptr != text.data() + text.size()) return std::nullopt;
  return value;
}

void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// Length of the valid UTF-8 sequence at the start of s, or 0 when it is not valid.
std::size_t utf8_sequence_length(std::string_view s) {
  // s must be non-empty; to_utf8 only calls this at a position inside the text.
  const auto b0 = static_cast<unsigned char>(s[0]);
  std::size_t len = 0;
  std::uint32_t min = 0;
  // The lead ranges leave out C0, C1 and F5 up; min is the smallest code point each length may
  // carry, so overlong forms fail below.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4, min = 0x10000;
  } else {
    return 0;
  }
  if (s.size() < len) return 0;
  // Keeps the lead's payload bits: 0xFF >> 3 = 0x1F for two bytes, 0x0F for three, 0x07 for four.
  std::uint32_t cp = b0 & (0xFF >> (len + 1));
  for (std::size_t i = 1; i < len; ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if ((b & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b & 0x3F);
  }
  // E.g. E0 80 80 decodes to 0, below 0x800, and is rejected as overlong.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return len;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<std::uint32_t> read_u_escape(std::string_view s, std::size_t at) {
  // A full escape needs six characters from at: backslash, 'u' and four hex digits.
  if (at + 6 > s.size() || s[at] != '\\' || s[at + 1] != 'u') return std::nullopt;
  std::uint32_t v = 0;
  for (std::size_t i = at + 2; i < at + 6; ++i) {
    const int h = hex_value(s[i]);
    if (h < 0) return std::nullopt;
    v = (v << 4) | static_cast<std::uint32_t>(h);
  }
  return v;
}

}  // namespace

FrameResult next_frame(std::string_view data) {
  if (data.size() < 4) return {};
  const std::uint32_t length = read_be32(data);
  // Refused from the header alone, with a message naming the length, so no body is buffered for
  // it.
  if (length > kMaxMessageSize) {
    return {FrameStatus::bad_input,
            {},
            0,
            "message length " + std::to_string(length) + " exceeds the limit of " +
                std::to_string(kMaxMessageSize) + " bytes"};
  }
  // The size is at least 4 here, so the subtraction cannot wrap; a short body returns the same
  // default result as a short header.
  if (data.size() - 4 < length) return {};
  return {FrameStatus::frame, data.substr(4, length), 4 + static_cast<std::size_t>(length), {}};
}

void FrameBuffer::append(std::string_view bytes) {
  // Reset when everything was consumed; otherwise the prefix is erased only past 64 KiB and more
  // than half the buffer, which keeps the copies rare.
  if (start_ > 0 && start_ == data_.size()) {
    data_.clear();
    start_ = 0;
  } else if (start_ > 65536 && start_ * 2 > data_.size()) {
    data_.erase(0, start_);
    start_ = 0;
  }
  data_.append(bytes);
}

FrameResult FrameBuffer::next() {
  FrameResult result = next_frame(std::string_view(data_).substr(start_));
  // Only a whole frame moves start_; other results leave the bytes unconsumed.
  if (result.status == FrameStatus::frame) start_ += result.consumed;
  return result;
}

std::vector<std::string_view> split_fields(std::string_view body) {
  std::vector<std::string_view> fields;
  std::size_t begin = 0;
  // A trailing NUL ends the last field without adding an empty one: "a\0b\0" gives a and b,
  // "a\0\0" gives a and an empty field, "a\0b" gives a and b.
  while (begin < body.size()) {
    const std::size_t nul = body.find('\0', begin);
    if (nul == std::string_view::npos) {
      fields.push_back(body.substr(begin));
      break;
    }
    fields.push_back(body.substr(begin, nul - begin));
    begin = nul + 1;
  }
  return fields;
}

std::size_t field_count(std::string_view body) {
  if (body.empty()) return 0;
  const auto nuls = static_cast<std::size_t>(std::count(body.begin(), body.end(), '\0'));
  // Counts as split_fields cuts: each NUL ends one field, plus an unterminated tail, so "a\0b"
  // gives 1 + 1 = 2.
  return nuls + (body.back() == '\0' ? 0 : 1);
}

std::string frame(std::string_view body) {
  std::string out;
  out.reserve(body.size() + 4);
  const auto n = static_cast<std::uint32_t>(body.size());
  out.push_back(static_cast<char>((n >> 24) & 0xFF));
  out.push_back(static_cast<char>((n >> 16) & 0xFF));
  out.push_back(static_cast<char>((n >> 8) & 0xFF));
  out.push_back(static_cast<char>(n & 0xFF));
  out.append(body);
  return out;
}

std::string format_double(double value) {
  if (std::isinf(value)) return value > 0 ? "Infinity" : "-Infinity";
  if (std::isnan(value)) return "";
  // Zero, including -0.0 which compares equal, is written as "0".
  if (value == 0) return "0";
  char buf[64];
  auto [ptr, ec] = std::to_chars(buf, buf + sizeof buf, value);
  // If to_chars fails, the field is written empty.
  return std::string(buf, ec == std::errc() ? ptr : buf);
}

FieldWriter& FieldWriter::add(std::string_view text) {
  for (const char c : text) {
    // Records the 1-based number of the first field holding a byte other than printable ASCII,
    // TAB, LF or CR; the text is appended anyway so later fields keep their positions.
    if (!is_sendable(static_cast<unsigned char>(c)) && !bad_field_) bad_field_ = fields_ + 1;
  }
  body_.append(text);
  body_.push_back('\0');
  ++fields_;
  return *this;
}

FieldWriter& FieldWriter::add(std::int64_t value) { return add(std::to_string(value)); }

FieldWriter& FieldWriter::add(double value) { return add(format_double(value)); }

FieldWriter& FieldWriter::add(std::optional<double> value) {
  // Absent values and unset-sized ones both go out as empty fields.
  return value && !is_unset_double(*value) ? add(*value) : add_empty();
}

// Goes through add so the empty field is counted in fields_.
FieldWriter& FieldWriter::add_empty() { return add(std::string_view()); }

std::expected<std::string, Error> FieldWriter::build() const {
  if (bad_field_) {
    return std::unexpected(Error{
        ErrorKind::invalid_argument,
        "field " + std::to_string(*bad_field_) + " holds a character outside printable ASCII"});
  }
  // The body must fit the same limit next_frame applies on receipt.
  if (body_.size() > kMaxMessageSize) {
    return std::unexpected(Error{ErrorKind::invalid_argument, "request too large"});
  }
  return frame(body_);
}

std::string_view FieldReader::raw() {
  // Reading past the last field marks the reader failed and returns an empty field, which the
  // typed reads turn into their defaults.
  if (pos_ >= size_) {
    failed_ = true;
    return {};
  }
  ++pos_;
  // With a pre-split vector the field is taken by index; otherwise it is cut from rest_ at the
  // next NUL, or is the whole rest when none is left.
  if (fields_ != nullptr) return (*fields_)[pos_ - 1];
  const std::size_t nul = rest_.find('\0');
  const std::string_view field = rest_.substr(0, nul);
  rest_.remove_prefix(nul == std::string_view::npos ? rest_.size() : nul + 1);
  return field;
}

std::string FieldReader::text() { return to_utf8(raw()); }

std::string FieldReader::escaped_text() {
  std::string text = to_utf8(raw());
  // Most texts hold no escape: keep the one copy.
  if (text.find("\\u") == std::string::npos) return text;
  return unescape_unicode(text);
}

std::int64_t FieldReader::integer() {
  const std::string_view f = raw();
  if (f.empty()) return 0;
  if (auto v = parse_int(f)) return *v;
  // Some gateways write integral fields as doubles ("0.0"); accept whole numbers.
  if (auto d = parse_double(f);
      d && std::isfinite(*d) && *d == std::trunc(*d) && std::fabs(*d) < 9.2e18) {
    return static_cast<std::int64_t>(*d);
  }
  failed_ = true;
  return 0;
}

std::optional<std::int64_t> FieldReader::optional_integer() {
  const std::string_view f = raw();
  if (f.empty()) return std::nullopt;
  if (auto v = parse_int(f)) {
    // The int and long sentinels mean unset.
    if (*v == kUnsetInt || *v == kUnsetLong) return std::nullopt;
    return *v;
  }
  failed_ = true;
  return std::nullopt;
}

bool FieldReader::boolean() {
  const std::string_view f = raw();
  // Accepts "true" and "false" as well as integers, where any non-zero value is true.
  if (f.empty()) return false;
  if (f == "true") return true;
  if (f == "false") return false;
  if (auto v = parse_int(f)) return *v != 0;
  failed_ = true;
  return false;
}

double FieldReader::number() {
  const std::string_view f = raw();
  if (f.empty()) return 0;
  if (auto v = parse_double(f)) return *v;
  failed_ = true;
  return 0;
}

std::optional<double> FieldReader::optional_number() {
  const std::string_view f = raw();
  if (f.empty()) return std::nullopt;
  if (auto v = parse_double(f)) {
    if (is_unset_double(*v)) return std::nullopt;
    return *v;
  }
  failed_ = true;
  return std::nullopt;
}

std::string FieldReader::decimal() {
  const std::string_view f = raw();
  // Sentinels in integer or max-double form become the empty string; any other text, empty
  // included, is returned as sent.
  if (f == "2147483647" || f == "9223372036854775807") return {};
  if (auto v = parse_double(f); v && is_unset_double(*v)) return {};
  return std::string(f);
}

void FieldReader::skip(std::size_t count) {
  // Each step reads even after a failure; every read past the end sets failed_ again.
  for (std::size_t i = 0; i < count; ++i) (void)raw();
}

std::optional<double> decimal_to_double(std::string_view text) {
  auto v = parse_double(text);
  // The int and long sentinels count as unset here too, as numbers.
  if (!v || is_unset_double(*v) || *v == static_cast<double>(kUnsetInt) ||
      *v == static_cast<double>(kUnsetLong)) {
    return std::nullopt;
  }
  return v;
}

std::string to_utf8(std::string_view bytes) {
  std::size_t i = 0;
  while (i < bytes.size() && static_cast<unsigned char>(bytes[i]) < 0x80) ++i;
  if (i == bytes.size()) return std::string(bytes);
  // Each byte from here on takes at most two: room for the worst case, reserved once.
  std::string out;
  out.reserve(i + 2 * (bytes.size() - i));
  out.append(bytes.substr(0, i));
  while (i < bytes.size()) {
    const auto b = static_cast<unsigned char>(bytes[i]);
    if (b < 0x80) {
      out.push_back(static_cast<char>(b));
      ++i;
    } else if (const std::size_t len = utf8_sequence_length(bytes.substr(i)); len > 0) {
      out.append(bytes.substr(i, len));
      i += len;
    } else {
      append_utf8(out, b);  // Latin-1: the byte is the code point
      ++i;
    }
  }
  return out;
}

std::string unescape_unicode(std::string_view text) {
  if (text.find("\\u") == std::string_view::npos) return std::string(text);
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    auto cp = read_u_escape(text, i);
    if (!cp) {
      out.push_back(text[i++]);
      continue;
    }
    i += 6;
    if (*cp >= 0xD800 && *cp <= 0xDBFF) {
      if (auto low = read_u_escape(text, i); low && *low >= 0xDC00 && *low <= 0xDFFF) {
        append_utf8(out, 0x10000 + ((*cp - 0xD800) << 10) + (*low - 0xDC00));
        i += 6;
        continue;
      }
      // A high surrogate without a valid low half becomes U+FFFD, and the text after it is read
      // normally.
      append_utf8(out, 0xFFFD);
      continue;
    }
    if (*cp >= 0xDC00 && *cp <= 0xDFFF) {
      // A low surrogate with no high half also becomes U+FFFD.
      append_utf8(out, 0xFFFD);
      continue;
    }
    append_utf8(out, *cp);
  }
  return out;
}

}  // namespace tws
