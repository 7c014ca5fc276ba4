// The RFC 3339 parser: an accepted date-time is written in both suffix forms and each text
// reads back to the same instant.
#include <cstddef>
#include <cstdint>

#include "common/time.h"
#include "fuzz/fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using quorvi::fuzz::require;
  quorvi::Result<quorvi::UtcTime> parsed = quorvi::parse_rfc3339(quorvi::fuzz::as_text(data, size));
  if (!parsed) return 0;
  for (const quorvi::Rfc3339Suffix suffix : {quorvi::Rfc3339Suffix::Z, quorvi::Rfc3339Suffix::PlusZero}) {
    const std::string written = quorvi::format_rfc3339(*parsed, suffix);
    quorvi::Result<quorvi::UtcTime> again = quorvi::parse_rfc3339(written);
    require(again && *again == *parsed, "a written date-time reads back to the same instant");
  }
  return 0;
}
