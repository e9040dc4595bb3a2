// The paper account halcyx-dxsim serves: two accounts, metrics, positions, working orders,
// routes, user settings and quotes, written as the server's push frames.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace halcyx::dxsim {

inline constexpr std::string_view kFirstAccount = "DEMO-1";
inline constexpr std::string_view kSecondAccount = "DEMO-2";

// The frames a new push connection receives while `current` is the session's account.
[[nodiscard]] std::vector<std::string> session_frames(std::string_view current);

// One QUOTE frame for the demo symbols, moved a little by `step`.
[[nodiscard]] std::string quote_frame(std::uint64_t step);

}  // namespace halcyx::dxsim
