#include "heartbeat/process_lookup.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <optional>
#include <tuple>

#include "common/logging.h"
#include "common/text.h"

namespace quorvi::heartbeat {
namespace {

constexpr std::string_view kLogTarget = "quorvi_heartbeat";

// `text` is lower-cased already, so any hex digit left is a lower-case one.
bool is_lower_hex_digest(std::string_view text) {
  return text.size() == 64 && std::ranges::all_of(text, [](char c) { return text::hex_digit_value(c) >= 0; });
}

// The digest of what the process runs, taken from the file the kernel holds for it; never
// from its executable path, where anyone who can write the folder can delete, replace or
// fake the file ("<path> (deleted)"). Processes sharing a file are hashed once per lookup.
class RunningDigests {
 public:
  explicit RunningDigests(SystemInfo& info) : info_(info) {}

  // nullopt when the executable cannot be read or is larger than the cap.
  std::optional<std::string> of(const ProcessEntry& entry) {
    Result<files::UniqueFd> fd = info_.open_process_executable(entry.pid);
    if (!fd) return std::nullopt;
    struct stat st {};
    if (::fstat(fd->get(), &st) != 0) return std::nullopt;
    const FileKey key{st.st_dev, st.st_ino, st.st_size, st.st_mtim.tv_sec, st.st_mtim.tv_nsec};
    auto known = seen_.find(key);
    if (known == seen_.end()) {
      Result<ExecutableDigest> digest = hash_executable(fd->get(), kMaxHashedExecutableBytes);
      if (!digest) return std::nullopt;
      known = seen_.emplace(key, std::move(*digest)).first;
    }
    const ExecutableDigest& digest = known->second;
    if (!digest.hex) {
      log::warn(
          kLogTarget, "Executable trop gros pour etre hache : process ignore",
          {{"pid", std::to_string(entry.pid)},
           {"nom", text::utf8_lossy(entry.name)},
           {"executable", entry.executable ? text::utf8_lossy(entry.executable->string()) : std::string()},
           {"taille", std::to_string(digest.size)},
           {"limite", std::to_string(kMaxHashedExecutableBytes)}});
    }
    return digest.hex;
  }

 private:
  using FileKey = std::tuple<dev_t, ino_t, off_t, std::int64_t, std::int64_t>;
  SystemInfo& info_;
  std::map<FileKey, ExecutableDigest> seen_;
};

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

std::vector<HashMatch> find_processes_by_hash(SystemInfo& info, std::string_view digest,
                                              std::int32_t own_pid) {
  const std::string wanted = text::unicode_lower(text::trim(digest));
  std::vector<HashMatch> matches;
  // No file can hash to anything but 64 lower-case hex digits: spare reading every executable.
  if (!is_lower_hex_digest(wanted)) return matches;
  RunningDigests digests(info);
  for (const ProcessEntry& entry : info.processes()) {
    if (entry.pid == own_pid) continue;
    const std::optional<std::string> hash = digests.of(entry);
    if (!hash || *hash != wanted) continue;
    matches.push_back({static_cast<std::uint32_t>(entry.pid),
                       entry.executable ? text::utf8_lossy(entry.executable->string()) : ""});
  }
  return matches;
}

}  // namespace quorvi::heartbeat
