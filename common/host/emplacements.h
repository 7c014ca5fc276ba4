// Where the agent's files live: the executable directory, the fixed state directory, the
// API-key file, and the directory creation rule every module follows.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string_view>

#include "common/error.h"
#include "common/platform/system_layout.h"

namespace quorvi {

// The API-key file, in the state directory (and, from older installations, beside the
// executable).
inline constexpr std::string_view kKeyFileName = "nevlox-edr.key";

// The fixed state directory; never taken from the configuration.
std::filesystem::path state_dir(const SystemLayout& layout);
// The parent of the running executable's path; nullopt when it is unknown or has no parent.
std::optional<std::filesystem::path> executable_dir(const SystemLayout& layout);

// Creates `path` and every missing parent with mode 0o777 before the umask; an existing
// directory is no error. The error is the bare I/O error.
Status create_dir_all(const std::filesystem::path& path);
// The same, but the last component, when it has to be created, gets `leaf_mode`.
Status create_dir_all(const std::filesystem::path& path, mode_t leaf_mode);

// Writes `key` to the key file of the state directory, creating that directory (mode 0700)
// when missing. The file is readable by its owner only (0600) and replaced whole through a
// temporary file and a rename, so a failure never leaves a partial key behind.
// Returns the path written.
Result<std::filesystem::path> store_key_file(const SystemLayout& layout, std::string_view key);

// Whether an API key is present: the state directory's key file when it holds one, else the
// legacy key file in `legacy_dir`, which is then migrated into the state directory (the
// legacy file is left in place). The outcome of a migration is logged, never the key.
bool api_key_present_with_migration(const SystemLayout& layout, const std::filesystem::path& legacy_dir);

}  // namespace quorvi
