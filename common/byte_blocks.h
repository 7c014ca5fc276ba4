// Byte-parallel tests over blocks of 16 bytes, or 32 where the processor has AVX2, written with
// GCC's vector extensions (SSE2 or AVX2 on x86-64, NEON on ARM). A loop over blocks is written
// once as a template on the width and instantiated for both.
//
// Nothing here takes or returns a vector by value: a function passing a 32-byte vector would
// change the ABI of code built without AVX. Broadcast constants are made in place
// (`zero + c`) for the same reason.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

namespace quorvi::blocks {

using Block16 = unsigned char __attribute__((vector_size(16)));
using Block32 = unsigned char __attribute__((vector_size(32)));
template <std::size_t W>
using Block = std::conditional_t<W == 16, Block16, Block32>;

// One bit per byte of a comparison's result (0xFF or 0 in each byte), the first byte in bit 0.
template <class Mask>
[[gnu::always_inline]] inline std::uint32_t bits_of(const Mask& mask) {
  constexpr std::size_t kWidth = sizeof(Mask);
  static_assert(kWidth == 16 || kWidth == 32);
  std::uint32_t bits = 0;
#if defined(__x86_64__)
  // SSE2 is part of x86-64, so this builtin may be used by code of either width.
  using Half = char __attribute__((vector_size(16)));
  for (std::size_t h = 0; h < kWidth / 16; ++h) {
    Half half;
    std::memcpy(&half, reinterpret_cast<const unsigned char*>(&mask) + 16 * h, 16);
    bits |= static_cast<std::uint32_t>(__builtin_ia32_pmovmskb128(half)) << (16 * h);
  }
#else
  for (std::size_t w = 0; w < kWidth / 8; ++w) {
    std::uint64_t word = 0;
    std::memcpy(&word, reinterpret_cast<const unsigned char*>(&mask) + 8 * w, 8);
    if constexpr (std::endian::native == std::endian::big) word = __builtin_bswap64(word);
    // The low bit of each byte, gathered into the top byte by one multiplication.
    const std::uint64_t gathered = ((word & 0x0101010101010101ULL) * 0x0102040810204080ULL) >> 56;
    bits |= static_cast<std::uint32_t>(gathered) << (8 * w);
  }
#endif
  return bits;
}

// Whether the processor runs the 32-byte form (AVX2, with POPCNT, BMI1 and BMI2, which every
// processor with AVX2 has in practice; asked once). A loop is written once as a template on the
// width; its 32-byte instantiation is called from a function compiled with
// [[gnu::target("avx2,popcnt,bmi,bmi2")]], only when this is true.
bool wide_blocks();

}  // namespace quorvi::blocks
