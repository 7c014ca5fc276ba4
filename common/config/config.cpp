/*
 * Builds the program's typed configuration from three layers merged in order: built-in defaults,
 * an optional config file, and environment variables carrying the prefix. Each later layer
 * overrides the one before. The merged tree is then read into records. Each record type lists its
 * fields in a RecordSpec, and read_record matches a table or a list against that list. Each field
 * goes to the read_value overload for its member's type, and those overloads convert strings,
 * numbers and booleans between each other. Errors give the offending kind and value, the dotted
 * key and where the value came from. After a successful read, four directory settings that are
 * relative are anchored at the executable's directory, or else at the working directory.
 */
#include "common/config/config.h"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <iterator>
#include <limits>

#include "common/files.h"
#include "common/logging.h"
#include "common/platform/system_layout.h"
#include "common/text.h"

// Declared here so ConfigLoadContext::current can walk the process environment, whose entries have
// the form NAME=VALUE.
extern char** environ;

namespace quorvi {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kLogTarget = "common::config";
constexpr std::string_view kEnvironmentOrigin = "the environment";
// The prefix is compared with the name after it is lower-cased, so any letter case of the prefix
// in a variable's name matches.
constexpr std::string_view kEnvironmentPrefix = "edr__";  // "EDR" and the separator, lower-cased
constexpr std::string_view kFileBaseName = "config";
// Finding this exact file only chooses the directory. read_config_file then searches that
// directory for the base name with each known extension, so the extension it actually reads is
// chosen there.
constexpr std::string_view kFileBesideExecutable = "config.toml";

// ---------------------------------------------------------------------------------------------
// Error texts.

// A text quoted with its special characters escaped, so that the error shows what was written.
std::string debug_quoted(std::string_view s) {
  // Example: the text a"b followed by a tab becomes "a\"b\t", quotes included, so an error message
  // shows exactly what was written.
  std::string out = "\"";
  for (char c : s) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\0':
        out += "\\0";
        break;
      default:
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
          static constexpr char kHex[] = "0123456789abcdef";
          out += "\\u{";
          // The high digit is written only from 0x10 up, which is why single-digit escapes carry
          // no leading zero.
          if (static_cast<unsigned char>(c) >= 0x10) out += kHex[static_cast<unsigned char>(c) >> 4];
          out += kHex[static_cast<unsigned char>(c) & 0xF];
          out += '}';
        } else {
          out += c;
        }
    }
  }
  return out + "\"";
}

// The kind and value of an offending value: `string "abc"`, "integer `-5`", "map", ...
std::string unexpected(const ConfigValue& v) {
  // One overload for each alternative of the value's variant. std::visit needs every alternative
  // handled, so a new alternative in ConfigValue without an overload here does not compile.
  struct Describe {
    std::string operator()(const ConfigValue::Null&) const { return "null"; }
    std::string operator()(const std::string& s) const { return "string " + debug_quoted(s); }
    std::string operator()(bool b) const { return b ? "boolean `true`" : "boolean `false`"; }
    std::string operator()(std::int64_t i) const { return "integer `" + std::to_string(i) + "`"; }
    std::string operator()(std::uint64_t u) const { return "integer `" + std::to_string(u) + "`"; }
    std::string operator()(double d) const {
      std::string text = config_float_text(d);
      // A finite whole float gets ".0" so that it cannot be mistaken for an integer: 3.0 is
      // described as floating point `3.0`. Non-finite values keep the text config_float_text gives
      // them.
      if (std::isfinite(d) && text.find('.') == std::string::npos) text += ".0";
      return "floating point `" + text + "`";
    }
    std::string operator()(const ConfigValue::List&) const { return "sequence"; }
    std::string operator()(const ConfigValue::Table&) const { return "map"; }
  };
  return std::visit(Describe{}, v.data);
}

// Gives "invalid type: <found>, expected <expected>", then " for key `k`" and " in <origin>", each
// only when non-empty. The root record is read with an empty key, so its own errors carry no key
// part.
std::unexpected<Error> type_error(const std::string& found, std::string_view expected, const std::string& key,
                                  const std::string& origin) {
  std::string message = "invalid type: " + found + ", expected " + std::string(expected);
  if (!key.empty()) message += " for key `" + key + "`";
  if (!origin.empty()) message += " in " + origin;
  return fail(std::move(message));
}

// Describes the value itself and takes its origin from the value, so an environment value's error
// ends with "in the environment".
std::unexpected<Error> type_error(const ConfigValue& v, std::string_view expected, const std::string& key) {
  return type_error(unexpected(v), expected, key, v.origin);
}

// join_key("", "agent") gives "agent" and join_key("agent", "data_dir") gives "agent.data_dir", so
// keys read from the root carry no leading dot.
std::string join_key(const std::string& parent, std::string_view name) {
  return parent.empty() ? std::string(name) : parent + "." + std::string(name);
}

// ---------------------------------------------------------------------------------------------
// Conversions of one value to the kind of its field.

std::optional<bool> boolean_word(std::string_view s) {
  // Compared after ASCII lower-casing, so "Yes", "ON" and "TRUE" are all accepted. "1" and "0"
  // count as words here, so callers that try this before a number parse read them as booleans.
  const std::string lower = text::ascii_lower(s);
  if (lower == "true" || lower == "yes" || lower == "on" || lower == "1") return true;
  if (lower == "false" || lower == "no" || lower == "off" || lower == "0") return false;
  return std::nullopt;
}

