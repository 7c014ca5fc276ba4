#include "heartbeat/leftovers.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <set>

#include "common/files.h"
#include "common/logging.h"

namespace quorvi::heartbeat {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kLogTarget = "quorvi_heartbeat";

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
  while (const dirent* entry = ::readdir(dir.get())) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  return names;
}

bool is_update_folder(const std::string& name, const struct stat& st) {
  return name.starts_with(kUpdateFolderPrefix) && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() &&
         (st.st_mode & 07777) == 0700;
}

bool is_temp_file(const std::string& name, const struct stat& st) {
  return files::is_replace_temp_name(name) && S_ISREG(st.st_mode) && st.st_uid == ::geteuid();
}

// Removes the leftovers of one folder; `update_folders` also takes the update folders.
void clean_folder(const fs::path& folder, bool update_folders, std::vector<fs::path>& removed) {
  const files::UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return;
  for (const std::string& name : entry_names(fd.get())) {
    struct stat st {};
    if (::fstatat(fd.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    const bool temp_file = is_temp_file(name, st);
    const bool update_folder = update_folders && is_update_folder(name, st);
    if (!temp_file && !update_folder) continue;
    Status gone = ok();
    if (temp_file) {
      if (::unlinkat(fd.get(), name.c_str(), 0) != 0) gone = fail(Error::from_errno(errno));
    } else {
      // The folder is opened without following a link and must still be the one inspected.
      files::UniqueFd sub(
          ::openat(fd.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
      struct stat opened {};
      if (!sub || ::fstat(sub.get(), &opened) != 0 || opened.st_dev != st.st_dev ||
          opened.st_ino != st.st_ino) {
        continue;
      }
      gone = files::remove_opened_tree_at(fd.get(), name, std::move(sub));
    }
    const fs::path path = folder / name;
    if (!gone) {
      log::warn(kLogTarget, "Leftover could not be removed",
                {{"path", path.string()}, {"error", gone.error().chain()}});
      continue;
    }
    log::info(kLogTarget, temp_file ? "Leftover temporary file removed" : "Leftover update folder removed",
              {{"path", path.string()}});
    removed.push_back(path);
  }
}

}  // namespace

std::vector<fs::path> remove_leftovers(const SystemLayout& layout, const std::vector<fs::path>& folders) {
  std::vector<fs::path> removed;
  clean_folder(layout.tmp_dir, true, removed);
  std::set<fs::path> seen{layout.tmp_dir.lexically_normal()};
  for (const fs::path& folder : folders) {
    if (folder.empty() || !seen.insert(folder.lexically_normal()).second) continue;
    clean_folder(folder, false, removed);
  }
  return removed;
}

}  // namespace quorvi::heartbeat
