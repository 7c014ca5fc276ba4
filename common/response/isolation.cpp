/*
 * Isolates the host and takes the isolation down again, keeping a record of what each attempt
 * changed. isolate_host resolves the SOC before touching anything, then calls pin_soc and
 * apply_steps; each step notes its change in an Attempt so that roll_back can undo exactly that
 * much. The SOC must answer through the new rules and the state file must be written before the
 * isolation counts. Only then is the pf record beside the anchor dropped, since the state file
 * holds it from then on. reconcile_isolation replays or removes an isolation at start-up, and
 * lift_isolation removes one.
 */
#include "common/response/isolation.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <optional>
#include <system_error>
#include <utility>

#include "common/files.h"
#include "common/json.h"
#include "common/logging.h"
#include "common/response/hosts_file.h"
#include "common/response/pf_shared.h"
#include "common/text.h"

namespace quorvi::isolation {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kLogTarget = "common::isolation";
// This file's existence in the state directory is what marks an isolation as in force, for
// isolation_in_force and therefore for both roll_back and reconcile_isolation.
constexpr std::string_view kStateFile = "isolation.etat";
constexpr std::string_view kHookCommentTail = "a la levee d'isolation";

// The blocklist helpers need only the layout and the process runner, so the Network is left out.
blocklist::Host pf_host(const Host& host) { return {host.layout, host.runner}; }

fs::path anchor_file(const SystemLayout& layout) { return blocklist::anchor_path(layout, kAnchorName); }

// The server address without white space and leading schemes.
std::string_view without_scheme(std::string_view url) {
  auto s = text::trim(url);
  for (const std::string_view scheme : {"https://", "http://"}) {
    while (s.starts_with(scheme)) s.remove_prefix(scheme.size());
  }
  return s;
}

// An exact match on a whole entry of the change list; a longer entry that merely contains the
// marker does not count.
bool has_pf_enabled_marker(const std::vector<std::string>& changes) {
  return std::find(changes.begin(), changes.end(), kPfEnabledByUs) != changes.end();
}

// What one isolation attempt changed on the host, so that a failure can take it back.
struct Attempt {
  // An isolation was in force before (its state file exists): a failure must leave it as it was.
  bool in_force = false;
  // The anchor file as it was, if there was one.
  std::optional<std::string> anchor_before;
  // Set before the anchor is written (see apply_steps), so that a write which fails part way still
  // gets the anchor restored or removed.
  bool anchor_written = false;
  std::optional<hosts_file::Replaced> hook;  // pf.conf around the hook's addition
  // True only when this attempt itself ran the enabling; pf that was already on leaves it false,
  // so a roll-back never disables pf it did not turn on.
  bool pf_turned_on = false;
  // The record that isolation turned pf on was written by this attempt (see apply_steps).
  bool pf_record_written = false;
  std::optional<hosts_file::Replaced> pins;  // the hosts file around the pinning
};

// Errors are ignored, and a record that is already gone is not a failure.
void drop_pf_record(const SystemLayout& layout) {
  std::error_code ec;
  fs::remove(pf::record_path(layout, pf::Feature::kIsolation), ec);
}

// symlink_status counts a dangling link as present. Any error other than "no such file" also
// counts as in force, so a state directory that cannot be read (permission denied, for instance)
// never leads to an isolation being torn down.
bool isolation_in_force(const SystemLayout& layout) {
  std::error_code ec;
  const auto status = fs::symlink_status(layout.state_dir / kStateFile, ec);
  return ec ? ec != std::errc::no_such_file_or_directory : fs::exists(status);
}

// The pin lines of a hosts text.
hosts_file::Lines pins_of(const std::string& text) {
  // A line counts as a pin line when it holds kAnchorName anywhere, the same test that
  // strip_marker_lines applies.
  hosts_file::Lines pins;
  for (auto& line : hosts_file::parse(text)) {
    if (line.find(kAnchorName) != std::string::npos) pins.push_back(std::move(line));
  }
  return pins;
}

// Puts the pin lines back as they were before the attempt.
void restore_pins(const Host& host, const hosts_file::Replaced& pins) {
  // When the hosts file still holds the text the pinning wrote, undo_edit writes back the earlier
  // text. Otherwise the current pin lines are swapped for the earlier ones, and the other lines
  // are left as they now stand.
  const auto old_pins = pins_of(pins.before);
  const auto otherwise =
      hosts_file::lines_edit([&](const hosts_file::Lines& now) -> Result<hosts_file::Lines> {
        auto lines = hosts_file::strip_marker_lines(now, kAnchorName);
        lines.insert(lines.end(), old_pins.begin(), old_pins.end());
        return lines;
      });
  // The resolver caches are flushed only when the undo succeeded.
  if (hosts_file::undo_edit(host.layout, host.layout.hosts_file, pins, otherwise)) {
    blocklist::flush_resolver_cache(pf_host(host));
  }
}

// Takes back what a failed attempt changed: everything when no isolation was in force, else
// exactly the attempt's own changes, so that the isolation in force stays byte for byte.
void roll_back(const Host& host, const Attempt& attempt) {
  const auto pf = pf_host(host);
  // With no isolation in force before, the whole isolation comes down. The marker is passed only
  // when this attempt turned pf on, although remove_isolation_rules still looks for a pf record of
  // its own.
  if (!attempt.in_force) {
    remove_isolation_rules(host, attempt.pf_turned_on ? std::vector<std::string>{std::string(kPfEnabledByUs)}
                                                      : std::vector<std::string>{});
    if (attempt.pins) {
      restore_pins(host, *attempt.pins);
    } else {
      // pin_soc wrote nothing, so any pin line found now is stripped.
      unpin_soc_hosts(host);
    }
    return;
  }
  const auto file = anchor_file(host.layout);
  if (attempt.hook) {
    const pf::Hook hook = pf::hook_of(host.layout, pf::Feature::kIsolation);
    hosts_file::EditOptions options;
    // An empty label makes the errors read "<step> <path>". The result is dropped because a
    // roll-back goes on past failures.
    options.label = "";
    (void)hosts_file::undo_edit(
        host.layout, host.layout.pf_conf, *attempt.hook,
        [&](const std::string& now) -> Result<std::optional<std::string>> {
          // Used when pf.conf has changed since the hook was added: only the hook is taken out of
          // the current text.
          return pf::remove_hook(now, hook);
        },
        options);
  }
  if (attempt.anchor_written) {
    std::error_code ec;
    if (attempt.anchor_before) {
      (void)files::replace_file(file, *attempt.anchor_before);
    } else {
      fs::remove(file, ec);
    }
  }
  // pf reads the restored anchor and pf.conf only on this reload. The order matters: pf is
  // disabled after the rules are back, and the pins come last.
  if (attempt.anchor_written || attempt.hook) blocklist::run_pfctl(pf, {"-f", host.layout.pf_conf.string()});
  if (attempt.pf_turned_on) blocklist::run_pfctl(pf, {"-d"});
  if (attempt.pf_record_written) drop_pf_record(host.layout);
  if (attempt.pins) restore_pins(host, *attempt.pins);
}

// The steps of apply_isolation, noting each change in `attempt`.
Status apply_steps(const Host& host, const std::vector<std::string>& ips, std::uint16_t port,
                   Attempt& attempt) {
  const auto pf = pf_host(host);
  const auto file = anchor_file(host.layout);
  // Noted before the write, because a failed write may already have changed the file.
  attempt.anchor_written = true;
  if (auto written = blocklist::write_pf_anchor(pf, file, anchor_text(ips, port)); !written) return written;
  // Tells hook_error whether the failure came before or after pf.conf was read.
  bool read = false;
  hosts_file::EditOptions options;
  // pf.conf must exist: a missing file is an error rather than a file created with only the hook
  // in it.
  options.missing_is_error = true;
  options.label = "";
  const pf::Hook hook = pf::hook_of(host.layout, pf::Feature::kIsolation);
  auto hooked = hosts_file::edit_file(
      host.layout, host.layout.pf_conf,
      [&](const std::string& before) -> Result<std::optional<std::string>> {
        read = true;
        return pf::add_hook(before, hook);
      },
      options);
  if (!hooked) return fail(blocklist::hook_error(std::move(hooked.error()), read, host.layout.pf_conf));
  // nullopt when pf.conf already held the hook. attempt.hook then stays empty, and roll_back
  // leaves pf.conf alone.
  attempt.hook = std::move(*hooked);
  if (!blocklist::pf_is_enabled(pf)) {
    // Recorded before pf goes on: a process killed from here on, before "isolation.etat"
    // holds the record, still leaves it for whoever takes the isolation down.
    if (!pf::has_record(host.layout, pf::Feature::kIsolation)) {
      // A record written earlier is left as it is, so pf_record_written marks only a record that
      // this attempt made.
      pf::record_turned_on(host.layout, pf::Feature::kIsolation);
      attempt.pf_record_written = true;
    }
    // Rules in a disabled pf filter nothing: a failed enabling fails the isolation.
    if (auto enabled = blocklist::enable_pf(pf); !enabled) {
      // pf stayed off, so the record this attempt wrote is false and goes. One that existed before
      // stays.
      if (attempt.pf_record_written) drop_pf_record(host.layout);
      attempt.pf_record_written = false;
      return enabled;
    }
    attempt.pf_turned_on = true;
  }
  // The reload is the last step. If it fails, pf_turned_on may already be true, and roll_back then
  // disables pf.
  return blocklist::reload_pf_conf(pf);
}

// Pins the SOC's host to its addresses in the hosts file, replacing any pin line there;
// a failure is logged and the isolation goes on without.
void pin_soc(const Host& host, const std::vector<std::string>& ips, std::string_view soc, Attempt& attempt) {
  const auto pins = pin_lines(ips, soc);
  auto pinned =
      hosts_file::edit(host.layout, [&](const hosts_file::Lines& before) -> Result<hosts_file::Lines> {
        auto lines = hosts_file::strip_marker_lines(before, kAnchorName);
        lines.insert(lines.end(), pins.begin(), pins.end());
        return lines;
      });
  if (!pinned) {
    const auto err =
        std::move(pinned.error()).context("epinglage du SOC dans " + host.layout.hosts_file.string());
    log::warn(kLogTarget,
              "SOC non epingle dans hosts : le canal SOC ne survivra pas a l'expiration du cache DNS",
              {{"erreur", err.chain()}});
  } else if (*pinned) {
    attempt.pins = std::move(**pinned);
    blocklist::flush_resolver_cache(pf_host(host));
  }
}

std::string joined(const std::vector<std::string>& ips) {
  std::string out;
  // For example, {"a","b"} gives "a,b", and an empty list gives "".
  for (const auto& ip : ips) out += (out.empty() ? "" : ",") + ip;
  return out;
}

// Whether any part of an isolation stands on the host: its anchor file, its hook in pf.conf,
// a pin line in the hosts file.
bool isolation_parts_present(const SystemLayout& layout) {
  std::error_code ec;
  // A dangling link also counts as an anchor that is present.
  if (fs::exists(fs::symlink_status(anchor_file(layout), ec))) return true;
  // A pf.conf or hosts file that cannot be read, or is not UTF-8, counts as holding no part of an
  // isolation.
  const auto pf_conf = files::read_utf8_file(layout.pf_conf);
  if (pf_conf && pf::mentions_hook(*pf_conf, pf::hook_of(layout, pf::Feature::kIsolation))) return true;
  const auto hosts = files::read_utf8_file(layout.hosts_file);
  return hosts && hosts->find(kAnchorName) != std::string::npos;
}

// Whether a TCP connection to one of the SOC's addresses opens through the new rules.
bool soc_reachable(const Host& host, std::string_view server_url) {
  auto soc = soc_host_from_url(server_url);
  auto port = soc_port_from_url(server_url);
  if (!soc || !port) return false;
  // Resolves again after the rules are in place, then tries the addresses in order until one
  // connects. Each try may wait kConnectTimeout, so three silent addresses take up to 24 seconds.
  // A failed resolution counts as unreachable.
  auto ips = host.network.resolve(*soc, *port);
  if (!ips) return false;
  return std::any_of(ips->begin(), ips->end(), [&](const std::string& ip) {
    return host.network.connects(ip, *port, kConnectTimeout);
  });
}

Result<std::vector<std::string>> texts(const Json& object, std::string_view key) {
  std::vector<std::string> out;
  const auto it = object.find(key);
  // A missing key gives an empty list and no error. Callers that need the key must check for it
  // themselves.
  if (it == object.end()) return out;
  if (!it->is_array()) return fail("\"" + std::string(key) + "\" n'est pas une liste");
  for (const auto& item : *it) {
    if (!item.is_string()) return fail("\"" + std::string(key) + "\" n'est pas une liste de textes");
    out.push_back(item.get<std::string>());
  }
  return out;
}

Result<std::uint64_t> number(const Json& object, std::string_view key) {
  const auto it = object.find(key);
  // Only non-negative integers pass: -1, 1.5 and "3" are all errors.
  if (it == object.end() || !it->is_number_unsigned()) {
    return fail("\"" + std::string(key) + "\" manque ou n'est pas un entier positif");
  }
  return it->get<std::uint64_t>();
}

}  // namespace

