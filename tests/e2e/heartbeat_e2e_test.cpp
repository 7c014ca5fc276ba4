// The real quorvi-heartbeat binary in the sandbox against the fake SOC.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <thread>

#include "tests/e2e/sandbox.h"
#include "tests/e2e/scenario.h"
#include "tests/support/temp_dir.h"

namespace quorvi::test {
namespace {

ScenarioPaths paths_in(const TempDir& dir) {
  return ScenarioPaths{QUORVI_HEARTBEAT_BINARY, QUORVI_SANDBOX_RUNNER, QUORVI_STANDINS_DIR,
                       dir.path() / "root"};
}

std::string read(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class HeartbeatE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = Sandbox::unavailable_reason(QUORVI_SANDBOX_RUNNER)) GTEST_SKIP() << *why;
  }
};

TEST_F(HeartbeatE2E, CommandsOfAReplyAreVerifiedRunAndAcknowledged) {
  TempDir dir;
  ScenarioResult r = run_heartbeat_scenario(paths_in(dir), 1, nullptr);
  ASSERT_TRUE(r.acks_complete) << r.daemon_output;
  ASSERT_GE(r.heartbeats.size(), 1u);
  EXPECT_EQ(r.heartbeats[0].header("X-EDR-API-Key"), "demo-api-key");
  EXPECT_EQ(r.heartbeats[0].json["platform"], "macos");
  EXPECT_EQ(r.heartbeats[0].json["tls_verification_disabled"], false);  // the sandbox trusts the SOC's CA

  ASSERT_EQ(r.acks.size(), kScenarioAcks);
  EXPECT_EQ(r.acks[0].command_id, "cmd-unsigned-1");
  EXPECT_EQ(r.acks[0].status, "failed");
  EXPECT_EQ(r.acks[0].message, "action 'block_ip' refusee : destructive, doit etre signee (signed_commands)");
  EXPECT_EQ(r.acks[1].command_id, "cmd-unsigned-2");
  EXPECT_EQ(r.acks[1].status, "completed") << r.acks[1].message;
  EXPECT_EQ(r.acks[2].command_id, "cmd-signed-1");
  EXPECT_EQ(r.acks[2].status, "completed") << r.acks[2].message;

  auto data = r.root / "opt/quorvi/data";
  EXPECT_FALSE(std::filesystem::exists(data / "dlp_policy_remote.json"));
  EXPECT_NE(read(data / "capabilities.json").find("\"dlp\""), std::string::npos);
  std::string audit = read(data / "capability_audit.jsonl");
  EXPECT_NE(audit.find("\"event\":\"command_signature_accepted\",\"command_id\":\"cmd-signed-1\""),
            std::string::npos)
      << audit;
  EXPECT_NE(read(data / "allowlist.json").find("allow-backup"), std::string::npos);

  bool found_log = false;
  for (const auto& entry : std::filesystem::directory_iterator(r.root / "opt/quorvi/logs")) {
    if (entry.path().filename().string().rfind("heartbeat.log.", 0) == 0) {
      found_log = read(entry.path()).find("Quorvi Heartbeat service starting") != std::string::npos;
    }
  }
  EXPECT_TRUE(found_log);
}

// Two passes: the daemon is stopped right after the second heartbeat, not at a timeout.
TEST_F(HeartbeatE2E, TheHookSeesTheRunningDaemonAfterThePassesAskedFor) {
  TempDir dir;
  std::optional<pid_t> seen;
  std::string comm;
  std::string state;
  ScenarioResult r = run_heartbeat_scenario(paths_in(dir), 2, nullptr, [&](std::optional<pid_t> daemon) {
    seen = daemon;
    if (daemon) {
      comm = read("/proc/" + std::to_string(*daemon) + "/comm");
      state = read("/proc/" + std::to_string(*daemon) + "/status");
    }
  });
  ASSERT_TRUE(r.acks_complete) << r.daemon_output;
  EXPECT_EQ(r.heartbeats.size(), 2u);
  ASSERT_TRUE(seen.has_value());
  EXPECT_EQ(comm.substr(0, 15), "quorvi-heartbea");  // the kernel keeps 15 characters of the name
  EXPECT_NE(state.find("VmRSS:"), std::string::npos) << "the daemon was gone before the hook returned";
  ASSERT_TRUE(r.first_heartbeat_after.has_value());
  EXPECT_GT(r.first_heartbeat_after->count(), 0);
  EXPECT_FALSE(std::filesystem::exists("/proc/" + std::to_string(*seen) + "/status") &&
               read("/proc/" + std::to_string(*seen) + "/comm").substr(0, 15) == "quorvi-heartbea")
      << "the daemon still runs after the scenario";
}

