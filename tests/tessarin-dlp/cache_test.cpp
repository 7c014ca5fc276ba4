// The remote policy cache, the blocked-domain merge and the reload task.
#include "tessarin-dlp/cache.h"

#include <gtest/gtest.h>

#include <boost/asio/detached.hpp>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/case_name.h"
#include "tests/support/fake_process_runner.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"

namespace quorvi::dlp {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::PrintTo;
using test::read_file;
using test::TempDir;

// The expected result is nullopt when parse must reject the text.
struct CacheCase {
  std::string name;
  std::string text;
  std::optional<DlpPolicyCache> cache;
};

// Both an object and a three-element array [version, domains, fetched_at] parse; an unknown key is
// accepted whatever its value, but the 1e400 number rejects the whole text, as do a missing
// fetched_at, a non-string version or domain, a null list, a repeated key, trailing text and
// arrays of the wrong length.
const CacheCase kCacheCases[] = {
    {"full", R"({"version":"7","blocked_domains":["a.com","B.org"],"fetched_at":"2026-01-01T00:00:00Z"})",
     DlpPolicyCache{"7", {"a.com", "B.org"}, "2026-01-01T00:00:00Z"}},
    {"without_blocked_domains", R"({"fetched_at":"x","version":"v2"})", DlpPolicyCache{"v2", {}, "x"}},
    {"other_keys_ignored", R"({"version":"1","fetched_at":"f","extra":{"a":[null]},"n":1e400})",
     std::nullopt},
    {"unknown_key_with_any_value", R"({"version":"1","fetched_at":"f","extra":{"a":[null,true]}})",
     DlpPolicyCache{"1", {}, "f"}},
    {"array_form", R"(["3",["x.io"],"f"])", DlpPolicyCache{"3", {"x.io"}, "f"}},
    {"empty_version", R"({"version":"","fetched_at":"f"})", DlpPolicyCache{"", {}, "f"}},
    {"without_fetched_at", R"({"version":"1"})", std::nullopt},
    {"numeric_version", R"({"version":1,"fetched_at":"f"})", std::nullopt},
    {"null_blocked_domains", R"({"version":"1","blocked_domains":null,"fetched_at":"f"})", std::nullopt},
    {"non_string_domain", R"({"version":"1","blocked_domains":["a",2],"fetched_at":"f"})", std::nullopt},
    {"repeated_key", R"({"version":"1","version":"2","fetched_at":"f"})", std::nullopt},
    {"trailing_text", R"({"version":"1","fetched_at":"f"} x)", std::nullopt},
    {"array_of_two", R"(["1",[]])", std::nullopt},
    {"array_of_four", R"(["1",[],"f",1])", std::nullopt},
    {"not_json", "version=1", std::nullopt},
};

class CacheParse : public ::testing::TestWithParam<CacheCase> {};

// Comparing the optionals checks both rejection and every field of an accepted record.
TEST_P(CacheParse, ReadsOnlyValidRecords) {
  EXPECT_EQ(DlpPolicyCache::parse(GetParam().text), GetParam().cache);
}

INSTANTIATE_TEST_SUITE_P(Cases, CacheParse, ::testing::ValuesIn(kCacheCases), test::CaseName{});

// load reads dlp_policy_remote.json in the given folder: no file, a string holding the invalid
// UTF-8 byte 0xff, and a directory of that name all give no cache; only the valid file loads.
TEST(CacheLoad, MissingUnreadableOrNotUtf8GivesNoCache) {
  TempDir dir;
  EXPECT_FALSE(DlpPolicyCache::load(dir.path()));
  dir.write("dlp_policy_remote.json", "{\"version\":\"\xff\",\"fetched_at\":\"f\"}");
  EXPECT_FALSE(DlpPolicyCache::load(dir.path()));
  fs::remove(dir.path() / "dlp_policy_remote.json");
  dir.mkdir("dlp_policy_remote.json");
  EXPECT_FALSE(DlpPolicyCache::load(dir.path()));
  fs::remove(dir.path() / "dlp_policy_remote.json");
  dir.write("dlp_policy_remote.json", R"({"version":"9","fetched_at":"f"})");
  EXPECT_EQ(DlpPolicyCache::load(dir.path()), (DlpPolicyCache{"9", {}, "f"}));
}

struct MergeCase {
  std::string name;
  std::vector<std::string> configured;
  std::vector<std::string> remote;
  std::vector<std::string> merged;
};

// Traced first case: b.com and a.com keep their order, A.COM lowers to a.com and is dropped as a
// repeat, c.com is appended. Whitespace such as U+2003 and U+00A0 is trimmed, emptied entries
// vanish, and É is left as is.
const MergeCase kMergeCases[] = {
    {"configured_first_then_remote", {"b.com", "a.com"}, {"A.COM", "c.com"}, {"b.com", "a.com", "c.com"}},
    {"first_occurrence_keeps_its_place", {" \tMega.NZ\u2003", "x.io", "mega.nz"}, {}, {"mega.nz", "x.io"}},
    {"empty_entries_dropped", {"", "\u00a0 "}, {" "}, {}},
    {"only_ascii_letters_lowered", {"\u00c9T\u00c9.FR"}, {}, {"\u00c9t\u00c9.fr"}},
};

class MergeDomains : public ::testing::TestWithParam<MergeCase> {};

TEST_P(MergeDomains, NormalisesAndKeepsTheFirstOccurrence) {
  EXPECT_EQ(merge_blocked_domains(GetParam().configured, GetParam().remote), GetParam().merged);
}

INSTANTIATE_TEST_SUITE_P(Cases, MergeDomains, ::testing::ValuesIn(kMergeCases), test::CaseName{});

// --- The reload task --------------------------------------------------------------------

class ReloadTask : public ::testing::Test {
 protected:
  // The layout is rooted in the temp folder, whose etc/hosts starts as a single localhost line the
  // test compares against to show nothing was rewritten.
  ReloadTask() : layout_(SystemLayout::rooted(dir_.path(), dir_.path() / "opt/tessarin-dlp")) {
    dir_.write("etc/hosts", "127.0.0.1 localhost\n");
    fs::create_directories(layout_.state_dir);
    NetworkDlpConfig settings;
    settings.enabled = true;
    settings.ipv6_block = false;
    settings.disable_browser_doh = false;
    blocker_ = std::make_shared<NetworkBlocker>(layout_, runner_, settings);
  }

