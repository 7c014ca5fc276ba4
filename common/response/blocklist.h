// The host's blocklist: IP addresses dropped in both directions by the pf anchor
// "quorvi_blocklist", domain names sink-holed in the hosts file. Both lists persist in
// "blocklist.etat" in the state directory and are applied again at start-up.
//
// The pf procedures (anchor file, hook lines in pf.conf, enabling and reloading pf) are
// shared with network isolation, which applies them to its own anchor. Every external
// program runs by its absolute path from the layout; every rewrite of pf.conf and the hosts
// file holds the system files lock and replaces the file atomically.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/json.h"
#include "common/platform/process_runner.h"
#include "common/platform/system_layout.h"
#include "common/response/pf_shared.h"

namespace quorvi::blocklist {

// The anchor name; also the marker of the hook lines in pf.conf and the sinkhole lines.
inline constexpr std::string_view kAnchorName = "quorvi_blocklist";

// The persisted blocklist: canonical address texts and normalized domain names, each in
// the order they were added.
struct EtatBlocklist {
  std::vector<std::string> ips;
  std::vector<std::string> domaines;
  bool operator==(const EtatBlocklist&) const = default;
};

// Where the blocklist acts: the host's locations and the runner of its programs.
struct Host {
  const SystemLayout& layout;
  ProcessRunner& runner;
};

// The canonical text of an IPv4 or IPv6 address given with optional white space around it
// (dotted decimal; IPv6 in its RFC 5952 form). Error: "adresse IP invalide : <param>".
Result<std::string> canonical_ip(std::string_view param);

// The host name of a domain parameter: white space, leading "https://" and "http://",
// anything from the first ':' or '/' and trailing dots removed, lower-cased. It must be a
// valid host name (see is_host_name) and no IP address. Error: "domaine invalide : <param>".
Result<std::string> normalize_domain(std::string_view param);

// ASCII letters, digits, hyphens and dots; at least one dot; labels of 1 to 63 characters
// that neither start nor end with a hyphen; 253 characters at most.
bool is_host_name(std::string_view name);
// The same rules without the dot: a single label is accepted.
bool has_host_name_labels(std::string_view name);

// The anchor file's text for the addresses.
std::string anchor_text(const std::vector<std::string>& ips);

// The anchor file of `anchor` in the layout's anchors directory.
std::filesystem::path anchor_path(const SystemLayout& layout, std::string_view anchor);

// The lines appended to pf.conf to load an anchor: an empty line, the comment line, the
// `anchor "NAME"` line and the `load anchor "NAME" from "FILE"` line.
std::vector<std::string> hook_lines(std::string_view anchor, const std::filesystem::path& file,
                                    std::string_view comment_tail);

// Whether pf.conf holds the exact, uncommented anchor and load lines of the hook.
bool has_pf_hook(std::string_view pf_conf, std::string_view anchor, const std::filesystem::path& file);

// Writes the anchor file, then has pfctl check its syntax. Errors: "ecriture de <path>",
// "controle de syntaxe pfctl" (not started), "jeu de regles pf invalide : <stderr>".
Status write_pf_anchor(const Host& host, const std::filesystem::path& file, std::string_view text);

// Makes sure pf.conf loads the feature's anchor: without both hook lines, stray lines of the
// hook are dropped and the hook block appended; every other line stays byte for byte.
// Errors: "lecture de <pf.conf>" (also when it is missing), "ajout de l'anchor dans <pf.conf>",
// or the lock's (hook_error).
Status hook_pf_anchor(const Host& host, pf::Feature feature);

// The error of a failed hook, from the error of the edit of pf.conf and whether pf.conf was
// read: "ajout de l'anchor dans <pf.conf>" after the read, "lecture de <pf.conf>" for a failed
// read, and the lock's own words when the system files lock could not be taken ("lock for
// <pf.conf>: lock <lock file>: still held by another holder after N ms").
Error hook_error(Error error, bool read, const std::filesystem::path& pf_conf);

// Drops the feature's hook lines from pf.conf, and only those; best effort.
void unhook_pf_anchor(const Host& host, pf::Feature feature);

// Drops the feature's hook from pf.conf, flushes the anchor's rules and reloads pf.conf;
// best effort.
void unload_pf_anchor(const Host& host, pf::Feature feature);

// Runs pfctl with the arguments; best effort, the outcome is ignored.
void run_pfctl(const Host& host, std::vector<std::string> args);

// Whether "pfctl -s info" reports pf enabled; false when it cannot be asked.
bool pf_is_enabled(const Host& host);

// Reloads pf.conf. Errors: "chargement de pf.conf" (not started), "pfctl -f a echoue : <stderr>".
Status reload_pf_conf(const Host& host);

// Turns pf on. Errors: "activation de pf" (not started), "pfctl -e a echoue : <stderr>".
Status enable_pf(const Host& host);

// Flushes the resolver caches; best effort.
void flush_resolver_cache(const Host& host);

// Writes a state file in the state directory as pretty JSON, creating the directory first.
// Errors: `mkdir_error` or `write_error` over the I/O error.
Status write_state_file(const SystemLayout& layout, std::string_view name, const Json& object,
                        std::string mkdir_error, std::string write_error);

// The state file; an empty blocklist when it is missing or not a valid one.
EtatBlocklist load_blocklist_state(const SystemLayout& layout);
// The state file; an empty blocklist when it is missing. A file that cannot be read, is not
// UTF-8 JSON or has a wrong shape is an error naming it: "lecture de <path>" over the reason.
// The blocklist's operations use this one, so that such a file is never replaced by a list
// built from nothing.
Result<EtatBlocklist> read_blocklist_state(const SystemLayout& layout);
Status save_blocklist_state(const SystemLayout& layout, const EtatBlocklist& state);

// Installs the anchor for the addresses and makes sure pf runs (a failed `pfctl -e` fails);
// with no address, removes the anchor and its hook and lets pf go (pf::release; best effort,
// never fails).
Status apply_blocklist_rules(const Host& host, const std::vector<std::string>& ips);

// Replaces the sinkhole lines of the hosts file with those of the domains, leaving every
// other line as it was, then flushes the resolver caches. A domain that is no valid host
// name is skipped with a warning. Error: "ecriture du sinkhole dans <hosts file>".
Status apply_hosts_sinkhole(const Host& host, const std::vector<std::string>& domaines);

Status block_ip(const Host& host, std::string_view param);
Status unblock_ip(const Host& host, std::string_view param);
Status block_domain(const Host& host, std::string_view param);
Status unblock_domain(const Host& host, std::string_view param);

// Applies the saved blocklist again; does nothing when both lists are empty. A state file
// that cannot be read is an error (read_blocklist_state).
Status restore_blocklist(const Host& host);

}  // namespace quorvi::blocklist
