/*
 * Keeps the agent's record of operating-system updates and runs the installs that change it.
 * PatchManager::open loads "patches.json" into info_. scan rebuilds the entries from
 * softwareupdate's history and listing through parse_history, parse_available, installed_entry and
 * offered_entry. The deploy methods run softwareupdate and turn its text into a reply or a failure
 * with classify_softwareupdate_output, then update statuses and counters. Each changing method
 * edits info_ under mutex_, releases it, then calls persist, which takes mutex_ again to write the
 * record.
 */
#include "common/posture/patches.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <random>

#include "common/crypto.h"
#include "common/files.h"
#include "common/logging.h"
#include "common/posture/record_io.h"
#include "common/text.h"

namespace quorvi::posture {

namespace fs = std::filesystem;

// The key map for reading a PatchEntry: the six strings must be present, while kb_id and
// size_bytes may be missing.
constexpr auto json_record(json::Tag<PatchEntry>) {
  return json::record<PatchEntry>(
      "PatchEntry", json::required("id", &PatchEntry::id), json::required("name", &PatchEntry::name),
      json::required("patch_type", &PatchEntry::patch_type),
      json::required("severity", &PatchEntry::severity),
      json::required("release_date", &PatchEntry::release_date),
      json::required("status", &PatchEntry::status), json::defaulted("kb_id", &PatchEntry::kb_id),
      json::defaulted("size_bytes", &PatchEntry::size_bytes));
}

constexpr auto json_record(json::Tag<PatchInfo>) {
  return json::record<PatchInfo>("PatchInfo", json::required("total_endpoints", &PatchInfo::total_endpoints),
                                 json::required("patches_available", &PatchInfo::patches_available),
                                 json::required("patches_deployed", &PatchInfo::patches_deployed),
                                 json::defaulted("compliance_rate", &PatchInfo::compliance_rate),
                                 json::defaulted("last_scan", &PatchInfo::last_scan),
                                 json::required("patches", &PatchInfo::patches));
}

namespace {

bool awaits_installation(std::string_view status) {
  return status == kStatusPending || status == kStatusDownloaded;
}

// No entries counts as fully compliant; otherwise the percentage is not rounded, so 2 of 3 gives
// 66.66...
double compliance(std::size_t deployed, std::size_t total) {
  if (total == 0) return 100.0;
  return static_cast<double>(deployed) / static_cast<double>(total) * 100.0;
}

// Matching is case-sensitive and runs in this order, so a name holding both "Security" and
// "Update" is Security. A name with none of the three words is also Security.
std::string patch_type_of(std::string_view display_name) {
  if (display_name.find("Security") != std::string_view::npos) return "Security";
  if (display_name.find("Update") != std::string_view::npos) return "Update";
  if (display_name.find("Hotfix") != std::string_view::npos) return "Hotfix";
  return "Security";
}

// The pieces of a history row: split at runs of two or more spaces, trimmed, empty ones dropped.
std::vector<std::string_view> row_pieces(std::string_view line) {
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  while (start <= line.size()) {
    // A run of three spaces splits too, its extra space trimmed away: "Example   1.2" gives
    // "Example" at the first gap, then " 1.2" trimmed to "1.2". A gap that ends the line leaves
    // start at the line's end, giving an empty piece, which is dropped.
    std::size_t gap = line.find("  ", start);
    std::string_view piece =
        line.substr(start, gap == std::string_view::npos ? std::string_view::npos : gap - start);
    piece = text::trim(piece);
    if (!piece.empty()) pieces.push_back(piece);
    if (gap == std::string_view::npos) break;
    start = gap + 2;
  }
  return pieces;
}

// Splits at each ", " (the parts are not trimmed).
std::vector<std::string_view> comma_parts(std::string_view line) {
  std::vector<std::string_view> parts;
  for (;;) {
    // The last part is whatever follows the final ", ", so "a, b, " gives "a", "b" and an empty
    // part.
    std::size_t at = line.find(", ");
    parts.push_back(line.substr(0, at));
    if (at == std::string_view::npos) break;
    line.remove_prefix(at + 2);
  }
  return parts;
}

}  // namespace

// Counts from the statuses alone: entries installed, installed, failed and pending give 2
// deployed, 1 available and 50.0, because failed entries stay in the denominator. total_endpoints
// is set to 1 whatever it held.
void PatchInfo::recount() {
  total_endpoints = 1;
  std::uint32_t deployed = 0;
  std::uint32_t available = 0;
  for (const PatchEntry& e : patches) {
    if (e.status == kStatusInstalled) ++deployed;
    if (awaits_installation(e.status)) ++available;
  }
  patches_deployed = deployed;
  patches_available = available;
  compliance_rate = compliance(deployed, patches.size());
}

Json patch_info_json(const PatchInfo& info, AbsentLastScan absent) {
  Json entries = Json::array();
  for (const PatchEntry& e : info.patches) {
    Json entry = Json::object();
    entry["id"] = e.id;
    entry["name"] = e.name;
    entry["patch_type"] = e.patch_type;
    entry["severity"] = e.severity;
    entry["release_date"] = e.release_date;
    entry["status"] = e.status;
    entry["kb_id"] = optional_json(e.kb_id);
    entry["size_bytes"] = optional_json(e.size_bytes);
    entries.push_back(std::move(entry));
  }
  Json root = Json::object();
  root["total_endpoints"] = info.total_endpoints;
  root["patches_available"] = info.patches_available;
  root["patches_deployed"] = info.patches_deployed;
  root["compliance_rate"] = json::json_f64(info.compliance_rate);
  if (info.last_scan || absent == AbsentLastScan::Null) root["last_scan"] = optional_json(info.last_scan);
  root["patches"] = std::move(entries);
  return root;
}

Result<PatchInfo> parse_patch_info(std::string_view text) {
  // Leading whitespace is skipped before the check, so a file holding an array, a number or
  // nothing is refused with this message before the JSON reader sees it.
  if (!text::trim_start(text).starts_with('{')) return fail("the record is not a JSON object");
  return json::read_document<PatchInfo>(text);
}

// Nothing before the first "---" line counts, so the table's heading is ignored. After it, each
// non-blank line with at least two pieces is a row, the third piece being its date; any further
// pieces are dropped.
std::vector<HistoryRow> parse_history(std::string_view output) {
  std::vector<HistoryRow> rows;
  bool in_table = false;
  for (std::string_view raw : output_lines(output)) {
    std::string_view line = text::trim_end(raw);
    if (line.starts_with("---")) {
      in_table = true;
      continue;
    }
    if (!in_table || line.empty()) continue;
    std::vector<std::string_view> pieces = row_pieces(line);
    if (pieces.size() < 2) continue;
    rows.push_back({std::string(pieces[0]), std::string(pieces[1]),
                    pieces.size() > 2 ? std::string(pieces[2]) : std::string()});
  }
  return rows;
}

// The leading digits are read first; the rest, trimmed and lower-cased, must be a known unit, and
// no unit means KiB. "1468724KiB" gives 1468724 × 1024 = 1,503,973,376 bytes, while "12.5MB" fails
// because ".5mb" is no unit. from_chars refuses a number beyond 64 bits, and the product is
// overflow-checked.
std::optional<std::uint64_t> parse_size_bytes(std::string_view size_text) {
  std::string_view s = text::trim(size_text);
  std::size_t digits = 0;
  while (digits < s.size() && s[digits] >= '0' && s[digits] <= '9') ++digits;
  if (digits == 0) return std::nullopt;
  std::uint64_t number = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + digits, number);
  if (ec != std::errc() || ptr != s.data() + digits) return std::nullopt;
  const std::string unit = text::ascii_lower(text::trim(s.substr(digits)));
  std::uint64_t kib_per_unit = 0;
  if (unit.empty() || unit == "k" || unit == "kb" || unit == "kib") {
    kib_per_unit = 1;
  } else if (unit == "m" || unit == "mb" || unit == "mib") {
    kib_per_unit = 1024;
  } else if (unit == "g" || unit == "gb" || unit == "gib") {
    kib_per_unit = 1024 * 1024;
  } else {
    return std::nullopt;
  }
  std::uint64_t bytes = 0;
  if (__builtin_mul_overflow(number, kib_per_unit * 1024, &bytes)) return std::nullopt;
  return bytes;
}

