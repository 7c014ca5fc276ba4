/*
 * Tests how a SystemLayout gives the state and executable directories, how create_dir_all makes
 * directories and reports failures, and how store_key_file writes the key. It also tests
 * api_key_present_with_migration, which copies a key from the install directory into the state
 * directory. Modes are checked exactly by setting a known umask with UmaskGuard and reading
 * permission bits with mode_of. Migration tests read the files back and check the captured log
 * records and their fields.
 */
#include "common/host/emplacements.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"

namespace quorvi {
namespace {

namespace fs = std::filesystem;

// Masking with 07777 drops the file-type bits, so a directory's mode compares equal to 0700. A
// failed stat is recorded, and the zeroed struct gives mode 0.
mode_t mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// Runs with a known umask so that modes can be checked exactly.
class UmaskGuard {
 public:
  // umask returns the mask it replaces, so the destructor can put the old mask back.
  explicit UmaskGuard(mode_t mask) : old_(::umask(mask)) {}
  ~UmaskGuard() { ::umask(old_); }

 private:
  mode_t old_;
};

// executable_dir is the parent of the executable path, and nullopt when the layout has no
// executable. standard() roots the state directory at the real /var/lib.
TEST(EmplacementsTest, LocationsComeFromTheLayout) {
  auto layout = SystemLayout::rooted("/root-a", fs::path("/opt/agent/quorvi-heartbeat"));
  EXPECT_EQ(state_dir(layout), "/root-a/var/lib/quorvi");
  EXPECT_EQ(executable_dir(layout), fs::path("/opt/agent"));
  EXPECT_EQ(executable_dir(SystemLayout::rooted("/root-a", std::nullopt)), std::nullopt);
  EXPECT_EQ(SystemLayout::standard().state_dir, "/var/lib/quorvi");
}

// With umask 0, requested modes land unchanged. Parents are made 0777 and only the last component
// gets the mode passed in, here 0700 for leaf while p stays 0777.
TEST(EmplacementsTest, CreateDirAllMakesParentsWithOpenModeBeforeUmask) {
  test::TempDir tmp;
  UmaskGuard umask(0);
  fs::path deep = tmp.path() / "a" / "b" / "c";
  ASSERT_TRUE(create_dir_all(deep));
  EXPECT_EQ(mode_of(tmp.path() / "a"), 0777u);
  EXPECT_EQ(mode_of(deep), 0777u);
  // Already there, with or without a trailing separator.
  EXPECT_TRUE(create_dir_all(deep));
  // An existing directory counts as success, with or without a trailing slash.
  EXPECT_TRUE(create_dir_all(deep.string() + "/"));

  ASSERT_TRUE(create_dir_all(tmp.path() / "p" / "leaf", 0700));
  EXPECT_EQ(mode_of(tmp.path() / "p"), 0777u);
  EXPECT_EQ(mode_of(tmp.path() / "p" / "leaf"), 0700u);
}

// The error text is strerror followed by "(os error N)" with the errno. A regular file at the
// target path is an error, unlike an existing directory.
TEST(EmplacementsTest, CreateDirAllFailsWithTheIoErrorWhenAFileIsInTheWay) {
  test::TempDir tmp;
  tmp.write("file", "x");
  auto under_file = create_dir_all(tmp.path() / "file" / "sub");
  ASSERT_FALSE(under_file);
  EXPECT_EQ(under_file.error().what(), "Not a directory (os error 20)");
  auto is_file = create_dir_all(tmp.path() / "file");
  ASSERT_FALSE(is_file);
  EXPECT_EQ(is_file.error().what(), "File exists (os error 17)");
}

// The state directory must come out 0700 and the key 0600 even under umask 0. The returned path is
// where the key landed.
TEST(EmplacementsTest, StoredKeyIsPrivateAndWrittenWhole) {
  test::TempDir tmp;
  UmaskGuard umask(0);  // even a permissive umask must not widen the key's modes
  auto layout = SystemLayout::rooted(tmp.path(), std::nullopt);
  auto written = store_key_file(layout, "k-123");
  ASSERT_TRUE(written) << written.error().report();
  EXPECT_EQ(*written, layout.state_dir / "nevlox-edr.key");
  EXPECT_EQ(test::read_file(*written), "k-123");
  EXPECT_EQ(mode_of(layout.state_dir), 0700u);
  EXPECT_EQ(mode_of(*written), 0600u);

  // An existing readable file is replaced by a private one; no temporary file is left.
  fs::permissions(*written, fs::perms::all);
  ASSERT_TRUE(store_key_file(layout, "k-456"));
  EXPECT_EQ(test::read_file(*written), "k-456");
  EXPECT_EQ(mode_of(*written), 0600u);
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(layout.state_dir)) ++entries;
  EXPECT_EQ(entries, 1u);
}

// The legacy directory is tmp/app, where the executable sits, and the state key lives under
// tmp/var/lib/quorvi. legacy_dir_ is declared before layout_ because the layout is built from it.
class KeyMigrationTest : public ::testing::Test {
 protected:
  fs::path state_key() const { return layout_.state_dir / "nevlox-edr.key"; }
  bool present() { return api_key_present_with_migration(layout_, legacy_dir_); }

