#include "tessarin-dlp/network.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <set>
#include <system_error>
#include <utility>

#include "common/files.h"
#include "common/logging.h"
#include "common/text.h"

namespace quorvi::dlp {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kDaemonTarget = "tessarin_dlp";

constexpr std::string_view kIpv4Prefix = "127.0.0.1 ";
constexpr std::string_view kIpv6Prefix = "::1       ";

constexpr std::string_view kAnchorHeader = "# Quorvi DLP DoH block \u2014 generated, do not edit\n";
constexpr std::string_view kRuleLabel = "Quorvi-Block-DoH-";

struct DohProvider {
  std::string_view name;
  std::string_view addresses;  // comma-separated
};

constexpr std::array<DohProvider, kDohProviders> kDohResolvers = {{
    {"Cloudflare", "1.1.1.1,1.0.0.1,2606:4700:4700::1111,2606:4700:4700::1001"},
    {"Google", "8.8.8.8,8.8.4.4,2001:4860:4860::8888,2001:4860:4860::8844"},
    {"Quad9", "9.9.9.9,149.112.112.112,2620:fe::fe,2620:fe::9"},
    {"OpenDNS", "208.67.222.222,208.67.220.220"},
    {"AdGuard", "94.140.14.14,94.140.15.15"},
    {"NextDNS", "45.90.28.0,45.90.30.0"},
}};

void add_entries(hosts_file::Lines& body, const std::string& name, bool ipv6) {
  body.push_back(std::string(kIpv4Prefix) + name);
  if (ipv6) body.push_back(std::string(kIpv6Prefix) + name);
}

// Keeps the first version of the hosts file the daemon ever changes. Runs under the system
// files lock (inside the edit), with the text the edit read.
void back_up_hosts_once(const SystemLayout& layout, const std::string& current) {
  const fs::path backup = hosts_backup_path(layout);
  struct stat st {};
  if (::lstat(backup.c_str(), &st) == 0 || errno != ENOENT) return;
  (void)files::replace_file(backup, current);
}

using hosts_file::raw_lines;
using hosts_file::RawLine;

// A program call with its time limit; its output is captured when asked.
ProcessSpec program_call(const fs::path& program, std::vector<std::string> args, bool capture = false) {
  ProcessSpec job;
  job.program = program;
  job.args = std::move(args);
  job.capture_output = capture;
  job.timeout = pf::kProgramTimeLimit;
  return job;
}

hosts_file::EditOptions pf_conf_options() {
  hosts_file::EditOptions options;
  options.label = "";
  return options;
}

// What a program stopped at its time limit is reported with. The limit is not named: the
// clean-up gives its programs less than pf::kProgramTimeLimit.
constexpr std::string_view kNoAnswer = "no answer within its time limit, stopped";

// The command line of a call to `program` with `args`, for messages.
std::string command_text(const fs::path& program, const std::vector<std::string>& args) {
  std::string out = program.filename().string();
  for (const auto& arg : args) out += " " + arg;
  return out;
}

// Why check_and_load did not load pf.conf, or loaded it without an answer.
struct NotLoaded {
  std::optional<Error> refused;  // the check could not be started or did not pass
  // The pfctl call (the check or the load) stopped at its time limit.
  std::optional<std::string> stopped;
};

// Checks pf.conf with "pfctl -n -f" and loads it only when the check passes. No lock is held:
// pf.conf is replaced atomically, so pfctl reads a whole file. A load that exits with an error
// is not reported (the check passed); one stopped at its time limit is.
std::optional<NotLoaded> check_and_load(const NetworkHost& host) {
  const std::string conf = host.layout.pf_conf.string();
  const std::vector<std::string> check_args = {"-n", "-f", conf};
  Result<ProcessOutcome> checked = host.runner.run(program_call(host.layout.pfctl, check_args, true));
  if (!checked) return NotLoaded{std::move(checked.error()).context("check " + conf), std::nullopt};
  if (!checked->success()) {
    NotLoaded not_loaded{
        Error("pfctl rejected " + conf + ": " + std::string(text::trim(pf::failure_text(*checked)))),
        std::nullopt};
    if (checked->timed_out) not_loaded.stopped = command_text(host.layout.pfctl, check_args);
    return not_loaded;
  }
  const std::vector<std::string> load_args = {"-f", conf};
  Result<ProcessOutcome> loaded = host.runner.run(program_call(host.layout.pfctl, load_args));
  if (loaded && loaded->timed_out) return NotLoaded{std::nullopt, command_text(host.layout.pfctl, load_args)};
  return std::nullopt;
}

// check_and_load for the apply: an error only when the check refused pf.conf (or did not
// answer); the outcome of the load is not looked at.
Status check_and_load_pf_conf(const NetworkHost& host) {
  std::optional<NotLoaded> not_loaded = check_and_load(host);
  if (not_loaded && not_loaded->refused) return fail(std::move(*not_loaded->refused));
  return ok();
}

// Hooks the anchor into pf.conf, writing it only when the hook is not there yet. A missing
// pf.conf counts as empty.
Result<std::optional<hosts_file::Replaced>> hook_doh_anchor(const NetworkHost& host, const StopCheck& stop) {
  const pf::Hook hook = pf::hook_of(host.layout, pf::Feature::kDohBlock);
  hosts_file::EditOptions options = pf_conf_options();
  options.stop = stop;
  auto hooked = hosts_file::edit_file(
      host.layout, host.layout.pf_conf,
      [&](const std::string& before) -> Result<std::optional<std::string>> {
        return pf::add_hook(before, hook);
      },
      options);
  if (!hooked) return fail(std::move(hooked.error()).context("update " + host.layout.pf_conf.string()));
  return hooked;
}

// Takes back a hook that pfctl refused: pf.conf as it was when nobody changed it since, else
// without the hook's lines.
void unhook_refused(const NetworkHost& host, const hosts_file::Replaced& hooked) {
  const pf::Hook hook = pf::hook_of(host.layout, pf::Feature::kDohBlock);
  (void)hosts_file::undo_edit(
      host.layout, host.layout.pf_conf, hooked,
      [&](const std::string& now) -> Result<std::optional<std::string>> {
        return pf::remove_hook(now, hook);
      },
      pf_conf_options());
}

// Drops the hook from pf.conf. A missing pf.conf stays missing. `stop` ends the wait for the
// system files lock.
Status unhook_doh_anchor(const NetworkHost& host, const StopCheck& stop) {
  const pf::Hook hook = pf::hook_of(host.layout, pf::Feature::kDohBlock);
  hosts_file::EditOptions options = pf_conf_options();
  options.stop = stop;
  auto unhooked = hosts_file::edit_file(
      host.layout, host.layout.pf_conf,
      [&](const std::string& before) -> Result<std::optional<std::string>> {
        return pf::remove_hook(before, hook);
      },
      options);
  if (!unhooked) return propagate(unhooked);
  return ok();
}

// Loads pf.conf again once the hook is gone; best effort. A pfctl stopped at its time limit
// is returned: pf keeps the anchor's rules loaded until pf.conf is loaded again.
std::optional<Error> reload_unhooked_pf_conf(const NetworkHost& host) {
  std::error_code ec;
  if (!fs::exists(host.layout.pf_conf, ec)) return std::nullopt;
  std::optional<NotLoaded> not_loaded = check_and_load(host);
  if (!not_loaded) return std::nullopt;
  if (not_loaded->stopped) return Error(*not_loaded->stopped + ": " + std::string(kNoAnswer));
  log::warn(kDohTarget, "DoH block: pf.conf not reloaded", {{"error", not_loaded->refused->chain()}});
  return std::nullopt;
}

// Runs "defaults delete <file> DnsOverHttpsMode"; true when it was stopped at its time limit.
Result<bool> delete_doh_pref_stopped(const NetworkHost& host, std::string_view bundle) {
  const std::string file = browser_pref_path(host.layout, bundle).string();
  Result<ProcessOutcome> outcome =
      host.runner.run(program_call(host.layout.defaults, {"delete", file, std::string(kDohPrefKey)}));
  if (!outcome) return propagate(outcome);
  return outcome->timed_out;
}

std::string pref_not_deleted(const NetworkHost& host, std::string_view bundle) {
  return "defaults delete " + browser_pref_path(host.layout, bundle).string() + " " +
         std::string(kDohPrefKey) + ": " + std::string(kNoAnswer);
}

// Whether the browser's managed preference is "off" already.
bool browser_doh_pref_is_off(const NetworkHost& host, std::string_view bundle) {
  const std::string file = browser_pref_path(host.layout, bundle).string();
  Result<ProcessOutcome> outcome =
      host.runner.run(program_call(host.layout.defaults, {"read", file, std::string(kDohPrefKey)}, true));
  return outcome && outcome->success() && text::trim(text::utf8_lossy(outcome->stdout_text)) == "off";
}

// "stopping" once the daemon is stopping: the apply ends before its next step.
Status go_on_unless_stopped(const StopCheck& stop) {
  if (stop && stop()) return fail("stopping");
  return ok();
}

// Whether `listing` (pfctl's rules) holds a line that is not blank.
bool lists_rules(std::string_view listing) {
  for (const RawLine& line : raw_lines(listing)) {
    if (!text::trim(line.content).empty()) return true;
  }
  return false;
}

// Whether the main ruleset's listing names the anchor: `anchor "NAME"`, alone or followed by
// the rest of the rule ("anchor "NAME" all").
bool names_anchor(std::string_view listing) {
  const std::string rule = "anchor \"" + std::string(kDohAnchorName) + "\"";
  for (const RawLine& line : raw_lines(listing)) {
    const std::string_view trimmed = text::trim(line.content);
    if (trimmed == rule || (trimmed.starts_with(rule) && trimmed.size() > rule.size() &&
                            (trimmed[rule.size()] == ' ' || trimmed[rule.size()] == '\t'))) {
      return true;
    }
  }
  return false;
}

// Runs the clean-up's programs with what is left until its deadline as their time limit: at
// least kCleanupProgramMinimum, never more than their own limit. The DNS cache flush and
// pf::release run their programs through it too.
class CleanupRunner final : public ProcessRunner {
 public:
  CleanupRunner(ProcessRunner& runner, std::chrono::steady_clock::time_point deadline)
      : runner_(runner), deadline_(deadline) {}

