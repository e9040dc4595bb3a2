// Push messages as the DXtrade server frames them, for the fake server's scripts and the
// demo simulator.
#pragma once

#include <string>
#include <string_view>

namespace halcyx::fake {

// Frames one JSON message as "<length>|<json>", the length in UTF-16 code units as the
// server's Atmosphere framework counts them.
[[nodiscard]] std::string push_message(std::string_view json);

// Frames an envelope {"type":…,"accountId":…,"body":…}; `body` is JSON text inserted as is,
// and "accountId" is left out when `account_id` is empty.
[[nodiscard]] std::string push_envelope(std::string_view type, std::string_view body,
                                        std::string_view account_id = {});

}  // namespace halcyx::fake
