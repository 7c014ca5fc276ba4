/*
 * Tests the hosts file helpers: parse splits text into lines and render joins them back with LF,
 * strip_marker_lines removes lines tagged for one feature, set_block and remove_block replace or
 * remove a block between BEGIN and END marker lines, and edit applies an Edit to the file on disk.
 * The io tests run edit on a rooted layout whose hosts path may be a symlink, checking that it
 * waits for the system files lock, writes only when the text changes, keeps the file mode and the
 * link, and leaves the file untouched when reading, editing or writing fails.
 */
#include "common/response/hosts_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <string>
#include <vector>

#include "common/files.h"
#include "tests/support/case_name.h"
#include "tests/support/temp_dir.h"

namespace quorvi::hosts_file {
namespace {

using test::PrintTo;

// Markers match whole lines after trimming surrounding blanks and are case-sensitive, as the
// markers_with_blanks case shows.
const BlockMarkers kMarkers{"# BEGIN Quorvi DLP", "# END Quorvi DLP"};

struct ParseCase {
  std::string name;
  std::string text;
  Lines lines;
  std::string rendered;
};

// parse splits on LF and drops a CR only when an LF follows it; a final LF ends the last line
// rather than opening a new one. render joins lines with LF and always ends with one, so both ""
// and "\n" render as "\n".
const ParseCase kParseCases[] = {
    {"empty", "", {}, "\n"},
    {"crlf", "a\r\nb\r\n", {"a", "b"}, "a\nb\n"},
    {"no_final_lf", "a\nb", {"a", "b"}, "a\nb\n"},
    {"blank_lines_kept", "\na\n\n\n", {"", "a", "", ""}, "\na\n\n\n"},
    {"lone_cr_and_final_cr_kept", "a\rb\nc\r", {"a\rb", "c\r"}, "a\rb\nc\r\n"},
    {"lone_lf", "\n", {""}, "\n"},
};

class ParseTest : public testing::TestWithParam<ParseCase> {};

TEST_P(ParseTest, SplitsAndRejoins) {
  const auto& c = GetParam();
  EXPECT_EQ(parse(c.text), c.lines);
  EXPECT_EQ(render(parse(c.text)), c.rendered);
}

INSTANTIATE_TEST_SUITE_P(Cases, ParseTest, testing::ValuesIn(kParseCases), test::CaseName{});

// The line-marker form: the feature's lines are stripped, then its new ones appended.
struct MarkerCase {
  std::string name;
  std::string before;
  bool drop_trailing_blanks;
  Lines added;
  std::string after;
};

// The lines a blocked domain adds, each tagged with the quorvi_blocklist marker comment.
const Lines kSinkhole = {"0.0.0.0\tbad.test\t# quorvi_blocklist", "::\tbad.test\t# quorvi_blocklist"};

// Lines tagged quorvi_blocklist go wherever they stand; untagged lines and lines tagged
// quorvi_isolation stay. drop_trailing_blank_lines removes the blank lines left at the end so the
// added lines follow the last real line; without it, blank lines, even " \t", stay in place.
const MarkerCase kMarkerCases[] = {
    {"empty_file", "", true, kSinkhole,
     "0.0.0.0\tbad.test\t# quorvi_blocklist\n::\tbad.test\t# quorvi_blocklist\n"},
    {"user_and_other_feature_lines_around_ours",
     "127.0.0.1 localhost\r\n0.0.0.0\told.test\t# quorvi_blocklist\r\n10.0.0.1\tsoc\t# quorvi_isolation\r\n"
     "  # user comment  \r\n\r\n",
     true, kSinkhole,
     "127.0.0.1 localhost\n10.0.0.1\tsoc\t# quorvi_isolation\n  # user comment  \n"
     "0.0.0.0\tbad.test\t# quorvi_blocklist\n::\tbad.test\t# quorvi_blocklist\n"},
    {"repeated_apply_gives_no_duplicates",
     "127.0.0.1 localhost\n0.0.0.0\tbad.test\t# quorvi_blocklist\n::\tbad.test\t# quorvi_blocklist\n", true,
     kSinkhole,
     "127.0.0.1 localhost\n0.0.0.0\tbad.test\t# quorvi_blocklist\n::\tbad.test\t# quorvi_blocklist\n"},
    {"trailing_blank_lines_kept_when_asked",
     "127.0.0.1 localhost\n\n \t\n",
     false,
     {"10.0.0.1\tsoc\t# quorvi_blocklist"},
     "127.0.0.1 localhost\n\n \t\n10.0.0.1\tsoc\t# quorvi_blocklist\n"},
    {"removal_keeps_blank_lines_in_place",
     "a\n\n0.0.0.0\tx.test\t# quorvi_blocklist\nb\n\n\n",
     false,
     {},
     "a\n\nb\n\n\n"},
    {"removal_of_everything", "0.0.0.0\tx.test\t# quorvi_blocklist\r\n", true, {}, "\n"},
};

class MarkerLinesTest : public testing::TestWithParam<MarkerCase> {};

TEST_P(MarkerLinesTest, ReplacesOnlyTheMarkedLines) {
  const auto& c = GetParam();
  // Stripping before dropping trailing blanks matters: a tagged line at the end would otherwise
  // shield the blank lines above it.
  auto lines = strip_marker_lines(parse(c.before), "quorvi_blocklist");
  if (c.drop_trailing_blanks) drop_trailing_blank_lines(lines);
  lines.insert(lines.end(), c.added.begin(), c.added.end());
  EXPECT_EQ(render(lines), c.after);
}

INSTANTIATE_TEST_SUITE_P(Cases, MarkerLinesTest, testing::ValuesIn(kMarkerCases), test::CaseName{});

// The marked-block form. An empty `error` means the edit succeeds with `after`.
struct BlockCase {
  std::string name;
  std::string before;
  bool remove;
  std::string after;
  std::string error = {};
};

// kBlock is what set_block with kBody renders to in an empty file: the markers around the body and
// nothing before them.
const Lines kBody = {"127.0.0.1 bad.test", "::1       bad.test"};
const std::string kBlock = "# BEGIN Quorvi DLP\n127.0.0.1 bad.test\n::1       bad.test\n# END Quorvi DLP\n";

// set_block removes an old block and any stray END marker, keeps the user lines around it, and
// puts one blank line between remaining user text and the new block without doubling one already
// there. A BEGIN without a later END fails, naming its line counted from 1. remove_block drops
// trailing blank lines only when it removed a block, as the last removal cases show.
const BlockCase kBlockCases[] = {
    {"empty_file", "", false, kBlock},
    {"only_an_old_block", "# BEGIN Quorvi DLP\n127.0.0.1 old.test\n# END Quorvi DLP\n", false, kBlock},
    {"crlf_without_final_lf", "127.0.0.1 localhost\r\n\r\n  \r\n::1 localhost", false,
     "127.0.0.1 localhost\n\n  \n::1 localhost\n\n" + kBlock},
    {"user_lines_around_an_old_block",
     "# top\n\n# BEGIN Quorvi DLP\n127.0.0.1 old.test\n# END Quorvi DLP\n10.1.1.1 printer  \n", false,
     "# top\n\n10.1.1.1 printer  \n\n" + kBlock},
    {"markers_with_blanks_recognised_other_case_kept",
     "a\n \t# BEGIN Quorvi DLP \nold\n\t# END Quorvi DLP\n# begin quorvi dlp\n", false,
     "a\n# begin quorvi dlp\n\n" + kBlock},
    {"stray_end_marker_dropped", "a\n# END Quorvi DLP\nb\n", false, "a\nb\n\n" + kBlock},
    {"repeated_apply_gives_no_duplicates", "a\n\n" + kBlock, false, "a\n\n" + kBlock},
    {"begin_marker_alone", "a\n# BEGIN Quorvi DLP\nuser line\n", false, "",
     "marker \"# BEGIN Quorvi DLP\" on line 2 has no \"# END Quorvi DLP\" after it"},
    {"removal_restores_the_user_text", "a\n  \nb\n\n" + kBlock, true, "a\n  \nb\n"},
    {"removal_without_block_keeps_trailing_blanks", "a\r\n\r\n", true, "a\n\n"},
    {"removal_with_begin_marker_alone", "# BEGIN Quorvi DLP\na\n", true, "",
     "marker \"# BEGIN Quorvi DLP\" on line 1 has no \"# END Quorvi DLP\" after it"},
};

class BlockTest : public testing::TestWithParam<BlockCase> {};

TEST_P(BlockTest, ReplacesOnlyTheBlock) {
  const auto& c = GetParam();
  const auto lines = parse(c.before);
  const auto result = c.remove ? remove_block(lines, kMarkers) : set_block(lines, kMarkers, kBody);
  if (c.error.empty()) {
    ASSERT_TRUE(result) << result.error().what();
    EXPECT_EQ(render(*result), c.after);
  } else {
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().what(), c.error);
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, BlockTest, testing::ValuesIn(kBlockCases), test::CaseName{});

// The hosts file of a rooted layout, reached as on macOS through a link into private/etc.
class HostsFileIoTest : public testing::Test {
 protected:
  // edit takes the system files lock, so the lock's folder must exist as well as the hosts file's
  // folder.
  void SetUp() override {
    std::filesystem::create_directories(layout_.system_files_lock.parent_path());
    std::filesystem::create_directories(layout_.hosts_file.parent_path());
  }

