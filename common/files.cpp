#include "common/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <thread>
#include <utility>
#include <vector>

#include "common/text.h"

namespace quorvi::files {

namespace fs = std::filesystem;

void UniqueFd::reset(int fd) noexcept {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

Result<std::string> read_all(int fd) {
  std::string out;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(Error::from_errno(errno));
    }
    if (n == 0) return out;
    out.append(buf, static_cast<std::size_t>(n));
  }
}

Result<std::string> read_file(const fs::path& path) {
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return fail(Error::from_errno(errno));
  return read_all(fd.get());
}

std::optional<std::string> read_utf8_file(const fs::path& path) {
  Result<std::string> content = read_file(path);
  if (!content || !text::is_valid_utf8(*content)) return std::nullopt;
  return std::move(*content);
}

bool file_holds(const fs::path& path, std::string_view bytes) {
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  struct stat st {};
  if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  if (static_cast<std::uint64_t>(st.st_size) != bytes.size()) return false;
  std::string held(bytes.size() + 1, '\0');  // one more: a file that grew since fstat differs
  std::size_t got = 0;
  while (got < held.size()) {
    const ssize_t n = ::read(fd.get(), held.data() + got, held.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  return got == bytes.size() && std::string_view(held.data(), got) == bytes;
}

Status write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(Error::from_errno(errno));
    }
    if (n == 0) return fail(Error::from_errno(EIO));
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return ok();
}

namespace {

// The system's error for the last failed call, under "<step> <path>".
std::unexpected<Error> step_failed(int err, const std::string& step, const fs::path& path) {
  return fail(Error::from_errno(err).context(step + " " + path.string()));
}

// The file that `path` leads to once every symbolic link in its last component is followed;
// the path itself when nothing exists there (yet).
Result<fs::path> resolve_links(fs::path path) {
  constexpr int kMaxLinks = 40;  // the kernel's own limit before ELOOP
  for (int hops = 0; hops <= kMaxLinks; ++hops) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
      if (errno == ENOENT) return path;
      return fail(Error::from_errno(errno));
    }
    if (!S_ISLNK(st.st_mode)) return path;
    std::error_code ec;
    fs::path link = fs::read_symlink(path, ec);
    if (ec) return fail(Error::from_error_code(ec));
    path = link.is_absolute() ? link : path.parent_path() / link;
  }
  return fail(Error::from_errno(ELOOP));
}

// A folder that names are looked up in: a descriptor from the walk, or AT_FDCWD with the
// folder's path put in front of every name.
struct DirRef {
  int fd = AT_FDCWD;
  fs::path shown;  // the folder's path, for the error texts

  std::string at(const std::string& name) const { return fd == AT_FDCWD ? (shown / name).string() : name; }
};

// A temporary file being written; removed unless it was renamed into place.
struct TempFile {
  DirRef dir;
  std::string name;
  UniqueFd fd;
  bool published = false;

  TempFile() = default;
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  ~TempFile() {
    fd.reset();
    if (!published && !name.empty()) ::unlinkat(dir.fd, dir.at(name).c_str(), 0);
  }
  fs::path path() const { return dir.shown / name; }
};

// Creates the temporary file in `dir`: `fixed_name` after removing any leftover, else a new
// unique name from `target_name`. Never opens an existing file or follows a link.
Status create_temp(TempFile& temp, const DirRef& dir, const std::string& target_name,
                   const std::string& fixed_name, mode_t create_mode) {
  constexpr int kFlags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
  temp.dir = dir;
  if (!fixed_name.empty()) {
    const std::string at = dir.at(fixed_name);
    if (::unlinkat(dir.fd, at.c_str(), 0) != 0 && errno != ENOENT) {
      return step_failed(errno, "create", dir.shown / fixed_name);
    }
    temp.fd.reset(::openat(dir.fd, at.c_str(), kFlags, create_mode));
    if (!temp.fd) return step_failed(errno, "create", dir.shown / fixed_name);
    temp.name = fixed_name;
    return ok();
  }
  std::random_device random;
  constexpr int kAttempts = 32;
  std::string name;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    name = "." + target_name + ".tmp-" + std::to_string(random());
    temp.fd.reset(::openat(dir.fd, dir.at(name).c_str(), kFlags, create_mode));
    if (temp.fd) {
      temp.name = name;
      return ok();
    }
    if (errno != EEXIST) break;
  }
  return step_failed(errno, "create", dir.shown / name);
}

