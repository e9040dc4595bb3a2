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

// Looks for "<digits>|" at `pos` followed by that many UTF-16 units that read as one JSON
// value. The Atmosphere server measures its messages in UTF-16 units (a character outside the
// Basic Multilingual Plane, four bytes in UTF-8, counts two).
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

  std::size_t end = start;
  std::uint64_t units = 0;
  while (units < units_wanted) {
    // Eight ASCII bytes at a time: each is one unit.
    if (units_wanted - units >= 8 && frame.size() - end >= 8) {
      std::uint64_t word;
      std::memcpy(&word, frame.data() + end, sizeof word);
      if ((word & 0x8080808080808080ULL) == 0) {
        units += 8;
        end += 8;
        continue;
      }
    }
    if (end >= frame.size()) return std::nullopt;
    const auto lead = static_cast<unsigned char>(frame[end]);
    if (lead < 0x80) {
      ++units;
      ++end;
      continue;
    }
    const std::size_t bytes = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
    const std::uint64_t width = bytes == 4 ? 2 : 1;
    if (units + width > units_wanted) return std::nullopt;  // ends inside a surrogate pair
    units += width;
    end += bytes;
  }
  if (end > frame.size()) return std::nullopt;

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
