// Turns a process name or the SHA-256 digest of an executable into the ids of the running
// processes that match. Each call takes a fresh snapshot of the process table and never
// returns the agent's own process; matches come in the order of the snapshot.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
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
  std::string name;  // as the process table reports it, bytes that are not UTF-8 replaced
};

// What a lookup by hash found, and what it keeps to look at a process again just before it is
// killed: the digest looked for, what is left of its budget, and the digest of every file it
// read, by device and inode.
class HashLookup {
 public:
  enum class Verdict {
    kKill,       // the same process runs a file with the digest looked for
    kSpare,      // it has ended, its pid went to another process, or it runs another digest
    kNotHashed,  // it runs another file, which could not be hashed: it may have matched
  };

  std::vector<HashedProcess> found;  // in the order of the snapshot
  // Processes with an executable path, still running, whose file was not hashed: it could
  // not be opened or read, it is larger than kMaxHashedExecutableBytes, or the budget was
  // spent first. The lookup is partial, and any of them may have matched.
  std::size_t not_hashed = 0;

  // Whether `process`, one of `found`, may be killed now. Read again at the call: its pid must
  // still be held by the process that started then, running either the file hashed or another
  // one with the digest looked for; that other file is taken from the digests already read, or
  // hashed now within what is left of the lookup's budget and deadline (measured on `clock`,
  // the lookup's own). One descriptor at a time, closed before the call returns.
  Verdict recheck(SystemInfo& info, const Clock& clock, const HashedProcess& process);

 private:
  friend HashLookup lookup_processes_by_hash(SystemInfo& info, std::string_view digest, std::int32_t own_pid,
                                             const HashBudget& budget, const Clock& clock);

  using FileId = std::pair<std::uint64_t, std::uint64_t>;  // device, inode
  // One executable file, known by what the kernel holds, read at most once in a lookup
  // however many processes run it: touching it or moving its path gives it no second reading
  // (and the kernel refuses to open a running file for writing, so its content stays what
  // was read).
  struct File {
    enum class State { kWaiting, kHashed, kTooLarge, kUnhashed, kUnreadable };
    State state = State::kWaiting;
    std::uint64_t size = 0;
    std::string hex;    // when hashed
    std::string error;  // when it could not be read
  };

  // The file open at `fd` (`id`, `size` as the descriptor tells), hashed through `fd` when it
  // has not been yet and it fits in what is left of the budget.
  const File& settle(const FileId& id, std::uint64_t size, int fd, const Clock& clock);

  std::string wanted_;
  std::uint64_t bytes_left_ = 0;
  std::chrono::steady_clock::time_point deadline_{};
  std::map<FileId, File> files_;
};

// Processes whose executable's SHA-256, as 64 lower-case hex digits, equals `digest` trimmed
// and lower-cased. What is hashed is the file each process runs, as the system holds it
// (SystemInfo::open_process_executable), never the file now at its executable path: deleting,
// replacing or faking that file changes nothing. A first pass over the table reads the size of
// what each process runs; then each file is hashed once however many processes run it, the
// smallest first, until the next would take the lookup past `budget` (measured on `clock`).
// Each process is looked at again as its file comes: one that runs another file by then (the
// same pid and start) is judged on that file, hashed in its turn within the same budget.
// Not hashed, counted in not_hashed and each named in a warning: the processes whose file
// could not be opened or read, those larger than kMaxHashedExecutableBytes, and those the
// budget left out (named together in one warning). Processes without an executable path in
// the table, and those that ended during the lookup, are neither hashed nor counted. At most
// one executable is open at a time. The path reported is the one of the process table.
HashLookup lookup_processes_by_hash(SystemInfo& info, std::string_view digest, std::int32_t own_pid,
                                    const HashBudget& budget, const Clock& clock);

// The matches of lookup_processes_by_hash within the default budget, on the system's clock.
std::vector<HashMatch> find_processes_by_hash(SystemInfo& info, std::string_view digest,
                                              std::int32_t own_pid = own_process_id());

}  // namespace quorvi::heartbeat
