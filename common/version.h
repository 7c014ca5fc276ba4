#pragma once

#include <string_view>

namespace quorvi {

// The agent's version: sent in every heartbeat, compared by the self-update and shown in
// the diagnostic report.
inline constexpr std::string_view kAgentVersion = "2.3.4";

}  // namespace quorvi
