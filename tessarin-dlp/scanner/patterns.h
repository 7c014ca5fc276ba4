// The eleven fixed detectors of sensitive data, their checksum validation, and the matcher
// that finds all their matches in one pass over a text.
//
// Each detector has the semantics of its regular expression (`source`) under a finite-automaton
// engine in Unicode mode: leftmost-first, greedy, non-overlapping matches per detector, "\d" any
// decimal digit, "\s" any white space, "\b" a Unicode word boundary, "(?i)" simple case folding.
// RE2's classes and word boundary are ASCII only, and one engine pass per detector is far
// slower than needed, so each detector is matched by a small exact matcher written for its
// pattern, run only where a vector test over blocks of bytes finds a candidate: a digit that
// can start a number, "@", ":", "=", a byte that can begin another script's digit, or the rare
// letter of a fixed prefix ("AKIA", "AIza", "eyJ", "-----BEGIN "). Every matcher looks at a
// bounded stretch per candidate, or remembers the runs it has measured, so matching takes time
// linear in the text.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include "tessarin-dlp/events.h"

namespace quorvi::dlp {

enum class DetectorId : std::uint8_t {
  kCreditCard,
  kIban,
  kFrenchNir,
  kEmail,
  kPhoneFr,
  kAwsKey,
  kGcpKey,
  kAzureKey,
  kJwt,
  kPrivateKeyBlock,
  kGenericApiKey,
};
inline constexpr std::size_t kDetectorCount = 11;

// A set of detectors, one bit per DetectorId.
using DetectorSet = std::uint16_t;
inline constexpr DetectorSet kAllDetectors = (1U << kDetectorCount) - 1;
constexpr DetectorSet detector_bit(DetectorId id) {
  return static_cast<DetectorSet>(1U << static_cast<unsigned>(id));
}

struct Match {
  std::size_t begin = 0;
  std::size_t end = 0;
  friend bool operator==(const Match&, const Match&) = default;
};

// The compiled form of one detector's pattern.
class DetectorPattern {
 public:
  constexpr DetectorPattern(DetectorId id, std::string_view source) : id_(id), source_(source) {}
  DetectorId id() const { return id_; }
  // The regular expression whose semantics the matcher has.
  std::string_view source() const { return source_; }
  // Every match over `text` (valid UTF-8), left to right, without overlap.
  std::vector<Match> find_all(std::string_view text) const;

 private:
  DetectorId id_;
  std::string_view source_;
};

struct DlpDetector {
  std::string_view name;
  DetectorPattern pattern;
  DlpSeverity severity;
};

using DetectorTable = std::vector<DlpDetector>;

// The eleven detectors in their fixed order (CREDIT_CARD ... GENERIC_API_KEY).
std::shared_ptr<const DetectorTable> build_detector_table();

// How for_each_match finds the bytes its matchers look at: by the widest blocks of bytes the
// processor runs, by 16-byte blocks, or byte by byte (what the block searches are tested
// against). All three find the same matches.
enum class CandidateSearch : std::uint8_t { kFastest, kNarrowBlocks, kByteByByte };

// Calls `on_match` for every match of every detector in `wanted` over `text`, which must be
// valid UTF-8. Matches of one detector come in increasing order; detectors are independent.
void for_each_match(std::string_view text, DetectorSet wanted,
                    const std::function<void(DetectorId, Match)>& on_match,
                    CandidateSearch search = CandidateSearch::kFastest);

// The Luhn check over the ASCII digits of a card candidate (13 to 19 of them).
bool luhn_valid(std::string_view candidate);
// Luhn for CREDIT_CARD, ISO 13616 for IBAN, every other detector accepts what it matched.
bool validate_match(std::string_view detector_name, std::string_view matched);

// The accepted (matched and validated) matches of each detector over `text` (valid UTF-8),
// indexed by DetectorId.
std::array<std::uint64_t, kDetectorCount> count_accepted_matches(const DetectorTable& table,
                                                                 std::string_view text);

}  // namespace quorvi::dlp