  // Runs the task detached on a strand until runtime_.shutdown(); `initial` is the version treated
  // as already applied and conf.com the one configured domain.
  void start(std::string initial) {
    asio::co_spawn(runtime_.make_strand(),
                   policy_reload_task(std::move(initial), data_dir_, {"conf.com"}, blocker_,
                                      runtime_.blocking_pool(), 50ms),
                   asio::detached);
  }

  // Polls every 20 ms up to 200 times, about 4 s, then checks once more so a condition met during
  // the last sleep still counts.
  bool wait_for(const std::function<bool()>& done) {
    for (int i = 0; i < 200 && !done(); ++i) std::this_thread::sleep_for(20ms);
    return done();
  }

  std::string hosts() const { return read_file(layout_.hosts_file); }

  // dir_ is declared first so layout_ and data_dir_ can use its path; members are destroyed in
  // reverse, so runtime_ goes first and dir_ last.
  TempDir dir_;
  SystemLayout layout_;
  fs::path data_dir_ = dir_.mkdir("data");
  std::shared_ptr<test::FakeProcessRunner> runner_ = std::make_shared<test::FakeProcessRunner>();
  std::shared_ptr<NetworkBlocker> blocker_;
  test::LogCapture logs_;
  Runtime runtime_{1};
};

TEST_F(ReloadTask, ANewVersionReappliesTheBlockOnceAndAnEqualOneDoesNothing) {
  dir_.write("data/dlp_policy_remote.json",
             R"({"version":"1","blocked_domains":["old.com"],"fetched_at":"f"})");
  start("1");
  // Two ticks ensure at least one pass compared version 1 with the initial one.
  ASSERT_TRUE(wait_for([&] { return logs_.count("DLP reload tick") >= 2; }));
  EXPECT_EQ(hosts(), "127.0.0.1 localhost\n");  // the version the start-up read: nothing to do
  auto started = logs_.find("DLP reload task started");
  ASSERT_TRUE(started);
  EXPECT_EQ(test::field(*started, "initial"), "1");

  dir_.write("data/dlp_policy_remote.json",
             R"({"version":"2","blocked_domains":["New.com "],"fetched_at":"f"})");
  // 'New.com ' reaches the hosts file trimmed and lowered.
  ASSERT_TRUE(wait_for([&] { return hosts().find("new.com") != std::string::npos; })) << hosts();
  EXPECT_NE(hosts().find("127.0.0.1 www.conf.com\n"), std::string::npos);
  auto changed = logs_.find("DLP policy version changed \u2014 re-applying network block");
  ASSERT_TRUE(changed);
  EXPECT_EQ(test::field(*changed, "old"), "1");
  EXPECT_EQ(test::field(*changed, "new"), "2");
  // domains counts the one remote entry; merged_count adds conf.com, giving 2.
  EXPECT_EQ(test::field(*changed, "domains"), "1");
  auto merged = logs_.find("merged config+remote, about to rewrite hosts");
  ASSERT_TRUE(merged);
  EXPECT_EQ(test::field(*merged, "merged_count"), "2");

  // A deleted file changes nothing; the domains stay blocked.
  fs::remove(data_dir_ / "dlp_policy_remote.json");
  // Counting first makes the wait need a skip logged after the removal.
  const std::size_t skipped = logs_.count("DLP reload: policy file not readable, skipping tick");
  ASSERT_TRUE(
      wait_for([&] { return logs_.count("DLP reload: policy file not readable, skipping tick") > skipped; }));
  EXPECT_NE(hosts().find("new.com"), std::string::npos);
  // Still one rewrite: the missing file triggered none.
  EXPECT_EQ(logs_.count("merged config+remote, about to rewrite hosts"), 1u);
  // Stops the task while the fixture's members it uses still exist.
  runtime_.shutdown();
}

}  // namespace
}  // namespace quorvi::dlp
