/*
 * Keeps the host's blocklist. It turns IP and domain parameters into canonical text, saves both
 * lists as JSON in the state directory, and enforces them through a pf anchor and through sinkhole
 * lines in the hosts file. Each block or unblock goes through change_list: parse the parameter,
 * read the saved state, add or remove the entry, apply the whole list again, and save the state
 * only after the apply succeeds. The pf helpers write the anchor file and have pfctl check it,
 * hook it into pf.conf through hosts_file::edit_file, turn pf on when it is off, and reload
 * pf.conf.
 */
#include "common/response/blocklist.h"

#include <arpa/inet.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <system_error>
#include <utility>

#include "common/files.h"
#include "common/json.h"
#include "common/logging.h"
#include "common/response/hosts_file.h"
#include "common/response/pf_shared.h"
#include "common/text.h"

namespace quorvi::blocklist {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kLogTarget = "common::isolation";
// Joined to layout.state_dir by both read_blocklist_state and save_blocklist_state.
constexpr std::string_view kStateFile = "blocklist.etat";

// Dotted decimal text of four address bytes.
std::string dotted(const std::uint8_t* b) {
  return std::to_string(b[0]) + "." + std::to_string(b[1]) + "." + std::to_string(b[2]) + "." +
         std::to_string(b[3]);
}

// Runs a program with its output captured and its time limit.
Result<ProcessOutcome> run(const Host& host, const fs::path& program, std::vector<std::string> args) {
  return pf::run_program(host.runner, program, std::move(args));
}

// The address in `text` as 4 or 16 bytes, when the whole text is one.
std::optional<std::string> parse_ip(std::string_view text) {
  // inet_pton needs a NUL-terminated string, so the view is copied. An embedded NUL would end the
  // C string early and let a valid prefix pass as the whole text, so such text is refused.
  const std::string owned(text);
  if (owned.find('\0') != std::string::npos) return std::nullopt;
  std::array<std::uint8_t, 16> bytes{};
  // inet_pton returns 1 only when the whole string is a valid address of that family; IPv4 fills
  // only the first four bytes.
  if (::inet_pton(AF_INET, owned.c_str(), bytes.data()) == 1) {
    return dotted(bytes.data());
  }
  if (::inet_pton(AF_INET6, owned.c_str(), bytes.data()) != 1) return std::nullopt;

  const bool mapped = std::all_of(bytes.begin(), bytes.begin() + 10, [](std::uint8_t b) { return b == 0; }) &&
                      bytes[10] == 0xff && bytes[11] == 0xff;
  if (mapped) return "::ffff:" + dotted(bytes.data() + 12);

  std::array<unsigned, 8> groups{};
  // Each group is two bytes read big-endian.
  for (std::size_t i = 0; i < 8; ++i) groups[i] = (unsigned{bytes[2 * i]} << 8) | bytes[2 * i + 1];
  // The longest run of at least two zero groups (the first of equal runs) becomes "::".
  std::size_t best_start = 8, best_len = 0;
  // A later zero run replaces the best one only when it is strictly longer, so ties keep the
  // first. For 1:0:0:2:0:0:3:4 this gives "1::2:0:0:3:4".
  for (std::size_t i = 0; i < 8;) {
    if (groups[i] != 0) {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < 8 && groups[j] == 0) ++j;
    if (j - i > best_len) best_start = i, best_len = j - i;
    i = j;
  }
  // A lone zero group is not compressed and prints as "0".
  if (best_len < 2) best_start = 8, best_len = 0;
  std::string out;
  for (std::size_t i = 0; i < 8; ++i) {
    if (i == best_start) {
      out += "::";
      // Skips the rest of the run; the loop's ++i then moves past it. For 2001:db8:0:0:0:0:0:1 the
      // run starts at 2 with length 5, so i becomes 6, then 7, and the result is "2001:db8::1".
      i += best_len - 1;
      continue;
    }
    // A colon goes between groups, except right after "::", which already ends in one.
    if (!out.empty() && out.back() != ':') out += ':';
    char hex[8];
    // Base-16 to_chars gives lowercase digits without leading zeros; a group has at most four
    // digits.
    const auto end = std::to_chars(hex, hex + sizeof hex, groups[i], 16).ptr;
    out.append(hex, end);
  }
  return out;
}

// Runs pfctl and separates two failures: pfctl could not be run (start_error as context), or it
// ran and reported failure (failure_prefix followed by its failure text).
Status run_checked(const Host& host, std::vector<std::string> args, std::string start_error,
                   std::string_view failure_prefix) {
  auto outcome = run(host, host.layout.pfctl, std::move(args));
  if (!outcome) return fail(std::move(outcome.error()).context(std::move(start_error)));
  if (!outcome->success()) return fail(std::string(failure_prefix) + pf::failure_text(*outcome));
  return {};
}

// A missing key gives an empty list. If the key is present it must be an array whose items are all
// strings; one non-string item fails the whole key.
Result<std::vector<std::string>> json_texts(const Json& object, std::string_view key) {
  std::vector<std::string> out;
  const auto it = object.find(key);
  if (it == object.end()) return out;
  if (!it->is_array()) return fail("\"" + std::string(key) + "\" n'est pas une liste");
  for (const auto& item : *it) {
    if (!item.is_string()) return fail("\"" + std::string(key) + "\" n'est pas une liste de textes");
    out.push_back(item.get<std::string>());
  }
  return out;
}

// Parses the parameter before touching the state, so bad input fails without reading or writing
// anything. `list` selects ips or domaines.
template <class Parse>
Status change_list(const Host& host, std::string_view param, Parse parse,
                   std::vector<std::string> EtatBlocklist::*list, bool add,
                   Status (*apply)(const Host&, const std::vector<std::string>&)) {
  auto entry = parse(param);
  if (!entry) return fail(std::move(entry.error()));
  // A state file that exists but cannot be read fails the change here, so it is never overwritten
  // by a list holding only this entry.
  auto read = read_blocklist_state(host.layout);
  if (!read) return fail(std::move(read.error()));
  auto state = std::move(*read);
  auto& entries = state.*list;
  if (add) {
    // Adding an entry already present leaves the list as it is. The list is still applied and
    // saved.
    if (std::find(entries.begin(), entries.end(), *entry) == entries.end()) entries.push_back(*entry);
  } else {
    // Removes every equal entry. Removing an absent one still applies and saves the unchanged
    // list.
    std::erase(entries, *entry);
  }
  // The apply step gets the whole list, not just the change. On failure it returns before saving,
  // so the state file keeps the old list.
  if (auto applied = apply(host, entries); !applied) return applied;
  return save_blocklist_state(host.layout, state);
}

}  // namespace

