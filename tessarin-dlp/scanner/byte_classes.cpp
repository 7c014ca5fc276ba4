#include "tessarin-dlp/scanner/byte_classes.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <initializer_list>

#include "common/byte_blocks.h"
#include "tessarin-dlp/scanner/char_classes.h"

#if defined(__x86_64__)
#include <immintrin.h>
#elif defined(__aarch64__)
#include <arm_neon.h>
#endif

namespace quorvi::dlp::classes {
namespace {

// A byte's classes are looked up twice, by its low and by its high four bits; a class bit is
// set where both lookups have it. Each bit below is thus a set of high halves times a set of
// low halves, and a class that is not of that form takes two bits or holds more bytes.
// First lookup:
constexpr unsigned kDigit = 0, kSpace = 1, kDashDot = 2, kControl = 3, kLowerAtoO = 4, kLowerPtoZ = 5,
                   kColon = 6, kEquals = 7;
constexpr unsigned char kLowerBits = (1U << kLowerAtoO) | (1U << kLowerPtoZ);
// Second lookup:
constexpr unsigned kUpper = 0, kKeyEnd = 1, kLeadD = 2, kLeadE = 3, kLeadF = 4, kPrefixLetter = 5,
                   kPrefixBefore = 6, kAt = 7;
constexpr unsigned char kAnchorBits = (1U << kLeadD) | (1U << kLeadE) | (1U << kLeadF) | (1U << kAt);

struct Tables {
  std::array<unsigned char, 16> low1{}, high1{}, low2{}, high2{};
  // EF followed by BF in the same word leaves the anchors: it begins U+FFC0 to U+FFFF (the
  // replacement character U+FFFD among them), where no digit lies.
  bool drop_ef_bf = false;
};

constexpr void add(std::array<unsigned char, 16>& low, std::array<unsigned char, 16>& high, unsigned bit,
                   std::initializer_list<int> highs, std::initializer_list<int> lows) {
  for (int h : highs) high[static_cast<std::size_t>(h)] |= static_cast<unsigned char>(1U << bit);
  for (int l : lows) low[static_cast<std::size_t>(l)] |= static_cast<unsigned char>(1U << bit);
}

constexpr std::initializer_list<int> kAnyHalf{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};

// `every_lead`: every three-byte lead byte may begin a digit (see digit_leads_are_listed).
constexpr Tables make_tables(bool every_lead) {
  Tables t;
  add(t.low1, t.high1, kDigit, {3}, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9});
  add(t.low1, t.high1, kSpace, {2}, {0});
  add(t.low1, t.high1, kDashDot, {2}, {0xD, 0xE});
  add(t.low1, t.high1, kControl, {0}, {9, 0xA, 0xB, 0xC, 0xD});
  add(t.low1, t.high1, kLowerAtoO, {6}, {1, 2, 3, 4, 5, 6, 7, 8, 9, 0xA, 0xB, 0xC, 0xD, 0xE, 0xF});
  add(t.low1, t.high1, kLowerPtoZ, {7}, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 0xA});
  add(t.low1, t.high1, kColon, {3}, {0xA});
  add(t.low1, t.high1, kEquals, {3}, {0xD});
  add(t.low2, t.high2, kUpper, {4, 5}, kAnyHalf);
  add(t.low2, t.high2, kKeyEnd, {4, 5, 6, 7}, {2, 9, 0xE});
  // The lead bytes of the characters that may be digits: D9 DB DF (DD costs nothing to let
  // through), E0 E1 EA EF, and every four-byte lead.
  add(t.low2, t.high2, kLeadD, {0xD}, {9, 0xB, 0xD, 0xF});
  if (every_lead) {
    add(t.low2, t.high2, kLeadE, {0xE}, kAnyHalf);
  } else {
    add(t.low2, t.high2, kLeadE, {0xE}, {0, 1, 0xA, 0xF});
  }
  add(t.low2, t.high2, kLeadF, {0xF}, kAnyHalf);
  add(t.low2, t.high2, kPrefixLetter, {4, 7}, {2, 0xA, 0xB});
  add(t.low2, t.high2, kPrefixBefore, {2, 4, 7}, {1, 9, 0xD});
  add(t.low2, t.high2, kAt, {4}, {0});
  return t;
}

// The lead bytes of the characters below U+10000 that are decimal digits: U+0660, U+06F0,
// U+07C0; U+0800 to U+1FFF (Indic, South-East Asian, Mongolian ...); U+A000 to U+AFFF;
// U+F000 to U+FFFF (fullwidth). Where the character tables know a digit elsewhere (a newer
// Unicode), every three-byte lead counts instead.
constexpr std::array<unsigned char, 7> kDigitLeads{0xD9, 0xDB, 0xDF, 0xE0, 0xE1, 0xEA, 0xEF};