// Numbers also become booleans: any non-zero value is true, so 2 and 0.5 give true, while 0 and
// -0.0 give false. A string must be one of the boolean words, and null, lists and tables are
// refused.
Status read_value(const ConfigValue& v, const std::string& key, bool& out) {
  if (auto* b = std::get_if<bool>(&v.data)) {
    out = *b;
  } else if (auto* s = std::get_if<std::string>(&v.data)) {
    auto word = boolean_word(*s);
    if (!word) return type_error(v, "a boolean", key);
    out = *word;
  } else if (auto* i = std::get_if<std::int64_t>(&v.data)) {
    out = *i != 0;
  } else if (auto* u = std::get_if<std::uint64_t>(&v.data)) {
    out = *u != 0;
  } else if (auto* d = std::get_if<double>(&v.data)) {
    out = *d != 0.0;
  } else {
    return type_error(v, "a boolean", key);
  }
  return ok();
}

// A decimal integer with an optional leading "+", as unsigned 64-bit.
std::optional<std::uint64_t> decimal_u64(std::string_view s) {
  // Only one leading '+' is removed. "-3", " 3", "" and "+" are all refused because every
  // remaining character must be a digit.
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty() || !std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    // The overflow is checked before multiplying. Example with max = 18446744073709551615: for v =
    // 1844674407370955161 and digit 6, (max-6)/10 = 1844674407370955160 is less than v, so the
    // text is refused. With digit 5, (max-5)/10 equals v, which passes and yields exactly max.
    if (v > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
    v = v * 10 + digit;
  }
  return v;
}

// A negative signed integer is refused, and other integers copy through. A string is tried as a
// boolean word before it is tried as a decimal, so "yes" gives 1, "10" gives 10 and "1.5" is
// refused.
Status read_value(const ConfigValue& v, const std::string& key, std::uint64_t& out) {
  if (auto* i = std::get_if<std::int64_t>(&v.data)) {
    if (*i < 0) return type_error(v, "an unsigned 64 bit or less integer", key);
    out = static_cast<std::uint64_t>(*i);
  } else if (auto* u = std::get_if<std::uint64_t>(&v.data)) {
    out = *u;
  } else if (auto* s = std::get_if<std::string>(&v.data)) {
    if (auto word = boolean_word(*s)) {
      out = *word ? 1 : 0;
    } else if (auto number = decimal_u64(*s)) {
      out = *number;
    } else {
      return type_error(v, "an integer", key);
    }
  } else if (auto* b = std::get_if<bool>(&v.data)) {
    out = *b ? 1 : 0;
  } else if (auto* d = std::get_if<double>(&v.data)) {
    // Halves away from zero; below zero (and NaN) gives 0, beyond the range the largest value.
    const double r = std::round(*d);
    // Worked values: 2.5 rounds to 3, 2.4 to 2, -7.0 gives 0 and 1e20 gives the largest value.
    if (std::isnan(r) || r <= 0) {
      out = 0;
    } else if (r >= 18446744073709551616.0) {
      out = std::numeric_limits<std::uint64_t>::max();
    } else {
      out = static_cast<std::uint64_t>(r);
    }
  } else {
    return type_error(v, "an integer", key);
  }
  return ok();
}

// Reads through the 64-bit conversion, so the same coercions apply, then refuses anything above
// 4294967295. The error describes the converted number, so the string "5000000000" is reported as
// integer `5000000000`.
Status read_value(const ConfigValue& v, const std::string& key, std::uint32_t& out) {
  std::uint64_t wide = 0;
  if (auto st = read_value(v, key, wide); !st) return st;
  if (wide > std::numeric_limits<std::uint32_t>::max()) {
    return type_error("integer `" + std::to_string(wide) + "`", "an unsigned 32 bit integer", key, v.origin);
  }
  out = static_cast<std::uint32_t>(wide);
  return ok();
}

// Scalars become text: true gives "true", 42 gives "42", and a float uses config_float_text. Null,
// lists and tables are refused.
Status read_value(const ConfigValue& v, const std::string& key, std::string& out) {
  if (auto* s = std::get_if<std::string>(&v.data)) {
    out = *s;
  } else if (auto* b = std::get_if<bool>(&v.data)) {
    out = *b ? "true" : "false";
  } else if (auto* i = std::get_if<std::int64_t>(&v.data)) {
    out = std::to_string(*i);
  } else if (auto* u = std::get_if<std::uint64_t>(&v.data)) {
    out = std::to_string(*u);
  } else if (auto* d = std::get_if<double>(&v.data)) {
    out = config_float_text(*d);
  } else {
    return type_error(v, "a string", key);
  }
  return ok();
}

// Null clears the option. Any other scalar is converted as a string, so a value of false gives the
// text "false".
Status read_value(const ConfigValue& v, const std::string& key, std::optional<std::string>& out) {
  if (std::holds_alternative<ConfigValue::Null>(v.data)) {
    out.reset();
    return ok();
  }
  std::string text;
  if (auto st = read_value(v, key, text); !st) return st;
  out = std::move(text);
  return ok();
}

// The text is taken unchanged as the path. Relative paths are anchored later, and only for the
// four settings resolve_relative_paths lists.
Status read_value(const ConfigValue& v, const std::string& key, fs::path& out) {
  std::string text;
  if (auto st = read_value(v, key, text); !st) return st;
  out = fs::path(std::move(text));
  return ok();
}

