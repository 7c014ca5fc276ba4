/*
 * Resolves where the agent keeps its files, creates directory chains with chosen modes, writes the
 * API key file, and moves a key left in a legacy directory into the state directory.
 * store_key_file depends on create_dir_all to make the state directory with mode 0700 before the
 * key file is replaced. api_key_present_with_migration looks in the legacy directory only when the
 * state directory's key file is unreadable or blank.
 */
#include "common/host/emplacements.h"

#include <sys/stat.h>

#include <cerrno>
#include <string>

#include "common/files.h"
#include "common/logging.h"
#include "common/text.h"

namespace quorvi {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kTarget = "common::emplacements";
constexpr mode_t kDirMode = 0777;
constexpr mode_t kStateDirMode = 0700;
constexpr mode_t kKeyFileMode = 0600;

bool is_existing_directory(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

fs::path state_dir(const SystemLayout& layout) { return layout.state_dir; }

std::optional<fs::path> executable_dir(const SystemLayout& layout) { return layout.executable_dir(); }

Status create_dir_all(const fs::path& path) { return create_dir_all(path, kDirMode); }

// mkdir is tried first, and its parents are made only on ENOENT, followed by one retry. Example:
// for "a/b/c" where only "a" exists, mkdir of "a/b/c" fails with ENOENT, the recursion makes "a/b"
// with kDirMode, and then "a/b/c" gets leaf_mode.
Status create_dir_all(const fs::path& path, mode_t leaf_mode) {
  if (path.empty()) return ok();
  // "a/b/" names the directory "a/b".
  if (!path.has_filename() && path.has_relative_path()) return create_dir_all(path.parent_path(), leaf_mode);
  if (::mkdir(path.c_str(), leaf_mode) == 0) return ok();
  int err = errno;
  if (err == ENOENT) {
    fs::path parent = path.parent_path();
    // A root or a single relative component has no parent left to create, so ENOENT is final.
    if (parent.empty() || parent == path) return fail(Error::from_errno(err));
    if (auto made = create_dir_all(parent, kDirMode); !made) return made;
    if (::mkdir(path.c_str(), leaf_mode) == 0) return ok();
    err = errno;
  }
  // Created meanwhile by someone else, or there all along.
  if (err == EEXIST && is_existing_directory(path)) return ok();
  return fail(Error::from_errno(err));
}

Result<fs::path> store_key_file(const SystemLayout& layout, std::string_view key) {
  const fs::path dir = state_dir(layout);
  // leaf_mode applies only when the directory is created; an existing state directory keeps its
  // mode.
  if (auto made = create_dir_all(dir, kStateDirMode); !made) return propagate(made);
  const fs::path target = dir / kKeyFileName;

  files::ReplaceOptions options;
  options.mode = kKeyFileMode;
  options.force_mode = true;  // a secret: never readable beyond its owner, whatever was there
  if (Status written = files::replace_file(target, key, options); !written) {
    return propagate(written);
  }
  return target;
}

bool api_key_present_with_migration(const SystemLayout& layout, const fs::path& legacy_dir) {
  // A key file holding only whitespace counts as absent, so a legacy key can still be migrated
  // over it.
  if (auto current = files::read_utf8_file(state_dir(layout) / kKeyFileName);
      current && !text::trim(*current).empty()) {
    return true;
  }
  auto legacy = files::read_utf8_file(legacy_dir / kKeyFileName);
  if (!legacy) return false;
  // The trimmed key is stored, so surrounding whitespace and the trailing newline are not carried
  // over.
  std::string_view key = text::trim(*legacy);
  if (key.empty()) return false;

  // The key counts as present whether or not the move succeeds.
  if (auto written = store_key_file(layout, key)) {
    log::info(kTarget, "Secret migre hors du repertoire d'installation (survivra aux mises a jour)",
              {{"fichier", std::string(kKeyFileName)}, {"vers", written->string()}});
  } else {
    log::warn(kTarget, "Migration du secret impossible",
              {{"fichier", std::string(kKeyFileName)}, {"erreur", written.error().what()}});
  }
  return true;
}

}  // namespace quorvi