  Result<ProcessOutcome> run(const ProcessSpec& job) override {
    ProcessSpec limited = job;
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - std::chrono::steady_clock::now());
    std::chrono::milliseconds limit = std::max(left, kCleanupProgramMinimum);
    if (job.timeout) limit = std::min(limit, *job.timeout);
    limited.timeout = limit;
    return runner_.run(limited);
  }

 private:
  ProcessRunner& runner_;
  std::chrono::steady_clock::time_point deadline_;
};

// Turns pf on when it is off, and records that the DNS-over-HTTPS block did.
Status enable_pf_for_doh(const NetworkHost& host) {
  if (pf::pf_is_enabled(host.layout, host.runner)) return ok();
  Result<ProcessOutcome> enabled = host.runner.run(program_call(host.layout.pfctl, {"-e"}, true));
  if (!enabled) return fail(std::move(enabled.error()).context("enable pf"));
  if (!enabled->success()) {
    // Another feature may have turned it on at the same moment.
    if (pf::pf_is_enabled(host.layout, host.runner)) return ok();
    return fail(Error("pfctl -e exit " + enabled->status_text() + ": " +
                      std::string(text::trim(pf::failure_text(*enabled))))
                    .context("enable pf"));
  }
  pf::record_turned_on(host.layout, pf::Feature::kDohBlock);
  return ok();
}

}  // namespace

