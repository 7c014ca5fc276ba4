#include "common/byte_blocks.h"

namespace quorvi::blocks {

bool wide_blocks() {
#if defined(__x86_64__)
  static const bool avx2 = __builtin_cpu_supports("avx2") != 0;
  return avx2;
#else
  return false;
#endif
}

}  // namespace quorvi::blocks
