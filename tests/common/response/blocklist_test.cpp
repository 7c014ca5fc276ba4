/*
 * Tests the IP and domain blocklist: how parameters become canonical addresses or normalized
 * names, the pf anchor text and pf.conf hook lines, and what block_ip, unblock_ip, block_domain,
 * unblock_domain and restore_blocklist do on a rooted host. The fixture comes from PfHostTest and
 * drives a Host whose pfctl, killall and dscacheutil calls are recorded by a FakeProcessRunner, so
 * tests compare exact argument lists as well as files. The state is shared on disk: the anchor
 * file, the hook in pf.conf, tagged lines in the hosts file, the blocklist.etat state file and a
 * marker recording that this feature turned pf on. Failure cases check the error text and what was
 * left unsaved or unchanged.
 */
#include "common/response/blocklist.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/files.h"
#include "common/response/pf_shared.h"
#include "tests/common/response/pf_host_fixture.h"
#include "tests/support/case_name.h"
#include "tests/support/fake_process_runner.h"
#include "tests/support/temp_dir.h"

namespace quorvi::blocklist {
namespace {

namespace fs = std::filesystem;
using test::FakeProcessRunner;
using test::PrintTo;
using Args = std::vector<std::vector<std::string>>;

// A parameter and its canonical text, or empty when it is refused.
struct ParseCase {
  std::string name;
  std::string param;
  // Empty means the parameter must be refused, so no case can expect an empty canonical text.
  std::string expected;
};

// The IPv6 cases pin down the canonical form: lower case, the longest run of zero groups
// compressed to "::", a lone zero group left as "0", and a ::ffff: mapped address shown with a
// dotted IPv4 tail even when written in hex, while "::2:3" stays hex. For "1:0:0:2:0:0:0:3" the
// zero runs are two and three groups long, so the three-group run becomes "::", giving
// "1:0:0:2::3". The NUL case is built with an explicit length of 9 so the bytes after the NUL stay
// in the string.
const ParseCase kIpCases[] = {
    {"ipv4", "10.0.0.1", "10.0.0.1"},
    {"ipv4_zero_part", "0.0.0.0", "0.0.0.0"},
    {"ipv6_trimmed_and_lowered", " 2001:DB8::1 ", "2001:db8::1"},
    {"ipv6_zero_groups_compressed", "2001:db8:0:0::1", "2001:db8::1"},
    {"ipv6_longest_zero_run", "1:0:0:2:0:0:0:3", "1:0:0:2::3"},
    {"ipv6_single_zero_group_kept", "1:0:2:3:4:5:6:7", "1:0:2:3:4:5:6:7"},
    {"ipv6_ipv4_tail", "::ffff:1.2.3.4", "::ffff:1.2.3.4"},
    {"ipv6_mapped_hex", "::FFFF:0102:0304", "::ffff:1.2.3.4"},
    {"ipv6_compatible_in_hex", "::2:3", "::2:3"},
    {"unicode_white_space", "\u00a01.2.3.4\u2003", "1.2.3.4"},
    {"leading_zero", "01.2.3.4", ""},
    {"part_too_big", "1.2.3.256", ""},
    {"three_parts", "1.2.3", ""},
    {"with_port", "1.2.3.4:80", ""},
    {"bracketed", "[::1]", ""},
    {"zone", "fe80::1%en0", ""},
    {"double_compression", "1::2::3", ""},
    {"name", "example.com", ""},
    {"empty", " ", ""},
    {"embedded_nul", std::string("1.2.3.4\0x", 9), ""},
};

class IpTest : public testing::TestWithParam<ParseCase> {};

TEST_P(IpTest, CanonicalTextOrRefusalNamingTheParameter) {
  const auto& c = GetParam();
  const auto ip = canonical_ip(c.param);
  if (c.expected.empty()) {
    ASSERT_FALSE(ip);
    // The refusal repeats the raw, untrimmed parameter, so the blank case expects the parameter's
    // own space after ": ".
    EXPECT_EQ(ip.error().what(), "adresse IP invalide : " + c.param);
  } else {
    ASSERT_TRUE(ip) << ip.error().what();
    EXPECT_EQ(*ip, c.expected);
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, IpTest, testing::ValuesIn(kIpCases), test::CaseName{});

// A host name of `length` characters (at least 193): three labels of 63 and a last one.
std::string name_of_length(std::size_t length) {
  const std::string label(63, 'a');
  // Three 63-character labels and three dots take 192 characters, so the last label gets length -
  // 192: 61 for 253 and 62 for 254, both within the 63 limit, so only the total length can refuse
  // the 254 case.
  return label + "." + label + "." + label + "." + std::string(length - 192, 'b');
}

const ParseCase kDomainCases[] = {
    {"plain", "example.com", "example.com"},
    {"scheme_case_port_path", "https://https://Evil.Example.COM:8443/a/b", "evil.example.com"},
    {"http_scheme", " http://bad.org/x ", "bad.org"},
    {"trailing_dots", "bad.org..", "bad.org"},
    {"hyphen_inside", "a-b.c-d.org", "a-b.c-d.org"},
    {"longest_label", std::string(63, 'a') + ".org", std::string(63, 'a') + ".org"},
    {"capital_scheme", "HTTPS://bad.org", ""},
    {"ipv4", "1.2.3.4", ""},
    {"ipv6", "::1", ""},
    {"no_dot", "localhost", ""},
    {"blank_inside", "bad .org", ""},
    {"hash", "bad.org#x", ""},
    {"only_dots", "...", ""},
    {"empty_label", "a..b", ""},
    {"leading_hyphen", "-a.org", ""},
    {"trailing_hyphen", "a-.org", ""},
    {"label_too_long", std::string(64, 'a') + ".org", ""},
    {"longest_name", name_of_length(253), name_of_length(253)},
    {"name_too_long", name_of_length(254), ""},
    {"underscore", "a_b.org", ""},
    {"quote", "a\".org", ""},
    {"newline", "a\n.org", ""},
    {"non_ascii", "b\u00e9.org", ""},
};

class DomainTest : public testing::TestWithParam<ParseCase> {};

TEST_P(DomainTest, NormalizedNameOrRefusalNamingTheParameter) {
  const auto& c = GetParam();
  const auto name = normalize_domain(c.param);
  if (c.expected.empty()) {
    // On an unexpected success the accepted name is printed; the dereference is only reached when
    // the assertion fails, so name holds a value then.
    ASSERT_FALSE(name) << *name;
    EXPECT_EQ(name.error().what(), "domaine invalide : " + c.param);
  } else {
    ASSERT_TRUE(name) << name.error().what();
    EXPECT_EQ(*name, c.expected);
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, DomainTest, testing::ValuesIn(kDomainCases), test::CaseName{});

TEST(AnchorTest, TextAndHookLines) {
  // Each address gets one drop rule for each direction, after a header comment line.
  EXPECT_EQ(anchor_text({"1.2.3.4", "::1"}),
            "# Genere par Quorvi EDR - blocklist IP. Retire au deblocage.\n"
            "block drop quick from any to 1.2.3.4\nblock drop quick from 1.2.3.4 to any\n"
            "block drop quick from any to ::1\nblock drop quick from ::1 to any\n");
  // The hook starts with an empty element, which sets it off from the text before it, and the
  // third argument ends the comment line.
  EXPECT_EQ(hook_lines("quorvi_blocklist", "/etc/pf.anchors/quorvi_blocklist", "au deblocage"),
            (std::vector<std::string>{
                "", "# quorvi_blocklist - ajoute par Quorvi EDR, retire au deblocage",
                "anchor \"quorvi_blocklist\"",
                "load anchor \"quorvi_blocklist\" from \"/etc/pf.anchors/quorvi_blocklist\""}));
}

struct HookCase {
  std::string name;
  std::string pf_conf;
  bool hooked;
};

const std::string kAnchorLine = "anchor \"quorvi_blocklist\"\n";
const std::string kLoadLine = "load anchor \"quorvi_blocklist\" from \"/a/quorvi_blocklist\"\n";

// A hook counts only when the anchor line and a load line naming the same anchor file both stand
// as their own uncommented rules; leading blanks, tabs and CRLF endings are tolerated, while a
// commented copy, a rule that merely contains the anchor text, or a load from another path is not
// a hook.
const HookCase kHookCases[] = {
    {"present", "scrub-anchor \"x\"\n" + kAnchorLine + kLoadLine, true},
    {"present_crlf_indented", "  anchor \"quorvi_blocklist\"\r\n\t" + kLoadLine, true},
    {"commented", "# " + kAnchorLine + "# " + kLoadLine, false},
    {"load_line_missing", kAnchorLine, false},
    {"inside_other_rule", "pass quick " + kAnchorLine + kLoadLine, false},
    {"other_file", kAnchorLine + "load anchor \"quorvi_blocklist\" from \"/b/quorvi_blocklist\"\n", false},
    {"name_in_comment_only", "# quorvi_blocklist\n", false},
};

class HookTest : public testing::TestWithParam<HookCase> {};

TEST_P(HookTest, OnlyExactUncommentedLinesCount) {
  EXPECT_EQ(has_pf_hook(GetParam().pf_conf, "quorvi_blocklist", "/a/quorvi_blocklist"), GetParam().hooked);
}

INSTANTIATE_TEST_SUITE_P(Cases, HookTest, testing::ValuesIn(kHookCases), test::CaseName{});

class BlocklistTest : public test::PfHostTest {
 protected:
  // The hosts text has a CRLF ending and trailing blanks so the tests can see which parts survive
  // a rewrite.
  BlocklistTest() : PfHostTest("127.0.0.1\tlocalhost\r\n# keep me  \n\n10.0.0.5 nas\n") {}

  fs::path anchor() const { return layout.pf_anchors_dir / "quorvi_blocklist"; }
  // The marker's presence, with content "1", records that this feature turned pf on; the PfOffTest
  // cases show it is removed only when pf is turned off again.
  fs::path pf_marker() const {
    return layout.pf_anchors_dir / "quorvi_blocklist.pf:active-par-nous-blocklist";
  }
  // Expected pf.conf after hooking: the user's text followed by the lines of hook_lines joined
  // with LF, whose first, empty element gives the leading "\n".
  std::string hooked_pf_conf() const {
    return kUserPfConf +
           "\n# quorvi_blocklist - ajoute par Quorvi EDR, retire au deblocage\n"
           "anchor \"quorvi_blocklist\"\nload anchor \"quorvi_blocklist\" from \"" +
           anchor().string() + "\"\n";
  }

  // Base class members are built before this one, so layout and runner already exist when the Host
  // is made from them.
  Host host{layout, runner};
};

TEST_F(BlocklistTest, BlockIpInstallsAnchorHookAndEnablesPfOnce) {
  ASSERT_TRUE(block_ip(host, " 2001:DB8::1 "));
  // The fake now reports pf as running, so the second block must not send "-e" again.
  pf_enabled(true);
  // The same address written uncompressed canonicalizes to the entry already stored, so the state
  // keeps one address.
  ASSERT_TRUE(block_ip(host, "2001:db8:0:0::1"));

  EXPECT_EQ(read(anchor()), anchor_text({"2001:db8::1"}));
  EXPECT_EQ(read(layout.pf_conf), hooked_pf_conf());
  EXPECT_EQ(read(pf_marker()), "1");
  EXPECT_EQ(load_blocklist_state(layout), (EtatBlocklist{{"2001:db8::1"}, {}}));
  const auto pf_conf = layout.pf_conf.string();
  // Each block checks the anchor syntax with -n, asks for pf's status, enables pf only when it was
  // off, then reloads pf.conf; the test pins this order.
  EXPECT_EQ(runner.arg_lists(layout.pfctl), (Args{{"-n", "-f", anchor().string()},
                                                  {"-s", "info"},
                                                  {"-e"},
                                                  {"-f", pf_conf},
                                                  {"-n", "-f", anchor().string()},
                                                  {"-s", "info"},
                                                  {"-f", pf_conf}}));
  EXPECT_TRUE(runner.arg_lists(layout.dscacheutil).empty());
}

TEST_F(BlocklistTest, HookReplacesStaleLinesAndLeavesOthers) {
  // A stray hook line goes; a line that merely mentions the anchor is the user's and stays.
  dir.write("etc/pf.conf", "# old quorvi_blocklist note\n" + kUserPfConf + "anchor \"quorvi_blocklist\"\n\n");
  ASSERT_TRUE(block_ip(host, "1.2.3.4"));
  // The note survives because it is not a hook line, and the blank line that followed the removed
  // anchor line stays, so the hook's own leading blank line comes after it.
  EXPECT_EQ(read(layout.pf_conf), "# old quorvi_blocklist note\n" + kUserPfConf + "\n" +
                                      hooked_pf_conf().substr(kUserPfConf.size()));
}

TEST_F(BlocklistTest, SavedStateText) {
  // The state is written as JSON indented by two spaces, with "ips" before "domaines", an empty
  // list as [] and no final newline.
  ASSERT_TRUE(save_blocklist_state(layout, {{"1.2.3.4", "::1"}, {}}));
  EXPECT_EQ(read(layout.state_dir / "blocklist.etat"),
            "{\n  \"ips\": [\n    \"1.2.3.4\",\n    \"::1\"\n  ],\n  \"domaines\": []\n}");
}

TEST_F(BlocklistTest, UnreadableStateIsEmpty) {
  // Each text is refused as a whole and loads as empty: a non-string entry, a repeated key, a
  // top-level array, trailing text after the object and a non-array value.
  for (const std::string text :
       {"{\"ips\": [1]}", "{\"ips\": [], \"ips\": []}", "[]", "{} x", "{\"ips\": \"a\"}"}) {
    dir.write("var/lib/quorvi/blocklist.etat", text);
    EXPECT_EQ(load_blocklist_state(layout), EtatBlocklist{}) << text;
  }
  // An unknown key is ignored and a missing "ips" list reads as empty, so only the domain
  // survives.
  dir.write("var/lib/quorvi/blocklist.etat", "{\"domaines\": [\"a.org\"], \"other\": 1}");
  EXPECT_EQ(load_blocklist_state(layout), (EtatBlocklist{{}, {"a.org"}}));
}

TEST_F(BlocklistTest, DomainsSinkholedWithUserLinesKept) {
  // The URL form, the trailing dot and the repeat in the third call all reduce to names already
  // handled, so each domain appears once.
  ASSERT_TRUE(block_domain(host, "https://Bad.Example.org:443/x"));
  ASSERT_TRUE(block_domain(host, "evil.net."));
  ASSERT_TRUE(block_domain(host, "bad.example.org"));
  const std::string user = "127.0.0.1\tlocalhost\n# keep me  \n\n10.0.0.5 nas\n";
  // Each domain gets an IPv4 and an IPv6 sinkhole line, tab separated and tagged with the
  // feature's marker comment, after the user's lines, whose CRLF ending is rewritten as LF.
  EXPECT_EQ(read(layout.hosts_file), user +
                                         "0.0.0.0\tbad.example.org\t# quorvi_blocklist\n"
                                         "::\tbad.example.org\t# quorvi_blocklist\n"
                                         "0.0.0.0\tevil.net\t# quorvi_blocklist\n"
                                         "::\tevil.net\t# quorvi_blocklist\n");
  EXPECT_EQ(load_blocklist_state(layout), (EtatBlocklist{{}, {"bad.example.org", "evil.net"}}));
  // One killall per block_domain call, the duplicate included.
  EXPECT_EQ(runner.arg_lists(layout.killall).size(), 3u);

  ASSERT_TRUE(unblock_domain(host, "bad.example.org"));
  ASSERT_TRUE(unblock_domain(host, "evil.net"));
  // Unblocking both domains gives back the user's text exactly, apart from the CRLF now written as
  // LF.
  EXPECT_EQ(read(layout.hosts_file), user);
  EXPECT_TRUE(runner.arg_lists(layout.pfctl).empty());
}

TEST_F(BlocklistTest, RefusedDomainNeverReachesHostsFile) {
  // A parameter holding a newline and a second address is refused as a whole before any file is
  // written; the message repeats it raw.
  const auto blocked = block_domain(host, "bad.org\n1.2.3.4 bank.com");
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().what(), "domaine invalide : bad.org\n1.2.3.4 bank.com");
  EXPECT_EQ(read(layout.hosts_file), kUserHosts);
  EXPECT_FALSE(fs::exists(layout.state_dir / "blocklist.etat"));
}

TEST_F(BlocklistTest, HostsFileNotTextIsLeftAsItIs) {
  // Byte 0xff makes the hosts file invalid UTF-8; the block fails naming the file, and nothing is
  // saved or run.
  dir.write("etc/hosts", "10.0.0.5 nas\xff\n");
  const auto blocked = block_domain(host, "bad.org");
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().what(), "ecriture du sinkhole dans " + layout.hosts_file.string());
  EXPECT_EQ(read(layout.hosts_file), "10.0.0.5 nas\xff\n");
  EXPECT_FALSE(fs::exists(layout.state_dir / "blocklist.etat"));
  EXPECT_TRUE(runner.calls().empty());
}

struct PfOffCase {
  std::string name;
  bool enabled_by_us;
  bool isolated;
  bool disables;
};

void PrintTo(const PfOffCase& c, std::ostream* os) { *os << c.name; }

class PfOffTest : public BlocklistTest, public testing::WithParamInterface<PfOffCase> {};

TEST_P(PfOffTest, LastAddressRemovedTurnsPfOffOnlyWhenNothingNeedsIt) {
  const auto& c = GetParam();
  // The first block enables pf and writes the marker; the case then removes the marker or adds an
  // isolation state file to vary what needs pf.
  ASSERT_TRUE(block_ip(host, "1.2.3.4"));
  if (!c.enabled_by_us) fs::remove(pf_marker());
  if (c.isolated) dir.write("var/lib/quorvi/isolation.etat", "{}");
  // Only the unblock's calls are compared below.
  runner.clear_calls();

  ASSERT_TRUE(unblock_ip(host, "1.2.3.4"));
  // Removing the last address flushes the anchor and reloads pf.conf; "-d" follows only when the
  // marker shows pf was turned on here and no isolation state exists.
  Args expected = {{"-a", "quorvi_blocklist", "-F", "all"}, {"-f", layout.pf_conf.string()}};
  if (c.disables) expected.push_back({"-d"});
  EXPECT_EQ(runner.arg_lists(layout.pfctl), expected);
  // The marker goes only with pf itself; when isolation keeps pf on, the marker stays.
  EXPECT_EQ(fs::exists(pf_marker()), c.enabled_by_us && !c.disables);
  // The hook is removed, leaving the user's pf.conf exactly as before.
  EXPECT_EQ(read(layout.pf_conf), kUserPfConf);
  EXPECT_FALSE(fs::exists(anchor()));
  EXPECT_EQ(load_blocklist_state(layout), EtatBlocklist{});
}

const PfOffCase kPfOffCases[] = {
    {"enabled_by_us", true, false, true},
    {"enabled_by_us_while_isolated", true, true, false},
    {"enabled_by_others", false, false, false},
};

INSTANTIATE_TEST_SUITE_P(Cases, PfOffTest, testing::ValuesIn(kPfOffCases), test::CaseName{});

struct FailureCase {
  std::string name;
  // Selects the pfctl call to fail: "-n" for the syntax check, "-e" for enabling, "-f" for the
  // reload.
  std::vector<std::string> args;
  bool start_fails;
  // The stderr byte 0xff appears as U+FFFD in the message; when pfctl cannot start, only the step
  // is named.
  std::string expected;
};

void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

class PfFailureTest : public BlocklistTest, public testing::WithParamInterface<FailureCase> {};

TEST_P(PfFailureTest, FailedPfctlFailsTheBlockUnsaved) {
  const auto& c = GetParam();
  if (c.start_fails) {
    runner.fail_to_start(layout.pfctl, c.args, "No such file or directory (os error 2)");
  } else {
    runner.answer(layout.pfctl, c.args, FakeProcessRunner::exited(1, "", "pfctl: bad\xff rule\n"));
  }
  const auto blocked = block_ip(host, "1.2.3.4");
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().what(), c.expected);
  // The address is not saved when any of these pfctl steps fails.
  EXPECT_FALSE(fs::exists(layout.state_dir / "blocklist.etat"));
}

const FailureCase kFailureCases[] = {
    {"syntax_rejected", {"-n"}, false, "jeu de regles pf invalide : pfctl: bad\uFFFD rule\n"},
    {"syntax_not_started", {"-n"}, true, "controle de syntaxe pfctl"},
    {"enable_fails", {"-e"}, false, "pfctl -e a echoue : pfctl: bad\uFFFD rule\n"},
    {"reload_fails", {"-f"}, false, "pfctl -f a echoue : pfctl: bad\uFFFD rule\n"},
    {"reload_not_started", {"-f"}, true, "chargement de pf.conf"},
};

INSTANTIATE_TEST_SUITE_P(Cases, PfFailureTest, testing::ValuesIn(kFailureCases), test::CaseName{});

TEST_F(BlocklistTest, MissingPfConfFailsTheBlock) {
  // Without pf.conf the hook cannot be added, and the error names the file that could not be read.
  fs::remove(layout.pf_conf);
  const auto blocked = block_ip(host, "1.2.3.4");
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().what(), "lecture de " + layout.pf_conf.string());
}

