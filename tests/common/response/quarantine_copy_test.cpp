// The copy half of a quarantine move across file systems: a sparse file keeps its holes both
// ways, and a copy that cannot fit is refused before anything is made.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/crypto.h"
#include "common/files.h"
#include "common/response/quarantine.h"
#include "tests/support/fake_clock.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"

namespace quorvi::response {
namespace {

namespace fs = std::filesystem;
using test::ManualClock;
using test::names_in;
using test::TempDir;

constexpr off_t kMiB = 1024 * 1024;

// A tmpfs of `size` mounted at `at` for the test, taken away (detached) when it goes.
class Tmpfs {
 public:
  Tmpfs(const fs::path& at, const std::string& size) : at_(at) {
    fs::create_directories(at);
    if (::mount("tmpfs", at.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, ("size=" + size).c_str()) == 0) {
      mounted_ = true;
    }
  }
  ~Tmpfs() {
    if (mounted_) ::umount2(at_.c_str(), MNT_DETACH);
  }
  Tmpfs(const Tmpfs&) = delete;
  Tmpfs& operator=(const Tmpfs&) = delete;
  bool mounted() const { return mounted_; }

 private:
  fs::path at_;
  bool mounted_ = false;
};

struct stat stat_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st;
}

std::string digest_of(const fs::path& path) {
  const files::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  Result<std::string> hex = crypto::sha256_fd_hex(fd.get());
  EXPECT_TRUE(hex) << path;
  return hex.value_or("");
}

// Writes `length` non-zero bytes at `offset` of the file open as `fd`.
void write_at(int fd, off_t offset, off_t length) {
  std::string bytes(static_cast<std::size_t>(length), '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i)
    bytes[i] = static_cast<char>('a' + (static_cast<std::size_t>(offset) + i) % 23);
  ASSERT_EQ(::pwrite(fd, bytes.data(), bytes.size(), offset), static_cast<ssize_t>(bytes.size()));
}

// The users' files on one tmpfs and the store on another, so that every move copies.
class QuarantineCopyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "mounting a tmpfs needs root";
    if (!home_.mounted() || !store_fs_->mounted()) GTEST_SKIP() << "no tmpfs could be mounted";
  }
  // The store's file system, smaller for a test that makes it full.
  void shrink_store(const std::string& size) {
    store_fs_.reset();
    store_fs_ = std::make_unique<Tmpfs>(dir_.path() / "store", size);
  }
  fs::path store_dir() const { return dir_.path() / "store" / "data"; }
  fs::path home() const { return dir_.path() / "home"; }
  QuarantineStore open() { return QuarantineStore::open(store_dir(), clock_); }

  TempDir dir_;
  Tmpfs home_{dir_.path() / "home", "64m"};
  std::unique_ptr<Tmpfs> store_fs_ = std::make_unique<Tmpfs>(dir_.path() / "store", "64m");
  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
  test::LogCapture logs_;
};

// A 2 GiB file with little data, quarantined to a store of 64 MiB and released back: it takes
// no more blocks than it did, and keeps its size and bytes, in the store and at home.
TEST_F(QuarantineCopyTest, ASparseFileKeepsItsHolesBothWays) {
  const fs::path path = home() / "sparse.img";
  {
    const files::UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0640));
    ASSERT_TRUE(fd);
    ASSERT_EQ(::ftruncate(fd.get(), 2048 * kMiB), 0);
    write_at(fd.get(), 0, 100);
    write_at(fd.get(), 1024 * kMiB + 5, 70'000);
    write_at(fd.get(), 2048 * kMiB - 300, 300);
  }
  const struct stat source = stat_of(path);
  const std::string digest = digest_of(path);

  QuarantineStore store = open();
  std::string not_moved;
  Result<QuarantineEntry> e = store.quarantine_file(path.string(), "host-1", &not_moved);
  ASSERT_TRUE(e) << e.error().chain();
  ASSERT_EQ(e->status, "quarantined") << not_moved;
  EXPECT_EQ(e->file_hash, digest);
  const struct stat kept = stat_of(e->quarantine_path);
  EXPECT_EQ(kept.st_size, source.st_size);
  EXPECT_LE(kept.st_blocks, source.st_blocks);
  EXPECT_EQ(digest_of(e->quarantine_path), digest);
  EXPECT_FALSE(fs::exists(path));

  ASSERT_TRUE(store.release(e->id));
  const struct stat back = stat_of(path);
  EXPECT_EQ(back.st_size, source.st_size);
  EXPECT_LE(back.st_blocks, source.st_blocks);
  EXPECT_EQ(back.st_mode & 07777, 0640u);
  EXPECT_EQ(digest_of(path), digest);
  EXPECT_TRUE(names_in(store_dir() / kQuarantineFolderName).empty());
}

