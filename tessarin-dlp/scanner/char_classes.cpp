// Class membership from ICU's character properties, looked up once into bit tables for the
// Basic Multilingual Plane (where nearly all text lives) and asked of ICU above it.
#include "tessarin-dlp/scanner/char_classes.h"

#include <unicode/uchar.h>

#include <array>
#include <bitset>
#include <memory>

namespace quorvi::dlp::chars {
namespace {

bool icu_digit(char32_t c) { return u_charType(static_cast<UChar32>(c)) == U_DECIMAL_DIGIT_NUMBER; }
bool icu_space(char32_t c) { return u_isUWhiteSpace(static_cast<UChar32>(c)) != 0; }
bool icu_word(char32_t c) {
  const auto mask = U_MASK(u_charType(static_cast<UChar32>(c)));
  return (mask & (U_GC_L_MASK | U_GC_M_MASK | U_GC_ND_MASK | U_GC_PC_MASK)) != 0;
}

struct BmpTables {
  std::bitset<0x10000> digit, space, word;
  BmpTables() {
    for (char32_t c = 0; c < 0x10000; ++c) {
      digit[c] = icu_digit(c);
      space[c] = icu_space(c);
      word[c] = icu_word(c);
    }
  }
};

const BmpTables& tables() {
  static const auto* t = new BmpTables();
  return *t;
}

}  // namespace

bool is_digit_above_ascii(char32_t c) { return c < 0x10000 ? tables().digit[c] : icu_digit(c); }
bool is_space_above_ascii(char32_t c) { return c < 0x10000 ? tables().space[c] : icu_space(c); }
bool is_word_above_ascii(char32_t c) { return c < 0x10000 ? tables().word[c] : icu_word(c); }

}  // namespace quorvi::dlp::chars
