/*
 * Helpers for self-update. parse_version reads a version string; verify_sha256 hashes the package
 * bytes and passes the digest to verify_sha256_digest, which refuses the update when no digest was
 * announced. install_pkg runs the macOS installer through a ProcessRunner under a time limit.
 * copy_dir_recursive walks a tree with opendir/readdir and lstat. It sends each directory back to
 * itself, each link to copy_link (read_link_at, then make_link) and each regular file to
 * copy_file_contents. Every step returns the first failing system call's error as a Status.
 */
#include "common/rules/updater.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <memory>
#include <vector>

#include "common/crypto.h"
#include "common/files.h"
#include "common/logging.h"
#include "common/text.h"

namespace quorvi::rules {
namespace {

bool is_ascii_digits(std::string_view s) {
  // An empty piece, as in "1..2" or "1.2.", is not a number.
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

struct DirCloser {
  void operator()(DIR* d) const { closedir(d); }
};

Status copy_file_contents(const std::filesystem::path& source, const std::filesystem::path& target,
                          mode_t mode) {
  // Never through a link, never blocking on a FIFO swapped in since the folder was listed.
  files::UniqueFd in(::open(source.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!in) return fail(Error::from_errno(errno));
  struct stat source_st {};
  if (::fstat(in.get(), &source_st) != 0) return fail(Error::from_errno(errno));
  // The kind is checked on the descriptor already opened, so the check applies to the very file
  // that is read.
  if (!S_ISREG(source_st.st_mode)) return fail(source.string() + " is " + files::file_kind(source_st));
  struct stat st {};
  // A link at the target is removed first; otherwise the O_NOFOLLOW open below would fail on it.
  // When lstat fails because nothing is there, nothing is removed.
  if (::lstat(target.c_str(), &st) == 0 && S_ISLNK(st.st_mode) && ::unlink(target.c_str()) != 0) {
    return fail(Error::from_errno(errno));
  }
  files::UniqueFd out(::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, mode));
  if (!out) return fail(Error::from_errno(errno));
  // The open's mode is ignored for an existing file and filtered by the umask for a new one, so
  // fchmod is what sets the exact bits.
  if (::fchmod(out.get(), mode) != 0) return fail(Error::from_errno(errno));
  std::vector<char> buffer(64 * 1024);
  for (;;) {
    const ssize_t n = ::read(in.get(), buffer.data(), buffer.size());
    if (n < 0) {
      // An interrupted read is retried; zero bytes means the end of the source.
      if (errno == EINTR) continue;
      return fail(Error::from_errno(errno));
    }
    if (n == 0) break;
    if (Status w = files::write_all(out.get(), std::string_view(buffer.data(), static_cast<std::size_t>(n)));
        !w) {
      return w;
    }
  }
  return ok();
}

Status make_dir_all(const std::filesystem::path& path, std::optional<mode_t> leaf_mode) {
  std::error_code ec;
  // Missing parents are created too; a folder that already exists is not an error.
  std::filesystem::create_directories(path, ec);
  if (ec) return fail(Error::from_error_code(ec));
  // Only the last folder gets the mode, and it gets it even when it already existed.
  if (leaf_mode && ::chmod(path.c_str(), *leaf_mode) != 0) return fail(Error::from_errno(errno));
  return ok();
}

}  // namespace

std::optional<Version> parse_version(std::string_view text) {
  // Example: " v2.4.0-beta.1 " is trimmed, loses its leading 'v' and everything from '-' on,
  // leaving "2.4.0", which is read as {2, 4, 0}.
  std::string_view v = text::trim(text);
  while (!v.empty() && v.front() == 'v') v.remove_prefix(1);
  v = v.substr(0, v.find_first_of("-+"));
  Version out{};
  for (std::size_t i = 0; i < 3; ++i) {
    const std::size_t dot = v.find('.');
    const std::string_view piece = v.substr(0, dot);
    if (!is_ascii_digits(piece)) return std::nullopt;
    // A number too large for 64 bits fails here with result_out_of_range.
    auto [p, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), out[i]);
    if (ec != std::errc() || p != piece.data() + piece.size()) return std::nullopt;
    if (dot == std::string_view::npos) {
      // Fewer than three numbers: "2.4" reaches the end while i is 1 and is rejected.
      if (i < 2) return std::nullopt;
      break;
    }
    v.remove_prefix(dot + 1);
  }
  return out;
}

Status verify_sha256_digest(std::string_view computed_hex, const std::optional<std::string>& expected,
                            std::string_view download_url) {
  if (!expected) {
    return fail("Le manifeste ne fournit aucune empreinte sha256 pour " + std::string(download_url) +
                " : mise a jour refusee (integrite non verifiable)");
  }
  // Only the announced digest is lowercased, so an uppercase announced digest matches the
  // lowercase computed one.
  if (text::ascii_lower(*expected) != computed_hex) {
    return fail("SHA256 mismatch: expected " + *expected + ", got " + std::string(computed_hex));
  }
  log::info(kUpdaterTarget, "SHA256 verified: " + std::string(computed_hex));
  return ok();
}

Status verify_sha256(std::string_view data, const std::optional<std::string>& expected,
                     std::string_view download_url) {
  // With no announced digest the data is not hashed; the call only produces the refusal.
  if (!expected) return verify_sha256_digest({}, expected, download_url);
  return verify_sha256_digest(crypto::sha256_hex(data), expected, download_url);
}

std::string time_limit_text(std::string_view program, std::chrono::seconds limit) {
  return std::string(program) + " a depasse sa limite de " + std::to_string(limit.count()) +
         " s et a ete arrete";
}

Status install_pkg(ProcessRunner& runner, const std::filesystem::path& installer,
                   const std::filesystem::path& pkg) {
  // The path is converted lossily to UTF-8 for both the log field and the installer's argument.
  const std::string pkg_text = text::utf8_lossy(pkg.native());
  log::info(kUpdaterTarget, "Installation du paquet macOS", {{"pkg", pkg_text}});
  ProcessSpec job;
  job.program = installer;
  job.args = {"-pkg", pkg_text, "-target", "/"};
  job.timeout = kInstallerTimeLimit;
  Result<ProcessOutcome> outcome = runner.run(job);
  // Three distinct failures: the program could not be launched, it was killed at its time limit,
  // or it ended without success.
  if (!outcome) return fail(std::move(outcome.error()).context("Impossible de lancer " + installer.string()));
  if (outcome->timed_out) return fail(time_limit_text("installer", kInstallerTimeLimit));
  if (!outcome->success()) return fail("installer a echoue avec le code " + outcome->status_text());
  return ok();
}

Status copy_dir_recursive(const std::filesystem::path& source, const std::filesystem::path& target,
                          const CopyOptions& options) {
  // Each level of recursion creates its own target, with mode 0700 only when a file mode is
  // imposed.
  if (Status made = make_dir_all(target, options.file_mode ? std::optional<mode_t>(0700) : std::nullopt);
      !made) {
    return made;
  }
  std::unique_ptr<DIR, DirCloser> dir(::opendir(source.c_str()));
  if (!dir) return fail(Error::from_errno(errno));
  for (;;) {
    // readdir returns null both at the end and on error; only a reset errno tells them apart.
    errno = 0;
    const dirent* entry = ::readdir(dir.get());
    if (entry == nullptr) {
      if (errno != 0) return fail(Error::from_errno(errno));
      break;
    }
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    const std::filesystem::path from = source / name;
    const std::filesystem::path to = target / name;
    struct stat st {};
    // lstat, so that a link is seen as a link and never followed.
    if (::lstat(from.c_str(), &st) != 0) return fail(Error::from_errno(errno));
    Status copied = ok();
    if (S_ISDIR(st.st_mode)) {
      copied = copy_dir_recursive(from, to, options);
    } else if (S_ISLNK(st.st_mode)) {
      copied = copy_link(from, to);
    } else if (S_ISREG(st.st_mode)) {
      // Without an imposed mode, the source's bits are kept, setuid, setgid and sticky included
      // (mask 07777).
      copied = copy_file_contents(from, to, options.file_mode.value_or(st.st_mode & 07777));
    }
    if (!copied) return copied;
  }
  return ok();
}

Result<std::string> read_link_at(int dir_fd, const std::string& name) {
  std::vector<char> buffer(PATH_MAX + 1);
  // readlinkat adds no terminating NUL; the returned length bounds the text.
  const ssize_t n = ::readlinkat(dir_fd, name.c_str(), buffer.data(), buffer.size());
  if (n < 0) return fail(Error::from_errno(errno));
  return std::string(buffer.data(), static_cast<std::size_t>(n));
}

Status make_link(const std::string& destination, const std::filesystem::path& target) {
  struct stat st {};
  // An existing file or link at the target is unlinked; a directory is left alone, and symlink
  // then fails on it.
  if (::lstat(target.c_str(), &st) == 0 && !S_ISDIR(st.st_mode) && ::unlink(target.c_str()) != 0) {
    return fail(Error::from_errno(errno));
  }
  if (::symlink(destination.c_str(), target.c_str()) != 0) return fail(Error::from_errno(errno));
  return ok();
}

Status copy_link(const std::filesystem::path& source, const std::filesystem::path& target) {
  // AT_FDCWD: a relative source path is resolved from the current directory.
  Result<std::string> destination = read_link_at(AT_FDCWD, source.string());
  if (!destination) return propagate(destination);
  return make_link(*destination, target);
}

void remove_update_marker(const std::filesystem::path& state_dir) {
  (void)::unlink((state_dir / kUpdateMarkerFile).c_str());
}

}  // namespace quorvi::rules
