// Helpers of the self-update: version comparison, the package digest check, the installer
// run, the recursive copy of the backups and the removal of the update marker.
#pragma once

#include <sys/types.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/platform/process_runner.h"

namespace quorvi::rules {

inline constexpr std::string_view kUpdaterTarget = "common::updater";
inline constexpr std::string_view kUpdateMarkerFile = "maj-en-cours.json";

using Version = std::array<std::uint64_t, 3>;

// "v2.3.4", " 2.4.0-beta.1 " -> {2, 3, 4}, {2, 4, 0}; nullopt when the text is not a version.
std::optional<Version> parse_version(std::string_view text);

// Compares the hex digest of a package with the digest the update check announced (any case,
// not trimmed). Errors: no digest announced, or a mismatch.
Status verify_sha256_digest(std::string_view computed_hex, const std::optional<std::string>& expected,
                            std::string_view download_url);
// The same over the package's bytes.
Status verify_sha256(std::string_view data, const std::optional<std::string>& expected,
                     std::string_view download_url);

// How long "installer" may run before its process group is killed and the update fails: a
// system package install takes minutes at most; a hung one must not hold the agent for good.
inline constexpr std::chrono::seconds kInstallerTimeLimit{1800};

// "{program} a depasse sa limite de {secs} s et a ete arrete": a helper program killed with
// its process group at its time limit.
std::string time_limit_text(std::string_view program, std::chrono::seconds limit);

// Runs "installer -pkg <path> -target /" and waits for it, at most kInstallerTimeLimit.
Status install_pkg(ProcessRunner& runner, const std::filesystem::path& installer,
                   const std::filesystem::path& pkg);

struct CopyOptions {
  // When set, every copied file gets this mode and every created directory 0700 (for copies
  // that must stay private); otherwise files keep their permission bits.
  std::optional<mode_t> file_mode;
};
// Copies a directory tree: directories by recursion, regular files by content, symbolic
// links as links (never followed, so a link cannot lead the copy outside the tree or round
// in a loop). Other kinds of entries (sockets, pipes, devices) are left out. Stops at the
// first error, which is the system's.
Status copy_dir_recursive(const std::filesystem::path& source, const std::filesystem::path& target,
                          const CopyOptions& options = {});

// Makes `target` a symbolic link with the same destination text as the link `source` (the
// link itself is copied, never what it leads to), replacing a file or link already at
// `target`. The system's error on failure.
Status copy_link(const std::filesystem::path& source, const std::filesystem::path& target);

// The destination text of the symbolic link `name` in the folder open as `dir_fd`.
Result<std::string> read_link_at(int dir_fd, const std::string& name);

// Makes `target` a symbolic link to `destination`, replacing a file or link already there.
Status make_link(const std::string& destination, const std::filesystem::path& target);

// Deletes "maj-en-cours.json" in the state directory; every failure is ignored.
void remove_update_marker(const std::filesystem::path& state_dir);

}  // namespace quorvi::rules
