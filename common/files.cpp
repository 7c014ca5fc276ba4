#include "common/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <utility>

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

// A temporary file being written; removed unless it was renamed into place.
struct TempFile {
  fs::path path;
  UniqueFd fd;
  bool published = false;

  TempFile() = default;
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  ~TempFile() {
    fd.reset();
    if (!published && !path.empty()) ::unlink(path.c_str());
  }
};

// Creates the temporary file in `dir`: `fixed_name` after removing any leftover, else a new
// unique name from `target_name`. Never opens an existing file or follows a link.
Status create_temp(TempFile& temp, const fs::path& dir, const std::string& target_name,
                   const std::string& fixed_name, mode_t create_mode) {
  constexpr int kFlags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
  if (!fixed_name.empty()) {
    const fs::path path = dir / fixed_name;
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return step_failed(errno, "create", path);
    temp.fd.reset(::open(path.c_str(), kFlags, create_mode));
    if (!temp.fd) return step_failed(errno, "create", path);
    temp.path = path;
    return ok();
  }
  std::random_device random;
  constexpr int kAttempts = 32;
  fs::path path;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    path = dir / ("." + target_name + ".tmp-" + std::to_string(random()));
    temp.fd.reset(::open(path.c_str(), kFlags, create_mode));
    if (temp.fd) {
      temp.path = path;
      return ok();
    }
    if (errno != EEXIST) break;
  }
  return step_failed(errno, "create", path);
}

}  // namespace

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

Status replace_file_with(const fs::path& target, const std::function<Status(int fd)>& write,
                         const ReplaceOptions& options) {
  Result<fs::path> resolved = resolve_links(target);
  if (!resolved) return fail(std::move(resolved.error()).context("resolve " + target.string()));
  const fs::path& file = *resolved;
  const fs::path dir = file.has_parent_path() ? file.parent_path() : fs::path(".");

  struct stat old {};
  bool exists = true;
  if (::stat(file.c_str(), &old) != 0) {
    if (errno != ENOENT) return step_failed(errno, "inspect", file);
    exists = false;
  }
  const bool keep_old = exists && !options.force_mode;
  // The exact mode to set, if any: until then the file is private to its creator.
  std::optional<mode_t> mode = options.mode;
  if (keep_old) mode = old.st_mode & 07777;
  const mode_t create_mode = mode ? 0600 : 0666;

  TempFile temp;
  if (Status made = create_temp(temp, dir, file.filename().string(), options.temp_name, create_mode); !made) {
    return made;
  }
  const int fd = temp.fd.get();
  if (Status written = write(fd); !written) {
    return fail(std::move(written.error()).context("write " + temp.path.string()));
  }
  if (::fsync(fd) != 0) return step_failed(errno, "sync", temp.path);
  if (keep_old) {
    struct stat now {};
    if (::fstat(fd, &now) != 0) return step_failed(errno, "inspect", temp.path);
    // Changing the owner clears set-id bits: the mode comes after.
    if ((now.st_uid != old.st_uid || now.st_gid != old.st_gid) && ::fchown(fd, old.st_uid, old.st_gid) != 0) {
      return step_failed(errno, "set owner of", temp.path);
    }
  }
  if (mode && ::fchmod(fd, *mode) != 0) return step_failed(errno, "set mode of", temp.path);
  temp.fd.reset();

  if (::rename(temp.path.c_str(), file.c_str()) != 0) {
    return step_failed(errno, "rename " + temp.path.string() + " ->", file);
  }
  temp.published = true;

  // Make the rename itself durable. Some file systems cannot sync a directory (EINVAL).
  const UniqueFd dir_fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir_fd) return step_failed(errno, "sync directory", dir);
  if (::fsync(dir_fd.get()) != 0 && errno != EINVAL) return step_failed(errno, "sync directory", dir);
  return ok();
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

void claim_locally(const std::string& key) {
  LocalClaims& claims = local_claims();
  std::unique_lock lock(claims.mutex);
  claims.released.wait(lock, [&] { return !claims.held.contains(key); });
  claims.held.insert(key);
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

Result<SystemFilesLock> lock_system_files(const fs::path& lock_file) {
  std::string key = lock_file.lexically_normal().string();
  claim_locally(key);
  UniqueFd fd(::open(lock_file.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) {
    const int err = errno;
    release_locally(key);
    return step_failed(err, "open lock file", lock_file);
  }
  while (::flock(fd.get(), LOCK_EX) != 0) {
    if (errno == EINTR) continue;
    const int err = errno;
    release_locally(key);
    return step_failed(err, "lock", lock_file);
  }
  return SystemFilesLock(std::move(key), std::move(fd));
}

}  // namespace quorvi::files
