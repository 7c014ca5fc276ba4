#include "tessarin-dlp/network.h"

#include <sys/stat.h>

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

const hosts_file::BlockMarkers& hosts_markers() {
  static const hosts_file::BlockMarkers markers{std::string(kHostsBeginMarker), std::string(kHostsEndMarker)};
  return markers;
}

// Takes out the empty line that set_block put before the begin marker, so that the block
// leaves no blank line behind when it moves or goes (other features append their own lines
// after it, so it is not always at the end where set_block trims blank lines).
hosts_file::Lines without_block_separator(hosts_file::Lines lines) {
  for (std::size_t i = 1; i < lines.size(); ++i) {
    if (text::trim(lines[i]) == kHostsBeginMarker) {
      if (lines[i - 1].empty()) lines.erase(lines.begin() + static_cast<std::ptrdiff_t>(i - 1));
      break;
    }
  }
  return lines;
}

void add_entries(hosts_file::Lines& body, const std::string& name, bool ipv6) {
  body.push_back(std::string(kIpv4Prefix) + name);
  if (ipv6) body.push_back(std::string(kIpv6Prefix) + name);
}

// Keeps the first version of the hosts file the daemon ever changes. Runs under the system
// files lock (inside the edit), so the copy is of the file the edit reads.
void back_up_hosts_once(const SystemLayout& layout) {
  const fs::path backup = hosts_backup_path(layout);
  struct stat st {};
  if (::lstat(backup.c_str(), &st) == 0 || errno != ENOENT) return;
  Result<std::string> current = files::read_file(layout.hosts_file);
  if (!current) return;
  (void)files::replace_file(backup, *current);
}

ProcessSpec program_call(const fs::path& program, std::vector<std::string> args) {
  ProcessSpec job;
  job.program = program;
  job.args = std::move(args);
  job.capture_output = false;
  return job;
}

// pf.conf as text: a missing file is empty; a file that cannot be read, or is not UTF-8, is
// an error, so that it is never replaced by text built from nothing.
Result<std::string> read_pf_conf(const SystemLayout& layout) {
  std::error_code ec;
  if (!fs::exists(layout.pf_conf, ec)) {
    if (ec) return fail(Error::from_error_code(ec).context("read " + layout.pf_conf.string()));
    return std::string();
  }
  Result<std::string> text = files::read_file(layout.pf_conf);
  if (!text) return fail(std::move(text.error()).context("read " + layout.pf_conf.string()));
  if (!text::is_valid_utf8(*text))
    return fail(Error("not UTF-8 text").context("read " + layout.pf_conf.string()));
  return text;
}

// Checks pf.conf with "pfctl -n -f" and loads it only when the check passes.
Status check_and_load_pf_conf(const NetworkHost& host) {
  const std::string conf = host.layout.pf_conf.string();
  ProcessSpec check = program_call(host.layout.pfctl, {"-n", "-f", conf});
  check.capture_output = true;
  Result<ProcessOutcome> checked = host.runner.run(check);
  if (!checked) return fail(std::move(checked.error()).context("check " + conf));
  if (!checked->success()) {
    return fail("pfctl rejected " + conf + ": " +
                std::string(text::trim(text::utf8_lossy(checked->stderr_text))));
  }
  (void)host.runner.run(program_call(host.layout.pfctl, {"-f", conf}));
  return ok();
}

// Hooks the anchor into pf.conf and loads it, under the system files lock. A pf.conf that
// pfctl refuses after the change is put back as it was.
Status hook_doh_anchor(const NetworkHost& host) {
  const fs::path& path = host.layout.pf_conf;
  auto lock = files::lock_system_files(host.layout.system_files_lock);
  if (!lock) return fail(std::move(lock.error()).context("update " + path.string()));
  Result<std::string> before = read_pf_conf(host.layout);
  if (!before) return fail(std::move(before.error()).context("update " + path.string()));
  const std::string after = add_pf_conf_hook(*before, doh_anchor_path(host.layout));
  if (after != *before) {
    if (Status written = files::replace_file(path, after); !written) {
      return fail(std::move(written.error()).context("update " + path.string()));
    }
  }
  if (Status loaded = check_and_load_pf_conf(host); !loaded) {
    if (after != *before) (void)files::replace_file(path, *before);
    return loaded;
  }
  return ok();
}

