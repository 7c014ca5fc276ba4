// The core command executor: the fourteen actions the heartbeat service runs itself.
#pragma once

#include <array>
#include <string>
#include <string_view>

#include "common/awaitable.h"
#include "common/error.h"
#include "common/host/soc_endpoint.h"
#include "heartbeat/wire.h"

namespace quorvi::heartbeat {

inline constexpr std::array<std::string_view, 14> kCoreActions = {
    "update",        "isolate",         "unisolate",   "block_ip",          "unblock_ip",
    "block_domain",  "unblock_domain",  "delete_file", "kill_process",      "stop_service",
    "start_service", "restart_service", "sync_rules",  "collect_artifacts",
};

// Exact, case-sensitive.
bool is_core_action(std::string_view action);

// A command as routing hands it on.
struct RoutedCommand {
  std::string id;
  std::string action;
  ParamMap params;
};

// What the core actions need of the service: the SOC endpoint, whose key is the pass's.
struct CoreActionContext {
  SocEndpoint endpoint;
  std::string hostname;
};

class CoreExecutor {
 public:
  virtual ~CoreExecutor() = default;
  virtual asio::awaitable<Result<std::string>> execute(const CoreActionContext& ctx,
                                                       const RoutedCommand& command) = 0;
};

// The executor of this build: it carries out none of the core actions yet and answers each
// with a failure that names the action, so the server never takes one for done.
class UnavailableCoreExecutor final : public CoreExecutor {
 public:
  asio::awaitable<Result<std::string>> execute(const CoreActionContext& ctx,
                                               const RoutedCommand& command) override;
};

}  // namespace quorvi::heartbeat
