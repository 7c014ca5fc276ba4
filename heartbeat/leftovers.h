// What an interrupted run of the agent can leave behind, removed at the next start: the
// private folders of a self-update in the temporary folder, and the temporary files of
// interrupted file replacements.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "common/platform/process_runner.h"
#include "common/platform/system_layout.h"

namespace quorvi::heartbeat {

// The prefix of the private folders of a self-update (the package's and the backup's),
// made by mkdtemp in the temporary folder.
inline constexpr std::string_view kUpdateFolderPrefix = "quorvi_update_";
// The prefix of the backup's folder among them.
inline constexpr std::string_view kUpdateBackupPrefix = "quorvi_update_backup_";

struct LeftoverSweep {
  std::vector<std::filesystem::path> removed;  // each path removed
  // "config.toml" was put back from the backup of an update that did not live to do it.
  bool config_restored = false;
};

// Removes, logging INFO with the path of each:
// - in the temporary folder, the folders named "quorvi_update_*" that are this process's
//   own (directories owned by its user with mode 0700, as mkdtemp makes them), whatever
//   they hold. The removal never crosses into another file system: a disk image still
//   mounted inside is detached first ("hdiutil detach"), and a folder whose volume stays
//   mounted is left whole (WARN). Before the backup folders go, the "config.toml" of the
//   newest one is put back into the configuration folder, as the update would have done
//   had it lived; when that fails, every backup folder stays (WARN with its path) for the
//   next start to try again;
// - in each of `folders` (the state and data directories, the rule folders), the temporary
//   files of an interrupted replace (".NAME.tmp-N", regular files owned by this process's
//   user). Nothing but the update folders is removed in the temporary folder.
// Every folder is reached from "/" without following a link a user could have placed, and
// entries are checked and removed through its descriptor; links are never followed, and
// anything else (another user's entry, a link, a name that does not fit) is left alone.
// Folders that do not exist or cannot be read are passed over.
LeftoverSweep remove_leftovers(const SystemLayout& layout, ProcessRunner& runner,
                               const std::vector<std::filesystem::path>& folders);

}  // namespace quorvi::heartbeat
