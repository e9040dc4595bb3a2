// `doctor`: checks the setup a command needs (configuration, keyring, server or gateway) and
// says for each what is wrong and what to do.
#pragma once

#include "command.hpp"

namespace halcyx::cli {

[[nodiscard]] CommandSpec doctor_command();

}  // namespace halcyx::cli
