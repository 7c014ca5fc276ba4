// The core command executor: the fourteen actions the heartbeat service runs itself.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "common/awaitable.h"
#include "common/config/config.h"
#include "common/error.h"
#include "common/host/soc_endpoint.h"
#include "common/platform/process_runner.h"
#include "common/platform/system_info.h"
#include "common/platform/system_layout.h"
#include "common/response/isolation.h"
#include "common/runtime.h"
#include "common/time.h"
#include "heartbeat/process_lookup.h"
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

// Sends SIGKILL to a process: 0 when sent, else the system's error number.
using ProcessKiller = std::function<int(std::int32_t pid)>;
int kill_with_sigkill(std::int32_t pid);

// Where the core actions act: the host's locations, its programs, its process table, the
// network as isolation sees it, and the way processes are killed.
struct CoreActionHost {
  SystemLayout layout;
  std::shared_ptr<ProcessRunner> runner;
  std::shared_ptr<SystemInfo> system_info;
  std::shared_ptr<isolation::Network> network;
  std::shared_ptr<const Clock> clock;
  // How the configuration is loaded again (the rules synchronisation reads its settings).
  ConfigLoadContext config_context = {};
  ProcessKiller kill = kill_with_sigkill;
  // What a kill by hash may spend on reading executables.
  HashBudget hash_budget = {};
  std::int32_t own_pid = 0;
};

// The `pid` parameter: trimmed, an unsigned 32-bit decimal number with at most one leading
// "+". Error: "kill_process: pid invalide".
Result<std::uint32_t> parse_pid_param(std::string_view param);

// Names of launchd services the server may control: ASCII letters, digits, '.', '_' and
// '-', not starting with '.' and without "..".
bool is_valid_service_name(std::string_view name);

// Runs one of the actions that await nothing (all but `update` and `sync_rules`), blocking.
Result<std::string> run_blocking_core_action(const CoreActionHost& host, const CoreActionContext& ctx,
                                             const RoutedCommand& command);

// The executor of the service: the blocking actions run on the blocking pool, one at a time
// as commands arrive.
class HostCoreExecutor final : public CoreExecutor {
 public:
  HostCoreExecutor(CoreActionHost host, BlockingPool& pool) : host_(std::move(host)), pool_(&pool) {}
  asio::awaitable<Result<std::string>> execute(const CoreActionContext& ctx,
                                               const RoutedCommand& command) override;

 private:
  CoreActionHost host_;
  BlockingPool* pool_;
};

// An executor that carries out no core action and answers each with a failure that names
// the action, so the server never takes one for done.
class UnavailableCoreExecutor final : public CoreExecutor {
 public:
  asio::awaitable<Result<std::string>> execute(const CoreActionContext& ctx,
                                               const RoutedCommand& command) override;
};

}  // namespace quorvi::heartbeat