// Where a replace writes: the folder, the final name in it and the file's path for texts.
struct ReplaceTarget {
  DirRef dir;
  UniqueFd walked;  // the folder's descriptor when it was reached by the walk
  std::string name;
  fs::path file;
};

Result<ReplaceTarget> replace_target(const fs::path& target, bool user_reachable) {
  ReplaceTarget out;
  if (user_reachable) {
    Result<WalkedPath> walked = walk_to_parent(target);
    if (!walked) return fail(std::move(walked.error()).context("resolve " + target.string()));
    out.walked = std::move(walked->dir);
    out.dir = DirRef{out.walked.get(), walked->resolved.parent_path()};
    out.name = walked->name;
    out.file = walked->resolved;
    return out;
  }
  Result<fs::path> resolved = resolve_links(target);
  if (!resolved) return fail(std::move(resolved.error()).context("resolve " + target.string()));
  out.file = *resolved;
  out.dir = DirRef{AT_FDCWD, out.file.has_parent_path() ? out.file.parent_path() : fs::path(".")};
  out.name = out.file.filename().string();
  return out;
}

// The components of a path, empty ones (from repeated or trailing "/") left out.
std::vector<std::string> path_components(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t slash = text.find('/', start);
    if (slash == std::string::npos) slash = text.size();
    if (slash > start) out.push_back(text.substr(start, slash - start));
    start = slash + 1;
  }
  return out;
}

// True when only root could have put the link `link` into the folder `folder`: both are
// root's, and the folder is writable by no one else (or is sticky, where others cannot
// rename or remove what root put there).
bool placed_by_root(const struct stat& link, const struct stat& folder) {
  if (link.st_uid != 0 || folder.st_uid != 0) return false;
  return (folder.st_mode & (S_IWGRP | S_IWOTH)) == 0 || (folder.st_mode & S_ISVTX) != 0;
}

constexpr int kMaxLinks = 40;  // the kernel's own limit before ELOOP

// Why `name` under `dir_fd` could not be opened as a folder, in words.
Error not_a_folder(int dir_fd, const std::string& name, const std::string& shown, int err) {
  struct stat st {};
  if ((err == ELOOP || err == ENOTDIR) && ::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    if (S_ISLNK(st.st_mode)) return Error(shown + " is a symbolic link, not followed");
    if (!S_ISDIR(st.st_mode)) return Error(shown + " is not a folder");
  }
  return Error::from_errno(err).context("open folder " + shown);
}

}  // namespace

