// The classes of bytes the detectors' candidate search works from, one bit per byte for 64
// bytes at a time, found by vector table lookups (16 or 32 bytes at once).
//
// Each class is what the search needs to know of a byte on its own; how a byte relates to its
// neighbours (a digit after a letter, "==", "eyJ") is worked out from these bits by shifts of
// whole words. Classes the search uses to keep a candidate may hold a few bytes more than
// their name says (the matchers look again); classes it uses to set one aside are exact or
// hold fewer.
#pragma once

#include <cstddef>
#include <cstdint>

namespace quorvi::dlp::classes {

// Bit k of each member stands for byte k of a 64-byte word.
struct ByteClasses {
  std::uint64_t digit = 0;          // 0-9 (exact)
  std::uint64_t high = 0;           // a byte above 0x7F (exact)
  std::uint64_t space = 0;          // " " (exact)
  std::uint64_t dash_dot = 0;       // "-" "." (exact)
  std::uint64_t control = 0;        // the ASCII white space below " ": tab to carriage return (exact)
  std::uint64_t lower = 0;          // a-z (exact)
  std::uint64_t colon = 0;          // ":" (exact)
  std::uint64_t equals = 0;         // "=" (exact)
  std::uint64_t upper = 0;          // A-Z, and "@[\]^_"
  std::uint64_t key_end = 0;        // the last letter of a key word (y, n, r in either case), and b, i
  std::uint64_t anchor = 0;         // "@", and the first byte of a character that may be a digit
  std::uint64_t prefix_letter = 0;  // J K z B (of "eyJ", "AKIA", "AIza", "-----B"), and r, "{"
  std::uint64_t prefix_before = 0;  // y A I - (the bytes before those letters), and a few more
};

// Fills out[k] with the classes of the 64 bytes at p + 64 k, for k < words.
using Classifier = void (*)(const unsigned char* p, std::size_t words, ByteClasses* out);

// The classifier of the widest blocks the processor runs; with `narrow`, the 16-byte one. None
// where there is no vector code for the processor (the bytes are then looked at one by one).
Classifier classifier(bool narrow = false);

}  // namespace quorvi::dlp::classes
