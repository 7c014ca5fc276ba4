/*
 * Answers once per process, on x86-64 only, whether AVX2, POPCNT, BMI1 and BMI2 are all present;
 * on any other architecture the answer is always no.
 */
#include "common/byte_blocks.h"

namespace quorvi::blocks {

bool wide_blocks() {
#if defined(__x86_64__)
  static const bool wide = __builtin_cpu_supports("avx2") != 0 && __builtin_cpu_supports("popcnt") != 0 &&
                           __builtin_cpu_supports("bmi") != 0 && __builtin_cpu_supports("bmi2") != 0;
  return wide;
#else
  return false;
#endif
}

}  // namespace quorvi::blocks
