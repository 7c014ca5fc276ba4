// A Clock that moves only when the test says so.
#pragma once

#include <chrono>
#include <mutex>

#include "common/time.h"

namespace quorvi::test {

class ManualClock final : public Clock {
 public:
  // Starts at `start` (UTC) and at an arbitrary steady origin.
  explicit ManualClock(UtcTime start = UtcTime(std::chrono::seconds(1'893'456'000)))  // 2030-01-01
      : utc_(start) {}

  UtcTime now_utc() const override {
    std::lock_guard lock(mutex_);
    return utc_;
  }
  std::chrono::steady_clock::time_point now_steady() const override {
    std::lock_guard lock(mutex_);
    return steady_;
  }

  // Sets the wall clock only (as a clock adjustment would); the steady clock stays.
  void set_utc(UtcTime t) {
    std::lock_guard lock(mutex_);
    utc_ = t;
  }
  void set_steady(std::chrono::steady_clock::time_point t) {
    std::lock_guard lock(mutex_);
    steady_ = t;
  }
  // Moves both clocks forward by `d`.
  void advance(std::chrono::nanoseconds d) {
    std::lock_guard lock(mutex_);
    utc_ += d;
    steady_ += std::chrono::duration_cast<std::chrono::steady_clock::duration>(d);
  }

 private:
  mutable std::mutex mutex_;
  UtcTime utc_;
  std::chrono::steady_clock::time_point steady_{std::chrono::hours(1)};
};

}  // namespace quorvi::test
