// The classifier's loop, written once for every block width and instruction set. Included by
// byte_classes.cpp once per instruction set, each time in its own namespace (so no include
// guard), after it has defined:
//   kWidth                  16 or 32, the bytes of a Block
//   Block                   a vector of kWidth unsigned chars
//   QUORVI_CLASSES_TARGET   the function attributes of that instruction set
//   lookup(table, index)    table[index] for every byte (index < 16; the 16-byte table is
//                           repeated in every 16-byte lane)
//   high_bits(block)        bit 7 of every byte, byte k in bit k

// Bit `kBit` of every byte of `classes`, byte k in bit k. A shift of 16-bit lanes brings each
// byte's bit to its top bit without mixing the two bytes of a lane there.
template <unsigned kBit>
QUORVI_CLASSES_TARGET [[gnu::always_inline]] inline std::uint64_t plane(const Block& classes) {
  if constexpr (kBit == 7) {
    return std::uint64_t{high_bits(classes)};
  } else {
    using Lanes = std::uint16_t __attribute__((vector_size(kWidth)));
    const Lanes shifted = __builtin_bit_cast(Lanes, classes) << (7 - kBit);
    return std::uint64_t{high_bits(__builtin_bit_cast(Block, shifted))};
  }
}

// The bytes of `classes` with any of the bits of `bits`.
QUORVI_CLASSES_TARGET [[gnu::always_inline]] inline std::uint64_t any_of(const Block& classes,
                                                                         unsigned char bits) {
  const Block zero = {};
  constexpr std::uint64_t kAll = (std::uint64_t{1} << kWidth) - 1;
  return ~std::uint64_t{high_bits(__builtin_bit_cast(Block, (classes & (zero + bits)) == zero))} & kAll;
}

QUORVI_CLASSES_TARGET void classify_words(const unsigned char* p, std::size_t words, const Tables& tables,
                                          ByteClasses* out) {
  Block low1, high1, low2, high2;
  for (std::size_t lane = 0; lane < kWidth; lane += 16) {
    std::memcpy(reinterpret_cast<unsigned char*>(&low1) + lane, tables.low1.data(), 16);
    std::memcpy(reinterpret_cast<unsigned char*>(&high1) + lane, tables.high1.data(), 16);
    std::memcpy(reinterpret_cast<unsigned char*>(&low2) + lane, tables.low2.data(), 16);
    std::memcpy(reinterpret_cast<unsigned char*>(&high2) + lane, tables.high2.data(), 16);
  }
  const Block zero = {};
  const std::uint64_t drop_ef_bf = tables.drop_ef_bf ? ~std::uint64_t{0} : 0;
  for (std::size_t w = 0; w < words; ++w) {
    ByteClasses c;
    std::uint64_t ef = 0, bf = 0;
#pragma GCC unroll 4
    for (std::size_t at = 0; at < 64; at += kWidth) {
      Block v;
      std::memcpy(&v, p + 64 * w + at, kWidth);
      const Block lo = v & (zero + 0x0F);
      const Block hi = (v >> 4) & (zero + 0x0F);
      const Block first = lookup(low1, lo) & lookup(high1, hi);
      const Block second = lookup(low2, lo) & lookup(high2, hi);
      c.digit |= plane<kDigit>(first) << at;
      c.high |= std::uint64_t{high_bits(v)} << at;
      c.space |= plane<kSpace>(first) << at;
      c.dash_dot |= plane<kDashDot>(first) << at;
      c.control |= plane<kControl>(first) << at;
      c.lower |= any_of(first, kLowerBits) << at;
      c.colon |= plane<kColon>(first) << at;
      c.equals |= plane<kEquals>(first) << at;
      c.upper |= plane<kUpper>(second) << at;
      c.key_end |= plane<kKeyEnd>(second) << at;
      c.anchor |= any_of(second, kAnchorBits) << at;
      c.prefix_letter |= plane<kPrefixLetter>(second) << at;
      c.prefix_before |= plane<kPrefixBefore>(second) << at;
      ef |= std::uint64_t{high_bits(__builtin_bit_cast(Block, v == (zero + 0xEF)))} << at;
      bf |= std::uint64_t{high_bits(__builtin_bit_cast(Block, v == (zero + 0xBF)))} << at;
    }
    // The text decoded with U+FFFD in place of ill-formed bytes holds many EF BF BD: none can
    // begin a digit. An EF in the word's last byte stays, its next byte being out of sight.
    c.anchor &= ~(ef & (bf >> 1) & drop_ef_bf);
    out[w] = c;
  }
}
