// The real quorvi-heartbeat binary in the sandbox: the update marker left by a self-update is
// acknowledged by the daemon that starts after it.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "common/crypto.h"
#include "tests/e2e/sandbox.h"
#include "tests/support/case_name.h"
#include "tests/support/fake_soc.h"
#include "tests/support/fake_soc_rules.h"
#include "tests/support/temp_dir.h"

namespace quorvi::test {
namespace {

using namespace std::chrono_literals;
using test::PrintTo;

std::string crypto_sha256_hex(const std::string& bytes) { return quorvi::crypto::sha256_hex(bytes); }

// The daemon installed in the sandbox, pointed at the fake SOC, with its identity and key.
void prepare_daemon(Sandbox& sandbox, const FakeSoc& soc) {
  sandbox.trust_certificate(soc.ca_pem());
  sandbox.install(QUORVI_HEARTBEAT_BINARY, "/opt/quorvi/quorvi-heartbeat");
  sandbox.write("/opt/quorvi/config.toml",
                "[sender]\nserver_url = \"" + soc.base_url() + "\"\nverify_tls = true\n");
  sandbox.write("/etc/machine-id", "5f0c1d2e3a4b5c6d7e8f90a1b2c3d4e5\n");
  sandbox.write("/var/lib/quorvi/nevlox-edr.key", "demo-api-key\n", 0600);
}

struct MarkerRun {
  const char* name;
  std::string version_depart;
  std::string version_cible;
  std::string status;
  std::string message;
};

class UpdateMarkerE2E : public ::testing::TestWithParam<MarkerRun> {
 protected:
  void SetUp() override {
    if (auto why = Sandbox::unavailable_reason(QUORVI_SANDBOX_RUNNER)) GTEST_SKIP() << *why;
  }
};

TEST_P(UpdateMarkerE2E, TheRestartedDaemonAcknowledgesAndDropsTheMarker) {
  const MarkerRun& c = GetParam();
  TempDir dir;
  FakeSoc soc;
  Sandbox sandbox(dir.path() / "root", QUORVI_SANDBOX_RUNNER, QUORVI_STANDINS_DIR);
  prepare_daemon(sandbox, soc);
  const std::string launched = FakeSoc::rfc3339(
      std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now() - 1min));
  sandbox.write("/var/lib/quorvi/maj-en-cours.json",
                "{\n  \"command_id\": \"cmd-update-1\",\n  \"version_depart\": \"" + c.version_depart +
                    "\",\n  \"version_cible\": \"" + c.version_cible + "\",\n  \"lance_a\": \"" + launched +
                    "\"\n}");

  sandbox.start({"/opt/quorvi/quorvi-heartbeat", "run"}, dir.path() / "daemon.out");
  const bool acknowledged = soc.wait_for_acks(1, 60s);
  ASSERT_TRUE(soc.wait_for_heartbeats(1, 30s));
  sandbox.stop();
  ASSERT_TRUE(acknowledged) << read_file(dir.path() / "daemon.out");

  const std::vector<AckRecord> acks = soc.acks();
  ASSERT_EQ(acks.size(), 1u);
  EXPECT_EQ(acks[0].command_id, "cmd-update-1");
  EXPECT_EQ(acks[0].status, c.status);
  EXPECT_EQ(acks[0].message, c.message);
  EXPECT_FALSE(acks[0].hostname.empty());
  EXPECT_EQ(acks[0].request.header("X-EDR-API-Key"), "demo-api-key");
  EXPECT_FALSE(std::filesystem::exists(sandbox.host_path("/var/lib/quorvi/maj-en-cours.json")));
  // The acknowledgement comes before the pass's heartbeat.
  const std::vector<SocRequest> requests = soc.requests();
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests.front().path, "/heartbeat/ack");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, UpdateMarkerE2E,
    ::testing::Values(MarkerRun{"new_version_runs", "2.3.3", "2.3.4", "completed",
                                "mise a jour effectuee : 2.3.3 -> 2.3.4"},
                      MarkerRun{"old_version_still_runs", "2.3.4", "2.4.0", "failed",
                                "le poste tourne toujours en 2.3.4 apres tentative d'installation de 2.4.0"}),
    CaseName{});

// The core actions sync_rules and update through the real daemon. They skip while the
// daemon's executor does not carry these actions out.
constexpr std::string_view kKeyHex = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";

