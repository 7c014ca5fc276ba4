/*
 * Tests the files module. It covers whole-file and descriptor reads and writes, and UniqueFd
 * ownership. It covers replace_file, which writes a temporary beside the target and renames it
 * over, with modes, owners, links and failures. It covers the system files lock across processes
 * and threads, resolving paths while refusing links a user could have placed, walk_to_dir,
 * open_regular_at, read_up_to, copy_contents on sparse files, and staged replaces. Most tests
 * build a tree in a test::TempDir and check both the result and, with names_in, that no temporary
 * file is left. Tests that fork report through the child's exit status, since assertions in a
 * child do not reach the parent's test.
 */
#include "common/files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/text.h"
#include "tests/support/case_name.h"
#include "tests/support/temp_dir.h"

namespace quorvi::files {
namespace {

namespace fs = std::filesystem;
using test::names_in;
using test::PrintTo;

TEST(FilesTest, ReadFileAndReadUtf8File) {
  test::TempDir dir;
  // Two hundred thousand bytes, so read_file must loop.
  const std::string big(200000, 'x');  // more than one read
  dir.write("text", "caf\xC3\xA9\n");
  dir.write("empty", "");
  dir.write("big", big);
  // A lone 0xE9 is not valid UTF-8: read_file returns the bytes, but read_utf8_file returns
  // nullopt.
  dir.write("latin1", "caf\xE9");
  dir.mkdir("subdir");

  struct Case {
    std::string name;
    Result<std::string> bytes;
    std::optional<std::string> utf8;
  };
  const std::vector<Case> cases = {
      {"text", std::string("caf\xC3\xA9\n"), std::string("caf\xC3\xA9\n")},
      {"empty", std::string(), std::string()},
      {"big", big, big},
      {"latin1", std::string("caf\xE9"), std::nullopt},
      {"missing", fail("No such file or directory (os error 2)"), std::nullopt},
      {"subdir", fail("Is a directory (os error 21)"), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Comparing Results compares failures by their message, so a missing file and a directory give
    // distinct expected errors.
    EXPECT_EQ(read_file(dir.path() / c.name), c.bytes);
    // read_utf8_file gives only an optional, so a missing file, a folder and invalid UTF-8 all
    // give nullopt.
    EXPECT_EQ(read_utf8_file(dir.path() / c.name), c.utf8);
  }
}

TEST(FilesTest, WriteAllWritesEverything) {
  test::TempDir dir;
  const std::string big(300000, 'y');  // more than a pipe or a single write takes
  struct Case {
    std::string name;
    std::string bytes;
  };
  const std::vector<Case> cases = {{"empty", ""}, {"line", "one line\n"}, {"big", big}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto path = dir.path() / c.name;
    // Opened by hand so that write_all is tested on a raw descriptor; O_TRUNC empties any earlier
    // content.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(write_all(fd, c.bytes), ok());
    ::close(fd);
    EXPECT_EQ(read_file(path), c.bytes);
  }
  // A descriptor of -1 fails with the OS "bad descriptor" error rather than writing nothing
  // silently.
  EXPECT_EQ(write_all(-1, "x"), fail("Bad file descriptor (os error 9)"));
}

TEST(FilesTest, ReadAllLeavesTheDescriptorOpen) {
  test::TempDir dir;
  const auto path = dir.write("f", "abc");
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(read_all(fd), std::string("abc"));
  // The offset is already at the end, so a second read gets nothing. close returning 0 below shows
  // read_all left the descriptor open.
  EXPECT_EQ(read_all(fd), std::string());  // at the end already
  EXPECT_EQ(::close(fd), 0);
  EXPECT_EQ(read_all(-1), fail("Bad file descriptor (os error 9)"));
}

TEST(FilesTest, AppendUtf8EncodesEachLength) {
  struct Case {
    char32_t code_point;
    std::string utf8;
  };
  // Each pair of neighbours crosses a length boundary: 0x7F/0x80 goes from 1 to 2 bytes,
  // 0x7FF/0x800 from 2 to 3, and 0xFFFD/0x10000 from 3 to 4. 0x10FFFF is the highest code point.
  const std::vector<Case> cases = {
      {U'A', "A"},
      {0x7F, "\x7F"},
      {0x80, "\xC2\x80"},
      {0xE9, "\xC3\xA9"},
      {0x7FF, "\xDF\xBF"},
      {0x800, "\xE0\xA0\x80"},
      {0x20AC, "\xE2\x82\xAC"},
      {0xFFFD, "\xEF\xBF\xBD"},
      {0x10000, "\xF0\x90\x80\x80"},
      {0x1F600, "\xF0\x9F\x98\x80"},
      {0x10FFFF, "\xF4\x8F\xBF\xBF"},
  };
  for (const Case& c : cases) {
    std::string out = "<";
    text::append_utf8(out, c.code_point);
    // The leading "<" checks that append_utf8 appends rather than overwrites.
    EXPECT_EQ(out, "<" + c.utf8) << static_cast<std::uint32_t>(c.code_point);
  }
}

// F_GETFD fails on a descriptor that is not open.
bool is_open(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

TEST(UniqueFdTest, OwnsClosesMovesAndReleases) {
  const int raw = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(raw, 0);
  {
    UniqueFd fd(raw);
    EXPECT_TRUE(fd);
    // Moving leaves the source empty and hands over the same number.
    UniqueFd moved(std::move(fd));
    EXPECT_FALSE(fd);  // NOLINT(bugprone-use-after-move): the moved-from state is the point
    EXPECT_EQ(moved.get(), raw);
    UniqueFd assigned;
    assigned = std::move(moved);
    EXPECT_EQ(assigned.get(), raw);
    EXPECT_TRUE(is_open(raw));
  }
  // Only assigned owned the descriptor at scope end, so it was closed once, on leaving the block.
  EXPECT_FALSE(is_open(raw));

  UniqueFd fd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  // release gives up ownership without closing.
  const int released = fd.release();
  EXPECT_FALSE(fd);
  fd.reset();  // holds nothing: closes nothing
  EXPECT_TRUE(is_open(released));
  // Adopts the released descriptor again, so the next reset() closes it.
  fd.reset(released);
  fd.reset();
  EXPECT_FALSE(is_open(released));
}

ReplaceOptions with_mode(mode_t mode, bool force = false) {
  ReplaceOptions options;
  options.mode = mode;
  options.force_mode = force;
  return options;
}

// Sets a fixed temporary name in place of the generated ".name.tmp-" ones.
ReplaceOptions through(std::string temp_name) {
  ReplaceOptions options;
  options.temp_name = std::move(temp_name);
  return options;
}

mode_t mode_of(const std::filesystem::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  // Keeps the permission bits and the setuid, setgid and sticky bits, and drops the file type.
  return st.st_mode & 07777;
}

mode_t current_umask() {
  // The umask can only be read by setting it, so it is set to 0 and restored at once.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  return mask;
}

TEST(ReplaceFileTest, ModeOfNewAndExistingFiles) {
  test::TempDir dir;
  const auto existing = dir.write("existing", "old");
  ASSERT_EQ(::chmod(existing.c_str(), 0640), 0);
  const auto forced = dir.write("forced", "old");
  ASSERT_EQ(::chmod(forced.c_str(), 0644), 0);

  struct Case {
    std::string name;
    ReplaceOptions options;
    mode_t expected;
  };
  const std::vector<Case> cases = {
      {"new", {}, static_cast<mode_t>(0666 & ~current_umask())},
      {"new-with-mode", with_mode(0664), 0664},  // exact, whatever the umask says
      {"existing", with_mode(0600), 0640},       // the old file's mode wins
      {"forced", with_mode(0600, true), 0600},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto path = dir.path() / c.name;
    ASSERT_EQ(replace_file(path, "new " + c.name, c.options), ok());
    EXPECT_EQ(test::read_file(path), "new " + c.name);
    EXPECT_EQ(mode_of(path), c.expected);
  }
  // No temporary file is left beside the replaced files.
  EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"existing", "forced", "new", "new-with-mode"}));
}

TEST(ReplaceFileTest, KeepsTheOwnerOfAnExistingFile) {
  // Giving a file to another user and group needs root.
  if (::geteuid() != 0) GTEST_SKIP() << "giving a file away needs root";
  test::TempDir dir;
  const auto path = dir.write("owned", "old");
  ASSERT_EQ(::chown(path.c_str(), 1234, 5678), 0);
  ASSERT_EQ(::chmod(path.c_str(), 0604), 0);
  // With default options, the replacement keeps the old uid, gid and mode 0604.
  ASSERT_EQ(replace_file(path, "new"), ok());
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 1234u);
  EXPECT_EQ(st.st_gid, 5678u);
  EXPECT_EQ(st.st_mode & 07777, 0604u);
  EXPECT_EQ(test::read_file(path), "new");
}

