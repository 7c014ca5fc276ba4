#include "common/security/nonce_cache.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/case_name.h"
#include "tests/support/fake_clock.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"

namespace quorvi::security {
namespace {

using test::PrintTo;
using namespace std::chrono_literals;
using test::ManualClock;
using test::TempDir;

UtcTime at(std::string_view text) { return *parse_rfc3339(text); }

class NonceCacheTest : public ::testing::Test {
 protected:
  std::filesystem::path file() const { return dir_.path() / "command_nonces.json"; }
  std::filesystem::path journal() const { return dir_.path() / "command_nonces.journal"; }
  NonceCache load(std::size_t fold_lines = kNonceJournalFoldLines) {
    Result<NonceCache> cache = NonceCache::load(dir_.path(), clock_, fold_lines);
    EXPECT_TRUE(cache) << cache.error().report();
    return std::move(*cache);
  }
  // What a restart would load right now: a copy of the files, loaded apart, so that the
  // running cache's journal stays as it is.
  NonceCache::Map on_disk() const {
    TempDir copy;
    for (const auto& path : {file(), journal()}) {
      if (std::filesystem::exists(path)) std::filesystem::copy_file(path, copy.path() / path.filename());
    }
    Result<NonceCache> cache = NonceCache::load(copy.path(), clock_);
    EXPECT_TRUE(cache) << cache.error().report();
    return cache ? cache->seen() : NonceCache::Map{};
  }
  // What each file holds now ("" for none).
  std::string text_of(const std::filesystem::path& path) const {
    return std::filesystem::exists(path) ? test::read_file(path) : "";
  }

  TempDir dir_;
  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>(at("2030-01-01T00:00:00Z"));
};

TEST_F(NonceCacheTest, MissingFileGivesEmptyCacheBoundToIt) {
  NonceCache cache = load();
  EXPECT_TRUE(cache.seen().empty());
  EXPECT_EQ(cache.path(), file());
  EXPECT_FALSE(std::filesystem::exists(file()));
}

// Each accepted nonce is appended to the journal; the next start-up folds the journal into
// the file, written whole in its compact form.
TEST_F(NonceCacheTest, TwoNoncesWrittenCompactInMapOrder) {
  NonceCache cache = load();
  ASSERT_TRUE(cache.check_and_record("first", at("2030-01-01T00:01:00.5Z")));
  ASSERT_TRUE(cache.check_and_record("sec\"ond", at("2030-01-02T00:00:00.000250Z")));
  EXPECT_EQ(text_of(journal()),
            "{\"nonce\":\"first\",\"expires_at\":\"2030-01-01T00:01:00.500Z\"}\n"
            "{\"nonce\":\"sec\\\"ond\",\"expires_at\":\"2030-01-02T00:00:00.000250Z\"}\n");
  EXPECT_FALSE(std::filesystem::exists(file()));
  EXPECT_EQ(load().seen(), cache.seen());
  EXPECT_FALSE(std::filesystem::exists(journal()));
  const std::string a = R"("first":{"expires_at":"2030-01-01T00:01:00.500Z"})";
  const std::string b = R"("sec\"ond":{"expires_at":"2030-01-02T00:00:00.000250Z"})";
  const std::string text = test::read_file(file());
  EXPECT_TRUE(text == "{\"seen\":{" + a + "," + b + "}}" || text == "{\"seen\":{" + b + "," + a + "}}")
      << text;
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / "command_nonces.tmp"));
}

TEST_F(NonceCacheTest, ReplayIsRefusedAndLeavesFileUntouched) {
  ASSERT_TRUE(load().check_and_record("in-the-file", clock_->now_utc() + 100s));
  NonceCache cache = load();  // folds it into the file
  ASSERT_TRUE(cache.check_and_record("short-lived", clock_->now_utc() + 10s));
  ASSERT_TRUE(cache.check_and_record("long-lived", clock_->now_utc() + 100s));
  const std::string file_before = test::read_file(file());
  const std::string journal_before = test::read_file(journal());
  clock_->advance(10s);  // "short-lived" is purged by the next check, but nothing is written
  EXPECT_FALSE(cache.check_and_record("long-lived", clock_->now_utc() + 100s));
  EXPECT_FALSE(cache.check_and_record("in-the-file", clock_->now_utc() + 100s));
  EXPECT_EQ(test::read_file(file()), file_before);
  EXPECT_EQ(test::read_file(journal()), journal_before);
  EXPECT_EQ(cache.seen().size(), 2u);
}

