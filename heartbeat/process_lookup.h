// Turns a process name or the SHA-256 digest of an executable into the ids of the running
// processes that match. Each call takes a fresh snapshot of the process table and never
// returns the agent's own process; matches come in the order of the snapshot.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/platform/system_info.h"

namespace quorvi::heartbeat {

// The process id of the running agent.
std::int32_t own_process_id();

// Processes whose name, lower-cased, equals `name` trimmed and lower-cased, or that text
// followed by ".exe". Names that are not UTF-8 are compared with the bad bytes replaced.
std::vector<std::uint32_t> find_processes_by_name(SystemInfo& info, std::string_view name,
                                                  std::int32_t own_pid = own_process_id());

struct HashMatch {
  std::uint32_t pid = 0;
  std::string executable;  // the executable's path, bytes that are not UTF-8 replaced

  bool operator==(const HashMatch&) const = default;
};

// Processes whose executable's SHA-256, as 64 lower-case hex digits, equals `digest` trimmed
// and lower-cased. Processes without an executable path, or whose executable cannot be read,
// are skipped, and so are those whose path leads through a link a user could have placed or
// ends in anything but a regular file (the file is never opened blocking).
std::vector<HashMatch> find_processes_by_hash(SystemInfo& info, std::string_view digest,
                                              std::int32_t own_pid = own_process_id());

}  // namespace quorvi::heartbeat
