// A SystemInfo whose answers the test sets: public members, read on every call.
#pragma once

#include <fcntl.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "common/platform/system_info.h"

namespace quorvi::test {

class FakeSystemInfo : public SystemInfo {
 public:
  std::optional<std::string> type = "Darwin";
  std::optional<std::string> release = "23.5.0";
  std::optional<std::string> product = "14.5";
  std::optional<std::int64_t> boot;  // unreadable unless set
  MemoryFigures mem;
  // Handed out in turn, starting again after the last.
  std::vector<CpuSample> samples{CpuSample{}, CpuSample{}};
  std::vector<DiskFigures> disk_list;
  std::vector<ProcessEntry> process_list;
  std::optional<std::string> brand;
  // The file each process runs, as the system holds it; a process not listed cannot be read.
  std::map<std::int32_t, std::filesystem::path> running;
  // When each process started; a process not listed started at 0.
  std::map<std::int32_t, std::uint64_t> start_times;
  // Processes that have ended since the table was taken: no start, nothing to open.
  std::set<std::int32_t> ended;
  // Called as the file of a process is opened, before it is: a test changes the host there.
  std::function<void(std::int32_t pid)> on_open;

  std::optional<std::string> os_type() override { return type; }
  std::optional<std::string> os_release() override { return release; }
  std::optional<std::string> os_product_version() override { return product; }
  std::optional<std::int64_t> boot_time_seconds() override { return boot; }
  MemoryFigures memory() override { return mem; }
  CpuSample cpu_sample() override { return samples.at(next_sample_++ % samples.size()); }
  std::vector<DiskFigures> disks() override { return disk_list; }
  std::vector<ProcessEntry> processes() override { return process_list; }
  std::optional<std::string> cpu_brand() override { return brand; }
  Result<files::UniqueFd> open_process_executable(std::int32_t pid) override {
    if (on_open) on_open(pid);
    if (ended.contains(pid)) return fail("no process " + std::to_string(pid));
    auto it = running.find(pid);
    if (it == running.end()) return fail("no process " + std::to_string(pid));
    files::UniqueFd fd(::open(it->second.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW));
    if (!fd) return fail(Error::from_errno(errno));
    return fd;
  }
  std::optional<std::uint64_t> process_start_time(std::int32_t pid) override {
    if (ended.contains(pid)) return std::nullopt;
    auto it = start_times.find(pid);
    return it == start_times.end() ? 0 : it->second;
  }

 private:
  std::atomic<std::size_t> next_sample_ = 0;
};

}  // namespace quorvi::test
