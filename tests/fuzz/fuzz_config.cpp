// libFuzzer entry point: any text as a configuration file. A configuration that reads is
// written back as TOML, and that text must read again.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "config.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto config = halcyx::parse_config(text);
  if (!config) return 0;
  const std::string written = halcyx::to_toml(*config);
  if (auto again = halcyx::parse_config(written); !again) {
    std::fprintf(stderr, "written configuration does not read again: %s\n--- text ---\n%s\n",
                 again.error().display().c_str(), written.c_str());
    std::abort();
  }
  return 0;
}
