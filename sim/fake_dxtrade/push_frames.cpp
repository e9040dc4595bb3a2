#include "push_frames.hpp"

namespace halcyx::fake {

std::string push_message(std::string_view json) {
  // Every UTF-8 lead byte starts one code point; a 4-byte one is a surrogate pair in UTF-16.
  std::size_t units = 0;
  for (const char c : json) {
    const auto byte = static_cast<unsigned char>(c);
    if ((byte & 0xC0) != 0x80) ++units;
    if (byte >= 0xF0) ++units;
  }
  std::string out = std::to_string(units);
  out += '|';
  out += json;
  return out;
}

std::string push_envelope(std::string_view type, std::string_view body,
                          std::string_view account_id) {
  std::string json = "{\"type\":\"";
  json += type;
  json += '"';
  if (!account_id.empty()) {
    json += ",\"accountId\":\"";
    json += account_id;
    json += '"';
  }
  json += ",\"body\":";
  json += body;
  json += '}';
  return push_message(json);
}

}  // namespace halcyx::fake
