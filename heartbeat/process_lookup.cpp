#include "heartbeat/process_lookup.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <optional>
#include <utility>

#include "common/crypto.h"
#include "common/logging.h"
#include "common/text.h"

namespace quorvi::heartbeat {
namespace {

constexpr std::string_view kLogTarget = "quorvi_heartbeat";
// How many of the processes left unhashed the warning names one by one.
constexpr std::size_t kNamedUnhashed = 10;

std::string path_text(const ProcessEntry& entry) {
  return entry.executable ? text::utf8_lossy(entry.executable->string()) : std::string();
}

// What a process runs, taken from the file the kernel holds for it; never from its executable
// path, where anyone who can write the folder can delete, replace or fake the file
// ("<path> (deleted)"). Its start is read before and after the file is opened, so that a pid
// taken by another process meanwhile is not taken for the one that held it before.
struct Running {
  ProcessIdentity identity;
  files::UniqueFd fd;
  std::uint64_t size = 0;
  bool regular = false;
};

std::optional<Running> read_running(SystemInfo& info, std::int32_t pid) {
  const std::optional<std::uint64_t> started = info.process_start_time(pid);
  if (!started) return std::nullopt;
  Result<files::UniqueFd> fd = info.open_process_executable(pid);
  if (!fd) return std::nullopt;
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0) return std::nullopt;
  if (info.process_start_time(pid) != started) return std::nullopt;
  return Running{{*started, static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)},
                 std::move(*fd),
                 static_cast<std::uint64_t>(st.st_size),
                 S_ISREG(st.st_mode)};
}

// A process of the snapshot whose executable could be opened.
struct Seen {
  const ProcessEntry* entry = nullptr;
  ProcessIdentity identity;
  std::uint64_t size = 0;
};

// One executable file, known by what the kernel holds (device and inode), read once for all
// its processes: touching it or moving its path gives it no second reading (and the kernel
// refuses to open a running file for writing, so its content stays what was read).
struct RunFile {
  enum class State { kWaiting, kHashed, kTooLarge, kUnhashed, kUnreadable };
  std::uint64_t size = 0;
  std::size_t first = 0;             // the first of its processes in the snapshot
  std::vector<std::size_t> holders;  // its processes, indices into the snapshot's seen list
  State state = State::kWaiting;
  std::string hex;
};

using FileId = std::pair<std::uint64_t, std::uint64_t>;

void warn_too_large(const ProcessEntry& entry, std::uint64_t size) {
  log::warn(kLogTarget, "Executable trop gros pour etre hache : process ignore",
            {{"pid", std::to_string(entry.pid)},
             {"nom", text::utf8_lossy(entry.name)},
             {"executable", path_text(entry)},
             {"taille", std::to_string(size)},
             {"limite", std::to_string(kMaxHashedExecutableBytes)}});
}

// A descriptor of `file`, opened again through the first of its processes that still runs it.
std::optional<files::UniqueFd> reopen(SystemInfo& info, const std::vector<Seen>& seen, const RunFile& file,
                                      const FileId& id) {
  for (std::size_t holder : file.holders) {
    std::optional<Running> now = read_running(info, seen[holder].entry->pid);
    if (now && FileId{now->identity.device, now->identity.inode} == id) return std::move(now->fd);
  }
  return std::nullopt;
}

void warn_unhashed(const std::vector<Seen>& seen, const std::map<FileId, RunFile>& files,
                   const HashBudget& budget, std::size_t count) {
  std::string named;
  std::size_t listed = 0;
  for (const Seen& s : seen) {
    const RunFile& file = files.at({s.identity.device, s.identity.inode});
    if (file.state != RunFile::State::kUnhashed) continue;
    if (listed == kNamedUnhashed) {
      named += "; ... (+" + std::to_string(count - listed) + ")";
      break;
    }
    if (listed++ > 0) named += "; ";
    named += "pid=" + std::to_string(s.entry->pid) + " nom=" + text::utf8_lossy(s.entry->name) +
             " executable=" + path_text(*s.entry) + " taille=" + std::to_string(s.size);
  }
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(budget.time).count();
  log::warn(kLogTarget, "Budget de hachage epuise : process non haches",
            {{"nombre", std::to_string(count)},
             {"process", named},
             {"budget_octets", std::to_string(budget.bytes)},
             {"budget_ms", std::to_string(ms)}});
}

}  // namespace

std::int32_t own_process_id() { return ::getpid(); }

