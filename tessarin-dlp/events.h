// The DLP decision record: one event per inspected file, its detector hits, and the
// enumerations they use. The stored one-line JSON form and the events file operations live
// beside these types.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/time.h"

namespace quorvi::dlp {

// The way by which a file was leaving the host. Stored as one byte; the value is the position.
enum class DlpChannel : std::uint8_t {
  kRemovableUsb = 0,
  kCloudSync = 1,
  kNetworkShare = 2,
  kNetworkUpload = 3,
  kDnsLatencyProbe = 4,
  kClipboard = 5,
  kPrint = 6,
};

enum class DlpDirection : std::uint8_t {
  kOutbound = 0,
  kInbound = 1,
};

enum class DlpDecision : std::uint8_t {
  kPending = 0,
  kAllowed = 1,
  kDenied = 2,
  kExpired = 3,
};

// Ordered by value: low < medium < high < critical.
enum class DlpSeverity : std::uint8_t {
  kLow = 0,
  kMedium = 1,
  kHigh = 2,
  kCritical = 3,
};

// One detector's hits within one file.
struct Finding {
  std::string entity;  // the detector's name, such as "CREDIT_CARD"
  std::uint64_t match_count = 0;
  DlpSeverity severity = DlpSeverity::kLow;

  friend bool operator==(const Finding&, const Finding&) = default;
};

// One DLP decision. The fields are in the order of the keys of the stored form.
struct DlpEvent {
  std::string id;
  UtcTime timestamp;
  DlpChannel channel = DlpChannel::kRemovableUsb;
  DlpDirection direction = DlpDirection::kOutbound;
  std::filesystem::path file_path;
  std::uint64_t file_size = 0;
  std::optional<std::string> drive_label;
  std::optional<std::string> process;
  DlpDecision decision = DlpDecision::kPending;
  std::optional<std::string> decided_by;
  std::optional<UtcTime> decided_at;
  std::vector<Finding> findings;
  DlpSeverity severity = DlpSeverity::kLow;

  friend bool operator==(const DlpEvent&, const DlpEvent&) = default;
};

// A file to inspect, as a producer of scan jobs hands it to the scan dispatcher.
struct DlpScanJob {
  std::filesystem::path path;  // copied unchanged into the event's file_path
  std::optional<std::string> drive_label;
  std::uint64_t size = 0;  // the producer's figure, copied into the event's file_size
  bool is_cloud = false;   // false: removable media ("usb"); true: cloud-synchronised folder ("cloud")
};

}  // namespace quorvi::dlp
