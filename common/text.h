// Text helpers: UTF-8, Unicode trimming and case, hex, base64, percent-encoding.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace quorvi::text {

bool is_valid_utf8(std::string_view bytes);
// Invalid sequences become U+FFFD, one per maximal invalid subpart (as Rust's from_utf8_lossy).
std::string utf8_lossy(std::string_view bytes);
// The same decoding into `out`, whose memory is used when it is large enough (a buffer kept
// from an earlier decoding saves touching fresh memory). `bytes` must not lie within `out`.
void utf8_lossy_into(std::string_view bytes, std::string& out);
// The same decoding in the string's own buffer, whatever the number of ill-formed subparts;
// the buffer is replaced only when the decoded text does not fit in its capacity: room
// reserved beyond a large text saves touching a second buffer of its size. The decoding works
// in that room, so a sixteenth of the text or more past its end may be written even when the
// decoded text is shorter.
void utf8_lossy_in_place(std::string& text);
// Appends the UTF-8 encoding of a code point (at most U+10FFFF).
void append_utf8(std::string& out, char32_t code_point);

// One step of UTF-8 decoding at bytes[at] (at < size): the code point and the bytes it uses,
// or, for an invalid sequence, no code point and the length of its maximal invalid subpart
// (at least 1), so that lossy decoding writes one U+FFFD per subpart.
struct Utf8Decoded {
  std::optional<char32_t> code_point;
  std::size_t length;
};
Utf8Decoded decode_utf8(std::string_view bytes, std::size_t at);

// Appends `s` between double quotes with JSON's escapes: \" \\ \b \t \n \f \r, and \u00XX for
// the other control characters.
struct JsonEscaping {
  bool escape_delete = false;        // DEL as \u007f too
  bool replace_invalid_utf8 = true;  // U+FFFD per invalid subpart, else the bytes as they are
};
void append_json_quoted(std::string& out, std::string_view s, JsonEscaping escaping = {});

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
// A letter or a digit in the Unicode sense: the Alphabetic property, or a number of any kind
// (general categories Nd, Nl and No: "7", "\u00b2", "\u0663", "\u2167").
bool is_alphanumeric(char32_t c);

// The value of one hexadecimal digit (either case), or -1 for any other character.
int hex_digit_value(char c);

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
