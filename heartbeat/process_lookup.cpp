#include "heartbeat/process_lookup.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <optional>
#include <tuple>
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
// ("<path> (deleted)"). The descriptor is the caller's, to read the file through and close.
struct Running {
  ProcessIdentity identity;
  files::UniqueFd fd;
  std::uint64_t size = 0;
};

// A process looked at: ended (gone, or its pid held by a process that started at another
// time), running a file that could not be opened (`error`), or running `running`.
struct Look {
  bool ended = false;
  std::uint64_t start_time = 0;  // when it has not ended
  std::optional<Running> running;
  std::string error;
};

// Its start is read before and after the file is opened, so that a pid taken by another
// process meanwhile is not taken for the one that held it before, and a process that ended
// meanwhile is not taken for one whose file cannot be opened. With `start`, a pid whose
// process started at another time counts as ended.
Look look_at(SystemInfo& info, std::int32_t pid, std::optional<std::uint64_t> start) {
  Look look;
  const std::optional<std::uint64_t> started = info.process_start_time(pid);
  if (!started || (start && *started != *start)) {
    look.ended = true;
    return look;
  }
  Result<files::UniqueFd> fd = info.open_process_executable(pid);
  struct stat st {};
  if (!fd) {
    look.error = fd.error().what();
  } else if (::fstat(fd->get(), &st) != 0) {
    look.error = Error::from_errno(errno).what();
  }
  if (info.process_start_time(pid) != started) {
    look.ended = true;
    return look;
  }
  look.start_time = *started;
  if (look.error.empty()) {
    look.running =
        Running{{*started, static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)},
                std::move(*fd),
                static_cast<std::uint64_t>(st.st_size)};
  }
  return look;
}

void warn_too_large(std::uint32_t pid, std::string_view name, const std::string& path, std::uint64_t size) {
  log::warn(kLogTarget, "Executable trop gros pour etre hache : process ignore",
            {{"pid", std::to_string(pid)},
             {"nom", std::string(name)},
             {"executable", path},
             {"taille", std::to_string(size)},
             {"limite", std::to_string(kMaxHashedExecutableBytes)}});
}

void warn_unreadable(std::uint32_t pid, std::string_view name, const std::string& path,
                     std::string_view error) {
  log::warn(kLogTarget, "Executable illisible : process non hache",
            {{"pid", std::to_string(pid)},
             {"nom", std::string(name)},
             {"executable", path},
             {"erreur", std::string(error)}});
}

// How a process of the snapshot came out of the lookup.
enum class Outcome { kEnded, kHashed, kTooLarge, kUnhashed, kUnreadable };

// A process of the snapshot with an executable path.
struct Seen {
  const ProcessEntry* entry = nullptr;
  std::uint64_t start_time = 0;
  // The file it ran at the first pass and its size, which orders the hashing; none when it
  // could not be opened then.
  std::optional<std::pair<std::uint64_t, std::uint64_t>> first_file;
  std::uint64_t size = 0;
  // What it ran when it was looked at again, and how that came out.
  ProcessIdentity identity;
  Outcome outcome = Outcome::kEnded;
  std::string hex;
};