// Only a list is accepted; a lone string is not wrapped into a one-element list. Each element is
// converted as a string under the key "name[k]", so a bad second element is reported with key
// `name[1]`. The first failing element stops the read, and out is only replaced after every
// element has been converted.
Status read_value(const ConfigValue& v, const std::string& key, std::vector<std::string>& out) {
  auto* list = std::get_if<ConfigValue::List>(&v.data);
  if (list == nullptr) return type_error(v, "a sequence", key);
  std::vector<std::string> texts;
  texts.reserve(list->size());
  for (std::size_t k = 0; k < list->size(); ++k) {
    std::string text;
    if (auto st = read_value((*list)[k], key + "[" + std::to_string(k) + "]", text); !st) return st;
    texts.push_back(std::move(text));
  }
  out = std::move(texts);
  return ok();
}

// ---------------------------------------------------------------------------------------------
// Records as data: each record type lists its fields in declaration order.

enum class Need { kRequired, kRecordDefault };
// A required field must appear in the merged tree, or reading its record fails.
constexpr Need kRequired = Need::kRequired;
// An optional field that is absent keeps the value the record gets from value-initialisation in
// read_record. That value comes from the record type, not from config_defaults.
constexpr Need kOptional = Need::kRecordDefault;

// One field of record type R: its name in the tree, whether it is required, and a converter that
// writes the value into the field's member of a record being built.
template <class R>
struct Field {
  std::string_view name;
  Need need;
  std::function<Status(const ConfigValue&, const std::string&, R&)> read;
};

// Left undefined on purpose. Only specialisations exist, and the Record concept accepts exactly
// the types that have one with a kName.
template <class R>
struct RecordSpec;  // kName and fields() for each record type

template <class R>
concept Record = requires {
  { RecordSpec<R>::kName } -> std::convertible_to<std::string_view>;
};

// Declared ahead of its definition because nested records recurse: read_record calls a field
// converter, which calls read_value, which comes back to read_record.
template <Record R>
Status read_record(const ConfigValue& v, const std::string& key, R& out);

// Makes nested record members, such as AppConfig::sender, readable by the same field machinery.
// Overload resolution sends any type with a RecordSpec here.
template <Record R>
Status read_value(const ConfigValue& v, const std::string& key, R& out) {
  return read_record(v, key, out);
}

// The member pointer is captured by value. T picks the read_value overload at compile time, so
// adding a member of a new type needs a matching overload.
template <class R, class T>
Field<R> field(std::string_view name, T R::*member, Need need) {
  return {name, need, [member](const ConfigValue& v, const std::string& key, R& record) {
            return read_value(v, key, record.*member);
          }};
}

// Field order matters twice: it is the element order of the positional (list) form, and the order
// in which missing required fields are found.
template <>
struct RecordSpec<AgentConfig> {
  static constexpr std::string_view kName = "AgentConfig";
  static const std::vector<Field<AgentConfig>>& fields() {
    using R = AgentConfig;
    // A function-local static, built once on first use (the language makes that initialisation
    // thread-safe) and shared by every later read.
    static const std::vector<Field<R>> kFields = {
        field("hostname", &R::hostname, kOptional),
        field("data_dir", &R::data_dir, kRequired),
    };
    return kFields;
  }
};

template <>
struct RecordSpec<LogConfig> {
  static constexpr std::string_view kName = "LogConfig";
  static const std::vector<Field<LogConfig>>& fields() {
    using R = LogConfig;
    static const std::vector<Field<R>> kFields = {
        field("level", &R::level, kRequired),
        field("directory", &R::directory, kRequired),
        field("console_output", &R::console_output, kRequired),
    };
    return kFields;
  }
};

template <>
struct RecordSpec<TessarinLogsConfig> {
  static constexpr std::string_view kName = "TessarinLogsConfig";
  static const std::vector<Field<TessarinLogsConfig>>& fields() {
    using R = TessarinLogsConfig;
    static const std::vector<Field<R>> kFields = {
        field("enabled", &R::enabled, kRequired),
        field("interval_seconds", &R::interval_seconds, kRequired),
        field("event_logs", &R::event_logs, kRequired),
        field("max_events_per_pull", &R::max_events_per_pull, kRequired),
        field("output_file", &R::output_file, kRequired),
        field("checkpoint_file", &R::checkpoint_file, kRequired),
    };
    return kFields;
  }
};

template <>
struct RecordSpec<ResponseConfig> {
  static constexpr std::string_view kName = "ResponseConfig";
  static const std::vector<Field<ResponseConfig>>& fields() {
    using R = ResponseConfig;
    // allowlist_rules is the only optional field in this record, and config_defaults has no entry
    // for it, so when no layer sets it, it keeps the record's initial value.
    static const std::vector<Field<R>> kFields = {
        field("enabled", &R::enabled, kRequired),
        field("prevention_enabled", &R::prevention_enabled, kRequired),
        field("min_severity", &R::min_severity, kRequired),
        field("channel_capacity", &R::channel_capacity, kRequired),
        field("allowlist_images", &R::allowlist_images, kRequired),
        field("allowlist_paths", &R::allowlist_paths, kRequired),
        field("allowlist_rules", &R::allowlist_rules, kOptional),
    };
    return kFields;
  }
};

template <>
struct RecordSpec<NetworkConfig> {
  static constexpr std::string_view kName = "NetworkConfig";
  static const std::vector<Field<NetworkConfig>>& fields() {
    using R = NetworkConfig;
    static const std::vector<Field<R>> kFields = {
        field("aggregation_enabled", &R::aggregation_enabled, kRequired),
        field("aggregation_max_entries", &R::aggregation_max_entries, kRequired),
        field("aggregation_interval_buffer_size", &R::aggregation_interval_buffer_size, kRequired),
    };
    return kFields;
  }
};