TEST(ReplaceFileTest, ReplacesTheFileALinkLeadsTo) {
  test::TempDir dir;
  const auto real = dir.write("sub/real", "old");
  std::filesystem::create_symlink("sub/real", dir.path() / "relative");
  std::filesystem::create_symlink(dir.path() / "relative", dir.path() / "chained");
  std::filesystem::create_symlink("sub/not-yet", dir.path() / "dangling");

  // chained leads to relative, which leads to sub/real. Both links stay links, and only the final
  // file changes.
  ASSERT_EQ(replace_file(dir.path() / "chained", "through two links"), ok());
  EXPECT_TRUE(std::filesystem::is_symlink(dir.path() / "chained"));
  EXPECT_TRUE(std::filesystem::is_symlink(dir.path() / "relative"));
  EXPECT_EQ(test::read_file(real), "through two links");

  // A dangling link's destination is created, resolved from the link's own folder.
  ASSERT_EQ(replace_file(dir.path() / "dangling", "created"), ok());
  EXPECT_TRUE(std::filesystem::is_symlink(dir.path() / "dangling"));
  EXPECT_EQ(test::read_file(dir.path() / "sub/not-yet"), "created");
  EXPECT_EQ(names_in(dir.path() / "sub"), (std::vector<std::string>{"not-yet", "real"}));
}

