#include "common/text.h"

#include <unicode/ucasemap.h>
#include <unicode/uchar.h>
#include <unicode/utypes.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include "common/byte_blocks.h"

namespace quorvi::text {
namespace {

constexpr char32_t kReplacement = 0xFFFD;
constexpr std::string_view kReplacementUtf8 = "\xEF\xBF\xBD";
constexpr std::size_t kReplacementBytes = kReplacementUtf8.size();

// The 25 code points with the Unicode White_Space property.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// Start of the code point that ends at `end` (exclusive) when it is valid UTF-8 white space,
// else nullopt.
std::optional<std::size_t> white_space_before(std::string_view s, std::size_t end) {
  // A code point takes at most four bytes; find its lead byte and decode forward.
  for (std::size_t len = 1; len <= 4 && len <= end; ++len) {
    const std::size_t start = end - len;
    const auto b = static_cast<unsigned char>(s[start]);
    if ((b & 0xC0) == 0x80) continue;  // continuation byte: look further back
    Utf8Decoded d = decode_utf8(s, start);
    if (d.code_point && d.length == len && is_white_space(*d.code_point)) return start;
    return std::nullopt;
  }
  return std::nullopt;
}

std::string ascii_map(std::string_view s, bool upper) {
  std::string out(s);
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

struct CaseMapCloser {
  void operator()(UCaseMap* map) const { ucasemap_close(map); }
};

using CaseMapFn = int32_t (*)(const UCaseMap*, char*, int32_t, const char*, int32_t, UErrorCode*);

// Case mapping with the root locale, so the result does not depend on the process locale.
std::string unicode_case(std::string_view s, CaseMapFn fn) {
  if (s.empty()) return {};
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<UCaseMap, CaseMapCloser> map(ucasemap_open("", 0, &status));
  if (U_FAILURE(status) || !map) return std::string(s);
  // Full case mapping may grow the text (up to three code points per one); start with room
  // for common growth and retry with the size ICU reports.
  std::string out(s.size() + s.size() / 2 + 16, '\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    status = U_ZERO_ERROR;
    const int32_t len = fn(map.get(), out.data(), static_cast<int32_t>(out.size()), s.data(),
                           static_cast<int32_t>(s.size()), &status);
    if (status == U_BUFFER_OVERFLOW_ERROR) {
      out.assign(static_cast<std::size_t>(len), '\0');
      continue;
    }
    if (U_FAILURE(status)) return std::string(s);
    out.resize(static_cast<std::size_t>(len));
    return out;
  }
  return std::string(s);
}

constexpr std::string_view kHexDigits = "0123456789abcdef";

// The character whose code is `byte`, written as a character literal between single quotes,
// with the usual escapes for quote, backslash and control or invisible characters.
std::string char_literal(unsigned char byte) {
  std::string out = "'";
  switch (byte) {
    case '\0':
      out += "\\0";
      break;
    case '\t':
      out += "\\t";
      break;
    case '\r':
      out += "\\r";
      break;
    case '\n':
      out += "\\n";
      break;
    case '\'':
      out += "\\'";
      break;
    case '\\':
      out += "\\\\";
      break;
    default:
      // C0 controls, DEL, C1 controls, no-break space and the soft hyphen are not printable.
      if (byte < 0x20 || (byte >= 0x7F && byte <= 0xA0) || byte == 0xAD) {
        out += "\\u{";
        if (byte >= 0x10) out.push_back(kHexDigits[byte >> 4]);
        out.push_back(kHexDigits[byte & 0x0F]);
        out += "}";
      } else {
        append_utf8(out, byte);
      }
  }
  out += "'";
  return out;
}

constexpr std::string_view kBase64Alphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int base64_value(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

std::span<const std::uint8_t> as_bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// The length of the well-formed multi-byte sequence at s[i] (s[i] >= 0x80), or 0 when it is
// ill-formed: the same answer as decode_utf8, without building the code point.
[[gnu::always_inline]] inline std::size_t well_formed_length(const unsigned char* s, std::size_t n,
                                                             std::size_t i) {
  const unsigned char b0 = s[i];
  auto continuation = [&](std::size_t k) { return i + k < n && (s[i + k] & 0xC0) == 0x80; };
  if (b0 >= 0xC2 && b0 <= 0xDF) return continuation(1) ? 2 : 0;
  if (i + 1 >= n) return 0;
  const unsigned char b1 = s[i + 1];
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    const unsigned char lo = b0 == 0xE0 ? 0xA0 : 0x80, hi = b0 == 0xED ? 0x9F : 0xBF;
    return b1 >= lo && b1 <= hi && continuation(2) ? 3 : 0;
  }
  if (b0 >= 0xF0 && b0 <= 0xF4) {
    const unsigned char lo = b0 == 0xF0 ? 0x90 : 0x80, hi = b0 == 0xF4 ? 0x8F : 0xBF;
    return b1 >= lo && b1 <= hi && continuation(2) && continuation(3) ? 4 : 0;
  }
  return 0;
}

// Where the first ill-formed sequence at or after `i` begins; `n` when there is none. ASCII is
// passed over a block at a time; other characters are checked where they stand.
template <std::size_t W>
[[gnu::always_inline]] inline std::size_t ill_formed_from(const unsigned char* s, std::size_t n,
                                                          std::size_t i) {
  const blocks::Block<W> zero = {};
  const blocks::Block<W> high = zero + 0x80;
  while (i < n) {
    if (i + W <= n) {
      blocks::Block<W> v;
      std::memcpy(&v, s + i, W);
      const std::uint32_t non_ascii = blocks::bits_of(v >= high);
      if (non_ascii == 0) {
        i += W;
        continue;
      }
      i += static_cast<std::size_t>(std::countr_zero(non_ascii));
    } else if (s[i] < 0x80) {
      ++i;
      continue;
    }
    // A run of multi-byte characters (other scripts) is checked without going back to blocks.
    do {
      const std::size_t length = well_formed_length(s, n, i);
      if (length == 0) return i;
      i += length;
    } while (i < n && s[i] >= 0x80);
  }
  return n;
}

#if defined(__x86_64__)
[[gnu::target("avx2,popcnt,bmi,bmi2")]] std::size_t ill_formed_from_wide(const unsigned char* s,
                                                                         std::size_t n, std::size_t i) {
  return ill_formed_from<32>(s, n, i);
}
#endif

std::size_t first_ill_formed(std::string_view bytes, std::size_t from) {
  const auto* s = reinterpret_cast<const unsigned char*>(bytes.data());
#if defined(__x86_64__)
  if (blocks::wide_blocks()) return ill_formed_from_wide(s, bytes.size(), from);
#endif
  return ill_formed_from<16>(s, bytes.size(), from);
}

}  // namespace

void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

Utf8Decoded decode_utf8(std::string_view s, std::size_t i) {
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char b0 = byte(i);
  if (b0 < 0x80) return {b0, 1};
  std::size_t need = 0;
  char32_t cp = 0;
  // Bounds of the second byte, narrower than 80..BF for the first bytes that would
  // otherwise allow overlong forms, surrogates or values above U+10FFFF.
  unsigned char lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    cp = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    cp = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return {std::nullopt, 1};
  }
  std::size_t k = 1;
  for (; k <= need; ++k) {
    if (i + k >= s.size()) return {std::nullopt, k};
    const unsigned char b = byte(i + k);
    const unsigned char l = k == 1 ? lo : 0x80;
    const unsigned char h = k == 1 ? hi : 0xBF;
    if (b < l || b > h) return {std::nullopt, k};
    cp = (cp << 6) | (b & 0x3F);
  }
  return {cp, need + 1};
}

int hex_digit_value(char ch) {
  const auto c = static_cast<unsigned char>(ch);
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

void append_json_quoted(std::string& out, std::string_view s, JsonEscaping escaping) {
  out += '"';
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80 && escaping.replace_invalid_utf8) {
      const Utf8Decoded step = decode_utf8(s, i);
      if (step.code_point) {
        out.append(s.substr(i, step.length));
      } else {
        append_utf8(out, kReplacement);
      }
      i += step.length;
      continue;
    }
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case 0x08:
        out += "\\b";
        break;
      case 0x09:
        out += "\\t";
        break;
      case 0x0A:
        out += "\\n";
        break;
      case 0x0C:
        out += "\\f";
        break;
      case 0x0D:
        out += "\\r";
        break;
      default:
        if (c < 0x20 || (c == 0x7F && escaping.escape_delete)) {
          out += "\\u00";
          out += kHexDigits[c >> 4];
          out += kHexDigits[c & 0x0F];
        } else {
          out += static_cast<char>(c);
        }
    }
    ++i;
  }
  out += '"';
}