Result<fs::path> resolve_path(const fs::path& path) {
  fs::path absolute = path;
  if (!path.is_absolute()) {
    std::error_code ec;
    absolute = fs::absolute(path, ec);
    if (ec) return fail(Error::from_error_code(ec).context("resolve " + path.string()));
  }
  std::vector<std::string> todo = path_components(absolute.string());
  std::reverse(todo.begin(), todo.end());  // taken from the back
  std::string resolved;                    // "" stands for "/"
  bool missing = false;
  int links = 0;
  while (!todo.empty()) {
    const std::string part = std::move(todo.back());
    todo.pop_back();
    if (part == ".") continue;
    if (part == "..") {
      resolved.resize(resolved.rfind('/') == std::string::npos ? 0 : resolved.rfind('/'));
      missing = false;  // the folder above may exist again
      continue;
    }
    const std::string next = resolved + "/" + part;
    if (missing) {
      resolved = next;
      continue;
    }
    struct stat st {};
    if (::lstat(next.c_str(), &st) != 0) {
      if (errno != ENOENT) return fail(Error::from_errno(errno).context("resolve " + next));
      missing = true;
      resolved = next;
      continue;
    }
    if (!S_ISLNK(st.st_mode)) {
      resolved = next;
      continue;
    }
    if (++links > kMaxLinks) return fail(Error::from_errno(ELOOP).context("resolve " + path.string()));
    struct stat folder {};
    const std::string folder_path = resolved.empty() ? "/" : resolved;
    if (::lstat(folder_path.c_str(), &folder) != 0) {
      return fail(Error::from_errno(errno).context("resolve " + folder_path));
    }
    if (!placed_by_root(st, folder)) return fail(next + " is a symbolic link that a user could have placed");
    std::string target(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : PATH_MAX) + 1, '\0');
    const ssize_t n = ::readlink(next.c_str(), target.data(), target.size());
    if (n < 0) return fail(Error::from_errno(errno).context("resolve " + next));
    if (static_cast<std::size_t>(n) >= target.size()) {
      return fail(next + " changed while it was resolved");
    }
    target.resize(static_cast<std::size_t>(n));
    if (target.starts_with('/')) resolved.clear();
    std::vector<std::string> more = path_components(target);
    for (auto it = more.rbegin(); it != more.rend(); ++it) todo.push_back(std::move(*it));
  }
  return fs::path(resolved.empty() ? "/" : resolved);
}

Result<fs::path> resolve_parent(const fs::path& path) {
  const std::string text = path.string();
  const std::size_t slash = text.rfind('/');
  const std::string name = slash == std::string::npos ? text : text.substr(slash + 1);
  if (name.empty() || name == "." || name == "..") return fail(text + " has no file name");
  fs::path folder = slash == std::string::npos ? fs::path(".") : fs::path(text.substr(0, slash));
  if (slash == 0) folder = "/";
  Result<fs::path> resolved = resolve_path(folder);
  if (!resolved) return propagate(resolved);
  return *resolved / name;
}