// A file with more data than the store's file system has room for is not copied at all: the
// entry stays pending, the source stays, nothing (not even a temporary name) is left in the
// store, and the answer and the log say how much was needed and how much was free.
TEST_F(QuarantineCopyTest, ACopyThatCannotFitIsRefusedAndLeavesNothing) {
  shrink_store("4m");
  ASSERT_TRUE(store_fs_->mounted());
  const fs::path path = home() / "full.bin";
  {
    const files::UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
    ASSERT_TRUE(fd);
    write_at(fd.get(), 0, 8 * kMiB);
  }
  const struct stat source = stat_of(path);
  const std::string digest = digest_of(path);
  const std::string needed =
      std::to_string(static_cast<std::uint64_t>(source.st_blocks) * 512) + " bytes needed";

  QuarantineStore store = open();
  std::string not_moved;
  Result<QuarantineEntry> e = store.quarantine_file(path.string(), "host-1", &not_moved);
  ASSERT_TRUE(e) << e.error().chain();
  EXPECT_EQ(e->status, "pending");
  const std::string cause = "not enough room for " + e->quarantine_path + " on its file system: " + needed;
  EXPECT_NE(not_moved.find(cause), std::string::npos) << not_moved;
  EXPECT_NE(not_moved.find(" bytes free"), std::string::npos) << not_moved;
  const std::optional<log::Record> failed = logs_.find("Failed to move file to quarantine");
  ASSERT_TRUE(failed);
  EXPECT_NE(test::field(*failed, "error").value_or("").find(cause), std::string::npos);
  EXPECT_TRUE(logs_.find("Could not move file to quarantine, recording as pending"));

  EXPECT_TRUE(names_in(store_dir() / kQuarantineFolderName).empty());
  EXPECT_EQ(open().snapshot().items.at(0).status, "pending");
  EXPECT_EQ(digest_of(path), digest);
}

// On the way back, a home file system that has filled up meanwhile refuses the copy: the
// file stays in the store, the item stays quarantined, and nothing is left at home.
TEST_F(QuarantineCopyTest, AReleaseThatCannotFitLeavesTheItemQuarantined) {
  const fs::path path = home() / "big.bin";
  {
    const files::UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
    ASSERT_TRUE(fd);
    write_at(fd.get(), 0, 8 * kMiB);
  }
  const std::string digest = digest_of(path);
  QuarantineStore store = open();
  Result<QuarantineEntry> e = store.quarantine_file(path.string(), "host-1");
  ASSERT_TRUE(e) << e.error().chain();
  ASSERT_EQ(e->status, "quarantined");
  {
    const files::UniqueFd fd(
        ::open((home() / "filler").c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    ASSERT_TRUE(fd);
    write_at(fd.get(), 0, 60 * kMiB);
  }

  const Status released = store.release(e->id);
  ASSERT_FALSE(released);
  EXPECT_NE(released.error().chain().find("not enough room for " + path.string() + " on its file system: "),
            std::string::npos)
      << released.error().chain();
  EXPECT_EQ(names_in(home()), std::vector<std::string>{"filler"});
  EXPECT_EQ(open().snapshot().items.at(0).status, "quarantined");
  EXPECT_EQ(digest_of(e->quarantine_path), digest);
}

}  // namespace
}  // namespace quorvi::response