TEST_F(NonceCacheTest, EntryExpiringExactlyNowIsPurged) {
  NonceCache cache = load();
  ASSERT_TRUE(cache.check_and_record("n", clock_->now_utc() + 5s));
  clock_->advance(5s - 1ns);
  EXPECT_FALSE(cache.check_and_record("n", clock_->now_utc() + 5s));
  clock_->advance(1ns);
  EXPECT_TRUE(cache.check_and_record("n", clock_->now_utc() + 5s));
}

TEST_F(NonceCacheTest, ReplayRefusedAfterReload) {
  {
    NonceCache cache = load();
    ASSERT_TRUE(cache.check_and_record("n", clock_->now_utc() + 60s));
  }
  NonceCache reloaded = load();
  EXPECT_FALSE(reloaded.check_and_record("n", clock_->now_utc() + 60s));
  clock_->advance(60s);
  EXPECT_TRUE(reloaded.check_and_record("n", clock_->now_utc() + 60s));
}

// Expired entries leave the file when it is next written whole: here the journal is folded
// in with the third nonce.
TEST_F(NonceCacheTest, ExpiredEntriesOfTheFileStayUntilTheNextCheck) {
  dir_.write("command_nonces.json", R"({"seen":{"old":{"expires_at":"2000-01-01T00:00:00Z"}}})");
  NonceCache cache = load(2);
  EXPECT_EQ(cache.seen().size(), 1u);
  ASSERT_TRUE(cache.check_and_record("new", clock_->now_utc() + 1s));
  EXPECT_EQ(cache.seen().size(), 1u);
  ASSERT_TRUE(cache.check_and_record("newer", clock_->now_utc() + 2s));
  ASSERT_TRUE(cache.check_and_record("newest", clock_->now_utc() + 3s));
  EXPECT_EQ(parse_nonce_cache(test::read_file(file())),
            (NonceCache::Map{{"new", at("2030-01-01T00:00:01Z")},
                             {"newer", at("2030-01-01T00:00:02Z")},
                             {"newest", at("2030-01-01T00:00:03Z")}}));
  EXPECT_FALSE(std::filesystem::exists(journal()));
}

struct FileCase {
  const char* name;
  std::string text;
  std::string cause;  // empty: loads
};

class NonceFileTest : public ::testing::TestWithParam<FileCase> {};

TEST_P(NonceFileTest, LoadsOrNamesTheFault) {
  TempDir dir;
  dir.write("command_nonces.json", GetParam().text);
  Result<NonceCache> cache = NonceCache::load(dir.path());
  const std::string& cause = GetParam().cause;
  if (cause.empty()) {
    ASSERT_TRUE(cache) << cache.error().report();
    EXPECT_EQ(cache->seen().at("n"), at("2030-01-01T02:00:00Z"));
    return;
  }
  ASSERT_FALSE(cache);
  EXPECT_EQ(cache.error().what(), "parse " + (dir.path() / "command_nonces.json").string());
  ASSERT_FALSE(cache.error().causes().empty());
  EXPECT_EQ(cache.error().causes()[0].substr(0, cause.size()), cause);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, NonceFileTest,
    ::testing::Values(
        FileCase{"ExtraKeys",
                 R"({"version":1,"seen":{"n":{"expires_at":"2030-01-01T03:00:00+01:00","x":[]}}})", ""},
        FileCase{"ArrayForm", "\n[ {\"n\": [\"2030-01-01T02:00:00Z\"]} ]\n", ""},
        FileCase{
            "RepeatedNonceKeepsItsLastExpiry",
            R"({"seen":{"n":{"expires_at":"2030-01-01T01:00:00Z"},"n":{"expires_at":"2030-01-01T02:00:00Z"}}})",
            ""},
        FileCase{"SeenNotAnObject", R"({"seen":[]})", "invalid type: sequence, expected a map"},
        FileCase{"ExpiryNotAText", R"({"seen":{"n":{"expires_at":1}}})",
                 "invalid type: integer `1`, expected"},
        FileCase{"EmptyObject", "{}", "missing field `seen`"},
        FileCase{"MissingExpiry", R"({"seen":{"n":{}}})", "missing field `expires_at`"},
        FileCase{"RepeatedSeen", R"({"seen":{},"seen":{}})", "duplicate field `seen`"},
        FileCase{"TrailingText", R"({"seen":{}}x)", "trailing characters"},
        FileCase{"BadDateTime", R"({"seen":{"n":{"expires_at":"soon"}}})", "invalid value"}),
    test::CaseName{});