// --- Hosts block ------------------------------------------------------------------------

bool is_blockable_name(std::string_view name) { return blocklist::has_host_name_labels(name); }

HostsBlock build_hosts_block(const std::vector<std::string>& domains, bool ipv6) {
  HostsBlock block;
  std::set<std::string> seen;
  for (const auto& entry : domains) {
    const std::string name = text::ascii_lower(text::trim(entry));
    if (name.empty() || !seen.insert(name).second) continue;
    if (!is_blockable_name(name)) {
      block.rejected.push_back(entry);
      continue;
    }
    if (name.find('.') != std::string::npos) add_entries(block.body, name, ipv6);
    add_entries(block.body, "www." + name, ipv6);
    ++block.names;
  }
  return block;
}

fs::path hosts_backup_path(const SystemLayout& layout) {
  fs::path backup = layout.hosts_file;
  backup += kHostsBackupSuffix;
  return backup;
}

Result<std::string> strip_hosts_block(std::string_view text) {
  std::vector<std::string_view> kept;
  std::optional<std::size_t> begin_line;    // 1-based line of the open block's begin marker
  std::optional<std::size_t> line_feed_of;  // kept line whose line feed came with a block
  std::size_t number = 0;
  for (const RawLine& line : raw_lines(text)) {
    ++number;
    const std::string_view trimmed = text::trim(line.content);
    if (trimmed == kHostsEndMarker) {
      begin_line.reset();
      continue;
    }
    if (trimmed == kHostsBeginMarker) {
      begin_line = number;
      // The separator that the block brought: the empty line written as a lone line feed
      // after a text that ended in one; the empty line written as CR LF after a last line
      // without a line feed, together with the line feed given to that line (taken back only
      // when the block is the file's end, see below). A block right after a line, as earlier
      // versions wrote it after a last line without a line feed, brought that line feed alone.
      if (!kept.empty() && kept.back() == "\n") {
        kept.pop_back();
        line_feed_of.reset();
      } else if (!kept.empty() && kept.back() == "\r\n") {
        kept.pop_back();
        line_feed_of.reset();
        if (!kept.empty()) line_feed_of = kept.size() - 1;
      } else if (!kept.empty()) {
        line_feed_of = kept.size() - 1;
      }
      continue;
    }
    if (begin_line) continue;
    kept.push_back(line.bytes);
  }
  if (begin_line) {
    return fail("marker \"" + std::string(kHostsBeginMarker) + "\" on line " + std::to_string(*begin_line) +
                " has no \"" + std::string(kHostsEndMarker) + "\" after it");
  }
  std::string out;
  out.reserve(text.size());
  for (const std::string_view bytes : kept) out += bytes;
  const bool block_was_last = line_feed_of && *line_feed_of + 1 == kept.size();
  // That last line may end in CR: the line feed added after it made it look like CR LF.
  if (block_was_last && out.ends_with('\n')) out.pop_back();
  return out;
}

