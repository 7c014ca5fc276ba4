// The Unicode classes the detectors match with, and stepping through valid UTF-8 text.
// "\d" is a decimal digit (Nd), "\s" white space (White_Space), and a word character (the
// sides of "\b") a letter, a mark, a decimal digit or connector punctuation.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace quorvi::dlp::chars {

// The classes beyond ASCII (out of line).
bool is_digit_above_ascii(char32_t c);
bool is_space_above_ascii(char32_t c);
bool is_word_above_ascii(char32_t c);

inline bool is_digit(char32_t c) { return c < 0x80 ? (c >= '0' && c <= '9') : is_digit_above_ascii(c); }
inline bool is_space(char32_t c) {
  return c < 0x80 ? (c == ' ' || (c >= 0x09 && c <= 0x0D)) : is_space_above_ascii(c);
}
inline bool is_word(char32_t c) {
  if (c >= 0x80) return is_word_above_ascii(c);
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
}

struct CodePoint {
  char32_t value;
  std::size_t length;  // bytes of its UTF-8 form
};

// The code point starting at `at` (< text.size()) of text that is valid UTF-8.
inline CodePoint at(std::string_view text, std::size_t at) {
  const auto b0 = static_cast<unsigned char>(text[at]);
  auto cont = [&](std::size_t k) {
    return static_cast<char32_t>(static_cast<unsigned char>(text[at + k]) & 0x3F);
  };
  if (b0 < 0x80) return {b0, 1};
  if (b0 < 0xE0) return {(static_cast<char32_t>(b0 & 0x1F) << 6) | cont(1), 2};
  if (b0 < 0xF0) return {(static_cast<char32_t>(b0 & 0x0F) << 12) | (cont(1) << 6) | cont(2), 3};
  return {(static_cast<char32_t>(b0 & 0x07) << 18) | (cont(1) << 12) | (cont(2) << 6) | cont(3), 4};
}

// The code point that ends at `end` (> 0) of valid UTF-8 text.
inline CodePoint before(std::string_view text, std::size_t end) {
  std::size_t start = end - 1;
  while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
  return at(text, start);
}

// "\b" at `pos`: a word character on exactly one side (the ends of the text count as
// non-word).
inline bool word_before(std::string_view text, std::size_t pos) {
  return pos > 0 && is_word(before(text, pos).value);
}
inline bool word_at(std::string_view text, std::size_t pos) {
  return pos < text.size() && is_word(at(text, pos).value);
}
inline bool boundary(std::string_view text, std::size_t pos) {
  return word_before(text, pos) != word_at(text, pos);
}

}  // namespace quorvi::dlp::chars
