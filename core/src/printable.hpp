// Text from a peer made safe to print on a terminal, and the UTF-8 checks behind it.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace halcyx {

// The length of the well-formed UTF-8 sequence that starts at text[at] (1 to 4), or 0 when the
// bytes there do not start one (a stray continuation byte, an overlong form, a surrogate, a
// value past U+10FFFF, a sequence cut short). `at` must be below text.size().
[[nodiscard]] std::size_t utf8_sequence_length(std::string_view text, std::size_t at);

// True when `text` is well-formed UTF-8.
[[nodiscard]] bool is_utf8(std::string_view text);

// Returns `text` with every control character (C0, DEL and the C1 code points U+0080-U+009F)
// replaced by '?', so a server cannot drive the terminal. Each byte that does not belong to a
// well-formed UTF-8 sequence becomes '?' too. One code point (or stray byte) in, one '?' out:
// the result never has more code points than the text has bytes, and a well-formed text keeps
// its count of code points, so report columns keep their widths.
[[nodiscard]] std::string printable_text(std::string_view text);

// The same, but line feeds stay: for diagnostics that span several lines.
[[nodiscard]] std::string printable_lines(std::string_view text);

}  // namespace halcyx
