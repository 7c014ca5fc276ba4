// Files on plain descriptors: an owner for a descriptor, whole-file reads, complete writes,
// the durable replace of a file and the lock shared by the daemons around the system files.
// Failures carry the operating system's own words ("No such file or directory (os error 2)").
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "common/error.h"

namespace quorvi::files {

// Owns one open descriptor and closes it when it goes away. -1 means none.
class UniqueFd {
 public:
  UniqueFd() noexcept = default;
  explicit UniqueFd(int fd) noexcept : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const noexcept { return fd_; }
  explicit operator bool() const noexcept { return fd_ >= 0; }
  // Gives the descriptor up without closing it.
  int release() noexcept { return std::exchange(fd_, -1); }
  // Closes the descriptor held, if any, and takes `fd`.
  void reset(int fd = -1) noexcept;

 private:
  int fd_ = -1;
};

// Every byte left in `fd` up to the end of the file, read calls interrupted by a signal
// retried. The descriptor stays open.
Result<std::string> read_all(int fd);

// The whole content of the file (opened close-on-exec). A directory opens but fails at its
// first read (EISDIR).
Result<std::string> read_file(const std::filesystem::path& path);

// The whole file when it can be read and is valid UTF-8; nullopt otherwise.
std::optional<std::string> read_utf8_file(const std::filesystem::path& path);

// True when `path` is a regular file (links followed, as replace_file follows them) whose
// content is exactly `bytes`; false when it differs or cannot be read. Reads at most
// bytes.size() + 1 bytes and never blocks on a FIFO or a device.
bool file_holds(const std::filesystem::path& path, std::string_view bytes);

// Writes all of `bytes` to `fd`, retrying short writes and calls interrupted by a signal.
// A write that takes nothing fails as an I/O error (EIO).
Status write_all(int fd, std::string_view bytes);

// Options of replace_file.
struct ReplaceOptions {
  // A fixed name for the temporary file, in the target's directory; a unique name beside
  // the target when empty. A leftover file of that name is removed first.
  std::string temp_name;
  // The mode of a target that does not exist yet; 0666 less the umask when unset.
  std::optional<mode_t> mode;
  // Gives the file `mode` and the caller's ownership even when the target exists (for
  // secrets: an old, wider mode or a foreign owner is not carried over).
  bool force_mode = false;
  // The target lies in a folder that users may change: its folder is reached by
  // walk_to_parent and a link at the target is replaced, never followed.
  bool user_reachable = false;
};

// Replaces the file `target` with `bytes` so that it holds either its old content or all
// of the new, never a part. Symbolic links are followed: the file they lead to is replaced
// and the links stay (a missing target is created). The bytes go to a temporary file in
// the same directory, which is flushed to the disk, given the old file's mode and owner
// (see ReplaceOptions for a new file), renamed over the target, and the directory is
// flushed too. On failure the temporary file is removed and the error names the step and
// the path: "resolve <target>", "inspect <file>", "create <tmp>", "write <tmp>",
// "sync <tmp>", "set owner of <tmp>", "set mode of <tmp>", "rename <tmp> -> <file>" or
// "sync directory <dir>", around the system's error.
Status replace_file(const std::filesystem::path& target, std::string_view bytes,
                    const ReplaceOptions& options = {});

// replace_file for content that is produced while it is written (too large to hold in
// memory): `write` writes it to the temporary file's descriptor; its error fails the
// replace ("write <tmp>" around it) and leaves the target as it was.
Status replace_file_with(const std::filesystem::path& target, const std::function<Status(int fd)>& write,
                         const ReplaceOptions& options = {});

class StagedReplace;
namespace detail {
StagedReplace make_staged_replace(int dir_fd, std::filesystem::path dir, std::string temp, std::string name,
                                  std::filesystem::path file);
}  // namespace detail

// The first half of a replace, for a caller that puts many files in place together: the new
// content is written, flushed and given its mode and owner under a temporary name beside the
// target, as replace_file does, and the target stays as it is until publish() renames the
// file over it. One dropped unpublished removes its temporary file.
class StagedReplace {
 public:
  StagedReplace(StagedReplace&& other) noexcept;
  StagedReplace& operator=(StagedReplace&& other) noexcept;
  StagedReplace(const StagedReplace&) = delete;
  StagedReplace& operator=(const StagedReplace&) = delete;
  ~StagedReplace();

