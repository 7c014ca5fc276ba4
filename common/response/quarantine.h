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
// The release under way, in the store directory beside the record: one JSON object
// {"id": <item id>, "sha256": <digest of the file moved back>, "part": <the temporary name of
// its copy beside the original path>}, written (durably, mode 0600) before the file moves
// back and removed once the record says "released". Start-up marks an item "released" only on
// its word, and removes a copy the release left under "part" (an intent of an older run, without
// it, names the fixed name "." + the store name + ".part").
inline constexpr std::string_view kReleaseIntentFileName = "quarantine-release.json";

// How many bytes start-up may read in all to recognise the files of interrupted work.
inline constexpr std::uint64_t kSettleHashAllowance = std::uint64_t{2} << 30;

// What is left of the reading allowance of one start-up, shared by the stores it settles.
class SettleAllowance {
 public:
  explicit SettleAllowance(std::uint64_t bytes = kSettleHashAllowance) : left_(bytes) {}
  // Takes `bytes` from what is left; false (nothing taken) when that is not enough.
  bool take(std::uint64_t bytes) {
    if (bytes > left_) return false;
    left_ -= bytes;
    return true;
  }
  std::uint64_t left() const { return left_; }

 private:
  std::uint64_t left_;
};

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
  // way, at start-up. An active entry not marked "quarantined" whose file lies in the
  // quarantine folder is marked "quarantined" when that file is the one recorded (its digest
  // is the entry's), it has no other name, and its original path no longer holds it; a file
  // with other names goes back to its original path when nothing stands there, or stays
  // pending (never given the store's mode). Where the original still
  // stands, a copy in the folder (cut short, or whole but not yet put in place of the
  // original) is removed and the entry stays pending, to be tried again. An entry named by
  // the release intent (kReleaseIntentFileName) is marked "released" when its original path
  // holds the file that was moved back (the intent's digest); what is left of that move goes,
  // and the file gets its mode back when it still has the store's. Where the move back did
  // not land, the agent's copy it left beside the original path goes; while that folder
  // cannot be looked at, the intent stays for a later start. Nothing else is ever
  // marked "released". A record readable by others is made 0600. Files are read within `allowance` (a fresh
  // kSettleHashAllowance when none is given); an entry whose files do not fit is left as it is, with a WARN.
  // What cannot be proven is left as it is and logged; each change is logged. Returns how many entries
  // changed. A store without a record is neither made nor read.
  static std::size_t settle_interrupted_work(const std::filesystem::path& store_dir,
                                             std::shared_ptr<const Clock> clock = nullptr,
                                             SettleAllowance* allowance = nullptr);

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

  // Writes the record to "quarantine.json" by a durable replace, mode 0600 and root's whatever
  // it was before; failures are logged only.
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
  // is settled first as start-up settles it (settle_interrupted_work): marked "quarantined"
  // when the file recorded lies in the quarantine folder and no longer at the path, its copy
  // removed when the original still stands there. A path that is missing, not a regular file (a directory,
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
  // The release intent (kReleaseIntentFileName) is written before the file moves and removed
  // once the record is written; a record that cannot be written keeps it, so that start-up
  // settles the item as released. A copy back across file systems is written under a random
  // temporary name beside the original path, and the item leaves the quarantine folder only
  // once the original path is seen to hold that copy (the file the descriptor wrote).
  // Errors: "Item <id> not found", "Item already released", a quarantine path outside the
  // quarantine folder, a file standing at the original path again, a record that could not
  // be read at opening, an intent that could not be written (nothing moved) or a failed move
  // back (one whose temporary copy was replaced names it); in each of these the entry stays
  // as it was, and so does its file in the quarantine folder.
  Status release(std::string_view item_id);

  // Removes the entry (any status) and then its file in the quarantine folder, if that is
  // there; a quarantine path outside the folder is left alone (and logged). The record
  // without the entry is written before the file goes, so a stop in between leaves a file
  // that no entry names (named in the log at start-up), never an entry without its file.
  // Errors: "Item <id> not found", a record that could not be read at opening, a record
  // that could not be written (the entry and its file stay).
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
// dropped when the owner cannot be given) and removes the source. The copy is written and
// flushed under the temporary name "." + the destination's name + ".part" beside it and
// only then given the destination's name (never over a file standing there), so it appears
// there only whole; the source goes once that name is seen to hold the file written. Neither path's folders
// may hold a link that a user could have placed, and a link at `source` is not moved.
// True when the file is at the destination and no longer at the source; on failure nothing
// is left behind at the destination.
bool move_file_with_copy_fallback(const std::filesystem::path& source,
                                  const std::filesystem::path& destination);

// Gives the regular file at `path` (reached without following links) the permission bits
// `mode`; a failure is logged only.
void restore_file_mode(const std::filesystem::path& path, std::uint32_t mode);

namespace detail {
// A test seam: when set, called with the name of each step of a move, release or deletion
// as it is passed ("copy synced", "copy naming" (a rename, where no hard link can be made),
// "copy linked", "copy in place", "source removed", "release intent written", "release
// recorded", "delete recorded"). The programs set none.
using QuarantineStepHook = void (*)(std::string_view step);
void set_quarantine_step_hook(QuarantineStepHook hook);
// A test seam: when not 0, the hard link that names a copy fails with this error number, as
// on a file system without hard links (EPERM). The programs set none.
void set_copy_link_error(int err);
}  // namespace detail

}  // namespace quorvi::response