// A "* Label:" line is held until the next "Title:" line and taken there with std::exchange, so
// each label goes to at most one update, and a title line with no label before it gets none. Lines
// of any other shape are skipped.
std::vector<OfferedUpdate> parse_available(std::string_view output) {
  std::vector<OfferedUpdate> updates;
  std::optional<std::string> label;
  for (std::string_view raw : output_lines(output)) {
    std::string_view line = text::trim(raw);
    if (line.starts_with("* Label:")) {
      label = std::string(text::trim(line.substr(8)));
      continue;
    }
    if (!line.starts_with("Title:")) continue;
    OfferedUpdate update;
    update.label = std::exchange(label, std::nullopt);
    for (std::string_view part : comma_parts(line)) {
      if (part.starts_with("Title: ")) {
        update.title = std::string(part.substr(7));
      } else if (part.starts_with("Size: ")) {
        update.size_bytes = parse_size_bytes(part.substr(6));
      } else if (part.starts_with("Recommended: ")) {
        // A part of exactly 16 characters is "Recommended: " plus three, so only "yes" in any
        // case, with nothing after it, marks the update recommended.
        update.recommended = part.size() == 16 && text::ascii_iequals(part.substr(13), "yes");
      }
    }
    updates.push_back(std::move(update));
  }
  return updates;
}

