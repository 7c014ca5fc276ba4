// The posture collectors in the real quorvi-heartbeat binary, in the sandbox against the fake
// SOC, with the softwareupdate, system_profiler and sysctl stand-ins at their macOS paths.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "tests/e2e/sandbox.h"
#include "tests/support/fake_soc.h"
#include "tests/support/temp_dir.h"

namespace quorvi::test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Reads the whole file as bytes; a file that cannot be opened gives an empty string, so the
// failure messages that print it stay usable.
std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Builds one command in the shape the daemon reads from a reply; `params` defaults to an empty
// object so actions without arguments still carry the key.
Json command(std::string id, std::string action, Json params = Json::object()) {
  return {{"id", std::move(id)}, {"action", std::move(action)}, {"params", std::move(params)}};
}

// A capability set that enables the three posture capabilities.
Json posture_capabilities() {
  // Cast to nanoseconds to match the time point `FakeSoc::rfc3339` takes; the set is asserted as
  // of now, and its version 4 comes back as the heartbeat's `capabilities_version`.
  auto now = std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
  Json enabled = {{"enabled", true}, {"config", Json::object()}, {"policy_id", "posture"}};
  return {
      {"version", 4},
      {"asserted_at", FakeSoc::rfc3339(now)},
      {"capabilities", {{"patch_management", enabled}, {"zero_trust", enabled}, {"rmm_inventory", enabled}}},
  };
}

// Enables the three posture capabilities and asks for every posture action.
Json posture_reply() {
  // The capabilities travel in the same reply as the commands; the five commands are acknowledged
  // in this order, which the test's ack indexes 0 to 4 rely on.
  Json capabilities = posture_capabilities();
  return Json{{"status", "ok"},
              {"commands",
               {command("scan-1", "scan_patches"),
                command("deploy-1", "deploy_patch", {{"patch_id", "macOS Sonoma 14.6-23G80"}}),
                command("deploy-all-1", "deploy_all_patches"), command("zt-1", "analyze_zero_trust"),
                command("inv-1", "rmm_collect_inventory")}},
              {"capabilities", capabilities}};
}

// One newline-terminated JSONL record, so the threats file holds exactly one complete line for the
// zero trust analysis.
constexpr const char* kThreatLine =
    R"({"hostname":"mac-01","user.name":"alice","rule.severity":"critical","rule.name":"Credential dump"})"
    "\n";

class PostureE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = Sandbox::unavailable_reason(QUORVI_SANDBOX_RUNNER)) GTEST_SKIP() << *why;
  }

  // The daemon installed and configured against `soc`, with one threat line to analyse.
  void prepare(Sandbox& sandbox, const FakeSoc& soc) const {
    // The SOC's CA must be trusted before the daemon runs with `verify_tls = true`, or its TLS
    // checks against the fake SOC would fail.
    sandbox.trust_certificate(soc.ca_pem());
    sandbox.install(QUORVI_HEARTBEAT_BINARY, "/opt/quorvi/quorvi-heartbeat");
    // `data_dir` is relative; the tests then find the daemon's data under /opt/quorvi/data, beside
    // this configuration.
    sandbox.write("/opt/quorvi/config.toml",
                  "[agent]\ndata_dir = \"data\"\n\n[logging]\nlevel = \"info\"\n\n[sender]\nserver_url = \"" +
                      soc.base_url() + "\"\nverify_tls = true\n");
    sandbox.write("/etc/machine-id", "5f0c1d2e3a4b5c6d7e8f90a1b2c3d4e5\n");
    sandbox.write("/var/lib/quorvi/nevlox-edr.key", "demo-api-key\n", 0600);
    sandbox.write("/opt/quorvi/data/threats.jsonl", kThreatLine);
  }
};

