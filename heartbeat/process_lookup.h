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
// and lower-cased. What is hashed is the file each process runs, as the system holds it
// (SystemInfo::open_process_executable), never the file now at its executable path: deleting,
// replacing or faking that file changes nothing. Processes whose executable cannot be read
// are skipped, and so are those whose executable is larger than kMaxHashedExecutableBytes,
// each with a warning naming it. The path reported is the one of the process table.
std::vector<HashMatch> find_processes_by_hash(SystemInfo& info, std::string_view digest,
                                              std::int32_t own_pid = own_process_id());

}  // namespace quorvi::heartbeat