TEST(ReplaceFileTest, FixedTemporaryNameReplacesALeftoverWithoutFollowingIt) {
  test::TempDir dir;
  const auto elsewhere = dir.write("elsewhere", "untouched");
  // A leftover at the fixed temporary name is a link. Writing through it would change elsewhere.
  std::filesystem::create_symlink(elsewhere, dir.path() / "state.tmp");
  ASSERT_EQ(replace_file(dir.path() / "state.json", "{}", through("state.tmp")), ok());
  EXPECT_EQ(test::read_file(dir.path() / "state.json"), "{}");
  EXPECT_EQ(test::read_file(elsewhere), "untouched");
  // The leftover is gone, renamed over the target; elsewhere is untouched.
  EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"elsewhere", "state.json"}));
}

TEST(ReplaceFileTest, FailuresNameTheStepAndLeaveNothingBehind) {
  test::TempDir dir;
  dir.mkdir("a-directory");
  dir.write("a-directory/inside", "kept");
  const std::string root = dir.path().string();

  struct Case {
    std::string name;
    std::string target;  // relative to the test directory
    ReplaceOptions options;
    std::string message_prefix;
    std::string cause;
  };
  const std::vector<Case> cases = {
      {"missing directory",
       "absent/f",
       {},
       "create " + root + "/absent/.f.tmp-",
       "No such file or directory (os error 2)"},
      {"missing directory, fixed name", "absent/f", through("f.tmp"), "create " + root + "/absent/f.tmp",
       "No such file or directory (os error 2)"},
      {"target is a directory", "a-directory", through("d.tmp"),
       "rename " + root + "/d.tmp -> " + root + "/a-directory", "Is a directory (os error 21)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Status s = replace_file(dir.path() / c.target, "bytes", c.options);
    ASSERT_FALSE(s);
    // rfind(prefix, 0) returns 0 only when the message starts with prefix.
    EXPECT_EQ(s.error().what().rfind(c.message_prefix, 0), 0u) << s.error().what();
    EXPECT_EQ(s.error().causes(), std::vector<std::string>{c.cause});
    // Every failure leaves the folder as it was: only a-directory, with its file intact.
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"a-directory"});
    EXPECT_EQ(test::read_file(dir.path() / "a-directory/inside"), "kept");
  }
}

TEST(ReplaceFileTest, AFailedWriteKeepsTheOldContent) {
  test::TempDir dir;
  const auto path = dir.write("f", "old content");
  // In a child, a file size limit makes the write fail part-way, for root as for anyone.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    // A 4-byte file size limit, so the 4096-byte write fails part way.
    const rlimit limit{4, 4};
    // Exit code 2 tells a failed setrlimit apart from a wrong error (code 1).
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) ::_exit(2);
    Status s = replace_file(path, std::string(4096, 'n'));
    // Success requires that the failure names the write step on the generated temporary, with the
    // OS cause.
    const bool named = !s && s.error().what().starts_with("write " + dir.path().string() + "/.f.tmp-") &&
                       s.error().causes() == std::vector<std::string>{"File too large (os error 27)"};
    ::_exit(named ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // The parent checks that the old content survived and the temporary was removed.
  EXPECT_EQ(test::read_file(path), "old content");
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"f"});
}

// One locked round: marks entry and exit in `log` (appended) and adds one to the counter
// file, reading and writing it in two steps so that an unlocked overlap loses a count.
void locked_increment(const std::filesystem::path& lock_file, const std::filesystem::path& counter,
                      const std::filesystem::path& log, char who) {
  Result<SystemFilesLock> lock = lock_system_files(lock_file);
  if (!lock) std::abort();
  const UniqueFd marks(::open(log.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600));
  if (!marks || !write_all(marks.get(), std::string{'+', who})) std::abort();
  Result<std::string> text = read_file(counter);
  // A missing or empty counter reads as 0.
  const long value = text && !text->empty() ? std::stol(*text) : 0;
  // Yielding between read and write widens the window in which an unlocked peer would lose a
  // count.
  std::this_thread::yield();
  const UniqueFd out(::open(counter.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC));
  if (!out || !write_all(out.get(), std::to_string(value + 1))) std::abort();
  // The exit mark is written before lock is destroyed; lock was declared first, so it is released
  // last.
  if (!write_all(marks.get(), std::string{'-', who})) std::abort();
}

