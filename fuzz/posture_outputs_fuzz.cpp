// What the system's programs print and what the posture stores hold: the listing parsers of
// softwareupdate, the applications report of system_profiler, the stored patch, zero-trust
// and quarantine records. Stored records read back unchanged after writing.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.h"
#include "common/posture/inventory.h"
#include "common/posture/patches.h"
#include "common/posture/zero_trust.h"
#include "common/response/hosts_file.h"
#include "common/response/pf_shared.h"
#include "common/response/quarantine.h"
#include "fuzz/fuzz_check.h"

using quorvi::fuzz::require;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quorvi;
  const std::string_view text = fuzz::as_text(data, size);

  (void)posture::parse_history(text);
  (void)posture::parse_available(text);
  (void)posture::parse_size_bytes(text);
  (void)posture::classify_softwareupdate_output(text, std::nullopt);
  (void)posture::parse_applications(text);
  (void)posture::parse_zero_trust_info(text);

  if (Result<posture::PatchInfo> patches = posture::parse_patch_info(text)) {
    Result<posture::PatchInfo> again =
        posture::parse_patch_info(json::dump_pretty(posture::patch_info_json(*patches)));
    require(again.has_value() && *again == *patches, "a patch record reads back unchanged");
  }
  if (Result<response::QuarantineInfo> quarantine = response::parse_quarantine_info(text)) {
    Result<response::QuarantineInfo> again =
        response::parse_quarantine_info(response::quarantine_info_json(*quarantine));
    require(again.has_value() && *again == *quarantine, "a quarantine record reads back unchanged");
  }

  // The hosts file: its lines, rendered and read again, are the same lines.
  // (A line that itself ends in CR loses it, as a CR before a line feed always does.)
  const hosts_file::Lines lines = hosts_file::parse(text);
  bool cr_ended = false;
  for (const std::string& line : lines) cr_ended = cr_ended || line.ends_with('\r');
  if (!lines.empty() && !cr_ended) {
    require(hosts_file::parse(hosts_file::render(lines)) == lines,
            "rendered hosts lines read back unchanged");
  }

  // pf.conf: a hook added and removed again leaves every other byte as it was (a last line
  // without its line feed gets one).
  const SystemLayout layout = SystemLayout::rooted("/", std::nullopt);
  for (const pf::Feature feature :
       {pf::Feature::kBlocklist, pf::Feature::kIsolation, pf::Feature::kDohBlock}) {
    const pf::Hook hook = pf::hook_of(layout, feature);
    if (pf::remove_hook(text, hook) != text) continue;
    const std::string hooked = pf::add_hook(text, hook);
    require(pf::has_hook(hooked, hook), "an added hook is found");
    const std::string expected =
        text.empty() || text.ends_with('\n') ? std::string(text) : std::string(text) + "\n";
    require(pf::remove_hook(hooked, hook) == expected, "a removed hook leaves the other bytes");
  }
  return 0;
}
