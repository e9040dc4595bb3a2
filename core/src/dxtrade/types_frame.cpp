// Atmosphere frames: "<length>|<json>" messages back to back, the tracking id and heartbeats
// as parts of their own.
#include <array>
#include <cstdint>
#include <cstring>

#include "debug.hpp"
#include "dxtrade/types.hpp"
#include "dxtrade/types_detail.hpp"

namespace halcyx::dxtrade {

namespace {

using json::Element;
using json::ReadStatus;

constexpr std::array<json::Field<WsEnvelope>, 3> kEnvelopeFields{{
    {"type",
     +[](WsEnvelope& out, Element value) -> ReadStatus {
       if (value.get_string().get(out.type)) {
         return std::unexpected(json::invalid_type(value, "a string"));
       }
       return {};
     },
     true},
    {"accountId",
     +[](WsEnvelope& out, Element value) -> ReadStatus {
       out.accountId = value;
       return {};
     },
     false},
    {"body",
     +[](WsEnvelope& out, Element value) -> ReadStatus {
       out.body = value;
       return {};
     },
     false},
}};

constexpr std::size_t kTrackingIdLength = 36;
constexpr std::size_t kMaxPrefixDigits = 18;

bool is_digits(std::string_view part) {
  if (part.empty()) return false;
  for (const char c : part) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

bool looks_like_tracking_id(std::string_view part) {
  if (part.size() != kTrackingIdLength) return false;
  for (const char c : part) {
    const bool ok =
        c == '-' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!ok) return false;
  }
  return true;
}

// A message taken by its length prefix: its text, its parsed document and where it ends.
struct Prefixed {
  std::string_view text;
  Element root;
  std::size_t end;
};

// True when none of the eight bytes in `word` needs a closer look: all ASCII, no quote, no
// backslash, and outside a string no "|".
bool plain_ascii(std::uint64_t word, bool in_string) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
  constexpr std::uint64_t kHigh = 0x8080808080808080ULL;
  const auto has_byte = [&](unsigned char c) {
    const std::uint64_t x = word ^ (kOnes * c);
    return ((x - kOnes) & ~x & kHigh) != 0;
  };
  if ((word & kHigh) != 0) return false;
  if (has_byte('"') || has_byte('\\')) return false;
  return in_string || !has_byte('|');
}

bool is_escape_letter(unsigned char c) {
  switch (c) {
    case '"':
    case '\\':
    case '/':
    case 'b':
    case 'f':
    case 'n':
    case 'r':
    case 't':
    case 'u':
      return true;
    default:
      return false;
  }
}

// Looks for "<digits>|" at `pos` followed by that many UTF-16 units that read as one JSON
// value. The Atmosphere server measures its messages in UTF-16 units (a character outside the
// Basic Multilingual Plane, four bytes in UTF-8, counts two).
//
// The walk that counts the units follows JSON's strings and gives up at the first byte no JSON
// text can hold where it stands: "|", "\\" or a non-ASCII byte outside a string, a bad escape,
// a broken UTF-8 sequence. The parser would refuse such a text anyway, so the result is the
// same; giving up early keeps a frame's work linear. A later prefix's "|" can only lie inside
// a string of an earlier walk, and from there the two walks see every quote the other way
// round, so no byte is walked (or parsed) by more than two prefixes.
std::optional<Prefixed> take_prefixed(std::string_view frame, std::size_t pos) {
  std::size_t i = pos;
  std::uint64_t units_wanted = 0;
  while (i < frame.size() && frame[i] >= '0' && frame[i] <= '9') {
    if (i - pos == kMaxPrefixDigits) return std::nullopt;
    units_wanted = units_wanted * 10 + static_cast<std::uint64_t>(frame[i] - '0');
    ++i;
  }
  if (i == pos || i >= frame.size() || frame[i] != '|') return std::nullopt;
  const std::size_t start = i + 1;
  // Every unit takes at least one byte.
  if (units_wanted == 0 || units_wanted > frame.size() - start) return std::nullopt;

  const std::size_t size = frame.size();
  const auto byte_at = [&](std::size_t at) { return static_cast<unsigned char>(frame[at]); };
  std::size_t end = start;  // never past `size`
  std::uint64_t units = 0;
  bool in_string = false;
  while (units < units_wanted) {
    // Eight plain ASCII bytes at a time: each is one unit.
    if (units_wanted - units >= 8 && size - end >= 8) {
      std::uint64_t word;
      std::memcpy(&word, frame.data() + end, sizeof word);
      if (plain_ascii(word, in_string)) {
        units += 8;
        end += 8;
        continue;
      }
    }
    if (end >= size) return std::nullopt;
    const unsigned char lead = byte_at(end);
    if (lead < 0x80) {
      if (!in_string) {
        if (lead == '|' || lead == '\\') return std::nullopt;
        in_string = lead == '"';
      } else if (lead == '"') {
        in_string = false;
      } else if (lead == '\\') {
        // The escaped byte is taken with the backslash: an escaped quote does not end the string.
        if (units_wanted - units < 2 || size - end < 2 || !is_escape_letter(byte_at(end + 1))) {
          return std::nullopt;
        }
        units += 2;
        end += 2;
        continue;
      }
      ++units;
      ++end;
      continue;
    }
    // Outside a string JSON text is ASCII; inside, the byte starts a UTF-8 sequence.
    if (!in_string || lead < 0xC0 || lead >= 0xF8) return std::nullopt;
    const std::size_t bytes = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : 2;
    const std::uint64_t width = bytes == 4 ? 2 : 1;
    if (units + width > units_wanted) return std::nullopt;  // ends inside a surrogate pair
    if (size - end < bytes) return std::nullopt;            // the character runs past the frame
    for (std::size_t k = 1; k < bytes; ++k) {
      if ((byte_at(end + k) & 0xC0) != 0x80) return std::nullopt;
    }
    units += width;
    end += bytes;
  }

  const std::string_view text = frame.substr(start, end - start);
  auto root = json::thread_parser().parse(text);
  if (!root) return std::nullopt;
  return Prefixed{text, *root, end};
}

class FrameDecoder {
 public:
  AtmosphereFrame take() && { return std::move(out_); }