// The UTF-8 check looks at the raw parameter and trimming comes after it; the error message quotes
// the untrimmed text.
Result<std::string> canonical_ip(std::string_view param) {
  if (text::is_valid_utf8(param)) {
    if (auto ip = parse_ip(text::trim(param))) return *ip;
  }
  return fail("adresse IP invalide : " + std::string(param));
}

bool is_host_name(std::string_view name) {
  return name.find('.') != std::string_view::npos && has_host_name_labels(name);
}

bool has_host_name_labels(std::string_view name) {
  if (name.empty() || name.size() > 253) return false;
  std::size_t start = 0;
  // The `<=` also visits the text after a final dot, so "a.b." ends with an empty label and is
  // refused, as is a leading dot.
  while (start <= name.size()) {
    auto end = name.find('.', start);
    if (end == std::string_view::npos) end = name.size();
    const auto label = name.substr(start, end - start);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
    for (const char c : label) {
      // Only ASCII is accepted, so lower-cased non-ASCII letters still fail.
      const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
      if (!ok) return false;
    }
    start = end + 1;
  }
  return true;
}

Result<std::string> normalize_domain(std::string_view param) {
  auto refuse = [&] { return fail("domaine invalide : " + std::string(param)); };
  if (!text::is_valid_utf8(param)) return refuse();
  auto s = text::trim(param);
  for (const std::string_view scheme : {"https://", "http://"}) {
    while (s.starts_with(scheme)) s.remove_prefix(scheme.size());
  }
  // With no ':' or '/', find_first_of gives npos and substr keeps the whole text.
  s = s.substr(0, s.find_first_of(":/"));
  while (s.ends_with('.')) s.remove_suffix(1);
  if (s.empty()) return refuse();
  auto name = text::unicode_lower(s);
  if (parse_ip(name) || !is_host_name(name)) return refuse();
  return name;
}