std::vector<std::uint32_t> find_processes_by_name(SystemInfo& info, std::string_view name,
                                                  std::int32_t own_pid) {
  const std::string wanted = text::unicode_lower(text::trim(name));
  const std::string with_exe = wanted + ".exe";
  std::vector<std::uint32_t> ids;
  for (const ProcessEntry& entry : info.processes()) {
    if (entry.pid == own_pid) continue;
    const std::string reported = text::unicode_lower(text::utf8_lossy(entry.name));
    if (reported == wanted || reported == with_exe) ids.push_back(static_cast<std::uint32_t>(entry.pid));
  }
  return ids;
}

HashLookup lookup_processes_by_hash(SystemInfo& info, std::string_view digest, std::int32_t own_pid,
                                    const HashBudget& budget, const Clock& clock) {
  const std::string wanted = text::unicode_lower(text::trim(digest));
  HashLookup lookup;
  // No file can hash to anything but 64 lower-case hex digits: spare reading every executable.
  if (!crypto::is_sha256_hex(wanted)) return lookup;
  const auto deadline = clock.now_steady() + budget.time;
  const std::vector<ProcessEntry> table = info.processes();

  // What each process runs: opened, never read yet, so that the files can be taken in order.
  std::vector<Seen> seen;
  std::map<FileId, RunFile> files;
  for (const ProcessEntry& entry : table) {
    if (entry.pid == own_pid) continue;
    std::optional<Running> running = read_running(info, entry.pid);
    if (!running || !running->regular) continue;
    const FileId id{running->identity.device, running->identity.inode};
    auto [it, added] = files.try_emplace(id);
    RunFile& file = it->second;
    if (added) {
      file.size = running->size;
      file.first = seen.size();
      if (file.size > kMaxHashedExecutableBytes) file.state = RunFile::State::kTooLarge;
    }
    if (file.state == RunFile::State::kTooLarge) warn_too_large(entry, file.size);
    file.holders.push_back(seen.size());
    seen.push_back({&entry, running->identity, running->size});
  }

  // The smallest first, so that a few huge files cannot keep a small one from being hashed.
  std::vector<std::pair<const FileId*, RunFile*>> order;
  for (auto& [id, file] : files)
    if (file.state == RunFile::State::kWaiting) order.emplace_back(&id, &file);
  std::ranges::sort(order, [](const auto& a, const auto& b) {
    return std::pair(a.second->size, a.second->first) < std::pair(b.second->size, b.second->first);
  });
  std::uint64_t spent = 0;
  bool exhausted = false;
  for (auto& [id, file] : order) {
    exhausted = exhausted || spent >= budget.bytes || file->size > budget.bytes - spent ||
                clock.now_steady() >= deadline;
    if (exhausted) {
      file->state = RunFile::State::kUnhashed;
      continue;
    }
    file->state = RunFile::State::kUnreadable;
    std::optional<files::UniqueFd> fd = reopen(info, seen, *file, *id);
    if (!fd) continue;
    Result<ExecutableDigest> hashed = hash_executable(fd->get(), kMaxHashedExecutableBytes, clock, deadline);
    if (!hashed) continue;
    if (hashed->out_of_time) {
      exhausted = true;
      file->state = RunFile::State::kUnhashed;
      continue;
    }
    spent += std::min(hashed->size, kMaxHashedExecutableBytes);
    if (!hashed->hex) {
      // It grew past the cap since it was opened.
      file->state = RunFile::State::kTooLarge;
      for (std::size_t holder : file->holders) warn_too_large(*seen[holder].entry, hashed->size);
      continue;
    }
    file->state = RunFile::State::kHashed;
    file->hex = std::move(*hashed->hex);
  }

  for (const Seen& s : seen) {
    const RunFile& file = files.at({s.identity.device, s.identity.inode});
    if (file.state == RunFile::State::kUnhashed) ++lookup.not_hashed;
    if (file.state != RunFile::State::kHashed || file.hex != wanted) continue;
    lookup.found.push_back({{static_cast<std::uint32_t>(s.entry->pid), path_text(*s.entry)}, s.identity});
  }
  if (lookup.not_hashed > 0) warn_unhashed(seen, files, budget, lookup.not_hashed);
  return lookup;
}

std::vector<HashMatch> find_processes_by_hash(SystemInfo& info, std::string_view digest,
                                              std::int32_t own_pid) {
  std::vector<HashMatch> matches;
  for (HashedProcess& found :
       lookup_processes_by_hash(info, digest, own_pid, HashBudget{}, *system_clock()).found)
    matches.push_back(std::move(found.match));
  return matches;
}

bool still_runs(SystemInfo& info, std::int32_t pid, const ProcessIdentity& identity) {
  const std::optional<Running> now = read_running(info, pid);
  return now && now->identity == identity;
}

}  // namespace quorvi::heartbeat
