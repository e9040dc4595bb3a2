// libFuzzer entry point: any text as one push-channel frame, cut into messages, turned into
// broker events and applied to a client state.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "debug.hpp"
#include "dxtrade/types.hpp"
#include "state.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  halcyx::set_debug_override(false);
  const std::string_view frame(reinterpret_cast<const char*>(data), size);
  halcyx::dxtrade::AtmosphereFrame decoded = halcyx::dxtrade::parse_atmosphere_frame(frame);
  halcyx::AppState state;
  for (auto& message : decoded.messages) {
    for (auto& event : halcyx::dxtrade::into_broker_events(std::move(message))) {
      state.apply(std::move(event));
    }
  }
  return 0;
}