std::string anchor_text(const std::vector<std::string>& ips) {
  std::string out = "# Genere par Quorvi EDR - blocklist IP. Retire au deblocage.\n";
  for (const auto& ip : ips) {
    out += "block drop quick from any to " + ip + "\nblock drop quick from " + ip + " to any\n";
  }
  return out;
}

fs::path anchor_path(const SystemLayout& layout, std::string_view anchor) {
  return layout.pf_anchors_dir / std::string(anchor);
}

std::vector<std::string> hook_lines(std::string_view anchor, const fs::path& file,
                                    std::string_view comment_tail) {
  const std::string name(anchor);
  return {"", "# " + name + " - ajoute par Quorvi EDR, retire " + std::string(comment_tail),
          "anchor \"" + name + "\"", "load anchor \"" + name + "\" from \"" + file.string() + "\""};
}

bool has_pf_hook(std::string_view pf_conf, std::string_view anchor, const fs::path& file) {
  const auto lines = hook_lines(anchor, file, "");
  // Element 0 is the empty separator line, so only the comment, anchor and load lines are
  // compared.
  return pf::has_hook(pf_conf, pf::Hook{lines[1], lines[2], lines[3], true});
}

Status write_pf_anchor(const Host& host, const fs::path& file, std::string_view text) {
  // The file is replaced before the check. pfctl -n parses the rules without loading them, so a
  // syntax error fails here and pf's running rules stay as they were.
  if (auto written = files::replace_file(file, text); !written) {
    return fail(std::move(written.error()).context("ecriture de " + file.string()));
  }
  return run_checked(host, {"-n", "-f", file.string()}, "controle de syntaxe pfctl",
                     "jeu de regles pf invalide : ");
}

Status hook_pf_anchor(const Host& host, pf::Feature feature) {
  const auto& path = host.layout.pf_conf;
  const pf::Hook hook = pf::hook_of(host.layout, feature);
  // apply_locked runs the callback only after the lock is held and pf.conf was read, so `read`
  // tells hook_error which step failed.
  bool read = false;
  hosts_file::EditOptions options;
  // A missing pf.conf is a read error; the hook is never written into a new file.
  options.missing_is_error = true;
  // With an empty label, the lock failure reads "lock for <pf.conf>", which is the text hook_error
  // compares with.
  options.label = "";
  auto hooked = hosts_file::edit_file(
      host.layout, path,
      [&](const std::string& before) -> Result<std::optional<std::string>> {
        read = true;
        return pf::add_hook(before, hook);
      },
      options);
  if (!hooked) return fail(hook_error(std::move(hooked.error()), read, path));
  return {};
}

Error hook_error(Error error, bool read, const fs::path& pf_conf) {
  // The failure came after the read, from add_hook or from the write.
  if (read) return std::move(error).context("ajout de l'anchor dans " + pf_conf.string());
  // pf.conf was not read because the system files lock could not be taken: that is what the
  // caller must see, not a failed read.
  if (error.what() == "lock for " + pf_conf.string()) return Error(error.chain());
  // Any other failure before the callback ran is a read of pf.conf.
  return std::move(error).context("lecture de " + pf_conf.string());
}

void unhook_pf_anchor(const Host& host, pf::Feature feature) {
  (void)pf::unhook_anchor(host.layout, feature);
}

