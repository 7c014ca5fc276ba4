/*
 * Names, reads, writes and loads the set of capabilities granted to this agent. Names map to
 * Capability values by position in kNames. Reading goes through the mirror records StateFields and
 * SetFields, whose json_record tables list required and defaulted fields; read_state and read_json
 * insist on a JSON object before using them, then move the mirror into the public type.
 * write_capability_set writes every state in full, with null for an absent policy id. load returns
 * an empty set stamped now when the file cannot be stat'd; otherwise it reads the file, checks
 * UTF-8 and parses.
 */
#include "common/capabilities/capabilities.h"

#include <sys/stat.h>

#include "common/config/config.h"
#include "common/files.h"
#include "common/text.h"

namespace quorvi {

namespace {

// capability_name indexes this array by the enum's value, and capability_from_name returns
// kAllCapabilities at the same index, so both rely on the same order.
constexpr std::array<std::string_view, 9> kNames = {
    "patch_management",  "quarantine",      "zero_trust",         "dlp", "dll_hijack", "rmm_inventory",
    "rmm_file_transfer", "rmm_script_exec", "rmm_remote_desktop",
};

// Lists all nine names in table order, e.g. "unknown variant `foo`, expected one of
// `patch_management`, `quarantine`, …", reported at the path of the offending key.
Error unknown_capability(const std::string& name, const json::Path& at) {
  std::string message = "unknown variant `" + name + "`, expected one of ";
  for (std::size_t i = 0; i < kNames.size(); ++i) {
    if (i != 0) message += ", ";
    message += "`" + std::string(kNames[i]) + "`";
  }
  return json::read_error(std::move(message), at);
}

// Record mirrors of the two types: they carry the field tables, while the public readers
// insist on the object form (the record reader would also take positional arrays).
struct StateFields {
  bool enabled = false;
  Json config;
  std::optional<std::string> policy_id;
};

Result<CapabilityState> read_state(const Json& value, const json::Path& at);

// The first bad key ends the read: an unknown name or an invalid state fails the whole map, with
// that key's path in the error.
Result<CapabilityMap> read_capability_map(const Json& value, const json::Path& at) {
  if (!value.is_object()) return fail(json::invalid_type(value, "a map", at));
  CapabilityMap out;
  for (auto it = value.begin(); it != value.end(); ++it) {
    const std::string& name = it.key();
    std::optional<Capability> capability = capability_from_name(name);
    if (!capability) return fail(unknown_capability(name, at.field(name)));
    Result<CapabilityState> state = read_state(it.value(), at.field(name));
    if (!state) return propagate(state);
    // A capability given twice: the later entry wins.
    out.insert_or_assign(*capability, std::move(*state));
  }
  return out;
}

struct SetFields {
  std::uint64_t version = 0;
  UtcTime asserted_at{};
  CapabilityMap capabilities;
};

// "enabled" must be present; "config" and "policy_id" may be omitted.
constexpr auto json_record(json::Tag<StateFields>) {
  return json::record<StateFields>("CapabilityState", json::required("enabled", &StateFields::enabled),
                                   json::defaulted("config", &StateFields::config),
                                   json::defaulted("policy_id", &StateFields::policy_id));
}

// A missing "capabilities" key is allowed; a present one goes through read_capability_map, so only
// objects with known names are accepted.
constexpr auto json_record(json::Tag<SetFields>) {
  return json::record<SetFields>(
      "CapabilitySet", json::required("version", &SetFields::version),
      json::required("asserted_at", &SetFields::asserted_at),
      json::defaulted("capabilities", &SetFields::capabilities, &read_capability_map));
}

// The object check comes first, so a positional array that the record reader would take is
// rejected here.
Result<CapabilityState> read_state(const Json& value, const json::Path& at) {
  if (!value.is_object()) return fail(json::invalid_type(value, "struct CapabilityState", at));
  Result<StateFields> fields = json::Reader<StateFields>::read(value, at);
  if (!fields) return propagate(fields);
  return CapabilityState{fields->enabled, std::move(fields->config), std::move(fields->policy_id)};
}

Json state_to_json(const CapabilityState& state) {
  Json out = Json::object();
  out["enabled"] = state.enabled;
  out["config"] = state.config;
  out["policy_id"] = state.policy_id ? Json(*state.policy_id) : Json(nullptr);
  return out;
}

}  // namespace

// No bounds check: the value must be one of the enum's own values to stay inside kNames.
std::string_view capability_name(Capability capability) {
  return kNames[static_cast<std::size_t>(capability)];
}

// A linear, case-sensitive exact match over the nine names; anything else yields nullopt.
std::optional<Capability> capability_from_name(std::string_view name) {
  for (std::size_t i = 0; i < kNames.size(); ++i) {
    if (kNames[i] == name) return kAllCapabilities[i];
  }
  return std::nullopt;
}

// Stamped with the system clock; version and capabilities keep their defaults.
CapabilitySet CapabilitySet::empty() { return empty(system_clock()->now_utc()); }

CapabilitySet CapabilitySet::empty(UtcTime now) {
  CapabilitySet set;
  set.asserted_at = now;
  return set;
}

const CapabilityState* CapabilitySet::find(Capability capability) const {
  auto it = capabilities.find(capability);
  return it == capabilities.end() ? nullptr : &it->second;
}

// Fills all nine entries. Quarantine and ZeroTrust are always on and DllHijack is always off; the
// other six follow the flags. Every entry gets a null config and kLegacyPolicyId.
CapabilitySet CapabilitySet::from_legacy_flags(const LegacyCapabilityFlags& flags, UtcTime now) {
  CapabilitySet set = empty(now);
  auto put = [&](Capability c, bool enabled) {
    set.capabilities[c] = CapabilityState{enabled, Json(nullptr), std::string(kLegacyPolicyId)};
  };
  put(Capability::PatchManagement, flags.patch_management);
  put(Capability::Quarantine, true);
  put(Capability::ZeroTrust, true);
  put(Capability::Dlp, flags.dlp);
  put(Capability::DllHijack, false);
  put(Capability::RmmInventory, flags.rmm_inventory);
  put(Capability::RmmFileTransfer, flags.rmm_file_transfer);
  put(Capability::RmmScriptExec, flags.rmm_script_exec);
  put(Capability::RmmRemoteDesktop, flags.rmm_remote_desktop);
  return set;
}

// Copies the six enablement settings out of the config sections, then stamps the set with the
// current system time.
CapabilitySet CapabilitySet::from_legacy_config(const AppConfig& config) {
  LegacyCapabilityFlags flags;
  flags.patch_management = config.patch_management.enabled;
  flags.dlp = config.tessarin_dlp.enabled;
  flags.rmm_inventory = config.rmm.inventory_enabled;
  flags.rmm_file_transfer = config.rmm.file_transfer_enabled;
  flags.rmm_script_exec = config.rmm.script_exec_enabled;
  flags.rmm_remote_desktop = config.rmm.remote_desktop_enabled;
  return from_legacy_flags(flags, system_clock()->now_utc());
}

Result<CapabilitySet> read_json(json::Tag<CapabilitySet>, const Json& value, const json::Path& at) {
  if (!value.is_object()) return fail(json::invalid_type(value, "struct CapabilitySet", at));
  Result<SetFields> fields = json::Reader<SetFields>::read(value, at);
  if (!fields) return propagate(fields);
  CapabilitySet set;
  set.version = fields->version;
  set.asserted_at = fields->asserted_at;
  set.capabilities = std::move(fields->capabilities);
  return set;
}

Result<CapabilitySet> read_capability_set(const Json& value) { return json::read<CapabilitySet>(value); }

Result<CapabilitySet> parse_capability_set(std::string_view text) {
  return json::read_document<CapabilitySet>(text);
}

std::string write_capability_set(const CapabilitySet& set) {
  Json caps = Json::object();
  for (const auto& [capability, state] : set.capabilities) {
    caps[std::string(capability_name(capability))] = state_to_json(state);
  }
  Json out = Json::object();
  out["version"] = set.version;
  // Written as RFC 3339 with a Z suffix, the form read back for "asserted_at".
  out["asserted_at"] = format_rfc3339(set.asserted_at, Rfc3339Suffix::Z);
  out["capabilities"] = std::move(caps);
  return json::dump_pretty(out);
}

Result<CapabilitySet> CapabilitySet::load(const std::filesystem::path& data_dir) {
  const std::filesystem::path path = data_dir / kCapabilitiesFile;
  struct stat st {};
  // Any stat failure, not only a missing file, gives an empty set stamped now instead of an error.
  if (::stat(path.c_str(), &st) != 0) return empty();

  Result<std::string> text_read = files::read_file(path);
  if (!text_read) return fail(std::move(text_read.error()).context("read " + path.string()));
  const std::string& content = *text_read;
  // Invalid UTF-8 is rejected before parsing and reported under "read <path>"; parse errors are
  // wrapped in "parse <path>".
  if (!text::is_valid_utf8(content)) {
    return fail(Error("stream did not contain valid UTF-8").context("read " + path.string()));
  }
  Result<CapabilitySet> set = parse_capability_set(content);
  if (!set) return fail(std::move(set.error()).context("parse " + path.string()));
  return set;
}

}  // namespace quorvi