template <>
struct RecordSpec<TessarinThreatsConfig> {
  static constexpr std::string_view kName = "TessarinThreatsConfig";
  static const std::vector<Field<TessarinThreatsConfig>>& fields() {
    using R = TessarinThreatsConfig;
    // Only the first eight fields are required, and config_defaults provides each of them,
    // including every field inside response and network. None of the optional fields has a default
    // entry, so any one not set by the file or the environment keeps the record's initial value.
    static const std::vector<Field<R>> kFields = {
        field("enabled", &R::enabled, kRequired),
        field("sigma_enabled", &R::sigma_enabled, kRequired),
        field("sigma_rules_path", &R::sigma_rules_path, kRequired),
        field("yara_enabled", &R::yara_enabled, kRequired),
        field("yara_rules_path", &R::yara_rules_path, kRequired),
        field("output_file", &R::output_file, kRequired),
        field("response", &R::response, kRequired),
        field("network", &R::network, kRequired),
        field("memory_scan_interval_seconds", &R::memory_scan_interval_seconds, kOptional),
        field("ioc_enabled", &R::ioc_enabled, kOptional),
        field("ioc_file", &R::ioc_file, kOptional),
        field("ioc_min_confidence", &R::ioc_min_confidence, kOptional),
        field("ioc_severity_min", &R::ioc_severity_min, kOptional),
        field("ioc_auto_response", &R::ioc_auto_response, kOptional),
        field("persistence_enabled", &R::persistence_enabled, kOptional),
        field("persistence_extra_paths", &R::persistence_extra_paths, kOptional),
        field("hosts_tamper_detection", &R::hosts_tamper_detection, kOptional),
        field("rogue_ca_detection", &R::rogue_ca_detection, kOptional),
        field("webshell_detection", &R::webshell_detection, kOptional),
        field("webshell_extra_paths", &R::webshell_extra_paths, kOptional),
        field("proxy_tamper_detection", &R::proxy_tamper_detection, kOptional),
        field("browser_ext_detection", &R::browser_ext_detection, kOptional),
        field("firewall_watch_detection", &R::firewall_watch_detection, kOptional),
        field("secctl_watch_detection", &R::secctl_watch_detection, kOptional),
        field("data_staging_detection", &R::data_staging_detection, kOptional),
        field("data_staging_seuil_mo", &R::data_staging_seuil_mo, kOptional),
        field("sniff_watch_detection", &R::sniff_watch_detection, kOptional),
        field("dns_hijack_detection", &R::dns_hijack_detection, kOptional),
        field("remote_access_detection", &R::remote_access_detection, kOptional),
        field("process_masq_detection", &R::process_masq_detection, kOptional),
        field("network_scan_detection", &R::network_scan_detection, kOptional),
        field("network_scan_seuil", &R::network_scan_seuil, kOptional),
        field("cryptominer_detection", &R::cryptominer_detection, kOptional),
        field("bruteforce_detection", &R::bruteforce_detection, kOptional),
        field("bruteforce_seuil", &R::bruteforce_seuil, kOptional),
        field("account_watch", &R::account_watch, kOptional),
        field("suspicious_exec_detection", &R::suspicious_exec_detection, kOptional),
        field("reverse_shell_detection", &R::reverse_shell_detection, kOptional),
        field("bind_shell_detection", &R::bind_shell_detection, kOptional),
        field("preload_injection_detection", &R::preload_injection_detection, kOptional),
        field("log_tamper_detection", &R::log_tamper_detection, kOptional),
        field("sshd_backdoor_detection", &R::sshd_backdoor_detection, kOptional),
        field("sshd_extra_config_paths", &R::sshd_extra_config_paths, kOptional),
        field("pam_backdoor_detection", &R::pam_backdoor_detection, kOptional),
        field("pam_extra_config_paths", &R::pam_extra_config_paths, kOptional),
        field("kmod_detection", &R::kmod_detection, kOptional),
        field("kext_extra_dirs", &R::kext_extra_dirs, kOptional),
        field("suid_detection", &R::suid_detection, kOptional),
        field("suid_extra_dirs", &R::suid_extra_dirs, kOptional),
        field("ptrace_detection", &R::ptrace_detection, kOptional),
        field("download_exec_detection", &R::download_exec_detection, kOptional),
        field("inhibit_recovery_detection", &R::inhibit_recovery_detection, kOptional),
        field("service_stop_detection", &R::service_stop_detection, kOptional),
        field("data_destruction_detection", &R::data_destruction_detection, kOptional),
        field("shell_profile_detection", &R::shell_profile_detection, kOptional),
        field("shell_profile_extra_paths", &R::shell_profile_extra_paths, kOptional),
        field("protocol_tunnel_detection", &R::protocol_tunnel_detection, kOptional),
        field("rmm_tool_detection", &R::rmm_tool_detection, kOptional),
        field("ssh_authkey_detection", &R::ssh_authkey_detection, kOptional),
        field("ssh_authkey_extra_paths", &R::ssh_authkey_extra_paths, kOptional),
        field("malicious_job_detection", &R::malicious_job_detection, kOptional),
        field("malicious_job_extra_paths", &R::malicious_job_extra_paths, kOptional),
        field("credential_theft_detection", &R::credential_theft_detection, kOptional),
        field("container_escape_detection", &R::container_escape_detection, kOptional),
        field("data_exfil_detection", &R::data_exfil_detection, kOptional),
        field("lateral_movement_detection", &R::lateral_movement_detection, kOptional),
        field("lolbin_detection", &R::lolbin_detection, kOptional),
        field("shell_escape_detection", &R::shell_escape_detection, kOptional),
        field("anon_proxy_detection", &R::anon_proxy_detection, kOptional),
        field("ransomware_canary_dirs", &R::ransomware_canary_dirs, kOptional),
        field("honeytokens", &R::honeytokens, kOptional),
    };
    return kFields;
  }
};

