// The plain-text diagnostic report an operator asks for remotely: the host, the agent, the
// sender's last status, the installed rules and the tail of the newest log files.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "common/platform/system_info.h"
#include "common/platform/system_layout.h"

namespace quorvi {

// The log section holds at most this many bytes before it stops growing.
inline constexpr std::size_t kLogSectionLimit = 39'999;
inline constexpr std::size_t kLogFilesConsidered = 5;
inline constexpr std::size_t kLogTailLines = 150;

// Builds the report; never fails (unavailable values have fixed stand-ins). Moves an API key
// still lying beside the executable into the state directory while checking for it.
std::string build_diagnostic_report(const SystemLayout& layout, SystemInfo& system);

// One candidate log file, newest first: its name ("?" when not UTF-8) and its text
// (nullopt when it could not be read as UTF-8 text).
struct LogFileText {
  std::string name;
  std::optional<std::string> text;
};
// The log section from the candidates: at most kLogFilesConsidered attempts, the last
// kLogTailLines lines of each, stopping once the section passes kLogSectionLimit bytes.
// Without the truncation notice; empty when nothing was added.
std::string render_log_section(const std::vector<LogFileText>& newest_first);

}  // namespace quorvi