TEST(NonceCacheLoad, UnreadableFileIsAReadError) {
  TempDir dir;
  dir.mkdir("command_nonces.json");
  Result<NonceCache> cache = NonceCache::load(dir.path());
  ASSERT_FALSE(cache);
  EXPECT_EQ(cache.error().what(), "read " + (dir.path() / "command_nonces.json").string());
}

struct CorruptCase {
  std::string name;
  std::string text;  // the file's content; a directory when empty
  std::string error_prefix;
};
void PrintTo(const CorruptCase& c, std::ostream* os) { *os << c.name; }

class NonceCacheRecoveryTest : public NonceCacheTest, public ::testing::WithParamInterface<CorruptCase> {};

TEST_P(NonceCacheRecoveryTest, UnusableFileIsMovedAsideAndACleanOneFollows) {
  const CorruptCase& c = GetParam();
  const std::filesystem::path moved = dir_.path() / "command_nonces.json.corrupt-20300101T000000Z";
  if (c.text.empty()) {
    dir_.mkdir("command_nonces.json/inside");
  } else {
    dir_.write("command_nonces.json", c.text);
  }
  clock_->advance(std::chrono::milliseconds(999));  // the stamp keeps whole seconds
  test::LogCapture logs;

  Result<NonceCache> cache = NonceCache::load_or_recover(dir_.path(), clock_);
  ASSERT_TRUE(cache) << cache.error().report();
  EXPECT_TRUE(cache->seen().empty());
  EXPECT_EQ(cache->path(), file());
  if (c.text.empty()) {
    EXPECT_TRUE(std::filesystem::exists(moved / "inside"));
  } else {
    EXPECT_EQ(test::read_file(moved), c.text);
  }
  std::optional<log::Record> logged = logs.find("nonce cache file unusable, moved aside; starting empty");
  ASSERT_TRUE(logged.has_value());
  EXPECT_EQ(logged->level, log::Level::Error);
  EXPECT_EQ(test::field(*logged, "file"), file().string());
  EXPECT_EQ(test::field(*logged, "moved_to"), moved.string());
  EXPECT_EQ(test::field(*logged, "error").value_or("").rfind(c.error_prefix + file().string() + ": ", 0), 0u)
      << test::field(*logged, "error").value_or("");

  // The cache persists again, and a restart refuses the replay.
  ASSERT_TRUE(cache->check_and_record("n", clock_->now_utc() + 60s));
  NonceCache reloaded = load();
  EXPECT_FALSE(reloaded.check_and_record("n", clock_->now_utc() + 60s));
  EXPECT_EQ(test::read_file(moved), c.text);  // the moved file stays as it was
}

INSTANTIATE_TEST_SUITE_P(Cases, NonceCacheRecoveryTest,
                         ::testing::Values(CorruptCase{"NotJson", "{\"seen\":", "parse "},
                                           CorruptCase{"WrongShape", R"({"seen":[]})", "parse "},
                                           CorruptCase{"NotUtf8", "{\"seen\":{\"\xff\":{}}}", "read "},
                                           CorruptCase{"Directory", "", "read "}),
                         test::CaseName{});

TEST_F(NonceCacheTest, RecoveryLoadsAGoodFileAndFailsWhenTheFileCannotBeMoved) {
  ASSERT_TRUE(load().check_and_record("n", clock_->now_utc() + 60s));
  Result<NonceCache> good = NonceCache::load_or_recover(dir_.path(), clock_);
  ASSERT_TRUE(good) << good.error().report();
  EXPECT_EQ(good->seen().size(), 1u);

  dir_.write("command_nonces.json", "garbage");
  dir_.mkdir("command_nonces.json.corrupt-20300101T000000Z/occupied");  // a file cannot replace it
  Result<NonceCache> stuck = NonceCache::load_or_recover(dir_.path(), clock_);
  ASSERT_FALSE(stuck);
  EXPECT_EQ(stuck.error().what(), "move aside " + file().string());
  EXPECT_EQ(test::read_file(file()), "garbage");
}

