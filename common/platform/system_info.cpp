/*
 * Reads facts about a Linux host from uname, statvfs and the kernel's text files under a
 * configurable proc directory and os-release file. LinuxSystemInfo only opens and reads files, and
 * each method hands the text to a free parse_* function that works on the string alone, so the
 * parsing can be run on fixed text. Nothing is cached: every call reads again. hash_until digests
 * an open executable under a size cap and an optional deadline, and cpu_usage_percent turns two
 * CpuSample readings into a mean load.
 */
#include "common/platform/system_info.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <set>

#include "common/crypto.h"
#include "common/files.h"

namespace quorvi {
namespace {

namespace fs = std::filesystem;

// Splits at line feeds; a final line feed opens no empty line.
std::vector<std::string_view> lines_of(std::string_view text) {
  // "a\nb\n" gives {"a", "b"}, while "a\n\nb" keeps the empty middle line.
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    auto nl = text.find('\n');
    lines.push_back(text.substr(0, nl));
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return lines;
}

// Splits at runs of blanks and tabs.
std::vector<std::string_view> words_of(std::string_view line) {
  // A line of only blanks gives no words, so the callers' word-count checks also skip blank lines.
  std::vector<std::string_view> words;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    std::size_t start = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
    if (i > start) words.push_back(line.substr(start, i - start));
  }
  return words;
}

template <class T>
std::optional<T> parse_number(std::string_view s) {
  T value{};
  // The whole text must be the number: "12kB" or an empty string give nullopt, and so does a value
  // out of range for T.
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (ec != std::errc() || ptr != s.data() + s.size()) return std::nullopt;
  return value;
}

bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Decodes the \ooo escapes the kernel writes for blanks, tabs, line feeds and backslashes.
std::string decode_mount_field(std::string_view field) {
  std::string out;
  for (std::size_t i = 0; i < field.size(); ++i) {
    // Three more characters must follow the backslash, each 0 to 7: "\040" gives 4*8+0 = 32, a
    // blank. Any other backslash is copied as it stands.
    if (field[i] == '\\' && i + 3 < field.size() &&
        std::all_of(field.begin() + static_cast<std::ptrdiff_t>(i) + 1,
                    field.begin() + static_cast<std::ptrdiff_t>(i) + 4,
                    [](char c) { return c >= '0' && c <= '7'; })) {
      out.push_back(
          static_cast<char>((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 + (field[i + 3] - '0')));
      i += 3;
    } else {
      out.push_back(field[i]);
    }
  }
  return out;
}

// File systems that hold no storage of their own.
const std::set<std::string, std::less<>>& pseudo_file_systems() {
  // The transparent comparator lets contains() look up a string_view field without building a
  // string.
  static const std::set<std::string, std::less<>> kinds = {
      "autofs",   "binfmt_misc", "bpf",      "cgroup",  "cgroup2",    "configfs",   "debugfs",
      "devpts",   "devtmpfs",    "efivarfs", "fusectl", "hugetlbfs",  "mqueue",     "nsfs",
      "proc",     "pstore",      "ramfs",    "rootfs",  "rpc_pipefs", "securityfs", "selinuxfs",
      "squashfs", "sysfs",       "tmpfs",    "tracefs"};
  return kinds;
}

class LinuxSystemInfo final : public SystemInfo {
 public:
  // Both paths are kept as given, and each method builds its file names from them on every call.
  explicit LinuxSystemInfo(fs::path proc_dir, fs::path os_release_file)
      : proc_dir_(std::move(proc_dir)), os_release_file_(std::move(os_release_file)) {}

  std::optional<std::string> os_type() override {
    utsname u{};
    if (::uname(&u) != 0) return std::nullopt;
    return std::string(u.sysname);
  }
  std::optional<std::string> os_release() override {
    utsname u{};
    if (::uname(&u) != 0) return std::nullopt;
    return std::string(u.release);
  }
  std::optional<std::string> os_product_version() override {
    auto text = files::read_file(os_release_file_);
    if (!text) return std::nullopt;
    return parse_os_release_version_id(*text);
  }
  std::optional<std::int64_t> boot_time_seconds() override {
    auto text = files::read_file(proc_dir_ / "stat");
    if (!text) return std::nullopt;
    return parse_boot_time(*text);
  }
  MemoryFigures memory() override {
    auto text = files::read_file(proc_dir_ / "meminfo");
    // An unreadable meminfo gives zero total and zero used rather than an error.
    return text ? parse_meminfo(*text) : MemoryFigures{};
  }
  CpuSample cpu_sample() override {
    auto text = files::read_file(proc_dir_ / "stat");
    if (!text) return CpuSample{};
    CpuSample sample = parse_cpu_sample(*text);
    // The boot time comes from the same text as the counters, so a sample and its boot time
    // describe one read of stat.
    sample.boot_time_seconds = parse_boot_time(*text);
    return sample;
  }
  std::vector<DiskFigures> disks() override {
    std::vector<DiskFigures> disks;
    auto text = files::read_file(proc_dir_ / "mounts");
    if (!text) return disks;
    for (const MountEntry& m : parse_real_mounts(*text)) {
      struct statvfs st {};
      // A failing statvfs or a file system reporting no blocks is left out. Sizes are blocks times
      // the fragment size in 64 bits, so 1000 blocks of 4096 bytes give 4096000; available counts
      // f_bavail, the blocks open to unprivileged users.
      if (::statvfs(m.mount_point.c_str(), &st) != 0 || st.f_blocks == 0) continue;
      disks.push_back({m.mount_point, std::uint64_t{st.f_blocks} * st.f_frsize,
                       std::uint64_t{st.f_bavail} * st.f_frsize, m.device, m.fs_type});
    }
    return disks;
  }
  std::optional<std::string> cpu_brand() override {
    auto text = files::read_file(proc_dir_ / "cpuinfo");
    return text ? parse_cpu_brand(*text) : std::nullopt;
  }
  std::vector<ProcessEntry> processes() override {
    std::vector<ProcessEntry> table;
    std::error_code ec;
    // Iteration stops at the first listing error, and the entries read up to then are returned.
    for (fs::directory_iterator it(proc_dir_, ec), end; !ec && it != end; it.increment(ec)) {
      std::string name = it->path().filename().string();
      // Only numeric names are processes; entries such as "self" or "meminfo" are skipped.
      if (!all_digits(name)) continue;
      auto pid = parse_number<std::int32_t>(name);
      auto comm = files::read_file(it->path() / "comm");
      if (!pid || !comm) continue;  // gone since the listing
      if (!comm->empty() && comm->back() == '\n') comm->pop_back();
      ProcessEntry entry{*pid, std::move(*comm), std::nullopt};
      std::error_code link_ec;
      fs::path exe = fs::read_symlink(it->path() / "exe", link_ec);
      // Reading the exe link can fail, for lack of permission or for a process with no executable;
      // the entry is then kept without a path.
      if (!link_ec) entry.executable = std::move(exe);
      table.push_back(std::move(entry));
    }
    return table;
  }
  Result<files::UniqueFd> open_process_executable(std::int32_t pid) override {
    // A pid of zero or below is refused before any path is built.
    if (pid <= 0) return fail("no process " + std::to_string(pid));
    // "exe" leads to the file the process was started from, through the kernel's own
    // reference: it opens even when that file has been deleted or another put in its place.
    const fs::path exe = proc_dir_ / std::to_string(pid) / "exe";
    // O_NONBLOCK keeps open from waiting, as the interface promises, and O_CLOEXEC keeps the
    // descriptor out of child programs.
    files::UniqueFd fd(::open(exe.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (!fd) return fail(Error::from_errno(errno).context("open " + exe.string()));
    return fd;
  }
  std::optional<std::uint64_t> process_start_time(std::int32_t pid) override {
    if (pid <= 0) return std::nullopt;
    const fs::path stat = proc_dir_ / std::to_string(pid) / "stat";
    files::UniqueFd fd(::open(stat.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (!fd) return std::nullopt;
    // The line holds a name of at most 16 bytes and some fifty numbers: far below the cap.
    const Result<std::string> line = files::read_up_to(fd.get(), 4095);
    if (!line) return std::nullopt;
    return parse_process_start_time(*line);
  }

 private:
  fs::path proc_dir_;
  fs::path os_release_file_;
};

}  // namespace

std::optional<std::string> parse_cpu_brand(std::string_view cpuinfo) {
  for (std::string_view line : lines_of(cpuinfo)) {
    // cpuinfo pads its keys with tabs before the colon ("model name\t: ..."), so the key is
    // trimmed at its end and the value at its start. The value's end is kept, and the first
    // matching line wins.
    auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view key = line.substr(0, colon);
    while (!key.empty() && (key.back() == ' ' || key.back() == '\t')) key.remove_suffix(1);
    if (key != "model name") continue;
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    return std::string(value);
  }
  return std::nullopt;
}

std::optional<std::string> parse_os_release_version_id(std::string_view os_release) {
  for (std::string_view line : lines_of(os_release)) {
    constexpr std::string_view kKey = "VERSION_ID=";
    if (!line.starts_with(kKey)) continue;
    std::string_view raw = line.substr(kKey.size());
    // A trailing carriage return is trimmed, so files with CRLF endings parse the same.
    while (!raw.empty() && (raw.back() == ' ' || raw.back() == '\t' || raw.back() == '\r'))
      raw.remove_suffix(1);
    std::string value;
    // Quotes are removed only when both ends match: VERSION_ID="1.2" gives 1.2. Inside double
    // quotes a backslash keeps the next character, so "a\"b" gives a"b, while single quotes take
    // their text literally.
    if (raw.size() >= 2 && (raw.front() == '"' || raw.front() == '\'') && raw.back() == raw.front()) {
      bool double_quoted = raw.front() == '"';
      raw = raw.substr(1, raw.size() - 2);
      for (std::size_t i = 0; i < raw.size(); ++i) {
        if (double_quoted && raw[i] == '\\' && i + 1 < raw.size()) ++i;
        value.push_back(raw[i]);
      }
    } else {
      value = std::string(raw);
    }
    // Only the first VERSION_ID line counts: an empty value there gives nullopt without looking
    // further.
    if (value.empty()) return std::nullopt;
    return value;
  }
  return std::nullopt;
}

std::optional<std::uint64_t> parse_process_start_time(std::string_view proc_pid_stat) {
  // "pid (name) state ppid ...": the name ends at the last ')', whatever it holds.
  const auto close = proc_pid_stat.rfind(')');
  if (close == std::string_view::npos) return std::nullopt;
  std::string_view rest = proc_pid_stat.substr(close + 1);
  while (!rest.empty() && (rest.back() == '\n' || rest.back() == ' ')) rest.remove_suffix(1);
  // After the name, words[0] is the state (field 3), so field 22 is words[19]; a line with 19 or
  // fewer words gives nullopt.
  const auto words = words_of(rest);
  // Fields 3 onwards follow the name: the start time, field 22, is the twentieth of them.
  constexpr std::size_t kStartTime = 22 - 3;
  if (words.size() <= kStartTime) return std::nullopt;
  // A zombie (Z) or dead (X) process has ended: only its entry waits for its parent.
  if (words[0] == "Z" || words[0] == "X") return std::nullopt;
  return parse_number<std::uint64_t>(words[kStartTime]);
}

std::optional<std::int64_t> parse_boot_time(std::string_view proc_stat) {
  for (std::string_view line : lines_of(proc_stat)) {
    auto words = words_of(line);
    if (words.size() == 2 && words[0] == "btime") return parse_number<std::int64_t>(words[1]);
  }
  return std::nullopt;
}

MemoryFigures parse_meminfo(std::string_view meminfo) {
  std::optional<std::uint64_t> total, available, free, buffers, cached;
  for (std::string_view line : lines_of(meminfo)) {
    auto words = words_of(line);
    if (words.size() < 2) continue;
    auto kib = parse_number<std::uint64_t>(words[1]);
    if (!kib) continue;
    // meminfo figures are in kB: a MemTotal of 8000000 kB becomes 8192000000 bytes.
    std::uint64_t bytes = *kib * 1024;
    if (words[0] == "MemTotal:")
      total = bytes;
    else if (words[0] == "MemAvailable:")
      available = bytes;
    else if (words[0] == "MemFree:")
      free = bytes;
    else if (words[0] == "Buffers:")
      buffers = bytes;
    else if (words[0] == "Cached:")
      cached = bytes;
  }
  MemoryFigures m;
  m.total_bytes = total.value_or(0);
  // With MemTotal 8192000000 and MemAvailable 2048000000, used is 6144000000. Without
  // MemAvailable, free plus buffers plus cached stands in, and an available figure above total
  // gives used 0 rather than a wrapped value.
  std::uint64_t avail = available ? *available : free.value_or(0) + buffers.value_or(0) + cached.value_or(0);
  m.used_bytes = m.total_bytes > avail ? m.total_bytes - avail : 0;
  return m;
}

CpuSample parse_cpu_sample(std::string_view proc_stat) {
  CpuSample sample;
  for (std::string_view line : lines_of(proc_stat)) {
    auto words = words_of(line);
    // The aggregate "cpu" line is skipped because all_digits of its empty suffix is false; "cpu0",
    // "cpu1" and so on are kept, each with at least four counters.
    if (words.size() < 5 || !words[0].starts_with("cpu") || !all_digits(words[0].substr(3))) continue;
    // user nice system idle iowait irq softirq steal; guest time is already inside user.
    std::uint64_t total = 0, idle = 0;
    bool valid = true;
    for (std::size_t i = 1; i < words.size() && i <= 8; ++i) {
      auto v = parse_number<std::uint64_t>(words[i]);
      if (!v) {
        valid = false;
        break;
      }
      total += *v;
      // Fields 4 and 5 are idle and iowait: "cpu0 100 0 50 800 50 0 0 0" gives total 1000, idle
      // 850 and busy 150. Columns past the eighth are not added.
      if (i == 4 || i == 5) idle += *v;
    }
    // A line with a non-number among its first eight counters is dropped entirely, so busy and
    // total always grow together.
    if (!valid) continue;
    sample.busy.push_back(total - idle);
    sample.total.push_back(total);
  }
  return sample;
}

std::vector<MountEntry> parse_real_mounts(std::string_view proc_mounts) {
  std::vector<MountEntry> mounts;
  std::set<std::string, std::less<>> devices;
  for (std::string_view line : lines_of(proc_mounts)) {
    auto words = words_of(line);
    // The fields are device, mount point and type; a line with fewer than three, or with a pseudo
    // type, is skipped.
    if (words.size() < 3 || pseudo_file_systems().contains(words[2])) continue;
    MountEntry entry{decode_mount_field(words[0]), decode_mount_field(words[1]), std::string(words[2])};
    // Device names such as "overlay" or "none" are not unique: only paths identify a device.
    if (entry.device.starts_with('/') && !devices.insert(entry.device).second) continue;
    mounts.push_back(std::move(entry));
  }
  return mounts;
}

namespace {

Result<ExecutableDigest> hash_until(int fd, std::uint64_t max_bytes, const Clock* clock,
                                    std::chrono::steady_clock::time_point deadline) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail(Error::from_errno(errno));
  if (!S_ISREG(st.st_mode)) return fail("not a regular file (" + files::file_kind(st) + ")");
  ExecutableDigest digest;
  digest.size = static_cast<std::uint64_t>(st.st_size);
  // A size above the cap is reported without reading a byte, and hex stays empty.
  if (digest.size > max_bytes) return digest;
  crypto::Sha256 hasher;
  std::vector<std::uint8_t> buffer(std::size_t{1} << 16);
  std::uint64_t offset = 0;
  for (;;) {
    // The deadline is checked before each read, including a retried one; with no clock the loop
    // never gives up.
    if (clock != nullptr && clock->now_steady() >= deadline) {
      digest.out_of_time = true;
      return digest;
    }
    // One byte past the cap is enough to know that the file grew beyond it.
    const std::uint64_t left = max_bytes - offset;
    // With a cap of 100 and nothing read yet, 101 bytes are asked for. If all 101 arrive, the file
    // has grown past the cap, and the digest ends without a hash, its size raised to at least 101.
    const std::size_t want = left < buffer.size() ? static_cast<std::size_t>(left) + 1 : buffer.size();
    // pread reads at an explicit offset, so it neither uses nor moves the descriptor's own file
    // position.
    const ssize_t n = ::pread(fd, buffer.data(), want, static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(Error::from_errno(errno));
    }
    // At end of file, everything read so far, at most the cap, is in the hash.
    if (n == 0) break;
    offset += static_cast<std::uint64_t>(n);
    if (offset > max_bytes) {
      digest.size = std::max(digest.size, offset);
      return digest;
    }
    hasher.update(std::span<const std::uint8_t>(buffer.data(), static_cast<std::size_t>(n)));
  }
  digest.hex = hasher.finish_hex();
  return digest;
}

}  // namespace

Result<ExecutableDigest> hash_executable(int fd, std::uint64_t max_bytes) {
  return hash_until(fd, max_bytes, nullptr, {});
}

Result<ExecutableDigest> hash_executable(int fd, std::uint64_t max_bytes, const Clock& clock,
                                         std::chrono::steady_clock::time_point deadline) {
  return hash_until(fd, max_bytes, &clock, deadline);
}

float cpu_usage_percent(const CpuSample& before, const CpuSample& after) {
  std::size_t n = std::min({before.busy.size(), before.total.size(), after.busy.size(), after.total.size()});
  if (n == 0) return 0.0f;
  double sum = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    // Counters that went backwards (a processor brought back online) count as idle.
    std::uint64_t dt = after.total[i] > before.total[i] ? after.total[i] - before.total[i] : 0;
    std::uint64_t db = after.busy[i] > before.busy[i] ? after.busy[i] - before.busy[i] : 0;
    // Each processor's share is capped at 100. One with no elapsed ticks adds 0 but still counts
    // in the mean: cpu0 at 250 busy of 1000 with an unchanged cpu1 averages 12.5.
    if (dt > 0) sum += std::min(1.0, static_cast<double>(db) / static_cast<double>(dt)) * 100.0;
  }
  return static_cast<float>(sum / static_cast<double>(n));
}

std::shared_ptr<SystemInfo> make_host_system_info() {
  return make_host_system_info(SystemLayout::standard());
}

std::shared_ptr<SystemInfo> make_host_system_info(const SystemLayout& layout) {
  // Only proc_dir and os_release_file are taken from the layout.
  return std::make_shared<LinuxSystemInfo>(layout.proc_dir, layout.os_release_file);
}

}  // namespace quorvi