template <>
struct RecordSpec<SenderConfig> {
  static constexpr std::string_view kName = "SenderConfig";
  static const std::vector<Field<SenderConfig>>& fields() {
    using R = SenderConfig;
    // config_defaults supplies every required field here, api_key included as the empty string.
    // enforce_command_signature has no default entry.
    static const std::vector<Field<R>> kFields = {
        field("enabled", &R::enabled, kRequired),
        field("server_url", &R::server_url, kRequired),
        field("api_key", &R::api_key, kRequired),
        field("interval_seconds", &R::interval_seconds, kRequired),
        field("batch_size", &R::batch_size, kRequired),
        field("cursors_file", &R::cursors_file, kRequired),
        field("verify_tls", &R::verify_tls, kRequired),
        field("rules_sync_interval_seconds", &R::rules_sync_interval_seconds, kRequired),
        field("enforce_command_signature", &R::enforce_command_signature, kOptional),
    };
    return kFields;
  }
};

template <>
struct RecordSpec<PatchManagementConfig> {
  static constexpr std::string_view kName = "PatchManagementConfig";
  static const std::vector<Field<PatchManagementConfig>>& fields() {
    using R = PatchManagementConfig;
    static const std::vector<Field<R>> kFields = {
        field("enabled", &R::enabled, kRequired),
        field("scan_interval_seconds", &R::scan_interval_seconds, kRequired),
        field("auto_deploy", &R::auto_deploy, kRequired),
        field("severity_threshold", &R::severity_threshold, kRequired),
    };
    return kFields;
  }
};

template <>
struct RecordSpec<NetworkDlpConfig> {
  static constexpr std::string_view kName = "NetworkDlpConfig";
  static const std::vector<Field<NetworkDlpConfig>>& fields() {
    using R = NetworkDlpConfig;
    // Every field is optional, so an empty network table inside the DLP section reads as the
    // record's initial values. config_defaults still supplies all seven fields.
    static const std::vector<Field<R>> kFields = {
        field("enabled", &R::enabled, kOptional),
        field("blocked_domains", &R::blocked_domains, kOptional),
        field("ipv6_block", &R::ipv6_block, kOptional),
        field("disable_browser_doh", &R::disable_browser_doh, kOptional),
        field("dns_probe_enabled", &R::dns_probe_enabled, kOptional),
        field("dns_probe_sample_size", &R::dns_probe_sample_size, kOptional),
        field("dns_probe_interval_seconds", &R::dns_probe_interval_seconds, kOptional),
    };
    return kFields;
  }
};

template <>
struct RecordSpec<TessarinDlpConfig> {
  static constexpr std::string_view kName = "TessarinDlpConfig";
  static const std::vector<Field<TessarinDlpConfig>>& fields() {
    using R = TessarinDlpConfig;
    static const std::vector<Field<R>> kFields = {
        field("enabled", &R::enabled, kRequired),
        field("usb_enabled", &R::usb_enabled, kRequired),
        field("usb_poll_seconds", &R::usb_poll_seconds, kRequired),
        field("decision_timeout_seconds", &R::decision_timeout_seconds, kRequired),
        field("events_file", &R::events_file, kRequired),
        field("ignore_extensions", &R::ignore_extensions, kRequired),
        field("cloud_folders", &R::cloud_folders, kOptional),
        field("network", &R::network, kOptional),
    };
    return kFields;
  }
};

template <>
struct RecordSpec<RmmConfig> {
  static constexpr std::string_view kName = "RmmConfig";
  static const std::vector<Field<RmmConfig>>& fields() {
    using R = RmmConfig;
    // All four fields are optional, and config_defaults sets each of them to false.
    static const std::vector<Field<R>> kFields = {
        field("inventory_enabled", &R::inventory_enabled, kOptional),
        field("file_transfer_enabled", &R::file_transfer_enabled, kOptional),
        field("script_exec_enabled", &R::script_exec_enabled, kOptional),
        field("remote_desktop_enabled", &R::remote_desktop_enabled, kOptional),
    };
    return kFields;
  }
};

template <>
struct RecordSpec<AppConfig> {
  static constexpr std::string_view kName = "AppConfig";
  static const std::vector<Field<AppConfig>>& fields() {
    using R = AppConfig;
    // The root record. read_app_config passes the whole merged tree with an empty key, so these
    // names are the top-level sections and error keys start with them.
    static const std::vector<Field<R>> kFields = {
        field("agent", &R::agent, kRequired),
        field("logging", &R::logging, kRequired),
        field("tessarin_logs", &R::tessarin_logs, kRequired),
        field("tessarin_threats", &R::tessarin_threats, kRequired),
        field("sender", &R::sender, kRequired),
        field("patch_management", &R::patch_management, kRequired),
        field("tessarin_dlp", &R::tessarin_dlp, kRequired),
        field("rmm", &R::rmm, kOptional),
    };
    return kFields;
  }
};