  // Renames the file over its target: "rename <tmp> -> <file>" around the system's error. The
  // folder is not flushed here: sync_folder once after the last publish makes them durable.
  Status publish();

 private:
  friend StagedReplace detail::make_staged_replace(int dir_fd, std::filesystem::path dir, std::string temp,
                                                   std::string name, std::filesystem::path file);
  StagedReplace() = default;
  void discard() noexcept;

  int dir_fd_ = -1;
  std::filesystem::path dir_;  // the folder's path, for the error texts
  std::string temp_;           // empty once published or removed
  std::string name_;
  std::filesystem::path file_;  // the target's path, for the error texts
};

// replace_file_with up to the rename, for the entry `name` of the folder open as `dir_fd` (a
// descriptor the caller keeps open until the stage is published or dropped), shown as `dir`
// in the error texts. Acts on the descriptor only, as for a user-reachable target: a link or
// anything but a regular file at `name` is replaced at publish, never followed, and nothing
// of it is carried over. Errors as replace_file's, from "inspect" to "set mode of".
Result<StagedReplace> stage_replace_at(int dir_fd, const std::filesystem::path& dir, const std::string& name,
                                       const std::function<Status(int fd)>& write,
                                       const ReplaceOptions& options = {});

// Renames `from` in the folder `from_dir` to `to` in the folder `to_dir`, never over anything
// standing at `to`: that fails with the system's "File exists". Links are neither followed
// nor replaced. Linux: renameat2 with RENAME_NOREPLACE; a file system that cannot rename so
// fails (EINVAL) rather than replace, and so does a platform without such a rename (ENOTSUP).
Status rename_no_replace(int from_dir, const std::string& from, int to_dir, const std::string& to);

// Flushes the folder open as `dir_fd` so that the renames done in it last; a file system that
// cannot sync a folder (EINVAL) is no error. "sync directory <dir>" around the system's error.
Status sync_folder(int dir_fd, const std::filesystem::path& dir);

// ---- Paths that a user may control ----
//
// Privileged work on such a path resolves it once, checks the resolved text (deny lists),
// then reaches its folder from "/" one component at a time without following any link, and
// from there acts on descriptors only: a folder swapped for a link while the work runs makes
// it fail instead of leading it elsewhere.

// The absolute form of `path` (relative paths are taken from the working folder) with "."
// and ".." folded and the symbolic links on the way followed: only links that no user could
// have placed, that is owned by root in a folder that only root may change (or a sticky
// one). Any other link fails: "<link> is a symbolic link that a user could have placed".
// Past the first component that does not exist, the rest is kept as written.
Result<std::filesystem::path> resolve_path(const std::filesystem::path& path);

// resolve_path of the folder of `path`, then its final name as written (neither resolved
// nor followed). Fails on a path without a final name ("/", or ending in "." or "..").
Result<std::filesystem::path> resolve_parent(const std::filesystem::path& path);

// Opens the folder `dir`, an absolute resolved path, from "/": each component under the one
// before with O_NOFOLLOW | O_DIRECTORY, so a symbolic link or a non-folder met on the way
// fails ("<folder> is a symbolic link, not followed", "<folder> is not a folder"). With
// `create_mode`, a missing folder is made with mkdirat under the one before (that mode,
// less the umask) and opened the same way.
Result<UniqueFd> walk_to_dir(const std::filesystem::path& dir, std::optional<mode_t> create_mode = {});

// A path reached for privileged work: its folder's descriptor and its final name.
struct WalkedPath {
  std::filesystem::path resolved;  // resolve_parent of the path asked for
  UniqueFd dir;                    // the folder, reached by walk_to_dir
  std::string name;                // the final component, to be opened under `dir`
};

// resolve_parent, then `check` on the resolved path (refusals come from there unchanged),
// then walk_to_dir of its folder (with `create_mode`, see there).
Result<WalkedPath> walk_to_parent(const std::filesystem::path& path,
                                  const std::function<Status(const std::filesystem::path&)>& check = {},
                                  std::optional<mode_t> create_mode = {});

// A regular file opened for reading, with its metadata taken from the descriptor.
struct OpenedFile {
  UniqueFd fd;
  struct stat st {};
};

// Opens `name` under the folder `dir_fd` for reading: never through a link at the name
// (O_NOFOLLOW), never blocking on a FIFO (O_NONBLOCK) and never becoming a controlling
// terminal; then checks on the descriptor that it is a regular file. Errors: the system's
// ("No such file or directory (os error 2)", "Is a directory (os error 21)"), "a symbolic
// link, not followed", or "not a regular file (a FIFO|a character device|a block device|a
// socket)".
Result<OpenedFile> open_regular_at(int dir_fd, const std::string& name);

// The content of the regular file at `path`, reached by walk_to_parent and open_regular_at,
// read up to `limit` bytes (read_up_to).
Result<std::string> read_regular_file(const std::filesystem::path& path, std::uint64_t limit);

// What stands at `st`: "a directory", "a FIFO", "a symbolic link", ... ("a regular file").
std::string file_kind(const struct stat& st);

// True when both describe the same file (device and inode).
bool same_file(const struct stat& a, const struct stat& b);

// Reads at most `limit` bytes from `fd`; one byte more fails with "more than <limit> bytes".
Result<std::string> read_up_to(int fd, std::uint64_t limit);

// An anonymous temporary file (no name anywhere), open for reading and writing.
Result<UniqueFd> anonymous_temp_file();

// Copies everything from the start of `from` into `to`, from `to`'s offset on, reading by
// position (both descriptors stay open, `from`'s offset where it was). Only the data of
// `from` is written: its holes (lseek SEEK_DATA / SEEK_HOLE) are skipped and stay holes in
// `to`, a new file, which is given `from`'s size at the end; where the data cannot be told
// from the holes (EINVAL), every byte is copied.
Status copy_contents(int from, int to);

// Before a copy of the file open as `from` into the folder open as `dir_fd`, to be named
// `shown`: fails unless that file system has room, as an unprivileged writer counts it
// (root's reserved blocks are left to keep the system going), for the blocks the file takes
// now (st_blocks). "not enough room for <shown> on its file system: N bytes needed, M bytes
// free"; "look at the room for <shown>" around the system's error.
Status check_room_for_copy(int from, int dir_fd, const std::string& shown);

// True for the name of a temporary file of replace_file (one without a fixed temp_name):
// "." + the target's name + ".tmp-" + decimal digits. A process that ends between
// creating and renaming it leaves it behind.
bool is_replace_temp_name(std::string_view name);

// Removes the entry `name` of the directory open as `dir_fd` without following any link:
// a directory is opened with O_NOFOLLOW and emptied through its descriptor, level by level,
// then removed; anything else (a link included) is unlinked. A missing entry is no error.
// Errors: "remove <name>" around the system's error.
Status remove_tree_at(int dir_fd, const std::string& name);

// remove_tree_at for a directory that the caller has opened (with O_NOFOLLOW) and checked
// as `opened`: it is emptied through that descriptor, then its entry `name`, empty by then,
// is removed.
Status remove_opened_tree_at(int dir_fd, const std::string& name, UniqueFd opened);

// remove_tree_at for a path: its parent is opened and `path`'s last component removed.
Status remove_tree(const std::filesystem::path& path);

// Serialises read-modify-write cycles of the system files that both daemons change:
// while one guard is held, no other thread of this process and no other process takes a
// guard on the same lock file. Releasing happens when the guard goes away, from any thread.
class SystemFilesLock {
 public:
  SystemFilesLock(SystemFilesLock&& other) noexcept;
  SystemFilesLock& operator=(SystemFilesLock&& other) noexcept;
  SystemFilesLock(const SystemFilesLock&) = delete;
  SystemFilesLock& operator=(const SystemFilesLock&) = delete;
  ~SystemFilesLock();

 private:
  friend Result<SystemFilesLock> lock_system_files(const std::filesystem::path& lock_file,
                                                   std::chrono::milliseconds wait);
  SystemFilesLock(std::string key, UniqueFd fd) : key_(std::move(key)), fd_(std::move(fd)) {}
  void release() noexcept;

  std::string key_;  // the in-process claim; empty once released or moved from
  UniqueFd fd_;      // holds the advisory lock on the file
};

// How long lock_system_files waits for the other holders by default.
inline constexpr std::chrono::milliseconds kSystemFilesLockWait{30'000};

// Waits until this process and every other one have let go of `lock_file` (created with
// mode 0600 when missing; its missing folders with 0777 less the umask), then holds it. Errors:
// "open lock file <path>" or "lock <path>" around the system's error, and "lock <path>:
// still held by another holder after N ms" once `wait` has passed.
Result<SystemFilesLock> lock_system_files(const std::filesystem::path& lock_file,
                                          std::chrono::milliseconds wait = kSystemFilesLockWait);

}  // namespace quorvi::files
