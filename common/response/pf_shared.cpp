/*
 * Builds, finds and edits the hook lines that tie each feature's pf anchor into pf.conf, and
 * decides when pf may be turned off. hook_of gives the exact lines; has_hook, mentions_hook,
 * add_hook and remove_hook work on pf.conf text, and hook_anchor and unhook_anchor apply them
 * through hosts_file::edit_file. needs_pf asks pf.conf and the feature's own state whether it
 * still needs pf. release combines that over all features with record files beside the anchors to
 * leave pf on, turn it off, or turn it back on.
 */
#include "common/response/pf_shared.h"

#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <system_error>
#include <utility>

#include "common/files.h"
#include "common/response/blocklist.h"
#include "common/text.h"

namespace quorvi::pf {
namespace {

namespace fs = std::filesystem;

// needed_by_others and release loop over this list, so a Feature missing here has neither its need
// nor its record seen.
constexpr std::array<Feature, 3> kFeatures = {Feature::kBlocklist, Feature::kIsolation, Feature::kDohBlock};
constexpr std::string_view kIsolationStateFile = "isolation.etat";

using hosts_file::raw_lines;
using hosts_file::RawLine;

// Only white space around the line is ignored; any change inside it, such as a doubled space,
// makes it a different line.
bool is_line(std::string_view content, const std::string& wanted) { return text::trim(content) == wanted; }

// pf.conf as text; empty when it is missing, nullopt when it cannot be read as text (then it
// may hold any hook).
std::optional<std::string> pf_conf_text(const SystemLayout& layout) {
  auto text = files::read_file(layout.pf_conf);
  if (!text) {
    struct stat st {};
    // lstat tells a missing pf.conf (empty text, so no hook) from any other read failure, which
    // gives nullopt so that callers assume the hook may be present.
    if (::lstat(layout.pf_conf.c_str(), &st) != 0 && errno == ENOENT) return std::string();
    return std::nullopt;
  }
  if (!text::is_valid_utf8(*text)) return std::nullopt;
  return std::move(*text);
}

bool isolation_recorded(const SystemLayout& layout) {
  std::error_code ec;
  const auto status = fs::symlink_status(layout.state_dir / kIsolationStateFile, ec);
  // An error other than "not found" leaves the question open: the isolation may be in force.
  if (ec) return ec != std::errc::no_such_file_or_directory;
  return fs::exists(status);
}

bool blocklist_recorded(const SystemLayout& layout) {
  auto state = blocklist::read_blocklist_state(layout);
  // A state that cannot be read counts as recorded, so doubt keeps pf on.
  return !state || !state->ips.empty();
}

hosts_file::EditOptions pf_conf_options(bool missing_is_error) {
  hosts_file::EditOptions options;
  options.missing_is_error = missing_is_error;
  options.label = "";
  return options;
}

}  // namespace

std::string_view anchor_name(Feature feature) {
  switch (feature) {
    case Feature::kBlocklist:
      return kBlocklistAnchor;
    case Feature::kIsolation:
      return kIsolationAnchor;
    case Feature::kDohBlock:
      return kDohAnchor;
  }
  // Reached only for a value outside the enum, which gets an empty name.
  return {};
}

fs::path anchor_file(const SystemLayout& layout, Feature feature) {
  return layout.pf_anchors_dir / std::string(anchor_name(feature));
}

Hook hook_of(const SystemLayout& layout, Feature feature) {
  const std::string name(anchor_name(feature));
  Hook hook;
  hook.anchor_line = "anchor \"" + name + "\"";
  hook.load_line = "load anchor \"" + name + "\" from \"" + anchor_file(layout, feature).string() + "\"";
  switch (feature) {
    case Feature::kBlocklist:
      // remove_hook matches this comment exactly, so changing its text would leave the comment
      // lines of hooks written earlier behind in pf.conf.
      hook.comment = "# " + name + " - ajoute par Quorvi EDR, retire au deblocage";
      hook.blank_line_before = true;
      break;
    case Feature::kIsolation:
      hook.comment = "# " + name + " - ajoute par Quorvi EDR, retire a la levee d'isolation";
      hook.blank_line_before = true;
      break;
    case Feature::kDohBlock:
      // The DoH hook is opened by its fixed marker and has no empty line before it.
      hook.comment = std::string(kDohHookMarker);
      hook.blank_line_before = false;
      break;
  }
  return hook;
}

bool has_hook(std::string_view pf_conf, const Hook& hook) {
  bool anchor_line = false, load_line = false;
  for (const auto& line : raw_lines(pf_conf)) {
    // The two lines may stand anywhere and in any order; each flag only notes that its line was
    // seen.
    anchor_line = anchor_line || is_line(line.content, hook.anchor_line);
    load_line = load_line || is_line(line.content, hook.load_line);
  }
  return anchor_line && load_line;
}

bool mentions_hook(std::string_view pf_conf, const Hook& hook) {
  for (const auto& line : raw_lines(pf_conf)) {
    if (is_line(line.content, hook.anchor_line) || is_line(line.content, hook.load_line)) return true;
  }
  return false;
}

std::string add_hook(std::string_view pf_conf, const Hook& hook) {
  // A complete hook leaves the text byte for byte; otherwise stray hook lines go first, so the
  // appended block is the only copy.
  if (has_hook(pf_conf, hook)) return std::string(pf_conf);
  std::string out = remove_hook(pf_conf, hook);
  // Example: "pass all" with no final line feed and the blocklist hook gives "pass all\n", an
  // empty line, then the comment, anchor and load lines, each ending in "\n".
  if (!out.empty() && out.back() != '\n') out += '\n';
  if (hook.blank_line_before) out += '\n';
  out += hook.comment + "\n" + hook.anchor_line + "\n" + hook.load_line + "\n";
  return out;
}

std::string remove_hook(std::string_view pf_conf, const Hook& hook) {
  std::vector<std::string_view> kept;
  bool last_kept_blank = false;
  for (const auto& line : raw_lines(pf_conf)) {
    const bool comment = is_line(line.content, hook.comment);
    if (comment || is_line(line.content, hook.anchor_line) || is_line(line.content, hook.load_line)) {
      // The empty line that opened the block goes with its comment line.
      if (comment && hook.blank_line_before && last_kept_blank) kept.pop_back();
      last_kept_blank = false;
      continue;
    }
    kept.push_back(line.bytes);
    last_kept_blank = line.content.empty();
  }
  std::string out;
  out.reserve(pf_conf.size());
  for (const auto bytes : kept) out += bytes;
  return out;
}

Result<std::optional<hosts_file::Replaced>> hook_anchor(const SystemLayout& layout, Feature feature) {
  const Hook hook = hook_of(layout, feature);
  // true makes a missing pf.conf an error here, while unhook_anchor passes false and leaves it
  // missing.
  return hosts_file::edit_file(
      layout, layout.pf_conf,
      [&](const std::string& before) -> Result<std::optional<std::string>> { return add_hook(before, hook); },
      pf_conf_options(true));
}

Result<std::optional<hosts_file::Replaced>> unhook_anchor(const SystemLayout& layout, Feature feature) {
  const Hook hook = hook_of(layout, feature);
  return hosts_file::edit_file(
      layout, layout.pf_conf,
      [&](const std::string& before) -> Result<std::optional<std::string>> {
        return remove_hook(before, hook);
      },
      pf_conf_options(false));
}

Result<ProcessOutcome> run_program(ProcessRunner& runner, const fs::path& program,
                                   std::vector<std::string> args) {
  ProcessSpec job;
  job.program = program;
  job.args = std::move(args);
  job.capture_output = true;
  job.timeout = kProgramTimeLimit;
  return runner.run(job);
}

std::string failure_text(const ProcessOutcome& outcome) {
  if (outcome.timed_out) {
    return "no answer within " + std::to_string(kProgramTimeLimit.count()) + " s, stopped";
  }
  return text::utf8_lossy(outcome.stderr_text);
}

bool pf_is_enabled(const SystemLayout& layout, ProcessRunner& runner) {
  auto outcome = run_program(runner, layout.pfctl, {"-s", "info"});
  // A run that fails, or output without "Status: Enabled", reads as disabled.
  return outcome && text::utf8_lossy(outcome->stdout_text).find("Status: Enabled") != std::string::npos;
}

bool needs_pf(const SystemLayout& layout, Feature feature) {
  const std::optional<std::string> pf_conf = pf_conf_text(layout);
  // Unreadable pf.conf, or either line of the hook alone (a half-removed hook), counts as a need.
  if (!pf_conf || mentions_hook(*pf_conf, hook_of(layout, feature))) return true;
  switch (feature) {
    case Feature::kBlocklist:
      return blocklist_recorded(layout);
    case Feature::kIsolation:
      return isolation_recorded(layout);
    case Feature::kDohBlock:
      // The DoH block needs pf only through its hook.
      return false;
  }
  return true;
}

bool needed_by_others(const SystemLayout& layout, Feature self) {
  for (const Feature other : kFeatures) {
    if (other != self && needs_pf(layout, other)) return true;
  }
  return false;
}

fs::path record_path(const SystemLayout& layout, Feature feature) {
  fs::path marker = anchor_file(layout, feature);
  // The blocklist's record takes its own suffix; the others share one, each beside its own anchor
  // file.
  marker += feature == Feature::kBlocklist ? ".pf:active-par-nous-blocklist" : ".pf:active-par-nous";
  return marker;
}

bool has_record(const SystemLayout& layout, Feature feature) {
  std::error_code ec;
  // An error from symlink_status yields a status that does not exist, so it reads as no record.
  return fs::exists(fs::symlink_status(record_path(layout, feature), ec));
}

void record_turned_on(const SystemLayout& layout, Feature feature) {
  std::error_code ec;
  // The anchors folder is made first so the record can be written before any anchor file exists;
  // both failures are ignored.
  fs::create_directories(layout.pf_anchors_dir, ec);
  (void)files::replace_file(record_path(layout, feature), "1");
}

void release(const SystemLayout& layout, ProcessRunner& runner, Feature self, bool self_turned_on) {
  if (needed_by_others(layout, self)) {
    // The record stays behind so that the last feature to stop can turn pf off.
    if (self_turned_on && !has_record(layout, self)) record_turned_on(layout, self);
    return;
  }
  bool turned_on_by_us = self_turned_on;
  // Records left by features that stopped earlier also count, so whoever stops last acts on them.
  for (const Feature feature : kFeatures) turned_on_by_us = turned_on_by_us || has_record(layout, feature);
  // pf that was on before any feature touched it stays on.
  if (!turned_on_by_us) return;
  Result<ProcessOutcome> disabled = run_program(runner, layout.pfctl, {"-d"});
  // A pfctl stopped at its time limit may have left pf on: the records stay, and a later
  // release turns it off.
  if (disabled && disabled->timed_out) {
    if (self_turned_on && !has_record(layout, self)) record_turned_on(layout, self);
    return;
  }
  std::error_code ec;
  // Every feature's record goes, not only self's, since pf is now off for all of them.
  for (const Feature feature : kFeatures) fs::remove(record_path(layout, feature), ec);
  // A feature that hooked its anchor while pf was being turned off found pf on and kept no
  // record: pf goes back on, and the record stays with this feature for the last one to stop.
  if (needed_by_others(layout, self)) {
    auto enabled = run_program(runner, layout.pfctl, {"-e"});
    // The record is written only when "pfctl -e" ran and succeeded.
    if (enabled && enabled->success()) record_turned_on(layout, self);
  }
}

}  // namespace quorvi::pf
