#include "common/files.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <utility>

#include "common/text.h"

namespace quorvi::files {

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

Result<std::string> read_file(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(Error::from_errno(errno));
  Result<std::string> content = read_all(fd);
  ::close(fd);
  return content;
}

std::optional<std::string> read_utf8_file(const std::filesystem::path& path) {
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

Status write_file_synced(const std::filesystem::path& path, std::string_view bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return fail(Error::from_errno(errno));
  if (Status written = write_all(fd, bytes); !written) {
    ::close(fd);
    return written;
  }
  if (::fsync(fd) != 0) {
    const int err = errno;
    ::close(fd);
    return fail(Error::from_errno(err));
  }
  if (::close(fd) != 0) return fail(Error::from_errno(errno));
  return ok();
}

}  // namespace quorvi::files
