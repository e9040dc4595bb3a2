// Text from a peer made safe to print on a terminal, and the UTF-8 checks behind it.
#pragma once

#include <string>
#include <string_view>

#include "utf8.hpp"

namespace halcyx {

// Returns `text` with every control character (C0, DEL and the C1 code points U+0080-U+009F)
// replaced by '?', so a server cannot drive the terminal. Each byte that does not belong to a
// well-formed UTF-8 sequence becomes '?' too. One code point (or stray byte) in, one '?' out:
// the result never has more code points than the text has bytes, and a well-formed text keeps
// its count of code points, so report columns keep their widths.
[[nodiscard]] std::string printable_text(std::string_view text);

// The same, but line feeds stay: for diagnostics that span several lines.
[[nodiscard]] std::string printable_lines(std::string_view text);

}  // namespace halcyx
