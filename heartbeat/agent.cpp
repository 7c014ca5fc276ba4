#include "heartbeat/agent.h"

namespace quorvi::heartbeat {

Status agent_main() { return fail("agent not built yet"); }

}  // namespace quorvi::heartbeat
