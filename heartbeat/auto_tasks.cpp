/*
 * Decides which automatic posture tasks a heartbeat pass runs, then runs them. A monotonic gate
 * paces the patch scan and the zero-trust analysis, and the age of the inventory file paces its
 * refresh; the supervisor's capability switches filter all three. run_due_auto_tasks works out the
 * flags on the coroutine and hands run_auto_tasks to the blocking pool with copies of the tools,
 * the directory and the hostname.
 */
#include "heartbeat/auto_tasks.h"

#include <sys/stat.h>

#include "common/logging.h"
#include "common/posture/inventory.h"
#include "common/posture/patches.h"
#include "common/posture/zero_trust.h"

namespace quorvi::heartbeat {

namespace {
constexpr std::string_view kTarget = "quorvi_heartbeat";

// Logs `completed` at info on success; otherwise logs `failed` at warn with the error's message as
// the `error` field.
void log_outcome(const Status& outcome, std::string_view failed, std::string_view completed) {
  if (outcome) {
    log::info(kTarget, completed);
  } else {
    log::warn(kTarget, failed, {{"error", outcome.error().what()}});
  }
}
}  // namespace

bool AutoTaskGate::take_if_due(std::chrono::steady_clock::time_point now) {
  const bool due =
      !last_run_ || std::chrono::duration_cast<std::chrono::seconds>(now - *last_run_) >= kAutoTaskInterval;
  // The gate is used up as soon as it is due, even if the supervisor then reports both
  // capabilities off, so the next check waits another full interval.
  if (due) last_run_ = now;
  return due;
}

bool inventory_due(const std::filesystem::path& inventory_file, UtcTime now) {
  struct stat st {};
  // A missing or unreadable file counts as due, so the first pass on a fresh host collects the
  // inventory.
  if (::stat(inventory_file.c_str(), &st) != 0) return true;
  const UtcTime modified =
      UtcTime(std::chrono::seconds(st.st_mtim.tv_sec)) + std::chrono::nanoseconds(st.st_mtim.tv_nsec);
  // A modification time in the future would give a negative age that stays below the limit until
  // the clock catches up, so it counts as due at once.
  if (modified > now) return true;
  // The age is truncated to whole seconds, so a file modified 86,399.9 s ago counts as 86,399 s
  // and is not yet due.
  return std::chrono::duration_cast<std::chrono::seconds>(now - modified) >= kInventoryMaxAge;
}

void run_auto_tasks(const posture::PostureTools& tools, const std::filesystem::path& data_dir,
                    const std::string& hostname, AutoTaskFlags flags) {
  if (flags.patch_scan) {
    posture::PatchManager manager = posture::PatchManager::open(data_dir);
    Result<std::pair<std::size_t, std::size_t>> scanned = manager.scan(tools);
    log_outcome(scanned ? ok() : Status(propagate(scanned)), "Auto patch scan failed",
                "Auto patch scan completed");
  }
  if (flags.zero_trust) {
    posture::ZeroTrustAnalyzer analyzer = posture::ZeroTrustAnalyzer::open(data_dir);
    // analyze gives no result to check, so this outcome is logged as completed every time.
    analyzer.analyze(tools.now());
    log_outcome(ok(), "Auto zero trust analysis failed", "Auto zero trust analysis completed");
  }
  if (flags.inventory) {
    posture::InventoryCollector collector = posture::InventoryCollector::open(data_dir, hostname);
    Result<posture::InventorySnapshot> collected = collector.collect(tools);
    log_outcome(collected ? ok() : Status(propagate(collected)), "Auto inventory refresh failed",
                "Auto inventory refresh completed");
  }
}

asio::awaitable<AutoTaskFlags> run_due_auto_tasks(AutoTaskRun run) {
  AutoTaskFlags flags;
  const auto clock = run.tools.clock ? run.tools.clock : system_clock();
  // The patch and zero-trust flags are set only when the gate opens; the inventory is checked on
  // every pass, whatever the gate says.
  if (run.gate->take_if_due(clock->now_steady())) {
    flags.patch_scan = co_await run.supervisor->is_enabled(Capability::PatchManagement);
    flags.zero_trust = co_await run.supervisor->is_enabled(Capability::ZeroTrust);
  }
  if (co_await run.supervisor->is_enabled(Capability::RmmInventory)) {
    flags.inventory = inventory_due(run.data_dir / posture::kInventoryFileName, clock->now_utc());
  }
  // When nothing is due, no pool job is spawned.
  if (!flags.any()) co_return flags;
  auto work = [tools = run.tools, data_dir = run.data_dir, hostname = run.hostname, flags] {
    run_auto_tasks(tools, data_dir, hostname, flags);
  };
  // An abnormal end of the tasks is dropped: the pass goes on.
  Status done = co_await spawn_blocking(*run.pool, std::move(work));
  (void)done;
  // Returns the flags of the tasks that were attempted, whatever the outcome of each.
  co_return flags;
}

}  // namespace quorvi::heartbeat
