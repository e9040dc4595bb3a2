// libFuzzer entry point: any bytes through the frame buffer, the message decoder and, for depth
// updates, the book keeper.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <variant>

#include <tws/book.hpp>
#include <tws/decoder.hpp>
#include <tws/wire.hpp>

namespace {

void decode_one(std::string_view body, tws::DepthBook& book) {
  (void)tws::peek_header(body);
  auto message = tws::decode_message(body);
  if (!message) return;
  if (const auto* update = std::get_if<tws::MarketDepth>(&*message)) (void)book.apply(*update);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  tws::DepthBook book(5);
  tws::FrameBuffer buffer;
  // Feed in two parts so the buffering path is exercised as well.
  buffer.append(bytes.substr(0, size / 2));
  for (auto f = buffer.next(); f.status == tws::FrameStatus::frame; f = buffer.next()) {
    decode_one(f.body, book);
  }
  buffer.append(bytes.substr(size / 2));
  for (auto f = buffer.next(); f.status == tws::FrameStatus::frame; f = buffer.next()) {
    decode_one(f.body, book);
  }
  (void)tws::decode_message(bytes);
  (void)tws::decode_server_hello(bytes);
  return 0;
}