bool is_valid_utf8(std::string_view bytes) { return first_ill_formed(bytes, 0) == bytes.size(); }

namespace {

// Appends the decoding of bytes[i..) to `out`, where an ill-formed subpart begins at i.
void append_lossy_from(std::string_view bytes, std::size_t i, std::string& out) {
  while (i < bytes.size()) {
    i += decode_utf8(bytes, i).length;
    append_utf8(out, kReplacement);
    const std::size_t next = first_ill_formed(bytes, i);
    out.append(bytes.substr(i, next - i));
    i = next;
  }
}

enum class DecodedDown { kAll, kNeedsRoom };

// Decodes b[r, end) forward into b[w, ...), with w <= r: well-formed bytes are copied down and
// each ill-formed subpart becomes U+FFFD. A replacement is longer than a subpart of one or two
// bytes, so the writing gains on the reading: the decoding stops at a subpart whose replacement
// would reach past the subpart's end (kNeedsRoom), with w and r at that subpart. Nothing at or
// after r is written, so what is left to decode is always as it was read.
template <std::size_t W>
[[gnu::always_inline]] inline DecodedDown decode_down(unsigned char* b, std::size_t& write, std::size_t& read,
                                                      std::size_t end) {
  // Local copies, which stores through `b` cannot alias.
  std::size_t w = write, r = read;
  const auto stop = [&](DecodedDown how) {
    write = w;
    read = r;
    return how;
  };
  const blocks::Block<W> zero = {};
  const blocks::Block<W> high = zero + 0x80;
  const std::string_view whole(reinterpret_cast<const char*>(b), end);
  while (r < end) {
    if (r + W <= end) {
      // ASCII a block at a time: a block is stored whole while the writing is a block behind
      // (its bytes after the first non-ASCII one are written over below), else its ASCII moved.
      blocks::Block<W> v;
      std::memcpy(&v, b + r, W);
      const std::uint32_t non_ascii = blocks::bits_of(v >= high);
      const std::size_t ascii = non_ascii == 0 ? W : static_cast<std::size_t>(std::countr_zero(non_ascii));
      if (r - w >= W) {
        std::memcpy(b + w, &v, W);
      } else if (w != r) {
        std::memmove(b + w, b + r, ascii);
      }
      r += ascii;
      w += ascii;
      if (non_ascii == 0) continue;
    } else if (b[r] < 0x80) {
      b[w++] = b[r++];
      continue;
    }
    // A run of other characters and ill-formed subparts, one at a time.
    do {
      // A byte of 0x80 or more before an ASCII byte (a letter of a one-byte character set) or
      // at the end is a subpart of its own, whatever it is.
      std::size_t subpart = 1;
      if (r + 1 < end && b[r + 1] >= 0x80) {
        const std::size_t length = well_formed_length(b, end, r);
        if (length != 0) {
          // Byte by byte upwards: with w <= r, each byte is read before it can be written over.
          for (std::size_t k = 0; k < length; ++k) b[w + k] = b[r + k];
          r += length;
          w += length;
          continue;
        }
        subpart = decode_utf8(whole, r).length;
      }
      if (r + subpart - w < kReplacementBytes) return stop(DecodedDown::kNeedsRoom);
      r += subpart;
      std::memcpy(b + w, kReplacementUtf8.data(), kReplacementBytes);
      w += kReplacementBytes;
    } while (r < end && b[r] >= 0x80);
  }
  return stop(DecodedDown::kAll);
}

#if defined(__x86_64__)
[[gnu::target("avx2,popcnt,bmi,bmi2")]] DecodedDown decode_down_wide(unsigned char* b, std::size_t& w,
                                                                     std::size_t& r, std::size_t end) {
  return decode_down<32>(b, w, r, end);
}
#endif

DecodedDown decode_down_any(unsigned char* b, std::size_t& w, std::size_t& r, std::size_t end) {
#if defined(__x86_64__)
  if (blocks::wide_blocks()) return decode_down_wide(b, w, r, end);
#endif
  return decode_down<16>(b, w, r, end);
}

}  // namespace

