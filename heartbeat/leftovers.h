// What an interrupted run of the agent can leave behind, removed at the next start: the
// private folders of a self-update in the temporary folder, and the temporary files of
// interrupted file replacements.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "common/platform/system_layout.h"

namespace quorvi::heartbeat {

// The prefix of the private folders of a self-update (the package's and the backup's),
// made by mkdtemp in the temporary folder.
inline constexpr std::string_view kUpdateFolderPrefix = "quorvi_update_";

// Removes, logging INFO with the path of each:
// - in the temporary folder, the folders named "quorvi_update_*" that are this process's
//   own (directories owned by its user with mode 0700, as mkdtemp makes them), whatever
//   they hold;
// - in the temporary folder and in each of `folders` (the state and data directories, the
//   rule folders), the temporary files of an interrupted replace (".NAME.tmp-N", regular
//   files owned by this process's user).
// Entries are checked and removed through the folder's descriptor; links are never
// followed, and anything else (another user's entry, a link, a name that does not fit) is
// left alone. Folders that do not exist or cannot be read are passed over. Returns the
// paths removed.
std::vector<std::filesystem::path> remove_leftovers(const SystemLayout& layout,
                                                    const std::vector<std::filesystem::path>& folders);

}  // namespace quorvi::heartbeat