  // Classifies one part of the frame; `parsed` is its document when it was already parsed.
  void part(std::string_view text, const Element* parsed) {
    if (text.empty() || is_digits(text)) return;
    if (!out_.trackingId && looks_like_tracking_id(text)) {
      out_.trackingId.emplace(text);
      return;
    }
    json::ReadResult<Element> root =
        parsed != nullptr ? json::ReadResult<Element>(*parsed) : json::thread_parser().parse(text);
    json::ReadResult<WsEnvelope> envelope =
        root ? read_envelope(*root) : std::unexpected(root.error());
    if (!envelope) {
      if (!debug_enabled()) return;
      if (text.front() == '{') {
        debug_line("[ws] Failed to parse envelope: {} | raw: {}", envelope.error().message,
                   detail::first_chars(text, 300));
      } else {
        debug_line("[ws] Non-JSON frame part ({} chars): {}", detail::char_count(text),
                   detail::first_chars(text, 200));
      }
      return;
    }
    if (debug_enabled()) {
      debug_line("[ws] Got message type={} accountId={}", envelope->type,
                 detail::compact(envelope->accountId));
    }
    out_.messages.push_back(into_message(*envelope));
  }

 private:
  AtmosphereFrame out_;
};

}  // namespace

json::ReadResult<WsEnvelope> read_envelope(Element message) {
  WsEnvelope envelope{{}, detail::null_element(), detail::null_element()};
  if (auto r = json::read_record(envelope, message, kEnvelopeFields, "struct WsEnvelope"); !r) {
    return std::unexpected(r.error());
  }
  return envelope;
}

AtmosphereFrame parse_atmosphere_frame(std::string_view frame) {
  FrameDecoder decoder;
  std::size_t pos = 0;
  while (true) {
    // A right length prefix takes the message whole, whatever it contains.
    if (auto taken = take_prefixed(frame, pos)) {
      decoder.part(taken->text, &taken->root);
      pos = taken->end;
      if (pos == frame.size()) break;
      continue;
    }
    // Otherwise this piece runs to the next "|" (a wrong or missing length, the tracking id,
    // heartbeats, the handshake's fields).
    const std::size_t bar = frame.find('|', pos);
    if (bar == std::string_view::npos) {
      decoder.part(frame.substr(pos), nullptr);
      break;
    }
    decoder.part(frame.substr(pos, bar - pos), nullptr);
    pos = bar + 1;
  }
  return std::move(decoder).take();
}

}  // namespace halcyx::dxtrade