// One reader for every record: a table of keys (unknown keys skipped) or the positional form.
template <Record R>
Status read_record(const ConfigValue& v, const std::string& key, R& out) {
  // Recurses through nested records using each record's field list. Because the whole list is
  // declared, a table and a list can both be matched against it.
  const auto& fields = RecordSpec<R>::fields();
  const std::string name = "struct " + std::string(RecordSpec<R>::kName);
  // Starts from a value-initialised record, so absent optional fields keep those values. out is
  // assigned only after every step has succeeded, so a failure leaves the caller's record as it
  // was.
  R record{};  // the record defaults
  if (const auto* table = v.as_table()) {
    // Indexed like fields. It records which declared fields a key has supplied, for the duplicate
    // check and the missing-field scan.
    std::vector<bool> seen(fields.size(), false);
    for (const auto& [k, value] : *table) {
      // A linear search by exact name for each key. Keys that match no field are ignored, so a
      // misspelt key is dropped without any error.
      auto it = std::find_if(fields.begin(), fields.end(), [&](const Field<R>& f) { return f.name == k; });
      if (it == fields.end()) continue;
      const auto index = static_cast<std::size_t>(std::distance(fields.begin(), it));
      // A second key naming a field already read is refused rather than overriding the first. The
      // message carries the bare key, not its parent path.
      if (seen[index]) return fail("duplicate field `" + k + "`");
      seen[index] = true;
      if (auto st = it->read(value, join_key(key, k), record); !st) return st;
    }
    // Runs only after every key has been read, so a conversion error is reported before any
    // missing field. The message gives the bare name: a missing data_dir reports "missing field
    // `data_dir`".
    for (std::size_t k = 0; k < fields.size(); ++k) {
      if (!seen[k] && fields[k].need == kRequired)
        return fail("missing field `" + std::string(fields[k].name) + "`");
    }
  } else if (const auto* list = std::get_if<ConfigValue::List>(&v.data)) {
    // Positional form: element k fills field k, and elements beyond the declared fields are
    // ignored.
    const std::size_t given = std::min(list->size(), fields.size());
    for (std::size_t k = 0; k < given; ++k) {
      if (auto st = fields[k].read((*list)[k], join_key(key, fields[k].name), record); !st) return st;
    }
    // Trailing fields may be left out only while they are optional; the first required one fails.
    // Example: a one-element list for AgentConfig leaves data_dir unset and gives "invalid length
    // 1, expected struct AgentConfig with 2 elements".
    for (std::size_t k = given; k < fields.size(); ++k) {
      if (fields[k].need == kRequired) {
        return fail("invalid length " + std::to_string(list->size()) + ", expected " + name + " with " +
                    std::to_string(fields.size()) + " elements");
      }
    }
  } else {
    // Any scalar or null lands here. For example, a string given for the sender section reports
    // "expected struct SenderConfig".
    return type_error(v, name, key);
  }
  out = std::move(record);
  return ok();
}

// ---------------------------------------------------------------------------------------------
// The layers.

std::optional<fs::path> executable_dir_of(const std::optional<fs::path>& executable_path) {
  // Delegates to SystemLayout, so the executable's directory is derived the same way as elsewhere.
  // With no executable path there is no directory.
  SystemLayout layout;
  layout.executable_path = executable_path;
  return layout.executable_dir();
}

// split_dotted("a.b") gives {"a","b"}, "a..b" gives {"a","","b"} and "" gives {""}. Empty parts
// are kept so that the caller can refuse them.
std::vector<std::string> split_dotted(std::string_view key) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (;;) {
    const auto dot = key.find('.', start);
    parts.emplace_back(
        key.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) return parts;
    start = dot + 1;
  }
}

// Uses the overload that does not throw, so an error such as permission denied counts as "not a
// regular file".
bool names_regular_file(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

// The file's path as seen from the working directory, as error messages show it.
std::string display_path(const fs::path& file, const std::optional<fs::path>& working_dir) {
  // lexically_relative yields an empty path when no relative form exists, and then the full path
  // is shown. Example: /opt/app/config.toml seen from /opt/app shows "config.toml", and seen from
  // /home shows "../opt/app/config.toml".
  if (working_dir) {
    fs::path relative = file.lexically_relative(*working_dir);
    if (!relative.empty()) return relative.string();
  }
  return file.string();
}

}  // namespace

std::string default_ioc_file() { return "rules/iocs.json"; }
std::string default_ioc_severity_min() { return "high"; }