void utf8_lossy_into(std::string_view bytes, std::string& out) {
  out.clear();
  const std::size_t i = first_ill_formed(bytes, 0);
  if (i == bytes.size()) {
    out.append(bytes);
    return;
  }
  // Valid runs are copied whole; only the ill-formed subparts are decoded one by one. Room for
  // some growth is reserved up front (pages never written cost nothing).
  out.reserve(bytes.size() + bytes.size() / 32 + 16);
  out.append(bytes.substr(0, i));
  append_lossy_from(bytes, i, out);
}

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  utf8_lossy_into(bytes, out);
  return out;
}

void utf8_lossy_in_place(std::string& text) {
  const std::size_t n = text.size();
  const std::size_t first = first_ill_formed(text, 0);
  if (first == n) return;
  // A replacement takes three bytes, a maximal ill-formed subpart one to three: the text only
  // grows. The bytes from the first ill-formed one on move up into the room after the text,
  // and are decoded in one pass forward, back down from where they were: while the growth so
  // far is no more than that shift, the writing stays behind the reading. The shift starts at a
  // sixteenth of those bytes (the room a scan leaves); when the growth catches up with it, what
  // is left to decode moves up again by as much as the shift was, within the room (at most five
  // times, as the growth is at most twice the bytes). Each subpart is decoded once, each byte
  // moved a few times at most, and no list is kept. Text whose decoding outgrows the room goes
  // on in a larger buffer, which it keeps.
  const std::size_t room = text.capacity() - n;
  std::size_t write = first, read = first, end = n, shift = 0;
  bool outgrown = false;
  text.resize_and_overwrite(text.capacity(), [&](char* chars, std::size_t) {
    auto* bytes = reinterpret_cast<unsigned char*>(chars);
    for (std::size_t wanted = (n - first) / 16 + 64;; wanted = 2 * shift) {
      const std::size_t up = std::min(room, wanted) - shift;
      if (up != 0) {
        std::memmove(bytes + read + up, bytes + read, end - read);
        read += up;
        end += up;
        shift += up;
      }
      if (decode_down_any(bytes, write, read, end) == DecodedDown::kAll) return write;
      if (shift == room) {
        outgrown = true;
        return end;
      }
    }
  });
  if (!outgrown) return;
  std::string grown;
  const std::size_t rest = end - read;
  grown.reserve(write + rest + rest / 16 + 64);
  grown.append(text, 0, write);
  append_lossy_from(std::string_view(text).substr(read), 0, grown);
  text = std::move(grown);
}