// A journal that cannot be read fails the load; the recovery moves it aside and keeps the
// file's nonces.
TEST_F(NonceCacheTest, AnUnreadableJournalIsMovedAsideAndTheFileKept) {
  dir_.write("command_nonces.json", R"({"seen":{"a":{"expires_at":"2030-01-01T01:00:00Z"}}})");
  dir_.mkdir("command_nonces.journal/inside");
  Result<NonceCache> refused = NonceCache::load(dir_.path(), clock_);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().what(), "read " + journal().string());

  test::LogCapture logs;
  Result<NonceCache> cache = NonceCache::load_or_recover(dir_.path(), clock_);
  ASSERT_TRUE(cache) << cache.error().report();
  EXPECT_EQ(cache->seen(), (NonceCache::Map{{"a", at("2030-01-01T01:00:00Z")}}));
  std::optional<log::Record> logged = logs.find("nonce journal unusable, moved aside");
  ASSERT_TRUE(logged.has_value());
  EXPECT_EQ(test::field(*logged, "moved_to"), journal().string() + ".corrupt-20300101T000000Z");
  EXPECT_TRUE(std::filesystem::exists(journal().string() + ".corrupt-20300101T000000Z/inside"));
  ASSERT_TRUE(cache->check_and_record("b", at("2030-01-01T02:00:00Z")));
  EXPECT_EQ(load().seen().size(), 2u);
}

// The inode of the cache file: every write replaces it by a rename.
ino_t inode_of(const std::filesystem::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_ino;
}

TEST_F(NonceCacheTest, RepeatsAreRefusedAndWriteNothing) {
  NonceCache cache = load();
  const UtcTime later = clock_->now_utc() + 60s;
  ASSERT_TRUE(cache.check_and_record("known", later));
  std::vector<bool> fresh;
  for (const char* nonce : {"a", "known", "b", "a"}) fresh.push_back(cache.check_and_record(nonce, later));
  EXPECT_EQ(fresh, (std::vector<bool>{true, false, true, false}));
  EXPECT_EQ(cache.seen().size(), 3u);

  // Nothing new: neither file is written.
  const std::string journal_before = test::read_file(journal());
  const ino_t journal_inode = inode_of(journal());
  EXPECT_FALSE(cache.check_and_record("a", later));
  EXPECT_FALSE(cache.check_and_record("b", later));
  EXPECT_EQ(test::read_file(journal()), journal_before);
  EXPECT_EQ(inode_of(journal()), journal_inode);
  EXPECT_FALSE(std::filesystem::exists(file()));
  EXPECT_EQ(load().seen(), cache.seen());
}

// Nonces of every kind of text, through journals folded into the file several times while
// the cache runs, and once more at the next start-up.
TEST_F(NonceCacheTest, ManyNoncesRoundTripThroughTheJournalAndTheFile) {
  NonceCache cache = load(16);
  for (int i = 0; i < 150; ++i) {
    // Quotes, escapes and non-ASCII included.
    ASSERT_TRUE(cache.check_and_record(
        "nonce-" + std::to_string(i) + (i % 3 == 0 ? "\"\\\n\u00e9" : ""),
        clock_->now_utc() + std::chrono::seconds(60 + i) + std::chrono::milliseconds(i % 7)));
  }
  // The journal is folded in once it has 16 lines and as many as the file has nonces: with
  // the 17th, 35th, 71st and 143rd nonce.
  const std::string lines = test::read_file(journal());
  EXPECT_EQ(std::count(lines.begin(), lines.end(), '\n'), 150 - 143);
  EXPECT_EQ(parse_nonce_cache(test::read_file(file()))->size(), 143u);
  NonceCache reloaded = load();
  EXPECT_EQ(reloaded.seen(), cache.seen());
  EXPECT_TRUE(test::read_file(file()) == nonce_cache_json(reloaded.seen()));  // the map's own text
  EXPECT_FALSE(std::filesystem::exists(journal()));
}

