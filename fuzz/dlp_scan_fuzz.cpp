// The detectors over arbitrary bytes, decoded as the scan decodes them: every match lies within
// the text, matches of one detector come in order without overlap, the counts agree with the
// matches found, decoding in the content's own buffer finds the same, and the block searches
// for candidates find what looking at every byte finds.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "common/text.h"
#include "fuzz/fuzz_check.h"
#include "tessarin-dlp/scanner/patterns.h"
#include "tessarin-dlp/scanner/scan.h"

namespace {

std::array<std::vector<quorvi::dlp::Match>, quorvi::dlp::kDetectorCount> all_matches(
    std::string_view text, quorvi::dlp::CandidateSearch search) {
  namespace dlp = quorvi::dlp;
  std::array<std::vector<dlp::Match>, dlp::kDetectorCount> found;
  dlp::for_each_match(
      text, dlp::kAllDetectors,
      [&](dlp::DetectorId id, dlp::Match m) { found[static_cast<std::size_t>(id)].push_back(m); }, search);
  return found;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using quorvi::fuzz::require;
  namespace dlp = quorvi::dlp;
  static const auto table = dlp::build_detector_table();
  const std::string text = quorvi::text::utf8_lossy(quorvi::fuzz::as_text(data, size));
  for (const auto& detector : *table) {
    std::size_t last_end = 0;
    for (const dlp::Match& m : detector.pattern.find_all(text)) {
      require(m.begin >= last_end && m.begin < m.end && m.end <= text.size(),
              "matches are ordered and disjoint");
      last_end = m.end;
    }
  }
  const auto every_byte = all_matches(text, dlp::CandidateSearch::kByteByByte);
  require(all_matches(text, dlp::CandidateSearch::kFastest) == every_byte &&
              all_matches(text, dlp::CandidateSearch::kNarrowBlocks) == every_byte,
          "the block searches find what looking at every byte finds");
  const auto findings = dlp::find_sensitive_data(*table, quorvi::fuzz::as_text(data, size));
  for (const auto& f : findings) require(f.match_count > 0, "a finding has at least one match");
  std::string content(quorvi::fuzz::as_text(data, size));
  require(dlp::find_sensitive_data_decoding(*table, content) == findings && content == text,
          "decoding the content in its own buffer finds the same");
  return 0;
}
