// The quarantine store: the record "quarantine.json" of the files taken out of reach and
// the folder "quarantine" that holds them, both in a directory named by the caller. A store
// is opened for one piece of work and dropped; every change is written back at once.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/json.h"
#include "common/time.h"

namespace quorvi::response {

inline constexpr std::string_view kQuarantineFileName = "quarantine.json";
inline constexpr std::string_view kQuarantineFolderName = "quarantine";

// One quarantined (or pending, or released) item; fields in the order of its JSON keys.
struct QuarantineEntry {
  std::string id;
  std::string name;
  std::string item_type;
  std::string original_path;
  std::string quarantine_path;
  std::string quarantine_date;
  std::string source;
  std::string threat_level;
  std::string detection_reason;
  std::string detection_engine;
  std::optional<std::uint32_t> process_id;
  std::optional<std::string> file_hash;
  std::string status;
  std::optional<std::uint32_t> mode_origine;

  friend bool operator==(const QuarantineEntry&, const QuarantineEntry&) = default;
};

// The whole record: counters over the entries, and the entries in the order they were added.
struct QuarantineInfo {
  std::uint32_t total_items = 0;
  std::uint32_t files_quarantined = 0;
  std::uint32_t processes_quarantined = 0;
  std::uint32_t items_this_week = 0;
  std::vector<QuarantineEntry> items;

  // Recomputes the four counters from the entries: active entries are those whose status is
  // not exactly "released"; the week counts entries of any status dated at or after now
  // minus seven days (undated or unparsable dates never count).
  void recount(UtcTime now);

  friend bool operator==(const QuarantineInfo&, const QuarantineInfo&) = default;
};

// The record as a JSON value, keys in the order of the fields; `process_id` and `file_hash`
// are null when absent, `mode_origine` is left out. The heartbeat sends it compact.
Json quarantine_info_to_json(const QuarantineInfo& info);
// The same record as the text of "quarantine.json": pretty JSON (two spaces, no final newline).
std::string quarantine_info_json(const QuarantineInfo& info);
// Reads a record: the four counters and `items` are required, and in each entry the ten
// text fields and `status`; the optional fields may be absent or null; unknown keys are
// ignored.
Result<QuarantineInfo> parse_quarantine_info(std::string_view text);

class QuarantineStore {
 public:
  // Creates the quarantine folder (mode 0700) and loads the record. A missing record is the
  // empty one; an unreadable or unparsable one is moved aside as
  // "quarantine.json.corrupt-<stamp>" (so the files it names stay findable) and logged,
  // and the store starts empty. Never fails.
  static QuarantineStore open(const std::filesystem::path& store_dir,
                              std::shared_ptr<const Clock> clock = nullptr);

  QuarantineStore(QuarantineStore&& other) noexcept;
  QuarantineStore(const QuarantineStore&) = delete;
  QuarantineStore& operator=(const QuarantineStore&) = delete;
  QuarantineStore& operator=(QuarantineStore&&) = delete;
  ~QuarantineStore() = default;

  const std::filesystem::path& record_file() const { return record_file_; }
  const std::filesystem::path& quarantine_dir() const { return quarantine_dir_; }

  // A copy of the record as it stands (no recount).
  QuarantineInfo snapshot() const;

  // Writes the record to "quarantine.json" by a durable replace; failures are logged only.
  void persist() const;

  // Moves the regular file at `path` into the quarantine folder (mode 0400) and records it.
  // An active entry for the same path is returned as it is. A path that is missing, not a
  // regular file (a directory, a symbolic link) or cannot be moved is recorded as "pending"
  // and left where it is. A path inside the quarantine store is refused, and a failing
  // secure random source (no item id) is an error.
  Result<QuarantineEntry> quarantine_file(const std::string& path, const std::string& source);

  // Moves the item back to its original path and marks it "released". Errors:
  // "Item <id> not found", "Item already released", a quarantine path outside the quarantine
  // folder, a file standing at the original path again, or a failed move back; in each of
  // these the entry stays as it was.
  Status release(std::string_view item_id);

  // Removes the entry (any status) and its file in the quarantine folder, if that is there;
  // a quarantine path outside the folder is left alone (and logged).
  // Error: "Item <id> not found".
  Status delete_item(std::string_view item_id);

 private:
  QuarantineStore(std::filesystem::path store_dir, QuarantineInfo info, std::shared_ptr<const Clock> clock);

  std::filesystem::path record_file_;
  std::filesystem::path quarantine_dir_;
  std::shared_ptr<const Clock> clock_;
  mutable std::mutex mutex_;
  QuarantineInfo info_;
};

// Renames `source` to `destination`, or, where the rename fails (another file system),
// copies a regular file with its permission bits and removes the source. True when the file
// is at the destination and no longer at the source; on failure nothing is left behind at
// the destination.
bool move_file_with_copy_fallback(const std::filesystem::path& source,
                                  const std::filesystem::path& destination);

// Gives `path` the permission bits `mode`; a failure is logged only.
void restore_file_mode(const std::filesystem::path& path, std::uint32_t mode);

}  // namespace quorvi::response
