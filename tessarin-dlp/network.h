// The network side of the DLP daemon: the managed block of blocked domains in the hosts file
// and the DNS-over-HTTPS block (browser managed preferences and a pf anchor hooked into
// pf.conf), applied at start-up and on a new policy version, removed at shutdown.
//
// The hosts file and pf.conf are shared with the heartbeat daemon: every read-modify-write
// holds the system files lock and replaces the file atomically (common/response/hosts_file.h
// for the hosts file). Names reach the hosts file only when they are valid host names.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/config/config.h"
#include "common/error.h"
#include "common/platform/process_runner.h"
#include "common/platform/system_layout.h"
#include "common/response/blocklist.h"
#include "common/response/hosts_file.h"
#include "common/response/pf_shared.h"

namespace quorvi::dlp {

// Where the network steps act: the host's locations and the runner of its programs.
using NetworkHost = blocklist::Host;

inline constexpr std::string_view kHostsTarget = "tessarin_dlp::network::hosts";
inline constexpr std::string_view kDohTarget = "tessarin_dlp::network::doh_block";

inline constexpr std::string_view kHostsBeginMarker = "# BEGIN Quorvi DLP";
inline constexpr std::string_view kHostsEndMarker = "# END Quorvi DLP";
inline constexpr std::string_view kHostsBackupSuffix = ".quorvi-backup";

inline constexpr std::string_view kDohAnchorName = pf::kDohAnchor;
inline constexpr std::string_view kDohHookMarker = pf::kDohHookMarker;
inline constexpr std::string_view kDohPrefKey = "DnsOverHttpsMode";
inline constexpr std::string_view kChromeBundle = "com.google.Chrome";
inline constexpr std::string_view kEdgeBundle = "com.microsoft.Edge";
// The number of providers whose resolvers the anchor blocks.
inline constexpr std::size_t kDohProviders = 6;

// --- Hosts block ------------------------------------------------------------------------

// Whether a name may go into the hosts file: ASCII letters, digits, hyphens and dots, labels
// of 1 to 63 characters that neither start nor end with a hyphen, 253 characters at most.
// A single label (no dot) is allowed: only its "www." name gets lines.
bool is_blockable_name(std::string_view name);

// The lines between the markers for a list of domains: every entry trimmed, skipped when
// empty, ASCII letters lowered, repeats dropped; a valid name gets "127.0.0.1 NAME" (and
// "::1       NAME" with ipv6) when it holds a dot, then the same for "www.NAME".
struct HostsBlock {
  hosts_file::Lines body;
  std::size_t names = 0;              // distinct names written
  std::vector<std::string> rejected;  // entries skipped as no valid host name
};
HostsBlock build_hosts_block(const std::vector<std::string>& domains, bool ipv6);

// The path of the one-time backup of the hosts file: "<hosts>.quorvi-backup".
std::filesystem::path hosts_backup_path(const SystemLayout& layout);

// The text without the managed block and the separator it brought (the empty line before it,
// and the line feed added to a last line without one), every other byte as it was. A begin
// marker without an end marker is an error naming its line: the lines after it are the
// user's as far as anyone can tell.
Result<std::string> strip_hosts_block(std::string_view text);
// The text with its managed block holding `body` at its end: strip_hosts_block, then, when
// the text is not empty, one empty line (after a last line without a line feed: that line's
// line feed, then the empty line as CR LF), the begin marker, the body and the end marker.
// strip_hosts_block takes it back exactly.
Result<std::string> place_hosts_block(std::string_view text, const hosts_file::Lines& body);

// Asked between the steps of a network apply (and while it waits for the system files lock):
// true once the daemon is stopping, and the apply then ends at once. Unset: never.
using StopCheck = std::function<bool()>;

// Writes the managed block for the domains at the end of the hosts file (backing the file up
// once first) and returns the number of distinct names written; writes nothing when the
// block is there as wanted. Logs each rejected entry (WARN) and "hosts: applied {} blocked
// domains". Errors: a missing hosts file ("read <path>"), and those of hosts_file::edit_file,
// among them a begin marker without its end marker, which leaves the file as it is.
Result<std::size_t> apply_hosts_block(const NetworkHost& host, const std::vector<std::string>& domains,
                                      bool ipv6, const StopCheck& stop = {});

// Strips the managed block from the hosts file, giving back the text it had before the
// block; logs "hosts: Quorvi block removed" when the file was rewritten. A missing hosts
// file is no error and stays missing. `stop` ends the wait for the system files lock (error
// "lock for hosts file <path>" over "stopping"), leaving the file as it is.
Status remove_hosts_block(const NetworkHost& host, const StopCheck& stop = {});

// Asks the resolvers to forget what they cached (dscacheutil, killall -HUP mDNSResponder);
// their outcome is ignored.
void flush_dns_cache(const NetworkHost& host);

// --- DNS-over-HTTPS block ---------------------------------------------------------------

// The anchor file's text: the header line and one rule per resolver address.
std::string doh_anchor_text();
std::filesystem::path doh_anchor_path(const SystemLayout& layout);

// The hook of the anchor file: the marker line, `anchor "quorvi-doh-block"` and its load line.
pf::Hook doh_hook(const std::filesystem::path& anchor_file);
// Whether a pf.conf line stays when the hook is removed: false only for the hook's own lines,
// recognised by their exact text (white space around them aside).
bool filter_pf_conf_hook(std::string_view line, const std::filesystem::path& anchor_file);

// pf.conf with the hook of the anchor file appended (a line feed first when the text does
// not end with one); the text as it is when it already holds the hook.
std::string add_pf_conf_hook(std::string_view pf_conf, const std::filesystem::path& anchor_file);
// pf.conf without the hook's lines; every other byte stays.
std::string remove_pf_conf_hook(std::string_view pf_conf, const std::filesystem::path& anchor_file);

// The managed preference file of a browser: "<managed prefs dir>/<bundle>.plist".
std::filesystem::path browser_pref_path(const SystemLayout& layout, std::string_view bundle);
// "defaults write <file> DnsOverHttpsMode -string off". Errors: the start failure, or
// "defaults write <file> DnsOverHttpsMode exit Some(n)" ("None" for a signal).
Status set_browser_doh_pref(const NetworkHost& host, std::string_view bundle);
// "defaults delete <file> DnsOverHttpsMode"; its exit status is ignored (the key may be
// gone already). Errors: the start failure, or "defaults delete <file> DnsOverHttpsMode: no
// answer within its time limit, stopped" (the preference may still be there).
Status delete_browser_doh_pref(const NetworkHost& host, std::string_view bundle);

// Moves the block from what is in force to what is wanted without lifting it: sets each
// preference that is not "off" yet, writes the anchor file and the hook only when they
// differ (pf.conf at most once), checks and reloads pf.conf ("pfctl -n -f", then "pfctl -f")
// when one of them changed or when pf does not have the anchor loaded (its rules flushed, or
// the main ruleset no longer naming it), and turns pf on when it is off, recording that it
// did (pf::record_turned_on). Every program runs with pf::kProgramTimeLimit; the system
// files lock is held only while pf.conf is read and replaced. `stop` ends it between steps
// (error "stopping").
Status apply_doh_block(const NetworkHost& host, const StopCheck& stop = {});
// Whether pf has the anchor loaded: "pfctl -a quorvi-doh-block -s rules" lists rules, and
// "pfctl -s rules" names the anchor in the main ruleset.
bool doh_anchor_loaded(const NetworkHost& host);
// Takes the hook out of pf.conf, then deletes the preferences and the anchor file, reloads
// pf.conf when it passes the check, and lets pf go (pf::release: turned off when this block
// or an earlier feature turned it on and nothing else needs it); logs "DoH block cleaned up".
// When the hook cannot be taken out (pf.conf unreadable, or `stop` ending the wait for the
// system files lock), nothing of the block is touched and that error ("update <pf.conf>")
// is returned: the anchor file stays as long as pf.conf loads it. Once the hook is out, every
// step is taken, even after one that failed. A program stopped at its time limit leaves its
// part in place, and the error then names each such part, joined by "; ": "Chrome managed
// pref: <why>" and "Edge managed pref: <why>" for a defaults delete, "anchor rules still
// loaded in pf: <why>" for the pfctl check or load of pf.conf (pf keeps the anchor's rules
// until pf.conf is loaded again); "DoH block cleaned up" is then not logged.
Status remove_doh_block(const NetworkHost& host, const StopCheck& stop = {});

// --- The two network steps --------------------------------------------------------------

// Hosts block, then (with disable_browser_doh) the DNS-over-HTTPS block, then a DNS cache
// flush. Returns whether the hosts block was written; false at once when network blocking
// is disabled. Failures are logged, never returned.
bool apply_network_block(const NetworkHost& host, const std::vector<std::string>& domains,
                         const NetworkDlpConfig& settings);

struct NetworkApply {
  bool hosts_written = false;  // what apply_network_block returns
  bool complete = false;       // every step went through: nothing is left to retry
  bool stopped = false;        // given up because the daemon is stopping
};
// apply_network_block, ended between its steps once `stop` answers true (nothing more is
// then changed; a hosts block already written stays for the removal). Disabled network
// blocking is complete at once.
NetworkApply apply_network_steps(const NetworkHost& host, const std::vector<std::string>& domains,
                                 const NetworkDlpConfig& settings, const StopCheck& stop);
// How long the clean-up at shutdown waits for the system files lock, for all its removals
// together: launchd kills a daemon that has not ended 20 s after its stop request.
inline constexpr std::chrono::milliseconds kCleanupLockWait{10'000};
// The shortest time limit of a program of the clean-up, even once its deadline has passed.
// These programs answer within tens of milliseconds when they work, so half a second still
// lets a working one finish; the clean-up runs at most eight of them after the lock's
// deadline (two defaults, four pfctl, dscacheutil and killall), which adds at most 4 s: a
// stop ends within about 14 s, well before launchd's 20 s.
inline constexpr std::chrono::milliseconds kCleanupProgramMinimum{500};

// What a clean-up left in place.
struct NetworkRemoval {
  bool hosts_left = false;  // the hosts block (or a hosts file it could not rewrite)
  bool doh_left = false;    // the DNS-over-HTTPS block
};
// Strips the hosts block, removes the DNS-over-HTTPS block (with disable_browser_doh) and
// flushes the DNS cache. Never fails. Both removals wait for the system files lock until one
// deadline, `lock_wait` from the start, and every program they run (the DNS cache flush's
// included) gets what is left of that deadline as its time limit, at least
// kCleanupProgramMinimum and never more than pf::kProgramTimeLimit. What cannot be removed
// stays as it is (see remove_doh_block for a program stopped at its limit), and the ERROR
// "network DLP: cleanup left <the hosts block|the DoH block|the hosts block and the DoH
// block> in place" names it, with the reason of each in the fields "hosts" and "doh". A
// failed hosts write also gives WARN "network DLP: hosts cleanup failed: {}".
NetworkRemoval remove_network_block(const NetworkHost& host, const NetworkDlpConfig& settings,
                                    std::chrono::milliseconds lock_wait = kCleanupLockWait);

// What the daemon's tasks share for the network steps: the host, the settings, whether a
// block was written, and the list of an apply that did not go through. The start-up and the
// reload task apply through it, the retry task applies that list again until it goes
// through, and the shutdown removes through it. The steps run one at a time; a stop request
// ends an apply under way at its next step, and none applies after the shutdown's removal,
// so a reload that was under way cannot put the block back.
class NetworkBlocker {
 public:
  // `cleanup_lock_wait`: the shutdown's remove_network_block waits that long for the lock.
  NetworkBlocker(SystemLayout layout, std::shared_ptr<ProcessRunner> runner, NetworkDlpConfig settings,
                 std::chrono::milliseconds cleanup_lock_wait = kCleanupLockWait);

  // apply_network_steps, unless the daemon is stopping; remembers a written block, and the
  // list when the apply did not go through (a later apply replaces it). Returns whether the
  // hosts block was written.
  bool apply(const std::vector<std::string>& domains);
  // Applies again the list of the last apply when it did not go through. Returns whether
  // one is still left to retry.
  bool retry();
  // Whether the last apply did not go through; never waits for an apply under way.
  bool retry_pending() const;
  // Ends an apply under way at its next step, and every later one at once; never waits.
  void request_stop();
  // Marks the daemon stopping, then (once an apply under way has ended) runs
  // remove_network_block when a block was written by any apply. Returns whether it removed.
  bool remove_at_shutdown();

  const NetworkDlpConfig& settings() const { return settings_; }

 private:
  SystemLayout layout_;
  std::shared_ptr<ProcessRunner> runner_;
  NetworkDlpConfig settings_;
  std::chrono::milliseconds cleanup_lock_wait_;
  std::atomic<bool> stop_requested_{false};
  std::mutex mutex_;
  bool stopping_ = false;
  bool applied_ = false;
  std::optional<std::vector<std::string>> unfinished_;  // the list to apply again
  std::atomic<bool> pending_{false};                    // unfinished_ is set
};

}  // namespace quorvi::dlp
