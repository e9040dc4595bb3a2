#include "debug_format.hpp"

#include <cmath>

namespace halcyx {

void append_debug_text(std::string& out, std::string_view text) {
  out += '"';
  for (const char c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\0':
        out += "\\0";
        break;
      default: {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7f) {
          fmt::format_to(std::back_inserter(out), "\\u{{{:x}}}", byte);
        } else {
          out += c;  // UTF-8 sequences pass through unchanged
        }
      }
    }
  }
  out += '"';
}

void append_debug_number(std::string& out, double value) {
  if (std::isnan(value)) {
    out += "NaN";
  } else if (std::isinf(value)) {
    out += value < 0 ? "-inf" : "inf";
  } else {
    // Same shortest form and exponent thresholds as the JSON writer: 1000.0, 1e16, 1e-5.
    out += json::format_number(value);
  }
}

}  // namespace halcyx