// What a crash can leave: the journal and the file are read as they stand, nothing that was
// recorded is lost, and whatever is left over loads.
struct JournalCase {
  const char* name;
  std::string file;                                           // the cache file ("" for none)
  std::string journal;                                        // the journal
  std::vector<std::pair<std::string, std::string>> expected;  // nonce, expiry
  std::size_t skipped;                                        // unreadable lines reported
};

std::string line(const std::string& nonce, const std::string& expiry) {
  return R"({"nonce":")" + nonce + R"(","expires_at":")" + expiry + "\"}\n";
}

class NonceJournalTest : public NonceCacheTest, public ::testing::WithParamInterface<JournalCase> {};

TEST_P(NonceJournalTest, LoadsEveryRecordedNonceAndFoldsItIn) {
  const JournalCase& c = GetParam();
  if (!c.file.empty()) dir_.write("command_nonces.json", c.file);
  dir_.write("command_nonces.journal", c.journal);
  test::LogCapture logs;
  NonceCache cache = load();
  NonceCache::Map expected;
  for (const auto& [nonce, expiry] : c.expected) expected.emplace(nonce, at(expiry));
  EXPECT_EQ(cache.seen(), expected);
  std::optional<log::Record> warned = logs.find("unreadable lines of the nonce journal skipped");
  EXPECT_EQ(warned.has_value(), c.skipped != 0);
  if (warned) {
    EXPECT_EQ(test::field(*warned, "lines"), std::to_string(c.skipped));
  }

  // Folded into the file, the journal gone; the next nonce starts a clean journal.
  EXPECT_EQ(parse_nonce_cache(test::read_file(file())), expected);
  EXPECT_FALSE(std::filesystem::exists(journal()));
  ASSERT_TRUE(cache.check_and_record("after", at("2030-01-01T05:00:00Z")));
  EXPECT_EQ(test::read_file(journal()), line("after", "2030-01-01T05:00:00Z"));
  expected.emplace("after", at("2030-01-01T05:00:00Z"));
  EXPECT_EQ(load().seen(), expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, NonceJournalTest,
    ::testing::Values(
        JournalCase{"JournalWithoutFile",
                    "",
                    line("a", "2030-01-01T01:00:00Z") + line("b", "2030-01-01T02:00:00Z"),
                    {{"a", "2030-01-01T01:00:00Z"}, {"b", "2030-01-01T02:00:00Z"}},
                    0},
        JournalCase{"FileAndJournal",
                    R"({"seen":{"a":{"expires_at":"2030-01-01T01:00:00Z"}}})",
                    line("b", "2030-01-01T02:00:00Z"),
                    {{"a", "2030-01-01T01:00:00Z"}, {"b", "2030-01-01T02:00:00Z"}},
                    0},
        // A crash while a line was written: its command never ran.
        JournalCase{"LastLineCutShort",
                    "",
                    line("a", "2030-01-01T01:00:00Z") + R"({"nonce":"b","expires_a)",
                    {{"a", "2030-01-01T01:00:00Z"}},
                    0},
        // A crash after the file was written whole, before the journal was removed; and a
        // nonce accepted again after its first expiry: the later record lasts.
        JournalCase{
            "FoldedButJournalKept",
            R"({"seen":{"a":{"expires_at":"2030-01-01T03:00:00Z"},"b":{"expires_at":"2030-01-01T02:00:00Z"}}})",
            line("a", "2030-01-01T01:00:00Z") + line("b", "2030-01-01T02:00:00Z") +
                line("b", "2030-01-01T00:30:00Z"),
            {{"a", "2030-01-01T03:00:00Z"}, {"b", "2030-01-01T02:00:00Z"}},
            0},
        // The remains of a write that failed, and a line that is not text.
        JournalCase{"UnreadableLinesSkipped",
                    "",
                    line("a", "2030-01-01T01:00:00Z") + "{\"nonce\":\"x\",\"exp\n" + "\xff\xfe\n" +
                        line("b", "2030-01-01T02:00:00Z"),
                    {{"a", "2030-01-01T01:00:00Z"}, {"b", "2030-01-01T02:00:00Z"}},
                    2},
        JournalCase{"EmptyJournal", R"({"seen":{}})", "", {}, 0}),
    test::CaseName{});

