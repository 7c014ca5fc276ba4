/*
 * Tests the rules updater's helpers: version parsing and ordering, SHA-256 checking of a package
 * against the manifest's digest, running the macOS package installer, recursive directory copy,
 * and removal of the update marker. Each test calls one free function directly. FakeProcessRunner
 * records the argument lists and timeouts it receives and returns scripted outcomes. LogCapture
 * collects the log records the code emits, and TempDir gives each test a scratch tree of its own.
 * No test shares state with another.
 */
#include "common/rules/updater.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <string>

#include "common/crypto.h"
#include "tests/support/case_name.h"
#include "tests/support/fake_process_runner.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"

namespace quorvi::rules {
namespace {

using test::PrintTo;

// One row of the version table; an empty `version` means the text must be rejected.
struct VersionCase {
  const char* name;
  std::string text;
  std::optional<Version> version;
};

class ParseVersion : public ::testing::TestWithParam<VersionCase> {};
TEST_P(ParseVersion, Reads) { EXPECT_EQ(parse_version(GetParam().text), GetParam().version); }
// The table pins the accepted grammar. Leading blanks and a trailing newline are trimmed, and any
// run of lowercase `v` may come first (`V` may not). Exactly three numeric parts are needed,
// leading zeros allowed. After the third part, text starting with `-`, `+` or `.` is ignored, but
// a blank is not. Each part must fit in a uint64: 18446744073709551615 passes, one more fails. A
// leading sign fails.
INSTANTIATE_TEST_SUITE_P(
    Cases, ParseVersion,
    ::testing::Values(VersionCase{"plain", "2.3.4", Version{2, 3, 4}},
                      VersionCase{"blank_v_and_newline", " v2.3.4\n", Version{2, 3, 4}},
                      VersionCase{"two_vs", "vv1.0.0", Version{1, 0, 0}},
                      VersionCase{"capital_v", "V1.0.0", std::nullopt},
                      VersionCase{"two_parts", "1.2", std::nullopt},
                      VersionCase{"empty_part", "1..3", std::nullopt},
                      VersionCase{"leading_zeros", "01.002.0003", Version{1, 2, 3}},
                      VersionCase{"blank_suffix", "1.2.3 beta", std::nullopt},
                      VersionCase{"pre_release", "2.4.0-beta.1", Version{2, 4, 0}},
                      VersionCase{"build", "2.4.0+build.7", Version{2, 4, 0}},
                      VersionCase{"fourth_part", "1.2.3.x", Version{1, 2, 3}},
                      VersionCase{"largest", "18446744073709551615.0.0", Version{UINT64_MAX, 0, 0}},
                      VersionCase{"too_large", "18446744073709551616.0.0", std::nullopt},
                      VersionCase{"sign", "+1.2.3", std::nullopt}, VersionCase{"empty", "", std::nullopt}),
    test::CaseName{});

// Ordering is numeric part by part, so 2.10.0 beats 2.9.9 because 10 > 9. The `v` prefix does not
// change the parsed value, so neither side is greater.
TEST(ParseVersion, Ordering) {
  EXPECT_GT(*parse_version("2.10.0"), *parse_version("2.9.9"));
  EXPECT_FALSE(*parse_version("v2.3.4") > *parse_version("2.3.4"));
}

// The digest comparison ignores case, since an all-uppercase expected digest passes. The success
// log shows the lowercase digest.
TEST(VerifySha256, Digests) {
  test::LogCapture logs;
  const std::string digest = crypto::sha256_hex(std::string_view("package"));
  std::string upper = digest;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_TRUE(verify_sha256("package", upper, "https://x/p.pkg"));
  EXPECT_TRUE(logs.find("SHA256 verified: " + digest));

  // The expected text is not trimmed: a trailing newline makes it a mismatch. The error quotes
  // that text verbatim, which is why "\n" appears before ", got".
  Status newline = verify_sha256("package", digest + "\n", "https://x/p.pkg");
  ASSERT_FALSE(newline);
  EXPECT_EQ(newline.error().what(), "SHA256 mismatch: expected " + digest + "\n, got " + digest);

  // A manifest without a digest refuses the update instead of skipping the check.
  Status absent = verify_sha256("package", std::nullopt, "https://x/p.pkg");
  ASSERT_FALSE(absent);
  EXPECT_EQ(
      absent.error().what(),
      "Le manifeste ne fournit aucune empreinte sha256 pour https://x/p.pkg : mise a jour refusee (integrite "
      "non verifiable)");
}

// The fake runner's default outcome is success, as the first call shows. The installer gets `-pkg
// <path> -target /`.
TEST(InstallPkg, RunsTheInstallerAndReadsItsStatus) {
  test::FakeProcessRunner runner;
  const std::filesystem::path installer = "/usr/sbin/installer";
  test::LogCapture logs;
  EXPECT_TRUE(install_pkg(runner, installer, "/tmp/p.pkg"));
  EXPECT_EQ(runner.arg_lists(installer),
            (std::vector<std::vector<std::string>>{{"-pkg", "/tmp/p.pkg", "-target", "/"}}));
  EXPECT_EQ(test::field(*logs.find("Installation du paquet macOS"), "pkg"), "/tmp/p.pkg");

  // An exit code is rendered as Some(1). A signal kill has no exit code and gives None.
  runner.answer(installer, {}, test::FakeProcessRunner::exited(1));
  EXPECT_EQ(install_pkg(runner, installer, "/tmp/p.pkg").error().what(),
            "installer a echoue avec le code Some(1)");
  runner.answer(installer, {}, test::FakeProcessRunner::killed_by(SIGKILL));
  EXPECT_EQ(install_pkg(runner, installer, "/tmp/p.pkg").error().what(),
            "installer a echoue avec le code None");
  // A failure to start becomes a context error naming the installer, with the OS message as its
  // first cause.
  runner.fail_to_start(installer, {}, "No such file or directory (os error 2)");
  Status missing = install_pkg(runner, installer, "/tmp/p.pkg");
  EXPECT_EQ(missing.error().what(), "Impossible de lancer /usr/sbin/installer");
  EXPECT_EQ(missing.error().causes().at(0), "No such file or directory (os error 2)");
}

// A kill with `timed_out` set is reported as the time limit, not as a bare kill. The runner sees
// exactly one call with an 1800 s timeout, so there is no retry.
TEST(InstallPkg, HungInstallerIsStoppedAtItsTimeLimit) {
  test::FakeProcessRunner runner;
  const std::filesystem::path installer = "/usr/sbin/installer";
  ProcessOutcome hung = test::FakeProcessRunner::killed_by(SIGKILL);
  hung.timed_out = true;
  runner.answer(installer, {}, hung);
  EXPECT_EQ(install_pkg(runner, installer, "/tmp/p.pkg").error().what(),
            "installer a depasse sa limite de 1800 s et a ete arrete");
  ASSERT_EQ(runner.calls().size(), 1u);
  EXPECT_EQ(runner.calls()[0].timeout, std::optional<std::chrono::milliseconds>(std::chrono::seconds(1800)));
}

// Both trees live under one TempDir and disappear with it.
class CopyDirRecursive : public ::testing::Test {
 protected:
  std::filesystem::path src() const { return dir_.path() / "src"; }
  std::filesystem::path dst() const { return dir_.path() / "dst"; }
  test::TempDir dir_;
};

// The source holds a link to a tree outside it, a link to its own directory, and a dangling link.
// The destination already has an older a.txt and an extra file. The copy overwrites a.txt, keeps
// the extra file, copies hidden files and mode bits, and recreates links as links with their
// targets unchanged. Because links are not followed, the loop does not recurse and the dangling
// link does not fail.
TEST_F(CopyDirRecursive, CopiesFilesDirectoriesAndLinksAsLinks) {
  dir_.write("src/a.txt", "a");
  dir_.write("src/sub/b.txt", "b");
  dir_.write("src/.hidden", "h");
  ::chmod((src() / "a.txt").c_str(), 0640);
  dir_.write("outside/secret", "s");
  ASSERT_EQ(::symlink((dir_.path() / "outside").c_str(), (src() / "to_outside").c_str()), 0);
  ASSERT_EQ(::symlink(".", (src() / "sub" / "loop").c_str()), 0);
  ASSERT_EQ(::symlink("missing", (src() / "dangling").c_str()), 0);
  dir_.write("dst/a.txt", "old");
  dir_.write("dst/other", "kept");

  ASSERT_TRUE(copy_dir_recursive(src(), dst()));
  EXPECT_EQ(test::read_file(dst() / "a.txt"), "a");
  struct stat st {};
  ::stat((dst() / "a.txt").c_str(), &st);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(test::read_file(dst() / "sub" / "b.txt"), "b");
  EXPECT_EQ(test::read_file(dst() / ".hidden"), "h");
  EXPECT_EQ(test::read_file(dst() / "other"), "kept");
  EXPECT_TRUE(std::filesystem::is_symlink(dst() / "to_outside"));
  EXPECT_EQ(std::filesystem::read_symlink(dst() / "to_outside"), dir_.path() / "outside");
  EXPECT_TRUE(std::filesystem::is_symlink(dst() / "sub" / "loop"));
  EXPECT_TRUE(std::filesystem::is_symlink(dst() / "dangling"));
}

TEST_F(CopyDirRecursive, PrivateCopyAndEmptyAndMissingSources) {
  dir_.write("src/a.txt", "a");
  ::chmod((src() / "a.txt").c_str(), 0644);
  // CopyOptions{0600} overrides the source's 0644 for files, and the created destination directory
  // gets 0700.
  ASSERT_TRUE(copy_dir_recursive(src(), dst(), CopyOptions{0600}));
  struct stat st {};
  ::stat((dst() / "a.txt").c_str(), &st);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  ::stat(dst().c_str(), &st);
  EXPECT_EQ(st.st_mode & 07777, 0700u);

  dir_.mkdir("empty");
  ASSERT_TRUE(copy_dir_recursive(dir_.path() / "empty", dir_.path() / "empty_copy"));
  EXPECT_TRUE(std::filesystem::is_empty(dir_.path() / "empty_copy"));

  // A missing source fails with the OS error, yet the destination directory has already been
  // created by then.
  Status missing = copy_dir_recursive(dir_.path() / "nothing", dir_.path() / "made");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().what(), "No such file or directory (os error 2)");
  EXPECT_TRUE(std::filesystem::is_directory(dir_.path() / "made"));
}

// Removing an absent marker does nothing and does not fail; a present maj-en-cours.json is
// deleted.
TEST(RemoveUpdateMarker, RemovesOrDoesNothing) {
  test::TempDir dir;
  remove_update_marker(dir.path());
  dir.write("maj-en-cours.json", "{}");
  remove_update_marker(dir.path());
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "maj-en-cours.json"));
}

}  // namespace
}  // namespace quorvi::rules
