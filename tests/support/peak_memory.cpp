/*
 * Reads kB fields from /proc/self/status and divides by 1024 for MiB; writing 5 to clear_refs
 * resets the VmHWM peak, so it counts from construction.
 */
#include "tests/support/peak_memory.h"

#include <fstream>
#include <string>

namespace quorvi::test {

double PeakMemory::status_mib(const char* key) {
  std::ifstream status("/proc/self/status");
  const std::string wanted(key);
  std::string line;
  while (std::getline(status, line)) {
    // stod skips the spaces after the key and stops at kB.
    if (line.rfind(wanted, 0) == 0) return std::stod(line.substr(wanted.size())) / 1024.0;
  }
  return 0;
}

PeakMemory::PeakMemory() : start_mib_(status_mib("VmRSS:")) {
  std::ofstream("/proc/self/clear_refs") << "5";  // resets the peak to the current level
}

double PeakMemory::peak_above_start_mib() const { return status_mib("VmHWM:") - start_mib_; }

}  // namespace quorvi::test