// Drops the hook from pf.conf and reloads it; best effort.
void unhook_doh_anchor(const NetworkHost& host) {
  const fs::path& path = host.layout.pf_conf;
  auto lock = files::lock_system_files(host.layout.system_files_lock);
  if (!lock) {
    log::warn(kDohTarget, "DoH block: pf.conf left as it is", {{"error", lock.error().chain()}});
    return;
  }
  Result<std::string> before = read_pf_conf(host.layout);
  if (!before) {
    log::warn(kDohTarget, "DoH block: pf.conf left as it is", {{"error", before.error().chain()}});
    return;
  }
  const std::string after = remove_pf_conf_hook(*before);
  if (after != *before) {
    if (Status written = files::replace_file(path, after); !written) {
      log::warn(kDohTarget, "DoH block: hook left in pf.conf", {{"error", written.error().chain()}});
    }
  }
  std::error_code ec;
  if (!fs::exists(path, ec)) return;
  if (Status loaded = check_and_load_pf_conf(host); !loaded) {
    log::warn(kDohTarget, "DoH block: pf.conf not reloaded", {{"error", loaded.error().chain()}});
  }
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

Result<std::size_t> apply_hosts_block(const NetworkHost& host, const std::vector<std::string>& domains,
                                      bool ipv6) {
  HostsBlock block = build_hosts_block(domains, ipv6);
  for (const auto& rejected : block.rejected) {
    log::warn(kHostsTarget, "hosts: skipping a blocked domain that is no valid host name",
              {{"domain", rejected}});
  }
  // The lock file lives in the state directory, which the heartbeat daemon may not have made.
  std::error_code ec;
  fs::create_directories(host.layout.state_dir, ec);
  const SystemLayout& layout = host.layout;
  Result<bool> edited = hosts_file::edit(layout, [&](const hosts_file::Lines& before) {
    back_up_hosts_once(layout);
    return hosts_file::set_block(without_block_separator(before), hosts_markers(), block.body);
  });
  if (!edited) return propagate(edited);
  log::info(kHostsTarget, "hosts: applied " + std::to_string(block.names) + " blocked domains");
  return block.names;
}

Status remove_hosts_block(const NetworkHost& host) {
  std::error_code ec;
  fs::create_directories(host.layout.state_dir, ec);
  // A hosts file that cannot be read holds no block of ours that could be taken out.
  Result<bool> edited = hosts_file::edit(
      host.layout,
      [](const hosts_file::Lines& before) {
        return hosts_file::remove_block(without_block_separator(before), hosts_markers());
      },
      hosts_file::Unreadable::kSkip);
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

bool filter_pf_conf_hook(std::string_view line) {
  return line.find(kDohHookMarker) == std::string_view::npos &&
         line.find(kDohAnchorName) == std::string_view::npos;
}

std::string add_pf_conf_hook(std::string_view pf_conf, const fs::path& anchor_file) {
  std::string out(pf_conf);
  if (out.find(kDohHookMarker) != std::string::npos) return out;
  if (out.empty() || out.back() != '\n') out += '\n';
  const std::string anchor(kDohAnchorName);
  out += std::string(kDohHookMarker) + "\n";
  out += "anchor \"" + anchor + "\"\n";
  out += "load anchor \"" + anchor + "\" from \"" + anchor_file.string() + "\"\n";
  return out;
}

std::string remove_pf_conf_hook(std::string_view pf_conf) {
  std::string out;
  out.reserve(pf_conf.size());
  while (!pf_conf.empty()) {
    const std::size_t end = pf_conf.find('\n');
    const std::size_t length = end == std::string_view::npos ? pf_conf.size() : end + 1;
    const std::string_view line = pf_conf.substr(0, length);
    if (filter_pf_conf_hook(line)) out += line;
    pf_conf.remove_prefix(length);
  }
  return out;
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
  const std::string file = browser_pref_path(host.layout, bundle).string();
  Result<ProcessOutcome> outcome =
      host.runner.run(program_call(host.layout.defaults, {"delete", file, std::string(kDohPrefKey)}));
  if (!outcome) return propagate(outcome);
  return ok();
}

Status apply_doh_block(const NetworkHost& host) {
  remove_doh_block(host);
  if (Status set = set_browser_doh_pref(host, kChromeBundle); !set) {
    return fail(std::move(set.error()).context("Chrome managed pref"));
  }
  if (Status set = set_browser_doh_pref(host, kEdgeBundle); !set) {
    return fail(std::move(set.error()).context("Edge managed pref"));
  }
  std::error_code ec;
  fs::create_directories(host.layout.pf_anchors_dir, ec);
  const fs::path anchor = doh_anchor_path(host.layout);
  if (Status written = files::replace_file(anchor, doh_anchor_text()); !written) {
    return fail(std::move(written.error()).context("write " + anchor.string()));
  }
  if (Status hooked = hook_doh_anchor(host); !hooked) return hooked;
  (void)host.runner.run(program_call(host.layout.pfctl, {"-e"}));
  log::info(kDohTarget,
            "DoH block applied: browser policies + " + std::to_string(kDohProviders) + " firewall rules");
  return ok();
}

void remove_doh_block(const NetworkHost& host) {
  (void)delete_browser_doh_pref(host, kChromeBundle);
  (void)delete_browser_doh_pref(host, kEdgeBundle);
  std::error_code ec;
  fs::remove(doh_anchor_path(host.layout), ec);
  unhook_doh_anchor(host);
  log::info(kDohTarget, "DoH block cleaned up");
}

// --- The two network steps --------------------------------------------------------------

bool apply_network_block(const NetworkHost& host, const std::vector<std::string>& domains,
                         const NetworkDlpConfig& settings) {
  if (!settings.enabled) return false;
  Result<std::size_t> applied = apply_hosts_block(host, domains, settings.ipv6_block);
  if (!applied) {
    log::error(kDaemonTarget, "hosts apply failed: " + applied.error().report());
    return false;
  }
  if (settings.disable_browser_doh) {
    if (Status doh = apply_doh_block(host); !doh) {
      log::error(kDaemonTarget, "DoH block apply failed: " + doh.error().report());
    }
  }
  flush_dns_cache(host);
  return true;
}

void remove_network_block(const NetworkHost& host, const NetworkDlpConfig& settings) {
  if (Status removed = remove_hosts_block(host); !removed) {
    log::warn(kDaemonTarget, "network DLP: hosts cleanup failed: " + removed.error().report());
  }
  if (settings.disable_browser_doh) remove_doh_block(host);
  flush_dns_cache(host);
}

NetworkBlocker::NetworkBlocker(SystemLayout layout, std::shared_ptr<ProcessRunner> runner,
                               NetworkDlpConfig settings)
    : layout_(std::move(layout)), runner_(std::move(runner)), settings_(std::move(settings)) {}

bool NetworkBlocker::apply(const std::vector<std::string>& domains) {
  std::lock_guard lock(mutex_);
  if (stopping_) return false;
  const bool written = apply_network_block(NetworkHost{layout_, *runner_}, domains, settings_);
  applied_ = applied_ || written;
  return written;
}

bool NetworkBlocker::remove_at_shutdown() {
  std::lock_guard lock(mutex_);
  stopping_ = true;
  if (!applied_) return false;
  remove_network_block(NetworkHost{layout_, *runner_}, settings_);
  applied_ = false;
  return true;
}

}  // namespace quorvi::dlp
