// A slow backtracking matcher for the eleven detector patterns, written straight from their
// definitions (leftmost-first, greedy, Unicode \d \s \b, simple case folding), for comparing
// with the real matchers on short texts only.
#pragma once

#include <string_view>
#include <vector>

#include "tessarin-dlp/scanner/patterns.h"

namespace quorvi::dlp::test {

// Every non-overlapping match, as byte offsets of `text` (valid UTF-8).
std::vector<Match> reference_find_all(DetectorId id, std::string_view text);

}  // namespace quorvi::dlp::test