Result<std::string> soc_host_from_url(std::string_view url) {
  auto s = without_scheme(url);
  s = s.substr(0, s.find_first_of(":/"));
  if (s.empty()) return fail("URL SOC sans hote exploitable : " + std::string(url));
  return std::string(s);
}

Result<std::uint16_t> soc_port_from_url(std::string_view url) {
  auto s = without_scheme(url);
  // The path is cut off before the colon is looked for: "soc.example/x:9" has no port and gives
  // 443, as does "soc.example:".
  s = s.substr(0, s.find('/'));
  const auto colon = s.find(':');
  const auto digits = colon == std::string_view::npos ? std::string_view{} : s.substr(colon + 1);
  if (digits.empty()) return kDefaultSocPort;
  std::uint16_t port = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
  // from_chars rejects "99999" as out of range, and the end check rejects "80a"; 0 is refused
  // separately.
  if (ec != std::errc{} || end != digits.data() + digits.size() || port == 0) {
    return fail("port SOC invalide : " + std::string(url));
  }
  return port;
}

std::string anchor_text(const std::vector<std::string>& ips, std::uint16_t port) {
  // pf uses the first matching quick rule, so the pass rules come before the final "block drop
  // all". Loopback and DHCP (client port 68 to server port 67) stay open so the host keeps its own
  // services and its lease.
  std::string out =
      "# Genere par Quorvi EDR - isolation reseau. Retire a la levee.\n"
      "pass quick on lo0 all\n"
      "pass out quick proto udp from any port 68 to any port 67\n";
  const auto p = std::to_string(port);
  for (const auto& ip : ips) {
    out += "pass out quick proto tcp to " + ip + " port " + p + "\n";
    out += "pass in quick proto tcp from " + ip + " port " + p + "\n";
  }
  out += "block drop all\n";
  return out;
}

