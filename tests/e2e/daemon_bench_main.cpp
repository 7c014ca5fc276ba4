// Measures the real quorvi-heartbeat in the sandbox against the fake SOC: resident memory and
// threads after 20 heartbeat passes, the process CPU time of an idle pass, and the time from
// start-up to the first heartbeat. The daemon pauses 10 s between passes, so a run takes
// about 200 s. The resident memory is also broken down by mapping (/proc/PID/smaps): the
// binary, each library, anonymous memory.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/e2e/sandbox.h"
#include "tests/e2e/scenario.h"

namespace {

using namespace quorvi::test;

constexpr std::size_t kPasses = 20;
constexpr double kRssGoalMib = 15.0;
constexpr double kCpuGoalMsPerIdlePass = 3.0;
// The first reply carries commands; the passes after the second heartbeat are idle.
constexpr std::size_t kFirstIdleSample = 2;

// The fields of /proc/PID/status we report, read while the daemon runs.
struct DaemonFigures {
  long rss_kib = -1;
  long peak_rss_kib = -1;
  long threads = -1;
};

// "VmRSS:\t  1234 kB" -> 1234; the first number after the colon.
std::map<std::string, long> status_numbers(pid_t pid) {
  std::map<std::string, long> numbers;
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::istringstream value(line.substr(colon + 1));
    long n = 0;
    if (value >> n) numbers[line.substr(0, colon)] = n;
  }
  return numbers;
}

std::optional<DaemonFigures> read_figures(pid_t pid) {
  auto numbers = status_numbers(pid);
  if (!numbers.contains("VmRSS") || !numbers.contains("VmHWM") || !numbers.contains("Threads")) {
    return std::nullopt;
  }
  return DaemonFigures{numbers["VmRSS"], numbers["VmHWM"], numbers["Threads"]};
}

// CPU time the whole process has used so far (every thread, those that ended included), to
// the nanosecond; nullopt when the process is gone.
std::optional<std::chrono::nanoseconds> process_cpu(pid_t pid) {
  clockid_t clock{};
  timespec t{};
  if (::clock_getcpuclockid(pid, &clock) != 0 || ::clock_gettime(clock, &t) != 0) return std::nullopt;
  return std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec);
}