  test::TempDir tmp_;
  fs::path legacy_dir_ = tmp_.mkdir("app");
  SystemLayout layout_ = SystemLayout::rooted(tmp_.path(), legacy_dir_ / "quorvi-heartbeat");
  test::LogCapture logs_;
};

// A state key with text wins: the legacy file is ignored, the state file keeps its exact bytes
// including the line feed, and nothing is logged.
TEST_F(KeyMigrationTest, StateKeyAloneIsPresentAndNothingMoves) {
  tmp_.write("var/lib/quorvi/nevlox-edr.key", "state-key\n");
  tmp_.write("app/nevlox-edr.key", "legacy-key");
  EXPECT_TRUE(present());
  EXPECT_EQ(test::read_file(state_key()), "state-key\n");
  EXPECT_TRUE(logs_.records().empty());
}

TEST_F(KeyMigrationTest, AbsentWhenNeitherFileHoldsAKey) {
  struct Case {
    const char* name;
    std::optional<std::string> state;
    std::optional<std::string> legacy;
  };
  // Whitespace-only files and a legacy file that is not text all count as no key, and none of
  // these cases logs anything.
  for (const Case& c : {Case{"no files", std::nullopt, std::nullopt}, Case{"blank files", " \n", "\t\n"},
                        Case{"legacy not text", std::nullopt, std::string("\xff\xfe")}}) {
    test::TempDir tmp;
    auto layout = SystemLayout::rooted(tmp.path(), tmp.path() / "app" / "bin");
    if (c.state) tmp.write("var/lib/quorvi/nevlox-edr.key", *c.state);
    if (c.legacy) tmp.write("app/nevlox-edr.key", *c.legacy);
    EXPECT_FALSE(api_key_present_with_migration(layout, tmp.path() / "app")) << c.name;
  }
  EXPECT_TRUE(logs_.records().empty());
}

// Under umask 0, the migrated key must still be private. The stored value is trimmed of
// surrounding whitespace, the legacy file is left as it was, and one Info record names the file
// and its destination.
TEST_F(KeyMigrationTest, LegacyKeyMovesToAPrivateStateFile) {
  tmp_.write("app/nevlox-edr.key", "  secret-value \n");
  {
    UmaskGuard umask(0);
    EXPECT_TRUE(present());
  }
  EXPECT_EQ(test::read_file(state_key()), "secret-value");
  EXPECT_EQ(mode_of(layout_.state_dir), 0700u);
  EXPECT_EQ(mode_of(state_key()), 0600u);
  EXPECT_EQ(test::read_file(legacy_dir_ / "nevlox-edr.key"), "  secret-value \n");  // left in place

  auto rec = logs_.find("Secret migre hors du repertoire d'installation (survivra aux mises a jour)");
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->level, log::Level::Info);
  EXPECT_EQ(rec->target, "common::emplacements");
  EXPECT_EQ(test::field(*rec, "fichier"), "nevlox-edr.key");
  EXPECT_EQ(test::field(*rec, "vers"), state_key().string());
  // Checks every field of every record, so the secret's text appears nowhere in the log.
  for (const auto& r : logs_.records()) {
    for (const auto& f : r.fields) EXPECT_EQ(f.value.find("secret-value"), std::string::npos);
  }
}

// A state key holding only a line feed counts as missing and is overwritten with the trimmed
// legacy key, at mode 0600.
TEST_F(KeyMigrationTest, BlankStateKeyIsOverwritten) {
  tmp_.write("var/lib/quorvi/nevlox-edr.key", "\n");
  tmp_.write("app/nevlox-edr.key", "legacy-key\n");
  EXPECT_TRUE(present());
  EXPECT_EQ(test::read_file(state_key()), "legacy-key");
  EXPECT_EQ(mode_of(state_key()), 0600u);
}

// A plain file named var keeps the state directory from being made. The migration logs a Warn with
// the ENOTDIR text, and present() still returns true because the legacy key has text.
TEST_F(KeyMigrationTest, FailedMigrationWarnsAndStillCountsTheKey) {
  tmp_.write("var", "a file where the state directory's ancestor should be");
  tmp_.write("app/nevlox-edr.key", "legacy-key");
  EXPECT_TRUE(present());
  auto rec = logs_.find("Migration du secret impossible");
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->level, log::Level::Warn);
  EXPECT_EQ(rec->target, "common::emplacements");
  EXPECT_EQ(test::field(*rec, "fichier"), "nevlox-edr.key");
  EXPECT_EQ(test::field(*rec, "erreur"), "Not a directory (os error 20)");
}

}  // namespace
}  // namespace quorvi
