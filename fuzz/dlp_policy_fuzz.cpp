// The DLP policy file reader: any text loads or fails with a message, never crashes; a loaded
// record's policies all have a name field read (possibly empty) and its actions are valid.
#include <cstddef>
#include <cstdint>

#include "fuzz/fuzz_check.h"
#include "tessarin-dlp/scanner/policy.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using quorvi::fuzz::require;
  const auto loaded = quorvi::dlp::parse_policies(quorvi::fuzz::as_text(data, size));
  if (!loaded) {
    require(!loaded.error().what().empty(), "a failed load says why");
    return 0;
  }
  for (const auto& policy : loaded->policies) {
    for (const auto& [key, rule] : policy.contexts) {
      require(quorvi::dlp::action_strength(rule.action) <= 3, "actions are among the four");
    }
  }
  return 0;
}
