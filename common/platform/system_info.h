// Facts about the host: kernel, memory, processors, disks, processes.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/files.h"
#include "common/platform/system_layout.h"
#include "common/time.h"

namespace quorvi {

struct MemoryFigures {
  std::uint64_t total_bytes = 0;
  std::uint64_t used_bytes = 0;
};

struct DiskFigures {
  std::string mount_point;
  std::uint64_t total_bytes = 0;
  std::uint64_t available_bytes = 0;
  std::string name{};     // the device or volume name
  std::string fs_type{};  // the file-system name
};

// Cumulative processor counters; two samples give the use over the interval.
struct CpuSample {
  std::vector<std::uint64_t> busy;   // per processor
  std::vector<std::uint64_t> total;  // per processor
  // The boot time, as boot_time_seconds gives it, when the same read carries it.
  std::optional<std::int64_t> boot_time_seconds{};
};

struct ProcessEntry {
  std::int32_t pid = 0;
  std::string name;                                 // the process name
  std::optional<std::filesystem::path> executable;  // its executable, when readable
};

// The size past which the executable of a process is not hashed: a file can claim any size
// (a sparse one terabytes without using the disk), and reading it would hold up whoever asked.
inline constexpr std::uint64_t kMaxHashedExecutableBytes = std::uint64_t{512} << 20;

class SystemInfo {
 public:
  virtual ~SystemInfo() = default;
  // Kernel values; nullopt when unavailable. On the agent's own platform these are
  // kern.ostype, kern.osrelease and kern.osproductversion.
  virtual std::optional<std::string> os_type() = 0;
  virtual std::optional<std::string> os_release() = 0;
  virtual std::optional<std::string> os_product_version() = 0;
  // Seconds part of the boot time since the epoch; nullopt when it cannot be read.
  virtual std::optional<std::int64_t> boot_time_seconds() = 0;
  virtual MemoryFigures memory() = 0;
  virtual CpuSample cpu_sample() = 0;
  virtual std::vector<DiskFigures> disks() = 0;
  virtual std::vector<ProcessEntry> processes() = 0;
  // A read-only descriptor of the file the process runs: the one the kernel holds for it,
  // whatever stands at its executable path now (that file may have been deleted or replaced
  // since the process started, and anyone can put another file at a path). Never blocks.
  // An error when the process is gone or its executable cannot be opened.
  virtual Result<files::UniqueFd> open_process_executable(std::int32_t pid) = 0;
  // When the process now holding `pid` started, in the system's own unit (Linux: clock ticks
  // since boot): a pid used again by a later process gives another value. nullopt when no
  // process holds the pid, the one that holds it has ended (a zombie), or its start cannot
  // be read.
  virtual std::optional<std::uint64_t> process_start_time(std::int32_t pid) = 0;
  // The brand text of the first processor; nullopt when none is listed.
  virtual std::optional<std::string> cpu_brand() { return std::nullopt; }
};

// What hashing an executable found.
struct ExecutableDigest {
  std::uint64_t size = 0;          // the file's size, as its descriptor tells it
  std::optional<std::string> hex;  // SHA-256 as 64 lower-case hex digits; nullopt past the cap
  bool out_of_time = false;        // the deadline came before the end of the file: no digest
};

// The SHA-256 of the regular file open at `fd`, read by position from its start. A file
// larger than `max_bytes` (by its size, or growing past it while it is read) is not read past
// the cap and gets no digest. Errors: "not a regular file (<kind>)", and the system's own.
Result<ExecutableDigest> hash_executable(int fd, std::uint64_t max_bytes);
// The same, given up (out_of_time, no digest) once `clock` reaches `deadline`, which is
// looked at before each block of the file is read.
Result<ExecutableDigest> hash_executable(int fd, std::uint64_t max_bytes, const Clock& clock,
                                         std::chrono::steady_clock::time_point deadline);

// Mean use in percent of every processor between two samples (0 when nothing elapsed).
float cpu_usage_percent(const CpuSample& before, const CpuSample& after);

// The implementation for this host (Linux: /proc, statvfs, uname).
std::shared_ptr<SystemInfo> make_host_system_info();
// The same, reading the kernel's files under the layout's proc_dir and os_release_file.
std::shared_ptr<SystemInfo> make_host_system_info(const SystemLayout& layout);

// Parsing of the kernel's text files, apart from reading them.

// VERSION_ID of an os-release text, unquoted; nullopt when absent or empty.
std::optional<std::string> parse_os_release_version_id(std::string_view os_release);
// The "model name" of the first processor in /proc/cpuinfo.
std::optional<std::string> parse_cpu_brand(std::string_view cpuinfo);
// The start time (field 22, clock ticks since boot) of a /proc/PID/stat line; the process
// name in it may hold blanks and parentheses. nullopt for a process that has ended (a zombie
// waiting for its parent).
std::optional<std::uint64_t> parse_process_start_time(std::string_view proc_pid_stat);
// The "btime" line of /proc/stat.
std::optional<std::int64_t> parse_boot_time(std::string_view proc_stat);
// /proc/meminfo: used is total less available (MemAvailable, else free + buffers + cached).
MemoryFigures parse_meminfo(std::string_view meminfo);
// The per-processor "cpuN" lines of /proc/stat, in file order; idle time includes iowait.
CpuSample parse_cpu_sample(std::string_view proc_stat);

struct MountEntry {
  std::string device;
  std::string mount_point;  // octal escapes (\040 for a blank) decoded
  std::string fs_type;
};
// The mounts of /proc/mounts that hold storage: pseudo file systems are left out, and so is
// every later mount of a device already listed (bind mounts).
std::vector<MountEntry> parse_real_mounts(std::string_view proc_mounts);

}  // namespace quorvi
