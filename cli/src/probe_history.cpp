#include "probe_history.hpp"

namespace halcyx::cli {

int probe_history(BrokerSession& /*session*/, std::ostream& /*out*/, std::ostream& err) {
  err << "probe-history is not available in this build\n";
  return 1;
}

}  // namespace halcyx::cli
