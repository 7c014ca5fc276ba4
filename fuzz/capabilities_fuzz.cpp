// The capability set reader: an accepted set is written as "capabilities.json" is, and that
// text reads back to the same set.
#include <cstddef>
#include <cstdint>

#include "common/capabilities/capabilities.h"
#include "fuzz/fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using quorvi::fuzz::require;
  quorvi::Result<quorvi::CapabilitySet> set = quorvi::parse_capability_set(quorvi::fuzz::as_text(data, size));
  if (!set) return 0;
  quorvi::Result<quorvi::CapabilitySet> again =
      quorvi::parse_capability_set(quorvi::write_capability_set(*set));
  require(again && *again == *set, "a written set reads back the same");
  return 0;
}
