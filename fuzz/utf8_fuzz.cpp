// UTF-8 checks and the text operations that rely on them: lossy decoding always gives valid
// UTF-8 and leaves valid text as it is; trimming and case mapping keep valid text valid.
#include <cstddef>
#include <cstdint>

#include "common/text.h"
#include "fuzz/fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using quorvi::fuzz::require;
  namespace text = quorvi::text;
  const std::string_view input = quorvi::fuzz::as_text(data, size);

  const bool valid = text::is_valid_utf8(input);
  const std::string lossy = text::utf8_lossy(input);
  require(text::is_valid_utf8(lossy), "lossy decoding gives valid UTF-8");
  require(valid == (lossy == input), "lossy decoding changes exactly the invalid texts");
  if (!valid) return 0;

  const std::string_view trimmed = text::trim(input);
  require(text::is_valid_utf8(trimmed) && text::trim(trimmed) == trimmed,
          "trimming gives valid UTF-8 and is idempotent");
  require(text::is_valid_utf8(text::unicode_lower(input)), "lower-casing keeps UTF-8 valid");
  require(text::is_valid_utf8(text::unicode_upper(input)), "upper-casing keeps UTF-8 valid");
  return 0;
}