Result<std::string> place_hosts_block(std::string_view text, const hosts_file::Lines& body) {
  Result<std::string> kept = strip_hosts_block(text);
  if (!kept) return kept;
  std::string out = std::move(*kept);
  // One empty line parts the block from the lines before it. After a last line without a
  // line feed, that line gets one and the empty line is written as CR LF (still an empty
  // line to every reader of the file), so that taking the block away can tell the two texts
  // apart and give the text back as it was.
  if (out.ends_with('\n')) {
    out += '\n';
  } else if (!out.empty()) {
    out += "\n\r\n";
  }
  out += std::string(kHostsBeginMarker) + "\n";
  for (const auto& line : body) out += line + "\n";
  out += std::string(kHostsEndMarker) + "\n";
  return out;
}

Result<std::size_t> apply_hosts_block(const NetworkHost& host, const std::vector<std::string>& domains,
                                      bool ipv6, const StopCheck& stop) {
  HostsBlock block = build_hosts_block(domains, ipv6);
  for (const auto& rejected : block.rejected) {
    log::warn(kHostsTarget, "hosts: skipping a blocked domain that is no valid host name",
              {{"domain", rejected}});
  }
  const SystemLayout& layout = host.layout;
  hosts_file::EditOptions options;
  options.missing_is_error = true;
  options.stop = stop;
  auto edited = hosts_file::edit_file(
      layout, layout.hosts_file,
      [&](const std::string& before) -> Result<std::optional<std::string>> {
        back_up_hosts_once(layout, before);
        Result<std::string> after = place_hosts_block(before, block.body);
        if (!after) return fail(std::move(after.error()));
        return std::optional<std::string>(std::move(*after));
      },
      options);
  if (!edited) return propagate(edited);
  log::info(kHostsTarget, "hosts: applied " + std::to_string(block.names) + " blocked domains");
  return block.names;
}

Status remove_hosts_block(const NetworkHost& host, const StopCheck& stop) {
  // A hosts file that cannot be read holds no block of ours that could be taken out.
  hosts_file::EditOptions options;
  options.unreadable_is_unchanged = true;
  options.stop = stop;
  auto edited = hosts_file::edit_file(
      host.layout, host.layout.hosts_file,
      [](const std::string& before) -> Result<std::optional<std::string>> {
        Result<std::string> after = strip_hosts_block(before);
        if (!after) return fail(std::move(after.error()));
        return std::optional<std::string>(std::move(*after));
      },
      options);
  if (!edited) return propagate(edited);
  if (*edited) log::info(kHostsTarget, "hosts: Quorvi block removed");
  return ok();
}

void flush_dns_cache(const NetworkHost& host) { blocklist::flush_resolver_cache(host); }

// --- DNS-over-HTTPS block ---------------------------------------------------------------