TEST_F(PostureE2E, CommandsAreAcknowledgedAndTheNextHeartbeatCarriesTheFigures) {
  TempDir dir;
  FakeSoc soc;
  std::mutex mutex;
  std::condition_variable answered_more;
  std::vector<Json> heartbeats;
  // The request is stored under the mutex before the notify, so the waiter sees the new count;
  // `size() == 1` after the push means only the very first heartbeat gets the posture commands.
  soc.on("POST", "/heartbeat", [&](const SocRequest& request) {
    std::lock_guard lock(mutex);
    heartbeats.push_back(request.json);
    answered_more.notify_all();
    return SocReply{200, (heartbeats.size() == 1 ? posture_reply() : Json::object()).dump()};
  });

  const fs::path root = dir.path() / "root";
  Sandbox sandbox(root, QUORVI_SANDBOX_RUNNER, QUORVI_STANDINS_DIR);
  sandbox.trust_certificate(soc.ca_pem());
  sandbox.install(QUORVI_HEARTBEAT_BINARY, "/opt/quorvi/quorvi-heartbeat");
  sandbox.write("/opt/quorvi/config.toml",
                "[agent]\ndata_dir = \"data\"\n\n[logging]\nlevel = \"info\"\n\n[sender]\nserver_url = \"" +
                    soc.base_url() + "\"\nverify_tls = true\n");
  sandbox.write("/etc/machine-id", "5f0c1d2e3a4b5c6d7e8f90a1b2c3d4e5\n");
  sandbox.write("/var/lib/quorvi/nevlox-edr.key", "demo-api-key\n", 0600);
  sandbox.write(
      "/opt/quorvi/data/threats.jsonl",
      R"({"hostname":"mac-01","user.name":"alice","rule.severity":"critical","rule.name":"Credential dump"})"
      "\n");
  // The daemon's output goes to daemon.out, printed when an assertion fails.
  sandbox.start({"/opt/quorvi/quorvi-heartbeat", "run"}, root / "daemon.out");

  // The sandbox is stopped only after both waits, so the second heartbeat is already recorded;
  // `acked` is asserted after `stop()` because an ASSERT returns early and would otherwise leave
  // the daemon running.
  const bool acked = soc.wait_for_acks(5, 120s);
  {
    std::unique_lock lock(mutex);
    answered_more.wait_for(lock, 60s, [&] { return heartbeats.size() >= 2; });
  }
  sandbox.stop();
  ASSERT_TRUE(acked) << read(root / "daemon.out");

  std::vector<AckRecord> acks = soc.acks();
  ASSERT_EQ(acks.size(), 5u);
  // Formats "id status: message" so a mismatch shows all three at once.
  auto ack = [&](std::size_t i) {
    return acks[i].command_id + " " + acks[i].status + ": " + acks[i].message;
  };
  EXPECT_EQ(ack(0), "scan-1 completed: 8 installed, 6 available");
  EXPECT_EQ(
      ack(1),
      "deploy-1 completed: macOS Sonoma 14.6-23G80 installee \u2014 redemarrage necessaire pour l'appliquer");
  EXPECT_EQ(ack(2), "deploy-all-1 completed: mises a jour installees");
  EXPECT_EQ(ack(3), "zt-1 completed: 2 entities, 2 anomalies");
  EXPECT_TRUE(ack(4).starts_with("inv-1 completed: Inventory: ")) << ack(4);

  // The patch id reached softwareupdate as one argument.
  const std::string calls = read(root / "var/db/quorvi-standins/softwareupdate.log");
  EXPECT_NE(calls.find("--install macOS Sonoma 14.6-23G80\n"), std::string::npos) << calls;
  EXPECT_NE(calls.find("--install --recommended\n"), std::string::npos) << calls;

  std::lock_guard lock(mutex);
  ASSERT_GE(heartbeats.size(), 2u);
  // The first heartbeat reports the empty stores; the second the stores the commands filled.
  EXPECT_EQ(heartbeats[0]["patches"]["total_endpoints"], 0);
  EXPECT_FALSE(heartbeats[0]["patches"].contains("last_scan"));
  const Json& patches = heartbeats[1]["patches"];
  EXPECT_EQ(patches["total_endpoints"], 1);
  EXPECT_TRUE(patches.contains("last_scan"));
  // After the rescan that follows the install of all updates: two more installed in the history.
  EXPECT_EQ(patches["patches_deployed"], 10);
  EXPECT_EQ(patches["patches_available"], 4);
  EXPECT_EQ(patches["patches"].size(), 14u);
  const Json& zero_trust = heartbeats[1]["zero_trust"];
  EXPECT_EQ(zero_trust["overall_trust_score"], 80);
  EXPECT_EQ(zero_trust["anomalies_detected"], 2);
  EXPECT_EQ(zero_trust["entities"].size(), 2u);

  const fs::path data = root / "opt/quorvi/data";
  const std::string inventory = read(data / "inventory.json");
  EXPECT_NE(inventory.find("\"model\": \"MacBookPro18,3\""), std::string::npos) << inventory;
  EXPECT_NE(inventory.find("\"name\": \"Safari\""), std::string::npos) << inventory;
  // The inventory file is in place and no temporary file is left beside it.
  EXPECT_FALSE(fs::exists(data / "inventory.tmp"));
}

// With the capabilities already enabled at start-up, the first pass runs the three automatic
// tasks before its heartbeat, which carries their figures.
TEST_F(PostureE2E, TheFirstPassRunsTheAutomaticTasksBeforeItsHeartbeat) {
  TempDir dir;
  FakeSoc soc;
  const fs::path root = dir.path() / "root";
  Sandbox sandbox(root, QUORVI_SANDBOX_RUNNER, QUORVI_STANDINS_DIR);
  prepare(sandbox, soc);
  // Written before start so the capabilities are enabled at start-up, not by a reply; this is why
  // a single heartbeat suffices below.
  sandbox.write("/opt/quorvi/data/capabilities.json", posture_capabilities().dump());
  sandbox.start({"/opt/quorvi/quorvi-heartbeat", "run"}, root / "daemon.out");
  const bool seen = soc.wait_for_heartbeats(1, 90s);
  sandbox.stop();
  ASSERT_TRUE(seen) << read(root / "daemon.out");

  const Json body = soc.heartbeats().at(0).json;
  EXPECT_EQ(body["capabilities_version"], 4);
  EXPECT_EQ(body["patches"]["total_endpoints"], 1);
  EXPECT_EQ(body["patches"]["patches_deployed"], 8);
  EXPECT_EQ(body["patches"]["patches_available"], 6);
  EXPECT_TRUE(body["patches"].contains("last_scan"));
  EXPECT_EQ(body["zero_trust"]["entities"].size(), 2u);
  EXPECT_TRUE(body["zero_trust"].contains("last_analysis"));
  EXPECT_TRUE(fs::exists(root / "opt/quorvi/data/inventory.json"));

  std::string log;
  // Concatenates every log file in the folder, whatever its daily name.
  for (const auto& entry : fs::directory_iterator(root / "opt/quorvi/logs")) log += read(entry.path());
  const std::size_t patch = log.find("Auto patch scan completed");
  const std::size_t zero_trust = log.find("Auto zero trust analysis completed");
  const std::size_t inventory = log.find("Auto inventory refresh completed");
  // Only the last line is asserted found: a missing patch line gives `npos`, the largest value, so
  // `patch < zero_trust` fails, and a missing zero trust line fails `zero_trust < inventory`.
  ASSERT_NE(inventory, std::string::npos) << log;
  EXPECT_LT(patch, zero_trust);
  EXPECT_LT(zero_trust, inventory);
}

}  // namespace
}  // namespace quorvi::test
