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
  // empty one. A record whose bytes are not a valid record is moved aside as
  // "quarantine.json.corrupt-<stamp>" (so the files it names stay findable) and logged, and
  // the store starts empty. A record that cannot be read at all (an I/O error, too many open
  // files) is left where it is and logged: the store then holds the empty record, reports
  // the failure through load_error(), and refuses every change, so the good record is never
  // written over. Never fails.
  static QuarantineStore open(const std::filesystem::path& store_dir,
                              std::shared_ptr<const Clock> clock = nullptr);

  // Logs a WARN naming each file of the quarantine folder of `store_dir` that no entry of
  // its record names (left behind by a crash, or put there by hand) and returns their
  // paths. Deletes nothing and creates nothing; a record that cannot be read is only logged.
  static std::vector<std::filesystem::path> report_unrecorded_files(const std::filesystem::path& store_dir);

  // Brings the record of `store_dir` in line with its files after a run that stopped part
  // way, at start-up: an active entry whose file lies in the quarantine folder is marked
  // "quarantined" (stopped between the move and the record); a "quarantined" entry whose file
  // is gone from the folder while its original path holds a regular file with the entry's
  // digest is marked "released" (a release stopped between the move back and the record),
  // and the file gets its mode back when it still has the store's. Each change is logged;
  // returns how many entries changed. A store without a record is neither made nor read.
  static std::size_t settle_interrupted_work(const std::filesystem::path& store_dir,
                                             std::shared_ptr<const Clock> clock = nullptr);

  QuarantineStore(QuarantineStore&& other) noexcept;
  QuarantineStore(const QuarantineStore&) = delete;
  QuarantineStore& operator=(const QuarantineStore&) = delete;
  QuarantineStore& operator=(QuarantineStore&&) = delete;
  ~QuarantineStore() = default;

  const std::filesystem::path& record_file() const { return record_file_; }
  const std::filesystem::path& quarantine_dir() const { return quarantine_dir_; }
  // Why the record could not be read at opening, when it could not.
  const std::optional<Error>& load_error() const { return load_error_; }

  // A copy of the record as it stands (no recount).
  QuarantineInfo snapshot() const;
  // The record as it stands, taken out of a store that is done with, without a copy.
  QuarantineInfo take_record() &&;

  // Writes the record to "quarantine.json" by a durable replace; failures are logged only.
  void persist() const;
  // The same, telling the caller whether the record was written.
  Status write_record() const;

  // Moves the regular file at `path` into the quarantine folder (mode 0400) and records it.
  // The file is reached without following a link that a user could have placed, opened
  // once, and that one file is checked, hashed, moved and given its mode. The entry is
  // written as "pending" before the move and as "quarantined" after it, so the record
  // names the file wherever a crash leaves it.
  //
  // A regular file at the path is always taken: a file quarantined from there before has its
  // own entry, and a pending entry of the path (its file not in the quarantine folder) is
  // tried again under its id. With nothing at the path, its first active entry is returned
  // as it is; with something there that cannot be moved, its pending entry. A pending entry
  // whose file lies in the quarantine folder (a run stopped between the move and the record)
  // is marked "quarantined" first. A path that is missing, not a regular file (a directory,
  // a symbolic link, a FIFO, a device), a file with more than one hard link (counted again
  // once it has moved, a copy across file systems included: it then goes back), or one that
  // cannot be moved, is recorded as "pending" and left where it is; `not_moved`, when
  // given, then receives why (it stays empty when the file was moved).
  // Errors: a path inside the quarantine store, a failing secure random source (no item id),
  // a record that could not be read at opening, a record that could not be written before
  // the move (nothing moved), one that could not be written after it (the file is moved
  // back first), and a file that gained a name while it moved and could not be moved back.
  Result<QuarantineEntry> quarantine_file(const std::string& path, const std::string& source,
                                          std::string* not_moved = nullptr);

  // Moves the item back to its original path and marks it "released". The original folder
  // is resolved once and reached from "/" without following a link on the way; missing
  // folders on that way are made one at a time; the mode goes back on the moved file itself.
  // Errors: "Item <id> not found", "Item already released", a quarantine path outside the
  // quarantine folder, a file standing at the original path again, a record that could not
  // be read at opening, or a failed move back; in each of these the entry stays as it was.
  Status release(std::string_view item_id);

  // Removes the entry (any status) and its file in the quarantine folder, if that is there;
  // a quarantine path outside the folder is left alone (and logged).
  // Errors: "Item <id> not found", a record that could not be read at opening.
  Status delete_item(std::string_view item_id);

 private:
  QuarantineStore(std::filesystem::path store_dir, QuarantineInfo info, std::shared_ptr<const Clock> clock,
                  std::optional<Error> load_error);

  // The error that refuses changes to a store whose record could not be read.
  Status check_loaded() const;

  std::filesystem::path record_file_;
  std::filesystem::path quarantine_dir_;
  std::shared_ptr<const Clock> clock_;
  std::optional<Error> load_error_;
  mutable std::mutex mutex_;
  QuarantineInfo info_;
};

// Renames `source` to `destination`, or, where the rename fails (another file system),
// copies a regular file with its owner and permission bits (set-user-id and set-group-id
// dropped when the owner cannot be given) and removes the source. Neither path's folders
// may hold a link that a user could have placed, and a link at `source` is not moved.
// True when the file is at the destination and no longer at the source; on failure nothing
// is left behind at the destination.
bool move_file_with_copy_fallback(const std::filesystem::path& source,
                                  const std::filesystem::path& destination);

// Gives the regular file at `path` (reached without following links) the permission bits
// `mode`; a failure is logged only.
void restore_file_mode(const std::filesystem::path& path, std::uint32_t mode);

}  // namespace quorvi::response
