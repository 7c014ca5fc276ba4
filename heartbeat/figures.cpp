#include "heartbeat/figures.h"

#include <dirent.h>
#include <fcntl.h>
#if defined(__GLIBC__)
#include <malloc.h>
#endif
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <utility>

#include "common/files.h"
#include "common/posture/patches.h"
#include "common/posture/zero_trust.h"

namespace quorvi::heartbeat {

float round1(float x) { return std::round(x * 10.0f) / 10.0f; }
double round1(double x) { return std::round(x * 10.0) / 10.0; }

namespace {

std::string_view extension_of(std::string_view name) {
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return {};
  return name.substr(dot + 1);
}

}  // namespace

std::uint64_t count_rule_files(const std::filesystem::path& dir, std::string_view a, std::string_view b) {
  std::unique_ptr<DIR, int (*)(DIR*)> handle(::opendir(dir.c_str()), ::closedir);
  if (!handle) return 0;
  std::uint64_t count = 0;
  while (const dirent* entry = ::readdir(handle.get())) {
    std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    auto dot = name.rfind('.');
    bool has_ext = dot != std::string_view::npos && dot != 0;
    if (!has_ext) continue;
    std::string_view ext = extension_of(name);
    if (ext == a || ext == b) ++count;
  }
  return count;
}

namespace {

// Line feeds and bytes read so far, and the last byte read.
struct LineTally {
  std::uint64_t newlines = 0;
  std::uint64_t bytes = 0;
  char last = '\n';

