#include "heartbeat/leftovers.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <set>

#include "common/files.h"
#include "common/logging.h"
#include "heartbeat/self_update.h"

namespace quorvi::heartbeat {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kLogTarget = "quorvi_heartbeat";
// Detaching a disk image is quick; a hung hdiutil must not hold the start-up for good.
constexpr std::chrono::seconds kDetachTimeLimit{60};

struct DirCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};

// The names in the folder open as `fd` (a copy of the descriptor is read, so `fd` stays
// open for the removals).
std::vector<std::string> entry_names(int fd) {
  std::vector<std::string> names;
  const int copy = ::dup(fd);
  if (copy < 0) return names;
  std::unique_ptr<DIR, DirCloser> dir(::fdopendir(copy));
  if (!dir) {
    ::close(copy);
    return names;
  }
  ::rewinddir(dir.get());
  while (const dirent* entry = ::readdir(dir.get())) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  return names;
}

// The folder at `folder`, reached from "/" without following a link a user could have placed.
std::optional<files::UniqueFd> open_folder(const fs::path& folder) {
  Result<fs::path> resolved = files::resolve_path(folder);
  if (!resolved) return std::nullopt;
  Result<files::UniqueFd> fd = files::walk_to_dir(*resolved);
  if (!fd) return std::nullopt;
  return std::move(*fd);
}

bool is_update_folder(const std::string& name, const struct stat& st) {
  return name.starts_with(kUpdateFolderPrefix) && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() &&
         (st.st_mode & 07777) == 0700;
}

bool is_temp_file(const std::string& name, const struct stat& st) {
  return files::is_replace_temp_name(name) && S_ISREG(st.st_mode) && st.st_uid == ::geteuid();
}

Error removal_failed(int err, const fs::path& path) {
  return Error::from_errno(err).context("remove " + path.string());
}

// Takes down the disk image mounted at `mount_point`; whether it went is checked by the caller.
void detach_volume(ProcessRunner& runner, const fs::path& hdiutil, const fs::path& mount_point) {
  ProcessSpec detach;
  detach.program = hdiutil;
  detach.args = {"detach", mount_point.string(), "-quiet"};
  detach.timeout = kDetachTimeLimit;
  Result<ProcessOutcome> done = runner.run(detach);
  if (done && done->success()) {
    log::info(kLogTarget, "Leftover disk image detached", {{"path", mount_point.string()}});
  } else {
    log::warn(kLogTarget, "Leftover disk image could not be detached",
              {{"path", mount_point.string()},
               {"error", done ? (done->timed_out ? std::string("time limit reached") : done->status_text())
                              : done.error().chain()}});
  }
}

// Removes an update folder's content without ever leaving its file system.
class FolderRemover {
 public:
  FolderRemover(ProcessRunner& runner, fs::path hdiutil, dev_t device)
      : runner_(runner), hdiutil_(std::move(hdiutil)), device_(device) {}

  // Empties the folder open as `dir`, found at `path`: entries are unlinked, folders emptied
  // level by level through their descriptors. A folder on another device (a volume mounted
  // there) is detached first; if it stays mounted, it is not entered and the removal fails.
  Status empty(int dir, const fs::path& path) {
    for (const std::string& name : entry_names(dir)) {
      const fs::path entry_path = path / name;
      struct stat st {};
      if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) continue;
        return fail(removal_failed(errno, entry_path));
      }
      if (!S_ISDIR(st.st_mode)) {
        if (::unlinkat(dir, name.c_str(), 0) != 0 && errno != ENOENT)
          return fail(removal_failed(errno, entry_path));
        continue;
      }
      if (st.st_dev != device_) {
        detach_volume(runner_, hdiutil_, entry_path);
        if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
          if (errno == ENOENT) continue;
          return fail(removal_failed(errno, entry_path));
        }
        if (st.st_dev != device_) {
          return fail(
              Error(entry_path.string() + " is a volume still mounted; another file system is not entered"));
        }
      }
      files::UniqueFd sub(
          ::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
      struct stat opened {};
      if (!sub || ::fstat(sub.get(), &opened) != 0) return fail(removal_failed(errno, entry_path));
      if (!files::same_file(opened, st)) {
        return fail(Error(entry_path.string() + " changed while it was removed"));
      }
      if (Status emptied = empty(sub.get(), entry_path); !emptied) return emptied;
      if (::unlinkat(dir, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT)
        return fail(removal_failed(errno, entry_path));
    }
    return ok();
  }

 private:
  ProcessRunner& runner_;
  fs::path hdiutil_;
  dev_t device_;
};

// An update folder found in the temporary folder, opened and checked.
struct UpdateFolder {
  std::string name;
  files::UniqueFd fd;
  struct stat st {};
};