Result<UniqueFd> walk_to_dir(const fs::path& dir, std::optional<mode_t> create_mode) {
  if (!dir.is_absolute()) return fail(dir.string() + " is not an absolute path");
  UniqueFd fd(::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return fail(Error::from_errno(errno).context("open folder /"));
  std::string reached;
  for (const std::string& part : path_components(dir.string())) {
    if (part == ".") continue;
    if (part == "..") return fail(dir.string() + " is not a resolved path");
    reached += "/" + part;
    constexpr int kFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    int next = ::openat(fd.get(), part.c_str(), kFlags);
    if (next < 0 && errno == ENOENT && create_mode) {
      if (::mkdirat(fd.get(), part.c_str(), *create_mode) != 0 && errno != EEXIST) {
        return fail(Error::from_errno(errno).context("create folder " + reached));
      }
      next = ::openat(fd.get(), part.c_str(), kFlags);
    }
    if (next < 0) return fail(not_a_folder(fd.get(), part, reached, errno));
    fd.reset(next);
  }
  return fd;
}

Result<WalkedPath> walk_to_parent(const fs::path& path, const std::function<Status(const fs::path&)>& check,
                                  std::optional<mode_t> create_mode) {
  Result<fs::path> resolved = resolve_parent(path);
  if (!resolved) return propagate(resolved);
  if (check) {
    if (Status allowed = check(*resolved); !allowed) return propagate(allowed);
  }
  Result<UniqueFd> dir = walk_to_dir(resolved->parent_path(), create_mode);
  if (!dir) return propagate(dir);
  WalkedPath out;
  out.name = resolved->filename().string();
  out.resolved = std::move(*resolved);
  out.dir = std::move(*dir);
  return out;
}

std::string file_kind(const struct stat& st) {
  switch (st.st_mode & S_IFMT) {
    case S_IFREG:
      return "a regular file";
    case S_IFDIR:
      return "a directory";
    case S_IFLNK:
      return "a symbolic link";
    case S_IFIFO:
      return "a FIFO";
    case S_IFCHR:
      return "a character device";
    case S_IFBLK:
      return "a block device";
    case S_IFSOCK:
      return "a socket";
    default:
      return "an unknown kind of file";
  }
}

bool same_file(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

bool is_replace_temp_name(std::string_view name) {
  constexpr std::string_view kMark = ".tmp-";
  const std::size_t mark = name.rfind(kMark);
  if (name.size() < 2 || name.front() != '.' || mark == std::string_view::npos || mark < 2) return false;
  const std::string_view digits = name.substr(mark + kMark.size());
  if (digits.empty()) return false;
  for (char c : digits) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

namespace {

// Refuses anything but a regular file, in the words of open_regular_at.
Status require_regular(const struct stat& st) {
  if (S_ISREG(st.st_mode)) return ok();
  if (S_ISLNK(st.st_mode)) return fail("a symbolic link, not followed");
  if (S_ISDIR(st.st_mode)) return fail(Error::from_errno(EISDIR));
  return fail("not a regular file (" + file_kind(st) + ")");
}

struct DirCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};

// Empties the directory open as `fd` (which it takes over), level by level.
Status empty_directory(UniqueFd fd, const std::string& name) {
  std::unique_ptr<DIR, DirCloser> dir(::fdopendir(fd.get()));
  if (!dir) return step_failed(errno, "remove", name);
  const int dir_fd = fd.release();
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(dir.get());
    if (entry == nullptr) {
      if (errno != 0) return step_failed(errno, "remove", name);
      return ok();
    }
    const std::string child = entry->d_name;
    if (child == "." || child == "..") continue;
    if (Status removed = remove_tree_at(dir_fd, child); !removed) {
      return fail(std::move(removed.error()).context("remove " + name));
    }
  }
}

}  // namespace

Result<OpenedFile> open_regular_at(int dir_fd, const std::string& name) {
  // A look before opening spares opening a device at all; the check on the descriptor
  // afterwards is the one that counts.
  struct stat before {};
  if (::fstatat(dir_fd, name.c_str(), &before, AT_SYMLINK_NOFOLLOW) != 0)
    return fail(Error::from_errno(errno));
  if (Status regular = require_regular(before); !regular) return propagate(regular);
  OpenedFile file;
  file.fd.reset(::openat(dir_fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!file.fd) {
    if (errno == ELOOP) return fail("a symbolic link, not followed");
    return fail(Error::from_errno(errno));
  }
  if (::fstat(file.fd.get(), &file.st) != 0) return fail(Error::from_errno(errno));
  if (Status regular = require_regular(file.st); !regular) return propagate(regular);
  return file;
}

Result<std::string> read_up_to(int fd, std::uint64_t limit) {
  std::string out;
  char buf[65536];
  for (;;) {
    const std::uint64_t room = limit - std::min<std::uint64_t>(limit, out.size()) + 1;
    const ssize_t n = ::read(fd, buf, static_cast<std::size_t>(std::min<std::uint64_t>(sizeof buf, room)));
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(Error::from_errno(errno));
    }
    if (n == 0) return out;
    out.append(buf, static_cast<std::size_t>(n));
    if (out.size() > limit) return fail("more than " + std::to_string(limit) + " bytes");
  }
}

Result<std::string> read_regular_file(const fs::path& path, std::uint64_t limit) {
  Result<WalkedPath> where = walk_to_parent(path);
  if (!where) return propagate(where);
  Result<OpenedFile> file = open_regular_at(where->dir.get(), where->name);
  if (!file) return propagate(file);
  return read_up_to(file->fd.get(), limit);
}

Result<UniqueFd> anonymous_temp_file() {
  std::FILE* file = std::tmpfile();
  if (file == nullptr) return fail(Error::from_errno(errno).context("create a temporary file"));
  UniqueFd fd(::fcntl(::fileno(file), F_DUPFD_CLOEXEC, 0));
  const int err = errno;
  std::fclose(file);
  if (!fd) return fail(Error::from_errno(err).context("create a temporary file"));
  return fd;
}

namespace {

// Reads `from` by position from `offset` up to `end` (its end of file when unset) and writes
// what it reads to `to` at `to`'s own offset. Returns the offset reached in `from`: short of
// `end` when the file ends sooner.
Result<off_t> copy_range(int from, int to, off_t offset, std::optional<off_t> end) {
  char buf[65536];
  while (!end || offset < *end) {
    std::size_t want = sizeof buf;
    if (end) want = static_cast<std::size_t>(std::min<off_t>(static_cast<off_t>(want), *end - offset));
    const ssize_t n = ::pread(from, buf, want, offset);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(Error::from_errno(errno));
    }
    if (n == 0) break;
    if (Status written = write_all(to, std::string_view(buf, static_cast<std::size_t>(n))); !written) {
      return propagate(written);
    }
    offset += n;
  }
  return offset;
}

// copy_contents where `from` tells its data from its holes: only the data is read and written,
// each range at its own offset in `to` (from `base`), so the holes stay holes in the copy.
// The end of `from` reached, or an error.
Result<off_t> copy_data_ranges(int from, int to, off_t base) {
  off_t offset = 0;
  off_t reached = 0;
  for (;;) {
    const off_t data = ::lseek(from, offset, SEEK_DATA);
    // ENXIO: no data past `offset`, only a hole up to the end (or the file ended there).
    if (data < 0) return errno == ENXIO ? Result<off_t>(reached) : fail(Error::from_errno(errno));
    const off_t hole = ::lseek(from, data, SEEK_HOLE);
    if (hole < 0) return errno == ENXIO ? Result<off_t>(reached) : fail(Error::from_errno(errno));
    if (::lseek(to, base + data, SEEK_SET) < 0) return fail(Error::from_errno(errno));
    Result<off_t> copied = copy_range(from, to, data, hole);
    if (!copied) return propagate(copied);
    reached = *copied;
    if (*copied < hole) return reached;  // the file ended sooner: it shrank meanwhile
    offset = hole;
  }
}

}  // namespace

