// The content scan of one file leaving the host and the policy decision on what it holds.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/time.h"
#include "tessarin-dlp/events.h"
#include "tessarin-dlp/scanner/patterns.h"
#include "tessarin-dlp/scanner/policy.h"

namespace quorvi::dlp {

// The most bytes of a file that are scanned; a larger file is not read at all.
inline constexpr std::uint64_t kMaxScanBytes = 52'428'800;

// The file's bytes, at most kMaxScanBytes: none when its metadata cannot be read, it is larger
// than the limit, or it cannot be opened or read (bytes read before a failure are dropped). A
// file that grows while it is read is cut at the limit. The bytes go into `buffer`, whose
// memory is used again when it is large enough; room is left after them for their lossy
// decoding.
std::optional<std::string> read_scan_content(const std::filesystem::path& path, std::string buffer = {});

// One Finding per detector with at least one accepted match over the bytes (decoded as UTF-8
// with U+FFFD for each ill-formed subpart, into the buffer the scans keep), in table order.
std::vector<Finding> find_sensitive_data(const DetectorTable& table, std::string_view content);
// The same over `content`, which is decoded in its own buffer.
std::vector<Finding> find_sensitive_data_decoding(const DetectorTable& table, std::string& content);

// The highest severity among the findings; low when there are none.
DlpSeverity overall_severity(const std::vector<Finding>& findings);

// The detector names a policy's detector entry stands for, after lower-casing (aliases such as
// "cb" or "secret"); empty for an entry that names none.
std::vector<std::string_view> resolve_detector_name(std::string_view entry);

// The combined action for the found detector names in a context ("usb" or "cloud"): the
// default action, raised by each applying policy's rule when it is stronger.
Action evaluate_policies(const Policies& policies, const std::set<std::string>& found_names,
                         std::string_view context);

// The blocking scan of one job: the event to send, or none when a cloud file has no findings
// and the combined action is allow. `clock` is read twice: for the id, then the timestamp.
std::optional<DlpEvent> scan_file(const DlpScanJob& job, const DetectorTable& table, const Policies& policies,
                                  const Clock& clock);

}  // namespace quorvi::dlp