// Entry and exit marks strictly alternate, each exit by the one who entered last.
void expect_never_interleaved(const std::string& log, std::size_t rounds) {
  // Each round writes four characters: '+', who, '-', who.
  ASSERT_EQ(log.size(), rounds * 4);
  for (std::size_t i = 0; i < log.size(); i += 4) {
    ASSERT_EQ(log[i], '+') << "at " << i;
    ASSERT_EQ(log[i + 2], '-') << "at " << i;
    // The exit of each round comes from the same holder as its entry.
    ASSERT_EQ(log[i + 1], log[i + 3]) << "at " << i;
  }
}

class SystemFilesLockTest : public ::testing::Test {
 protected:
  static constexpr int kRounds = 200;
  test::TempDir dir_;
  // Members are set up in declaration order, so dir_ exists before these paths use it.
  std::filesystem::path lock_file_ = dir_.path() / "system_files.lock";
  std::filesystem::path counter_ = dir_.write("counter", "0");
  std::filesystem::path log_ = dir_.path() / "log";
};

TEST_F(SystemFilesLockTest, ExcludesAnotherProcess) {
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The child leaves with _exit, skipping the test framework's teardown. An abort inside
    // locked_increment makes WIFEXITED false in the parent.
    for (int i = 0; i < kRounds; ++i) locked_increment(lock_file_, counter_, log_, 'c');
    ::_exit(0);
  }
  for (int i = 0; i < kRounds; ++i) locked_increment(lock_file_, counter_, log_, 'p');
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  // 2 × 200 = 400 increments, none lost.
  EXPECT_EQ(test::read_file(counter_), std::to_string(2 * kRounds));
  expect_never_interleaved(test::read_file(log_), 2 * kRounds);
  // The lock file is created private, 0600.
  EXPECT_EQ(mode_of(lock_file_), 0600u);
}

TEST_F(SystemFilesLockTest, ExcludesAnotherThreadAndIsReleasedWhereverItGoes) {
  std::thread other([&] {
    for (int i = 0; i < kRounds; ++i) locked_increment(lock_file_, counter_, log_, 't');
  });
  for (int i = 0; i < kRounds; ++i) locked_increment(lock_file_, counter_, log_, 'm');
  other.join();
  EXPECT_EQ(test::read_file(counter_), std::to_string(2 * kRounds));
  expect_never_interleaved(test::read_file(log_), 2 * kRounds);

  // A guard taken on one thread and dropped on another frees the lock for everyone.
  Result<SystemFilesLock> held = lock_system_files(lock_file_);
  ASSERT_TRUE(held);
  // The guard is moved into the thread and destroyed there. The lock must then be free for the
  // main thread.
  std::thread([guard = std::move(*held)]() mutable { SystemFilesLock gone = std::move(guard); }).join();
  EXPECT_TRUE(lock_system_files(lock_file_));
}

struct LockFolderCase {
  std::string name;
  mode_t umask;
  mode_t folders;  // the mode of the missing folders, the lock's own included
};

const LockFolderCase kLockFolderCases[] = {
    {"usual_umask", 022, 0755},
    {"group_writable_umask", 002, 0775},
    {"private_umask", 077, 0700},
};

class LockFolders : public SystemFilesLockTest, public ::testing::WithParamInterface<LockFolderCase> {};

// A new host has no state directory yet, and (on a Mac) no /var/lib either: the lock's folder
// (the state directory) and the folders above it are made as any folder is; only the lock
// file is private.
TEST_P(LockFolders, MissingFoldersAreMadeAsAnyFolderIsAndTheLockFileIsPrivate) {
  const auto lock_file = dir_.path() / "private" / "var" / "lib" / "quorvi" / "system_files.lock";
  // The umask is changed only for this call, then restored.
  const mode_t before = ::umask(GetParam().umask);
  Result<SystemFilesLock> lock = lock_system_files(lock_file);
  ::umask(before);
  ASSERT_TRUE(lock) << lock.error().chain();
  const auto mode_and_owner = [](const std::filesystem::path& folder) {
    struct stat st {};
    EXPECT_EQ(::stat(folder.c_str(), &st), 0) << folder;
    EXPECT_EQ(st.st_uid, ::geteuid()) << folder;
    return st.st_mode & 07777;
  };
  for (const auto& folder : {lock_file.parent_path(), dir_.path() / "private" / "var" / "lib",
                             dir_.path() / "private" / "var", dir_.path() / "private"}) {
    EXPECT_EQ(mode_and_owner(folder), GetParam().folders) << folder;
  }
  EXPECT_EQ(mode_of(lock_file), 0600u);
  // Assigning an error destroys the held guard, which releases the lock.
  lock = fail("released");
  EXPECT_TRUE(lock_system_files(lock_file));
}

