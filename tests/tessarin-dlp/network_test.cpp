// The hosts block and the DNS-over-HTTPS block, on a layout rooted in a temporary folder with
// a scripted process runner.
#include "tessarin-dlp/network.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/files.h"
#include "common/text.h"
#include "tests/support/case_name.h"
#include "tests/support/fake_process_runner.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"

namespace quorvi::dlp {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::FakeProcessRunner;
using test::LogCapture;
using test::PrintTo;
using test::read_file;
using test::TempDir;

// --- The block's lines ------------------------------------------------------------------

struct BlockCase {
  std::string name;
  std::vector<std::string> domains;
  bool ipv6;
  std::vector<std::string> body;
  std::size_t names;
  std::vector<std::string> rejected;
};

const BlockCase kBlockCases[] = {
    {"one_name_with_ipv6",
     {"example.com"},
     true,
     {"127.0.0.1 example.com", "::1       example.com", "127.0.0.1 www.example.com",
      "::1       www.example.com"},
     1,
     {}},
    {"without_ipv6", {"example.com"}, false, {"127.0.0.1 example.com", "127.0.0.1 www.example.com"}, 1, {}},
    {"single_label_gets_only_its_www_name",
     {"intranet"},
     true,
     {"127.0.0.1 www.intranet", "::1       www.intranet"},
     1,
     {}},
    {"www_name_gets_www_www", {"www.a.io"}, false, {"127.0.0.1 www.a.io", "127.0.0.1 www.www.a.io"}, 1, {}},
    {"trimmed_lowered_and_counted_once",
     {"  Mega.NZ\t", "mega.nz", "\u00a0mega.nz\u2003"},
     false,
     {"127.0.0.1 mega.nz", "127.0.0.1 www.mega.nz"},
     1,
     {}},
    {"empty_entries_skipped", {"", "   "}, true, {}, 0, {}},
    {"invalid_names_skipped",
     {"a b.com", "evil.com #x", "new\nline.com", "bad_char.com", "-lead.com", "x..y", "ok.com",
      "\u00e9t\u00e9.fr", std::string(64, 'a') + ".com", std::string(250, 'a') + ".com"},
     false,
     {"127.0.0.1 ok.com", "127.0.0.1 www.ok.com"},
     1,
     {"a b.com", "evil.com #x", "new\nline.com", "bad_char.com", "-lead.com", "x..y", "\u00e9t\u00e9.fr",
      std::string(64, 'a') + ".com", std::string(250, 'a') + ".com"}},
};

class HostsBlockLines : public ::testing::TestWithParam<BlockCase> {};

TEST_P(HostsBlockLines, FollowTheListInOrder) {
  const BlockCase& c = GetParam();
  HostsBlock block = build_hosts_block(c.domains, c.ipv6);
  EXPECT_EQ(block.body, c.body);
  EXPECT_EQ(block.names, c.names);
  EXPECT_EQ(block.rejected, c.rejected);
}

INSTANTIATE_TEST_SUITE_P(Cases, HostsBlockLines, ::testing::ValuesIn(kBlockCases), test::CaseName{});

// --- The hosts file ---------------------------------------------------------------------

class NetworkTest : public ::testing::Test {
 protected:
  NetworkTest() : layout_(SystemLayout::rooted(dir_.path(), dir_.path() / "opt/tessarin-dlp")) {
    fs::create_directories(layout_.hosts_file.parent_path());
    fs::create_directories(layout_.state_dir);
  }

  NetworkHost host() { return NetworkHost{layout_, runner_}; }
  void write_hosts(const std::string& text) { dir_.write("etc/hosts", text); }
  std::string hosts() const { return read_file(layout_.hosts_file); }

