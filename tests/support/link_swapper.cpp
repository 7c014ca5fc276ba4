/*
 * Forks a child that drops its groups, gid and uid and swaps two paths with
 * renameat2(RENAME_EXCHANGE) in a loop; after its first swap it sends one byte down a pipe, which
 * swapping() waits for, and the destructor kills and reaps the child.
 */
#include "tests/support/link_swapper.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

namespace quorvi::test {

LinkSwapper::LinkSwapper(const std::filesystem::path& a, const std::filesystem::path& b,
                         std::uint64_t rounds) {
  // Everything the child needs is ready before the fork: after it, only system calls.
  const std::string first = a.string();
  const std::string second = b.string();
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) return;
  child_ = ::fork();
  if (child_ == 0) {
    ::close(pipe_fds[0]);
    // Groups and gid go before the uid, which once unprivileged could no longer change them; exit
    // code 2 marks a failed drop.
    if (::setgroups(0, nullptr) != 0 ||
        ::setresgid(kUnprivilegedGid, kUnprivilegedGid, kUnprivilegedGid) != 0 ||
        ::setresuid(kUnprivilegedUid, kUnprivilegedUid, kUnprivilegedUid) != 0) {
      ::_exit(2);
    }
    bool told = false;
    for (std::uint64_t i = 0; i < rounds; ++i) {
      if (::renameat2(AT_FDCWD, first.c_str(), AT_FDCWD, second.c_str(), RENAME_EXCHANGE) != 0) ::_exit(3);
      if (!told) {
        const char byte = 1;
        told = ::write(pipe_fds[1], &byte, 1) == 1;
      }
    }
    ::_exit(0);
  }
  ::close(pipe_fds[1]);
  ready_ = pipe_fds[0];
}

bool LinkSwapper::swapping() const {
  if (child_ <= 0) return false;
  pollfd wait_for{ready_, POLLIN, 0};
  char byte = 0;
  // If the child exits first, its closed write end makes read return 0, so the result is false.
  return ::poll(&wait_for, 1, 10'000) == 1 && ::read(ready_, &byte, 1) == 1;
}

LinkSwapper::~LinkSwapper() {
  if (child_ > 0) {
    ::kill(child_, SIGKILL);
    int status = 0;
    while (::waitpid(child_, &status, 0) < 0 && errno == EINTR) {
    }
  }
  if (ready_ >= 0) ::close(ready_);
}

}  // namespace quorvi::test