INSTANTIATE_TEST_SUITE_P(Cases, LockFolders, ::testing::ValuesIn(kLockFolderCases), test::CaseName{});

TEST_F(SystemFilesLockTest, AFolderThatCannotBeMadeIsAnError) {
  dir_.write("blocked", "a file where the folder should be");
  const auto lock_file = dir_.path() / "blocked" / "quorvi" / "system_files.lock";
  Result<SystemFilesLock> lock = lock_system_files(lock_file);
  ASSERT_FALSE(lock);
  // The failure is reported as opening the lock file, because "blocked" is a file where a folder
  // was needed.
  EXPECT_EQ(lock.error().what(), "open lock file " + lock_file.string());
  // The failed attempt holds nothing back.
  std::filesystem::remove(dir_.path() / "blocked");
  EXPECT_TRUE(lock_system_files(lock_file));
}

// A holder that never lets go (a hung peer) makes the wait end with an error naming the lock
// file, whether the holder is another process or another thread of this one; once it lets go,
// the lock is taken again.
TEST_F(SystemFilesLockTest, AHolderThatNeverLetsGoEndsTheWaitWithAnError) {
  // The expected message names the lock file and the 100 ms wait.
  const std::string expected = "lock " + lock_file_.string() + ": still held by another holder after 100 ms";
  {
    int ready[2];
    // The pipe makes the parent wait until the child holds the lock.
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      Result<SystemFilesLock> held = lock_system_files(lock_file_);
      // The child exits with 1 if it cannot take the lock or signal readiness.
      if (!held || ::write(ready[1], "x", 1) != 1) ::_exit(1);
      ::pause();
      ::_exit(0);
    }
    char byte = 0;
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);
    ::close(ready[0]);
    ::close(ready[1]);
    Result<SystemFilesLock> waited = lock_system_files(lock_file_, std::chrono::milliseconds(100));
    ASSERT_FALSE(waited);
    EXPECT_EQ(waited.error().chain(), expected);
    ::kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // Once the child is dead, the lock can be taken again.
    EXPECT_TRUE(lock_system_files(lock_file_, std::chrono::milliseconds(100)));
  }
  {
    Result<SystemFilesLock> held = lock_system_files(lock_file_);
    ASSERT_TRUE(held);
    std::optional<Result<SystemFilesLock>> waited;
    // Another thread of the same process must also time out while this thread holds the lock.
    std::thread([&] {
      waited.emplace(lock_system_files(lock_file_, std::chrono::milliseconds(100)));
    }).join();
    // The thread filled waited before join returned.
    ASSERT_FALSE(*waited);
    EXPECT_EQ(waited->error().chain(), expected);
  }
  EXPECT_TRUE(lock_system_files(lock_file_, std::chrono::milliseconds(100)));
}

// ---- paths that a user may control ----

// A tree with links of every kind: root's own links, a link of a user, and a root link in a
// folder that a user may write.
class UserPathTest : public testing::Test {
 protected:
  // Builds the shared tree: real/file, a root link by absolute path and one by relative path, a
  // link in home handed to uid and gid 65534, and a root link inside the world-writable open
  // folder.
  UserPathTest() {
    root_ = fs::path(dir_.path());
    dir_.write("real/file", "content");
    fs::create_directory_symlink(root_ / "real", root_ / "root-link");
    fs::create_directory_symlink("real", root_ / "relative-link");
    dir_.mkdir("home");
    fs::create_directory_symlink(root_ / "real", root_ / "home" / "user-link");
    ::lchown((root_ / "home" / "user-link").c_str(), 65534, 65534);
    dir_.mkdir("open");
    ::chmod((root_ / "open").c_str(), 0777);
    fs::create_directory_symlink(root_ / "real", root_ / "open" / "root-link");
  }
  test::TempDir dir_;
  fs::path root_;
};

struct ResolveCase {
  std::string name;
  std::string path;      // below the test folder
  std::string resolved;  // below the test folder; "!" followed by the error's end otherwise
};

class ResolvePath : public UserPathTest, public testing::WithParamInterface<ResolveCase> {};

