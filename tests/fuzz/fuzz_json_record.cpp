// libFuzzer entry point: any text through the strict record reader, as each of the shared
// records and as a list of them; an order that reads is written back out.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "json.hpp"
#include "types.hpp"

namespace {

template <class T>
void read_as(std::string_view text) {
  (void)halcyx::json::parse_as<T>(text);
  (void)halcyx::json::parse_as<std::vector<T>>(text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto order = halcyx::json::parse_as<halcyx::Order>(text)) {
    (void)halcyx::write_order(*order, -1);
    (void)halcyx::write_order(*order, 2);
  }
  read_as<halcyx::Order>(text);
  read_as<halcyx::Position>(text);
  read_as<halcyx::Instrument>(text);
  read_as<halcyx::AccountMetrics>(text);
  (void)halcyx::json::parse_as<halcyx::json::Value>(text);
  return 0;
}