class CoreActionE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = Sandbox::unavailable_reason(QUORVI_SANDBOX_RUNNER)) GTEST_SKIP() << *why;
    prepare_daemon(sandbox_, soc_);
  }
  void TearDown() override {
    if (sandbox_.running()) sandbox_.stop();
  }

  // Starts the daemon, whose first heartbeat gets one unsigned command, and waits for `acks`
  // acknowledgements. Returns false when the executor did not carry the action out.
  bool run_command(const std::string& id, const std::string& action, std::size_t acks) {
    soc_.script_heartbeat(
        Json{{"status", "ok"}, {"commands", {{{"id", id}, {"action", action}, {"params", Json::object()}}}}});
    sandbox_.start({"/opt/quorvi/quorvi-heartbeat", "run"}, dir_.path() / "daemon.out");
    const bool first = soc_.wait_for_acks(1, 60s);
    std::vector<AckRecord> got = soc_.acks();
    if (!got.empty() && got[0].message.find("is not available on this agent") != std::string::npos) {
      ADD_FAILURE() << got[0].message;
      return false;
    }
    EXPECT_TRUE(first && soc_.wait_for_acks(acks, 120s)) << read_file(dir_.path() / "daemon.out");
    return true;
  }

  TempDir dir_;
  FakeSoc soc_;
  Sandbox sandbox_{dir_.path() / "root", QUORVI_SANDBOX_RUNNER, QUORVI_STANDINS_DIR};
};

TEST_F(CoreActionE2E, SyncRulesWritesTheRuleFilesAndTheBase) {
  test::serve_rule_pages(soc_, "sigma", "macos", [](const RulePageQuery&) {
    return SocReply{200, test::bare_page({test::rule_json("s.yml", "title: s")})};
  });
  test::serve_rule_pages(soc_, "yara", "macos", [](const RulePageQuery& q) {
    std::vector<Json> rules;
    if (q.tier == "prevent") rules.push_back(test::rule_json("y.yar", "rule Y {}", "prevent"));
    return SocReply{200, test::wrapper_page(rules, rules.size())};
  });
  test::serve_manifest(soc_, "macos", "sig-1");
  sandbox_.write("/var/lib/quorvi/cle_regles", std::string(kKeyHex) + "\n", 0600);
  ASSERT_TRUE(run_command("cmd-sync-1", "sync_rules", 1));
  sandbox_.stop();
  const AckRecord ack = soc_.acks().at(0);
  EXPECT_EQ(ack.status, "completed");
  EXPECT_EQ(ack.message, "Sigma: 1, YARA: 1, base reconstruite (1 yara + 1 sigma)");
  EXPECT_EQ(read_file(sandbox_.host_path("/opt/quorvi/rules/sigma/s.yml")), "title: s");
  EXPECT_EQ(read_file(sandbox_.host_path("/opt/quorvi/rules/yara/y.yar")), "rule Y {}");
  EXPECT_TRUE(std::filesystem::exists(sandbox_.host_path("/opt/quorvi/rules/yara/yara_metadata.json")));
  EXPECT_TRUE(std::filesystem::exists(sandbox_.host_path("/var/lib/quorvi/bdd.quorvi")));
  EXPECT_NE(read_file(sandbox_.host_path("/var/db/quorvi-standins/launchctl.log"))
                .find("kickstart -k system/com.quorvi.tessarin-threats"),
            std::string::npos);
}

// The update check offers `file` with the digest of `digest_of`.
void offer_update(FakeSoc& soc, const std::string& file, const std::string& bytes,
                  const std::string& digest_of) {
  const Json info{{"update_available", true},
                  {"latest_version", "2.4.0"},
                  {"download_url", soc.base_url() + "/pkg/" + file},
                  {"sha256", crypto_sha256_hex(digest_of)}};
  test::serve_update_check(soc, [info](const std::string&, const std::string&) {
    return SocReply{200, info.dump()};
  });
  test::serve_package(soc, "/pkg/" + file, bytes, false);
}

TEST_F(CoreActionE2E, UpdateInstallsAPackageThroughTheInstaller) {
  offer_update(soc_, "quorvi-2.4.0.pkg", "package bytes", "package bytes");
  ASSERT_TRUE(run_command("cmd-update-1", "update", 2));
  sandbox_.stop();
  const std::vector<AckRecord> acks = soc_.acks();
  ASSERT_EQ(acks.size(), 2u);
  EXPECT_EQ(acks[0].status, "in_progress");
  EXPECT_EQ(acks[0].message, "paquet 2.4.0 telecharge, installation lancee");
  EXPECT_EQ(acks[1].status, "completed");
  EXPECT_EQ(acks[1].message, "Updated to v2.4.0");
  EXPECT_EQ(read_file(sandbox_.host_path("/var/db/quorvi-standins/installed.pkg")), "package bytes");
  EXPECT_FALSE(std::filesystem::exists(sandbox_.host_path("/var/lib/quorvi/maj-en-cours.json")));
}