std::vector<std::string> pin_lines(const std::vector<std::string>& ips, std::string_view soc_host) {
  std::vector<std::string> out;
  for (const auto& ip : ips)
    out.push_back(ip + "\t" + std::string(soc_host) + "\t# " + std::string(kAnchorName));
  return out;
}

Result<std::vector<std::string>> apply_isolation(const Host& host, const std::vector<std::string>& ips,
                                                 std::uint16_t port) {
  // The Attempt is only used to build the change list. Nothing is rolled back here when a step
  // fails.
  Attempt attempt;
  if (auto applied = apply_steps(host, ips, port, attempt); !applied) return fail(std::move(applied.error()));
  std::vector<std::string> changes;
  if (attempt.pf_turned_on) changes.emplace_back(kPfEnabledByUs);
  return changes;
}

void remove_isolation_rules(const Host& host, const std::vector<std::string>& changes) {
  const auto pf = pf_host(host);
  blocklist::unload_pf_anchor(pf, pf::Feature::kIsolation);
  // pf is let go as turned on by the isolation when either the change list or the record beside
  // the anchor says so.
  pf::release(host.layout, host.runner, pf::Feature::kIsolation,
              has_pf_enabled_marker(changes) || pf::has_record(host.layout, pf::Feature::kIsolation));
  std::error_code ec;
  fs::remove(anchor_file(host.layout), ec);
}

