// UTF-8 checks and the text operations that rely on them: lossy decoding always gives valid
// UTF-8, leaves valid text as it is, and gives, in blocks, in place or into a buffer used
// before, exactly what decoding one step at a time gives; trimming and case mapping keep valid text valid.
#include <cstddef>
#include <cstdint>
#include <string>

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

  // The decoding step by step, as it is defined.
  std::string stepwise;
  bool stepwise_valid = true;
  for (std::size_t i = 0; i < input.size();) {
    const text::Utf8Decoded d = text::decode_utf8(input, i);
    if (d.code_point) {
      stepwise.append(input.substr(i, d.length));
    } else {
      text::append_utf8(stepwise, 0xFFFD);
      stepwise_valid = false;
    }
    i += d.length;
  }
  require(lossy == stepwise, "block-wise lossy decoding equals the step-by-step decoding");
  require(valid == stepwise_valid, "the block-wise check agrees with the step-by-step one");
  // No room after the text, a sixteenth (what a scan leaves), exactly the growth, or more.
  for (std::size_t room : {std::size_t{0}, size / 16, stepwise.size() - size, size / 2, 2 * size}) {
    std::string in_place;
    in_place.reserve(size + room);
    in_place.assign(input);
    text::utf8_lossy_in_place(in_place);
    require(in_place == stepwise, "decoding in place equals the step-by-step decoding");
  }
  std::string into(size % 7 == 0 ? 0 : 3 * size, 'z');
  text::utf8_lossy_into(input, into);
  require(into == stepwise, "decoding into a buffer used before equals the step-by-step decoding");
  if (!valid) return 0;

  const std::string_view trimmed = text::trim(input);
  require(text::is_valid_utf8(trimmed) && text::trim(trimmed) == trimmed,
          "trimming gives valid UTF-8 and is idempotent");
  require(text::is_valid_utf8(text::unicode_lower(input)), "lower-casing keeps UTF-8 valid");
  require(text::is_valid_utf8(text::unicode_upper(input)), "upper-casing keeps UTF-8 valid");
  return 0;
}
