// The core action `update`: asks the server for a newer package, downloads it into a private
// folder while hashing it, checks the digest, leaves the update marker, says "in_progress",
// backs up the configuration and the state directory, installs the package (a flat .pkg, or
// the first .pkg of a .dmg) and restores the configuration file.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/awaitable.h"
#include "common/error.h"
#include "common/host/soc_endpoint.h"
#include "common/json.h"
#include "common/platform/process_runner.h"
#include "common/platform/system_layout.h"
#include "common/runtime.h"
#include "common/time.h"

namespace quorvi::heartbeat {

inline constexpr std::uint64_t kMaxPackageBytes = std::uint64_t{2} << 30;  // 2 GiB
// The largest update-check reply read: a handful of short members, with ample room.
inline constexpr std::uint64_t kMaxUpdateInfoBytes = std::uint64_t{1} << 20;

// The reply of the update check.
struct UpdateInfo {
  bool update_available = false;
  std::optional<std::string> latest_version;
  std::optional<std::string> download_url;
  std::optional<std::string> sha256;
  std::optional<std::string> platform;
  std::optional<std::string> current_version;
  std::optional<std::uint64_t> size_bytes;
};

constexpr auto json_record(json::Tag<UpdateInfo>) {
  return json::record<UpdateInfo>(
      "UpdateInfo", json::required("update_available", &UpdateInfo::update_available),
      json::defaulted("latest_version", &UpdateInfo::latest_version),
      json::defaulted("download_url", &UpdateInfo::download_url),
      json::defaulted("sha256", &UpdateInfo::sha256), json::defaulted("platform", &UpdateInfo::platform),
      json::defaulted("current_version", &UpdateInfo::current_version),
      json::defaulted("size_bytes", &UpdateInfo::size_bytes));
}

// Asks "macos_x86_64", then "macos". nullopt: nothing newer is known ("Already up to date").
Result<std::optional<UpdateInfo>> check_for_update(std::string_view server_url, std::string_view api_key,
                                                   bool verify_tls, std::string_view running_version);

struct DownloadedPackage {
  std::filesystem::path path;  // inside the private folder
  std::uint64_t size = 0;
};
// (bytes received so far, expected total or 0).
using DownloadProgress = std::function<void(std::uint64_t, std::uint64_t)>;
// Streams the package into a new file of `private_dir` (made by the caller, mode 0700),
// hashing it on the way, at most its declared size and never more than 2 GiB, and checks
// the digest. On failure the file is removed.
Result<DownloadedPackage> download_update(const UpdateInfo& info, const std::filesystem::path& private_dir,
                                          bool verify_tls, const DownloadProgress& progress);

// The extension after the last "." of a file name (not a leading one), ASCII lower-cased.
std::string package_kind(std::string_view file_name);

// Puts the "config.toml" saved in the backup folder open as `backup_dir` (its "etc") back
// into the configuration folder: a file by content, a link as the link it was, each made
// whole beside it and renamed into place; logs INFO "Config restored from backup". False
// when the backup holds no "config.toml". A step that fails is the error, naming the step
// around the system's cause, and is logged WARN "Config restore failed: <step>: <cause>";
// nothing is said restored then, and the backup must stay.
Result<bool> restore_config_from_backup(const SystemLayout& layout, int backup_dir);

// The whole command. Returns the result text or the error whose message is the failure text.
asio::awaitable<Result<std::string>> run_self_update(const SocEndpoint& endpoint, const SystemLayout& layout,
                                                     BlockingPool& pool, ProcessRunner& runner,
                                                     std::shared_ptr<const Clock> clock,
                                                     std::string command_id, std::string hostname);

}  // namespace quorvi::heartbeat