void unpin_soc_hosts(const Host& host) {
  // Without a pin line the edit changes nothing and the file is not written.
  auto edited =
      hosts_file::edit(host.layout, [](const hosts_file::Lines& before) -> Result<hosts_file::Lines> {
        return hosts_file::strip_marker_lines(before, kAnchorName);
      });
  if (edited && *edited) blocklist::flush_resolver_cache(pf_host(host));
}

Result<EtatIsolation> isolate_host(const Host& host, std::string_view server_url) {
  // Every check before the first change: a URL, port or DNS failure returns before any file is
  // touched.
  auto soc = soc_host_from_url(server_url);
  if (!soc) return fail(std::move(soc.error()).context("resolution du SOC avant isolation"));
  auto port = soc_port_from_url(server_url);
  if (!port) return fail(std::move(port.error()).context("resolution du SOC avant isolation"));
  auto ips = host.network.resolve(*soc, *port);
  if (!ips) {
    return fail(std::move(ips.error())
                    .context("resolution DNS de " + *soc)
                    .context("resolution du SOC avant isolation"));
  }
  // An empty address list would give an anchor that lets no SOC traffic through, so it is refused.
  if (ips->empty()) {
    return fail(
        Error("aucune IP resolue pour le SOC (" + *soc + ")").context("resolution du SOC avant isolation"));
  }
  log::info(kLogTarget, "SOC resolu, mise en isolation", {{"ips", joined(*ips)}});

  Attempt attempt;
  // Both are captured before anything is changed, so roll_back knows whether an isolation already
  // existed and what the anchor held.
  attempt.in_force = isolation_in_force(host.layout);
  attempt.anchor_before = files::read_utf8_file(anchor_file(host.layout));
  // Isolating again finds pf on; the record that a former isolation turned it on is kept.
  auto previous = load_isolation_state(host.layout);

  // A failed pin is only logged. The rules are still applied.
  pin_soc(host, *ips, *soc, attempt);

  if (auto applied = apply_steps(host, *ips, *port, attempt); !applied) {
    roll_back(host, attempt);
    return fail(std::move(applied.error()).context("application des regles d'isolation"));
  }
  std::vector<std::string> changes;
  // The marker is carried over. For example, a first isolation turned pf on, so a second finds pf
  // on with pf_turned_on false; previous still holds the marker, and the new record keeps it.
  if (attempt.pf_turned_on ||
      (attempt.in_force && previous && has_pf_enabled_marker(previous->regles_desactivees))) {
    changes.emplace_back(kPfEnabledByUs);
  }

  // A rule set that cuts off the SOC as well is undone rather than recorded.
  if (!soc_reachable(host, server_url)) {
    log::error(kLogTarget, "SOC injoignable APRES isolation : retour arriere automatique");
    roll_back(host, attempt);
    return fail("isolation annulee : le SOC n'etait plus joignable une fois les regles posees");
  }

  EtatIsolation state;
  state.ips_soc = *ips;
  // The last contact starts at the moment of isolation.
  state.isole_depuis = unix_now_secs();
  state.dernier_contact_soc = unix_now_secs();
  state.homme_mort_secs = kDeadManSecs;
  state.regles_desactivees = changes;
  if (auto saved = save_isolation_state(host.layout, state); !saved) {
    log::error(kLogTarget, "Temoin d'isolation non ecrit : retour arriere",
               {{"erreur", saved.error().chain()}});
    roll_back(host, attempt);
    return fail(std::move(saved.error()).context("isolation annulee : l'etat n'a pas pu etre persiste"));
  }
  // "isolation.etat" holds the record that pf was turned on from now on.
  if (attempt.pf_record_written) drop_pf_record(host.layout);
  log::warn(kLogTarget, "Poste ISOLE : seul le SOC reste joignable");
  return state;
}