  // Makes the hosts file a link to private/etc/hosts holding `content` with `mode`.
  std::filesystem::path link_to_real_file(std::string_view content, mode_t mode) {
    const auto real = dir_.write("private/etc/hosts", content);
    // The mode is set explicitly so the test can check that edit keeps it.
    EXPECT_EQ(::chmod(real.c_str(), mode), 0);
    // The hosts path becomes a symlink to the real file.
    std::filesystem::create_symlink(real, layout_.hosts_file);
    return real;
  }

  // An Edit that sets kBody as the kMarkers block.
  static Edit add_block() {
    return [](const Lines& lines) { return set_block(lines, kMarkers, kBody); };
  }

  test::TempDir dir_;
  // Declared after dir_, so it is built from the temporary directory's path once that exists.
  SystemLayout layout_ = SystemLayout::rooted(dir_.path(), std::nullopt);
};

TEST_F(HostsFileIoTest, WritesThroughTheLinkKeepingModeAndOnlyOnChange) {
  const auto real = link_to_real_file("127.0.0.1 localhost\r\n", 0640);
  auto written = edit(layout_, add_block());
  ASSERT_TRUE(written) << written.error().what();
  // true means the text changed and was written.
  EXPECT_TRUE(*written);
  // The write goes through the link to the real file, leaving the link in place.
  EXPECT_TRUE(std::filesystem::is_symlink(layout_.hosts_file));
  EXPECT_EQ(test::read_file(real), "127.0.0.1 localhost\n\n" + kBlock);
  struct stat st {};
  ASSERT_EQ(::stat(real.c_str(), &st), 0);
  // Permissions survive the rewrite: 0640 before and after.
  EXPECT_EQ(st.st_mode & 07777, 0640u);

  written = edit(layout_, add_block());
  ASSERT_TRUE(written) << written.error().what();
  // An edit that yields the same text writes nothing and returns false; the unchanged inode
  // confirms the file was not replaced.
  EXPECT_FALSE(*written);
  struct stat again {};
  ASSERT_EQ(::stat(real.c_str(), &again), 0);
  EXPECT_EQ(again.st_ino, st.st_ino);
}

TEST_F(HostsFileIoTest, WaitsForTheSystemFilesLock) {
  auto guard = files::lock_system_files(layout_.system_files_lock);
  ASSERT_TRUE(guard) << guard.error().what();
  // A future from std::async blocks in its destructor until the task ends, so the references
  // captured here stay valid even if an assertion returns early.
  auto pending = std::async(std::launch::async, [&] { return edit(layout_, add_block()); });
  // While the lock is held the edit must not touch the file.
  EXPECT_EQ(pending.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  EXPECT_FALSE(std::filesystem::exists(layout_.hosts_file));
  { auto released = std::move(*guard); }
  const auto written = pending.get();
  ASSERT_TRUE(written) << written.error().what();
  EXPECT_EQ(test::read_file(layout_.hosts_file), kBlock);
}

TEST_F(HostsFileIoTest, MissingFileCountsAsEmpty) {
  // With no hosts file at all, the edit starts from no lines and creates the file holding only the
  // block.
  const auto written = edit(layout_, add_block());
  ASSERT_TRUE(written) << written.error().what();
  EXPECT_EQ(test::read_file(layout_.hosts_file), kBlock);
}

TEST_F(HostsFileIoTest, FailuresNameTheFileAndLeaveItUnchanged) {
  struct Case {
    std::string name;
    std::string content;
    std::string error;
  };
  const std::string path = layout_.hosts_file.string();
  // A lone BEGIN marker fails in the edit step and byte 0xe9 fails in the read step; each error
  // names the file and the file keeps its bytes.
  const Case cases[] = {
      {"begin_marker_alone", "a\n# BEGIN Quorvi DLP\nuser line\n", "edit hosts file " + path},
      {"not_utf8", "127.0.0.1 caf\xe9\n", "read hosts file " + path},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The hosts path is made relative to dir_, the form the other dir_.write calls use.
    dir_.write(layout_.hosts_file.lexically_relative(dir_.path()), c.content);
    const auto written = edit(layout_, add_block());
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().what(), c.error);
    EXPECT_EQ(test::read_file(layout_.hosts_file), c.content);
  }
}

TEST_F(HostsFileIoTest, UnwritableTargetIsAnErrorNamingTheFile) {
  // A link whose target folder does not exist makes the write fail.
  std::filesystem::create_symlink(dir_.path() / "no-such-dir" / "hosts", layout_.hosts_file);
  const auto written = edit(layout_, add_block());
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().what(), "write hosts file " + layout_.hosts_file.string());
  // The failed write does not create the missing folder.
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / "no-such-dir"));
}

}  // namespace
}  // namespace quorvi::hosts_file
