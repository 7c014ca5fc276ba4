// pf as one resource shared by three features in two daemons: the heartbeat's IP blocklist
// and network isolation, and the DLP daemon's DNS-over-HTTPS block. Each loads its own anchor
// through hook lines in pf.conf.
//
// A feature needs pf while pf.conf holds its hook (for the blocklist also while its state
// lists addresses, for isolation while "isolation.etat" exists). A feature that finds pf off
// when it loads its anchor turns it on and records that it did. pf is turned off only on such
// a record, and only once no feature of either daemon needs it any more: a feature that stops
// while another still needs pf leaves its record behind, and the last one to stop acts on it.
//
// pf.conf is read and replaced under the system files lock, never while a program runs; every
// program runs with a time limit.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/platform/process_runner.h"
#include "common/platform/system_layout.h"
#include "common/response/hosts_file.h"

namespace quorvi::pf {

// The time limit of every run of pfctl, defaults, dscacheutil and killall: pf answers in well
// under a second, so a program still running after this is hung, and it is killed.
inline constexpr std::chrono::seconds kProgramTimeLimit{10};

// The features that load an anchor into pf.
enum class Feature { kBlocklist, kIsolation, kDohBlock };

inline constexpr std::string_view kBlocklistAnchor = "quorvi_blocklist";
inline constexpr std::string_view kIsolationAnchor = "quorvi_isolation";
inline constexpr std::string_view kDohAnchor = "quorvi-doh-block";
inline constexpr std::string_view kDohHookMarker = "# Quorvi DoH anchor";

std::string_view anchor_name(Feature feature);
// The anchor file in the layout's anchors directory.
std::filesystem::path anchor_file(const SystemLayout& layout, Feature feature);

// The lines a feature adds to pf.conf, recognised by their exact text (white space around a
// line aside): a comment line, `anchor "NAME"` and `load anchor "NAME" from "FILE"`.
struct Hook {
  std::string comment;
  std::string anchor_line;
  std::string load_line;
  // The block opens with an empty line, which goes with it.
  bool blank_line_before = false;
};
Hook hook_of(const SystemLayout& layout, Feature feature);

// Whether pf.conf holds both the anchor and the load line of the hook.
bool has_hook(std::string_view pf_conf, const Hook& hook);
// Whether pf.conf holds the anchor or the load line of the hook.
bool mentions_hook(std::string_view pf_conf, const Hook& hook);
// pf.conf with the hook at its end (a line feed first when the text does not end with one);
// the text as it is when it holds the hook already. Stray lines of the hook go first, so
// that the anchor is declared once.
std::string add_hook(std::string_view pf_conf, const Hook& hook);
// pf.conf without the hook's lines (and the empty line that opened the block); every other
// byte stays as it was.
std::string remove_hook(std::string_view pf_conf, const Hook& hook);

// Hooks or unhooks the feature's anchor in pf.conf under the system files lock. A missing
// pf.conf is an error for the hook ("read <path>") and left missing by the unhook. Returns the
// texts around the write, or nullopt when pf.conf already was as wanted.
Result<std::optional<hosts_file::Replaced>> hook_anchor(const SystemLayout& layout, Feature feature);
Result<std::optional<hosts_file::Replaced>> unhook_anchor(const SystemLayout& layout, Feature feature);

// Runs a program with its output captured, killed after kProgramTimeLimit.
Result<ProcessOutcome> run_program(ProcessRunner& runner, const std::filesystem::path& program,
                                   std::vector<std::string> args);
// What a failed run said: its standard error (invalid UTF-8 replaced), or that it was killed
// at its time limit.
std::string failure_text(const ProcessOutcome& outcome);

// Whether "pfctl -s info" reports pf enabled; false when it cannot be asked.
bool pf_is_enabled(const SystemLayout& layout, ProcessRunner& runner);

// Whether the feature needs pf now (see the top of this file); when in doubt (a state file
// that cannot be read), it does.
bool needs_pf(const SystemLayout& layout, Feature feature);
// Whether a feature other than `self` needs pf.
bool needed_by_others(const SystemLayout& layout, Feature self);

// The record that the feature turned pf on, a file beside its anchor file (isolation keeps
// its own in "isolation.etat" and writes this one only when it leaves it behind).
std::filesystem::path record_path(const SystemLayout& layout, Feature feature);
bool has_record(const SystemLayout& layout, Feature feature);
void record_turned_on(const SystemLayout& layout, Feature feature);

// `self` no longer needs pf (its hook is gone). When another feature still does, a record of
// `self` is kept for later; otherwise, when `self` or an earlier feature turned pf on, pf is
// turned off and every record goes. Should a feature hook its anchor meanwhile, pf is turned
// on again. A `pfctl -d` stopped at its time limit keeps the records for a later release.
// Best effort.
void release(const SystemLayout& layout, ProcessRunner& runner, Feature self, bool self_turned_on);

}  // namespace quorvi::pf