// The bottom layer, which the file and then the environment override. Each dotted key becomes a
// nested path in a fresh table: "sender.batch_size" becomes a sender table holding batch_size =
// 100.
ConfigValue config_defaults() {
  using List = ConfigValue::List;
  const std::vector<std::pair<std::string_view, ConfigValue>> defaults = {
      {"agent.data_dir", "data"},
      {"logging.level", "info"},
      {"logging.directory", "logs"},
      {"logging.console_output", true},
      {"tessarin_logs.enabled", true},
      {"tessarin_logs.interval_seconds", 30},
      {"tessarin_logs.event_logs", List{"Security", "System", "Application"}},
      {"tessarin_logs.max_events_per_pull", 5000},
      {"tessarin_logs.output_file", "logs.jsonl"},
      {"tessarin_logs.checkpoint_file", "checkpoint-logs.json"},
      {"tessarin_threats.enabled", true},
      {"tessarin_threats.sigma_enabled", true},
      {"tessarin_threats.sigma_rules_path", "rules/sigma"},
      {"tessarin_threats.yara_enabled", true},
      {"tessarin_threats.yara_rules_path", "rules/yara"},
      {"tessarin_threats.output_file", "threats.jsonl"},
      {"tessarin_threats.response.enabled", false},
      {"tessarin_threats.response.prevention_enabled", false},
      {"tessarin_threats.response.min_severity", "critical"},
      {"tessarin_threats.response.channel_capacity", 128},
      {"tessarin_threats.response.allowlist_images", List{"sshd", "ssh"}},
      {"tessarin_threats.response.allowlist_paths",
       List{"C:\\Windows\\", "C:\\Program Files\\", "C:\\Program Files (x86)\\"}},
      {"tessarin_threats.network.aggregation_enabled", true},
      {"tessarin_threats.network.aggregation_max_entries", 20000},
      {"tessarin_threats.network.aggregation_interval_buffer_size", 50},
      {"sender.enabled", true},
      {"sender.server_url", "https://localhost"},
      {"sender.api_key", ""},
      {"sender.interval_seconds", 10},
      {"sender.batch_size", 100},
      {"sender.cursors_file", ".cursors.json"},
      {"sender.verify_tls", true},
      {"sender.rules_sync_interval_seconds", 3600},
      {"rmm.inventory_enabled", false},
      {"rmm.file_transfer_enabled", false},
      {"rmm.script_exec_enabled", false},
      {"rmm.remote_desktop_enabled", false},
      {"patch_management.enabled", false},
      {"patch_management.scan_interval_seconds", 3600},
      {"patch_management.auto_deploy", false},
      {"patch_management.severity_threshold", "critical"},
      {"tessarin_dlp.enabled", false},
      {"tessarin_dlp.usb_enabled", true},
      {"tessarin_dlp.usb_poll_seconds", 5},
      {"tessarin_dlp.decision_timeout_seconds", 300},
      {"tessarin_dlp.events_file", "dlp_events.jsonl"},
      {"tessarin_dlp.ignore_extensions", List{}},
      {"tessarin_dlp.cloud_folders", List{"OneDrive", "Dropbox", "MEGA", "MEGAsync", "Google Drive"}},
      {"tessarin_dlp.network.enabled", false},
      {"tessarin_dlp.network.blocked_domains", List{}},
      {"tessarin_dlp.network.ipv6_block", true},
      {"tessarin_dlp.network.disable_browser_doh", true},
      {"tessarin_dlp.network.dns_probe_enabled", true},
      {"tessarin_dlp.network.dns_probe_sample_size", 10},
      {"tessarin_dlp.network.dns_probe_interval_seconds", 600},
  };
  ConfigValue tree = ConfigValue::table();
  // set_path receives the key already split on dots, so a default key must not contain an empty
  // level.
  for (const auto& [key, value] : defaults) tree.set_path(split_dotted(key), value);
  return tree;
}

ConfigValue environment_layer(const std::vector<std::pair<std::string, std::string>>& environment) {
  std::vector<std::pair<std::vector<std::string>, std::string>> settings;
  for (const auto& [name, value] : environment) {
    // A name or value that is not UTF-8 cannot name a key or hold a text: skipped.
    if (!text::is_valid_utf8(name) || !text::is_valid_utf8(value)) continue;
    // Lower-casing the whole name makes keys case-insensitive and matches the lower-case field
    // names: EDR__SENDER__BATCH_SIZE becomes sender.batch_size.
    const std::string lower = text::unicode_lower(name);
    if (!lower.starts_with(kEnvironmentPrefix)) continue;
    std::string key;
    const std::string_view rest = std::string_view(lower).substr(kEnvironmentPrefix.size());
    // Each "__" becomes a level dot, and single underscores stay part of the name. Three
    // underscores in a row use the first two as the dot and keep the third, so "a___b" gives
    // "a._b".
    for (std::size_t k = 0; k < rest.size(); ++k) {
      if (rest.compare(k, 2, "__") == 0) {
        key += '.';
        ++k;
      } else {
        key += rest[k];
      }
    }
    auto path = split_dotted(key);
    // An empty level ("EDR__SENDER__", "A____B") names no field.
    if (std::any_of(path.begin(), path.end(), [](const std::string& p) { return p.empty(); })) continue;
    settings.emplace_back(std::move(path), value);
  }
  // Deeper keys first, so that a variable setting a whole section to a text (EDR__SENDER=x)
  // always replaces the keys other variables set below it, and the load then reports the
  // text, whatever the order of the environment. Equal depths keep their order.
  std::stable_sort(settings.begin(), settings.end(),
                   [](const auto& a, const auto& b) { return a.first.size() > b.first.size(); });
  // Every value in this layer is a string marked with the environment as its origin. This is what
  // lets the string coercions in read_value turn "30" or "yes" into numbers and booleans, and type
  // errors end with "in the environment".
  ConfigValue layer = ConfigValue::table(std::string(kEnvironmentOrigin));
  for (auto& [path, value] : settings) {
    layer.set_path(path, ConfigValue(std::move(value), std::string(kEnvironmentOrigin)));
  }
  return layer;
}

