// Host and agent figures gathered for every heartbeat. None of these fails: a source that
// cannot be read gives its fixed fallback.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string_view>

#include "common/json.h"
#include "common/platform/system_info.h"

namespace quorvi::heartbeat {

struct RuleCounts {
  std::uint64_t sigma_count = 0;
  std::uint64_t yara_count = 0;
};

struct SystemFigures {
  float cpu_usage_percent = 0.0f;
  std::uint64_t ram_total_mb = 0;
  std::uint64_t ram_used_mb = 0;
  float ram_usage_percent = 0.0f;
  double disk_total_gb = 0.0;
  double disk_free_gb = 0.0;
  float disk_usage_percent = 0.0f;
};

// Rounds to one decimal, halves away from zero, in the precision of the argument.
float round1(float x);
double round1(double x);

// Entries of `dir` (not recursive, any kind) whose extension, the text after the last dot
// that is not the first character, is `a` or `b` exactly. 0 when the directory cannot be read.
std::uint64_t count_rule_files(const std::filesystem::path& dir, std::string_view a, std::string_view b);

// Number of lines of a file, streamed in constant memory: every line feed ends a line and a
// last line without one counts too. 0 when the file cannot be opened.
std::uint64_t count_file_lines(const std::filesystem::path& path);

// The directory holding "rules/sigma" and "rules/yara": the parent of the data directory as
// written (a trailing "/" ignored, a last ".." removed like a name), or the data directory
// itself when it has no parent (the root directory or the empty path).
std::filesystem::path rules_base_dir(const std::filesystem::path& data_dir);

RuleCounts collect_rule_counts(const std::filesystem::path& data_dir);

// Samples the processors twice, `pause` apart (the daemon passes a 200 ms sleep).
SystemFigures collect_system_figures(SystemInfo& info, const std::function<void()>& pause);

// Seconds since boot; the boot time counts as 0 when it cannot be read.
std::uint64_t uptime_seconds(SystemInfo& info, std::int64_t now_seconds);

// The patch store's record as the heartbeat reports it: every member, `last_scan` left out
// while no scan has run; the empty record when "patches.json" is missing or unreadable.
Json patches_figure(const std::filesystem::path& data_dir);
// The zero-trust store's record, likewise (`last_analysis` left out while absent).
Json zero_trust_figure(const std::filesystem::path& data_dir);

}  // namespace quorvi::heartbeat
