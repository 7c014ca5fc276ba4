// The DLP decision record: one event per inspected file, its detector hits, and the
// enumerations they use. The stored one-line JSON form and the events file operations live
// beside these types.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/awaitable.h"
#include "common/error.h"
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

// The names of the stored form ("removable_usb", "outbound", "pending", "low", ...).
std::string_view stored_name(DlpChannel value);
std::string_view stored_name(DlpDirection value);
std::string_view stored_name(DlpDecision value);
std::string_view stored_name(DlpSeverity value);
// The names written into log fields ("RemovableUsb", ..., "Low", ...).
std::string_view display_name(DlpChannel value);
std::string_view display_name(DlpSeverity value);

// The event's one-line JSON text, without a line feed: all thirteen keys in field order, no
// white space, absent optional values as null, date-times in UTC with "Z" and the fewest
// fraction digits (0, 3, 6 or 9) that hold them. Error: "path contains invalid UTF-8
// characters" when the file path is not UTF-8.
Result<std::string> event_json(const DlpEvent& event);

// One line of the events file read by the tolerant rules: the object form (keys in any
// order, unknown keys skipped, the four optional keys may be missing) or the array form of
// exactly thirteen values; enumerations also as a one-key object with a null value;
// date-times in RFC 3339 with "T", "t" or a space, blanks before the zone and the zone also
// written "UTC" in any case. nullopt for a line that breaks any rule.
std::optional<DlpEvent> parse_event_line(std::string_view line);

// What the expirer needs of an event: its time, channel and decision.
struct EventKey {
  UtcTime timestamp;
  DlpChannel channel = DlpChannel::kRemovableUsb;
  DlpDecision decision = DlpDecision::kPending;
};

// The key of a line that is exactly in the stored form, as event_json writes it (so that
// event_json(parse_event_line(line)) == line); nullopt for any other line, which may still
// be readable by parse_event_line. Reads the line once, without building the event, so
// that the expirer can pass over large files at close to the speed of reading them.
std::optional<EventKey> stored_event_key(std::string_view line);

// The key of a line that begins as the stored form does, read from that beginning alone;
// the rest of the line is not looked at. Of a line that parse_event_line reads, it gives the
// same key or nothing (keys cannot repeat in a readable line). Of a line that cannot be read
// it may give a key too: it answers only whether a pass may have something to change.
std::optional<EventKey> quick_event_key(std::string_view line);

// The events of a whole file's text: lines split at LF (a CR right before it dropped, a last
// line without LF counted), blank lines and unreadable lines skipped.
std::vector<DlpEvent> parse_events_text(std::string_view text);

// Whether a line holds only white space (such lines carry no event).
bool is_blank_line(std::string_view line);

// The temporary file of a rewrite: the events path with its extension replaced by
// "jsonl.tmp" ("dlp_events.jsonl" -> "dlp_events.jsonl.tmp"; a name without an extension,
// or whose only point is its first character, gets ".jsonl.tmp" appended).
std::filesystem::path events_temp_path(const std::filesystem::path& events_path);

// The events file as the daemon last left it: which file it is, its size and the time of its
// last change (status change time, to the nanosecond the file system keeps). Any write to the
// file moves the change time on, an edit in place at the same size too.
struct EventFileStamp {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::uint64_t size = 0;
  std::int64_t changed_seconds = 0;
  std::int64_t changed_nanoseconds = 0;

  static EventFileStamp of(const struct stat& meta);
  friend bool operator==(const EventFileStamp&, const EventFileStamp&) = default;
};

// The file operations, blocking. The daemon's tasks run them on the blocking pool.
//
// Appends the event's line, creating the parent directories (errors ignored) and the file
// (mode 0666 less the umask). With `known` (the file as the daemon last left it): when the
// file is still exactly so before the append and grew by this line alone, `known` becomes the
// file as this append left it; otherwise (someone else changed it, or the write failed) it is
// cleared.
Status append_event_line(const std::filesystem::path& events_path, const DlpEvent& event,
                         std::optional<EventFileStamp>* known = nullptr);
// Every event of the file; none when the file is missing, unreadable or not UTF-8. Blank
// lines and lines that cannot be read are skipped.
std::vector<DlpEvent> read_event_file(const std::filesystem::path& events_path);
// Replaces the file with the events, one line each, through the temporary file of
// events_temp_path, flushed to the disk and renamed over the file.
Status rewrite_event_file(const std::filesystem::path& events_path, const std::vector<DlpEvent>& events);

}  // namespace quorvi::dlp