void unload_pf_anchor(const Host& host, pf::Feature feature) {
  // The hook goes first, so the final reload no longer loads the anchor; the flush clears rules
  // already loaded. All outcomes are ignored.
  unhook_pf_anchor(host, feature);
  run_pfctl(host, {"-a", std::string(pf::anchor_name(feature)), "-F", "all"});
  std::error_code ec;
  // With the error_code overload, a failed check counts as absent instead of throwing, and no
  // reload is attempted.
  if (fs::exists(host.layout.pf_conf, ec)) run_pfctl(host, {"-f", host.layout.pf_conf.string()});
}

void run_pfctl(const Host& host, std::vector<std::string> args) {
  (void)run(host, host.layout.pfctl, std::move(args));
}

bool pf_is_enabled(const Host& host) { return pf::pf_is_enabled(host.layout, host.runner); }

Status reload_pf_conf(const Host& host) {
  return run_checked(host, {"-f", host.layout.pf_conf.string()}, "chargement de pf.conf",
                     "pfctl -f a echoue : ");
}

Status enable_pf(const Host& host) {
  return run_checked(host, {"-e"}, "activation de pf", "pfctl -e a echoue : ");
}

void flush_resolver_cache(const Host& host) {
  (void)run(host, host.layout.dscacheutil, {"-flushcache"});
  (void)run(host, host.layout.killall, {"-HUP", "mDNSResponder"});
}

EtatBlocklist load_blocklist_state(const SystemLayout& layout) {
  // Any error, not just a missing file, becomes an empty blocklist.
  return read_blocklist_state(layout).value_or(EtatBlocklist{});
}

Result<EtatBlocklist> read_blocklist_state(const SystemLayout& layout) {
  const auto path = layout.state_dir / kStateFile;
  auto refuse = [&](Error cause) { return fail(std::move(cause).context("lecture de " + path.string())); };
  struct stat st {};
  // The short-circuit reads errno only when lstat failed, and only ENOENT means an empty list.
  // Other failures go on to read_file, which reports them.
  if (::lstat(path.c_str(), &st) != 0 && errno == ENOENT) return EtatBlocklist{};
  auto text = files::read_file(path);
  if (!text) return refuse(std::move(text.error()));
  if (!text::is_valid_utf8(*text)) return refuse(Error("not UTF-8 text"));
  auto parsed = json::parse_strict(*text);
  if (!parsed) return refuse(std::move(parsed.error()));
  if (!parsed->is_object()) return refuse(Error("l'etat blocklist n'est pas un objet JSON"));
  auto ips = json_texts(*parsed, "ips");
  if (!ips) return refuse(std::move(ips.error()));
  auto domaines = json_texts(*parsed, "domaines");
  if (!domaines) return refuse(std::move(domaines.error()));
  // Keys other than "ips" and "domaines" are ignored.
  return EtatBlocklist{std::move(*ips), std::move(*domaines)};
}

Status save_blocklist_state(const SystemLayout& layout, const EtatBlocklist& state) {
  Json object = Json::object();
  object["ips"] = state.ips;
  object["domaines"] = state.domaines;
  return write_state_file(layout, kStateFile, object,
                          "creation du repertoire d'etat avant ecriture de la blocklist",
                          "ecriture de l'etat blocklist");
}

Status write_state_file(const SystemLayout& layout, std::string_view name, const Json& object,
                        std::string mkdir_error, std::string write_error) {
  const auto text = json::dump_pretty(object);
  std::error_code ec;
  // An existing directory is no error; only a real failure sets ec.
  fs::create_directories(layout.state_dir, ec);
  if (ec) return fail(Error::from_error_code(ec).context(std::move(mkdir_error)));
  if (auto written = files::replace_file(layout.state_dir / std::string(name), text); !written) {
    return fail(std::move(written.error()).context(std::move(write_error)));
  }
  return {};
}