Reconciled reconcile_isolation(const Host& host, std::string_view server_url) {
  // With no state file, any part found is removed with an empty change list. pf::release may still
  // turn pf off through a record left beside the anchor.
  if (!isolation_in_force(host.layout)) {
    if (!isolation_parts_present(host.layout)) return Reconciled::kNone;
    remove_isolation_rules(host, {});
    unpin_soc_hosts(host);
    log::warn(kLogTarget, "Isolation incomplete retiree au demarrage : poste non isole");
    return Reconciled::kRemoved;
  }
  auto state = load_isolation_state(host.layout);
  // An existing but unreadable record is neither replayed nor removed.
  if (!state) {
    log::error(kLogTarget, "Etat d'isolation illisible au demarrage : isolation laissee en l'etat",
               {{"erreur", state.error().chain()}});
    return Reconciled::kUnchanged;
  }
  Attempt attempt;
  attempt.in_force = true;
  // Pins are set only when the URL yields a host. An invalid port falls back to 443 rather than
  // skipping the rules.
  if (auto soc = soc_host_from_url(server_url)) pin_soc(host, state->ips_soc, *soc, attempt);
  const std::uint16_t port = soc_port_from_url(server_url).value_or(kDefaultSocPort);
  // On failure, whatever apply_steps had already changed stays in place, and kUnchanged is
  // reported.
  if (auto applied = apply_steps(host, state->ips_soc, port, attempt); !applied) {
    log::error(kLogTarget, "Isolation non retablie au demarrage",
               {{"erreur", applied.error().chain()}, {"ips", joined(state->ips_soc)}});
    return Reconciled::kUnchanged;
  }
  // pf had been off, for instance after a reboot, and was turned on now. The record gains the
  // marker so that a later lift turns pf off again.
  if (attempt.pf_turned_on && !has_pf_enabled_marker(state->regles_desactivees)) {
    state->regles_desactivees.emplace_back(kPfEnabledByUs);
    // Without the record in "isolation.etat", the one beside the anchor stays.
    if (!save_isolation_state(host.layout, *state)) attempt.pf_record_written = false;
  }
  // Dropped only when the state file holds the marker. It already did, or it was just saved with
  // it.
  if (attempt.pf_record_written) drop_pf_record(host.layout);
  log::warn(kLogTarget, "Isolation retablie au demarrage : seul le SOC reste joignable",
            {{"ips", joined(state->ips_soc)}});
  return Reconciled::kWhole;
}

