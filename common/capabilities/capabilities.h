// The capability set: which optional functions of the agent the server has switched on,
// each with its own free-form configuration. The heartbeat reply and "capabilities.json"
// carry it in the same JSON shape.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/json.h"
#include "common/time.h"

namespace quorvi {

struct AppConfig;

// The nine capabilities, in their fixed order.
enum class Capability : std::uint8_t {
  PatchManagement,
  Quarantine,
  ZeroTrust,
  Dlp,
  DllHijack,
  RmmInventory,
  RmmFileTransfer,
  RmmScriptExec,
  RmmRemoteDesktop,
};

inline constexpr std::array<Capability, 9> kAllCapabilities = {
    Capability::PatchManagement,  Capability::Quarantine,
    Capability::ZeroTrust,        Capability::Dlp,
    Capability::DllHijack,        Capability::RmmInventory,
    Capability::RmmFileTransfer,  Capability::RmmScriptExec,
    Capability::RmmRemoteDesktop,
};

// The serialised name ("patch_management", ..., "rmm_remote_desktop"), also the display
// text of log fields, audit records and error messages.
std::string_view capability_name(Capability capability);
// Exact, case-sensitive match of a serialised name.
std::optional<Capability> capability_from_name(std::string_view name);

// The desired state of one capability.
struct CapabilityState {
  bool enabled = false;
  Json config;  // null when the server gives none
  std::optional<std::string> policy_id;

  friend bool operator==(const CapabilityState&, const CapabilityState&) = default;
};

using CapabilityMap = std::map<Capability, CapabilityState>;

// The six configuration flags the bootstrap set is built from.
struct LegacyCapabilityFlags {
  bool patch_management = false;    // patch_management.enabled
  bool dlp = false;                 // tessarin_dlp.enabled
  bool rmm_inventory = false;       // rmm.inventory_enabled
  bool rmm_file_transfer = false;   // rmm.file_transfer_enabled
  bool rmm_script_exec = false;     // rmm.script_exec_enabled
  bool rmm_remote_desktop = false;  // rmm.remote_desktop_enabled
};

inline constexpr std::string_view kCapabilitiesFile = "capabilities.json";
inline constexpr std::string_view kLegacyPolicyId = "legacy-config";

// The whole desired set, versioned by the server. Capabilities without an entry count as
// disabled everywhere.
struct CapabilitySet {
  std::uint64_t version = 0;  // 0: never asserted by the server
  UtcTime asserted_at{};
  CapabilityMap capabilities;

  // Version 0, asserted now, no entries.
  static CapabilitySet empty();
  static CapabilitySet empty(UtcTime now);

  // Reads "capabilities.json" in `data_dir`. A file whose status cannot be obtained (it does
  // not exist) gives the empty set; an unreadable file "read <path>", a file that is not a
  // valid set "parse <path>", each over the cause.
  static Result<CapabilitySet> load(const std::filesystem::path& data_dir);

  // The set built from the configuration flags when nothing was persisted: version 0,
  // asserted now, all nine capabilities with null config and policy "legacy-config";
  // quarantine and zero_trust always on, dll_hijack always off.
  static CapabilitySet from_legacy_config(const AppConfig& config);
  static CapabilitySet from_legacy_flags(const LegacyCapabilityFlags& flags, UtcTime now);

  // The entry of `capability`, if the set has one.
  const CapabilityState* find(Capability capability) const;

  friend bool operator==(const CapabilitySet&, const CapabilitySet&) = default;
};

// Reads a set from an already parsed JSON value (the heartbeat reply's `capabilities`
// member). Strict: it must be an object; `version` and `asserted_at` are required; an
// unknown capability name or a recognised key given twice fails the whole set; unknown
// keys are skipped; a capability given twice keeps the later entry (values read by
// json::read_document keep such repeats).
Result<CapabilitySet> read_capability_set(const Json& value);
// Parses and reads the text of a set; only white space may follow the object.
Result<CapabilitySet> parse_capability_set(std::string_view text);

// The text of "capabilities.json": pretty JSON with `version`, `asserted_at` (RFC 3339,
// "Z") and `capabilities`, each entry with `enabled`, `config` and `policy_id`; no final
// line break.
std::string write_capability_set(const CapabilitySet& set);

// Reader hook: lets records hold a CapabilitySet (or an optional one) as a field.
Result<CapabilitySet> read_json(json::Tag<CapabilitySet>, const Json& value, const json::Path& at);

}  // namespace quorvi
