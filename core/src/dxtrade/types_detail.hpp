// Helpers shared by the wire layer's source files; not part of its interface.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "dxtrade/types.hpp"
#include "utf8.hpp"

namespace halcyx::dxtrade::detail {

// A parsed JSON null that stays valid for the life of the thread.
[[nodiscard]] json::Element null_element();

// Compact JSON text of an element, object members in ascending key order.
[[nodiscard]] std::string compact(json::Element value);

// Number of characters (code points) of UTF-8 text.
[[nodiscard]] std::size_t char_count(std::string_view text);
using halcyx::first_chars;

// The message that stands for a body that could not be used.
[[nodiscard]] DxTradeMessage unknown(std::string_view type, json::Element body);

// Branches of into_message for the market-data and short-locate push types; nullopt when the
// type is not one of theirs.
[[nodiscard]] std::optional<DxTradeMessage> decode_market(std::string_view type,
                                                          json::Element body);
[[nodiscard]] std::optional<DxTradeMessage> decode_short_locate(std::string_view type,
                                                                json::Element body);

// Reads a JSON array of T, failing as a whole on the first element that does not read.
template <class T>
[[nodiscard]] json::ReadStatus read_list(std::vector<T>& out, json::Element body) {
  return json::Reader<std::vector<T>>::read(out, body);
}

}  // namespace halcyx::dxtrade::detail
