// The agent's view of the host's operating-system updates: the installed ones from
// softwareupdate's history and the offered ones from its listing, kept as one record in
// "patches.json" in the data directory, and the installs that change their statuses.
//
// A PatchManager is opened by each caller for one piece of work and dropped afterwards.
#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.h"
#include "common/json.h"
#include "common/posture/tools.h"

namespace quorvi::posture {

inline constexpr std::string_view kPatchesFileName = "patches.json";
inline constexpr std::string_view kPatchesLogTarget = "patches";

inline constexpr std::string_view kStatusInstalled = "installed";
inline constexpr std::string_view kStatusPending = "pending";
inline constexpr std::string_view kStatusFailed = "failed";
inline constexpr std::string_view kStatusDownloaded = "downloaded";
// The severity of an offered update that softwareupdate marks recommended.
inline constexpr std::string_view kSeverityImportant = "Important";

// One update; fields in the order of its JSON keys.
struct PatchEntry {
  std::string id;
  std::string name;
  std::string patch_type;
  std::string severity;
  std::string release_date;
  std::string status;
  std::optional<std::string> kb_id;
  std::optional<std::uint64_t> size_bytes;

  friend bool operator==(const PatchEntry&, const PatchEntry&) = default;
};

// The whole record; the empty record (nothing loaded) is the default value.
struct PatchInfo {
  std::uint32_t total_endpoints = 0;
  std::uint32_t patches_available = 0;
  std::uint32_t patches_deployed = 0;
  double compliance_rate = 0.0;
  std::optional<std::string> last_scan;
  std::vector<PatchEntry> patches;

  // Recomputes the four figures from the entries: installed entries are deployed, "pending"
  // and "downloaded" ones available; 100.0 % compliance without entries.
  void recount();

  friend bool operator==(const PatchInfo&, const PatchInfo&) = default;
};

// The record's JSON; absent optional members are null in the file form, and `last_scan` is
// left out when absent in the heartbeat form.
enum class AbsentLastScan { Null, Omitted };
Json patch_info_json(const PatchInfo& info, AbsentLastScan absent = AbsentLastScan::Null);
// Reads "patches.json": the three counters and `patches` are required, `compliance_rate`
// reads as 0.0 and `last_scan` as absent when missing; keys given twice are refused.
Result<PatchInfo> parse_patch_info(std::string_view text);

// --- the listings, as pure functions -----------------------------------------------------

// One row of softwareupdate --history --all.
struct HistoryRow {
  std::string display_name;
  std::string version;
  std::string date;  // empty when the row has none
  friend bool operator==(const HistoryRow&, const HistoryRow&) = default;
};
// The rows of the table that follows the first line starting with "---".
std::vector<HistoryRow> parse_history(std::string_view output);

// One offered update of softwareupdate -l --no-scan.
struct OfferedUpdate {
  std::optional<std::string> label;  // absent, or empty when the label line had nothing
  std::string title;
  std::optional<std::uint64_t> size_bytes;
  bool recommended = false;
  friend bool operator==(const OfferedUpdate&, const OfferedUpdate&) = default;
};
std::vector<OfferedUpdate> parse_available(std::string_view output);

// Bytes of a size text such as "1468724KiB", "12MiB" or "500 KiB"; nullopt for anything
// unreadable ("12.5MB", an unknown unit, a number too large).
std::optional<std::uint64_t> parse_size_bytes(std::string_view text);

PatchEntry installed_entry(const HistoryRow& row);
// `fresh_id` is used as the id when the update has no label (a random UUID at each scan).
PatchEntry offered_entry(const OfferedUpdate& update, std::string fresh_id);

// The reply text of an install, or its failure message, from softwareupdate's output.
// `label` is the update's id for a single install, nullopt for the install of all updates.
Result<std::string> classify_softwareupdate_output(std::string_view output,
                                                   const std::optional<std::string>& label);

// Runs softwareupdate with two arguments under the install time limit; the output is
// standard output, "\n", standard error (each decoded lossily).
Result<std::string> run_softwareupdate(const PostureTools& tools, std::string a, std::string b);

// A new random (version 4) UUID, hyphenated, in lower case.
std::string random_uuid();

// --- the manager ---------------------------------------------------------------------------

class PatchManager {
 public:
  // Creates the directory when missing and loads "patches.json"; never fails.
  static PatchManager open(const std::filesystem::path& data_dir);

  PatchManager(PatchManager&& other) noexcept;

  PatchInfo snapshot() const;

  // Lists the installed and the offered updates, rebuilds the record and writes it; returns
  // (installed entries, offered entries). A listing that cannot run counts as empty.
  Result<std::pair<std::size_t, std::size_t>> scan(const PostureTools& tools);

  // Installs the update whose entry id is `patch_id` (exactly as received).
  Result<std::string> deploy_patch(const PostureTools& tools, const std::string& patch_id);
  // Installs every recommended update; only the entries that await installation and that
  // the scan found recommended change, and a successful install is followed by a rescan.
  Result<std::string> deploy_all(const PostureTools& tools);

  // Writes the record to "patches.json" by a durable replace; failures are logged only.
  void persist() const;

  const std::filesystem::path& data_dir() const { return data_dir_; }

 private:
  PatchManager(std::filesystem::path data_dir, PatchInfo info)
      : data_dir_(std::move(data_dir)), info_(std::move(info)) {}

  std::filesystem::path data_dir_;
  mutable std::mutex mutex_;
  PatchInfo info_;
};

}  // namespace quorvi::posture
