// Helpers that turn the byte notations of the protocol notes into bytes.
#pragma once

#include <cctype>
#include <string>
#include <string_view>
#include <vector>

namespace tws::test {

// "\0" is a NUL, "\xHH" one byte, any other character itself; line breaks are layout only.
inline std::string escaped(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\n') continue;
    if (c == '\\' && i + 1 < text.size() && text[i + 1] == '0') {
      out.push_back('\0');
      ++i;
    } else if (c == '\\' && i + 3 < text.size() && text[i + 1] == 'x') {
      out.push_back(static_cast<char>(std::stoi(std::string(text.substr(i + 2, 2)), nullptr, 16)));
      i += 3;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// Hex dump lines "0000  00 00 00 c1 33 ...  ASCII": the offset and the ASCII column are skipped.
inline std::string hexdump(std::string_view dump) {
  std::string out;
  std::size_t pos = 0;
  while (pos < dump.size()) {
    std::size_t eol = dump.find('\n', pos);
    if (eol == std::string_view::npos) eol = dump.size();
    std::string_view line = dump.substr(pos, eol - pos);
    pos = eol + 1;
    if (line.size() < 6) continue;
    line = line.substr(6, 48);  // 16 groups of "hh "
    for (std::size_t i = 0; i + 1 < line.size(); i += 3) {
      if (!std::isxdigit(static_cast<unsigned char>(line[i]))) break;
      out.push_back(static_cast<char>(std::stoi(std::string(line.substr(i, 2)), nullptr, 16)));
    }
  }
  return out;
}

// Joins fields into a framed message (every field NUL-ended).
inline std::string framed(const std::vector<std::string>& fields) {
  std::string body;
  for (const auto& f : fields) body += f + std::string(1, '\0');
  std::string out(4, '\0');
  const auto n = body.size();
  out[0] = static_cast<char>((n >> 24) & 0xFF);
  out[1] = static_cast<char>((n >> 16) & 0xFF);
  out[2] = static_cast<char>((n >> 8) & 0xFF);
  out[3] = static_cast<char>(n & 0xFF);
  return out + body;
}

}  // namespace tws::test
