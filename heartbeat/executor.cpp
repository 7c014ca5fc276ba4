#include "heartbeat/executor.h"

#include <algorithm>

namespace quorvi::heartbeat {

bool is_core_action(std::string_view action) {
  return std::find(kCoreActions.begin(), kCoreActions.end(), action) != kCoreActions.end();
}

asio::awaitable<Result<std::string>> UnavailableCoreExecutor::execute(const CoreActionContext&,
                                                                      const RoutedCommand& command) {
  co_return fail("core action '" + command.action + "' is not available on this agent");
}

}  // namespace quorvi::heartbeat