Status copy_contents(int from, int to) {
  // Seeking for data moves `from`'s offset, which goes back where it was; the copy starts at
  // `to`'s offset.
  const off_t kept = ::lseek(from, 0, SEEK_CUR);
  const off_t base = ::lseek(to, 0, SEEK_CUR);
  if (kept < 0 || base < 0 || (::lseek(from, 0, SEEK_DATA) < 0 && errno != ENXIO)) {
    // Not a file whose data can be found (EINVAL: its file system cannot tell): every byte.
    Result<off_t> copied = copy_range(from, to, 0, std::nullopt);
    if (kept >= 0) ::lseek(from, kept, SEEK_SET);
    if (!copied) return propagate(copied);
    return ok();
  }
  Result<off_t> reached = copy_data_ranges(from, to, base);
  ::lseek(from, kept, SEEK_SET);
  if (!reached) return propagate(reached);
  // A hole at the end takes no write: the copy is given the source's size.
  struct stat source {};
  struct stat copy {};
  if (::fstat(from, &source) != 0 || ::fstat(to, &copy) != 0) return fail(Error::from_errno(errno));
  const off_t end = base + std::max<off_t>(*reached, source.st_size);
  if (copy.st_size < end && ::ftruncate(to, end) != 0) return fail(Error::from_errno(errno));
  if (::lseek(to, end, SEEK_SET) < 0) return fail(Error::from_errno(errno));
  return ok();
}

Status check_room_for_copy(int from, int dir_fd, const std::string& shown) {
  struct stat source {};
  struct statvfs fs_stat {};
  if (::fstat(from, &source) != 0 || ::fstatvfs(dir_fd, &fs_stat) != 0) {
    return fail(Error::from_errno(errno).context("look at the room for " + shown));
  }
  const std::uint64_t needed = static_cast<std::uint64_t>(std::max<blkcnt_t>(source.st_blocks, 0)) * 512;
  const std::uint64_t unit = fs_stat.f_frsize != 0 ? fs_stat.f_frsize : fs_stat.f_bsize;
  std::uint64_t free = 0;
  if (__builtin_mul_overflow(static_cast<std::uint64_t>(fs_stat.f_bavail), unit, &free)) free = UINT64_MAX;
  if (needed > free) {
    return fail("not enough room for " + shown + " on its file system: " + std::to_string(needed) +
                " bytes needed, " + std::to_string(free) + " bytes free");
  }
  return ok();
}

