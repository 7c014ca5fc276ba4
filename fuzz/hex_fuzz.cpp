// Hex decoding: accepted text is the lower- or upper-case encoding of what it decodes to,
// and any bytes encode to text that decodes back to them.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>

#include "common/text.h"
#include "fuzz/fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using quorvi::fuzz::require;
  namespace text = quorvi::text;
  const std::string_view input = quorvi::fuzz::as_text(data, size);

  quorvi::Result<std::vector<std::uint8_t>> decoded = text::hex_decode(input);
  if (decoded) {
    require(text::hex_encode(*decoded) == text::ascii_lower(input), "encode(decode(x)) is x in lower case");
  }

  quorvi::Result<std::vector<std::uint8_t>> round = text::hex_decode(text::hex_encode(input));
  require(round && std::ranges::equal(*round, std::span(data, size)), "decode(encode(b)) is b");
  return 0;
}