std::string doh_anchor_text() {
  std::string out(kAnchorHeader);
  for (const auto& provider : kDohResolvers) {
    std::string_view rest = provider.addresses;
    while (!rest.empty()) {
      const std::size_t comma = rest.find(',');
      const std::string_view address = rest.substr(0, comma);
      out += "block drop out proto tcp from any to ";
      out += address;
      out += " port 443  # ";
      out += kRuleLabel;
      out += provider.name;
      out += '\n';
      rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    }
  }
  return out;
}

fs::path doh_anchor_path(const SystemLayout& layout) {
  return layout.pf_anchors_dir / std::string(kDohAnchorName);
}

bool filter_pf_conf_hook(std::string_view line, const fs::path& anchor_file) {
  const pf::Hook hook = doh_hook(anchor_file);
  const std::string_view trimmed = text::trim(line);
  return trimmed != hook.comment && trimmed != hook.anchor_line && trimmed != hook.load_line;
}

pf::Hook doh_hook(const fs::path& anchor_file) {
  SystemLayout layout;
  layout.pf_anchors_dir = anchor_file.parent_path();
  return pf::hook_of(layout, pf::Feature::kDohBlock);
}

std::string add_pf_conf_hook(std::string_view pf_conf, const fs::path& anchor_file) {
  return pf::add_hook(pf_conf, doh_hook(anchor_file));
}

std::string remove_pf_conf_hook(std::string_view pf_conf, const fs::path& anchor_file) {
  return pf::remove_hook(pf_conf, doh_hook(anchor_file));
}

fs::path browser_pref_path(const SystemLayout& layout, std::string_view bundle) {
  return layout.managed_prefs_dir / (std::string(bundle) + ".plist");
}

Status set_browser_doh_pref(const NetworkHost& host, std::string_view bundle) {
  std::error_code ec;
  fs::create_directories(host.layout.managed_prefs_dir, ec);
  const std::string file = browser_pref_path(host.layout, bundle).string();
  Result<ProcessOutcome> outcome = host.runner.run(
      program_call(host.layout.defaults, {"write", file, std::string(kDohPrefKey), "-string", "off"}));
  if (!outcome) return propagate(outcome);
  if (!outcome->success()) {
    return fail("defaults write " + file + " " + std::string(kDohPrefKey) + " exit " +
                outcome->status_text());
  }
  return ok();
}

Status delete_browser_doh_pref(const NetworkHost& host, std::string_view bundle) {
  Result<bool> stopped = delete_doh_pref_stopped(host, bundle);
  if (!stopped) return propagate(stopped);
  if (*stopped) return fail(pref_not_deleted(host, bundle));
  return ok();
}

bool doh_anchor_loaded(const NetworkHost& host) {
  Result<ProcessOutcome> anchor = host.runner.run(
      program_call(host.layout.pfctl, {"-a", std::string(kDohAnchorName), "-s", "rules"}, true));
  if (!anchor || !anchor->success() || !lists_rules(anchor->stdout_text)) return false;
  Result<ProcessOutcome> main = host.runner.run(program_call(host.layout.pfctl, {"-s", "rules"}, true));
  return main && main->success() && names_anchor(main->stdout_text);
}

Status apply_doh_block(const NetworkHost& host, const StopCheck& stop) {
  // From what is in force to what is wanted, writing only what differs: the block is never
  // lifted on the way. A stop request ends it between steps.
  if (!browser_doh_pref_is_off(host, kChromeBundle)) {
    if (Status go_on = go_on_unless_stopped(stop); !go_on) return go_on;
    if (Status set = set_browser_doh_pref(host, kChromeBundle); !set) {
      return fail(std::move(set.error()).context("Chrome managed pref"));
    }
  }
  if (Status go_on = go_on_unless_stopped(stop); !go_on) return go_on;
  if (!browser_doh_pref_is_off(host, kEdgeBundle)) {
    if (Status go_on = go_on_unless_stopped(stop); !go_on) return go_on;
    if (Status set = set_browser_doh_pref(host, kEdgeBundle); !set) {
      return fail(std::move(set.error()).context("Edge managed pref"));
    }
  }
  if (Status go_on = go_on_unless_stopped(stop); !go_on) return go_on;
  std::error_code ec;
  fs::create_directories(host.layout.pf_anchors_dir, ec);
  const fs::path anchor = doh_anchor_path(host.layout);
  const std::string anchor_text = doh_anchor_text();
  const bool anchor_changed = files::read_utf8_file(anchor) != anchor_text;
  if (anchor_changed) {
    if (Status written = files::replace_file(anchor, anchor_text); !written) {
      return fail(std::move(written.error()).context("write " + anchor.string()));
    }
  }
  auto hooked = hook_doh_anchor(host, stop);
  if (!hooked) return propagate(hooked);
  if (Status go_on = go_on_unless_stopped(stop); !go_on) return go_on;
  // Unchanged files are loaded again when pf lost the anchor (a flush behind our back).
  if (anchor_changed || *hooked || !doh_anchor_loaded(host)) {
    if (Status go_on = go_on_unless_stopped(stop); !go_on) return go_on;
    if (Status loaded = check_and_load_pf_conf(host); !loaded) {
      if (*hooked) unhook_refused(host, **hooked);
      return loaded;
    }
  }
  if (Status go_on = go_on_unless_stopped(stop); !go_on) return go_on;
  if (Status enabled = enable_pf_for_doh(host); !enabled) return enabled;
  log::info(kDohTarget,
            "DoH block applied: browser policies + " + std::to_string(kDohProviders) + " firewall rules");
  return ok();
}