bool digit_leads_are_listed() {
  for (char32_t c = 0x80; c < 0x10000; ++c) {
    if (!chars::is_digit(c)) continue;
    const auto lead = static_cast<unsigned char>(c < 0x800 ? 0xC0 | (c >> 6) : 0xE0 | (c >> 12));
    if (std::find(kDigitLeads.begin(), kDigitLeads.end(), lead) == kDigitLeads.end()) return false;
  }
  return true;
}

// Whether U+FFC0 to U+FFFF, the characters whose first two bytes are EF BF, hold no digit.
bool no_digit_after_ef_bf() {
  for (char32_t c = 0xFFC0; c <= 0xFFFF; ++c) {
    if (chars::is_digit(c)) return false;
  }
  return true;
}

const Tables& tables() {
  static const Tables t = [] {
    Tables made = make_tables(!digit_leads_are_listed());
    made.drop_ef_bf = no_digit_after_ef_bf();
    return made;
  }();
  return t;
}

}  // namespace

#if defined(__x86_64__)

namespace wide {
constexpr std::size_t kWidth = 32;
using Block = blocks::Block32;
#define QUORVI_CLASSES_TARGET [[gnu::target("avx2,popcnt,bmi,bmi2")]]
QUORVI_CLASSES_TARGET [[gnu::always_inline]] inline Block lookup(const Block& table, const Block& index) {
  return __builtin_bit_cast(
      Block, _mm256_shuffle_epi8(__builtin_bit_cast(__m256i, table), __builtin_bit_cast(__m256i, index)));
}
QUORVI_CLASSES_TARGET [[gnu::always_inline]] inline std::uint32_t high_bits(const Block& block) {
  return static_cast<std::uint32_t>(_mm256_movemask_epi8(__builtin_bit_cast(__m256i, block)));
}
#include "tessarin-dlp/scanner/byte_classes_impl.h"
#undef QUORVI_CLASSES_TARGET
}  // namespace wide

namespace narrow {
constexpr std::size_t kWidth = 16;
using Block = blocks::Block16;
#define QUORVI_CLASSES_TARGET [[gnu::target("ssse3")]]
QUORVI_CLASSES_TARGET [[gnu::always_inline]] inline Block lookup(const Block& table, const Block& index) {
  return __builtin_bit_cast(
      Block, _mm_shuffle_epi8(__builtin_bit_cast(__m128i, table), __builtin_bit_cast(__m128i, index)));
}
QUORVI_CLASSES_TARGET [[gnu::always_inline]] inline std::uint32_t high_bits(const Block& block) {
  return static_cast<std::uint32_t>(_mm_movemask_epi8(__builtin_bit_cast(__m128i, block)));
}
#include "tessarin-dlp/scanner/byte_classes_impl.h"
#undef QUORVI_CLASSES_TARGET
}  // namespace narrow

#elif defined(__aarch64__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__

namespace narrow {
constexpr std::size_t kWidth = 16;
using Block = blocks::Block16;
#define QUORVI_CLASSES_TARGET
[[gnu::always_inline]] inline Block lookup(const Block& table, const Block& index) {
  return __builtin_bit_cast(
      Block, vqtbl1q_u8(__builtin_bit_cast(uint8x16_t, table), __builtin_bit_cast(uint8x16_t, index)));
}
[[gnu::always_inline]] inline std::uint32_t high_bits(const Block& block) {
  const Block zero = {};
  return blocks::bits_of(block >= (zero + 0x80));
}
#include "tessarin-dlp/scanner/byte_classes_impl.h"
#undef QUORVI_CLASSES_TARGET
}  // namespace narrow

#endif

namespace {

#if defined(__x86_64__)
void classify_wide(const unsigned char* p, std::size_t words, ByteClasses* out) {
  wide::classify_words(p, words, tables(), out);
}
#endif
#if defined(__x86_64__) || (defined(__aarch64__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__)
void classify_narrow(const unsigned char* p, std::size_t words, ByteClasses* out) {
  narrow::classify_words(p, words, tables(), out);
}
#endif

}  // namespace

Classifier classifier(bool narrow) {
#if defined(__x86_64__)
  static const bool ssse3 = __builtin_cpu_supports("ssse3") != 0;
  if (!narrow && blocks::wide_blocks()) return classify_wide;
  return ssse3 ? classify_narrow : nullptr;
#elif defined(__aarch64__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  (void)narrow;
  return classify_narrow;
#else
  (void)narrow;
  return nullptr;
#endif
}

}  // namespace quorvi::dlp::classes