void note(std::vector<fs::path>& removed, const fs::path& path, const Status& gone, std::string_view what) {
  if (!gone) {
    log::warn(kLogTarget, "Leftover could not be removed",
              {{"path", path.string()}, {"error", gone.error().chain()}});
    return;
  }
  log::info(kLogTarget, what, {{"path", path.string()}});
  removed.push_back(path);
}

// The update folders of the temporary folder: the newest backup's "config.toml" put back,
// then every one removed.
void clean_update_folders(const SystemLayout& layout, ProcessRunner& runner, LeftoverSweep& sweep) {
  const std::optional<files::UniqueFd> tmp = open_folder(layout.tmp_dir);
  if (!tmp) return;
  struct stat tmp_st {};
  if (::fstat(tmp->get(), &tmp_st) != 0) return;
  std::vector<UpdateFolder> found;
  for (const std::string& name : entry_names(tmp->get())) {
    struct stat st {};
    if (::fstatat(tmp->get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !is_update_folder(name, st)) {
      continue;
    }
    // The folder is opened without following a link and must still be the one inspected.
    files::UniqueFd sub(
        ::openat(tmp->get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat opened {};
    if (!sub || ::fstat(sub.get(), &opened) != 0 || !files::same_file(opened, st)) continue;
    if (opened.st_dev != tmp_st.st_dev) {
      note(sweep.removed, layout.tmp_dir / name,
           fail("a volume is mounted there; another file system is not entered"), {});
      continue;
    }
    found.push_back(UpdateFolder{name, std::move(sub), opened});
  }

  // A backup still here belongs to an update that ended during its installation: the package
  // may have replaced the configuration, and this copy may be the only one left.
  const UpdateFolder* newest_backup = nullptr;
  for (const UpdateFolder& folder : found) {
    if (!folder.name.starts_with(kUpdateBackupPrefix)) continue;
    const auto newer = [](const struct stat& a, const struct stat& b) {
      return a.st_mtim.tv_sec != b.st_mtim.tv_sec ? a.st_mtim.tv_sec > b.st_mtim.tv_sec
                                                  : a.st_mtim.tv_nsec > b.st_mtim.tv_nsec;
    };
    if (newest_backup == nullptr || newer(folder.st, newest_backup->st)) newest_backup = &folder;
  }
  // Until the configuration is back, the backups stay: the next start tries again.
  bool keep_backups = false;
  if (newest_backup != nullptr) {
    const Result<bool> restored = restore_config_from_backup(layout, newest_backup->fd.get());
    sweep.config_restored = restored.value_or(false);
    keep_backups = !restored;
  }

  for (UpdateFolder& folder : found) {
    const fs::path path = layout.tmp_dir / folder.name;
    if (keep_backups && folder.name.starts_with(kUpdateBackupPrefix)) {
      log::warn(kLogTarget, "Leftover update backup kept: the configuration is not restored",
                {{"path", path.string()}});
      continue;
    }
    FolderRemover remover(runner, layout.hdiutil, tmp_st.st_dev);
    Status gone = remover.empty(folder.fd.get(), path);
    if (gone && ::unlinkat(tmp->get(), folder.name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
      gone = fail(removal_failed(errno, path));
    }
    note(sweep.removed, path, gone, "Leftover update folder removed");
  }
}

// The temporary files of interrupted replacements in one folder.
void clean_temp_files(const fs::path& folder, std::vector<fs::path>& removed) {
  const std::optional<files::UniqueFd> fd = open_folder(folder);
  if (!fd) return;
  for (const std::string& name : entry_names(fd->get())) {
    struct stat st {};
    if (::fstatat(fd->get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !is_temp_file(name, st))
      continue;
    Status gone = ok();
    if (::unlinkat(fd->get(), name.c_str(), 0) != 0) gone = fail(Error::from_errno(errno));
    note(removed, folder / name, gone, "Leftover temporary file removed");
  }
}

}  // namespace

LeftoverSweep remove_leftovers(const SystemLayout& layout, ProcessRunner& runner,
                               const std::vector<fs::path>& folders) {
  LeftoverSweep sweep;
  clean_update_folders(layout, runner, sweep);
  // Nothing but the update folders goes in the temporary folder: other programs keep their
  // own temporary files there.
  std::set<fs::path> seen{layout.tmp_dir.lexically_normal()};
  for (const fs::path& folder : folders) {
    if (folder.empty() || !seen.insert(folder.lexically_normal()).second) continue;
    clean_temp_files(folder, sweep.removed);
  }
  return sweep;
}

}  // namespace quorvi::heartbeat