Status apply_blocklist_rules(const Host& host, const std::vector<std::string>& ips) {
  const auto file = anchor_path(host.layout, kAnchorName);
  // An empty list tears everything down. pf::release is told whether the blocklist recorded
  // turning pf on, and removal of an absent anchor file is ignored.
  if (ips.empty()) {
    unload_pf_anchor(host, pf::Feature::kBlocklist);
    pf::release(host.layout, host.runner, pf::Feature::kBlocklist,
                pf::has_record(host.layout, pf::Feature::kBlocklist));
    std::error_code ec;
    fs::remove(file, ec);
    return {};
  }
  // The anchor is written and checked before pf.conf is hooked, and pf is on before the final
  // reload loads the hook.
  if (auto written = write_pf_anchor(host, file, anchor_text(ips)); !written) return written;
  if (auto hooked = hook_pf_anchor(host, pf::Feature::kBlocklist); !hooked) return hooked;
  if (!pf_is_enabled(host)) {
    // Rules in a disabled pf block nothing: a failed enabling fails the block.
    if (auto enabled = enable_pf(host); !enabled) return enabled;
    // This record is what has_record later reports when the list becomes empty and release runs.
    pf::record_turned_on(host.layout, pf::Feature::kBlocklist);
  }
  return reload_pf_conf(host);
}

Status apply_hosts_sinkhole(const Host& host, const std::vector<std::string>& domaines) {
  hosts_file::Lines sinkhole;
  for (const auto& domain : domaines) {
    // Invalid names are skipped with a warning rather than failing the edit, so one bad entry does
    // not stop the others from being sink-holed.
    if (!is_host_name(domain)) {
      log::warn(kLogTarget, "Domaine invalide ignore dans la blocklist", {{"domaine", domain}});
      continue;
    }
    const auto tail = "\t" + domain + "\t# " + std::string(kAnchorName);
    sinkhole.push_back("0.0.0.0" + tail);
    sinkhole.push_back("::" + tail);
  }
  auto edited =
      hosts_file::edit(host.layout, [&](const hosts_file::Lines& before) -> Result<hosts_file::Lines> {
        // Drops every line containing the marker anywhere, then trailing blanks, so repeated
        // applies neither duplicate entries nor add blank lines. An empty list only removes.
        auto lines = hosts_file::strip_marker_lines(before, kAnchorName);
        hosts_file::drop_trailing_blank_lines(lines);
        lines.insert(lines.end(), sinkhole.begin(), sinkhole.end());
        return lines;
      });
  if (!edited) {
    return fail(
        std::move(edited.error()).context("ecriture du sinkhole dans " + host.layout.hosts_file.string()));
  }
  // Runs after every successful edit, including one that changed nothing.
  flush_resolver_cache(host);
  return {};
}

Status block_ip(const Host& host, std::string_view param) {
  return change_list(host, param, canonical_ip, &EtatBlocklist::ips, true, apply_blocklist_rules);
}

Status unblock_ip(const Host& host, std::string_view param) {
  return change_list(host, param, canonical_ip, &EtatBlocklist::ips, false, apply_blocklist_rules);
}

Status block_domain(const Host& host, std::string_view param) {
  return change_list(host, param, normalize_domain, &EtatBlocklist::domaines, true, apply_hosts_sinkhole);
}

Status unblock_domain(const Host& host, std::string_view param) {
  return change_list(host, param, normalize_domain, &EtatBlocklist::domaines, false, apply_hosts_sinkhole);
}

Status restore_blocklist(const Host& host) {
  auto read = read_blocklist_state(host.layout);
  if (!read) return fail(std::move(read.error()));
  const auto& state = *read;
  // With nothing saved, neither pf nor the hosts file is touched.
  if (state.ips.empty() && state.domaines.empty()) return {};
  // The IP rules come first; if they fail, the hosts file is not edited.
  if (auto rules = apply_blocklist_rules(host, state.ips); !rules) return rules;
  return apply_hosts_sinkhole(host, state.domaines);
}

}  // namespace quorvi::blocklist