TEST_F(CoreActionE2E, UpdateMountsADiskImage) {
  offer_update(soc_, "quorvi.dmg", "Quorvi.pkg\n", "Quorvi.pkg\n");
  ASSERT_TRUE(run_command("cmd-update-2", "update", 2));
  sandbox_.stop();
  EXPECT_EQ(soc_.acks().at(1).message, "Updated to v2.4.0");
  EXPECT_EQ(read_file(sandbox_.host_path("/var/db/quorvi-standins/installed.pkg")), "Quorvi.pkg");
  const std::string hdiutil = read_file(sandbox_.host_path("/var/db/quorvi-standins/hdiutil.log"));
  EXPECT_NE(hdiutil.find("attach "), std::string::npos);
  EXPECT_NE(hdiutil.find("detach "), std::string::npos);
}

TEST_F(CoreActionE2E, UpdateRefusesAPackageWhoseDigestDiffers) {
  offer_update(soc_, "quorvi-2.4.0.pkg", "package bytes", "other bytes");
  ASSERT_TRUE(run_command("cmd-update-3", "update", 1));
  sandbox_.stop();
  const AckRecord ack = soc_.acks().at(0);
  EXPECT_EQ(ack.status, "failed");
  EXPECT_TRUE(ack.message.starts_with("SHA256 mismatch: expected ")) << ack.message;
  EXPECT_FALSE(std::filesystem::exists(sandbox_.host_path("/var/db/quorvi-standins/installed.pkg")));
  EXPECT_FALSE(std::filesystem::exists(sandbox_.host_path("/var/lib/quorvi/maj-en-cours.json")));
}

// The package replaces the service during the installation: the daemon is killed, its marker
// stays, and the daemon that starts next acknowledges the command.
TEST_F(CoreActionE2E, TheMarkerCarriesTheOutcomeAcrossARestart) {
  offer_update(soc_, "quorvi-2.4.0.pkg", "package bytes", "package bytes");
  sandbox_.write("/var/db/quorvi-standins/installer.kill-caller", "");
  ASSERT_TRUE(run_command("cmd-update-4", "update", 1));
  EXPECT_EQ(soc_.acks().at(0).status, "in_progress");
  for (int i = 0; i < 200 && sandbox_.find_process("quorvi-heartbeat"); ++i)
    std::this_thread::sleep_for(50ms);
  sandbox_.stop();
  ASSERT_TRUE(std::filesystem::exists(sandbox_.host_path("/var/lib/quorvi/maj-en-cours.json")));
  // A temporary file of an interrupted write waits beside the state files. (The sandbox's /tmp
  // is a file system of its own, out of the test's sight: the update folders left there are
  // the unit tests' to check.)
  sandbox_.write("/var/lib/quorvi/.blocklist.etat.tmp-4242", "half written");

  std::filesystem::remove(sandbox_.host_path("/var/db/quorvi-standins/installer.kill-caller"));
  sandbox_.start({"/opt/quorvi/quorvi-heartbeat", "run"}, dir_.path() / "daemon2.out");
  ASSERT_TRUE(soc_.wait_for_acks(2, 60s)) << read_file(dir_.path() / "daemon2.out");
  // The daemon that starts next removes it before anything else writes.
  EXPECT_FALSE(std::filesystem::exists(sandbox_.host_path("/var/lib/quorvi/.blocklist.etat.tmp-4242")));
  // The marker goes once the acknowledgement's answer is back in the daemon.
  const std::filesystem::path marker = sandbox_.host_path("/var/lib/quorvi/maj-en-cours.json");
  for (int i = 0; i < 200 && std::filesystem::exists(marker); ++i) std::this_thread::sleep_for(50ms);
  sandbox_.stop();
  const AckRecord final_ack = soc_.acks().at(1);
  EXPECT_EQ(final_ack.command_id, "cmd-update-4");
  // The same build restarts, so the old version still runs.
  EXPECT_EQ(final_ack.status, "failed");
  EXPECT_EQ(final_ack.message, "le poste tourne toujours en 2.3.4 apres tentative d'installation de 2.4.0");
  EXPECT_FALSE(std::filesystem::exists(marker));
}

}  // namespace
}  // namespace quorvi::test
