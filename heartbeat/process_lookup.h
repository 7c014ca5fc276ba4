// Turns a process name or the SHA-256 digest of an executable into the ids of the running
// processes that match. Each call takes a fresh snapshot of the process table and never
// returns the agent's own process; matches come in the order of the snapshot.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/platform/system_info.h"
#include "common/time.h"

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

// What one lookup by hash may spend on reading executables, whichever runs out first.
struct HashBudget {
  std::uint64_t bytes = std::uint64_t{2} << 30;
  std::chrono::steady_clock::duration time = std::chrono::seconds(10);
};

// A process as the lookup saw it: when it started and the file it ran (the one hashed).
struct ProcessIdentity {
  std::uint64_t start_time = 0;
  std::uint64_t device = 0;
  std::uint64_t inode = 0;

  bool operator==(const ProcessIdentity&) const = default;
};

struct HashedProcess {
  HashMatch match;
  ProcessIdentity identity;
};

struct HashLookup {
  std::vector<HashedProcess> found;  // in the order of the snapshot
  // Processes whose executable was not hashed because the budget was spent: the lookup is
  // partial, and any of them may have matched.
  std::size_t not_hashed = 0;
};

// Processes whose executable's SHA-256, as 64 lower-case hex digits, equals `digest` trimmed
// and lower-cased. What is hashed is the file each process runs, as the system holds it
// (SystemInfo::open_process_executable), never the file now at its executable path: deleting,
// replacing or faking that file changes nothing. Each file is hashed once however many
// processes run it, the smallest first, until the next would take the lookup past `budget`
// (measured on `clock`); the processes of the files left are counted in not_hashed and named
// in one warning. Processes whose executable cannot be read are skipped, and so are those
// whose executable is larger than kMaxHashedExecutableBytes, each with a warning naming it.
// The path reported is the one of the process table.
HashLookup lookup_processes_by_hash(SystemInfo& info, std::string_view digest, std::int32_t own_pid,
                                    const HashBudget& budget, const Clock& clock);

// The matches of lookup_processes_by_hash within the default budget, on the system's clock.
std::vector<HashMatch> find_processes_by_hash(SystemInfo& info, std::string_view digest,
                                              std::int32_t own_pid = own_process_id());

// Whether `pid` is still held by the process the lookup saw: the same start, running the same
// file. Read again at the call; false when the process is gone or cannot be read.
bool still_runs(SystemInfo& info, std::int32_t pid, const ProcessIdentity& identity);

}  // namespace quorvi::heartbeat