void warn_unhashed(const std::vector<Seen>& seen, const HashBudget& budget) {
  const auto count = static_cast<std::size_t>(
      std::ranges::count(seen, Outcome::kUnhashed, [](const Seen& s) { return s.outcome; }));
  if (count == 0) return;
  std::string named;
  std::size_t listed = 0;
  for (const Seen& s : seen) {
    if (s.outcome != Outcome::kUnhashed) continue;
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

const HashLookup::File& HashLookup::settle(const FileId& id, std::uint64_t size, int fd, const Clock& clock) {
  auto [it, added] = files_.try_emplace(id);
  File& file = it->second;
  if (added) {
    file.size = size;
    if (size > kMaxHashedExecutableBytes) file.state = File::State::kTooLarge;
  }
  if (file.state != File::State::kWaiting) return file;
  if (bytes_left_ == 0 || size > bytes_left_ || clock.now_steady() >= deadline_) {
    file.state = File::State::kUnhashed;
    return file;
  }
  Result<ExecutableDigest> hashed = hash_executable(fd, kMaxHashedExecutableBytes, clock, deadline_);
  if (!hashed) {
    file.state = File::State::kUnreadable;
    file.error = hashed.error().what();
    return file;
  }
  if (hashed->out_of_time) {
    file.state = File::State::kUnhashed;
    return file;
  }
  bytes_left_ -= std::min({hashed->size, kMaxHashedExecutableBytes, bytes_left_});
  if (!hashed->hex) {
    // It grew past the cap since it was opened.
    file.state = File::State::kTooLarge;
    file.size = hashed->size;
    return file;
  }
  file.state = File::State::kHashed;
  file.hex = std::move(*hashed->hex);
  return file;
}

HashLookup::Verdict HashLookup::recheck(SystemInfo& info, const Clock& clock, const HashedProcess& process) {
  const Look look = look_at(info, static_cast<std::int32_t>(process.match.pid), process.identity.start_time);
  if (look.ended) return Verdict::kSpare;
  if (!look.running) {
    warn_unreadable(process.match.pid, process.name, process.match.executable, look.error);
    return Verdict::kNotHashed;
  }
  const ProcessIdentity& now = look.running->identity;
  if (now == process.identity) return Verdict::kKill;
  const File& file = settle({now.device, now.inode}, look.running->size, look.running->fd.get(), clock);
  switch (file.state) {
    case File::State::kHashed:
      return file.hex == wanted_ ? Verdict::kKill : Verdict::kSpare;
    case File::State::kTooLarge:
      warn_too_large(process.match.pid, process.name, process.match.executable, file.size);
      return Verdict::kNotHashed;
    case File::State::kUnreadable:
      warn_unreadable(process.match.pid, process.name, process.match.executable, file.error);
      return Verdict::kNotHashed;
    case File::State::kWaiting:
    case File::State::kUnhashed:
      break;
  }
  return Verdict::kNotHashed;
}

HashLookup lookup_processes_by_hash(SystemInfo& info, std::string_view digest, std::int32_t own_pid,
                                    const HashBudget& budget, const Clock& clock) {
  HashLookup lookup;
  lookup.wanted_ = text::unicode_lower(text::trim(digest));
  // No file can hash to anything but 64 lower-case hex digits: spare reading every executable.
  if (!crypto::is_sha256_hex(lookup.wanted_)) return lookup;
  lookup.deadline_ = clock.now_steady() + budget.time;
  lookup.bytes_left_ = budget.bytes;
  const std::vector<ProcessEntry> table = info.processes();

  // What each process runs, opened for its size and closed at once: one descriptor at a time,
  // however many processes and files the host has. Kernel threads have no executable path.
  std::vector<Seen> seen;
  std::map<HashLookup::FileId, std::size_t> first_of_file;  // its first process in `seen`
  for (const ProcessEntry& entry : table) {
    if (entry.pid == own_pid || !entry.executable || entry.executable->empty()) continue;
    const Look look = look_at(info, entry.pid, std::nullopt);
    if (look.ended) continue;
    // One whose file could not be opened now is looked at again below, with the others.
    Seen s{&entry, look.start_time, std::nullopt, 0, {}, Outcome::kEnded, {}};
    if (look.running) {
      const ProcessIdentity& id = look.running->identity;
      s.first_file = HashLookup::FileId{id.device, id.inode};
      s.size = look.running->size;
      first_of_file.try_emplace(*s.first_file, seen.size());
    }
    seen.push_back(std::move(s));
  }

  // The smallest files first, so that a few huge files cannot keep a small one from being
  // hashed; the processes of one file together; those whose file could not be opened last.
  std::vector<std::size_t> order(seen.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  const auto key = [&](std::size_t i) {
    const Seen& s = seen[i];
    return s.first_file ? std::tuple(0, s.size, first_of_file.at(*s.first_file), i)
                        : std::tuple(1, std::uint64_t{0}, i, i);
  };
  std::ranges::sort(order, [&](std::size_t a, std::size_t b) { return key(a) < key(b); });

  // Each process looked at again as its turn comes: it is judged on the file it runs then,
  // which may not be the one of the first pass when it has run another program since.
  for (std::size_t i : order) {
    Seen& s = seen[i];
    const Look look = look_at(info, s.entry->pid, s.start_time);
    if (look.ended) continue;
    const std::string name = text::utf8_lossy(s.entry->name);
    if (!look.running) {
      s.outcome = Outcome::kUnreadable;
      warn_unreadable(static_cast<std::uint32_t>(s.entry->pid), name, path_text(*s.entry), look.error);
      continue;
    }
    s.identity = look.running->identity;
    const HashLookup::File& file = lookup.settle({s.identity.device, s.identity.inode}, look.running->size,
                                                 look.running->fd.get(), clock);
    s.size = file.size;
    switch (file.state) {
      case HashLookup::File::State::kHashed:
        s.outcome = Outcome::kHashed;
        s.hex = file.hex;
        break;
      case HashLookup::File::State::kTooLarge:
        s.outcome = Outcome::kTooLarge;
        warn_too_large(static_cast<std::uint32_t>(s.entry->pid), name, path_text(*s.entry), file.size);
        break;
      case HashLookup::File::State::kUnreadable:
        s.outcome = Outcome::kUnreadable;
        warn_unreadable(static_cast<std::uint32_t>(s.entry->pid), name, path_text(*s.entry), file.error);
        break;
      case HashLookup::File::State::kWaiting:
      case HashLookup::File::State::kUnhashed:
        s.outcome = Outcome::kUnhashed;
        break;
    }
  }

  for (const Seen& s : seen) {
    if (s.outcome != Outcome::kEnded && s.outcome != Outcome::kHashed) ++lookup.not_hashed;
    if (s.outcome != Outcome::kHashed || s.hex != lookup.wanted_) continue;
    lookup.found.push_back({{static_cast<std::uint32_t>(s.entry->pid), path_text(*s.entry)},
                            s.identity,
                            text::utf8_lossy(s.entry->name)});
  }
  warn_unhashed(seen, budget);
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

}  // namespace quorvi::heartbeat