// A nonce is on disk when check_and_record answers, before its command could run: a process
// that dies right then (the cache is never destroyed) leaves it for the next start-up.
TEST_F(NonceCacheTest, AnAcceptedNonceIsOnDiskBeforeTheAnswer) {
  dir_.write("command_nonces.json", R"({"seen":{"old":{"expires_at":"2030-01-01T01:00:00Z"}}})");
  NonceCache running = load(2);
  const UtcTime expiry = at("2030-01-01T02:00:00Z");
  NonceCache::Map recorded = running.seen();
  // Through appends and a whole write of the file (with the third).
  for (const char* nonce : {"first", "second", "third"}) {
    ASSERT_TRUE(running.check_and_record(nonce, expiry));
    recorded.emplace(nonce, expiry);
    EXPECT_EQ(on_disk(), recorded) << nonce;
  }
}

// The file cannot be written whole at start-up: the journal stays, a line cut short at its
// end is cut off before the next one goes in, and nothing is lost.
TEST_F(NonceCacheTest, AJournalThatCannotBeFoldedIsKeptAndAppendedToCleanly) {
  dir_.write("command_nonces.journal", line("a", "2030-01-01T01:00:00Z") + R"({"nonce":"cut)");
  dir_.mkdir("command_nonces.tmp/in-the-way");  // the whole write's temporary file cannot be made
  test::LogCapture logs;
  NonceCache cache = load();
  EXPECT_TRUE(logs.find("failed to fold nonce journal into the cache file").has_value());
  ASSERT_TRUE(cache.check_and_record("b", at("2030-01-01T02:00:00Z")));
  EXPECT_EQ(test::read_file(journal()),
            line("a", "2030-01-01T01:00:00Z") + line("b", "2030-01-01T02:00:00Z"));

  std::filesystem::remove_all(dir_.path() / "command_nonces.tmp");
  EXPECT_EQ(load().seen(),
            (NonceCache::Map{{"a", at("2030-01-01T01:00:00Z")}, {"b", at("2030-01-01T02:00:00Z")}}));
}

// A journal found shorter than what was written to it when it is opened again (here, after
// a fold at start-up that failed): the lines still there stay on disk until the whole cache
// is written, a nonce among them stays a replay across a restart, and the failed whole write
// is tried again with the next nonce until it works.
struct ShortJournalCase {
  const char* name;
  std::size_t fold_lines;  // 2: the first nonce is due to fold the journal in
  std::size_t cut;         // bytes of the second line left
};

const ShortJournalCase kShortJournalCases[] = {
    {"cut_within_a_line", kNonceJournalFoldLines, 10},
    {"cut_within_a_line_when_a_fold_is_due", 2, 10},
    {"cut_at_a_line_end", kNonceJournalFoldLines, 0},
    {"cut_at_a_line_end_when_a_fold_is_due", 2, 0},
};

class ShortJournalTest : public NonceCacheTest, public ::testing::WithParamInterface<ShortJournalCase> {
 protected:
  // A restart now, on a copy of the files (the running cache's own stay as they are).
  bool replay_refused_after_restart(const std::string& nonce) const {
    TempDir copy;
    for (const auto& path : {file(), journal()}) {
      if (std::filesystem::exists(path)) std::filesystem::copy_file(path, copy.path() / path.filename());
    }
    Result<NonceCache> restarted = NonceCache::load(copy.path(), clock_);
    EXPECT_TRUE(restarted) << restarted.error().report();
    return restarted && !restarted->check_and_record(nonce, at("2030-01-01T09:00:00Z"));
  }
};

