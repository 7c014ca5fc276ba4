#include "heartbeat/figures.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <string>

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

std::uint64_t count_file_lines(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  // A fixed buffer keeps memory constant whatever the file's size; it is larger than a
  // page-sized read so the count is bound by memory speed, not by system calls.
  constexpr std::size_t kBufferSize = 256 * 1024;
  auto buffer = std::make_unique<char[]>(kBufferSize);
  std::uint64_t lines = 0;
  char last = '\n';
  bool any = false;
  for (;;) {
    ssize_t n = ::read(fd, buffer.get(), kBufferSize);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // end of file, or a read error: keep what was counted
    any = true;
    const char* p = buffer.get();
    const char* end = p + n;
    while (p < end) {
      const void* hit = std::memchr(p, '\n', static_cast<std::size_t>(end - p));
      if (hit == nullptr) break;
      ++lines;
      p = static_cast<const char*>(hit) + 1;
    }
    last = buffer[static_cast<std::size_t>(n) - 1];
  }
  ::close(fd);
  if (any && last != '\n') ++lines;
  return lines;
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

SystemFigures collect_system_figures(SystemInfo& info, const std::function<void()>& pause) {
  SystemFigures figures;
  MemoryFigures memory = info.memory();
  CpuSample before = info.cpu_sample();
  if (pause) pause();
  CpuSample after = info.cpu_sample();
  figures.cpu_usage_percent = round1(cpu_usage_percent(before, after));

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

std::uint64_t uptime_seconds(SystemInfo& info, std::int64_t now_seconds) {
  std::int64_t boot = info.boot_time_seconds().value_or(0);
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

}  // namespace quorvi::heartbeat