Status remove_doh_block(const NetworkHost& host, const StopCheck& stop) {
  // The hook goes first: while pf.conf loads the anchor file, that file stays, so pf.conf
  // always loads. A hook that cannot be taken out leaves the whole block in force.
  if (Status unhooked = unhook_doh_anchor(host, stop); !unhooked) {
    return fail(std::move(unhooked.error()).context("update " + host.layout.pf_conf.string()));
  }
  // From here on every step is taken: each part that a hung program leaves is named.
  std::vector<std::string> left;
  // A defaults that could not be started is passed over, as the key may be gone already; one
  // stopped at its limit may have left the preference.
  const auto delete_pref = [&](std::string_view bundle, std::string_view label) {
    Result<bool> stopped = delete_doh_pref_stopped(host, bundle);
    if (stopped && *stopped)
      left.push_back(std::string(label) + " managed pref: " + pref_not_deleted(host, bundle));
  };
  delete_pref(kChromeBundle, "Chrome");
  delete_pref(kEdgeBundle, "Edge");
  // With the hook gone, pf.conf no longer loads the anchor file.
  std::error_code ec;
  fs::remove(doh_anchor_path(host.layout), ec);
  if (std::optional<Error> not_loaded = reload_unhooked_pf_conf(host)) {
    left.push_back("anchor rules still loaded in pf: " + not_loaded->chain());
  }
  pf::release(host.layout, host.runner, pf::Feature::kDohBlock,
              pf::has_record(host.layout, pf::Feature::kDohBlock));
  if (!left.empty()) {
    std::string why;
    for (const std::string& part : left) why += (why.empty() ? "" : "; ") + part;
    return fail(std::move(why));
  }
  log::info(kDohTarget, "DoH block cleaned up");
  return ok();
}

// --- The two network steps --------------------------------------------------------------

bool apply_network_block(const NetworkHost& host, const std::vector<std::string>& domains,
                         const NetworkDlpConfig& settings) {
  return apply_network_steps(host, domains, settings, {}).hosts_written;
}

NetworkApply apply_network_steps(const NetworkHost& host, const std::vector<std::string>& domains,
                                 const NetworkDlpConfig& settings, const StopCheck& stop) {
  NetworkApply outcome;
  if (!settings.enabled) {
    outcome.complete = true;
    return outcome;
  }
  const auto stopping = [&] { return stop && stop(); };
  const auto given_up = [&] {
    log::info(kDaemonTarget, "network DLP: apply given up, the daemon is stopping");
    outcome.stopped = true;
    return outcome;
  };
  if (stopping()) return given_up();
  Result<std::size_t> applied = apply_hosts_block(host, domains, settings.ipv6_block, stop);
  if (!applied) {
    if (stopping()) return given_up();
    log::error(kDaemonTarget, "hosts apply failed: " + applied.error().report());
    return outcome;
  }
  outcome.hosts_written = true;
  outcome.complete = true;
  if (settings.disable_browser_doh) {
    if (stopping()) return given_up();
    if (Status doh = apply_doh_block(host, stop); !doh) {
      if (stopping()) return given_up();
      log::error(kDaemonTarget, "DoH block apply failed: " + doh.error().report());
      outcome.complete = false;
    }
  }
  // The shutdown's removal flushes the cache in any case.
  if (stopping()) return given_up();
  flush_dns_cache(host);
  return outcome;
}