Status lift_isolation(const Host& host) {
  const auto path = host.layout.state_dir / kStateFile;
  auto state = load_isolation_state(host.layout);
  // An unreadable record gives an empty change list. remove_isolation_rules still checks the
  // record beside the anchor.
  remove_isolation_rules(host, state ? state->regles_desactivees : std::vector<std::string>{});
  unpin_soc_hosts(host);
  std::error_code ec;
  // The state file goes last. Until it is removed, reconcile_isolation treats the isolation as in
  // force. A file that is already gone is not an error.
  fs::remove(path, ec);
  if (ec) return fail(Error::from_error_code(ec).context("suppression de l'etat d'isolation"));
  log::info(kLogTarget, "Poste DESISOLE");
  return {};
}

Result<EtatIsolation> load_isolation_state(const SystemLayout& layout) {
  const auto path = layout.state_dir / kStateFile;
  const auto text = files::read_utf8_file(path);
  if (!text) return fail("lecture de " + path.string());
  auto parsed = json::parse_strict(*text);
  // The parse error is returned as it stands, without a context naming the file.
  if (!parsed) return fail(std::move(parsed.error()));
  if (!parsed->is_object()) return fail("l'etat d'isolation n'est pas un objet JSON");
  EtatIsolation state;
  auto ips = texts(*parsed, "ips_soc");
  if (!ips) return fail(std::move(ips.error()));
  // texts accepts a missing key, so presence is checked here. A non-list "ips_soc" is reported
  // before a missing one would be.
  if (!parsed->contains("ips_soc")) return fail("\"ips_soc\" manque");
  auto since = number(*parsed, "isole_depuis");
  if (!since) return fail(std::move(since.error()));
  auto contact = number(*parsed, "dernier_contact_soc");
  if (!contact) return fail(std::move(contact.error()));
  auto dead_man = number(*parsed, "homme_mort_secs");
  if (!dead_man) return fail(std::move(dead_man.error()));
  // Missing "regles_desactivees" gives an empty change list.
  auto changes = texts(*parsed, "regles_desactivees");
  if (!changes) return fail(std::move(changes.error()));
  return EtatIsolation{*ips, *since, *contact, *dead_man, *changes};
}