std::string_view trim_start(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    Utf8Decoded d = decode_utf8(s, i);
    if (!d.code_point || !is_white_space(*d.code_point)) break;
    i += d.length;
  }
  return s.substr(i);
}

std::string_view trim_end(std::string_view s) {
  std::size_t end = s.size();
  while (end > 0) {
    auto start = white_space_before(s, end);
    if (!start) break;
    end = *start;
  }
  return s.substr(0, end);
}

std::string_view trim(std::string_view s) { return trim_end(trim_start(s)); }

std::string ascii_lower(std::string_view s) { return ascii_map(s, false); }
std::string ascii_upper(std::string_view s) { return ascii_map(s, true); }

bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

std::string unicode_lower(std::string_view s) { return unicode_case(s, &ucasemap_utf8ToLower); }
std::string unicode_upper(std::string_view s) { return unicode_case(s, &ucasemap_utf8ToUpper); }

bool is_alphanumeric(char32_t c) {
  const auto cp = static_cast<UChar32>(c);
  if (u_hasBinaryProperty(cp, UCHAR_ALPHABETIC)) return true;
  const std::int8_t type = u_charType(cp);
  return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

std::string hex_encode(std::span<const std::uint8_t> bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (std::uint8_t b : bytes) {
    out.push_back(kHexDigits[b >> 4]);
    out.push_back(kHexDigits[b & 0x0F]);
  }
  return out;
}

std::string hex_encode(std::string_view bytes) { return hex_encode(as_bytes(bytes)); }

Result<std::vector<std::uint8_t>> hex_decode(std::string_view hex) {
  if (hex.size() % 2 != 0) return fail("Odd number of digits");
  std::vector<std::uint8_t> out;
  out.reserve(hex.size() / 2);
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    const int hi = hex_digit_value(hex[i]);
    if (hi < 0) {
      return fail("Invalid character " + char_literal(static_cast<unsigned char>(hex[i])) + " at position " +
                  std::to_string(i));
    }
    const int lo = hex_digit_value(hex[i + 1]);
    if (lo < 0) {
      return fail("Invalid character " + char_literal(static_cast<unsigned char>(hex[i + 1])) +
                  " at position " + std::to_string(i + 1));
    }
    out.push_back(static_cast<std::uint8_t>((hi << 4) | lo));
  }
  return out;
}

