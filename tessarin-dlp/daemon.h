// The DLP daemon's body: configuration, logging, the enabled switch, the policies, the two
// channels, the remote policy cache and its reload task, the network block and its retries, the scan
// dispatcher, the event sink and the expirer; then the wait for SIGINT or SIGTERM and the
// shutdown, which removes the network block that the daemon wrote.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

#include "common/config/config.h"
#include "common/error.h"
#include "common/platform/process_runner.h"
#include "common/platform/system_layout.h"
#include "common/runtime.h"
#include "common/time.h"
#include "tessarin-dlp/channel.h"
#include "tessarin-dlp/events.h"
#include "tessarin-dlp/network.h"

namespace quorvi::dlp {

inline constexpr std::string_view kLogTarget = "tessarin_dlp";
inline constexpr std::string_view kLogFilePrefix = "tessarin-dlp.log";
inline constexpr std::string_view kPoliciesFile = "dlp_policies.yaml";
inline constexpr std::size_t kChannelCapacity = 1024;

// The scan of one job, run on the blocking pool; an error ends that scan only.
using ScanFunction = std::function<std::optional<DlpEvent>(const DlpScanJob&)>;

// What the daemon runs against. dlp_main uses the host's; tests root the layout in a
// temporary folder, shorten the periods, keep their own log sink and end the wait themselves.
struct DlpEnvironment {
  SystemLayout layout;
  ConfigLoadContext config_context;
  std::shared_ptr<ProcessRunner> runner;
  std::shared_ptr<const Clock> clock;
  bool install_file_logging = true;
  std::chrono::steady_clock::duration reload_period = std::chrono::seconds(60);
  std::chrono::steady_clock::duration expirer_period = std::chrono::seconds(60);
  // The pauses between attempts to apply again a network block that did not go through:
  // the first, doubling up to the longest while attempts keep failing.
  std::chrono::steady_clock::duration retry_first_pause = std::chrono::seconds(5);
  std::chrono::steady_clock::duration retry_longest_pause = std::chrono::seconds(60);
  // How long the shutdown's clean-up waits for the system files lock, for all its removals
  // together; what it cannot remove by then stays, and an ERROR names it.
  std::chrono::milliseconds cleanup_lock_wait = kCleanupLockWait;
  // What ends the daemon's wait: SIGINT or SIGTERM when unset (on a host), else this token.
  std::optional<CancellationToken> stop_token;

  static DlpEnvironment host();
};

// Takes scan jobs until the job channel is closed and empty; each job is scanned on the
// blocking pool without waiting for it, and its event sent with its own sending end.
asio::awaitable<void> scan_dispatcher_task(Channel<DlpScanJob>::Receiver jobs,
                                           Channel<DlpEvent>::Sender events, ScanFunction scan,
                                           BlockingPool& pool);

// The daemon's body on `runtime`: returns at the end of the shutdown, or at once when the
// configuration ("load config"), the log file ("initializing rolling file appender failed")
// or the enabled switch ends the start-up.
asio::awaitable<Status> run_dlp_daemon(Runtime& runtime, DlpEnvironment env);

// Builds the runtime and runs the daemon on the host until it stops.
Status dlp_main();

}  // namespace quorvi::dlp