Status save_isolation_state(const SystemLayout& layout, const EtatIsolation& state) {
  // The same five keys that load_isolation_state reads back.
  Json object = Json::object();
  object["ips_soc"] = state.ips_soc;
  object["isole_depuis"] = state.isole_depuis;
  object["dernier_contact_soc"] = state.dernier_contact_soc;
  object["homme_mort_secs"] = state.homme_mort_secs;
  object["regles_desactivees"] = state.regles_desactivees;
  return blocklist::write_state_file(layout, kStateFile, object,
                                     "creation du repertoire d'etat avant ecriture de l'isolation",
                                     "ecriture de l'etat d'isolation");
}

std::uint64_t unix_now_secs() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  // A clock set before the epoch gives a negative count, which is clamped to 0.
  return secs < 0 ? 0 : static_cast<std::uint64_t>(secs);
}

Result<std::vector<std::string>> SystemNetwork::resolve(const std::string& host, std::uint16_t port) {
  addrinfo hints{};
  // Both IPv4 and IPv6. SOCK_STREAM keeps the resolver from listing each address once per socket
  // type, though duplicates are not removed here.
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const int rc = ::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found);
  // Nothing is allocated when getaddrinfo fails, so there is nothing to free.
  if (rc != 0) return fail(::gai_strerror(rc));
  std::vector<std::string> out;
  for (auto* a = found; a != nullptr; a = a->ai_next) {
    char buffer[INET6_ADDRSTRLEN] = {};
    const void* raw = nullptr;
    if (a->ai_family == AF_INET) {
      raw = &reinterpret_cast<const sockaddr_in*>(a->ai_addr)->sin_addr;
    } else if (a->ai_family == AF_INET6) {
      raw = &reinterpret_cast<const sockaddr_in6*>(a->ai_addr)->sin6_addr;
    } else {
      continue;
    }
    // Addresses that cannot be turned into text, or that canonical_ip rejects, are skipped, so the
    // list can come back empty.
    if (::inet_ntop(a->ai_family, raw, buffer, sizeof buffer) == nullptr) continue;
    auto canonical = blocklist::canonical_ip(buffer);
    if (canonical) out.push_back(*canonical);
  }
  ::freeaddrinfo(found);
  return out;
}

bool SystemNetwork::connects(const std::string& address, std::uint16_t port, std::chrono::seconds timeout) {
  addrinfo hints{};
  // A numeric address only: no DNS lookup happens. A host name fails here and counts as not
  // connecting.
  hints.ai_flags = AI_NUMERICHOST;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (::getaddrinfo(address.c_str(), std::to_string(port).c_str(), &hints, &found) != 0) return false;
  bool open = false;
  // Only the first result is tried.
  const int fd = ::socket(found->ai_family, SOCK_STREAM, 0);
  // FD_CLOEXEC keeps the socket out of programs started meanwhile. Non-blocking mode lets poll
  // enforce the timeout instead of the system's connect timeout.
  if (fd >= 0 && ::fcntl(fd, F_SETFD, FD_CLOEXEC) == 0 &&
      ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK) == 0) {
    if (::connect(fd, found->ai_addr, found->ai_addrlen) == 0) {
      open = true;
    } else if (errno == EINPROGRESS) {
      pollfd p{fd, POLLOUT, 0};
      // Waits until the socket is writable or the timeout ends (8 seconds become 8000 ms). A
      // timeout or a poll error leaves open false.
      if (::poll(&p, 1, static_cast<int>(std::chrono::milliseconds(timeout).count())) == 1) {
        int err = 0;
        socklen_t len = sizeof err;
        // Writable also means the attempt has ended, so SO_ERROR decides: a refused connection
        // sets err and gives false.
        open = ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
      }
    }
  }
  if (fd >= 0) ::close(fd);
  ::freeaddrinfo(found);
  return open;
}

}  // namespace quorvi::isolation
