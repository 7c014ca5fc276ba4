// The real quorvi-heartbeat binary in the sandbox: the update marker left by a self-update is
// acknowledged by the daemon that starts after it.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "tests/e2e/sandbox.h"
#include "tests/support/case_name.h"
#include "tests/support/fake_soc.h"
#include "tests/support/temp_dir.h"

namespace quorvi::test {
namespace {

using namespace std::chrono_literals;
using test::PrintTo;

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
  sandbox.trust_certificate(soc.ca_pem());
  sandbox.install(QUORVI_HEARTBEAT_BINARY, "/opt/quorvi/quorvi-heartbeat");
  sandbox.write("/opt/quorvi/config.toml",
                "[sender]\nserver_url = \"" + soc.base_url() + "\"\nverify_tls = true\n");
  sandbox.write("/etc/machine-id", "5f0c1d2e3a4b5c6d7e8f90a1b2c3d4e5\n");
  sandbox.write("/var/lib/quorvi/nevlox-edr.key", "demo-api-key\n", 0600);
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

}  // namespace
}  // namespace quorvi::test
