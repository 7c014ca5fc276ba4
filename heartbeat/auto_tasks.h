// The automatic posture tasks of the heartbeat pass: which of the patch scan, the zero-trust
// analysis and the inventory refresh are due, and running them on the blocking pool.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include "common/capabilities/supervisor.h"
#include "common/posture/tools.h"
#include "common/runtime.h"
#include "common/time.h"

namespace quorvi::heartbeat {

// The patch scan and the zero-trust analysis run at most this often.
inline constexpr std::chrono::seconds kAutoTaskInterval{900};
// The inventory is collected again once "inventory.json" is this old.
inline constexpr std::chrono::seconds kInventoryMaxAge{86'400};

struct AutoTaskFlags {
  bool patch_scan = false;
  bool zero_trust = false;
  bool inventory = false;
  bool any() const { return patch_scan || zero_trust || inventory; }
  friend bool operator==(const AutoTaskFlags&, const AutoTaskFlags&) = default;
};

// The 900 s gate of the periodic tasks, on a monotonic clock.
class AutoTaskGate {
 public:
  // True when no run was recorded yet or at least 900 whole seconds have passed since the
  // last one; a due gate records `now` at once, before anything runs.
  bool take_if_due(std::chrono::steady_clock::time_point now);

 private:
  std::optional<std::chrono::steady_clock::time_point> last_run_;
};

// Whether "inventory.json" needs collecting: its metadata cannot be read, its modification
// time lies after `now`, or it is at least 86,400 whole seconds old.
bool inventory_due(const std::filesystem::path& inventory_file, UtcTime now);

// Runs the flagged tasks in the order patch scan, zero-trust analysis, inventory refresh,
// each whatever the others' outcome, logging each outcome. Blocking.
void run_auto_tasks(const posture::PostureTools& tools, const std::filesystem::path& data_dir,
                    const std::string& hostname, AutoTaskFlags flags);

// Step 3 of the heartbeat pass: decides the flags (asking the supervisor which capabilities
// are enabled) and, when any is set, runs the tasks on `pool` and waits for them.
struct AutoTaskRun {
  CapabilitySupervisor* supervisor = nullptr;
  AutoTaskGate* gate = nullptr;
  BlockingPool* pool = nullptr;
  posture::PostureTools tools;
  std::filesystem::path data_dir;
  std::string hostname;
};
asio::awaitable<AutoTaskFlags> run_due_auto_tasks(AutoTaskRun run);

}  // namespace quorvi::heartbeat