NetworkRemoval remove_network_block(const NetworkHost& given_host, const NetworkDlpConfig& settings,
                                    std::chrono::milliseconds lock_wait) {
  // One deadline for every wait for the system files lock: each removal's wait ends there,
  // and a removal that comes after it does not wait at all. Each program gets what is left
  // of it, so that hung programs cannot carry the stop past launchd's 20 s either.
  const auto deadline = std::chrono::steady_clock::now() + lock_wait;
  CleanupRunner runner(given_host.runner, deadline);
  const NetworkHost host{given_host.layout, runner};
  bool deadline_reached = false;
  const StopCheck until_deadline = [&] {
    if (std::chrono::steady_clock::now() < deadline) return false;
    deadline_reached = true;
    return true;
  };
  const std::string lock_held = "system files lock " + host.layout.system_files_lock.string() +
                                " still held by another holder after " + std::to_string(lock_wait.count()) +
                                " ms";
  NetworkRemoval removal;
  std::string hosts_reason, doh_reason;
  if (Status removed = remove_hosts_block(host, until_deadline); !removed) {
    removal.hosts_left = true;
    if (deadline_reached) {
      hosts_reason = lock_held;
    } else {
      log::warn(kDaemonTarget, "network DLP: hosts cleanup failed: " + removed.error().report());
      hosts_reason = removed.error().chain();
    }
  }
  if (settings.disable_browser_doh) {
    deadline_reached = false;
    if (Status removed = remove_doh_block(host, until_deadline); !removed) {
      removal.doh_left = true;
      doh_reason = deadline_reached ? lock_held : removed.error().chain();
    }
  }
  // What stays is replaced by the next start-up's apply.
  if (removal.hosts_left && removal.doh_left) {
    log::error(kDaemonTarget, "network DLP: cleanup left the hosts block and the DoH block in place",
               {{"hosts", hosts_reason}, {"doh", doh_reason}});
  } else if (removal.hosts_left) {
    log::error(kDaemonTarget, "network DLP: cleanup left the hosts block in place",
               {{"hosts", hosts_reason}});
  } else if (removal.doh_left) {
    log::error(kDaemonTarget, "network DLP: cleanup left the DoH block in place", {{"doh", doh_reason}});
  }
  flush_dns_cache(host);
  return removal;
}

NetworkBlocker::NetworkBlocker(SystemLayout layout, std::shared_ptr<ProcessRunner> runner,
                               NetworkDlpConfig settings, std::chrono::milliseconds cleanup_lock_wait)
    : layout_(std::move(layout)),
      runner_(std::move(runner)),
      settings_(std::move(settings)),
      cleanup_lock_wait_(cleanup_lock_wait) {}

bool NetworkBlocker::apply(const std::vector<std::string>& domains) {
  std::lock_guard lock(mutex_);
  if (stopping_ || stop_requested_) return false;
  const NetworkApply outcome = apply_network_steps(NetworkHost{layout_, *runner_}, domains, settings_,
                                                   [this] { return stop_requested_.load(); });
  applied_ = applied_ || outcome.hosts_written;
  if (outcome.complete) {
    unfinished_.reset();
  } else if (!outcome.stopped) {
    unfinished_ = domains;
  }
  pending_ = unfinished_.has_value();
  return outcome.hosts_written;
}

bool NetworkBlocker::retry() {
  std::lock_guard lock(mutex_);
  if (!unfinished_ || stopping_ || stop_requested_) return false;
  const std::vector<std::string> domains = *unfinished_;
  const NetworkApply outcome = apply_network_steps(NetworkHost{layout_, *runner_}, domains, settings_,
                                                   [this] { return stop_requested_.load(); });
  applied_ = applied_ || outcome.hosts_written;
  if (outcome.complete) unfinished_.reset();
  pending_ = unfinished_.has_value();
  return unfinished_.has_value() && !outcome.stopped;
}

bool NetworkBlocker::retry_pending() const { return pending_ && !stop_requested_; }

void NetworkBlocker::request_stop() { stop_requested_ = true; }

bool NetworkBlocker::remove_at_shutdown() {
  request_stop();
  std::lock_guard lock(mutex_);
  stopping_ = true;
  unfinished_.reset();
  pending_ = false;
  if (!applied_) return false;
  remove_network_block(NetworkHost{layout_, *runner_}, settings_, cleanup_lock_wait_);
  applied_ = false;
  return true;
}

}  // namespace quorvi::dlp
