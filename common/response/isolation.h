// Network isolation: cuts the host off from every peer except the SOC server. The pf anchor
// "quorvi_isolation" lets through loopback traffic, DHCP requests and TCP to and from the
// SOC's addresses on the server's port, and drops everything else; the SOC's host name is
// pinned in the hosts file so that it stays resolvable while DNS is dropped. The isolation is
// recorded in "isolation.etat" in the state directory only once the SOC was reached through
// the new rules; otherwise everything is rolled back.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/response/blocklist.h"

namespace quorvi::isolation {

// The anchor name; also the marker of the hook lines in pf.conf and the pin lines.
inline constexpr std::string_view kAnchorName = "quorvi_isolation";
// Change marker: the isolation turned pf on.
inline constexpr std::string_view kPfEnabledByUs = "pf:active-par-nous";
inline constexpr std::uint16_t kDefaultSocPort = 443;
inline constexpr std::chrono::seconds kConnectTimeout{8};
inline constexpr std::uint64_t kDeadManSecs = 14400;

// The record of an isolation.
struct EtatIsolation {
  std::vector<std::string> ips_soc;
  std::uint64_t isole_depuis = 0;
  std::uint64_t dernier_contact_soc = 0;
  std::uint64_t homme_mort_secs = kDeadManSecs;
  std::vector<std::string> regles_desactivees;
  bool operator==(const EtatIsolation&) const = default;
};

// Name resolution and the reachability test, replaceable in tests.
class Network {
 public:
  virtual ~Network() = default;
  // Canonical texts of every address of `host`, IPv4 and IPv6, in the resolver's order.
  virtual Result<std::vector<std::string>> resolve(const std::string& host, std::uint16_t port) = 0;
  // Whether a TCP connection to the address opens within `timeout`; it is closed at once.
  virtual bool connects(const std::string& address, std::uint16_t port, std::chrono::seconds timeout) = 0;
};

// The system resolver and real TCP connections.
class SystemNetwork : public Network {
 public:
  Result<std::vector<std::string>> resolve(const std::string& host, std::uint16_t port) override;
  bool connects(const std::string& address, std::uint16_t port, std::chrono::seconds timeout) override;
};

// Where isolation acts.
struct Host {
  const SystemLayout& layout;
  ProcessRunner& runner;
  Network& network;
};

// The host of a server address: white space, leading "https://" and "http://" (lower case)
// and anything from the first ':' or '/' removed, case kept.
// Error: "URL SOC sans hote exploitable : <url>".
Result<std::string> soc_host_from_url(std::string_view url);

// The port of a server address: the digits after the host's ':'; 443 when there are none.
// Error: "port SOC invalide : <url>".
Result<std::uint16_t> soc_port_from_url(std::string_view url);

// The anchor file's text for the SOC's addresses and port.
std::string anchor_text(const std::vector<std::string>& ips, std::uint16_t port);

// The hosts-file pin lines of the SOC's host, one per address.
std::vector<std::string> pin_lines(const std::vector<std::string>& ips, std::string_view soc_host);

// Resolves and pins the SOC, applies the rules, checks the SOC is still reachable and saves
// the record. On a failure after the host was changed, everything is rolled back; when an
// isolation was in force already, exactly the attempt's changes are taken back, so that the
// isolation in force (anchor, hook, pins, pf and its record) stays as it was.
Result<EtatIsolation> isolate_host(const Host& host, std::string_view server_url);

// What reconcile_isolation found and did.
enum class Reconciled {
  kNone,       // no part of an isolation stood: nothing done
  kRemoved,    // parts stood without "isolation.etat": they were taken down
  kWhole,      // "isolation.etat" exists: the whole isolation it records was applied again
  kUnchanged,  // "isolation.etat" exists but could not be read or applied: logged, left as is
};

// Brings the isolation to one consistent state at start-up, whatever a process killed part
// way through isolate_host or lift_isolation left: with "isolation.etat", the whole isolation
// of its addresses (anchor, hook, pins for the server's host, pf on, the record that pf was
// turned on kept); without it, none of it (anchor, hook and pins removed, pf let go). Logs
// which, at WARN; nothing when no part stood.
Reconciled reconcile_isolation(const Host& host, std::string_view server_url);

// Removes rules, pins and record. Error: "suppression de l'etat d'isolation".
Status lift_isolation(const Host& host);

// Writes the anchor, hooks it, turns pf on when it is off (a failed `pfctl -e` fails) and
// reloads pf.conf. Returns the change list: kPfEnabledByUs when pf was turned on here.
Result<std::vector<std::string>> apply_isolation(const Host& host, const std::vector<std::string>& ips,
                                                 std::uint16_t port);

// Removes hook, anchor rules and file, and lets pf go (pf::release) with the change list's
// record that the isolation turned it on. Best effort.
void remove_isolation_rules(const Host& host, const std::vector<std::string>& changes);

// Removes every pin line from the hosts file; without one, the file is neither written nor
// the resolver caches flushed. Best effort.
void unpin_soc_hosts(const Host& host);

// The saved record; an error when it is missing or not a valid one.
Result<EtatIsolation> load_isolation_state(const SystemLayout& layout);
Status save_isolation_state(const SystemLayout& layout, const EtatIsolation& state);

// Whole seconds since the Unix epoch; 0 before it.
std::uint64_t unix_now_secs();

}  // namespace quorvi::isolation