Result<std::optional<ConfigValue>> read_config_file(const fs::path& base_name,
                                                    const std::optional<fs::path>& working_dir) {
  fs::path base = base_name;
  // A relative base name is looked up under the working directory. With no working directory
  // known, there is no file layer at all and loading goes on without error.
  if (base.is_relative()) {
    if (!working_dir) return std::optional<ConfigValue>();
    base = *working_dir / base;
  }
  std::optional<fs::path> candidate;
  std::optional<ConfigFormat> format;
  // If the base name itself is a file, its extension must name a known format; otherwise the file
  // layer is skipped, which is not an error.
  if (names_regular_file(base)) {
    std::string extension = base.extension().string();
    if (!extension.empty()) extension.erase(0, 1);
    format = config_format_for_extension(extension);
    if (!format) return std::optional<ConfigValue>();
    candidate = base;
  } else {
    // Otherwise each known extension is tried in the order config_extensions yields them, and the
    // first one that names a regular file is used.
    for (const auto& [extension, extension_format] : config_extensions()) {
      fs::path path = base;
      path += ".";
      path += std::string(extension);
      if (names_regular_file(path)) {
        candidate = std::move(path);
        format = extension_format;
        break;
      }
    }
  }
  if (!candidate) return std::optional<ConfigValue>();
  const auto text = files::read_utf8_file(*candidate);
  // A file that cannot be read as UTF-8 text is also treated as absent. Only a parse failure is an
  // error, and its message shows the display path.
  if (!text) return std::optional<ConfigValue>();
  auto parsed = parse_config_text(*format, *text, display_path(*candidate, working_dir));
  if (!parsed) return propagate(parsed);
  return std::optional<ConfigValue>(std::move(*parsed));
}

Result<AppConfig> read_app_config(const ConfigValue& tree) {
  AppConfig config;
  if (auto st = read_record(tree, "", config); !st) return propagate(st);
  return config;
}

// Gathers everything load needs in one value, so load(context) can also be run with a fixed
// executable path, working directory and environment.
ConfigLoadContext ConfigLoadContext::current() {
  ConfigLoadContext context;
  context.executable_path = SystemLayout::standard().executable_path;
  std::error_code ec;
  fs::path cwd = fs::current_path(ec);
  if (!ec) context.working_dir = std::move(cwd);
  // Entries without '=' are skipped. The name ends at the first '=', so values may contain '=':
  // "A=b=c" gives name A and value "b=c".
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    const auto eq = text.find('=');
    if (eq == std::string_view::npos) continue;
    context.environment.emplace_back(std::string(text.substr(0, eq)), std::string(text.substr(eq + 1)));
  }
  return context;
}

Result<AppConfig> AppConfig::load() { return load(ConfigLoadContext::current()); }

// The merge order decides precedence: defaults, then the file, then the environment. The file's
// keys are lower-cased to match the lower-case field names and environment keys. A file error
// stops loading before the environment is read, and paths are resolved only after the typed read
// succeeds.
Result<AppConfig> AppConfig::load(const ConfigLoadContext& context) {
  ConfigValue tree = config_defaults();
  auto file = read_config_file(locate_config_file(context.executable_path), context.working_dir);
  if (!file) return propagate(file);
  if (*file) {
    lower_case_keys(**file);
    merge_config(tree, std::move(**file));
  }
  merge_config(tree, environment_layer(context.environment));
  auto config = read_app_config(tree);
  if (!config) return config;
  config->resolve_relative_paths(config_base_dir(context.executable_path, context.working_dir));
  return config;
}

// Derives the same base directory as load does, from the running process's executable and current
// directory.
void AppConfig::resolve_relative_paths() {
  std::optional<fs::path> working_dir;
  std::error_code ec;
  fs::path cwd = fs::current_path(ec);
  if (!ec) working_dir = std::move(cwd);
  resolve_relative_paths(config_base_dir(SystemLayout::standard().executable_path, working_dir));
}

// Only these four settings are anchored, and a value starting with '/' is kept as it is. With an
// empty base nothing changes. The path is built by joining text, so base /opt/app with "logs"
// gives /opt/app/logs. A trailing slash on the base is not doubled, and an empty value becomes the
// base followed by '/'.
void AppConfig::resolve_relative_paths(const fs::path& base) {
  const std::string& base_text = base.native();
  for (fs::path* setting : {&agent.data_dir, &logging.directory, &tessarin_threats.sigma_rules_path,
                            &tessarin_threats.yara_rules_path}) {
    const std::string& value = setting->native();
    if (!value.empty() && value.front() == '/') continue;
    if (base_text.empty()) continue;
    *setting = fs::path(base_text + (base_text.back() == '/' ? "" : "/") + value);
  }
}

fs::path locate_config_file() { return locate_config_file(SystemLayout::standard().executable_path); }

// The executable's directory is used only when config.toml exists there. Otherwise the bare base
// name is returned, and read_config_file looks for it in the working directory.
fs::path locate_config_file(const std::optional<fs::path>& executable_path) {
  if (auto dir = executable_dir_of(executable_path)) {
    std::error_code ec;
    if (fs::exists(*dir / kFileBesideExecutable, ec)) return *dir / kFileBaseName;
  }
  return fs::path(kFileBaseName);
}

// Returns an empty path when neither directory is known, which leaves every setting unchanged in
// resolve_relative_paths.
fs::path config_base_dir(const std::optional<fs::path>& executable_path,
                         const std::optional<fs::path>& working_dir) {
  if (auto dir = executable_dir_of(executable_path)) return *dir;
  if (working_dir) return *working_dir;
  return {};
}

Status validate_sender_config(const SenderConfig& sender) {
  const std::string& url = sender.server_url;
  if (url.empty()) return ok();
  const auto separator = url.find("://");
  const std::string scheme = separator == std::string::npos ? std::string() : url.substr(0, separator);
  if (scheme.size() == 5 && text::ascii_iequals(scheme, "https")) {
    if (!sender.verify_tls) {
      log::warn(kLogTarget,
                "verify_tls is DISABLED — accepts ANY TLS certificate. MUST NOT be used in production.",
                {{"server_url", url}});
    }
    return ok();
  }
  return fail("Refusing to start: sender.server_url is '" + scheme + "://...' — only https:// is allowed.");
}

}  // namespace quorvi