// The id and kb_id join display name and version with a space: "Example Update" with "1.2" gives
// "Example Update 1.2", named "Example Update 1.2 - Example Update" and typed Update. The release
// date is the row's date, empty when it had none.
PatchEntry installed_entry(const HistoryRow& row) {
  const std::string key = row.display_name + " " + row.version;
  return PatchEntry{key,
                    key + " - " + row.display_name,
                    patch_type_of(row.display_name),
                    "\u2014",
                    row.date,
                    std::string(kStatusInstalled),
                    key,
                    std::nullopt};
}

// An empty label counts as none, so the caller's fresh id is used; only a real label also becomes
// kb_id. Every offered entry is typed Security and starts pending.
PatchEntry offered_entry(const OfferedUpdate& update, std::string fresh_id) {
  const bool labelled = update.label && !update.label->empty();
  PatchEntry e;
  e.id = labelled ? *update.label : std::move(fresh_id);
  e.name = update.title;
  e.patch_type = "Security";
  e.severity = update.recommended ? std::string(kSeverityImportant) : std::string("Optional");
  e.status = std::string(kStatusPending);
  if (labelled) e.kb_id = *update.label;
  e.size_bytes = update.size_bytes;
  return e;
}

// Searches the lower-cased output, and the order of the tests sets precedence. An unknown update
// or missing root rights win over everything, and "no updates" wins over a completion marker.
// Without "done with" or a "done." line the output is unrecognized. Restart words are checked only
// once completion is established.
Result<std::string> classify_softwareupdate_output(std::string_view output,
                                                   const std::optional<std::string>& label) {
  const std::string lower = text::unicode_lower(output);
  auto has = [&lower](std::string_view needle) { return lower.find(needle) != std::string::npos; };
  if (has("no such update")) {
    return fail(label ? "mise a jour \u00ab " + *label + " \u00bb inconnue de softwareupdate"
                      : std::string("mise a jour inconnue de softwareupdate"));
  }
  if (has("must be run as root") || has("owner or root")) return fail("softwareupdate exige les droits root");
  if (has("no updates are available") || has("no new software available")) {
    return std::string("aucune mise a jour a installer");
  }
  // The last test catches a "done." that ends the trimmed output with no newline before it, such
  // as an output of only "done.".
  if (!has("done with") && !has("\ndone.") && !text::trim_end(lower).ends_with("done.")) {
    std::string shown(text::trim(output));
    std::string joined;
    // Newlines become " | " so the whole output fits on one line of the error message.
    for (char c : shown) {
      if (c == '\n') {
        joined += " | ";
      } else {
        joined += c;
      }
    }
    return fail("resultat de softwareupdate non reconnu : " + joined);
  }
  if (has("restart") || has("redemarr")) {
    return label ? *label + " installee \u2014 redemarrage necessaire pour l'appliquer"
                 : std::string("mises a jour installees \u2014 redemarrage necessaire");
  }
  return label ? *label + " installee" : std::string("mises a jour installees");
}

// The exit status is not checked here. Spawn, wait, timeout and read errors fail, in that order,
// and any other run returns both streams for the classifier to judge.
Result<std::string> run_softwareupdate(const PostureTools& tools, std::string a, std::string b) {
  ProcessSpec job;
  job.program = tools.softwareupdate;
  job.args = {std::move(a), std::move(b)};
  job.capture_output = true;
  job.stdin_data = std::string();
  job.timeout = tools.install_limit;
  Result<ProcessOutcome> outcome = tools.runner->run(job);
  if (!outcome) return fail("lancement de softwareupdate impossible : " + outcome.error().what());
  if (outcome->wait_error)
    return fail("attente de softwareupdate impossible : " + outcome->wait_error->what());
  if (outcome->timed_out) {
    return fail("softwareupdate n'a pas rendu la main en " +
                std::to_string(kInstallTimeLimit.count() / 3600) + " h \u2014 interrompu");
  }
  if (outcome->read_error) return fail("lecture de la sortie impossible : " + outcome->read_error->what());
  return text::utf8_lossy(outcome->stdout_text) + "\n" + text::utf8_lossy(outcome->stderr_text);
}

