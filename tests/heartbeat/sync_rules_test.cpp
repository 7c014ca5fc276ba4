/*
 * Tests the rules sync command end to end against a fake SOC. Sigma and YARA rules are downloaded
 * into a rules folder beside the executable. The encrypted rule base under var/lib is rebuilt only
 * when a valid 32-byte key file is present. The engine service is then restarted with launchctl
 * kickstart -k. The fixture serves two Sigma rules, one YARA rule and a manifest, and runs
 * run_sync_rules on its runtime. It records process runs and logs, so each test can check the
 * summary text, the files, the restarts and the log fields.
 */
#include "heartbeat/sync_rules.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>

#include "tests/support/fake_clock.h"
#include "tests/support/fake_process_runner.h"
#include "tests/support/fake_soc_rules.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"

namespace quorvi::heartbeat {
namespace {

using test::Json;
using test::RulePageQuery;
using test::SocReply;

constexpr std::string_view kKeyHex = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";

class SyncRules : public ::testing::Test {
 protected:
  SyncRules() : runtime_(2) {
    exe_dir_ = dir_.mkdir("opt/quorvi");
    test::serve_rule_pages(soc_, "sigma", "macos", [](const RulePageQuery&) {
      return SocReply{200, test::bare_page({test::rule_json("s1.yml", "title: one"),
                                            test::rule_json("s2.yml", "title: two")})};
    });
    test::serve_rule_pages(soc_, "yara", "macos", [](const RulePageQuery& q) {
      std::vector<Json> rules;
      // Only the prevent tier returns a rule, so YARA counts 1 whichever tiers are asked for.
      if (q.tier == "prevent") rules.push_back(test::rule_json("y.yar", "rule Y {}", "prevent"));
      return SocReply{200, test::wrapper_page(rules, rules.size())};
    });
    test::serve_manifest(soc_, "macos", "sig-1");
  }

  // Roots every system path in the temporary directory and places the executable under opt/quorvi.
  SystemLayout layout() const { return SystemLayout::rooted(dir_.path(), exe_dir_ / "quorvi-heartbeat"); }

  Result<std::string> run() {
    SocEndpoint endpoint{soc_.base_url(), false, [] { return std::string("key-1"); }};
    ConfigLoadContext context;
    context.executable_path = exe_dir_ / "quorvi-heartbeat";
    context.working_dir = dir_.path();
    const SystemLayout l = layout();
    return runtime_.block_on(run_sync_rules(endpoint, l, context, runtime_.blocking_pool(), runner_, clock_));
  }

  // The key file holds hex text; a trailing newline is accepted.
  void write_key(const std::string& text) { dir_.write("var/lib/quorvi/cle_regles", text); }
  std::vector<std::vector<std::string>> restarts() const { return runner_.arg_lists(layout().launchctl); }

