/*
 * Tests the host isolation code: URL parsing into the SOC host and port, the pf anchor text, and
 * isolate_host, lift_isolation and reconcile_isolation run against a test host. The host has a
 * temporary layout, a fake process runner and a fake network that answers from tables. Most checks
 * compare files byte for byte and list the pfctl argument lists the runner recorded, in order. The
 * killed-process cases fork a child that runs one operation through stepping wrappers and exits at
 * a chosen step. The parent then runs reconcile_isolation and checks that the isolation ends up
 * either whole or absent, and that a second start-up changes nothing.
 */
#include "common/response/isolation.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "tests/common/response/pf_host_fixture.h"
#include "tests/support/case_name.h"
#include "tests/support/fake_process_runner.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"

namespace quorvi::isolation {
namespace {

namespace fs = std::filesystem;
using test::FakeNetwork;
using test::FakeProcessRunner;
using test::PrintTo;
using Args = std::vector<std::vector<std::string>>;

// An empty host means soc_host_from_url must refuse the URL; the port is only checked when the
// host is accepted.
struct UrlCase {
  std::string name;
  std::string url;
  std::string host;  // empty: refused
  std::uint16_t port;
};

const UrlCase kUrlCases[] = {
    {"bare_host", "soc.example.com", "soc.example.com", 443},
    {"scheme_port_path", " https://https://Soc.Example.com:8443/api/v1 ", "Soc.Example.com", 8443},
    {"http_then_https_kept", "http://https://soc.org", "https", 443},
    {"colon_without_port", "soc.org:/x", "soc.org", 443},
    {"capital_scheme_cut_at_colon", "HTTPS://soc.org", "HTTPS", 443},
    {"path_only", "https:///api", "", 443},
    {"empty", "  ", "", 443},
};

class UrlTest : public testing::TestWithParam<UrlCase> {};

TEST_P(UrlTest, HostAndPort) {
  const auto& c = GetParam();
  const auto host = soc_host_from_url(c.url);
  if (c.host.empty()) {
    ASSERT_FALSE(host);
    // The refusal quotes the URL exactly as given, spaces included, as the "  " case shows.
    EXPECT_EQ(host.error().what(), "URL SOC sans hote exploitable : " + c.url);
  } else {
    ASSERT_TRUE(host) << host.error().what();
    EXPECT_EQ(*host, c.host);
    const auto port = soc_port_from_url(c.url);
    ASSERT_TRUE(port) << port.error().what();
    EXPECT_EQ(*port, c.port);
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, UrlTest, testing::ValuesIn(kUrlCases), test::CaseName{});

// A port text that is not a number, is above 65535 ("70000") or is 0 is refused, with the URL
// quoted as given.
TEST(UrlPortTest, RefusesPortThatIsNoNumberInRange) {
  for (const std::string url : {"soc.org:https", "soc.org:70000", "soc.org:0"}) {
    const auto port = soc_port_from_url(url);
    ASSERT_FALSE(port) << url;
    EXPECT_EQ(port.error().what(), "port SOC invalide : " + url);
  }
}

TEST(AnchorTextTest, LetsThroughLoopbackDhcpAndTheSocOnItsPortOnly) {
  // The text has one outbound and one inbound TCP rule per address, in the given order, with IPv6
  // written bare. It also lets through loopback and DHCP client traffic (UDP 68 to 67), and
  // everything else is dropped by the final rule.
  EXPECT_EQ(anchor_text({"10.1.2.3", "2001:db8::7"}, 8443),
            "# Genere par Quorvi EDR - isolation reseau. Retire a la levee.\n"
            "pass quick on lo0 all\n"
            "pass out quick proto udp from any port 68 to any port 67\n"
            "pass out quick proto tcp to 10.1.2.3 port 8443\n"
            "pass in quick proto tcp from 10.1.2.3 port 8443\n"
            "pass out quick proto tcp to 2001:db8::7 port 8443\n"
            "pass in quick proto tcp from 2001:db8::7 port 8443\n"
            "block drop all\n");
}

// Answers resolutions from a table and opens connections to the listed addresses.
class IsolationTest : public test::PfHostTest {
 protected:
  // The starting text has a CRLF line end and a comment with trailing spaces; pinned_hosts and
  // kUnpinnedHosts expect the same lines back with LF ends.
  IsolationTest() : PfHostTest("127.0.0.1\tlocalhost\r\n# keep me  \n\n") {}

  void SetUp() override {
    PfHostTest::SetUp();
    // The SOC resolves to two addresses but only the IPv6 one accepts connections, so isolation
    // must succeed with a single reachable address.
    network.answers["soc.example.com"] = {"10.1.2.3", "2001:db8::7"};
    network.open = {"2001:db8::7"};
  }

  fs::path anchor() const { return layout.pf_anchors_dir / "quorvi_isolation"; }
  fs::path state_file() const { return layout.state_dir / "isolation.etat"; }
  // The user's pf.conf followed by the three appended lines: the marker comment, the anchor line
  // and the load line that names the anchor file by its full path.
  std::string hooked_pf_conf() const {
    return kUserPfConf +
           "\n# quorvi_isolation - ajoute par Quorvi EDR, retire a la levee d'isolation\n"
           "anchor \"quorvi_isolation\"\nload anchor \"quorvi_isolation\" from \"" +
           anchor().string() + "\"\n";
  }
  // One pin per SOC address, tab separated and tagged with the isolation marker, appended after
  // the user's lines rewritten with LF.
  std::string pinned_hosts() const {
    return "127.0.0.1\tlocalhost\n# keep me  \n\n"
           "10.1.2.3\tsoc.example.com\t# quorvi_isolation\n"
           "2001:db8::7\tsoc.example.com\t# quorvi_isolation\n";
  }
  // The hosts file after the lift: the pins gone, the lines rewritten with LF line ends.
  const std::string kUnpinnedHosts = "127.0.0.1\tlocalhost\n# keep me  \n\n";
  // Everything is as it was before any isolation; a rolled back isolation gives the hosts
  // file back byte for byte.
  void expect_not_isolated(const std::string& hosts) const {
    EXPECT_EQ(read(layout.pf_conf), kUserPfConf);
    EXPECT_EQ(read(layout.hosts_file), hosts);
    EXPECT_FALSE(fs::exists(anchor()));
    EXPECT_FALSE(fs::exists(state_file()));
  }
  // Keeps only the "pfctl -d" calls, so a count shows how many times pf was turned off.
  Args pf_disables() const {
    Args out;
    for (const auto& args : runner.arg_lists(layout.pfctl)) {
      if (args == std::vector<std::string>{"-d"}) out.push_back(args);
    }
    return out;
  }

  const std::string kUrl = "https://soc.example.com:8443/api";
  FakeNetwork network;
  // Declared after network because Host is built from it; moving it above would build it from an
  // unconstructed member.
  Host host{layout, runner, network};
};

TEST_F(IsolationTest, IsolatesPinningAndAllowingTheSocOnTheServerPort) {
  const auto state = isolate_host(host, kUrl);
  ASSERT_TRUE(state) << state.error().what();

  EXPECT_EQ(read(anchor()), anchor_text({"10.1.2.3", "2001:db8::7"}, 8443));
  EXPECT_EQ(read(layout.pf_conf), hooked_pf_conf());
  EXPECT_EQ(read(layout.hosts_file), pinned_hosts());
  // The SOC name is resolved twice with the URL's port, as "host:port".
  EXPECT_EQ(network.resolved, (std::vector<std::string>{"soc.example.com:8443", "soc.example.com:8443"}));
  // Each resolved address is tried in order, written "address:port" with no brackets around IPv6.
  EXPECT_EQ(network.tried, (std::vector<std::string>{"10.1.2.3:8443", "2001:db8::7:8443"}));
  const auto pf_conf = layout.pf_conf.string();
  EXPECT_EQ(runner.arg_lists(layout.pfctl),
            (Args{{"-n", "-f", anchor().string()}, {"-s", "info"}, {"-e"}, {"-f", pf_conf}}));
  EXPECT_EQ(runner.arg_lists(layout.dscacheutil).size(), 1u);

  EXPECT_EQ(state->ips_soc, (std::vector<std::string>{"10.1.2.3", "2001:db8::7"}));
  // pf starts reported off here, so isolation turns it on and records that; lift reads this entry
  // to decide whether to run "pfctl -d".
  EXPECT_EQ(state->regles_desactivees, std::vector<std::string>{"pf:active-par-nous"});
  // 14400 seconds is four hours.
  EXPECT_EQ(state->homme_mort_secs, 14400u);
  EXPECT_GT(state->isole_depuis, 0u);
  EXPECT_LE(state->isole_depuis, state->dernier_contact_soc);
  const auto saved = load_isolation_state(layout);
  ASSERT_TRUE(saved) << saved.error().what();
  EXPECT_EQ(*saved, *state);
  // The record is JSON indented by two spaces, with ips_soc as its first key.
  EXPECT_EQ(read(state_file()).substr(0, 16), "{\n  \"ips_soc\": [");
}

struct FailureCase {
  std::string name;
  std::string url;
  bool resolve_error;
  bool reachable;
  // Each cause is joined to its message with ": ", as the expected texts show.
  std::string chain;   // the message and its causes
  bool rules_applied;  // pf was touched before the failure
};

// The first three cases fail during resolution before any file or program is touched. The last one
// fails after the rules are in force, because clearing network.open makes every connection test
// fail.
const FailureCase kFailureCases[] = {
    {"no_host", "https://", false, true,
     "resolution du SOC avant isolation: URL SOC sans hote exploitable : https://", false},
    {"resolver_error", "https://soc.example.com", true, true,
     "resolution du SOC avant isolation: resolution DNS de soc.example.com: nom inconnu", false},
    {"no_address", "https://unknown.example.com", false, true,
     "resolution du SOC avant isolation: aucune IP resolue pour le SOC (unknown.example.com)", false},
    {"soc_unreachable", "https://soc.example.com", false, false,
     "isolation annulee : le SOC n'etait plus joignable une fois les regles posees", true},
};

class IsolationFailureTest : public IsolationTest, public testing::WithParamInterface<FailureCase> {};

TEST_P(IsolationFailureTest, LeavesTheHostAsItWasAndReportsNothingDone) {
  const auto& c = GetParam();
  network.resolve_error = c.resolve_error;
  if (!c.reachable) network.open.clear();
  const auto state = isolate_host(host, c.url);
  ASSERT_FALSE(state);
  EXPECT_EQ(state.error().chain(), c.chain);
  EXPECT_FALSE(fs::exists(anchor()));
  EXPECT_FALSE(fs::exists(state_file()));
  // After rules were applied, the rollback restores pf.conf and the hosts file and turns pf off
  // exactly once, since isolation had turned it on; before that point, no program runs at all.
  if (c.rules_applied) {
    expect_not_isolated(kUserHosts);
    EXPECT_EQ(pf_disables().size(), 1u);
  } else {
    EXPECT_EQ(read(layout.pf_conf), kUserPfConf);
    EXPECT_EQ(read(layout.hosts_file), kUserHosts);
    EXPECT_TRUE(runner.calls().empty());
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, IsolationFailureTest, testing::ValuesIn(kFailureCases), test::CaseName{});

TEST_F(IsolationTest, FailedRecordRollsBack) {
  // A regular file in place of a directory makes it impossible to create the state folder below
  // it.
  dir.write("not_a_directory", "");
  layout.state_dir = dir.path() / "not_a_directory/state";
  const auto state = isolate_host(host, kUrl);
  ASSERT_FALSE(state);
  EXPECT_EQ(state.error().what(), "isolation annulee : l'etat n'a pas pu etre persiste");
  expect_not_isolated(kUserHosts);
  // The record is written after pf was turned on, so the rollback turns pf off once.
  EXPECT_EQ(pf_disables().size(), 1u);
}

TEST_F(IsolationTest, LoggedErrorsCarryTheLowerErrorUnderTheirMessage) {
  test::LogCapture logs;
  // Hosts that cannot be read: the pin is skipped with its warning, the isolation goes on.
  fs::remove(layout.hosts_file);
  fs::create_directories(layout.hosts_file);
  ASSERT_TRUE(isolate_host(host, kUrl));
  const auto unpinned =
      logs.find("SOC non epingle dans hosts : le canal SOC ne survivra pas a l'expiration du cache DNS");
  ASSERT_TRUE(unpinned);
  const std::string hosts = layout.hosts_file.string();
  // The logged "erreur" field holds the pinning step, then the lower error, joined by ": ".
  EXPECT_EQ(test::field(*unpinned, "erreur"),
            "epinglage du SOC dans " + hosts + ": read hosts file " + hosts + ": not a regular file");

  // A record that cannot be written: its step and the system's error.
  ASSERT_TRUE(lift_isolation(host));
  dir.write("not_a_directory", "");
  layout.state_dir = dir.path() / "not_a_directory/state";
  ASSERT_FALSE(isolate_host(host, kUrl));
  const auto unrecorded = logs.find("Temoin d'isolation non ecrit : retour arriere");
  ASSERT_TRUE(unrecorded);
  const std::optional<std::string> erreur = test::field(*unrecorded, "erreur");
  ASSERT_TRUE(erreur);
  // Only the end of the message is fixed: the OS text and code for ENOTDIR.
  EXPECT_TRUE(erreur->ends_with(": Not a directory (os error 20)")) << *erreur;
}

TEST_F(IsolationTest, LiftRemovesRulesPinsAndRecordAndTurnsPfOff) {
  ASSERT_TRUE(isolate_host(host, kUrl));
  // Makes the fake report pf as on, as it would be after isolation turned it on.
  pf_enabled(true);
  runner.clear_calls();
  ASSERT_TRUE(lift_isolation(host));
  expect_not_isolated(kUnpinnedHosts);
  const auto pf_conf = layout.pf_conf.string();
  EXPECT_EQ(runner.arg_lists(layout.pfctl),
            (Args{{"-a", "quorvi_isolation", "-F", "all"}, {"-f", pf_conf}, {"-d"}}));
  EXPECT_EQ(runner.arg_lists(layout.dscacheutil).size(), 1u);
}

TEST_F(IsolationTest, LiftWithoutRecordStillRemovesRulesAndPinsButLeavesPfOn) {
  ASSERT_TRUE(isolate_host(host, kUrl));
  // A record that cannot be parsed leaves lift unable to know who turned pf on.
  dir.write("var/lib/quorvi/isolation.etat", "{broken");
  ASSERT_TRUE(lift_isolation(host));
  expect_not_isolated(kUnpinnedHosts);
  // Rules and pins still go, but pf stays on.
  EXPECT_EQ(pf_disables().size(), 0u);
}

// The second run sees pf already on; the record keeps the first run's entry, so the later lift
// still turns pf off.
TEST_F(IsolationTest, IsolatingTwiceKeepsTheRecordThatPfWasTurnedOn) {
  ASSERT_TRUE(isolate_host(host, kUrl));
  pf_enabled(true);
  // The new answer replaces the anchor rules and pins with one address, and the pf.conf hook is
  // not added twice.
  network.answers["soc.example.com"] = {"2001:db8::7"};
  const auto again = isolate_host(host, kUrl);
  ASSERT_TRUE(again) << again.error().what();
  EXPECT_EQ(again->regles_desactivees, std::vector<std::string>{"pf:active-par-nous"});
  EXPECT_EQ(read(anchor()), anchor_text({"2001:db8::7"}, 8443));
  EXPECT_EQ(read(layout.pf_conf), hooked_pf_conf());
  EXPECT_EQ(read(layout.hosts_file),
            "127.0.0.1\tlocalhost\n# keep me  \n\n2001:db8::7\tsoc.example.com\t# quorvi_isolation\n");
  ASSERT_TRUE(lift_isolation(host));
  EXPECT_EQ(pf_disables().size(), 1u);
}

struct PfOffCase {
  std::string name;
  std::string blocklist_state;  // empty: no file
  bool pf_turned_off;
};

// A blocklist record that holds addresses still needs pf on, so lift leaves pf on; one that holds
// only domains, or no record at all, lets lift turn pf off.
const PfOffCase kPfOffCases[] = {
    {"no_blocklist", "", true},
    {"blocklist_of_domains_only", R"({"ips": [], "domaines": ["bad.org"]})", true},
    {"blocklist_with_addresses", R"({"ips": ["1.2.3.4"], "domaines": []})", false},
};

class PfOffTest : public IsolationTest, public testing::WithParamInterface<PfOffCase> {};

TEST_P(PfOffTest, LiftTurnsPfOffOnlyWhenTheBlocklistDoesNotNeedIt) {
  const auto& c = GetParam();
  ASSERT_TRUE(isolate_host(host, kUrl));
  if (!c.blocklist_state.empty()) dir.write("var/lib/quorvi/blocklist.etat", c.blocklist_state);
  ASSERT_TRUE(lift_isolation(host));
  EXPECT_EQ(pf_disables().size(), c.pf_turned_off ? 1u : 0u);
  if (c.pf_turned_off) return;
  // The blocklist turns pf off once it holds no address any more.
  pf_enabled(true);
  runner.clear_calls();
  ASSERT_TRUE(blocklist::unblock_ip({layout, runner}, "1.2.3.4"));
  EXPECT_EQ(pf_disables().size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Cases, PfOffTest, testing::ValuesIn(kPfOffCases), test::CaseName{});

}  // namespace
}  // namespace quorvi::isolation

namespace quorvi::isolation {
namespace {

TEST_F(IsolationTest, AFailedPfEnableFailsTheIsolationAndRollsEverythingBack) {
  // Only the enable call fails; the stderr text is carried into the error with its newline.
  runner.answer(layout.pfctl, {"-e"},
                FakeProcessRunner::exited(1, "", "pfctl: DIOCSTART: Permission denied\n"));
  const auto state = isolate_host(host, kUrl);
  ASSERT_FALSE(state);
  EXPECT_EQ(state.error().chain(),
            "application des regles d'isolation: pfctl -e a echoue : pfctl: DIOCSTART: Permission denied\n");
  expect_not_isolated(kUserHosts);
  // pf was never turned on, so the rollback does not turn it off.
  EXPECT_EQ(pf_disables().size(), 0u);
}

// The isolation in force as bytes on the host.
struct Snapshot {
  // The files of the isolation in force, read in full; operator== compares all four.
  std::string anchor, pf_conf, hosts, state;
  bool operator==(const Snapshot&) const = default;
};

struct RepeatCase {
  std::string name;
  std::vector<std::string> new_ips;
  bool reachable;
  std::vector<std::string> failing_pfctl;  // a pfctl call that fails, by its first arguments
  std::string error;                       // empty: the repeat succeeds
};

// Failing pfctl calls are picked by their leading arguments: {"-n"} hits the anchor dry-run check
// and {"-f"} the pf.conf reload.
const RepeatCase kRepeatCases[] = {
    {"same_soc_succeeds", {"10.1.2.3", "2001:db8::7"}, true, {}, ""},
    {"new_soc_addresses_succeed", {"2001:db8::9"}, true, {}, ""},
    {"soc_unreachable_keeps_the_one_in_force",
     {"10.9.9.9"},
     false,
     {},
     "isolation annulee : le SOC n'etait plus joignable une fois les regles posees"},
    {"anchor_rejected_keeps_the_one_in_force",
     {"10.9.9.9"},
     true,
     {"-n"},
     "application des regles d'isolation"},
    {"reload_failure_keeps_the_one_in_force",
     {"10.9.9.9"},
     true,
     {"-f"},
     "application des regles d'isolation"},
};

class RepeatTest : public IsolationTest, public testing::WithParamInterface<RepeatCase> {
 protected:
  Snapshot snapshot() const {
    return {read(anchor()), read(layout.pf_conf), read(layout.hosts_file), read(state_file())};
  }
};

TEST_P(RepeatTest, IsAppliedOnTopAndAFailureLeavesTheIsolationInForceByteForByte) {
  const auto& c = GetParam();
  const auto first = isolate_host(host, kUrl);
  ASSERT_TRUE(first) << first.error().chain();
  // pf is reported on, so the repeat sees pf already enabled.
  pf_enabled(true);
  const Snapshot before = snapshot();
  runner.clear_calls();

  network.answers["soc.example.com"] = c.new_ips;
  // Either every new address accepts connections or none does.
  network.open = c.reachable ? c.new_ips : std::vector<std::string>{};
  if (!c.failing_pfctl.empty()) {
    runner.answer(layout.pfctl, c.failing_pfctl, FakeProcessRunner::exited(1, "", "pfctl: refused\n"));
  }
  const auto again = isolate_host(host, kUrl);
  // A repeat never turns pf off, whether it succeeds or fails.
  EXPECT_TRUE(pf_disables().empty());
  if (c.error.empty()) {
    ASSERT_TRUE(again) << again.error().chain();
    // The first isolation turned pf on: the record stays with the one in force.
    EXPECT_EQ(again->regles_desactivees, std::vector<std::string>{"pf:active-par-nous"});
    EXPECT_EQ(read(anchor()), anchor_text(c.new_ips, 8443));
    // The hook is already in pf.conf, so it stays as it was.
    EXPECT_EQ(read(layout.pf_conf), before.pf_conf);
    EXPECT_EQ(
        read(layout.hosts_file), "127.0.0.1\tlocalhost\n# keep me  \n\n" + [&] {
          std::string pins;
          for (const auto& line : pin_lines(c.new_ips, "soc.example.com")) pins += line + "\n";
          return pins;
        }());
    return;
  }
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().what(), c.error);
  // Every file, the record included, is back to what it was before the repeat.
  EXPECT_EQ(snapshot(), before);
  // The rules in force are loaded again.
  const auto pfctl_calls = runner.arg_lists(layout.pfctl);
  // The last pfctl call reloads pf.conf, which brings back the previous anchor rules.
  EXPECT_EQ(pfctl_calls.back(), (std::vector<std::string>{"-f", layout.pf_conf.string()}));
}

INSTANTIATE_TEST_SUITE_P(Cases, RepeatTest, testing::ValuesIn(kRepeatCases), test::CaseName{});

struct ReleaseCase {
  std::string name;
  std::string hosts;
  std::string after;  // empty: the file is not touched
};

// Files without an isolation pin are left alone, even one carrying another feature's marker; a
// file with a pin loses it and has its CRLF rewritten to LF.
const ReleaseCase kReleaseCases[] = {
    {"without_pins_crlf_untouched", "127.0.0.1\tlocalhost\r\n10.0.0.5 nas", ""},
    {"without_pins_mentioning_another_marker", "0.0.0.0\tbad.org\t# quorvi_blocklist\r\n", ""},
    {"with_pins_removed", "127.0.0.1\tlocalhost\r\n10.1.2.3\tsoc.example.com\t# quorvi_isolation\n",
     "127.0.0.1\tlocalhost\n"},
};

class ReleaseTest : public IsolationTest, public testing::WithParamInterface<ReleaseCase> {};

TEST_P(ReleaseTest, WritesTheHostsFileOnlyWhenItHoldsAPin) {
  const auto& c = GetParam();
  dir.write("etc/hosts", c.hosts);
  // The inode is taken before lift so that a replaced file can be told apart from one left in
  // place.
  struct stat before {};
  ASSERT_EQ(::stat(layout.hosts_file.c_str(), &before), 0);
  ASSERT_TRUE(lift_isolation(host));
  if (c.after.empty()) {
    EXPECT_EQ(read(layout.hosts_file), c.hosts);
    struct stat after {};
    ASSERT_EQ(::stat(layout.hosts_file.c_str(), &after), 0);
    // Together with the unchanged content, the same inode shows the file was not replaced.
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_TRUE(runner.arg_lists(layout.dscacheutil).empty());
  } else {
    EXPECT_EQ(read(layout.hosts_file), c.after);
    EXPECT_EQ(runner.arg_lists(layout.dscacheutil).size(), 1u);
  }
  // pf.conf held no hook: it is not written either.
  EXPECT_EQ(read(layout.pf_conf), kUserPfConf);
}

INSTANTIATE_TEST_SUITE_P(Cases, ReleaseTest, testing::ValuesIn(kReleaseCases), test::CaseName{});

struct UserLineCase {
  std::string name;
  pf::Feature feature;
  std::string line;  // the user's line that mentions an anchor
};

// User lines that name an anchor in a comment, in a commented anchor line, in a load line of
// another file or in a rule's trailing comment. None of them may be taken for the agent's hook, or
// be changed when the hook is removed.
const UserLineCase kUserLineCases[] = {
    {"blocklist_comment", pf::Feature::kBlocklist,
     "# quorvi_blocklist and quorvi_isolation: the agent adds its hook lines below"},
    {"blocklist_commented_anchor_line", pf::Feature::kBlocklist, "#anchor \"quorvi_blocklist\""},
    {"blocklist_load_line_of_another_file", pf::Feature::kBlocklist,
     "load anchor \"quorvi_blocklist\" from \"/etc/pf.anchors/mine\""},
    {"isolation_comment", pf::Feature::kIsolation, "# quorvi_isolation: keep ssh open in my own anchor"},
    {"isolation_rule_naming_it", pf::Feature::kIsolation, "pass quick on lo0 all # not quorvi_isolation"},
};

class UserLineTest : public IsolationTest, public testing::WithParamInterface<UserLineCase> {};

TEST_P(UserLineTest, StaysByteForByteThroughHookAndUnhook) {
  const auto& c = GetParam();
  // The user's text mixes a CRLF line end with kUserPfConf.
  const std::string user = "set skip on lo0\r\n" + c.line + "\n" + kUserPfConf;
  dir.write("etc/pf.conf", user);
  const blocklist::Host pf_host{layout, runner};
  if (c.feature == pf::Feature::kBlocklist) {
    ASSERT_TRUE(blocklist::block_ip(pf_host, "192.0.2.1"));
  } else {
    ASSERT_TRUE(isolate_host(host, kUrl));
  }
  const std::string hooked = read(layout.pf_conf);
  // The hook is appended after the user's bytes, which stay unchanged.
  EXPECT_TRUE(hooked.starts_with(user)) << hooked;
  EXPECT_TRUE(pf::has_hook(hooked, pf::hook_of(layout, c.feature))) << hooked;
  if (c.feature == pf::Feature::kBlocklist) {
    ASSERT_TRUE(blocklist::unblock_ip(pf_host, "192.0.2.1"));
  } else {
    ASSERT_TRUE(lift_isolation(host));
  }
  // Removing the hook gives back the user's file exactly.
  EXPECT_EQ(read(layout.pf_conf), user);
}

INSTANTIATE_TEST_SUITE_P(Cases, UserLineTest, testing::ValuesIn(kUserLineCases), test::CaseName{});

TEST_F(IsolationTest, AMissingStateFolderIsMade) {
  // isolate_host must create the state folder itself.
  fs::remove_all(layout.state_dir);
  const auto state = isolate_host(host, kUrl);
  ASSERT_TRUE(state) << state.error().chain();
  EXPECT_TRUE(fs::exists(state_file()));
}

// ---- A process killed part way, then the next start-up ----

// The steps of a child process that plays the daemon: each program call and connection test
// is one, noted in a file before it runs; at step `kill_at` the child ends at once, as a
// SIGKILL would end the daemon.
struct Steps {
  // -1 never matches done, which starts at 0 and only grows, so the default never kills.
  int kill_at = -1;
  int done = 0;
  fs::path log;
  // done is compared before it is incremented, so kill_at 0 ends the child before its first step
  // runs or is logged. _exit(0) skips destructors, and exit code 0 marks a kill. Each step is
  // appended to the log before it runs, so the parent can see which steps ran.
  void step(const std::string& what) {
    if (done++ == kill_at) ::_exit(0);
    std::ofstream(log, std::ios::app) << what << "\n";
  }
};

class SteppingRunner : public ProcessRunner {
 public:
  SteppingRunner(ProcessRunner& inner, Steps& steps) : inner_(inner), steps_(steps) {}
  Result<ProcessOutcome> run(const ProcessSpec& job) override {
    // Logged as the program's file name plus its arguments, such as "pfctl -e", which the test
    // later searches for.
    std::string line = job.program.filename().string();
    for (const auto& arg : job.args) line += " " + arg;
    steps_.step(line);
    return inner_.run(job);
  }

 private:
  ProcessRunner& inner_;
  Steps& steps_;
};

class SteppingNetwork : public Network {
 public:
  SteppingNetwork(Network& inner, Steps& steps) : inner_(inner), steps_(steps) {}
  // Resolution is not a step, so kill_at counts only program calls and connection tests.
  Result<std::vector<std::string>> resolve(const std::string& host, std::uint16_t port) override {
    return inner_.resolve(host, port);
  }
  bool connects(const std::string& address, std::uint16_t port, std::chrono::seconds timeout) override {
    steps_.step("connect " + address);
    return inner_.connects(address, port, timeout);
  }

 private:
  Network& inner_;
  Steps& steps_;
};

enum class Operation { kIsolate, kLift };

struct KillCase {
  std::string name;
  Operation operation;
  int kill_at;  // the step the daemon is killed at; past the last one it runs to its end
  bool whole;   // what start-up must make of it: the whole isolation, or none of it
};

// isolate: flush of the pins (2 programs), anchor check, pf status, pf on, reload, one
// connection test per SOC address, then the record. lift: flush of the anchor, reload, pf
// off, flush of the pins (2 programs), then the record goes.
std::vector<KillCase> kill_cases() {
  // Case i kills the child at step i, before that step runs. A killed isolation must be removed at
  // start-up, and a killed lift must end as the whole isolation.
  const char* isolate_steps[] = {"pins_flush",        "pins_flush_mdns",   "anchor_check",
                                 "pf_status",         "pf_turned_on",      "pf_conf_reload",
                                 "first_soc_address", "second_soc_address"};
  const char* lift_steps[] = {"anchor_flush", "pf_conf_reload", "pf_turned_off", "pins_flush",
                              "pins_flush_mdns"};
  std::vector<KillCase> cases;
  int i = 0;
  for (const char* step : isolate_steps)
    cases.push_back({std::string("isolate_killed_at_") + step, Operation::kIsolate, i++, false});
  // 99 is past the last step, so the child finishes.
  cases.push_back({"isolate_ran_to_its_end", Operation::kIsolate, 99, true});
  i = 0;
  for (const char* step : lift_steps)
    cases.push_back({std::string("lift_killed_at_") + step, Operation::kLift, i++, true});
  cases.push_back({"lift_ran_to_its_end", Operation::kLift, 99, false});
  return cases;
}

class KilledTest : public IsolationTest, public testing::WithParamInterface<KillCase> {
 protected:
  // Runs the operation in a child process killed at the case's step; true when it was killed.
  bool run_killed(const KillCase& c, Steps& steps) {
    // The child works on copies of the fixture's memory, so its recorded calls and pf state never
    // reach the parent; only file changes and the steps log do.
    const pid_t child = ::fork();
    if (child == 0) {
      SteppingRunner stepping_runner(runner, steps);
      SteppingNetwork stepping_network(network, steps);
      const Host killed{layout, stepping_runner, stepping_network};
      if (c.operation == Operation::kIsolate) {
        (void)isolate_host(killed, kUrl);
      } else {
        (void)lift_isolation(killed);
      }
      ::_exit(1);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }
};

TEST_P(KilledTest, StartUpMakesTheIsolationWholeOrNoneAndSaysWhich) {
  const auto& c = GetParam();
  bool pf_on = false;
  if (c.operation == Operation::kLift) {
    // The lift cases start from an isolation made in the parent, with pf on.
    ASSERT_TRUE(isolate_host(host, kUrl));
    pf_on = true;
    pf_enabled(true);
  }
  Steps steps{c.kill_at, 0, dir.path() / "steps.log"};
  EXPECT_EQ(run_killed(c, steps), c.kill_at < 99);
  const std::string done = read(steps.log);
  // The parent's fake never saw the child's calls, so pf's state is replayed from the logged
  // "pfctl -e" and "pfctl -d" steps.
  if (done.find("pfctl -e\n") != std::string::npos) pf_on = true;
  if (done.find("pfctl -d\n") != std::string::npos) pf_on = false;
  pf_enabled(pf_on);
  // Only reconcile_isolation's calls are recorded from here on.
  runner.clear_calls();

  test::LogCapture logs;
  const Reconciled reconciled = reconcile_isolation(host, kUrl);
  // pf's state is then followed through the calls made at start-up.
  for (const auto& args : runner.arg_lists(layout.pfctl)) {
    if (args == std::vector<std::string>{"-e"}) pf_on = true;
    if (args == std::vector<std::string>{"-d"}) pf_on = false;
  }
  if (c.whole) {
    EXPECT_EQ(reconciled, Reconciled::kWhole);
    EXPECT_EQ(read(anchor()), anchor_text({"10.1.2.3", "2001:db8::7"}, 8443));
    EXPECT_EQ(read(layout.pf_conf), hooked_pf_conf());
    EXPECT_EQ(read(layout.hosts_file), pinned_hosts());
    EXPECT_TRUE(pf_on);
    const auto state = load_isolation_state(layout);
    ASSERT_TRUE(state) << state.error().chain();
    // Whoever lifts it later turns pf off: isolation turned it on.
    EXPECT_EQ(state->regles_desactivees, std::vector<std::string>{"pf:active-par-nous"});
    EXPECT_EQ(logs.count("Isolation retablie au demarrage : seul le SOC reste joignable"), 1u);
  } else {
    // A killed isolation leaves something behind to remove (kRemoved); a lift that ran to its end
    // leaves nothing (kNone).
    EXPECT_EQ(reconciled, c.kill_at < 99 ? Reconciled::kRemoved : Reconciled::kNone);
    const std::string hosts = read(layout.hosts_file);
    // Depending on the step reached, the hosts file is either the untouched original or the LF
    // rewrite left after pins were removed.
    EXPECT_TRUE(hosts == kUserHosts || hosts == kUnpinnedHosts) << hosts;
    EXPECT_EQ(read(layout.pf_conf), kUserPfConf);
    EXPECT_FALSE(fs::exists(anchor()));
    EXPECT_FALSE(fs::exists(state_file()));
    EXPECT_FALSE(pf_on);
    EXPECT_FALSE(pf::has_record(layout, pf::Feature::kIsolation));
    EXPECT_EQ(logs.count("Isolation incomplete retiree au demarrage : poste non isole"),
              c.kill_at < 99 ? 1u : 0u);
  }
  // A second start finds it consistent and changes nothing.
  const std::string pf_conf = read(layout.pf_conf), hosts = read(layout.hosts_file);
  // A whole isolation is reported as kWhole again; a host with none is reported as kNone.
  EXPECT_EQ(reconcile_isolation(host, kUrl), c.whole ? Reconciled::kWhole : Reconciled::kNone);
  EXPECT_EQ(read(layout.pf_conf), pf_conf);
  EXPECT_EQ(read(layout.hosts_file), hosts);
}

INSTANTIATE_TEST_SUITE_P(Cases, KilledTest, testing::ValuesIn(kill_cases()), test::CaseName{});

// With a record that cannot be read, start-up changes nothing, runs no program and logs once.
TEST_F(IsolationTest, AnUnreadableRecordAtStartUpLeavesTheHostAsItIsAndSaysSo) {
  ASSERT_TRUE(isolate_host(host, kUrl));
  dir.write("var/lib/quorvi/isolation.etat", "{broken");
  const std::string pf_conf = read(layout.pf_conf), hosts = read(layout.hosts_file);
  runner.clear_calls();
  test::LogCapture logs;
  EXPECT_EQ(reconcile_isolation(host, kUrl), Reconciled::kUnchanged);
  EXPECT_EQ(logs.count("Etat d'isolation illisible au demarrage : isolation laissee en l'etat"), 1u);
  EXPECT_EQ(read(layout.pf_conf), pf_conf);
  EXPECT_EQ(read(layout.hosts_file), hosts);
  EXPECT_TRUE(fs::exists(anchor()));
  EXPECT_TRUE(runner.calls().empty());
}

// With no isolation anywhere, start-up reports kNone, runs no program and logs nothing.
TEST_F(IsolationTest, ACleanHostAtStartUpIsLeftAloneWithoutAWord) {
  test::LogCapture logs;
  EXPECT_EQ(reconcile_isolation(host, kUrl), Reconciled::kNone);
  EXPECT_TRUE(runner.calls().empty());
  EXPECT_EQ(read(layout.hosts_file), kUserHosts);
  EXPECT_TRUE(logs.records().empty());
}

}  // namespace
}  // namespace quorvi::isolation
