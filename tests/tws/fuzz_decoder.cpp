// libFuzzer entry point: any bytes through the frame buffer and the message decoder.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include <tws/decoder.hpp>
#include <tws/wire.hpp>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  tws::FrameBuffer buffer;
  // Feed in two parts so the buffering path is exercised as well.
  buffer.append(bytes.substr(0, size / 2));
  for (auto f = buffer.next(); f.status == tws::FrameStatus::frame; f = buffer.next()) {
    (void)tws::decode_message(f.body);
  }
  buffer.append(bytes.substr(size / 2));
  for (auto f = buffer.next(); f.status == tws::FrameStatus::frame; f = buffer.next()) {
    (void)tws::decode_message(f.body);
  }
  (void)tws::decode_message(bytes);
  (void)tws::decode_server_hello(bytes);
  return 0;
}
