// The agent's configuration record, loaded from built-in defaults, an optional configuration
// file and "EDR__"-prefixed environment variables, in that order of precedence.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/config/formats/formats.h"
#include "common/error.h"

namespace quorvi {

// Member initialisers are the record defaults: what a field takes when its key is absent.
// Fields that must be present (they all have a built-in default) start zeroed.

struct AgentConfig {
  std::optional<std::string> hostname;
  std::filesystem::path data_dir;

  friend bool operator==(const AgentConfig&, const AgentConfig&) = default;
};

struct LogConfig {
  std::string level;
  std::filesystem::path directory;
  bool console_output = false;

  friend bool operator==(const LogConfig&, const LogConfig&) = default;
};

struct TessarinLogsConfig {
  bool enabled = false;
  std::uint64_t interval_seconds = 0;
  std::vector<std::string> event_logs;
  std::uint64_t max_events_per_pull = 0;
  std::string output_file;
  std::string checkpoint_file;

  friend bool operator==(const TessarinLogsConfig&, const TessarinLogsConfig&) = default;
};

struct ResponseConfig {
  bool enabled = false;
  bool prevention_enabled = false;
  std::string min_severity;
  std::uint64_t channel_capacity = 0;
  std::vector<std::string> allowlist_images;
  std::vector<std::string> allowlist_paths;
  std::vector<std::string> allowlist_rules;

  friend bool operator==(const ResponseConfig&, const ResponseConfig&) = default;
};

struct NetworkConfig {
  bool aggregation_enabled = false;
  std::uint64_t aggregation_max_entries = 0;
  std::uint64_t aggregation_interval_buffer_size = 0;

  friend bool operator==(const NetworkConfig&, const NetworkConfig&) = default;
};

std::string default_ioc_file();
std::string default_ioc_severity_min();

struct TessarinThreatsConfig {
  bool enabled = false;
  bool sigma_enabled = false;
  std::filesystem::path sigma_rules_path;
  bool yara_enabled = false;
  std::filesystem::path yara_rules_path;
  std::string output_file;
  ResponseConfig response;
  NetworkConfig network;
  std::uint64_t memory_scan_interval_seconds = 0;
  bool ioc_enabled = true;
  std::string ioc_file = default_ioc_file();
  std::uint32_t ioc_min_confidence = 0;
  std::string ioc_severity_min = default_ioc_severity_min();
  bool ioc_auto_response = false;
  bool persistence_enabled = true;
  std::vector<std::string> persistence_extra_paths;
  bool hosts_tamper_detection = true;
  bool rogue_ca_detection = true;
  bool webshell_detection = true;
  std::vector<std::string> webshell_extra_paths;
  bool proxy_tamper_detection = true;
  bool browser_ext_detection = true;
  bool firewall_watch_detection = true;
  bool secctl_watch_detection = true;
  bool data_staging_detection = true;
  std::uint64_t data_staging_seuil_mo = 50;
  bool sniff_watch_detection = true;
  bool dns_hijack_detection = true;
  bool remote_access_detection = true;
  bool process_masq_detection = true;
  bool network_scan_detection = true;
  std::uint64_t network_scan_seuil = 30;
  bool cryptominer_detection = true;
  bool bruteforce_detection = true;
  std::uint64_t bruteforce_seuil = 10;
  bool account_watch = true;
  bool suspicious_exec_detection = true;
  bool reverse_shell_detection = true;
  bool bind_shell_detection = true;
  bool preload_injection_detection = true;
  bool log_tamper_detection = true;
  bool sshd_backdoor_detection = true;
  std::vector<std::string> sshd_extra_config_paths;
  bool pam_backdoor_detection = true;
  std::vector<std::string> pam_extra_config_paths;
  bool kmod_detection = true;
  std::vector<std::string> kext_extra_dirs;
  bool suid_detection = true;
  std::vector<std::string> suid_extra_dirs;
  bool ptrace_detection = true;
  bool download_exec_detection = true;
  bool inhibit_recovery_detection = true;
  bool service_stop_detection = true;
  bool data_destruction_detection = true;
  bool shell_profile_detection = true;
  std::vector<std::string> shell_profile_extra_paths;
  bool protocol_tunnel_detection = true;
  bool rmm_tool_detection = true;
  bool ssh_authkey_detection = true;
  std::vector<std::string> ssh_authkey_extra_paths;
  bool malicious_job_detection = true;
  std::vector<std::string> malicious_job_extra_paths;
  bool credential_theft_detection = true;
  bool container_escape_detection = true;
  bool data_exfil_detection = true;
  bool lateral_movement_detection = true;
  bool lolbin_detection = true;
  bool shell_escape_detection = true;
  bool anon_proxy_detection = true;
  std::vector<std::string> ransomware_canary_dirs;
  std::vector<std::string> honeytokens;