TEST_P(ShortJournalTest, KeepsTheLinesStillThereAndWritesEverythingWhole) {
  const ShortJournalCase& c = GetParam();
  const std::string first = line("a", "2030-01-01T01:00:00Z");
  dir_.write("command_nonces.journal", first + line("b", "2030-01-01T02:00:00Z"));
  dir_.mkdir("command_nonces.tmp/in-the-way");  // the whole write's temporary file cannot be made
  NonceCache cache = load(c.fold_lines);
  std::filesystem::resize_file(journal(), first.size() + c.cut);
  const std::string left = test::read_file(journal());

  test::LogCapture logs;
  ASSERT_TRUE(cache.check_and_record("c", at("2030-01-01T03:00:00Z")));
  EXPECT_TRUE(logs.find("failed to persist nonce cache").has_value()) << "the lost line is on no disk";
  const std::string journal_text = test::read_file(journal());
  EXPECT_TRUE(journal_text.starts_with(left)) << journal_text;
  EXPECT_TRUE(journal_text.ends_with(line("c", "2030-01-01T03:00:00Z"))) << journal_text;
  EXPECT_TRUE(replay_refused_after_restart("a"));
  EXPECT_TRUE(replay_refused_after_restart("c"));
  EXPECT_FALSE(std::filesystem::exists(file()));

  // Still marked: once the whole write can be made, the next nonce makes it, with the
  // nonce whose line was lost.
  std::filesystem::remove_all(dir_.path() / "command_nonces.tmp");
  ASSERT_TRUE(cache.check_and_record("d", at("2030-01-01T04:00:00Z")));
  EXPECT_EQ(parse_nonce_cache(text_of(file())), (NonceCache::Map{{"a", at("2030-01-01T01:00:00Z")},
                                                                 {"b", at("2030-01-01T02:00:00Z")},
                                                                 {"c", at("2030-01-01T03:00:00Z")},
                                                                 {"d", at("2030-01-01T04:00:00Z")}}));
  EXPECT_FALSE(std::filesystem::exists(journal()));
  EXPECT_TRUE(replay_refused_after_restart("b"));
}
INSTANTIATE_TEST_SUITE_P(Cases, ShortJournalTest, ::testing::ValuesIn(kShortJournalCases), test::CaseName{});

// A nonce that could not be appended is written with the whole cache at the next one.
TEST_F(NonceCacheTest, AFailedAppendIsMadeGoodByTheNextNonce) {
  NonceCache cache = load();
  dir_.mkdir("command_nonces.journal");  // the journal cannot be opened
  test::LogCapture logs;
  ASSERT_TRUE(cache.check_and_record("a", at("2030-01-01T01:00:00Z")));
  std::optional<log::Record> warn = logs.find("failed to persist nonce cache");
  ASSERT_TRUE(warn.has_value());
  EXPECT_EQ(test::field(*warn, "error").value_or("").rfind("open " + journal().string(), 0), 0u)
      << test::field(*warn, "error").value_or("");
  EXPECT_FALSE(std::filesystem::exists(file()));

  ASSERT_TRUE(cache.check_and_record("b", at("2030-01-01T02:00:00Z")));
  EXPECT_EQ(parse_nonce_cache(test::read_file(file())),
            (NonceCache::Map{{"a", at("2030-01-01T01:00:00Z")}, {"b", at("2030-01-01T02:00:00Z")}}));
}

TEST(NonceCacheInMemory, NeverWritesAnything) {
  TempDir dir;
  const std::filesystem::path cwd = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());
  NonceCache cache = NonceCache::in_memory();
  EXPECT_TRUE(cache.check_and_record("n", UtcTime::max()));
  EXPECT_FALSE(cache.check_and_record("n", UtcTime::max()));
  std::filesystem::current_path(cwd);
  EXPECT_FALSE(cache.path().has_value());
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

TEST(NonceCachePersist, FailureIsLoggedAndNonceStillAccepted) {
  TempDir dir;
  dir.write("blocker", "a file where a directory should be");
  Result<NonceCache> loaded = NonceCache::load(dir.path() / "blocker" / "data");
  ASSERT_TRUE(loaded) << loaded.error().report();
  test::LogCapture logs;
  EXPECT_TRUE(loaded->check_and_record("n", UtcTime::max()));
  std::optional<log::Record> warn = logs.find("failed to persist nonce cache");
  ASSERT_TRUE(warn.has_value());
  EXPECT_EQ(warn->level, log::Level::Warn);
  EXPECT_EQ(warn->target, "common::security::nonce_cache");
  std::optional<std::string> error = test::field(*warn, "error");
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(error->rfind("create " + (dir.path() / "blocker" / "data").string(), 0), 0u) << *error;
  // Still remembered in memory.
  EXPECT_FALSE(loaded->check_and_record("n", UtcTime::max()));
}

}  // namespace
}  // namespace quorvi::security