// What a killed update left is cleaned at start-up, and nothing else: other programs'
// temporary files stay in /tmp, and the backup's "config.toml" is put back before the backup
// goes. The sandbox's /tmp is its own, so the daemon's log says what the sweep removed there.
TEST_F(HeartbeatE2E, StartUpSweepPutsTheConfigurationBackAndLeavesOtherProgramsFiles) {
  TempDir dir;
  const std::string saved = "[sender]\nserver_url = \"https://soc.example\"\n";
  CommandScenario scenario;
  scenario.acks = 1;
  scenario.prepare = [&](FakeSoc&, Sandbox& sandbox) {
    sandbox.write("/etc/quorvi/config.toml", "written by the package", 0600);
  };
  scenario.shell_before_start =
      "set -e\n"
      "echo theirs > /tmp/.x.tmp-1\n"
      "echo theirs > /tmp/.other-daemon.conf.tmp-42\n"
      "mkdir -m 0700 -p /tmp/quorvi_update_backup_Ab12Cd/etc /tmp/quorvi_update_Cd34Ef\n"
      "chmod 0700 /tmp/quorvi_update_backup_Ab12Cd\n"
      "printf '%s' '" +
      saved +
      "' > /tmp/quorvi_update_backup_Ab12Cd/etc/config.toml\n"
      "echo package > /tmp/quorvi_update_Cd34Ef/quorvi-2.4.0.pkg";
  scenario.first_reply = [](const FakeSoc&, const std::string&) {
    return Json{
        {"status", "ok"},
        {"commands", {{{"id", "cmd-1"}, {"action", "block_ip"}, {"params", {{"ip", "203.0.113.7"}}}}}}};
  };
  ScenarioResult r = run_command_scenario(paths_in(dir), scenario);
  ASSERT_TRUE(r.acks_complete) << r.daemon_output;
  EXPECT_EQ(read(r.root / "etc/quorvi/config.toml"), saved);
  std::string log;
  for (const auto& entry : std::filesystem::directory_iterator(r.root / "opt/quorvi/logs")) {
    if (entry.path().filename().string().starts_with("heartbeat.log.")) log += read(entry.path());
  }
  EXPECT_NE(log.find("Config restored from backup"), std::string::npos) << log;
  EXPECT_NE(log.find("Leftover update folder removed path=/tmp/quorvi_update_backup_Ab12Cd"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("Leftover update folder removed path=/tmp/quorvi_update_Cd34Ef"), std::string::npos)
      << log;
  EXPECT_EQ(log.find("Leftover temporary file removed path=/tmp/"), std::string::npos) << log;
}

TEST_F(HeartbeatE2E, TheSandboxFindsOnlyItsOwnProcessesByExecutableName) {
  TempDir dir;
  Sandbox sandbox(dir.path() / "root", QUORVI_SANDBOX_RUNNER, QUORVI_STANDINS_DIR);
  EXPECT_FALSE(sandbox.find_process("sleep").has_value());  // nothing started yet
  sandbox.start({"/bin/sleep", "30"}, dir.path() / "sleep.out");
  std::optional<pid_t> sleeper;
  for (int i = 0; i < 100 && !sleeper; ++i) {
    sleeper = sandbox.find_process("sleep");
    if (!sleeper) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_TRUE(sleeper.has_value());
  EXPECT_EQ(read("/proc/" + std::to_string(*sleeper) + "/cmdline"), std::string("/bin/sleep\0"
                                                                                "30\0",
                                                                                14));
  EXPECT_FALSE(sandbox.find_process("quorvi-heartbeat").has_value());
  sandbox.stop();
  EXPECT_FALSE(sandbox.find_process("sleep").has_value());
}

TEST_F(HeartbeatE2E, InstallWritesThePlistAndBootstrapsTheJobOnce) {
  TempDir dir;
  Sandbox sandbox(dir.path() / "root", QUORVI_SANDBOX_RUNNER, QUORVI_STANDINS_DIR);
  sandbox.install(QUORVI_HEARTBEAT_BINARY, "/opt/quorvi/quorvi-heartbeat");
  EXPECT_EQ(sandbox.run({"/opt/quorvi/quorvi-heartbeat", "install"}), 0);
  auto plist = read(sandbox.host_path("/Library/LaunchDaemons/com.quorvi.Quorvi-Heartbeat.plist"));
  EXPECT_NE(plist.find("<string>/opt/quorvi/quorvi-heartbeat</string>"), std::string::npos) << plist;
  EXPECT_NE(read(sandbox.host_path("/var/db/quorvi-standins/launchctl.log"))
                .find("bootstrap system /Library/LaunchDaemons/com.quorvi.Quorvi-Heartbeat.plist"),
            std::string::npos);
  // Already loaded: the bootstrap fails and the command says so.
  int again = sandbox.run({"/opt/quorvi/quorvi-heartbeat", "install"});
  EXPECT_TRUE(WIFEXITED(again) && WEXITSTATUS(again) == 1);
  EXPECT_EQ(sandbox.run({"/opt/quorvi/quorvi-heartbeat", "uninstall"}), 0);
  EXPECT_FALSE(
      std::filesystem::exists(sandbox.host_path("/Library/LaunchDaemons/com.quorvi.Quorvi-Heartbeat.plist")));
}

// A first reply of `n` signed commands of an action no one knows: each is acknowledged as
// failed with "unknown action: no_such_action".
std::function<Json(const FakeSoc&, const std::string&)> unknown_signed_commands(std::size_t n) {
  return [n](const FakeSoc& soc, const std::string& agent_id) {
    const auto now = std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
    Json commands = Json::array();
    for (std::size_t i = 0; i < n; ++i) {
      commands.push_back(soc.sign_command(
          CommandSpec{"cmd-" + std::to_string(i),
                      "no_such_action",
                      {},
                      now - std::chrono::seconds(1),
                      now + std::chrono::minutes(5),
                      agent_id,
                      "nonce-e2e-" + std::to_string(i) + "-0123456789abcdef0123456789abcdef"}));
    }
    return Json{{"signed_commands", commands}};
  };
}

// The daemon's pass against a SOC that keeps its connections and answers acknowledgements
// with a body: the heartbeat and every acknowledgement travel on one connection.
TEST_F(HeartbeatE2E, APassKeepsOneConnectionForItsAcknowledgements) {
  TempDir dir;
  constexpr std::size_t kCommands = 8;
  CommandScenario scenario;
  scenario.acks = kCommands;
  scenario.prepare = [](FakeSoc& soc, Sandbox&) {
    soc.answer_acks_with(R"({"status":"received","detail":"acknowledgement stored"})");
  };
  scenario.first_reply = unknown_signed_commands(kCommands);
  ScenarioResult r = run_command_scenario(paths_in(dir), scenario);
  ASSERT_TRUE(r.acks_complete) << r.daemon_output;
  ASSERT_EQ(r.acks.size(), kCommands);
  ASSERT_GE(r.heartbeats.size(), 1u);
  const std::size_t connection = r.heartbeats[0].connection;
  for (const auto& ack : r.acks) {
    EXPECT_EQ(ack.message, "unknown action: no_such_action") << ack.command_id;
    EXPECT_EQ(ack.request.connection, connection) << ack.command_id;
  }
}

// A SOC that sends each acknowledgement's head at once and its body a byte every half second
// (20 s a body): each acknowledgement is delivered by its head and the pass goes on about a
// second later, so ten come well within the scenario's 60 s, where waiting out each 10 s
// limit would take 100 s.
TEST_F(HeartbeatE2E, AcknowledgementAnswersTricklingInDoNotHoldThePass) {
  TempDir dir;
  constexpr std::size_t kCommands = 10;
  CommandScenario scenario;
  scenario.acks = kCommands;
  scenario.prepare = [](FakeSoc& soc, Sandbox&) {
    soc.answer_acks_with(std::string(40, ' '));
    soc.drip_ack_answers(std::chrono::milliseconds(500));
  };
  scenario.first_reply = unknown_signed_commands(kCommands);
  ScenarioResult r = run_command_scenario(paths_in(dir), scenario);
  ASSERT_TRUE(r.acks_complete) << r.daemon_output;
  ASSERT_EQ(r.acks.size(), kCommands);
  for (const auto& ack : r.acks) {
    EXPECT_EQ(ack.message, "unknown action: no_such_action") << ack.command_id;
  }
}

}  // namespace
}  // namespace quorvi::test
