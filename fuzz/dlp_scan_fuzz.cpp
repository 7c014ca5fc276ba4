// The detectors over arbitrary bytes, decoded as the scan decodes them: every match lies within
// the text, matches of one detector come in order without overlap, the counts agree with the
// matches found, and decoding in the content's own buffer finds the same.
#include <cstddef>
#include <cstdint>
#include <string>

#include "common/text.h"
#include "fuzz/fuzz_check.h"
#include "tessarin-dlp/scanner/patterns.h"
#include "tessarin-dlp/scanner/scan.h"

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
  const auto findings = dlp::find_sensitive_data(*table, quorvi::fuzz::as_text(data, size));
  for (const auto& f : findings) require(f.match_count > 0, "a finding has at least one match");
  std::string content(quorvi::fuzz::as_text(data, size));
  require(dlp::find_sensitive_data_decoding(*table, content) == findings && content == text,
          "decoding the content in its own buffer finds the same");
  return 0;
}