  // Every line feed ends a line; a last line without one counts too.
  std::uint64_t lines() const { return newlines + (bytes != 0 && last != '\n' ? 1 : 0); }
};

// A fixed buffer keeps memory constant whatever the file's size; it is larger than a
// page-sized read so the count is bound by memory speed, not by system calls.
constexpr std::size_t kCountBufferSize = 256 * 1024;

// Reads `fd` from its offset to its end into `tally`. A read error ends the count with what
// was counted so far.
void tally_lines(int fd, LineTally& tally, std::size_t buffer_size) {
  auto buffer = std::make_unique<char[]>(buffer_size);
  for (;;) {
    ssize_t n = ::read(fd, buffer.get(), buffer_size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // end of file, or a read error: keep what was counted
    const char* p = buffer.get();
    const char* end = p + n;
    while (p < end) {
      const void* hit = std::memchr(p, '\n', static_cast<std::size_t>(end - p));
      if (hit == nullptr) break;
      ++tally.newlines;
      p = static_cast<const char*>(hit) + 1;
    }
    tally.bytes += static_cast<std::uint64_t>(n);
    tally.last = buffer[static_cast<std::size_t>(n) - 1];
  }
}

// Opens a file to count: never waits on a FIFO or a device.
files::UniqueFd open_for_count(const std::filesystem::path& path) {
  return files::UniqueFd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
}

}  // namespace

std::uint64_t count_file_lines(const std::filesystem::path& path) {
  const files::UniqueFd fd = open_for_count(path);
  if (!fd) return 0;
  ::posix_fadvise(fd.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
  LineTally tally;
  tally_lines(fd.get(), tally, kCountBufferSize);
  return tally.lines();
}

std::uint64_t LineCounter::count(const std::filesystem::path& path) {
  const files::UniqueFd fd = open_for_count(path);
  struct stat st {};
  if (!fd || ::fstat(fd.get(), &st) != 0) {
    counted_.erase(path);
    return 0;
  }
  if (!S_ISREG(st.st_mode)) {  // nothing to remember: count what can be read now
    counted_.erase(path);
    LineTally tally;
    tally_lines(fd.get(), tally, kCountBufferSize);
    return tally.lines();
  }

  const auto size = static_cast<std::uint64_t>(st.st_size);
  auto known = counted_.find(path);
  bool resume = known != counted_.end() && known->second.device == st.st_dev &&
                known->second.inode == st.st_ino && known->second.size <= size;
  if (resume) {
    // The part counted must still end with the bytes it ended with: a file truncated and
    // written again past its old size is caught here.
    const Counted& c = known->second;
    std::string tail(c.tail.size(), '\0');
    const auto at = static_cast<off_t>(c.size - c.tail.size());
    resume = ::pread(fd.get(), tail.data(), tail.size(), at) == static_cast<ssize_t>(tail.size()) &&
             tail == c.tail;
  }

  LineTally tally;
  if (resume) {
    const Counted& c = known->second;
    tally.newlines = c.newlines;
    tally.bytes = c.size;
    if (!c.tail.empty()) tally.last = c.tail.back();
    if (::lseek(fd.get(), static_cast<off_t>(c.size), SEEK_SET) < 0) resume = false;
  }
  if (!resume) {
    tally = LineTally{};
    ::posix_fadvise(fd.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
  }
  // An append is usually small: so is the buffer then.
  const std::uint64_t expected = size > tally.bytes ? size - tally.bytes : 0;
  tally_lines(fd.get(), tally,
              static_cast<std::size_t>(std::clamp<std::uint64_t>(expected + 1, 4096, kCountBufferSize)));

  Counted next{st.st_dev, st.st_ino, tally.bytes, tally.newlines, {}};
  const std::uint64_t keep = std::min<std::uint64_t>(kTailBytes, tally.bytes);
  next.tail.resize(static_cast<std::size_t>(keep));
  if (keep != 0 && ::pread(fd.get(), next.tail.data(), next.tail.size(),
                           static_cast<off_t>(tally.bytes - keep)) != static_cast<ssize_t>(keep)) {
    counted_.erase(path);  // cannot check it next time: count it whole then
  } else {
    counted_.insert_or_assign(path, std::move(next));
  }
  return tally.lines();
}

std::filesystem::path rules_base_dir(const std::filesystem::path& data_dir) {
  std::string text = data_dir.string();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  if (text.empty() || text == "/") return data_dir;
  auto slash = text.rfind('/');
  // A single relative component has the empty path as its parent.
  if (slash == std::string::npos) return {};
  if (slash == 0) return std::filesystem::path("/");
  return std::filesystem::path(text.substr(0, slash));
}

RuleCounts collect_rule_counts(const std::filesystem::path& data_dir) {
  auto base = rules_base_dir(data_dir);
  return RuleCounts{
      .sigma_count = count_rule_files(base / "rules" / "sigma", "yml", "yaml"),
      .yara_count = count_rule_files(base / "rules" / "yara", "yar", "yara"),
  };
}

SystemFigures collect_system_figures(SystemInfo& info, const std::function<void()>& pause,
                                     std::optional<std::int64_t>* boot_time_seen) {
  SystemFigures figures;
  MemoryFigures memory = info.memory();
  CpuSample before = info.cpu_sample();
  if (pause) pause();
  CpuSample after = info.cpu_sample();
  figures.cpu_usage_percent = round1(cpu_usage_percent(before, after));
  if (boot_time_seen != nullptr) *boot_time_seen = after.boot_time_seconds;

  figures.ram_total_mb = memory.total_bytes / 1048576;
  figures.ram_used_mb = memory.used_bytes / 1048576;
  if (figures.ram_total_mb != 0) {
    figures.ram_usage_percent =
        round1(static_cast<float>(figures.ram_used_mb) / static_cast<float>(figures.ram_total_mb) * 100.0f);
  }

  std::uint64_t total = 0;
  std::uint64_t available = 0;
  for (const auto& disk : info.disks()) {
    total += disk.total_bytes;
    available += disk.available_bytes;
  }
  if (total != 0) {
    figures.disk_total_gb = round1(static_cast<double>(total) / 1073741824.0);
    figures.disk_free_gb = round1(static_cast<double>(available) / 1073741824.0);
    std::uint64_t used = available > total ? 0 : total - available;
    figures.disk_usage_percent = round1(static_cast<float>(used) / static_cast<float>(total) * 100.0f);
  }
  return figures;
}

std::uint64_t uptime_seconds(SystemInfo& info, std::int64_t now_seconds,
                             std::optional<std::int64_t> boot_time_seen) {
  std::int64_t boot = (boot_time_seen ? boot_time_seen : info.boot_time_seconds()).value_or(0);
  double diff = static_cast<double>(now_seconds) - static_cast<double>(boot);
  if (!(diff > 0)) return 0;
  return static_cast<std::uint64_t>(diff);
}

Json patches_figure(const std::filesystem::path& data_dir) {
  const posture::PatchManager manager = posture::PatchManager::open(data_dir);
  return posture::patch_info_json(manager.snapshot(), posture::AbsentLastScan::Omitted);
}

Json zero_trust_figure(const std::filesystem::path& data_dir) {
  const posture::ZeroTrustAnalyzer analyzer = posture::ZeroTrustAnalyzer::open(data_dir);
  return posture::zero_trust_info_json(analyzer.snapshot());
}

void release_freed_memory_after(std::size_t bytes) {
  if (bytes >= kLargeFigureBytes) release_freed_memory();
}

void release_freed_memory() {
#if defined(__GLIBC__)
  ::malloc_trim(0);
#endif
}

JsonText::JsonText() : text_(std::make_shared<const std::string>("null")) {}
JsonText::JsonText(const Json& value)
    : text_(std::make_shared<const std::string>(json::dump_compact(value))) {}
JsonText::JsonText(std::shared_ptr<const std::string> text) : text_(std::move(text)) {}

std::string quarantine_figure_text(const response::QuarantineInfo& info) {
  // The counters as the record's own writer gives them, with its `items` array last; each
  // entry is written the same way, one at a time.
  response::QuarantineInfo head;
  head.total_items = info.total_items;
  head.files_quarantined = info.files_quarantined;
  head.processes_quarantined = info.processes_quarantined;
  head.items_this_week = info.items_this_week;
  std::string out = json::dump_compact(response::quarantine_info_to_json(head));
  constexpr std::string_view kEmptyItems = R"("items":[]})";
  if (!out.ends_with(kEmptyItems)) return json::dump_compact(response::quarantine_info_to_json(info));
  out.resize(out.size() - 3);  // the empty array and the closing brace
  out += '[';
  response::QuarantineInfo one;
  one.items.resize(1);
  bool first = true;
  for (const response::QuarantineEntry& entry : info.items) {
    if (!first) out += ',';
    first = false;
    one.items.front() = entry;
    out += json::dump_compact(response::quarantine_info_to_json(one)["items"][0]);
  }
  out += "]}";
  return out;
}

std::optional<response::QuarantineInfo> load_quarantine_record(const std::filesystem::path& data_dir) {
  response::QuarantineStore store = response::QuarantineStore::open(data_dir);
  if (store.load_error()) return std::nullopt;
  return std::move(store).take_record();
}

QuarantineFigure::QuarantineFigure(Loader loader, std::shared_ptr<const Clock> clock)
    : loader_(std::move(loader)),
      clock_(clock ? std::move(clock) : system_clock()),
      text_(std::make_shared<const std::string>(quarantine_figure_text(response::QuarantineInfo{}))) {}

JsonText QuarantineFigure::text(const std::filesystem::path& data_dir) {
  FileKey key;
  key.path = data_dir / response::kQuarantineFileName;
  struct stat st {};
  if (::stat(key.path.c_str(), &st) == 0) {
    key.exists = true;
    key.device = st.st_dev;
    key.inode = st.st_ino;
    key.size = st.st_size;
    key.modified =
        UtcTime(std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec));
    key.changed =
        UtcTime(std::chrono::seconds(st.st_ctim.tv_sec) + std::chrono::nanoseconds(st.st_ctim.tv_nsec));
  }
  if (key_ && *key_ == key) return text_;

  std::optional<response::QuarantineInfo> loaded = loader_(data_dir);
  if (!loaded) {
    // Unreadable for now: report what the last readable record said, and read it next time.
    key_.reset();
    return text_;
  }
  text_ = JsonText(std::make_shared<const std::string>(quarantine_figure_text(*loaded)));
  loaded.reset();
  // Reading a large record passes through its text and its entries (just dropped), about
  // twice the text again: hand that memory back rather than keep it for the next change,
  // which may be far off. Passes no longer build a body around the text, so nothing after
  // this would hand it back.
  release_freed_memory_after(text_.text().size());
  const UtcTime settled = clock_->now_utc() - kRecentChange;
  const bool recent = key.exists && (key.modified > settled || key.changed > settled);
  if (recent) {
    key_.reset();
  } else {
    key_ = std::move(key);
  }
  return text_;
}

std::uint64_t KeptFigures::lines(const std::filesystem::path& path) {
  std::lock_guard lock(mutex_);
  return lines_.count(path);
}

JsonText KeptFigures::quarantine(const std::filesystem::path& data_dir) {
  std::lock_guard lock(mutex_);
  return quarantine_.text(data_dir);
}

}  // namespace quorvi::heartbeat