  test::FakeSoc soc_;
  test::TempDir dir_;
  std::filesystem::path exe_dir_;
  Runtime runtime_;
  test::FakeProcessRunner runner_;
  std::shared_ptr<test::ManualClock> clock_ = std::make_shared<test::ManualClock>();
  test::LogCapture logs_;
};

const std::vector<std::vector<std::string>> kRestart = {
    {"kickstart", "-k", "system/com.quorvi.tessarin-threats"}};

// The first run writes the rule files, rebuilds the base from 1 YARA and 2 Sigma rules, and
// restarts the engine once. The second run reports the base up to date with 0 + 0.
TEST_F(SyncRules, FilesThenBaseThenRestart) {
  write_key(std::string(kKeyHex) + "\n");
  Result<std::string> reply = run();
  ASSERT_TRUE(reply) << reply.error().report();
  EXPECT_EQ(*reply, "Sigma: 2, YARA: 1, base reconstruite (1 yara + 2 sigma)");
  EXPECT_EQ(test::read_file(exe_dir_ / "rules/sigma/s2.yml"), "title: two");
  EXPECT_EQ(test::read_file(exe_dir_ / "rules/yara/y.yar"), "rule Y {}");
  EXPECT_TRUE(std::filesystem::exists(exe_dir_ / "rules/yara/yara_metadata.json"));
  EXPECT_TRUE(std::filesystem::exists(dir_.path() / "var/lib/quorvi/bdd.quorvi"));
  EXPECT_EQ(restarts(), kRestart);
  // The restart is bounded: a hung launchctl is killed after its time limit.
  EXPECT_EQ(runner_.calls().back().timeout,
            std::optional<std::chrono::milliseconds>(std::chrono::seconds(30)));

  Result<std::string> again = run();
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, "Sigma: 2, YARA: 1, base a jour (0 yara + 0 sigma)");
}

TEST_F(SyncRules, KeyProblemsLeaveTheBaseAlone) {
  // Three key problems: no file, "0a0b" (4 hex digits, 2 bytes where 32 are needed) and non-hex
  // text. Each run still syncs the files and restarts the engine, but never creates the base and
  // logs a reason for each.
  for (const char* key : {"", "0a0b", "zz"}) {
    if (*key != '\0') write_key(key);
    Result<std::string> reply = run();
    ASSERT_TRUE(reply) << reply.error().report();
    EXPECT_EQ(*reply, "Sigma: 2, YARA: 1, base SANS CLE") << key;
  }
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / "var/lib/quorvi/bdd.quorvi"));
  const auto reasons =
      logs_.with_message("Cle de poste absente : la base chiffree ne peut pas etre alimentee");
  ASSERT_EQ(reasons.size(), 3u);
  EXPECT_TRUE(test::field(reasons[1], "raison")->starts_with("cle de regles de 2 octets, 32 attendus"));
  EXPECT_TRUE(test::field(reasons[2], "raison")->starts_with("cle de regles non hexadecimale"));
  EXPECT_EQ(restarts().size(), 3u);
}

TEST_F(SyncRules, RefusedFamilyCountsZeroButTheBaseIsBuilt) {
  // The first Sigma request (the family's own download) is refused; the rule base's
  // download that follows is served.
  auto calls = std::make_shared<std::atomic<int>>(0);
  // The counter is shared with the handler, so only the first Sigma request is refused.
  soc_.on("GET", "/rules/sigma/macos", [calls](const test::SocRequest&) {
    if (++*calls == 1) return SocReply{403, ""};
    return SocReply{200, test::bare_page({test::rule_json("s1.yml", "title: one")})};
  });
  write_key(std::string(kKeyHex));
  Result<std::string> reply = run();
  ASSERT_TRUE(reply) << reply.error().report();
  // The Sigma count is 0 because the family download was refused, yet the base still holds the one
  // Sigma rule from its own download.
  EXPECT_EQ(*reply, "Sigma: 0, YARA: 1, base reconstruite (1 yara + 1 sigma)");
}

// With every download failing, the result is an error whose text is the summary. The engine is
// still restarted and keeps its previous rule set.
TEST_F(SyncRules, EverythingFailingIsAFailedCommand) {
  soc_.on("GET", "/rules/sigma/macos", [](const test::SocRequest&) { return SocReply{500, ""}; });
  soc_.on("GET", "/rules/yara/macos", [](const test::SocRequest&) { return SocReply{500, ""}; });
  write_key(std::string(kKeyHex));
  Result<std::string> reply = run();
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().what(), "Sigma: 0, YARA: 0, base EN ECHEC");
  EXPECT_TRUE(
      logs_.find("Synchro de la base chiffree ECHOUEE \xE2\x80\x94 le moteur reste sur son jeu precedent"));
  EXPECT_EQ(restarts(), kRestart);
}

// An unclosed table header in config.toml ends the run before any request is sent or any restart
// is made.
TEST_F(SyncRules, BadConfigurationEndsBeforeAnything) {
  dir_.write("opt/quorvi/config.toml", "[sender\n");
  Result<std::string> reply = run();
  ASSERT_FALSE(reply);
  EXPECT_TRUE(soc_.requests().empty());
  EXPECT_TRUE(restarts().empty());
}

}  // namespace
}  // namespace quorvi::heartbeat
