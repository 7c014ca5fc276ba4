#include "heartbeat/process_lookup.h"

#include <unistd.h>

#include <algorithm>

#include "common/crypto.h"
#include "common/files.h"
#include "common/text.h"

namespace quorvi::heartbeat {
namespace {

// `text` is lower-cased already, so any hex digit left is a lower-case one.
bool is_lower_hex_digest(std::string_view text) {
  return text.size() == 64 && std::ranges::all_of(text, [](char c) { return text::hex_digit_value(c) >= 0; });
}

// The digest of the regular file at `path`, reached by the walk and opened without following
// a link or blocking: anyone can put a FIFO or a link where a deleted executable was.
Result<std::string> executable_digest(const std::filesystem::path& path) {
  Result<files::WalkedPath> where = files::walk_to_parent(path);
  if (!where) return propagate(where);
  Result<files::OpenedFile> file = files::open_regular_at(where->dir.get(), where->name);
  if (!file) return propagate(file);
  return crypto::sha256_fd_hex(file->fd.get());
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

std::vector<HashMatch> find_processes_by_hash(SystemInfo& info, std::string_view digest,
                                              std::int32_t own_pid) {
  const std::string wanted = text::unicode_lower(text::trim(digest));
  std::vector<HashMatch> matches;
  // No file can hash to anything but 64 lower-case hex digits: spare reading every executable.
  if (!is_lower_hex_digest(wanted)) return matches;
  for (const ProcessEntry& entry : info.processes()) {
    if (entry.pid == own_pid || !entry.executable || entry.executable->empty()) continue;
    Result<std::string> hash = executable_digest(*entry.executable);
    if (!hash || *hash != wanted) continue;
    matches.push_back({static_cast<std::uint32_t>(entry.pid), text::utf8_lossy(entry.executable->string())});
  }
  return matches;
}

}  // namespace quorvi::heartbeat
