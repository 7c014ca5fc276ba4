// Text helpers: UTF-8, Unicode trimming and case, hex, base64, percent-encoding.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace quorvi::text {

bool is_valid_utf8(std::string_view bytes);
// Invalid sequences become U+FFFD, one per maximal invalid subpart (as Rust's from_utf8_lossy).
std::string utf8_lossy(std::string_view bytes);
// Appends the UTF-8 encoding of a code point (at most U+10FFFF).
void append_utf8(std::string& out, char32_t code_point);

// Unicode White_Space trimming (both ends, start only, end only). Input must be UTF-8.
std::string_view trim(std::string_view s);
std::string_view trim_start(std::string_view s);
std::string_view trim_end(std::string_view s);

std::string ascii_lower(std::string_view s);
std::string ascii_upper(std::string_view s);
bool ascii_iequals(std::string_view a, std::string_view b);
// Full Unicode lower- and upper-casing of UTF-8 text (invalid bytes kept as they are).
std::string unicode_lower(std::string_view s);
std::string unicode_upper(std::string_view s);

// Lower-case hexadecimal.
std::string hex_encode(std::span<const std::uint8_t> bytes);
std::string hex_encode(std::string_view bytes);
// Strict decoding. Errors: "Odd number of digits" (checked first), then
// "Invalid character 'c' at position n" for the first byte that is no hex digit
// (n counted in bytes from 0).
Result<std::vector<std::uint8_t>> hex_decode(std::string_view hex);

// Standard alphabet with padding.
std::string base64_encode(std::span<const std::uint8_t> bytes);
std::string base64_encode(std::string_view bytes);
// Strict: standard alphabet, padding required, no white space, canonical trailing bits.
Result<std::vector<std::uint8_t>> base64_decode(std::string_view text);

// Percent-encodes every byte outside the unreserved set (A-Z a-z 0-9 - . _ ~).
std::string percent_encode(std::string_view s);

}  // namespace quorvi::text