// Falls back to std::random_device when the crypto source fails or returns a different number of
// bytes. The version nibble is then forced to 4 and the top two bits of byte 8 to 10, and the 32
// hex digits are split 8-4-4-4-12.
std::string random_uuid() {
  std::array<std::uint8_t, 16> b{};
  Result<std::vector<std::uint8_t>> random = crypto::random_bytes(b.size());
  if (random && random->size() == b.size()) {
    std::copy(random->begin(), random->end(), b.begin());
  } else {
    std::random_device device;
    for (auto& byte : b) byte = static_cast<std::uint8_t>(device());
  }
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);
  const std::string hex = text::hex_encode(std::span<const std::uint8_t>(b));
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
         hex.substr(20);
}

// An unreadable record is logged, and one that does not parse is dropped without a log; both leave
// the manager with the default PatchInfo.
PatchManager PatchManager::open(const fs::path& data_dir) {
  std::error_code ec;
  fs::create_directories(data_dir, ec);
  if (ec) {
    log::warn(kPatchesLogTarget, "Failed to create data directory",
              {{"error", Error::from_error_code(ec).what()}, {"path", data_dir.string()}});
  }
  PatchInfo info;
  if (std::optional<Result<std::string>> content = read_record_text(data_dir / kPatchesFileName); !content) {
    // No record yet: the empty record, silently.
  } else if (!*content) {
    log::warn(kPatchesLogTarget, "Failed to read patches.json, starting fresh",
              {{"error", content->error().chain()}});
  } else if (Result<PatchInfo> parsed = parse_patch_info(**content); parsed) {
    info = std::move(*parsed);
  }
  return PatchManager(data_dir, std::move(info));
}

// Only the directory and the record move; each manager keeps its own mutex, since std::mutex
// cannot be moved.
PatchManager::PatchManager(PatchManager&& other) noexcept
    : data_dir_(std::move(other.data_dir_)), info_(std::move(other.info_)) {}

PatchInfo PatchManager::snapshot() const {
  std::lock_guard lock(mutex_);
  return info_;
}

// The history's output is used only when the run succeeded, while the listing's output is parsed
// whatever its exit status. The counters come straight from the two lists rather than from
// recount, so 3 installed and 1 offered give 75.0.
Result<std::pair<std::size_t, std::size_t>> PatchManager::scan(const PostureTools& tools) {
  log::info(kPatchesLogTarget, "Starting patch scan");
  std::vector<HistoryRow> rows;
  Result<ProcessOutcome> history = run_listing(tools, tools.softwareupdate, {"--history", "--all"});
  if (!history) {
    log::warn(kPatchesLogTarget, "softwareupdate --history failed", {{"error", history.error().what()}});
  } else if (history->success()) {
    rows = parse_history(text::utf8_lossy(history->stdout_text));
  }
  std::vector<OfferedUpdate> offered;
  Result<ProcessOutcome> available = run_listing(tools, tools.softwareupdate, {"-l", "--no-scan"});
  if (!available) {
    log::warn(kPatchesLogTarget, "softwareupdate -l failed", {{"error", available.error().what()}});
  } else {
    offered = parse_available(text::utf8_lossy(available->stdout_text));
  }
  {
    std::lock_guard lock(mutex_);
    info_.patches.clear();
    for (const HistoryRow& row : rows) info_.patches.push_back(installed_entry(row));
    for (const OfferedUpdate& update : offered) info_.patches.push_back(offered_entry(update, random_uuid()));
    info_.total_endpoints = 1;
    info_.patches_deployed = static_cast<std::uint32_t>(rows.size());
    info_.patches_available = static_cast<std::uint32_t>(offered.size());
    info_.compliance_rate = compliance(rows.size(), rows.size() + offered.size());
    info_.last_scan = format_rfc3339(tools.now(), Rfc3339Suffix::PlusZero);
  }
  // persist locks mutex_ itself, so it must run only after the block above has released it;
  // std::mutex is not recursive.
  persist();
  log::info(kPatchesLogTarget, "Patch scan completed",
            {{"installed", std::to_string(rows.size())}, {"available", std::to_string(offered.size())}});
  return std::pair{rows.size(), offered.size()};
}