TEST_F(BlocklistTest, RestoreReappliesWithoutDuplicatingAndSkipsInvalidDomains) {
  // The second domain holds a newline and a second entry; restore skips it instead of failing.
  ASSERT_TRUE(save_blocklist_state(layout, {{"1.2.3.4"}, {"bad.org", "x.org\n9.9.9.9 bank.com"}}));
  ASSERT_TRUE(restore_blocklist(host));
  // A second restore must not duplicate the hook, the anchor rule or the sinkhole lines.
  ASSERT_TRUE(restore_blocklist(host));

  EXPECT_EQ(read(layout.pf_conf), hooked_pf_conf());
  EXPECT_EQ(read(anchor()), anchor_text({"1.2.3.4"}));
  EXPECT_EQ(read(layout.hosts_file),
            "127.0.0.1\tlocalhost\n# keep me  \n\n10.0.0.5 nas\n"
            "0.0.0.0\tbad.org\t# quorvi_blocklist\n::\tbad.org\t# quorvi_blocklist\n");
}

TEST_F(BlocklistTest, RestoreOfEmptyStateLeavesHostAlone) {
  ASSERT_TRUE(restore_blocklist(host));
  // An empty state runs nothing and leaves the hosts file byte for byte, CRLF included.
  EXPECT_TRUE(runner.calls().empty());
  EXPECT_EQ(read(layout.hosts_file), kUserHosts);
}

}  // namespace
}  // namespace quorvi::blocklist