TEST_P(ResolvePath, FollowsOnlyLinksNoUserCouldHavePlaced) {
  Result<fs::path> resolved = resolve_path(root_ / GetParam().path);
  // A resolved value starting with "!" marks a case that must fail with a message ending in the
  // rest.
  if (GetParam().resolved.starts_with('!')) {
    ASSERT_FALSE(resolved) << *resolved;
    EXPECT_TRUE(resolved.error().what().ends_with(GetParam().resolved.substr(1))) << resolved.error().what();
  } else {
    ASSERT_TRUE(resolved) << resolved.error().chain();
    EXPECT_EQ(*resolved, root_ / GetParam().resolved);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ResolvePath,
    testing::Values(ResolveCase{"plain", "real/file", "real/file"},
                    ResolveCase{"roots_link", "root-link/file", "real/file"},
                    ResolveCase{"roots_relative_link", "relative-link/file", "real/file"},
                    ResolveCase{"dots_folded_after_the_link", "root-link/../real/./file", "real/file"},
                    ResolveCase{"missing_tail_kept", "root-link/new/deeper/x", "real/new/deeper/x"},
                    ResolveCase{"users_link", "home/user-link/file",
                                "!a symbolic link that a user could have placed"},
                    ResolveCase{"root_link_in_a_folder_users_write", "open/root-link/file",
                                "!a symbolic link that a user could have placed"}),
    test::CaseName{});

TEST_F(UserPathTest, WalkRefusesALinkOrAFileOnTheWayAndMakesMissingFoldersOneByOne) {
  // walk_to_dir opens a folder component by component and refuses any link, root's own included.
  EXPECT_TRUE(walk_to_dir(root_ / "real"));
  Result<UniqueFd> through_link = walk_to_dir(root_ / "root-link");
  ASSERT_FALSE(through_link);
  EXPECT_EQ(through_link.error().what(),
            (root_ / "root-link").string() + " is a symbolic link, not followed");
  Result<UniqueFd> through_file = walk_to_dir(root_ / "real" / "file" / "x");
  ASSERT_FALSE(through_file);
  EXPECT_EQ(through_file.error().what(), (root_ / "real" / "file").string() + " is not a folder");
  // Without a mode, a missing folder is an error and nothing is made.
  EXPECT_FALSE(walk_to_dir(root_ / "real" / "a" / "b"));
  EXPECT_FALSE(fs::exists(root_ / "real" / "a"));

  Result<UniqueFd> made = walk_to_dir(root_ / "real" / "a" / "b", 0700);
  ASSERT_TRUE(made) << made.error().chain();
  EXPECT_TRUE(fs::is_directory(root_ / "real" / "a" / "b"));
  // Making folders stops at the link, so nothing appears under real.
  EXPECT_FALSE(walk_to_dir(root_ / "root-link" / "c", 0700));
  EXPECT_FALSE(fs::exists(root_ / "real" / "c"));
}

struct OpenCase {
  std::string name;
  std::string error;  // "" when it opens
};

class OpenRegularAt : public UserPathTest, public testing::WithParamInterface<OpenCase> {};

// Never through a link, never blocking (a FIFO without a writer), never anything but a file.
TEST_P(OpenRegularAt, OpensOnlyARegularFile) {
  ::mkfifo((root_ / "real" / "fifo").c_str(), 0644);
  fs::create_symlink(root_ / "real" / "file", root_ / "real" / "link");
  const UniqueFd dir(::open((root_ / "real").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  const UniqueFd dev(::open("/dev", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // The "device" case opens null in /dev, since the test tree holds no device.
  const bool device = GetParam().name == "device";
  Result<OpenedFile> file =
      open_regular_at(device ? dev.get() : dir.get(), device ? "null" : GetParam().name);
  if (GetParam().error.empty()) {
    ASSERT_TRUE(file) << file.error().chain();
    // The descriptor returned reads the file's content.
    EXPECT_EQ(read_all(file->fd.get()), std::string("content"));
  } else {
    ASSERT_FALSE(file);
    EXPECT_EQ(file.error().what(), GetParam().error);
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, OpenRegularAt,
                         testing::Values(OpenCase{"file", ""},
                                         OpenCase{"fifo", "not a regular file (a FIFO)"},
                                         OpenCase{"link", "a symbolic link, not followed"},
                                         OpenCase{"device", "not a regular file (a character device)"},
                                         OpenCase{"missing", "No such file or directory (os error 2)"}),
                         test::CaseName{});

TEST(ReadUpToTest, ReadsAtMostTheLimit) {
  test::TempDir dir;
  const fs::path p = dir.write("f", "0123456789");
  for (const auto& [limit, expected] :
       std::vector<std::pair<std::uint64_t, Result<std::string>>>{{10, std::string("0123456789")},
                                                                  {100, std::string("0123456789")},
                                                                  {9, fail("more than 9 bytes")}}) {
    // A fresh descriptor for each case, since reading moves the offset.
    const UniqueFd fd(::open(p.c_str(), O_RDONLY | O_CLOEXEC));
    EXPECT_EQ(read_up_to(fd.get(), limit), expected) << limit;
  }
}

TEST_F(UserPathTest, ReplaceWhereUsersReachReplacesALinkAndRefusesALinkOnTheWay) {
  const ReplaceOptions reachable{.temp_name = {}, .mode = {}, .force_mode = false, .user_reachable = true};
  fs::create_symlink(root_ / "real" / "file", root_ / "real" / "rule.yar");
  // rule.yar is a link to file. It becomes a regular file with the new content, and file keeps its
  // own.
  ASSERT_TRUE(replace_file(root_ / "real" / "rule.yar", "rule", reachable));
  EXPECT_FALSE(fs::is_symlink(root_ / "real" / "rule.yar"));
  EXPECT_EQ(test::read_file(root_ / "real" / "file"), "content");
  EXPECT_EQ(test::read_file(root_ / "real" / "rule.yar"), "rule");

  // A path through user-link is refused, and nothing is written where the link leads.
  Status refused = replace_file(root_ / "home" / "user-link" / "x.yar", "rule", reachable);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().chain().find("a symbolic link that a user could have placed"), std::string::npos);
  EXPECT_FALSE(fs::exists(root_ / "real" / "x.yar"));
}

constexpr off_t kMiB = 1024 * 1024;

// A file's layout: the ranges that hold data (any other byte is in a hole) and its size.
struct Layout {
  const char* name;
  std::vector<std::pair<off_t, off_t>> data;  // offset and length of each range written
  off_t size;
};

class CopyContentsTest : public testing::TestWithParam<Layout> {};

// The bytes of the range at `offset`: none of them zero, so a hole never passes for data.
std::string data_bytes(off_t offset, off_t length) {
  std::string bytes(static_cast<std::size_t>(length), '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i)
    bytes[i] = static_cast<char>('a' + (static_cast<std::size_t>(offset) + i) % 23);
  return bytes;
}

// The copy has the source's bytes and size, takes no more blocks than the source (its holes
// stay holes), and the source's offset stays where it was.
TEST_P(CopyContentsTest, CopiesTheBytesAndKeepsTheHoles) {
  const Layout& layout = GetParam();
  test::TempDir dir;
  const UniqueFd from(::open((dir.path() / "from").c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  ASSERT_TRUE(from);
  for (const auto& [offset, length] : layout.data) {
    const std::string bytes = data_bytes(offset, length);
    // pwrite at each offset leaves the gaps unwritten, and ftruncate then sets the size, which may
    // add a trailing hole.
    ASSERT_EQ(::pwrite(from.get(), bytes.data(), bytes.size(), offset), static_cast<ssize_t>(bytes.size()));
  }
  ASSERT_EQ(::ftruncate(from.get(), layout.size), 0);
  // Synced before the block counts are compared.
  ASSERT_EQ(::fsync(from.get()), 0);
  // Offset 5 is set so the test can check that copy_contents leaves the source's offset alone.
  ASSERT_EQ(::lseek(from.get(), 5, SEEK_SET), 5);
  const UniqueFd to(::open((dir.path() / "to").c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  ASSERT_TRUE(to);

  const Status copied = copy_contents(from.get(), to.get());
  ASSERT_TRUE(copied) << copied.error().report();
  ASSERT_EQ(::fsync(to.get()), 0);
  EXPECT_EQ(::lseek(from.get(), 0, SEEK_CUR), 5);
  struct stat source {
  }, copy{};
  ASSERT_EQ(::fstat(from.get(), &source), 0);
  ASSERT_EQ(::fstat(to.get(), &copy), 0);
  EXPECT_EQ(copy.st_size, layout.size);
  // At most the source's blocks, so holes were not filled with zeros.
  EXPECT_LE(copy.st_blocks, source.st_blocks);
  // EXPECT_TRUE on == avoids printing megabytes of content on a mismatch.
  EXPECT_TRUE(test::read_file(dir.path() / "to") == test::read_file(dir.path() / "from"));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CopyContentsTest,
    testing::Values(Layout{"empty", {}, 0}, Layout{"only_a_hole", {}, 2 * kMiB},
                    Layout{"all_data", {{0, 3 * kMiB + 123}}, 3 * kMiB + 123},
                    Layout{"hole_at_start", {{2 * kMiB, kMiB}}, 3 * kMiB},
                    Layout{"hole_in_the_middle", {{0, kMiB}, {3 * kMiB, kMiB}}, 4 * kMiB},
                    Layout{"hole_at_end", {{0, kMiB}}, 4 * kMiB},
                    Layout{"data_not_block_aligned", {{kMiB + 100, 5000}, {3 * kMiB + 7, 10}}, 5 * kMiB + 3}),
    test::CaseName{});

void put(const fs::path& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

// What stands at a staged file's target before it is published.
struct StagedCase {
  const char* name;
  std::function<void(const fs::path& target)> place;  // nothing when empty
  std::string publish_error;                          // "" when the publish succeeds
};

class StagedReplaceTest : public testing::TestWithParam<StagedCase> {};

// The entries of `dir` whose name is that of a temporary file of a replace.
std::vector<std::string> temp_names(const fs::path& dir) {
  std::vector<std::string> names;
  for (const fs::directory_entry& e : fs::directory_iterator(dir)) {
    if (is_replace_temp_name(e.path().filename().string())) names.push_back(e.path().filename().string());
  }
  return names;
}

// The target stays as it was until publish; published, it holds the new content as a regular
// file (a link there replaced, not followed); an unpublished stage leaves nothing behind.
TEST_P(StagedReplaceTest, TargetChangesOnlyAtPublish) {
  test::TempDir dir;
  const fs::path target = dir.path() / "rule.yar";
  if (GetParam().place) GetParam().place(target);
  // symlink_status gives the link's own type, not that of what it leads to.
  const auto before = fs::symlink_status(target).type();
  const UniqueFd folder(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // The first round drops the stage without publishing; the second publishes it.
  for (const bool publish : {false, true}) {
    SCOPED_TRACE(publish ? "published" : "dropped");
    {
      // stage_replace_at writes the new content through the callback into a temporary beside the
      // target, in the folder open as folder.
      Result<StagedReplace> staged =
          stage_replace_at(folder.get(), dir.path(), "rule.yar", [](int fd) { return write_all(fd, "new"); });
      ASSERT_TRUE(staged) << staged.error().report();
      const std::vector<std::string> temps = temp_names(dir.path());
      // While staged, exactly one temporary exists and holds the new content.
      ASSERT_EQ(temps.size(), 1u);
      EXPECT_EQ(test::read_file(dir.path() / temps[0]), "new");
      EXPECT_EQ(fs::symlink_status(target).type(), before);
      if (publish) {
        Status put = staged->publish();
        if (GetParam().publish_error.empty()) {
          ASSERT_TRUE(put) << put.error().report();
          EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(target)));
          EXPECT_EQ(test::read_file(target), "new");
        } else {
          ASSERT_FALSE(put);
          // root() is the innermost message, here the OS error from the rename.
          EXPECT_EQ(put.error().root(), GetParam().publish_error);
          EXPECT_EQ(fs::symlink_status(target).type(), before);
        }
      }
    }
    // Once the stage is gone, published or dropped, successful or failed, no temporary remains.
    EXPECT_TRUE(temp_names(dir.path()).empty());
    if (!publish) {
      EXPECT_EQ(fs::symlink_status(target).type(), before);
    }
  }
  ASSERT_TRUE(sync_folder(folder.get(), dir.path()));
  // What a link led to is untouched.
  if (fs::exists(dir.path() / "elsewhere")) {
    EXPECT_EQ(test::read_file(dir.path() / "elsewhere"), "outside");
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, StagedReplaceTest,
                         testing::Values(StagedCase{"nothing_there", {}, ""},
                                         StagedCase{"old_file",
                                                    [](const fs::path& at) {
                                                      put(at, "old");
                                                      put(at.parent_path() / "elsewhere", "outside");
                                                    },
                                                    ""},
                                         StagedCase{"link_replaced_not_followed",
                                                    [](const fs::path& at) {
                                                      put(at.parent_path() / "elsewhere", "outside");
                                                      fs::create_symlink(at.parent_path() / "elsewhere", at);
                                                    },
                                                    ""},
                                         StagedCase{"folder_in_the_way",
                                                    [](const fs::path& at) {
                                                      fs::create_directory(at);
                                                      put(at.parent_path() / "elsewhere", "outside");
                                                    },
                                                    "Is a directory (os error 21)"}),
                         test::CaseName{});

// An old file's mode goes to the file that replaces it, as replace_file does.
TEST(StagedReplaceModeTest, KeepsTheModeOfTheFileReplaced) {
  test::TempDir dir;
  const fs::path target = dir.write("rule.yar", "old");
  ASSERT_EQ(::chmod(target.c_str(), 0640), 0);
  const UniqueFd folder(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  Result<StagedReplace> staged =
      stage_replace_at(folder.get(), dir.path(), "rule.yar", [](int fd) { return write_all(fd, "new"); });
  ASSERT_TRUE(staged);
  ASSERT_TRUE(staged->publish());
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  // The replacement keeps the old file's 0640.
  EXPECT_EQ(st.st_mode & 07777, 0640u);
}

}  // namespace
}  // namespace quorvi::files
