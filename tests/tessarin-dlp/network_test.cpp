// The hosts block and the DNS-over-HTTPS block, on a layout rooted in a temporary folder with
// a scripted process runner.
#include "tessarin-dlp/network.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/case_name.h"
#include "tests/support/fake_process_runner.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"

namespace quorvi::dlp {
namespace {

namespace fs = std::filesystem;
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

struct HostsCase {
  std::string name;
  std::string before;
  std::string after;  // with the block of "a.com"
};

const HostsCase kHostsCases[] = {
    {"block_added_after_user_lines_kept_byte_for_byte", "127.0.0.1\tlocalhost  \n# mine\n\n\n",
     "127.0.0.1\tlocalhost  \n# mine\n\n" + kBlockOne},
    {"block_replaced", "::1 localhost\n\n# BEGIN Quorvi DLP\n127.0.0.1 old.com\n# END Quorvi DLP\n# after\n",
     "::1 localhost\n# after\n\n" + kBlockOne},
    {"markers_with_blanks_recognised", "x\n  # BEGIN Quorvi DLP\t\n127.0.0.1 old.com\n\t# END Quorvi DLP \n",
     "x\n\n" + kBlockOne},
    {"markers_in_other_case_are_user_lines", "# begin quorvi dlp\n", "# begin quorvi dlp\n\n" + kBlockOne},
    {"crlf_lines_come_back_with_lf", "127.0.0.1 localhost\r\n# c\r\n",
     "127.0.0.1 localhost\n# c\n\n" + kBlockOne},
    {"no_final_line_feed", "127.0.0.1 localhost", "127.0.0.1 localhost\n\n" + kBlockOne},
    {"only_an_old_block", "# BEGIN Quorvi DLP\n127.0.0.1 old.com\n# END Quorvi DLP\n", kBlockOne},
    {"empty_file", "", kBlockOne},
};

class HostsApply : public NetworkTest, public ::testing::WithParamInterface<HostsCase> {};

TEST_P(HostsApply, WritesTheBlockAndKeepsUserLines) {
  write_hosts(GetParam().before);
  Result<std::size_t> applied = apply_hosts_block(host(), {"a.com"}, true);
  ASSERT_TRUE(applied) << applied.error().report();
  EXPECT_EQ(*applied, 1u);
  EXPECT_EQ(hosts(), GetParam().after);
  EXPECT_TRUE(logs_.contains(log::Level::Info, "hosts: applied 1 blocked domains"));
  // The backup holds the file as the first apply found it.
  EXPECT_EQ(read_file(hosts_backup_path(layout_)), GetParam().before);

  ASSERT_TRUE(remove_hosts_block(host()));
  std::string expected_after_removal = GetParam().after.substr(0, GetParam().after.size() - kBlockOne.size());
  while (expected_after_removal.ends_with("\n\n")) expected_after_removal.pop_back();
  if (expected_after_removal.empty()) expected_after_removal = "\n";
  EXPECT_EQ(hosts(), expected_after_removal);
}

INSTANTIATE_TEST_SUITE_P(Cases, HostsApply, ::testing::ValuesIn(kHostsCases), test::CaseName{});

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
  ASSERT_TRUE(apply_network_block(host(), {"a.com"}, settings(true, true)));
  const std::string chrome = browser_pref_path(layout_, kChromeBundle).string();
  const std::string edge = browser_pref_path(layout_, kEdgeBundle).string();
  const std::string conf = layout_.pf_conf.string();
  const std::vector<std::string> applied = {
      layout_.defaults.string() + " delete " + chrome + " DnsOverHttpsMode",
      layout_.defaults.string() + " delete " + edge + " DnsOverHttpsMode",
      layout_.pfctl.string() + " -n -f " + conf,
      layout_.pfctl.string() + " -f " + conf,
      layout_.defaults.string() + " write " + chrome + " DnsOverHttpsMode -string off",
      layout_.defaults.string() + " write " + edge + " DnsOverHttpsMode -string off",
      layout_.pfctl.string() + " -n -f " + conf,
      layout_.pfctl.string() + " -f " + conf,
      layout_.pfctl.string() + " -e",
      layout_.dscacheutil.string() + " -flushcache",
      layout_.killall.string() + " -HUP mDNSResponder",
  };
  EXPECT_EQ(runner_.command_lines(), applied);
  EXPECT_EQ(logs_.with_message("DoH block cleaned up").size(), 1u);
  EXPECT_TRUE(logs_.contains(log::Level::Info, "DoH block applied: browser policies + 6 firewall rules"));
  EXPECT_EQ(read_file(doh_anchor_path(layout_)), doh_anchor_text());
  EXPECT_EQ(read_file(layout_.pf_conf),
            "scrub-anchor \"com.apple/*\"\n# Quorvi DoH anchor\nanchor \"quorvi-doh-block\"\n"
            "load anchor \"quorvi-doh-block\" from \"" +
                doh_anchor_path(layout_).string() + "\"\n");

  runner_.clear_calls();
  remove_network_block(host(), settings(true, true));
  EXPECT_EQ(hosts(), "127.0.0.1 localhost\n");
  EXPECT_EQ(read_file(layout_.pf_conf), "scrub-anchor \"com.apple/*\"\n");
  EXPECT_FALSE(fs::exists(doh_anchor_path(layout_)));
  EXPECT_EQ(runner_.command_lines(), (std::vector<std::string>{applied[0], applied[1], applied[2], applied[3],
                                                               applied[9], applied[10]}));
}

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
    {"empty", "", "\n" + kHook},
};

class PfConfHook : public ::testing::TestWithParam<PfConfCase> {};

TEST_P(PfConfHook, IsAddedOnceAndRemovedLeavingTheFileAsItWas) {
  const PfConfCase& c = GetParam();
  const std::string hooked = add_pf_conf_hook(c.before, "/etc/pf.anchors/quorvi-doh-block");
  EXPECT_EQ(hooked, c.hooked);
  EXPECT_EQ(add_pf_conf_hook(hooked, "/etc/pf.anchors/quorvi-doh-block"), hooked);
  const std::string removed = remove_pf_conf_hook(hooked);
  EXPECT_EQ(removed, c.before.empty() ? "\n" : c.before);
}

INSTANTIATE_TEST_SUITE_P(Cases, PfConfHook, ::testing::ValuesIn(kPfConfCases), test::CaseName{});

TEST(PfConfHookFilter, DropsEveryLineNamingTheAnchorOrTheMarker) {
  EXPECT_FALSE(filter_pf_conf_hook("# admin: quorvi-doh-block stays off"));
  EXPECT_FALSE(filter_pf_conf_hook("x # Quorvi DoH anchor"));
  EXPECT_TRUE(filter_pf_conf_hook("# quorvi doh anchor"));
  EXPECT_TRUE(filter_pf_conf_hook("anchor \"com.apple/*\""));
  EXPECT_EQ(remove_pf_conf_hook("a\n# admin: quorvi-doh-block\nb"), "a\nb");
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

}  // namespace
}  // namespace quorvi::dlp