  TempDir dir_;
  SystemLayout layout_;
  FakeProcessRunner runner_;
  LogCapture logs_;
};

const std::string kBlockOne =
    "# BEGIN Quorvi DLP\n127.0.0.1 a.com\n::1       a.com\n127.0.0.1 www.a.com\n::1       www.a.com\n# END "
    "Quorvi "
    "DLP\n";

NetworkDlpConfig settings(bool enabled, bool doh);

struct HostsCase {
  std::string name;
  std::string before;
  std::string after;                         // with the block of "a.com"
  std::optional<std::string> after_removal;  // the original bytes when unset
};

const HostsCase kHostsCases[] = {
    {"user_lines_and_trailing_blank_lines_kept_byte_for_byte", "127.0.0.1\tlocalhost  \n# mine\n\n\n",
     "127.0.0.1\tlocalhost  \n# mine\n\n\n\n" + kBlockOne, std::nullopt},
    {"block_replaced", "::1 localhost\n\n# BEGIN Quorvi DLP\n127.0.0.1 old.com\n# END Quorvi DLP\n# after\n",
     "::1 localhost\n# after\n\n" + kBlockOne, "::1 localhost\n# after\n"},
    {"markers_with_blanks_recognised",
     "x\n\n  # BEGIN Quorvi DLP\t\n127.0.0.1 old.com\n\t# END Quorvi DLP \n", "x\n\n" + kBlockOne, "x\n"},
    {"markers_in_other_case_are_user_lines", "# begin quorvi dlp\n", "# begin quorvi dlp\n\n" + kBlockOne,
     std::nullopt},
    {"crlf_lines_kept", "127.0.0.1 localhost\r\n# c\r\n", "127.0.0.1 localhost\r\n# c\r\n\n" + kBlockOne,
     std::nullopt},
    {"no_final_line_feed", "127.0.0.1 localhost", "127.0.0.1 localhost\n\r\n" + kBlockOne, std::nullopt},
    {"last_line_ends_in_a_lone_carriage_return", "127.0.0.1 localhost\r\n\r",
     "127.0.0.1 localhost\r\n\r\n\r\n" + kBlockOne, std::nullopt},
    {"only_a_line_without_line_feed", "x", "x\n\r\n" + kBlockOne, std::nullopt},
    {"last_line_without_line_feed_after_an_empty_crlf_line", "a\n\r\nb", "a\n\r\nb\n\r\n" + kBlockOne,
     std::nullopt},
    {"ends_in_an_empty_crlf_line", "a\r\n\r\n", "a\r\n\r\n\n" + kBlockOne, std::nullopt},
    {"block_of_an_earlier_version_right_after_a_last_line",
     "127.0.0.1 localhost\n# BEGIN Quorvi DLP\n127.0.0.1 old.com\n# END Quorvi DLP\n",
     "127.0.0.1 localhost\n\r\n" + kBlockOne, "127.0.0.1 localhost"},
    {"block_after_a_last_line_without_line_feed_then_user_lines",
     "x\n\r\n# BEGIN Quorvi DLP\n127.0.0.1 old.com\n# END Quorvi DLP\n# later\n",
     "x\n# later\n\n" + kBlockOne, "x\n# later\n"},
    {"only_an_old_block", "# BEGIN Quorvi DLP\n127.0.0.1 old.com\n# END Quorvi DLP\n", kBlockOne, ""},
    {"empty_file", "", kBlockOne, std::nullopt},
};

class HostsApply : public NetworkTest, public ::testing::WithParamInterface<HostsCase> {};

TEST_P(HostsApply, WritesTheBlockAndKeepsUserLines) {
  const HostsCase& c = GetParam();
  write_hosts(c.before);
  Result<std::size_t> applied = apply_hosts_block(host(), {"a.com"}, true);
  ASSERT_TRUE(applied) << applied.error().report();
  EXPECT_EQ(*applied, 1u);
  EXPECT_EQ(hosts(), c.after);
  EXPECT_TRUE(logs_.contains(log::Level::Info, "hosts: applied 1 blocked domains"));
  // The backup holds the file as the first apply found it.
  EXPECT_EQ(read_file(hosts_backup_path(layout_)), c.before);
  // Applying the same list again writes nothing.
  struct stat first {};
  ASSERT_EQ(::stat(layout_.hosts_file.c_str(), &first), 0);
  ASSERT_TRUE(apply_hosts_block(host(), {"a.com"}, true));
  struct stat again {};
  ASSERT_EQ(::stat(layout_.hosts_file.c_str(), &again), 0);
  EXPECT_EQ(first.st_ino, again.st_ino);

  ASSERT_TRUE(remove_hosts_block(host()));
  EXPECT_EQ(hosts(), c.after_removal.value_or(c.before));
}

TEST_P(HostsApply, PutsOneEmptyLineBetweenTheLastLineAndTheBlock) {
  const HostsCase& c = GetParam();
  // Read as lines (a CR right before a LF dropped, a last piece without LF a line too).
  const hosts_file::Lines kept = hosts_file::parse(c.after_removal.value_or(c.before));
  if (!kept.empty() && text::trim(kept.back()).empty()) GTEST_SKIP() << "the user's own blank lines stay";
  const hosts_file::Lines lines = hosts_file::parse(c.after);
  const auto begin = std::find(lines.begin(), lines.end(), "# BEGIN Quorvi DLP");
  ASSERT_NE(begin, lines.end());
  const auto before_block = static_cast<std::size_t>(begin - lines.begin());
  if (kept.empty()) {
    EXPECT_EQ(before_block, 0u);
    return;
  }
  ASSERT_EQ(before_block, kept.size() + 1);
  EXPECT_EQ(lines[kept.size()], "");
  EXPECT_EQ(lines[kept.size() - 1], kept.back());
}

INSTANTIATE_TEST_SUITE_P(Cases, HostsApply, ::testing::ValuesIn(kHostsCases), test::CaseName{});

TEST_F(NetworkTest, AMissingHostsFileIsAReadErrorAndNothingIsApplied) {
  EXPECT_FALSE(apply_network_block(host(), {"a.com"}, settings(true, true)));
  EXPECT_FALSE(fs::exists(layout_.hosts_file));
  EXPECT_FALSE(fs::exists(hosts_backup_path(layout_)));
  EXPECT_TRUE(runner_.calls().empty());
  auto records = logs_.records();
  ASSERT_FALSE(records.empty());
  EXPECT_EQ(records.back().level, log::Level::Error);
  EXPECT_TRUE(records.back().message.starts_with("hosts apply failed: read " + layout_.hosts_file.string() +
                                                 "\n\nCaused by:\n    No such file or directory"))
      << records.back().message;
  // A removal leaves it missing too.
  ASSERT_TRUE(remove_hosts_block(host()));
  EXPECT_FALSE(fs::exists(layout_.hosts_file));
}

// The state folder the lock needs is made as the heartbeat makes it: 0777 less the umask.
TEST_F(NetworkTest, AMissingStateFolderIsMadeForTheLock) {
  fs::remove_all(layout_.state_dir);
  write_hosts("127.0.0.1 localhost\n");
  const mode_t umask = ::umask(022);
  Result<std::size_t> applied = apply_hosts_block(host(), {"a.com"}, false);
  ::umask(umask);
  ASSERT_TRUE(applied) << applied.error().chain();
  struct stat st {};
  ASSERT_EQ(::stat(layout_.state_dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  EXPECT_NE(hosts().find("# BEGIN Quorvi DLP"), std::string::npos);
}

TEST_F(NetworkTest, AMissingPfConfIsNeverMadeByARemoval) {
  remove_doh_block(host());
  EXPECT_FALSE(fs::exists(layout_.pf_conf));
  // An apply makes one holding the hook alone; its removal leaves no byte of it.
  ASSERT_TRUE(apply_doh_block(host()));
  EXPECT_EQ(read_file(layout_.pf_conf), add_pf_conf_hook("", doh_anchor_path(layout_)));
  remove_doh_block(host());
  EXPECT_EQ(read_file(layout_.pf_conf), "");
}

TEST_F(NetworkTest, ABeginMarkerWithoutItsEndLeavesTheFileAsItIs) {
  const std::string before = "127.0.0.1 localhost\n# BEGIN Quorvi DLP\n10.0.0.1 mine\n";
  write_hosts(before);
  Result<std::size_t> applied = apply_hosts_block(host(), {"a.com"}, true);
  ASSERT_FALSE(applied);
  EXPECT_EQ(applied.error().chain(),
            "edit hosts file " + layout_.hosts_file.string() +
                ": marker \"# BEGIN Quorvi DLP\" on line 2 has no \"# END Quorvi DLP\" "
                "after it");
  EXPECT_FALSE(remove_hosts_block(host()));
  EXPECT_EQ(hosts(), before);
}

TEST_F(NetworkTest, TurnsWithTheBlocklistLeaveNoBlankLinesBehind) {
  const std::string user = "127.0.0.1 localhost\n# mine\n";
  write_hosts(user);
  for (int turn = 0; turn < 3; ++turn) {
    ASSERT_TRUE(apply_hosts_block(host(), {"a.com"}, true));
    ASSERT_TRUE(blocklist::apply_hosts_sinkhole(host(), {"blk" + std::to_string(turn) + ".com"}));
  }
  EXPECT_EQ(hosts(), user + "\n" + kBlockOne +
                         "0.0.0.0\tblk2.com\t# quorvi_blocklist\n::\tblk2.com\t# quorvi_blocklist\n");
  ASSERT_TRUE(remove_hosts_block(host()));
  EXPECT_EQ(hosts(), user + "0.0.0.0\tblk2.com\t# quorvi_blocklist\n::\tblk2.com\t# quorvi_blocklist\n");
}

TEST_F(NetworkTest, ABackupThatIsThereIsNeverReplaced) {
  write_hosts("first\n");
  ASSERT_TRUE(apply_hosts_block(host(), {"a.com"}, false));
  write_hosts("second\n");
  ASSERT_TRUE(apply_hosts_block(host(), {"b.com"}, false));
  EXPECT_EQ(read_file(hosts_backup_path(layout_)), "first\n");
}

TEST_F(NetworkTest, RemovalWithoutABlockWritesAndLogsNothing) {
  write_hosts("127.0.0.1 localhost\n");
  struct stat before {};
  ASSERT_EQ(::stat(layout_.hosts_file.c_str(), &before), 0);
  ASSERT_TRUE(remove_hosts_block(host()));
  struct stat after {};
  ASSERT_EQ(::stat(layout_.hosts_file.c_str(), &after), 0);
  EXPECT_EQ(before.st_ino, after.st_ino);
  EXPECT_EQ(logs_.count("hosts: Quorvi block removed"), 0u);
}

TEST_F(NetworkTest, InvalidNamesAreSkippedWithAWarningNamingThem) {
  write_hosts("");
  ASSERT_TRUE(apply_hosts_block(host(), {"ok.com", "bad name.com"}, false));
  auto warned = logs_.find("hosts: skipping a blocked domain that is no valid host name");
  ASSERT_TRUE(warned.has_value());
  EXPECT_EQ(warned->level, log::Level::Warn);
  EXPECT_EQ(test::field(*warned, "domain"), "bad name.com");
  EXPECT_EQ(hosts().find("bad"), std::string::npos);
}

// --- The network steps ------------------------------------------------------------------

NetworkDlpConfig settings(bool enabled, bool doh) {
  NetworkDlpConfig s;
  s.enabled = enabled;
  s.ipv6_block = true;
  s.disable_browser_doh = doh;
  return s;
}

struct UnreadableHostsCase {
  std::string name;
  bool directory;     // the hosts path is a directory
  std::string bytes;  // otherwise its content
};

const UnreadableHostsCase kUnreadableHostsCases[] = {
    {"not_utf8", false, "127.0.0.1 localhost\n# BEGIN Quorvi DLP\n127.0.0.1 \xff.com\n# END Quorvi DLP\n"},
    {"a_directory", true, ""},
};

class UnreadableHostsAtCleanUp : public NetworkTest,
                                 public ::testing::WithParamInterface<UnreadableHostsCase> {};

TEST_P(UnreadableHostsAtCleanUp, IsPassedOverInSilence) {
  if (GetParam().directory) {
    fs::create_directories(layout_.hosts_file);
  } else {
    write_hosts(GetParam().bytes);
  }
  remove_network_block(host(), settings(true, false));
  EXPECT_TRUE(logs_.records().empty()) << logs_.records().front().message;
  if (!GetParam().directory) {
    EXPECT_EQ(hosts(), GetParam().bytes);
  }
  // The flush still runs.
  EXPECT_EQ(runner_.command_lines(),
            (std::vector<std::string>{layout_.dscacheutil.string() + " -flushcache",
                                      layout_.killall.string() + " -HUP mDNSResponder"}));
}
INSTANTIATE_TEST_SUITE_P(Cases, UnreadableHostsAtCleanUp, ::testing::ValuesIn(kUnreadableHostsCases),
                         test::CaseName{});

TEST_F(NetworkTest, DisabledNetworkBlockingTouchesNothing) {
  write_hosts("x\n");
  EXPECT_FALSE(apply_network_block(host(), {"a.com"}, settings(false, true)));
  EXPECT_EQ(hosts(), "x\n");
  EXPECT_TRUE(runner_.calls().empty());
}

TEST_F(NetworkTest, AFailedHostsStepSkipsTheDohBlockAndTheFlush) {
  fs::create_directories(layout_.hosts_file);  // a directory cannot be read as the hosts file
  EXPECT_FALSE(apply_network_block(host(), {"a.com"}, settings(true, true)));
  EXPECT_TRUE(runner_.calls().empty());
  auto failed = logs_.records();
  ASSERT_FALSE(failed.empty());
  EXPECT_EQ(failed.back().level, log::Level::Error);
  EXPECT_TRUE(failed.back().message.starts_with("hosts apply failed: read hosts file "))
      << failed.back().message;
}

TEST_F(NetworkTest, ApplyThenRemoveRunsTheProgramsInOrder) {
  write_hosts("127.0.0.1 localhost\n");
  dir_.write("etc/pf.conf", "scrub-anchor \"com.apple/*\"\n");
  runner_.answer(layout_.pfctl, {"-s", "info"}, FakeProcessRunner::exited(0, "Status: Disabled\n"));
  ASSERT_TRUE(apply_network_block(host(), {"a.com"}, settings(true, true)));
  const std::string chrome = browser_pref_path(layout_, kChromeBundle).string();
  const std::string edge = browser_pref_path(layout_, kEdgeBundle).string();
  const std::string conf = layout_.pf_conf.string();
  const std::string defaults = layout_.defaults.string();
  const std::string pfctl = layout_.pfctl.string();
  const std::vector<std::string> applied = {
      defaults + " read " + chrome + " DnsOverHttpsMode",
      defaults + " write " + chrome + " DnsOverHttpsMode -string off",
      defaults + " read " + edge + " DnsOverHttpsMode",
      defaults + " write " + edge + " DnsOverHttpsMode -string off",
      pfctl + " -n -f " + conf,
      pfctl + " -f " + conf,
      pfctl + " -s info",
      pfctl + " -e",
      layout_.dscacheutil.string() + " -flushcache",
      layout_.killall.string() + " -HUP mDNSResponder",
  };
  EXPECT_EQ(runner_.command_lines(), applied);
  for (const ProcessSpec& call : runner_.calls()) {
    EXPECT_EQ(call.timeout, std::chrono::milliseconds(pf::kProgramTimeLimit)) << call.program;
  }
  // Nothing of the block was taken away on the way.
  EXPECT_EQ(logs_.with_message("DoH block cleaned up").size(), 0u);
  EXPECT_TRUE(logs_.contains(log::Level::Info, "DoH block applied: browser policies + 6 firewall rules"));
  EXPECT_EQ(read_file(doh_anchor_path(layout_)), doh_anchor_text());
  EXPECT_EQ(read_file(layout_.pf_conf),
            "scrub-anchor \"com.apple/*\"\n# Quorvi DoH anchor\nanchor \"quorvi-doh-block\"\n"
            "load anchor \"quorvi-doh-block\" from \"" +
                doh_anchor_path(layout_).string() + "\"\n");
  EXPECT_TRUE(fs::exists(pf::record_path(layout_, pf::Feature::kDohBlock)));

  runner_.clear_calls();
  remove_network_block(host(), settings(true, true));
  EXPECT_EQ(hosts(), "127.0.0.1 localhost\n");
  EXPECT_EQ(read_file(layout_.pf_conf), "scrub-anchor \"com.apple/*\"\n");
  EXPECT_FALSE(fs::exists(doh_anchor_path(layout_)));
  // The block turned pf on and nothing else needs it: pf goes off with it.
  EXPECT_EQ(runner_.command_lines(),
            (std::vector<std::string>{defaults + " delete " + chrome + " DnsOverHttpsMode",
                                      defaults + " delete " + edge + " DnsOverHttpsMode", applied[4],
                                      applied[5], pfctl + " -d", applied[8], applied[9]}));
  EXPECT_FALSE(fs::exists(pf::record_path(layout_, pf::Feature::kDohBlock)));
}

// What is in force, as the programs see it: the preferences "off", pf enabled.
void block_in_force(FakeProcessRunner& runner, const SystemLayout& layout) {
  runner.answer(layout.defaults, {"read"}, FakeProcessRunner::exited(0, "off\n"));
  runner.answer(layout.pfctl, {"-s", "info"}, FakeProcessRunner::exited(0, "Status: Enabled\n"));
  runner.answer(layout.pfctl, {"-s", "rules"},
                FakeProcessRunner::exited(0, "anchor \"quorvi-doh-block\" all\n"));
  runner.answer(layout.pfctl, {"-a", "quorvi-doh-block", "-s", "rules"},
                FakeProcessRunner::exited(0, "block drop out proto tcp from any to 1.1.1.1 port = 443\n"));
}

TEST_F(NetworkTest, AReapplyWithTheBlockInForceWritesAndReloadsNothing) {
  dir_.write("etc/pf.conf", "pass all\n");
  ASSERT_TRUE(apply_doh_block(host()));
  block_in_force(runner_, layout_);
  runner_.clear_calls();
  struct stat conf_before {
  }, anchor_before{};
  ASSERT_EQ(::stat(layout_.pf_conf.c_str(), &conf_before), 0);
  ASSERT_EQ(::stat(doh_anchor_path(layout_).c_str(), &anchor_before), 0);

  ASSERT_TRUE(apply_doh_block(host()));
  const std::string defaults = layout_.defaults.string();
  EXPECT_EQ(
      runner_.command_lines(),
      (std::vector<std::string>{
          defaults + " read " + browser_pref_path(layout_, kChromeBundle).string() + " DnsOverHttpsMode",
          defaults + " read " + browser_pref_path(layout_, kEdgeBundle).string() + " DnsOverHttpsMode",
          layout_.pfctl.string() + " -a quorvi-doh-block -s rules", layout_.pfctl.string() + " -s rules",
          layout_.pfctl.string() + " -s info"}));
  struct stat conf_after {
  }, anchor_after{};
  ASSERT_EQ(::stat(layout_.pf_conf.c_str(), &conf_after), 0);
  ASSERT_EQ(::stat(doh_anchor_path(layout_).c_str(), &anchor_after), 0);
  EXPECT_EQ(conf_before.st_ino, conf_after.st_ino);
  EXPECT_EQ(anchor_before.st_ino, anchor_after.st_ino);
}

// pf's view of the anchor: its rules, and the main ruleset that names it.
struct AnchorStateCase {
  std::string name;
  std::string anchor_rules;  // what "pfctl -a quorvi-doh-block -s rules" lists
  std::string main_rules;    // what "pfctl -s rules" lists
  bool reloaded;             // the apply loads pf.conf again
};

const AnchorStateCase kAnchorStateCases[] = {
    {"anchor_loaded_and_named", "block drop out proto tcp from any to 1.1.1.1 port = 443\n",
     "scrub-anchor \"com.apple/*\" all fragment reassemble\nanchor \"quorvi-doh-block\" all\n", false},
    {"anchor_flushed", "", "anchor \"quorvi-doh-block\" all\n", true},
    {"anchor_listing_blank", "\n  \n", "anchor \"quorvi-doh-block\" all\n", true},
    {"main_ruleset_flushed", "block drop out proto tcp from any to 1.1.1.1 port = 443\n", "", true},
    {"main_ruleset_names_another_anchor", "block drop out proto tcp from any to 1.1.1.1 port = 443\n",
     "anchor \"quorvi-doh-block-old\" all\n", true},
};

class DohAnchorState : public NetworkTest, public ::testing::WithParamInterface<AnchorStateCase> {};

// An apply that finds the preferences, the anchor file and the hook as wanted still loads
// pf.conf when pf lost the anchor, as after a flush behind the daemon's back.
TEST_P(DohAnchorState, AnApplyThatChangesNoFileLoadsAnAnchorThatPfLost) {
  const AnchorStateCase& c = GetParam();
  dir_.write("etc/pf.conf", "pass all\n");
  ASSERT_TRUE(apply_doh_block(host()));
  block_in_force(runner_, layout_);
  runner_.answer(layout_.pfctl, {"-s", "rules"}, FakeProcessRunner::exited(0, c.main_rules));
  runner_.answer(layout_.pfctl, {"-a", "quorvi-doh-block", "-s", "rules"},
                 FakeProcessRunner::exited(0, c.anchor_rules));
  runner_.clear_calls();
  logs_.clear();

  ASSERT_TRUE(apply_doh_block(host()));
  const std::vector<std::string> load = {"-f", layout_.pf_conf.string()};
  const auto pfctl_calls = runner_.arg_lists(layout_.pfctl);
  EXPECT_EQ(std::count(pfctl_calls.begin(), pfctl_calls.end(), load), c.reloaded ? 1 : 0);
  EXPECT_EQ(std::count(pfctl_calls.begin(), pfctl_calls.end(),
                       std::vector<std::string>{"-a", "quorvi-doh-block", "-s", "rules"}),
            1);
  EXPECT_TRUE(logs_.contains(log::Level::Info, "DoH block applied: browser policies + 6 firewall rules"));
}

INSTANTIATE_TEST_SUITE_P(Cases, DohAnchorState, ::testing::ValuesIn(kAnchorStateCases), test::CaseName{});

TEST_F(NetworkTest, AReapplyWhoseDefaultsFailsKeepsTheBlockInForce) {
  dir_.write("etc/pf.conf", "pass all\n");
  ASSERT_TRUE(apply_doh_block(host()));
  const std::string hooked = read_file(layout_.pf_conf);
  // Chrome's preference was taken away by hand; setting it again fails.
  runner_.answer(layout_.defaults, {"read"}, FakeProcessRunner::exited(1));
  runner_.answer(layout_.defaults, {"write"}, FakeProcessRunner::exited(4));
  runner_.clear_calls();
  ASSERT_FALSE(apply_doh_block(host()));
  EXPECT_EQ(read_file(layout_.pf_conf), hooked);
  EXPECT_EQ(read_file(doh_anchor_path(layout_)), doh_anchor_text());
  for (const auto& args : runner_.arg_lists(layout_.defaults)) EXPECT_NE(args[0], "delete");
  EXPECT_TRUE(runner_.arg_lists(layout_.pfctl).empty());
}

struct PfConfLineCase {
  std::string name;
  std::string line;  // a line of the user's that mentions the anchor
};

const PfConfLineCase kUserLineCases[] = {
    {"comment_naming_the_anchor", "# quorvi-doh-block: the agent adds its hook lines below"},
    {"marker_text_inside_a_comment", "# see \"# Quorvi DoH anchor\" further down"},
    {"load_line_of_another_file", "# load anchor \"quorvi-doh-block\" from \"/elsewhere\""},
};

class DohUserLines : public NetworkTest, public ::testing::WithParamInterface<PfConfLineCase> {};

TEST_P(DohUserLines, StayByteForByteThroughApplyAndRemove) {
  const std::string before = "set skip on lo0\r\n" + GetParam().line + "\npass all\n";
  dir_.write("etc/pf.conf", before);
  ASSERT_TRUE(apply_doh_block(host()));
  const std::string hooked = read_file(layout_.pf_conf);
  EXPECT_TRUE(hooked.starts_with(before)) << hooked;
  remove_doh_block(host());
  EXPECT_EQ(read_file(layout_.pf_conf), before);
}

INSTANTIATE_TEST_SUITE_P(Cases, DohUserLines, ::testing::ValuesIn(kUserLineCases), test::CaseName{});

// --- The DNS-over-HTTPS block -----------------------------------------------------------

TEST(DohAnchor, TextIsTheHeaderAndEighteenRules) {
  const std::string text = doh_anchor_text();
  const std::string header = "# Quorvi DLP DoH block \u2014 generated, do not edit\n";
  EXPECT_EQ(header.size(), 50u);
  ASSERT_TRUE(text.starts_with(header));
  const std::string rules = text.substr(header.size());
  EXPECT_TRUE(rules.starts_with(
      "block drop out proto tcp from any to 1.1.1.1 port 443  # Quorvi-Block-DoH-Cloudflare\n"
      "block drop out proto tcp from any to 1.0.0.1 port 443  # Quorvi-Block-DoH-Cloudflare\n"
      "block drop out proto tcp from any to 2606:4700:4700::1111 port 443  # Quorvi-Block-DoH-Cloudflare\n"));
  EXPECT_TRUE(rules.ends_with(
      "block drop out proto tcp from any to 45.90.28.0 port 443  # Quorvi-Block-DoH-NextDNS\n"
      "block drop out proto tcp from any to 45.90.30.0 port 443  # Quorvi-Block-DoH-NextDNS\n"));
  EXPECT_EQ(std::count(rules.begin(), rules.end(), '\n'), 18);
  EXPECT_NE(rules.find("to 2620:fe::9 port 443  # Quorvi-Block-DoH-Quad9\n"), std::string::npos);
  EXPECT_NE(rules.find("to 94.140.15.15 port 443  # Quorvi-Block-DoH-AdGuard\n"), std::string::npos);
}

struct PfConfCase {
  std::string name;
  std::string before;
  std::string hooked;
};

const std::string kHook =
    "# Quorvi DoH anchor\nanchor \"quorvi-doh-block\"\nload anchor \"quorvi-doh-block\" from "
    "\"/etc/pf.anchors/quorvi-doh-block\"\n";

const PfConfCase kPfConfCases[] = {
    {"ends_with_line_feed", "scrub-anchor \"com.apple/*\"\nanchor \"com.apple/*\"\n",
     "scrub-anchor \"com.apple/*\"\nanchor \"com.apple/*\"\n" + kHook},
    {"crlf_lines_kept", "set skip on lo0\r\npass all\r\n", "set skip on lo0\r\npass all\r\n" + kHook},
    {"empty", "", kHook},
    {"no_final_line_feed", "pass all", "pass all\n" + kHook},
};

class PfConfHook : public ::testing::TestWithParam<PfConfCase> {};

TEST_P(PfConfHook, IsAddedOnceAndRemovedLeavingTheFileAsItWas) {
  const PfConfCase& c = GetParam();
  const fs::path anchor = "/etc/pf.anchors/quorvi-doh-block";
  const std::string hooked = add_pf_conf_hook(c.before, anchor);
  EXPECT_EQ(hooked, c.hooked);
  EXPECT_EQ(add_pf_conf_hook(hooked, anchor), hooked);
  // Only the line feed that the hook added to a last line without one stays.
  const bool line_feed_added = !c.before.empty() && !c.before.ends_with('\n');
  EXPECT_EQ(remove_pf_conf_hook(hooked, anchor), line_feed_added ? c.before + "\n" : c.before);
}

INSTANTIATE_TEST_SUITE_P(Cases, PfConfHook, ::testing::ValuesIn(kPfConfCases), test::CaseName{});

TEST(PfConfHookFilter, DropsOnlyTheHooksOwnLines) {
  const fs::path anchor = "/etc/pf.anchors/quorvi-doh-block";
  EXPECT_TRUE(filter_pf_conf_hook("# admin: quorvi-doh-block stays off", anchor));
  EXPECT_TRUE(filter_pf_conf_hook("x # Quorvi DoH anchor", anchor));
  EXPECT_TRUE(filter_pf_conf_hook("# quorvi doh anchor", anchor));
  EXPECT_TRUE(filter_pf_conf_hook("anchor \"com.apple/*\"", anchor));
  EXPECT_TRUE(filter_pf_conf_hook("load anchor \"quorvi-doh-block\" from \"/elsewhere\"", anchor));
  EXPECT_FALSE(filter_pf_conf_hook("  # Quorvi DoH anchor\t", anchor));
  EXPECT_FALSE(filter_pf_conf_hook("anchor \"quorvi-doh-block\"", anchor));
  EXPECT_FALSE(
      filter_pf_conf_hook("load anchor \"quorvi-doh-block\" from \"" + anchor.string() + "\"", anchor));
  EXPECT_EQ(remove_pf_conf_hook("a\n# admin: quorvi-doh-block\nb", anchor),
            "a\n# admin: quorvi-doh-block\nb");
}

TEST_F(NetworkTest, AFailingDefaultsStopsTheDohBlockBeforePf) {
  dir_.write("etc/pf.conf", "pass all\n");
  runner_.answer(layout_.defaults, {"write"}, FakeProcessRunner::exited(4));
  Status applied = apply_doh_block(host());
  ASSERT_FALSE(applied);
  EXPECT_EQ(applied.error().what(), "Chrome managed pref");
  EXPECT_EQ(applied.error().causes(),
            (std::vector<std::string>{"defaults write " + browser_pref_path(layout_, kChromeBundle).string() +
                                      " DnsOverHttpsMode exit Some(4)"}));
  EXPECT_EQ(read_file(layout_.pf_conf), "pass all\n");
  EXPECT_FALSE(fs::exists(doh_anchor_path(layout_)));
}

TEST_F(NetworkTest, APfConfThatPfctlRefusesIsPutBackAndNotLoaded) {
  dir_.write("etc/pf.conf", "pass all\n");
  runner_.answer(layout_.pfctl, {"-n"}, FakeProcessRunner::exited(1, "", "pf.conf:2: syntax error\n"));
  Status applied = apply_doh_block(host());
  ASSERT_FALSE(applied);
  EXPECT_EQ(applied.error().what(),
            "pfctl rejected " + layout_.pf_conf.string() + ": pf.conf:2: syntax error");
  EXPECT_EQ(read_file(layout_.pf_conf), "pass all\n");
  for (const auto& args : runner_.arg_lists(layout_.pfctl)) {
    EXPECT_NE(args, (std::vector<std::string>{"-f", layout_.pf_conf.string()}));
    EXPECT_NE(args, (std::vector<std::string>{"-e"}));
  }
}

TEST_F(NetworkTest, APfConfThatIsNotTextIsNeverOverwritten) {
  const std::string binary = std::string("pass all\n\xff\xfe", 11);
  dir_.write("etc/pf.conf", binary);
  Status applied = apply_doh_block(host());
  ASSERT_FALSE(applied);
  EXPECT_EQ(applied.error().chain(),
            "update " + layout_.pf_conf.string() + ": read " + layout_.pf_conf.string() + ": not UTF-8 text");
  EXPECT_TRUE(runner_.arg_lists(layout_.pfctl).empty());
  remove_doh_block(host());
  EXPECT_EQ(read_file(layout_.pf_conf), binary);
}

TEST_F(NetworkTest, TheShutdownRemovesOnlyWhatAnApplyWroteAndNoApplyFollowsIt) {
  write_hosts("h\n");
  NetworkBlocker blocker(layout_, std::make_shared<FakeProcessRunner>(), settings(true, false));
  EXPECT_TRUE(blocker.apply({"a.com"}));
  EXPECT_NE(hosts(), "h\n");
  EXPECT_TRUE(blocker.remove_at_shutdown());
  EXPECT_EQ(hosts(), "h\n");
  EXPECT_FALSE(blocker.apply({"b.com"}));  // a reload that comes too late
  EXPECT_EQ(hosts(), "h\n");

  NetworkBlocker never_applied(layout_, std::make_shared<FakeProcessRunner>(), settings(false, false));
  EXPECT_FALSE(never_applied.apply({"a.com"}));
  EXPECT_FALSE(never_applied.remove_at_shutdown());
}

TEST_F(NetworkTest, AnApplyThatDidNotGoThroughIsRetriedUntilItDoes) {
  NetworkBlocker blocker(layout_, std::make_shared<FakeProcessRunner>(), settings(true, false));
  EXPECT_FALSE(blocker.retry_pending());
  // No hosts file yet: the apply fails and its list waits for a retry.
  EXPECT_FALSE(blocker.apply({"a.com"}));
  EXPECT_TRUE(blocker.retry_pending());
  EXPECT_TRUE(blocker.retry());
  EXPECT_TRUE(blocker.retry_pending());
  write_hosts("h\n");
  EXPECT_FALSE(blocker.retry());
  EXPECT_FALSE(blocker.retry_pending());
  EXPECT_EQ(hosts(),
            "h\n\n# BEGIN Quorvi DLP\n127.0.0.1 a.com\n::1       a.com\n127.0.0.1 www.a.com\n::1       "
            "www.a.com\n# END Quorvi DLP\n");
  EXPECT_EQ(logs_.count("hosts: applied 1 blocked domains"), 1u);
  // Nothing left: a retry does nothing.
  EXPECT_FALSE(blocker.retry());
  EXPECT_EQ(logs_.count("hosts: applied 1 blocked domains"), 1u);
  EXPECT_TRUE(blocker.remove_at_shutdown());
  EXPECT_EQ(hosts(), "h\n");
}

TEST_F(NetworkTest, ARetryAppliesTheLatestListAndAFailedDohBlockIsRetriedToo) {
  write_hosts("h\n");
  dir_.write("etc/pf.conf", "pass all\n");
  auto runner = std::make_shared<FakeProcessRunner>();
  runner->answer(layout_.defaults, {"write"}, FakeProcessRunner::exited(4));
  NetworkBlocker blocker(layout_, runner, settings(true, true));
  // The hosts block goes in, the DNS-over-HTTPS block does not.
  EXPECT_TRUE(blocker.apply({"a.com"}));
  EXPECT_TRUE(blocker.retry_pending());
  // A newer list replaces the one to retry.
  EXPECT_TRUE(blocker.apply({"b.com"}));
  runner->answer(layout_.defaults, {"write"}, FakeProcessRunner::exited(0));
  EXPECT_FALSE(blocker.retry());
  EXPECT_FALSE(blocker.retry_pending());
  EXPECT_NE(hosts().find("127.0.0.1 b.com\n"), std::string::npos);
  EXPECT_EQ(hosts().find("a.com"), std::string::npos);
  EXPECT_TRUE(logs_.contains(log::Level::Info, "DoH block applied: browser policies + 6 firewall rules"));
  // After the shutdown nothing is retried.
  runner->answer(layout_.defaults, {"write"}, FakeProcessRunner::exited(4));
  EXPECT_TRUE(blocker.apply({"c.com"}));
  EXPECT_TRUE(blocker.retry_pending());
  EXPECT_TRUE(blocker.remove_at_shutdown());
  EXPECT_FALSE(blocker.retry_pending());
  EXPECT_FALSE(blocker.retry());
  EXPECT_EQ(hosts(), "h\n");
}

// A stop request ends an apply that waits for the system files lock held by another holder,
// long before the lock's own deadline, and nothing is written or left to retry.
TEST_F(NetworkTest, AStopEndsAnApplyWaitingForTheLock) {
  write_hosts("h\n");
  auto held = files::lock_system_files(layout_.system_files_lock);
  ASSERT_TRUE(held);
  auto blocker =
      std::make_shared<NetworkBlocker>(layout_, std::make_shared<FakeProcessRunner>(), settings(true, true));
  std::atomic<bool> started{false};
  std::future<bool> applied = std::async(std::launch::async, [&] {
    started = true;
    return blocker->apply({"a.com"});
  });
  while (!started) std::this_thread::sleep_for(1ms);
  std::this_thread::sleep_for(50ms);
  blocker->request_stop();
  // Far below the lock's 30 s deadline: this only catches an apply that waits it out.
  ASSERT_EQ(applied.wait_for(10s), std::future_status::ready);
  EXPECT_FALSE(applied.get());
  EXPECT_FALSE(blocker->retry_pending());
  EXPECT_FALSE(blocker->remove_at_shutdown());
  EXPECT_EQ(hosts(), "h\n");
  for (const log::Record& r : logs_.records())
    EXPECT_FALSE(r.message.starts_with("hosts apply failed")) << r.message;
  EXPECT_TRUE(logs_.contains(log::Level::Info, "network DLP: apply given up, the daemon is stopping"));
  EXPECT_FALSE(blocker->apply({"a.com"}));
}

// --- A clean-up that cannot take the block away -----------------------------------------

struct LeftInPlaceCase {
  std::string name;
  bool doh;               // disable_browser_doh
  bool lock_held;         // another holder keeps the system files lock throughout
  bool pf_conf_not_text;  // pf.conf turned unreadable after the apply
  bool hosts_left;
  bool doh_left;
  std::string message;
};

const LeftInPlaceCase kLeftInPlaceCases[] = {
    {"lock_held_with_the_doh_block", true, true, false, true, true,
     "network DLP: cleanup left the hosts block and the DoH block in place"},
    {"lock_held_without_the_doh_block", false, true, false, true, false,
     "network DLP: cleanup left the hosts block in place"},
    {"pf_conf_not_text", true, false, true, false, true, "network DLP: cleanup left the DoH block in place"},
};

class CleanUpLeftInPlace : public NetworkTest, public ::testing::WithParamInterface<LeftInPlaceCase> {};

// What the clean-up cannot take away stays whole and is named in one ERROR; the lock is
// waited for until one deadline shared by both removals, and the DNS cache is still flushed.
TEST_P(CleanUpLeftInPlace, StaysWholeAndIsNamed) {
  const LeftInPlaceCase& c = GetParam();
  constexpr auto kWait = 2000ms;
  write_hosts("127.0.0.1 localhost\n");
  dir_.write("etc/pf.conf", "pass all\n");
  ASSERT_TRUE(apply_network_block(host(), {"a.com"}, settings(true, c.doh)));
  if (c.pf_conf_not_text) dir_.write("etc/pf.conf", read_file(layout_.pf_conf) + "\xff\n");
  const std::string applied = hosts();
  const std::string pf_conf = read_file(layout_.pf_conf);
  std::optional<Result<files::SystemFilesLock>> held;
  if (c.lock_held) {
    held = files::lock_system_files(layout_.system_files_lock);
    ASSERT_TRUE(*held);
  }
  runner_.clear_calls();
  logs_.clear();

  const auto began = std::chrono::steady_clock::now();
  const NetworkRemoval removal = remove_network_block(host(), settings(true, c.doh), kWait);
  const auto took = std::chrono::steady_clock::now() - began;
  EXPECT_EQ(removal.hosts_left, c.hosts_left);
  EXPECT_EQ(removal.doh_left, c.doh_left);
  // A wait of its own for each removal would take at least twice the wait.
  if (c.lock_held) {
    EXPECT_LT(took, 2 * kWait);
  }

  const std::vector<log::Record> errors = logs_.with_message(c.message);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].level, log::Level::Error);
  EXPECT_EQ(errors[0].target, "tessarin_dlp");
  const std::string lock_held = "system files lock " + layout_.system_files_lock.string() +
                                " still held by another holder after 2000 ms";
  EXPECT_EQ(test::field(errors[0], "hosts"), c.hosts_left ? std::optional(lock_held) : std::nullopt);
  if (c.doh_left) {
    const std::optional<std::string> reason = test::field(errors[0], "doh");
    ASSERT_TRUE(reason.has_value());
    if (c.lock_held) {
      EXPECT_EQ(*reason, lock_held);
    } else {
      EXPECT_NE(reason->find("not UTF-8 text"), std::string::npos) << *reason;
    }
  } else {
    EXPECT_EQ(test::field(errors[0], "doh"), std::nullopt);
  }

  EXPECT_EQ(hosts(), c.hosts_left ? applied : "127.0.0.1 localhost\n");
  if (c.doh_left) {
    // Nothing of the DNS-over-HTTPS block goes while pf.conf may still load its anchor.
    EXPECT_EQ(read_file(layout_.pf_conf), pf_conf);
    EXPECT_EQ(read_file(doh_anchor_path(layout_)), doh_anchor_text());
    EXPECT_TRUE(runner_.arg_lists(layout_.defaults).empty());
    EXPECT_TRUE(runner_.arg_lists(layout_.pfctl).empty());
    EXPECT_EQ(logs_.count("DoH block cleaned up"), 0u);
  }
  EXPECT_EQ(logs_.count_starting("network DLP: hosts cleanup failed: "), 0u);
  const std::vector<std::string> lines = runner_.command_lines();
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(std::vector<std::string>(lines.end() - 2, lines.end()),
            (std::vector<std::string>{layout_.dscacheutil.string() + " -flushcache",
                                      layout_.killall.string() + " -HUP mDNSResponder"}));

  // Once the lock is free, a clean-up takes away what was left.
  held.reset();
  if (c.pf_conf_not_text) dir_.write("etc/pf.conf", "pass all\n");
  logs_.clear();
  const NetworkRemoval later = remove_network_block(host(), settings(true, c.doh), kWait);
  EXPECT_FALSE(later.hosts_left);
  EXPECT_FALSE(later.doh_left);
  EXPECT_EQ(hosts(), "127.0.0.1 localhost\n");
  EXPECT_FALSE(fs::exists(doh_anchor_path(layout_)));
  EXPECT_EQ(read_file(layout_.pf_conf), "pass all\n");
}

INSTANTIATE_TEST_SUITE_P(Cases, CleanUpLeftInPlace, ::testing::ValuesIn(kLeftInPlaceCases), test::CaseName{});

// --- A clean-up whose programs hang after a long wait for the lock ----------------------

struct HungProgramsCase {
  std::string name;
  bool defaults_hang;             // both "defaults delete"
  bool pf_check_hangs;            // "pfctl -n -f"
  bool pf_load_hangs;             // "pfctl -f"
  bool pf_off_hangs;              // "pfctl -d"
  bool flush_hangs;               // dscacheutil and killall
  std::vector<std::string> left;  // the parts named in the reason, in order
};

constexpr std::string_view kStopped = ": no answer within its time limit, stopped";

const HungProgramsCase kHungProgramsCases[] = {
    {"every_program_hangs", true, true, false, true, true, {"Chrome", "Edge", "-n -f"}},
    {"only_the_pf_load_hangs", false, false, true, false, false, {"-f"}},
    {"only_the_flush_hangs", false, false, false, false, true, {}},
};

class CleanUpWithHungPrograms : public NetworkTest, public ::testing::WithParamInterface<HungProgramsCase> {};

// The lock is held for most of the clean-up's deadline, then its programs hang: each gets what
// is left of the deadline, never less than the minimum, so the stop still ends in time; what
// a hung program leaves is named in the ERROR.
TEST_P(CleanUpWithHungPrograms, EachGetsWhatIsLeftOfTheDeadlineAndWhatStaysIsNamed) {
  const HungProgramsCase& c = GetParam();
  constexpr auto kWait = 2000ms;
  constexpr auto kHeld = 1300ms;
  write_hosts("127.0.0.1 localhost\n");
  dir_.write("etc/pf.conf", "pass all\n");
  ASSERT_TRUE(apply_network_block(host(), {"a.com"}, settings(true, true)));
  // The apply keeps the programs' own limit.
  for (const ProcessSpec& job : runner_.calls()) EXPECT_EQ(job.timeout, pf::kProgramTimeLimit);
  ASSERT_TRUE(pf::has_record(layout_, pf::Feature::kDohBlock));
  runner_.clear_calls();
  logs_.clear();

  struct Call {
    std::string line;
    std::chrono::steady_clock::time_point at;
    std::optional<std::chrono::milliseconds> timeout;
  };
  std::mutex mutex;
  std::vector<Call> calls;
  bool slept = false;
  const auto record = [&](const ProcessSpec& job) {
    std::lock_guard lock(mutex);
    std::string line = job.program.filename().string();
    for (const auto& arg : job.args) line += " " + arg;
    calls.push_back({line, std::chrono::steady_clock::now(), job.timeout});
  };
  runner_.on(std::nullopt, {}, [&](const ProcessSpec& job) -> Result<ProcessOutcome> {
    record(job);
    return FakeProcessRunner::exited(0);
  });
  // A hung program is stopped at its limit; the first one takes all of it, which carries the
  // clean-up past its deadline.
  const auto hang = [&](const fs::path& program, std::vector<std::string> args) {
    runner_.on(program, std::move(args), [&](const ProcessSpec& job) -> Result<ProcessOutcome> {
      record(job);
      if (!std::exchange(slept, true)) std::this_thread::sleep_for(job.timeout.value_or(0ms));
      ProcessOutcome outcome = FakeProcessRunner::killed_by(SIGKILL);
      outcome.timed_out = true;
      return outcome;
    });
  };
  if (c.defaults_hang) hang(layout_.defaults, {"delete"});
  if (c.pf_check_hangs) hang(layout_.pfctl, {"-n"});
  if (c.pf_load_hangs) hang(layout_.pfctl, {"-f"});
  if (c.pf_off_hangs) hang(layout_.pfctl, {"-d"});
  if (c.flush_hangs) {
    hang(layout_.dscacheutil, {});
    hang(layout_.killall, {});
  }

  auto held = files::lock_system_files(layout_.system_files_lock);
  ASSERT_TRUE(held);
  const auto began = std::chrono::steady_clock::now();
  std::thread releaser([&] {
    std::this_thread::sleep_until(began + kHeld);
    held = fail("released");
  });
  const NetworkRemoval removal = remove_network_block(host(), settings(true, true), kWait);
  releaser.join();

  // Every program of the clean-up: what was left of the deadline when it started, at least
  // the minimum. The deadline lies within a few milliseconds after `began + kWait`.
  ASSERT_FALSE(calls.empty());
  bool minimum_given = false;
  for (const Call& call : calls) {
    ASSERT_TRUE(call.timeout.has_value()) << call.line;
    EXPECT_GE(call.at, began + kHeld) << call.line;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(began + kWait - call.at);
    EXPECT_GE(*call.timeout, std::max(left - 1ms, kCleanupProgramMinimum)) << call.line;
    EXPECT_LE(*call.timeout, std::max(left + 50ms, kCleanupProgramMinimum)) << call.line;
    minimum_given = minimum_given || *call.timeout == kCleanupProgramMinimum;
  }
  // The first program found most of the wait gone, and those after a hung one none of it.
  EXPECT_LT(*calls.front().timeout, kWait - kHeld + 50ms) << calls.front().line;
  EXPECT_TRUE(minimum_given);

  // The lock came free before the deadline: the hosts block and the hook are gone.
  EXPECT_FALSE(removal.hosts_left);
  EXPECT_EQ(hosts(), "127.0.0.1 localhost\n");
  EXPECT_EQ(read_file(layout_.pf_conf), "pass all\n");
  EXPECT_FALSE(fs::exists(doh_anchor_path(layout_)));
  EXPECT_EQ(removal.doh_left, !c.left.empty());
  // A "pfctl -d" stopped at its limit may have left pf on: the record stays for later.
  EXPECT_EQ(pf::has_record(layout_, pf::Feature::kDohBlock), c.pf_off_hangs);

  std::string reason;
  for (const std::string& part : c.left) {
    if (!reason.empty()) reason += "; ";
    if (part == "Chrome" || part == "Edge") {
      const std::string bundle(part == "Chrome" ? kChromeBundle : kEdgeBundle);
      reason += part + " managed pref: defaults delete " + browser_pref_path(layout_, bundle).string() +
                " DnsOverHttpsMode" + std::string(kStopped);
    } else {
      reason += "anchor rules still loaded in pf: pfctl " + part + " " + layout_.pf_conf.string() +
                std::string(kStopped);
    }
  }
  const std::vector<log::Record> errors =
      logs_.with_message("network DLP: cleanup left the DoH block in place");
  if (c.left.empty()) {
    EXPECT_TRUE(errors.empty());
    EXPECT_EQ(logs_.count("DoH block cleaned up"), 1u);
  } else {
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].level, log::Level::Error);
    EXPECT_EQ(test::field(errors[0], "doh"), reason);
    EXPECT_EQ(test::field(errors[0], "hosts"), std::nullopt);
    EXPECT_EQ(logs_.count("DoH block cleaned up"), 0u);
  }
  EXPECT_EQ(logs_.count_starting("network DLP: cleanup left"), c.left.empty() ? 0u : 1u);
  // The cache is still flushed, hung or not.
  ASSERT_GE(calls.size(), 2u);
  EXPECT_EQ(calls[calls.size() - 2].line, "dscacheutil -flushcache");
  EXPECT_EQ(calls.back().line, "killall -HUP mDNSResponder");
}

