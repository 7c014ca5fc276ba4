// What the posture collectors run on the host: the external programs by absolute path, the
// runner that starts them, the host facts and the clock, and the time limits of the runs.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/platform/process_runner.h"
#include "common/platform/system_info.h"
#include "common/platform/system_layout.h"
#include "common/time.h"

namespace quorvi::posture {

// A listing (softwareupdate -l / --history, system_profiler, sysctl) that runs longer than
// this is killed with its whole process group and counts as a listing that could not run.
inline constexpr std::chrono::seconds kListingTimeLimit{300};
// An install by softwareupdate that runs longer than this is killed the same way.
inline constexpr std::chrono::seconds kInstallTimeLimit{7200};

struct PostureTools {
  std::shared_ptr<ProcessRunner> runner;
  std::filesystem::path softwareupdate;
  std::filesystem::path system_profiler;
  std::filesystem::path sysctl;
  std::shared_ptr<SystemInfo> system_info;
  std::shared_ptr<const Clock> clock;
  // The limits; tests shorten them to see a hung program killed.
  std::chrono::milliseconds listing_limit = kListingTimeLimit;
  std::chrono::milliseconds install_limit = kInstallTimeLimit;

  // The programs of `layout`, run by `runner`.
  static PostureTools from_layout(const SystemLayout& layout, std::shared_ptr<ProcessRunner> runner,
                                  std::shared_ptr<SystemInfo> system_info,
                                  std::shared_ptr<const Clock> clock);

  UtcTime now() const;
};

// Runs a listing program with an empty standard input, its output captured, under
// `tools.listing_limit`. Errors: the runner's start error, or "<program> did not finish within
// <n> s; its process group was killed".
Result<ProcessOutcome> run_listing(const PostureTools& tools, const std::filesystem::path& program,
                                   std::vector<std::string> args);

}  // namespace quorvi::posture
