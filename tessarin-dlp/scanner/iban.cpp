/*
 * Decides whether a candidate passes the IBAN check: it drops ASCII white space, raises lower
 * case, checks the length and the two leading letters, moves the first four characters to the end,
 * turns letters into digit pairs, and reduces the resulting number modulo 97 one chunk at a time.
 */
#include "tessarin-dlp/scanner/iban.h"

#include <cstdint>
#include <string>

namespace quorvi::dlp {
namespace {

bool ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }
bool ascii_letter(char c) { return c >= 'A' && c <= 'Z'; }
bool ascii_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

bool iban_valid(std::string_view candidate) {
  std::string compact;
  compact.reserve(34);
  for (char c : candidate) {
    if (ascii_space(c)) continue;
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    compact.push_back(c);
    // Returns as soon as a 35th character is kept, so a long candidate is rejected without reading
    // all of it.
    if (compact.size() > 34) return false;
  }
  if (compact.size() < 15 || !ascii_letter(compact[0]) || !ascii_letter(compact[1])) return false;
  const std::string rearranged = compact.substr(4) + compact.substr(0, 4);
  // Letters become two digits (A = 10 ... Z = 35); the remainder is carried in chunks of at
  // most nine digits so every intermediate value fits in 64 bits.
  std::string digits;
  for (char c : rearranged) {
    if (ascii_digit(c)) {
      digits.push_back(c);
    } else if (ascii_letter(c)) {
      const int v = c - 'A' + 10;
      digits.push_back(static_cast<char>('0' + v / 10));
      digits.push_back(static_cast<char>('0' + v % 10));
    } else {
      return false;
    }
  }
  std::uint64_t remainder = 0;
  for (std::size_t at = 0; at < digits.size(); at += 9) {
    const std::string_view chunk = std::string_view(digits).substr(at, 9);
    std::uint64_t scale = 1, value = 0;
    for (char c : chunk) {
      scale *= 10;
      value = value * 10 + static_cast<std::uint64_t>(c - '0');
    }
    // The remainder stays below 97 and scale is at most 10^9, so remainder times scale plus a
    // chunk of up to nine digits fits in 64 bits; the last chunk may be shorter.
    remainder = (remainder * scale + value) % 97;
  }
  return remainder == 1;
}

}  // namespace quorvi::dlp