std::string base64_encode(std::span<const std::uint8_t> bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t n =
        (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
    out.push_back(kBase64Alphabet[(n >> 18) & 0x3F]);
    out.push_back(kBase64Alphabet[(n >> 12) & 0x3F]);
    out.push_back(kBase64Alphabet[(n >> 6) & 0x3F]);
    out.push_back(kBase64Alphabet[n & 0x3F]);
  }
  const std::size_t rest = bytes.size() - i;
  if (rest == 1) {
    const std::uint32_t n = std::uint32_t{bytes[i]} << 16;
    out.push_back(kBase64Alphabet[(n >> 18) & 0x3F]);
    out.push_back(kBase64Alphabet[(n >> 12) & 0x3F]);
    out += "==";
  } else if (rest == 2) {
    const std::uint32_t n = (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8);
    out.push_back(kBase64Alphabet[(n >> 18) & 0x3F]);
    out.push_back(kBase64Alphabet[(n >> 12) & 0x3F]);
    out.push_back(kBase64Alphabet[(n >> 6) & 0x3F]);
    out.push_back('=');
  }
  return out;
}

std::string base64_encode(std::string_view bytes) { return base64_encode(as_bytes(bytes)); }

Result<std::vector<std::uint8_t>> base64_decode(std::string_view text) {
  if (text.size() % 4 != 0) return fail("Invalid input length.");
  std::vector<std::uint8_t> out;
  out.reserve(text.size() / 4 * 3);
  auto invalid = [](std::size_t offset, unsigned char c) {
    return fail("Invalid symbol " + std::to_string(c) + ", offset " + std::to_string(offset) + ".");
  };
  for (std::size_t q = 0; q < text.size(); q += 4) {
    const bool last = q + 4 == text.size();
    std::array<int, 4> v{};
    std::size_t padding = 0;
    for (std::size_t k = 0; k < 4; ++k) {
      const auto c = static_cast<unsigned char>(text[q + k]);
      if (c == '=') {
        // Padding only in the last quantum, in its last one or two places, and only
        // followed by more padding.
        if (!last || k < 2) return fail("Invalid padding");
        ++padding;
        v[k] = 0;
        continue;
      }
      if (padding > 0) return fail("Invalid padding");
      v[k] = base64_value(c);
      if (v[k] < 0) return invalid(q + k, c);
    }
    const std::uint32_t n = (static_cast<std::uint32_t>(v[0]) << 18) |
                            (static_cast<std::uint32_t>(v[1]) << 12) |
                            (static_cast<std::uint32_t>(v[2]) << 6) | static_cast<std::uint32_t>(v[3]);
    // Canonical form: the bits beyond the encoded bytes in the last symbol must be zero.
    const std::uint32_t unused_mask = padding == 2 ? 0xFFFFu : padding == 1 ? 0xFFu : 0u;
    if ((n & unused_mask) != 0) {
      const std::size_t pos = q + 3 - padding;
      return fail("Invalid last symbol " + std::to_string(static_cast<unsigned char>(text[pos])) +
                  ", offset " + std::to_string(pos) + ".");
    }
    out.push_back(static_cast<std::uint8_t>(n >> 16));
    if (padding < 2) out.push_back(static_cast<std::uint8_t>((n >> 8) & 0xFF));
    if (padding < 1) out.push_back(static_cast<std::uint8_t>(n & 0xFF));
  }
  return out;
}

std::string percent_encode(std::string_view s) {
  static constexpr std::string_view kUpperHex = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                            c == '-' || c == '.' || c == '_' || c == '~';
    if (unreserved) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(kUpperHex[c >> 4]);
      out.push_back(kUpperHex[c & 0x0F]);
    }
  }
  return out;
}

}  // namespace quorvi::text
