// The remote policy cache "dlp_policy_remote.json" in the data directory: its record and
// loader, the merge of its blocked domains with the configured ones, and the task that reads
// it again every 60 s and applies the network block anew when its version changes.
#pragma once

#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/awaitable.h"
#include "common/runtime.h"
#include "tessarin-dlp/network.h"

namespace quorvi::dlp {

inline constexpr std::string_view kPolicyCacheFile = "dlp_policy_remote.json";
// A cache file larger than this is not read (it would only ever hold a version and names).
inline constexpr std::size_t kMaxPolicyCacheBytes = 16 * 1024 * 1024;

struct DlpPolicyCache {
  std::string version;
  std::vector<std::string> blocked_domains;
  std::string fetched_at;

  friend bool operator==(const DlpPolicyCache&, const DlpPolicyCache&) = default;

  // The cache of the data directory; nullopt when it is missing, unreadable, not UTF-8,
  // too large or not a valid record. Logs nothing.
  static std::optional<DlpPolicyCache> load(const std::filesystem::path& data_dir);
  // The record of a cache file's text: a JSON object (keys matched exactly, others ignored,
  // a repeated key refused; `version` and `fetched_at` strings required, `blocked_domains` a
  // list of strings, empty when absent) or an array of exactly those three values.
  static std::optional<DlpPolicyCache> parse(std::string_view text);
};

// The configured domains, then the remote ones: each trimmed (Unicode white space), dropped
// when empty, ASCII letters lowered, kept at its first occurrence only.
std::vector<std::string> merge_blocked_domains(const std::vector<std::string>& configured,
                                               const std::vector<std::string>& remote);

// A periodic timer whose first tick completes at once; ticks that fell behind complete at
// once, one after another, until it has caught up.
class TickInterval {
 public:
  TickInterval(asio::any_io_executor executor, std::chrono::steady_clock::duration period);
  asio::awaitable<void> tick();

 private:
  asio::steady_timer timer_;
  std::chrono::steady_clock::duration period_;
  std::chrono::steady_clock::time_point next_;
};

inline constexpr std::chrono::seconds kTickPeriod{60};

// The 60 s interval of the reload task and the event expirer.
TickInterval new_tick_interval(asio::any_io_executor executor);

// The reload task: on every tick reads the cache; a version other than the last one acted on
// re-applies the network block with the configured domains merged with the cache's. Never
// returns. `period` is the tick period (kTickPeriod in the daemon).
asio::awaitable<void> policy_reload_task(std::string initial_version, std::filesystem::path data_dir,
                                         std::vector<std::string> configured,
                                         std::shared_ptr<NetworkBlocker> blocker, BlockingPool& pool,
                                         std::chrono::steady_clock::duration period = kTickPeriod);

}  // namespace quorvi::dlp
