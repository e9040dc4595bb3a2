/*
 * Replaces control characters and malformed UTF-8 with '?', one code point or stray byte at a
 * time. The UTF-8 helpers supply each sequence's length and whether it is a C1 control. The two
 * public functions differ only in whether line feeds survive.
 */
#include "printable.hpp"

namespace halcyx {
namespace {

std::string replace_controls(std::string_view text, bool keep_line_feeds) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const auto lead = static_cast<unsigned char>(text[i]);
    const std::size_t length = utf8_sequence_length(text, i);
    // A zero length means no well-formed sequence starts here. The code emits one '?' and advances
    // a single byte, so the next byte is tried again as a possible lead.
    if (length == 0) {
      out += '?';
      ++i;
      continue;
    }
    const bool c0_or_del = lead < 0x20 || lead == 0x7F;
    const bool c1 = is_c1_control_at(text, i);
    if ((c0_or_del && !(keep_line_feeds && lead == '\n')) || c1) {
      out += '?';
    } else {
      out.append(text.substr(i, length));
    }
    i += length;
  }
  return out;
}

}  // namespace

std::string printable_text(std::string_view text) { return replace_controls(text, false); }

std::string printable_lines(std::string_view text) { return replace_controls(text, true); }

}  // namespace halcyx