Result<std::string> PatchManager::deploy_patch(const PostureTools& tools, const std::string& patch_id) {
  log::info(kPatchesLogTarget, "Deploying patch", {{"patch_id", patch_id}});
  Result<std::string> outcome = [&]() -> Result<std::string> {
    if (text::trim(patch_id).empty()) return fail("identifiant de mise a jour vide");
    // An id starting with '-' would reach softwareupdate as an option, so it is refused before
    // anything runs.
    if (patch_id.starts_with('-')) {
      return fail("identifiant refuse : \u00ab " + patch_id +
                  " \u00bb serait pris pour une option de softwareupdate");
    }
    Result<std::string> output = run_softwareupdate(tools, "--install", patch_id);
    if (!output) return output;
    Result<std::string> classified = classify_softwareupdate_output(*output, patch_id);
    if (classified) {
      log::info(kPatchesLogTarget, "installation de correctif",
                {{"libelle", patch_id}, {"resultat", *classified}});
    } else {
      log::warn(kPatchesLogTarget, "installation de correctif en echec",
                {{"libelle", patch_id}, {"erreur", classified.error().what()}});
    }
    return classified;
  }();
  {
    // Even a refused id reaches this update: the first entry whose id matches becomes failed or
    // installed. An id that matches nothing changes no entry, but the counters are still
    // recomputed and the record rewritten.
    std::lock_guard lock(mutex_);
    for (PatchEntry& e : info_.patches) {
      if (e.id != patch_id) continue;
      e.status = std::string(outcome ? kStatusInstalled : kStatusFailed);
      break;
    }
    info_.recount();
  }
  persist();
  return outcome;
}

Result<std::string> PatchManager::deploy_all(const PostureTools& tools) {
  log::info(kPatchesLogTarget, "Deploying all pending patches");
  Result<std::string> outcome = run_softwareupdate(tools, "--install", "--recommended");
  if (outcome) {
    Result<std::string> classified = classify_softwareupdate_output(*outcome, std::nullopt);
    if (classified) {
      log::info(kPatchesLogTarget, "installation de tous les correctifs", {{"resultat", *classified}});
    } else {
      log::warn(kPatchesLogTarget, "installation de tous les correctifs en echec",
                {{"erreur", classified.error().what()}});
    }
    // The classifier's result replaces the raw text, so a spawn failure and unrecognized or
    // refused output both end as a failed outcome.
    outcome = std::move(classified);
  }
  {
    // A failure marks every entry that awaited installation. A success marks only the
    // recommended ones: "--recommended" installs nothing else, and the other offered
    // updates keep their status.
    std::lock_guard lock(mutex_);
    for (PatchEntry& e : info_.patches) {
      if (!awaits_installation(e.status)) continue;
      if (!outcome) {
        e.status = std::string(kStatusFailed);
      } else if (e.severity == kSeverityImportant) {
        e.status = std::string(kStatusInstalled);
      }
    }
    info_.recount();
  }
  persist();
  // What was really installed shows in the history: a fresh scan makes the figures true.
  if (outcome) {
    // A failed rescan is only logged; the install's outcome is returned unchanged.
    Result<std::pair<std::size_t, std::size_t>> rescanned = scan(tools);
    if (!rescanned) {
      log::warn(kPatchesLogTarget, "Rescan after install failed", {{"error", rescanned.error().what()}});
    }
  }
  return outcome;
}

// The whole write runs under mutex_, so no edit made under the same lock can come between
// rendering and writing. The directory is recreated in case it went missing, its error not
// checked; a write failure is logged below. last_scan is written as null when absent.
void PatchManager::persist() const {
  std::lock_guard lock(mutex_);
  const fs::path record = data_dir_ / kPatchesFileName;
  log::info(kPatchesLogTarget, "Persisting patches.json",
            {{"path", record.string()}, {"items", std::to_string(info_.patches.size())}});
  std::error_code ec;
  fs::create_directories(data_dir_, ec);
  Status written = files::replace_file(record, json::dump_pretty(patch_info_json(info_)));
  if (!written) {
    log::error(kPatchesLogTarget, "Failed to write patches.json",
               {{"error", written.error().chain()}, {"path", record.string()}});
  }
}

}  // namespace quorvi::posture