double ms(std::chrono::nanoseconds d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Resident KiB of one mapped object, and how much of it is the process's own copy (pages it
// wrote: relocations and data of a library; all of anonymous memory).
struct ObjectResidence {
  long resident_kib = 0;
  long private_copy_kib = 0;
};

// Per mapped object: the file's name for file mappings, "[anonymous]" for the heap, thread
// stacks and other anonymous memory, the kernel's names ("[vdso]", ...) as they are.
std::map<std::string, ObjectResidence> resident_by_object(pid_t pid, const std::string& sandbox_root) {
  std::map<std::string, ObjectResidence> resident;
  std::ifstream in("/proc/" + std::to_string(pid) + "/smaps");
  std::string line;
  std::string object;
  while (std::getline(in, line)) {
    if (line.starts_with("Rss:")) {
      resident[object].resident_kib += std::stol(line.substr(4));
      continue;
    }
    if (line.starts_with("Anonymous:")) {
      resident[object].private_copy_kib += std::stol(line.substr(10));
      continue;
    }
    // A mapping's first line is "start-end perms offset dev inode [name]"; the lines that
    // follow are "Name:  value ...".
    std::istringstream fields(line);
    std::string range, perms, offset, dev, inode;
    if (!(fields >> range >> perms >> offset >> dev >> inode) || range.back() == ':') continue;
    std::string name;
    std::getline(fields >> std::ws, name);
    if (name.empty() || name == "[heap]" || name.starts_with("[stack")) name = "[anonymous]";
    if (name.starts_with(sandbox_root + "/")) name.erase(0, sandbox_root.size());
    object = name;
  }
  return resident;
}

std::string mib(long kib) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f MiB", static_cast<double>(kib) / 1024.0);
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  std::filesystem::path root = argc > 1 ? argv[1] : "/tmp/quorvi-daemon-bench";
  if (auto why = Sandbox::unavailable_reason(QUORVI_SANDBOX_RUNNER)) {
    std::cerr << "quorvi-daemon-bench: " << *why << std::endl;
    return 77;
  }
  std::error_code ec;
  std::filesystem::remove_all(root, ec);

  std::cout << "running quorvi-heartbeat for " << kPasses << " heartbeat passes (about " << kPasses * 10
            << " s)..." << std::endl;
  std::optional<DaemonFigures> figures;
  std::optional<std::chrono::nanoseconds> cpu_at_first_idle;
  std::optional<std::chrono::nanoseconds> cpu_at_end;
  std::map<std::string, ObjectResidence> by_object;
  std::string missing;
  ScenarioResult r = run_heartbeat_scenario(
      ScenarioPaths{QUORVI_HEARTBEAT_BINARY, QUORVI_SANDBOX_RUNNER, QUORVI_STANDINS_DIR, root}, kPasses,
      nullptr,
      [&](std::optional<pid_t> daemon) {
        if (!daemon) {
          missing = "no quorvi-heartbeat process found under the sandbox runner";
          return;
        }
        // The last heartbeat was just received: let the daemon finish that pass and settle
        // into its pause before sampling.
        std::this_thread::sleep_for(std::chrono::seconds(2));
        figures = read_figures(*daemon);
        cpu_at_end = process_cpu(*daemon);
        by_object = resident_by_object(*daemon, root.string());
        if (!figures) missing = "cannot read /proc/" + std::to_string(*daemon) + "/status";
      },
      [&](std::size_t n, std::optional<pid_t> daemon) {
        if (n != kFirstIdleSample || !daemon) return;
        // Sampled in the pause after the pass, like the last sample: the passes in between
        // are whole.
        std::this_thread::sleep_for(std::chrono::seconds(2));
        cpu_at_first_idle = process_cpu(*daemon);
      });

  if (r.heartbeats.size() < kPasses) {
    std::cerr << "quorvi-daemon-bench: only " << r.heartbeats.size() << " of " << kPasses
              << " heartbeats arrived; daemon output:\n"
              << r.daemon_output << std::endl;
    return 1;
  }
  if (!figures) {
    std::cerr << "quorvi-daemon-bench: " << missing << std::endl;
    return 1;
  }

  const bool rss_met = static_cast<double>(figures->rss_kib) <= kRssGoalMib * 1024.0;
  std::cout << "after " << kPasses << " passes (" << r.heartbeats.size() << " heartbeats, " << r.acks.size()
            << " acknowledgements):\n";
  std::cout << "  resident memory (VmRSS)     " << mib(figures->rss_kib) << "   goal <= " << kRssGoalMib
            << " MiB: " << (rss_met ? "met" : "MISSED") << "\n";
  bool cpu_met = false;
  if (cpu_at_first_idle && cpu_at_end) {
    const std::size_t idle_passes = kPasses - kFirstIdleSample;
    const double per_pass = ms(*cpu_at_end - *cpu_at_first_idle) / static_cast<double>(idle_passes);
    cpu_met = per_pass <= kCpuGoalMsPerIdlePass;
    std::printf("  CPU per idle pass           %.2f ms (passes %zu to %zu)   goal <= %.1f ms: %s\n", per_pass,
                kFirstIdleSample + 1, kPasses, kCpuGoalMsPerIdlePass, cpu_met ? "met" : "MISSED");
    std::printf("  CPU since start-up          %.1f ms, %.2f ms per pass   (informative)\n", ms(*cpu_at_end),
                ms(*cpu_at_end) / static_cast<double>(kPasses));
    std::fflush(stdout);
  } else {
    std::cout << "  CPU per idle pass           not measured (the daemon's CPU clock could not be read)\n";
  }
  std::cout << "  peak resident (VmHWM)       " << mib(figures->peak_rss_kib) << "   (informative)\n";
  std::cout << "  threads                     " << figures->threads << "   (informative)\n";
  std::vector<std::pair<ObjectResidence, std::string>> objects;
  for (const auto& [name, residence] : by_object) {
    if (residence.resident_kib > 0) objects.emplace_back(residence, name);
  }
  std::sort(objects.begin(), objects.end(),
            [](const auto& a, const auto& b) { return a.first.resident_kib > b.first.resident_kib; });
  std::cout << "  resident by mapped object (" << objects.size()
            << ", from /proc/PID/smaps; own copy in brackets):\n";
  for (const auto& [residence, name] : objects) {
    char row[80];
    std::snprintf(row, sizeof row, "    %6.2f MiB (%5.2f)  ",
                  static_cast<double>(residence.resident_kib) / 1024.0,
                  static_cast<double>(residence.private_copy_kib) / 1024.0);
    std::cout << row << name << "\n";
  }
  if (r.first_heartbeat_after) {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(*r.first_heartbeat_after).count();
    std::cout << "  start-up to first heartbeat " << ms << " ms   (informative)\n";
  }
  return rss_met && cpu_met ? 0 : 1;
}
