#include "tessarin-dlp/scanner/scan.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <memory>

#include "common/files.h"
#include "common/logging.h"
#include "common/text.h"

namespace quorvi::dlp {
namespace {

constexpr std::string_view kPolicyTarget = "tessarin_dlp::policy";
constexpr std::size_t kInitialReadBuffer = 64 * 1024;

struct Alias {
  std::string_view entry;
  std::vector<std::string_view> detectors;
};

const std::vector<Alias>& aliases() {
  static const std::vector<Alias> table = [] {
    const std::vector<std::string_view> api_key{"GENERIC_API_KEY", "AWS_KEY", "GCP_KEY", "AZURE_KEY", "JWT"};
    std::vector<std::string_view> secret = api_key;
    secret.push_back("PRIVATE_KEY_BLOCK");
    return std::vector<Alias>{
        {"cb", {"CREDIT_CARD"}},
        {"credit_card", {"CREDIT_CARD"}},
        {"iban", {"IBAN"}},
        {"iban_fr", {"IBAN"}},
        {"nir", {"FRENCH_NIR"}},
        {"ssn_fr", {"FRENCH_NIR"}},
        {"email", {"EMAIL"}},
        {"phone", {"PHONE_FR"}},
        {"phone_fr", {"PHONE_FR"}},
        {"aws", {"AWS_KEY"}},
        {"aws_key", {"AWS_KEY"}},
        {"gcp", {"GCP_KEY"}},
        {"gcp_key", {"GCP_KEY"}},
        {"azure", {"AZURE_KEY"}},
        {"azure_key", {"AZURE_KEY"}},
        {"jwt", {"JWT"}},
        {"private_key", {"PRIVATE_KEY_BLOCK"}},
        {"api_key", api_key},
        {"secret", secret},
    };
  }();
  return table;
}

std::vector<std::string_view> resolve_lowered(std::string_view lowered) {
  for (const Alias& alias : aliases()) {
    if (alias.entry == lowered) return alias.detectors;
  }
  return {};
}

// The id: nanoseconds since 1970 as signed decimal text, 0 when they do not fit in 64 bits.
std::string nanosecond_id(UtcTime t) {
  std::int64_t nanos = 0;
  if (__builtin_mul_overflow(t.seconds_since_epoch(), std::int64_t{1'000'000'000}, &nanos) ||
      __builtin_add_overflow(nanos, t.subsecond_nanos(), &nanos)) {
    return "0";
  }
  return std::to_string(nanos);
}

std::vector<Finding> findings_in(const DetectorTable& table, std::string_view text) {
  const auto counts = count_accepted_matches(table, text);
  std::vector<Finding> findings;
  for (std::size_t k = 0; k < table.size(); ++k) {
    if (counts[k] > 0) findings.push_back(Finding{std::string(table[k].name), counts[k], table[k].severity});
  }
  return findings;
}

// The capacity that leaves room after `bytes` of content for the growth of its lossy decoding
// (a sixteenth: far more than text that is mostly valid needs; memory that is never written
// costs nothing).
std::size_t with_decoding_room(std::size_t bytes) { return bytes + bytes / 16 + 64; }

// The buffer of the last scan, kept for the next one. Fresh memory is dear on a large file:
// each page faults in when it is first written, which on some machines costs as much as the
// whole scan, while a buffer used before costs nothing. One buffer is kept, whichever scan
// gave one back last, and only when no more than the read limit and its decoding room was
// written in it: text that grew past that room (mostly ill-formed) leaves nothing larger
// resident after its scan.
class SpareBuffer {
 public:
  static std::string take() {
    const std::unique_ptr<std::string> held(slot().exchange(nullptr));
    return held ? std::move(*held) : std::string();
  }
  static void give(std::string buffer) {
    if (buffer.size() > with_decoding_room(kMaxScanBytes)) return;
    buffer.clear();
    delete slot().exchange(new std::string(std::move(buffer)));
  }

 private:
  static std::atomic<std::string*>& slot() {
    static std::atomic<std::string*> held{nullptr};
    return held;
  }
};

}  // namespace

std::optional<std::string> read_scan_content(const std::filesystem::path& path, std::string buffer) {
  // The size is asked of the open descriptor, so that what is read is the file that was
  // measured. Non-blocking, so that a named pipe or a device without data fails its read
  // instead of holding the scan's thread; regular files read the same either way.
  const files::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!fd) return std::nullopt;
  struct stat meta {};
  if (::fstat(fd.get(), &meta) != 0) return std::nullopt;
  if (meta.st_size < 0 || static_cast<std::uint64_t>(meta.st_size) > kMaxScanBytes) return std::nullopt;
  // A regular file is read into one buffer of its size and a byte more, which tells whether it
  // grew since; other files (and files that report no size) start at 64 KiB. The buffer grows
  // only for what is still coming, and never past the limit. Its bytes are not cleared first:
  // on a large file that alone costs as much as the read.
  const auto size = static_cast<std::size_t>(meta.st_size);
  std::size_t capacity =
      S_ISREG(meta.st_mode) && size > 0 ? std::min<std::size_t>(size + 1, kMaxScanBytes) : kInitialReadBuffer;
  std::string content = std::move(buffer);
  content.clear();
  content.reserve(with_decoding_room(capacity));
  std::size_t used = 0;
  bool failed = false, at_end = false;
  for (;;) {
    content.resize_and_overwrite(capacity, [&](char* bytes, std::size_t room) {
      while (used < room) {
        const ssize_t n = ::read(fd.get(), bytes + used, room - used);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
          failed = true;
          break;
        }
        if (n == 0) {
          at_end = true;
          break;
        }
        used += static_cast<std::size_t>(n);
      }
      return used;
    });
    if (failed) return std::nullopt;
    if (at_end || used >= kMaxScanBytes) return content;
    capacity = std::min<std::size_t>(capacity * 2, kMaxScanBytes);
    content.reserve(with_decoding_room(capacity));
  }
}

std::vector<Finding> find_sensitive_data(const DetectorTable& table, std::string_view content) {
  if (text::is_valid_utf8(content)) return findings_in(table, content);
  // The decoded text goes into the kept buffer, as a scan's content does.
  std::string decoded = SpareBuffer::take();
  decoded.reserve(with_decoding_room(content.size()));
  text::utf8_lossy_into(content, decoded);
  std::vector<Finding> findings = findings_in(table, decoded);
  SpareBuffer::give(std::move(decoded));
  return findings;
}

std::vector<Finding> find_sensitive_data_decoding(const DetectorTable& table, std::string& content) {
  text::utf8_lossy_in_place(content);
  return findings_in(table, content);
}

DlpSeverity overall_severity(const std::vector<Finding>& findings) {
  DlpSeverity highest = DlpSeverity::kLow;
  for (const Finding& f : findings) highest = std::max(highest, f.severity);
  return highest;
}

std::vector<std::string_view> resolve_detector_name(std::string_view entry) {
  return resolve_lowered(text::unicode_lower(entry));
}

Action evaluate_policies(const Policies& policies, const std::set<std::string>& found_names,
                         std::string_view context) {
  Action action = policies.default_action;
  for (const Policy& policy : policies.policies) {
    bool applies = false;
    for (const std::string& entry : policy.detectors) {
      const std::string lowered = text::unicode_lower(entry);
      const std::vector<std::string_view> named = resolve_lowered(lowered);
      if (named.empty()) log::debug(kPolicyTarget, "unknown detector " + lowered);
      for (std::string_view name : named) applies = applies || found_names.contains(std::string(name));
    }
    if (!applies) continue;
    const auto rule = policy.contexts.find(std::string(context));
    if (rule == policy.contexts.end()) continue;
    if (action_strength(rule->second.action) > action_strength(action)) action = rule->second.action;
  }
  return action;
}

std::optional<DlpEvent> scan_file(const DlpScanJob& job, const DetectorTable& table, const Policies& policies,
                                  const Clock& clock) {
  std::vector<Finding> findings;
  if (std::optional<std::string> content = read_scan_content(job.path, SpareBuffer::take())) {
    findings = find_sensitive_data_decoding(table, *content);
    SpareBuffer::give(std::move(*content));
  }
  const DlpSeverity severity = overall_severity(findings);
  std::set<std::string> found_names;
  for (const Finding& f : findings) found_names.insert(f.entity);
  const Action action = evaluate_policies(policies, found_names, job.is_cloud ? "cloud" : "usb");
  const bool allowed = job.is_cloud && action == Action::kAllow;
  if (allowed && findings.empty()) return std::nullopt;

  DlpEvent event;
  event.id = nanosecond_id(clock.now_utc());
  event.timestamp = clock.now_utc();
  event.channel = job.is_cloud ? DlpChannel::kCloudSync : DlpChannel::kRemovableUsb;
  event.direction = DlpDirection::kOutbound;
  event.file_path = job.path;
  event.file_size = job.size;
  event.drive_label = job.drive_label;
  event.decision = allowed ? DlpDecision::kAllowed : DlpDecision::kPending;
  event.findings = std::move(findings);
  event.severity = severity;
  return event;
}

}  // namespace quorvi::dlp
