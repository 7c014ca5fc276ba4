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
  NonceCache load() {
    Result<NonceCache> cache = NonceCache::load(dir_.path(), clock_);
    EXPECT_TRUE(cache) << cache.error().report();
    return std::move(*cache);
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

TEST_F(NonceCacheTest, TwoNoncesWrittenCompactInMapOrder) {
  NonceCache cache = load();
  ASSERT_TRUE(cache.check_and_record("first", at("2030-01-01T00:01:00.5Z")));
  ASSERT_TRUE(cache.check_and_record("sec\"ond", at("2030-01-02T00:00:00.000250Z")));
  const std::string a = R"("first":{"expires_at":"2030-01-01T00:01:00.500Z"})";
  const std::string b = R"("sec\"ond":{"expires_at":"2030-01-02T00:00:00.000250Z"})";
  const std::string text = test::read_file(file());
  EXPECT_TRUE(text == "{\"seen\":{" + a + "," + b + "}}" || text == "{\"seen\":{" + b + "," + a + "}}")
      << text;
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / "command_nonces.tmp"));
}

TEST_F(NonceCacheTest, ReplayIsRefusedAndLeavesFileUntouched) {
  NonceCache cache = load();
  ASSERT_TRUE(cache.check_and_record("short-lived", clock_->now_utc() + 10s));
  ASSERT_TRUE(cache.check_and_record("long-lived", clock_->now_utc() + 100s));
  const std::string before = test::read_file(file());
  clock_->advance(10s);  // "short-lived" is purged by the next check, but nothing is written
  EXPECT_FALSE(cache.check_and_record("long-lived", clock_->now_utc() + 100s));
  EXPECT_EQ(test::read_file(file()), before);
  EXPECT_EQ(cache.seen().size(), 1u);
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

TEST_F(NonceCacheTest, ExpiredEntriesOfTheFileStayUntilTheNextCheck) {
  dir_.write("command_nonces.json", R"({"seen":{"old":{"expires_at":"2000-01-01T00:00:00Z"}}})");
  NonceCache cache = load();
  EXPECT_EQ(cache.seen().size(), 1u);
  ASSERT_TRUE(cache.check_and_record("new", clock_->now_utc() + 1s));
  EXPECT_EQ(cache.seen().size(), 1u);
  EXPECT_EQ(test::read_file(file()), R"({"seen":{"new":{"expires_at":"2030-01-01T00:00:01Z"}}})");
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

// The inode of the cache file: every write replaces it by a rename.
ino_t inode_of(const std::filesystem::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_ino;
}

TEST_F(NonceCacheTest, BatchRefusesRepeatsWithinItAndWritesOnlyWhenSomethingIsNew) {
  NonceCache cache = load();
  const UtcTime later = clock_->now_utc() + 60s;
  ASSERT_TRUE(cache.check_and_record("known", later));
  const std::vector<bool> fresh =
      cache.check_and_record_all({{"a", later}, {"known", later}, {"b", later}, {"a", later}});
  EXPECT_EQ(fresh, (std::vector<bool>{true, false, true, false}));
  NonceCache reloaded = load();
  EXPECT_EQ(reloaded.seen(), cache.seen());
  EXPECT_EQ(reloaded.seen().size(), 3u);

  // Nothing new: the file is not written.
  const ino_t written = inode_of(file());
  EXPECT_EQ(cache.check_and_record_all({{"a", later}, {"b", later}}), (std::vector<bool>{false, false}));
  EXPECT_EQ(cache.check_and_record_all({}), std::vector<bool>{});
  EXPECT_EQ(inode_of(file()), written);
}

TEST_F(NonceCacheTest, ManyNoncesRoundTripThroughTheFile) {
  NonceCache cache = load();
  std::vector<NonceCache::Claim> claims;
  for (int i = 0; i < 5000; ++i) {
    // Every kind of text a nonce may hold, quotes, escapes and non-ASCII included.
    claims.emplace_back("nonce-" + std::to_string(i) + (i % 3 == 0 ? "\"\\\n\u00e9" : ""),
                        clock_->now_utc() + std::chrono::seconds(60 + i) + std::chrono::milliseconds(i % 7));
  }
  const std::vector<bool> fresh = cache.check_and_record_all(claims);
  EXPECT_EQ(std::count(fresh.begin(), fresh.end(), true), 5000);
  NonceCache reloaded = load();
  EXPECT_EQ(reloaded.seen(), cache.seen());
  EXPECT_TRUE(test::read_file(file()) == nonce_cache_json(cache.seen()));  // the map's own text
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