  friend bool operator==(const TessarinThreatsConfig&, const TessarinThreatsConfig&) = default;
};

struct SenderConfig {
  bool enabled = false;
  std::string server_url;
  std::string api_key;
  std::uint64_t interval_seconds = 0;
  std::uint64_t batch_size = 0;
  std::string cursors_file;
  bool verify_tls = false;
  std::uint64_t rules_sync_interval_seconds = 0;
  bool enforce_command_signature = false;

  friend bool operator==(const SenderConfig&, const SenderConfig&) = default;
};

struct PatchManagementConfig {
  bool enabled = false;
  std::uint64_t scan_interval_seconds = 0;
  bool auto_deploy = false;
  std::string severity_threshold;

  friend bool operator==(const PatchManagementConfig&, const PatchManagementConfig&) = default;
};

struct NetworkDlpConfig {
  bool enabled = false;
  std::vector<std::string> blocked_domains;
  bool ipv6_block = true;
  bool disable_browser_doh = true;
  bool dns_probe_enabled = true;
  std::uint64_t dns_probe_sample_size = 10;
  std::uint64_t dns_probe_interval_seconds = 600;

  friend bool operator==(const NetworkDlpConfig&, const NetworkDlpConfig&) = default;
};

struct TessarinDlpConfig {
  bool enabled = false;
  bool usb_enabled = false;
  std::uint64_t usb_poll_seconds = 0;
  std::uint64_t decision_timeout_seconds = 0;
  std::string events_file;
  std::vector<std::string> ignore_extensions;
  std::vector<std::string> cloud_folders;
  // A missing sub-table as a whole is the zero record, unlike a key missing inside it.
  NetworkDlpConfig network{.enabled = false,
                           .blocked_domains = {},
                           .ipv6_block = false,
                           .disable_browser_doh = false,
                           .dns_probe_enabled = false,
                           .dns_probe_sample_size = 0,
                           .dns_probe_interval_seconds = 0};

  friend bool operator==(const TessarinDlpConfig&, const TessarinDlpConfig&) = default;
};

struct RmmConfig {
  bool inventory_enabled = false;
  bool file_transfer_enabled = false;
  bool script_exec_enabled = false;
  bool remote_desktop_enabled = false;

  friend bool operator==(const RmmConfig&, const RmmConfig&) = default;
};

// What a load reads from the process, passed in so that tests stay hermetic.
struct ConfigLoadContext {
  std::optional<std::filesystem::path> executable_path;
  // nullopt when the working directory cannot be determined.
  std::optional<std::filesystem::path> working_dir;
  std::vector<std::pair<std::string, std::string>> environment;

  // The running process: its executable, working directory and environment.
  static ConfigLoadContext current();
};

struct AppConfig {
  AgentConfig agent;
  LogConfig logging;
  TessarinLogsConfig tessarin_logs;
  TessarinThreatsConfig tessarin_threats;
  SenderConfig sender;
  PatchManagementConfig patch_management;
  TessarinDlpConfig tessarin_dlp;
  RmmConfig rmm;

  friend bool operator==(const AppConfig&, const AppConfig&) = default;

  // Defaults, then the file, then the environment; the four path settings made absolute.
  // Writes nothing, logs nothing, keeps nothing.
  static Result<AppConfig> load();
  static Result<AppConfig> load(const ConfigLoadContext& context);

  // Joins the relative values of agent.data_dir, logging.directory and the two rule paths
  // to the executable's directory (else the working directory, else nothing).
  void resolve_relative_paths();
  void resolve_relative_paths(const std::filesystem::path& base);
};

// The base name (without extension) of the configuration file: "<executable dir>/config" when
// "config.toml" exists beside the executable, else the relative name "config".
std::filesystem::path locate_config_file();
std::filesystem::path locate_config_file(const std::optional<std::filesystem::path>& executable_path);

// The directory that relative path settings are joined to: the executable's directory, else
// the working directory, else the empty path.
std::filesystem::path config_base_dir(const std::optional<std::filesystem::path>& executable_path,
                                      const std::optional<std::filesystem::path>& working_dir);

// The layers and the record reader, each usable on its own.
ConfigValue config_defaults();
ConfigValue environment_layer(const std::vector<std::pair<std::string, std::string>>& environment);
// The file layer for a base name: nullopt when there is no usable file (missing, unreadable,
// not UTF-8, unknown extension); an error when the file does not parse.
Result<std::optional<ConfigValue>> read_config_file(const std::filesystem::path& base_name,
                                                    const std::optional<std::filesystem::path>& working_dir);
Result<AppConfig> read_app_config(const ConfigValue& tree);

// Refuses a server address whose scheme is not https; warns when certificate checks are off.
Status validate_sender_config(const SenderConfig& sender);

}  // namespace quorvi
