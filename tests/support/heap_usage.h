// The bytes the program holds on the heap now, for tests that show memory being given back.
// Under AddressSanitizer this is its allocator's own count (resident size would not fall
// there: freed blocks wait in its quarantine); otherwise glibc's count over all arenas.
#pragma once

#include <cstddef>

#if defined(__SANITIZE_ADDRESS__)
#define QUORVI_HEAP_USAGE_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QUORVI_HEAP_USAGE_ASAN 1
#endif
#endif

#if defined(QUORVI_HEAP_USAGE_ASAN)
// The sanitizer runtime's own interface (its header does not come with every compiler).
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#else
#include <malloc.h>
#endif

namespace quorvi::test {

inline std::size_t live_heap_bytes() {
#if defined(QUORVI_HEAP_USAGE_ASAN)
  return __sanitizer_get_current_allocated_bytes();
#else
  const struct mallinfo2 info = ::mallinfo2();
  return info.uordblks + info.hblkhd;
#endif
}

}  // namespace quorvi::test
