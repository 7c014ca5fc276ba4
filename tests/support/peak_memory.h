// The peak resident memory of this process over a stretch of work, from /proc/self/status:
//
//   PeakMemory probe;             // notes the resident level now and resets the peak to it
//   ... work ...
//   double grown = probe.peak_above_start_mib();
#pragma once

namespace quorvi::test {

class PeakMemory {
 public:
  PeakMemory();
  // The highest resident memory since construction, less the level at construction, in MiB.
  double peak_above_start_mib() const;

  // One field of /proc/self/status ("VmRSS:", "VmHWM:") in MiB; 0 when it cannot be read.
  static double status_mib(const char* key);

 private:
  double start_mib_;
};

}  // namespace quorvi::test