namespace quorvi::blocklist {
namespace {

struct UnreadableCase {
  std::string name;
  std::string text;
};

// Each text is one way the state file can fail to read: a non-string entry, a repeated key,
// truncated JSON, a top-level array and a byte that is not UTF-8.
const UnreadableCase kUnreadableCases[] = {
    {"entry_not_text", "{\n  \"ips\": [\n    \"1.2.3.4\",\n    5\n  ],\n  \"domaines\": []\n}"},
    {"key_twice", "{\"ips\": [\"1.2.3.4\"], \"ips\": []}"},
    {"not_json", "{\"ips\": [\"1.2.3.4\""},
    {"not_an_object", "[\"1.2.3.4\"]"},
    {"not_utf8", "{\"ips\": [\"1.2.3.4\"], \"domaines\": [\"b\xe9.org\"]}"},
};

class UnreadableStateTest : public BlocklistTest, public testing::WithParamInterface<UnreadableCase> {};

TEST_P(UnreadableStateTest, FailsTheBlockNamingTheFileAndChangesNothing) {
  const auto& c = GetParam();
  dir.write("var/lib/quorvi/blocklist.etat", c.text);
  const auto path = layout.state_dir / "blocklist.etat";
  // A braced list evaluates its elements left to right, so all four calls run, in this order,
  // before any result is checked.
  for (const auto& blocked : {block_ip(host, "5.6.7.8"), block_domain(host, "c2.example.org"),
                              unblock_ip(host, "1.2.3.4"), restore_blocklist(host)}) {
    ASSERT_FALSE(blocked);
    // Every operation refuses naming the state file, unlike load_blocklist_state in
    // UnreadableStateIsEmpty, which reads similar text as empty.
    EXPECT_EQ(blocked.error().what(), "lecture de " + path.string());
  }
  // The refusal comes before any change: the state file, pf.conf and the hosts file keep their
  // text and no process is run.
  EXPECT_EQ(read(path), c.text);
  EXPECT_FALSE(fs::exists(anchor()));
  EXPECT_EQ(read(layout.pf_conf), kUserPfConf);
  EXPECT_EQ(read(layout.hosts_file), kUserHosts);
  EXPECT_TRUE(runner.calls().empty());
}

INSTANTIATE_TEST_SUITE_P(Cases, UnreadableStateTest, testing::ValuesIn(kUnreadableCases), test::CaseName{});

TEST_F(BlocklistTest, AMissingStateFolderIsMade) {
  // Removing the whole state folder shows that blocking creates it again before saving.
  fs::remove_all(layout.state_dir);
  ASSERT_TRUE(block_ip(host, "1.2.3.4"));
  ASSERT_TRUE(block_domain(host, "bad.org"));
  EXPECT_EQ(load_blocklist_state(layout), (EtatBlocklist{{"1.2.3.4"}, {"bad.org"}}));
}

TEST_F(BlocklistTest, LastUnblockLeavesPfOnWhileTheDohBlockIsHooked) {
  ASSERT_TRUE(block_ip(host, "1.2.3.4"));
  ASSERT_TRUE(fs::exists(pf_marker()));
  // The DLP daemon hooks its anchor beside ours.
  dir.write("etc/pf.conf", read(layout.pf_conf) + "# Quorvi DoH anchor\nanchor \"quorvi-doh-block\"\n" +
                               "load anchor \"quorvi-doh-block\" from \"" +
                               (layout.pf_anchors_dir / "quorvi-doh-block").string() + "\"\n");
  // Only the unblock's calls are checked.
  runner.clear_calls();
  ASSERT_TRUE(unblock_ip(host, "1.2.3.4"));
  // The check looks for a lone "-d" among whatever calls were made, so it does not depend on their
  // exact order.
  for (const auto& args : runner.arg_lists(layout.pfctl)) EXPECT_NE(args, std::vector<std::string>{"-d"});
  // The record stays for the last feature to stop.
  EXPECT_TRUE(fs::exists(pf_marker()));
}

// A pf.conf that cannot be read as text may hold another feature's hook: pf stays on.
struct UnreadablePfConfCase {
  std::string name;
  bool read_error;  // else a byte that is not UTF-8 beside the DoH hook
};

const UnreadablePfConfCase kUnreadablePfConfCases[] = {
    {"doh_hook_beside_a_byte_not_utf8", false},
    {"read_error", true},
};

class UnreadablePfConfTest : public BlocklistTest,
                             public testing::WithParamInterface<UnreadablePfConfCase> {};

TEST_P(UnreadablePfConfTest, LastUnblockLeavesPfOn) {
  ASSERT_TRUE(block_ip(host, "1.2.3.4"));
  ASSERT_TRUE(fs::exists(pf_marker()));
  // A directory in place of pf.conf makes reading it fail; the other case adds byte 0xe9 before
  // the DoH hook lines.
  if (GetParam().read_error) {
    fs::remove(layout.pf_conf);
    fs::create_directories(layout.pf_conf);
  } else {
    dir.write("etc/pf.conf",
              read(layout.pf_conf) + "# r\xe9seau\n# Quorvi DoH anchor\nanchor \"quorvi-doh-block\"\n");
  }
  runner.clear_calls();
  // The unblock still succeeds in both cases; only turning pf off is withheld.
  ASSERT_TRUE(unblock_ip(host, "1.2.3.4"));
  for (const auto& args : runner.arg_lists(layout.pfctl)) EXPECT_NE(args, std::vector<std::string>{"-d"});
  EXPECT_TRUE(fs::exists(pf_marker()));
  // A pf.conf that cannot be read as text is counted as possibly holding another hook, so this
  // answers true.
  EXPECT_TRUE(pf::needed_by_others(layout, pf::Feature::kBlocklist));
}

INSTANTIATE_TEST_SUITE_P(Cases, UnreadablePfConfTest, testing::ValuesIn(kUnreadablePfConfCases),
                         test::CaseName{});

TEST_F(BlocklistTest, AMissingPfConfHoldsNoHook) {
  fs::remove(layout.pf_conf);
  // A missing pf.conf, unlike an unreadable one, counts as holding no hook, so the DoH feature is
  // not said to need pf.
  EXPECT_FALSE(pf::needs_pf(layout, pf::Feature::kDohBlock));
}

// A system files lock that cannot be taken shows in the answer itself (its top-level
// message), not as a failed read of pf.conf.
struct LockCase {
  std::string name;
  bool held;  // else the lock file cannot be opened
  std::string cause;
};

const LockCase kLockCases[] = {
    {"held_by_another_holder", true, ": still held by another holder after 30000 ms"},
    {"lock_file_cannot_be_opened", false, ": Is a directory (os error 21)"},
};

class LockedPfConfTest : public BlocklistTest, public testing::WithParamInterface<LockCase> {};

TEST_P(LockedPfConfTest, BlockIpNamesTheLock) {
  const auto& c = GetParam();
  // The optional keeps the lock held for the rest of the test in the held case, across the
  // block_ip call.
  std::optional<files::SystemFilesLock> guard;
  if (c.held) {
    auto taken = files::lock_system_files(layout.system_files_lock);
    ASSERT_TRUE(taken) << taken.error().what();
    guard.emplace(std::move(*taken));
  } else {
    // A directory at the lock path makes opening the lock file fail with "Is a directory".
    fs::create_directories(layout.system_files_lock);
  }
  const auto blocked = block_ip(host, "1.2.3.4");
  ASSERT_FALSE(blocked);
  const std::string lock = layout.system_files_lock.string();
  const std::string prefix = "lock for " + layout.pf_conf.string() + ": ";
  // The message starts with the file the lock guards, names the lock file and ends with the cause.
  EXPECT_TRUE(blocked.error().what().starts_with(prefix)) << blocked.error().what();
  EXPECT_NE(blocked.error().what().find(lock), std::string::npos) << blocked.error().what();
  EXPECT_TRUE(blocked.error().what().ends_with(c.cause)) << blocked.error().what();
  // Nothing is written or saved when the lock cannot be had.
  EXPECT_EQ(read(layout.pf_conf), kUserPfConf);
  EXPECT_FALSE(fs::exists(layout.state_dir / "blocklist.etat"));
}

INSTANTIATE_TEST_SUITE_P(Cases, LockedPfConfTest, testing::ValuesIn(kLockCases), test::CaseName{});

}  // namespace
}  // namespace quorvi::blocklist
