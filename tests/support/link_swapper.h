// A local user attacking the agent's file work: a forked child that drops to an unprivileged
// uid and exchanges two names in a folder it owns in a tight loop, so that a folder on a path
// the agent walks keeps turning into a link and back.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>

namespace quorvi::test {

// The uid and gid of the attacking user ("nobody").
inline constexpr uid_t kUnprivilegedUid = 65534;
inline constexpr gid_t kUnprivilegedGid = 65534;

class LinkSwapper {
 public:
  // Starts the child: as kUnprivilegedUid it exchanges `a` and `b` (both in one folder it
  // may write) up to `rounds` times, or until the object goes away.
  LinkSwapper(const std::filesystem::path& a, const std::filesystem::path& b,
              std::uint64_t rounds = 100'000'000);
  ~LinkSwapper();  // ends the child and waits for it
  LinkSwapper(const LinkSwapper&) = delete;
  LinkSwapper& operator=(const LinkSwapper&) = delete;

  // True when the child could drop its privileges and exchange the names at least once.
  bool swapping() const;

 private:
  pid_t child_ = -1;
  int ready_ = -1;  // read end of a pipe the child writes one byte to after its first exchange
};

}  // namespace quorvi::test
