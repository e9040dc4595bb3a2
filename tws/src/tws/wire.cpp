/*
 * Splits a received byte stream into frames, each a 4-byte big-endian length followed by that many
 * body bytes, and builds outgoing frames the same way. FrameBuffer keeps the received bytes and a
 * read offset, and next_frame cuts one frame at that offset. FieldReader walks one body's
 * NUL-separated fields, turning texts into numbers, sentinel-aware optionals and UTF-8, and keeps
 * the first failure so later reads return defaults. FieldWriter appends NUL-terminated fields,
 * notes the first unsendable text, and finish either frames the body or returns that error.
 */
#include "tws/wire.hpp"

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

namespace tws {

FrameView next_frame(std::string_view input, std::uint32_t max_size) {
  FrameView view;
  // Fewer than four bytes cannot hold the length yet, so the default view says NeedMore.
  if (input.size() < 4) return view;
  const auto* p = reinterpret_cast<const unsigned char*>(input.data());
  const std::uint32_t length = (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) |
                               (std::uint32_t{p[2]} << 8) | std::uint32_t{p[3]};
  view.length = length;
  // The limit is checked on the announced length alone, so an oversized frame is refused without
  // waiting for its body; length is already set so the caller can report it.
  if (length > max_size) {
    view.status = FrameStatus::TooLarge;
    return view;
  }
  // The size is at least 4 here, so the subtraction cannot wrap; e.g. 10 bytes announcing 8 leave
  // 6 < 8, so NeedMore.
  if (input.size() - 4 < length) return view;
  view.status = FrameStatus::Frame;
  view.body = input.substr(4, length);
  view.consumed = 4 + std::size_t{length};
  return view;
}

void FrameBuffer::append(std::string_view bytes) {
  // Once every stored byte has been handed out, the buffer is simply reset. Otherwise the consumed
  // prefix is erased only when it exceeds 64 KiB and is more than half the buffer, so the
  // remaining bytes are copied rarely and the copy is smaller than what is freed.
  if (pos_ > 0 && pos_ == buffer_.size()) {
    buffer_.clear();
    pos_ = 0;
  } else if (pos_ > 65536 && pos_ * 2 > buffer_.size()) {
    buffer_.erase(0, pos_);
    pos_ = 0;
  }
  buffer_.append(bytes);
}

FrameView FrameBuffer::next() {
  FrameView view = next_frame(pending(), max_size_);
  // Only a whole frame advances pos_; NeedMore and TooLarge leave the offset where it was.
  if (view.status == FrameStatus::Frame) pos_ += view.consumed;
  return view;
}

void append_frame(std::string& out, std::string_view body) {
  // Big-endian length: a 300-byte body gives the bytes 00 00 01 2C.
  const auto n = static_cast<std::uint32_t>(body.size());
  const char len[4] = {static_cast<char>(n >> 24), static_cast<char>((n >> 16) & 0xFF),
                       static_cast<char>((n >> 8) & 0xFF), static_cast<char>(n & 0xFF)};
  out.append(len, 4);
  out.append(body);
}

namespace {

bool is_unset_text(std::string_view t) {
  // Empty text and each of the three sentinel spellings mean a value the server left unset.
  return t.empty() || t == kUnsetIntText || t == kUnsetLongText || t == kUnsetDoubleText;
}

std::string shortest(double v) {
  char buf[64];
  // std::to_chars without a format gives the shortest text that reads back to the same double,
  // e.g. 0.5 gives "0.5"; 64 bytes fit any double.
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, res.ptr);
}

bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  while (i < n) {
    const unsigned char c = p[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    int extra = 0;
    std::uint32_t cp = 0;
    // Lead bytes C0 and C1 and those from F5 up fall to the else branch; the lead's payload bits
    // start the code point.
    if (c >= 0xC2 && c <= 0xDF) {
      extra = 1;
      cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      extra = 2;
      cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      extra = 3;
      cp = c & 0x07;
    } else {
      return false;
    }
    // All continuation bytes must lie inside the string: a 3-byte lead at i needs i+1 and i+2
    // below n.
    if (i + static_cast<std::size_t>(extra) >= n) return false;
    for (int k = 1; k <= extra; ++k) {
      const unsigned char cc = p[i + k];
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    // Rejects overlong three- and four-byte forms, code points past U+10FFFF and UTF-16
    // surrogates; two-byte overlongs were already excluded by the C2 lower bound.
    if ((extra == 2 && cp < 0x800) || (extra == 3 && (cp < 0x10000 || cp > 0x10FFFF)) ||
        (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    i += static_cast<std::size_t>(extra) + 1;
  }
  return true;
}

void append_utf8(std::string& out, std::uint32_t cp) {
  // UTF-8 encoding by size: U+00E9 gives C3 A9 and U+1F600 gives F0 9F 98 80.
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

std::optional<std::uint32_t> hex4(std::string_view s, std::size_t at) {
  // Reads exactly four hex digits of either case starting at at, e.g. "00e9" gives 0xE9; too few
  // characters or any non-hex character gives nothing.
  if (at + 4 > s.size()) return std::nullopt;
  std::uint32_t v = 0;
  for (std::size_t k = 0; k < 4; ++k) {
    const char c = s[at + k];
    v <<= 4;
    if (c >= '0' && c <= '9') v |= static_cast<std::uint32_t>(c - '0');
    else if (c >= 'a' && c <= 'f') v |= static_cast<std::uint32_t>(c - 'a' + 10);
    else if (c >= 'A' && c <= 'F') v |= static_cast<std::uint32_t>(c - 'A' + 10);
    else return std::nullopt;
  }
  return v;
}

}  // namespace

Decimal Decimal::from_double(double v) { return Decimal(shortest(v)); }

bool Decimal::is_set() const { return !is_unset_text(text); }

std::optional<double> Decimal::value() const {
  // Unset sentinels give nothing rather than their huge numeric value.
  if (!is_set()) return std::nullopt;
  return parse_double(text);
}

std::optional<std::int64_t> parse_int(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::int64_t v = 0;
  const char* b = text.data();
  const char* e = b + text.size();
  // std::from_chars rejects a leading '+', so it is skipped first; a lone "+" then leaves nothing
  // to parse and fails.
  if (*b == '+') ++b;
  auto res = std::from_chars(b, e, v);
  // The whole text must be consumed: "12x" stops at x and fails, as does a value beyond int64.
  if (res.ec != std::errc() || res.ptr != e) return std::nullopt;
  return v;
}

std::optional<double> parse_double(std::string_view text) {
  if (text.empty()) return std::nullopt;
  double v = 0;
  const char* b = text.data();
  const char* e = b + text.size();
  if (*b == '+') ++b;
  auto res = std::from_chars(b, e, v);
  // E.g. "1e400" reads as +infinity and "-1e400" as -infinity.
  if (res.ec == std::errc::result_out_of_range) {
    // Out of range: read it as the infinity of its sign rather than failing the message.
    return text.starts_with('-') ? -std::numeric_limits<double>::infinity()
                                 : std::numeric_limits<double>::infinity();
  }
  if (res.ec != std::errc() || res.ptr != e) return std::nullopt;
  return v;
}

std::string to_utf8(std::string_view raw) {
  bool ascii = true;
  // Pure ASCII is returned unchanged without running the UTF-8 check.
  for (char c : raw) {
    if (static_cast<unsigned char>(c) >= 0x80) {
      ascii = false;
      break;
    }
  }
  // The choice is made for the whole text: one invalid sequence makes every byte from 0x80 up be
  // read as Latin-1, e.g. byte E9 becomes C3 A9.
  if (ascii || valid_utf8(raw)) return std::string(raw);
  std::string out;
  out.reserve(raw.size() * 2);
  for (char c : raw) append_utf8(out, static_cast<unsigned char>(c));
  return out;
}

std::string unescape_unicode(std::string_view text) {
  if (text.find("\\u") == std::string_view::npos) return std::string(text);
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    if (text[i] == '\\' && i + 1 < text.size() && text[i + 1] == 'u') {
      // A backslash-u without four hex digits after it is copied as ordinary text, byte by byte.
      if (auto hi = hex4(text, i + 2)) {
        std::uint32_t cp = *hi;
        std::size_t used = 6;
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          // A high surrogate needs its low half; a lone half stays as written.
          std::optional<std::uint32_t> lo;
          if (i + 7 < text.size() && text[i + 6] == '\\' && text[i + 7] == 'u')
            lo = hex4(text, i + 8);
          if (!lo || *lo < 0xDC00 || *lo > 0xDFFF) {
            out.append(text.substr(i, 6));
            i += 6;
            continue;
          }
          cp = 0x10000 + ((cp - 0xD800) << 10) + (*lo - 0xDC00);
          used = 12;
        } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
          out.append(text.substr(i, 6));
          i += 6;
          continue;
        }
        append_utf8(out, cp);
        i += used;
        continue;
      }
    }
    out.push_back(text[i]);
    ++i;
  }
  return out;
}

// ---- FieldReader ----

void FieldReader::fail(std::string message) {
  // Only the first message is kept; emptying rest_ makes later reads return empty fields.
  if (error_.empty()) error_ = std::move(message);
  rest_ = {};
}

std::string_view FieldReader::raw() {
  if (!error_.empty()) return {};
  if (rest_.empty()) {
    // Running out of fields is itself a failure, reported with how many were read.
    fail("message ended after " + std::to_string(count_) + " fields");
    return {};
  }
  const void* nul = std::memchr(rest_.data(), '\0', rest_.size());
  std::string_view field;
  if (nul == nullptr) {
    // The last field lacks its NUL: take the rest as that field.
    field = rest_;
    rest_ = {};
  } else {
    const auto len = static_cast<std::size_t>(static_cast<const char*>(nul) - rest_.data());
    field = rest_.substr(0, len);
    // The NUL goes with the field, so rest_ starts at the next one: "a\0b" gives "a" then "b".
    rest_.remove_prefix(len + 1);
  }
  // count_ is the 1-based number of the field just returned, used in the error messages.
  ++count_;
  return field;
}

std::string FieldReader::str() { return to_utf8(raw()); }

std::int64_t FieldReader::i64() {
  const auto f = raw();
  // An empty field reads as 0 without failing; this also covers the empty view returned after an
  // earlier failure.
  if (f.empty()) return 0;
  auto v = parse_int(f);
  if (!v) {
    fail("field " + std::to_string(count_) + " is not an integer: \"" + std::string(f) + "\"");
    return 0;
  }
  return *v;
}

int FieldReader::i32() {
  const auto f = raw();
  if (f.empty()) return 0;
  auto v = parse_int(f);
  // Text that parses as int64 but lies outside int fails, e.g. "3000000000".
  if (!v || *v < std::numeric_limits<int>::min() || *v > std::numeric_limits<int>::max()) {
    fail("field " + std::to_string(count_) + " is not a 32-bit integer: \"" + std::string(f) +
         "\"");
    return 0;
  }
  return static_cast<int>(*v);
}

std::optional<int> FieldReader::opt_i32() {
  const auto f = raw();
  // Every unset spelling, including the long and double ones, reads as absent.
  if (is_unset_text(f)) return std::nullopt;
  auto v = parse_int(f);
  if (!v || *v < std::numeric_limits<int>::min() || *v > std::numeric_limits<int>::max()) {
    fail("field " + std::to_string(count_) + " is not a 32-bit integer: \"" + std::string(f) +
         "\"");
    return std::nullopt;
  }
  return static_cast<int>(*v);
}

double FieldReader::dbl() {
  const auto f = raw();
  if (f.empty()) return 0.0;
  auto v = parse_double(f);
  if (!v) {
    fail("field " + std::to_string(count_) + " is not a number: \"" + std::string(f) + "\"");
    return 0.0;
  }
  return *v;
}

std::optional<double> FieldReader::opt_dbl() {
  const auto f = raw();
  if (f.empty() || f == kUnsetDoubleText) return std::nullopt;
  auto v = parse_double(f);
  if (!v) {
    fail("field " + std::to_string(count_) + " is not a number: \"" + std::string(f) + "\"");
    return std::nullopt;
  }
  // Catches other spellings of the max double, e.g. "1.7976931348623157e308" with a lower-case e,
  // which pass the text comparison above.
  if (*v == std::numeric_limits<double>::max()) return std::nullopt;
  return v;
}

// Goes through i64, so only integer text counts; "true" fails the reader.
bool FieldReader::boolean() { return i64() != 0; }

// Keeps the raw bytes without UTF-8 conversion; sentinels stay as text for Decimal::is_set to
// judge.
Decimal FieldReader::decimal() { return Decimal(std::string(raw())); }

void FieldReader::skip(int n) {
  // Stops at the first failure, so skipping past the end records one message.
  for (int k = 0; k < n && error_.empty(); ++k) (void)raw();
}

// ---- FieldWriter ----

FieldWriter& FieldWriter::add(std::string_view text) {
  for (char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if ((u < 0x20 || u > 0x7E) && u != '\t' && u != '\n' && u != '\r') {
      if (error_.empty()) {
        error_ = "cannot send \"" + to_utf8(text) +
                 "\": only printable ASCII text can be sent to the gateway";
      }
      break;
    }
  }
  // The text is appended even when rejected, so later fields keep their positions; finish refuses
  // the body then.
  body_.append(text);
  body_.push_back('\0');
  return *this;
}

FieldWriter& FieldWriter::add(int v) { return add(std::string_view(std::to_string(v))); }
FieldWriter& FieldWriter::add(std::int64_t v) { return add(std::string_view(std::to_string(v))); }
FieldWriter& FieldWriter::add(bool v) { return add(std::string_view(v ? "1" : "0")); }

FieldWriter& FieldWriter::add(double v) {
  // NaN is written as an empty field, like an unset value.
  if (std::isnan(v)) return empty();
  if (std::isinf(v)) return add(std::string_view(v > 0 ? "Infinity" : "-Infinity"));
  return add(std::string_view(shortest(v)));
}

FieldWriter& FieldWriter::add(const std::optional<double>& v) {
  return v ? add(*v) : empty();
}

FieldWriter& FieldWriter::add(const std::optional<int>& v) { return v ? add(*v) : empty(); }

FieldWriter& FieldWriter::empty() {
  body_.push_back('\0');
  return *this;
}

std::expected<std::string, Error> FieldWriter::finish() const {
  // Any rejected text fails the whole message; otherwise the body gets its 4-byte length.
  if (!error_.empty()) return std::unexpected(Error(ErrorKind::InvalidArgument, error_));
  std::string out;
  out.reserve(body_.size() + 4);
  append_frame(out, body_);
  return out;
}

}  // namespace tws