Status remove_tree_at(int dir_fd, const std::string& name) {
  UniqueFd fd(::openat(dir_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) {
    if (errno == ENOENT) return ok();
    // Not a directory, or a link (to one or not): the entry itself goes.
    if (errno != ENOTDIR && errno != ELOOP) return step_failed(errno, "remove", name);
    if (::unlinkat(dir_fd, name.c_str(), 0) != 0 && errno != ENOENT)
      return step_failed(errno, "remove", name);
    return ok();
  }
  return remove_opened_tree_at(dir_fd, name, std::move(fd));
}

Status remove_opened_tree_at(int dir_fd, const std::string& name, UniqueFd opened) {
  if (Status emptied = empty_directory(std::move(opened), name); !emptied) return emptied;
  if (::unlinkat(dir_fd, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
    return step_failed(errno, "remove", name);
  }
  return ok();
}

Status remove_tree(const fs::path& path) {
  const fs::path parent = path.has_parent_path() ? path.parent_path() : fs::path(".");
  UniqueFd dir(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return step_failed(errno, "remove", path);
  return remove_tree_at(dir.get(), path.filename().string());
}

Status replace_file(const fs::path& target, std::string_view bytes, const ReplaceOptions& options) {
  return replace_file_with(
      target, [bytes](int fd) { return write_all(fd, bytes); }, options);
}

namespace {

// A folder's name for `name` in calls on `dir_fd`: the name itself, or the whole path when the
// folder is AT_FDCWD with its path in front.
std::string name_at(int dir_fd, const fs::path& dir, const std::string& name) {
  return dir_fd == AT_FDCWD ? (dir / name).string() : name;
}

}  // namespace

namespace detail {

StagedReplace make_staged_replace(int dir_fd, fs::path dir, std::string temp, std::string name,
                                  fs::path file) {
  StagedReplace staged;
  staged.dir_fd_ = dir_fd;
  staged.dir_ = std::move(dir);
  staged.temp_ = std::move(temp);
  staged.name_ = std::move(name);
  staged.file_ = std::move(file);
  return staged;
}

}  // namespace detail

StagedReplace::StagedReplace(StagedReplace&& other) noexcept
    : dir_fd_(std::exchange(other.dir_fd_, -1)),
      dir_(std::move(other.dir_)),
      temp_(std::exchange(other.temp_, std::string())),
      name_(std::move(other.name_)),
      file_(std::move(other.file_)) {}

StagedReplace& StagedReplace::operator=(StagedReplace&& other) noexcept {
  if (this != &other) {
    discard();
    dir_fd_ = std::exchange(other.dir_fd_, -1);
    dir_ = std::move(other.dir_);
    temp_ = std::exchange(other.temp_, std::string());
    name_ = std::move(other.name_);
    file_ = std::move(other.file_);
  }
  return *this;
}

StagedReplace::~StagedReplace() { discard(); }

void StagedReplace::discard() noexcept {
  if (temp_.empty()) return;
  ::unlinkat(dir_fd_, name_at(dir_fd_, dir_, temp_).c_str(), 0);
  temp_.clear();
}

Status StagedReplace::publish() {
  if (temp_.empty()) return step_failed(ENOENT, "rename", file_);
  if (::renameat(dir_fd_, name_at(dir_fd_, dir_, temp_).c_str(), dir_fd_,
                 name_at(dir_fd_, dir_, name_).c_str()) != 0) {
    return step_failed(errno, "rename " + (dir_ / temp_).string() + " ->", file_);
  }
  temp_.clear();
  return ok();
}

namespace {

// replace_file_with up to the rename: `file` is the target's path for the error texts.
Result<StagedReplace> stage_in(const DirRef& dir, const std::string& name, const fs::path& file,
                               const std::function<Status(int fd)>& write, const ReplaceOptions& options,
                               bool user_reachable) {
  // Where users may reach, a link or anything but a regular file at the name is replaced,
  // and nothing of it is carried over.
  struct stat old {};
  bool exists = true;
  const int follow = user_reachable ? AT_SYMLINK_NOFOLLOW : 0;
  if (::fstatat(dir.fd, dir.at(name).c_str(), &old, follow) != 0) {
    if (errno != ENOENT) return step_failed(errno, "inspect", file);
    exists = false;
  }
  if (exists && user_reachable && !S_ISREG(old.st_mode)) exists = false;
  const bool keep_old = exists && !options.force_mode;
  // The exact mode to set, if any: until then the file is private to its creator.
  std::optional<mode_t> mode = options.mode;
  if (keep_old) mode = old.st_mode & 07777;
  const mode_t create_mode = mode ? 0600 : 0666;

  TempFile temp;
  if (Status made = create_temp(temp, dir, name, options.temp_name, create_mode); !made) {
    return propagate(made);
  }
  const int fd = temp.fd.get();
  if (Status written = write(fd); !written) {
    return fail(std::move(written.error()).context("write " + temp.path().string()));
  }
  if (::fsync(fd) != 0) return step_failed(errno, "sync", temp.path());
  if (keep_old) {
    struct stat now {};
    if (::fstat(fd, &now) != 0) return step_failed(errno, "inspect", temp.path());
    // Changing the owner clears set-id bits: the mode comes after.
    if ((now.st_uid != old.st_uid || now.st_gid != old.st_gid) && ::fchown(fd, old.st_uid, old.st_gid) != 0) {
      return step_failed(errno, "set owner of", temp.path());
    }
  }
  if (mode && ::fchmod(fd, *mode) != 0) return step_failed(errno, "set mode of", temp.path());
  temp.fd.reset();

  // From here the staged replace owns the temporary file.
  temp.published = true;
  return detail::make_staged_replace(dir.fd, dir.shown, temp.name, name, file);
}

}  // namespace

Result<StagedReplace> stage_replace_at(int dir_fd, const fs::path& dir, const std::string& name,
                                       const std::function<Status(int fd)>& write,
                                       const ReplaceOptions& options) {
  return stage_in(DirRef{dir_fd, dir}, name, dir / name, write, options, true);
}

Status rename_no_replace(int from_dir, const std::string& from, int to_dir, const std::string& to) {
#if defined(__linux__)
  if (::renameat2(from_dir, from.c_str(), to_dir, to.c_str(), RENAME_NOREPLACE) == 0) return ok();
  const int err = errno;
#else
  // The platform's exclusive rename goes here (macOS: renameatx_np with RENAME_EXCL); until
  // then nothing is renamed.
  (void)from_dir;
  (void)to_dir;
  const int err = ENOTSUP;
#endif
  return fail(Error::from_errno(err).context("rename " + from + " -> " + to));
}

Status sync_folder(int dir_fd, const fs::path& dir) {
  // Make the renames themselves durable. Some file systems cannot sync a directory (EINVAL).
  const UniqueFd opened(dir_fd == AT_FDCWD ? ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC) : -1);
  const int fd = dir_fd == AT_FDCWD ? opened.get() : dir_fd;
  if (fd < 0) return step_failed(errno, "sync directory", dir);
  if (::fsync(fd) != 0 && errno != EINVAL) return step_failed(errno, "sync directory", dir);
  return ok();
}

Status replace_file_with(const fs::path& target, const std::function<Status(int fd)>& write,
                         const ReplaceOptions& options) {
  Result<ReplaceTarget> where = replace_target(target, options.user_reachable);
  if (!where) return propagate(where);
  Result<StagedReplace> staged =
      stage_in(where->dir, where->name, where->file, write, options, options.user_reachable);
  if (!staged) return propagate(staged);
  if (Status put = staged->publish(); !put) return put;
  return sync_folder(where->dir.fd, where->dir.shown);
}

namespace {

// Claims of this process on lock files, by path: flock already excludes separate opens
// within one process, but the claim makes that explicit and lets any thread release it.
struct LocalClaims {
  std::mutex mutex;
  std::condition_variable released;
  std::set<std::string> held;
};

LocalClaims& local_claims() {
  static LocalClaims claims;
  return claims;
}

// False when another thread of this process still holds `key` at `deadline`.
bool claim_locally(const std::string& key, std::chrono::steady_clock::time_point deadline) {
  LocalClaims& claims = local_claims();
  std::unique_lock lock(claims.mutex);
  if (!claims.released.wait_until(lock, deadline, [&] { return !claims.held.contains(key); })) return false;
  claims.held.insert(key);
  return true;
}

void release_locally(const std::string& key) {
  LocalClaims& claims = local_claims();
  {
    std::lock_guard lock(claims.mutex);
    claims.held.erase(key);
  }
  claims.released.notify_all();
}

}  // namespace

SystemFilesLock::SystemFilesLock(SystemFilesLock&& other) noexcept
    : key_(std::exchange(other.key_, std::string())), fd_(std::move(other.fd_)) {}

SystemFilesLock& SystemFilesLock::operator=(SystemFilesLock&& other) noexcept {
  if (this != &other) {
    release();
    key_ = std::exchange(other.key_, std::string());
    fd_ = std::move(other.fd_);
  }
  return *this;
}

SystemFilesLock::~SystemFilesLock() { release(); }

void SystemFilesLock::release() noexcept {
  if (key_.empty()) return;
  // Closing the only descriptor of the open file description drops the advisory lock.
  fd_.reset();
  release_locally(std::exchange(key_, std::string()));
}

namespace {

// Creates `dir` and its missing parents as any folder is made (0777 less the umask): the
// lock's folder is the state directory, and above it sit shared folders such as /var/lib. The
// lock file itself is private (0600). A folder that is there already is left as it is.
int make_lock_dirs(const fs::path& dir) {
  if (dir.empty()) return 0;
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) return S_ISDIR(st.st_mode) ? 0 : ENOTDIR;
  if (errno != ENOENT) return errno;
  if (dir.has_parent_path() && dir.parent_path() != dir) {
    if (const int err = make_lock_dirs(dir.parent_path()); err != 0) return err;
  }
  if (::mkdir(dir.c_str(), 0777) != 0 && errno != EEXIST) return errno;
  return 0;
}

}  // namespace

Result<SystemFilesLock> lock_system_files(const fs::path& lock_file, std::chrono::milliseconds wait) {
  const auto deadline = std::chrono::steady_clock::now() + wait;
  const auto still_held = [&] {
    return fail(Error("lock " + lock_file.string() + ": still held by another holder after " +
                      std::to_string(wait.count()) + " ms"));
  };
  std::string key = lock_file.lexically_normal().string();
  if (!claim_locally(key, deadline)) return still_held();
  UniqueFd fd(::open(lock_file.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd && errno == ENOENT) {
    // The folder of the lock file (the state directory) may not exist yet on a new host.
    if (const int err = make_lock_dirs(lock_file.parent_path()); err != 0) {
      release_locally(key);
      return step_failed(err, "open lock file", lock_file);
    }
    fd.reset(::open(lock_file.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  }
  if (!fd) {
    const int err = errno;
    release_locally(key);
    return step_failed(err, "open lock file", lock_file);
  }
  // flock has no timed form: try without blocking, pausing between tries (1 ms, doubling to
  // 50 ms). Holders keep the lock only while they read and replace a file.
  auto pause = std::chrono::milliseconds(1);
  while (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    const int err = errno;
    if (err != EWOULDBLOCK) {
      release_locally(key);
      return step_failed(err, "lock", lock_file);
    }
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) {
      release_locally(key);
      return still_held();
    }
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(pause, deadline - now));
    pause = std::min(pause * 2, std::chrono::milliseconds(50));
  }
  return SystemFilesLock(std::move(key), std::move(fd));
}

}  // namespace quorvi::files