INSTANTIATE_TEST_SUITE_P(Cases, CleanUpWithHungPrograms, ::testing::ValuesIn(kHungProgramsCases),
                         test::CaseName{});

// Whether another process could take the system files lock right now.
bool another_process_takes_the_lock(const fs::path& lock_file) {
  const pid_t child = ::fork();
  if (child == 0) {
    const int fd = ::open(lock_file.c_str(), O_RDWR | O_CLOEXEC);
    _exit(fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0 ? 0 : 1);
  }
  int status = 0;
  return child > 0 && ::waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

TEST_F(NetworkTest, TheLockIsFreeWhileAnyProgramRuns) {
  write_hosts("127.0.0.1 localhost\n");
  dir_.write("etc/pf.conf", "pass all\n");
  std::vector<std::string> held_during;
  int programs = 0;
  // A slow program: while it runs, another process tries the lock.
  runner_.on(std::nullopt, {}, [&](const ProcessSpec& job) -> Result<ProcessOutcome> {
    ++programs;
    std::this_thread::sleep_for(20ms);
    if (!another_process_takes_the_lock(layout_.system_files_lock)) {
      std::string line = job.program.filename().string();
      for (const auto& arg : job.args) line += " " + arg;
      held_during.push_back(line);
    }
    return FakeProcessRunner::exited(0);
  });
  ASSERT_TRUE(apply_network_block(host(), {"a.com"}, settings(true, true)));
  remove_network_block(host(), settings(true, true));
  EXPECT_GE(programs, 10);
  EXPECT_EQ(held_during, std::vector<std::string>{});
  // The probe does see a held lock.
  auto held = files::lock_system_files(layout_.system_files_lock);
  ASSERT_TRUE(held);
  EXPECT_FALSE(another_process_takes_the_lock(layout_.system_files_lock));
}

}  // namespace
}  // namespace quorvi::dlp
