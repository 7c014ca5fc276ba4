// The real tessarin-dlp binary in the sandbox: beside the heartbeat daemon, sharing the hosts
// file with the blocklist; stopped by SIGTERM as launchd stops it; reloading a new remote
// policy version.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <atomic>
#include <csignal>
#include <future>
#include <iostream>
#include <thread>

#include "common/files.h"
#include "common/response/blocklist.h"
#include "tests/e2e/daemon_session.h"
#include "tests/e2e/dlp_scenario.h"
#include "tests/e2e/sandbox.h"
#include "tests/e2e/sandbox_test.h"
#include "tests/e2e/scenario.h"
#include "tests/support/fake_process_runner.h"
#include "tests/support/temp_dir.h"

namespace quorvi::test {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kUserHosts = "127.0.0.1\tlocalhost\n::1\tlocalhost  \n# keep me as I am\n";
constexpr std::string_view kDlpLine = "127.0.0.1 exfil.example\n";
constexpr std::string_view kBegin = "# BEGIN Quorvi DLP\n";

bool exited_cleanly(int status) { return WIFEXITED(status) && WEXITSTATUS(status) == 0; }

class DlpE2E : public SandboxTest {};

// The blocklist's side: sink-holes a new domain again and again, through the same code and
// the same lock as the heartbeat daemon, and checks after each write that its lines are
// there (only a lost update could take them away before its next write).
class BlocklistWriter {
 public:
  explicit BlocklistWriter(const std::filesystem::path& root)
      : layout_(SystemLayout::rooted(root, std::nullopt)), thread_([this] { loop(); }) {}
  ~BlocklistWriter() { finish(); }

  void finish() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  int writes() const { return writes_; }
  const std::string& fault() const { return fault_; }
  // The sinkhole lines of the last write.
  std::string last_lines() const {
    const std::string tail = "\tblk" + std::to_string(writes_ - 1) + ".example\t# quorvi_blocklist\n";
    return "0.0.0.0" + tail + "::" + tail;
  }

 private:
  void loop() {
    FakeProcessRunner runner;
    const blocklist::Host host{layout_, runner};
    while (!stop_ && fault_.empty()) {
      const std::string domain = "blk" + std::to_string(writes_) + ".example";
      if (Status written = blocklist::apply_hosts_sinkhole(host, {domain}); !written) {
        fault_ = written.error().report();
        return;
      }
      ++writes_;
      const std::string text = read_file(layout_.hosts_file);
      if (text.find("0.0.0.0\t" + domain + "\t# quorvi_blocklist\n") == std::string::npos ||
          !text.starts_with(kUserHosts)) {
        fault_ = "the blocklist's write was lost:\n" + text;
      }
      std::this_thread::sleep_for(5ms);
    }
  }

  SystemLayout layout_;
  std::atomic<bool> stop_{false};
  std::atomic<int> writes_{0};
  std::string fault_;
  std::thread thread_;
};

TEST_F(DlpE2E, BesideTheHeartbeatBothKeepTheirHostsLinesAndSigtermRemovesTheDlpBlock) {
  constexpr std::size_t kCycles = 4;
  std::string failures;
  ScenarioResult r = run_heartbeat_scenario(paths(), 1, nullptr, [&](std::optional<pid_t> heartbeat) {
    if (!heartbeat) failures += "the heartbeat daemon was not running\n";
    DlpDaemon dlp(paths().root, QUORVI_SANDBOX_RUNNER, QUORVI_STANDINS_DIR, QUORVI_DLP_BINARY);
    Sandbox& box = dlp.sandbox();
    box.write("/opt/quorvi/config.toml",
              read_file(box.host_path("/opt/quorvi/config.toml")) + dlp_config_sections());
    box.write("/etc/hosts", std::string(kUserHosts));
    box.write("/etc/pf.conf", "pass all\n");

    BlocklistWriter blocklist(paths().root);
    for (std::size_t cycle = 1; cycle <= kCycles; ++cycle) {
      dlp.start();
      if (!dlp.wait_for_log("DoH block applied: browser policies + 6 firewall rules", cycle, 60s)) {
        failures += "cycle " + std::to_string(cycle) + ": no block applied\n" + dlp.log_text();
        break;
      }
      const std::string running = read_file(dlp.hosts_file());
      if (running.find(std::string(kBegin) + std::string(kDlpLine)) == std::string::npos) {
        failures += "cycle " + std::to_string(cycle) + ": the DLP block was lost:\n" + running;
      }
      if (const int stopped = dlp.stop(); !exited_cleanly(stopped)) {
        failures += "cycle " + std::to_string(cycle) + ": no clean exit (" + std::to_string(stopped) + ")\n" +
                    dlp.log_text();
      }
      const std::string stopped = read_file(dlp.hosts_file());
      if (stopped.find(kBegin) != std::string::npos || stopped.find("exfil") != std::string::npos) {
        failures += "cycle " + std::to_string(cycle) + ": the DLP block outlived SIGTERM:\n" + stopped;
      }
    }
    blocklist.finish();
    EXPECT_EQ(blocklist.fault(), "");
    EXPECT_GT(blocklist.writes(), 0);
    const std::string final_hosts = read_file(dlp.hosts_file());
    EXPECT_EQ(final_hosts, std::string(kUserHosts) + blocklist.last_lines());
    EXPECT_EQ(count_of(dlp.log_text(), "Shutdown"), kCycles);
    EXPECT_EQ(read_file(box.host_path("/etc/pf.conf")), "pass all\n");
    EXPECT_FALSE(std::filesystem::exists(box.host_path("/etc/pf.anchors/quorvi-doh-block")));
    EXPECT_EQ(read_file(box.host_path("/Library/Managed Preferences/com.google.Chrome.plist"))
                  .find("DnsOverHttpsMode"),
              std::string::npos);
    EXPECT_NE(read_file(box.host_path("/var/db/quorvi-standins/defaults.log"))
                  .find("write /Library/Managed Preferences/"
                        "com.microsoft.Edge.plist "
                        "DnsOverHttpsMode -string off"),
              std::string::npos);
  });
  EXPECT_TRUE(r.acks_complete) << r.daemon_output;
  EXPECT_EQ(failures, "");
}

// The heartbeat's own sinkhole, from a signed command, and the DLP block live side by side in
// the one hosts file; each daemon takes away only its own lines.
TEST_F(DlpE2E, TheHeartbeatsSinkholeAndTheDlpBlockShareTheHostsFile) {
  HeartbeatSession heartbeat(paths());
  DlpDaemon dlp(paths().root, QUORVI_SANDBOX_RUNNER, QUORVI_STANDINS_DIR, QUORVI_DLP_BINARY);
  Sandbox& box = dlp.sandbox();
  box.write("/opt/quorvi/config.toml",
            read_file(box.host_path("/opt/quorvi/config.toml")) + dlp_config_sections());
  box.write("/etc/hosts", std::string(kUserHosts));
  ASSERT_TRUE(heartbeat.start()) << heartbeat.output();
  dlp.start();
  ASSERT_TRUE(dlp.wait_for_log("DoH block applied: browser policies + 6 firewall rules", 1, 60s))
      << dlp.log_text();

  std::vector<AckRecord> acks = heartbeat.send_signed({{"block_domain", {{"domain", "c2.example"}}}});
  ASSERT_EQ(acks.size(), 1u) << heartbeat.output();
  EXPECT_EQ(acks[0].message, "block_domain : c2.example bloque (sinkhole hosts)");
  const std::string sinkhole =
      "0.0.0.0\tc2.example\t# quorvi_blocklist\n::\tc2.example\t# quorvi_blocklist\n";
  std::string hosts = read_file(dlp.hosts_file());
  EXPECT_TRUE(hosts.starts_with(kUserHosts)) << hosts;
  EXPECT_NE(hosts.find(std::string(kBegin) + std::string(kDlpLine)), std::string::npos) << hosts;
  EXPECT_NE(hosts.find(sinkhole), std::string::npos) << hosts;

  const int stopped = dlp.stop();
  EXPECT_TRUE(exited_cleanly(stopped)) << stopped << "\n" << dlp.log_text();
  EXPECT_EQ(read_file(dlp.hosts_file()), std::string(kUserHosts) + sinkhole);
  acks = heartbeat.send_signed({{"unblock_domain", {{"domain", "c2.example"}}}});
  ASSERT_EQ(acks.size(), 1u) << heartbeat.output();
  EXPECT_EQ(read_file(dlp.hosts_file()), std::string(kUserHosts));
}

TEST_F(DlpE2E, TheReloadTaskPicksUpANewPolicyVersion) {
  DlpDaemon dlp(paths().root, QUORVI_SANDBOX_RUNNER, QUORVI_STANDINS_DIR, QUORVI_DLP_BINARY);
  Sandbox& box = dlp.sandbox();
  box.write("/opt/quorvi/config.toml", "[agent]\ndata_dir = \"data\"\n" + dlp_config_sections());
  box.write("/etc/hosts", std::string(kUserHosts));
  box.write("/opt/quorvi/data/dlp_policy_remote.json",
            R"({"version":"1","blocked_domains":["first.example"],"fetched_at":"2026-12-13T00:00:00Z"})");
  dlp.start();
  ASSERT_TRUE(dlp.wait_for_log("hosts: applied 2 blocked domains", 1, 60s)) << dlp.log_text();
  EXPECT_NE(dlp.log_text().find("network DLP: 2 blocked domains (config + server v1)"), std::string::npos);

  box.write("/opt/quorvi/data/dlp_policy_remote.json",
            R"({"version":"2","blocked_domains":["second.example"],"fetched_at":"2026-12-13T00:01:00Z"})");
  // The task reads the cache every 60 s.
  ASSERT_TRUE(dlp.wait_for_log("hosts: applied 2 blocked domains", 2, 90s)) << dlp.log_text();
  const std::string hosts = read_file(dlp.hosts_file());
  EXPECT_NE(hosts.find("127.0.0.1 second.example\n"), std::string::npos) << hosts;
  EXPECT_EQ(hosts.find("first.example"), std::string::npos) << hosts;
  EXPECT_NE(dlp.log_text().find(
                "DLP policy version changed \u2014 re-applying network block old=1 new=2 domains=1"),
            std::string::npos)
      << dlp.log_text();

  // The re-application ends with the DNS-over-HTTPS block; stop once it is done, so that the
  // clean-up fits in the sandbox's grace period before SIGKILL.
  ASSERT_TRUE(dlp.wait_for_log("DoH block applied: browser policies + 6 firewall rules", 2, 60s))
      << dlp.log_text();
  EXPECT_TRUE(exited_cleanly(dlp.stop()));
  EXPECT_EQ(read_file(dlp.hosts_file()), kUserHosts);
}

// The DLP daemon's configuration added to the heartbeat's, the user's hosts file and pf.conf.
void beside_the_heartbeat(Sandbox& box) {
  box.write("/opt/quorvi/config.toml",
            read_file(box.host_path("/opt/quorvi/config.toml")) + dlp_config_sections());
  box.write("/etc/hosts", std::string(kUserHosts));
  box.write("/etc/pf.conf", "pass all\n");
}

// pf shared by the two daemons: the heartbeat's last unblock_ip leaves pf enabled and the DLP
// daemon's DNS-over-HTTPS anchor loaded; the DLP daemon, which turned pf on, turns it off when
// it stops and nothing else needs it.
TEST_F(DlpE2E, TheHeartbeatsIpBlockAndUnblockLeavePfOnForTheDohBlock) {
  HeartbeatSession heartbeat(paths());
  DlpDaemon dlp(paths().root, QUORVI_SANDBOX_RUNNER, QUORVI_STANDINS_DIR, QUORVI_DLP_BINARY);
  Sandbox& box = dlp.sandbox();
  beside_the_heartbeat(box);
  const auto pf_enabled = [&] {
    return std::filesystem::exists(box.host_path("/var/db/quorvi-standins/pfctl-enabled"));
  };
  const auto loaded = [&](std::string_view anchor) {
    return read_file(box.host_path("/var/db/quorvi-standins/pfctl-anchors/" + std::string(anchor)));
  };
  ASSERT_TRUE(heartbeat.start()) << heartbeat.output();
  dlp.start();
  ASSERT_TRUE(dlp.wait_for_log("DoH block applied: browser policies + 6 firewall rules", 1, 60s))
      << dlp.log_text();
  ASSERT_TRUE(pf_enabled());
  ASSERT_NE(loaded("quorvi-doh-block").find("1.1.1.1"), std::string::npos);

  std::vector<AckRecord> acks = heartbeat.send_signed({{"block_ip", {{"ip", "203.0.113.9"}}}});
  ASSERT_EQ(acks.size(), 1u) << heartbeat.output();
  EXPECT_EQ(acks[0].message, "block_ip : 203.0.113.9 bloquee");
  EXPECT_NE(loaded("quorvi_blocklist").find("203.0.113.9"), std::string::npos);
  acks = heartbeat.send_signed({{"unblock_ip", {{"ip", "203.0.113.9"}}}});
  ASSERT_EQ(acks.size(), 1u) << heartbeat.output();
  EXPECT_EQ(acks[0].message, "unblock_ip : 203.0.113.9 debloquee");

  EXPECT_TRUE(pf_enabled());
  EXPECT_NE(loaded("quorvi-doh-block").find("1.1.1.1"), std::string::npos);
  EXPECT_EQ(loaded("quorvi_blocklist"), "");
  const std::string pf_conf = read_file(box.host_path("/etc/pf.conf"));
  EXPECT_TRUE(pf_conf.starts_with("pass all\n# Quorvi DoH anchor\n")) << pf_conf;
  EXPECT_EQ(pf_conf.find("quorvi_blocklist"), std::string::npos) << pf_conf;

  const int stopped = dlp.stop();
  EXPECT_TRUE(exited_cleanly(stopped)) << stopped << "\n" << dlp.log_text();
  EXPECT_FALSE(pf_enabled());
  EXPECT_EQ(read_file(box.host_path("/etc/pf.conf")), "pass all\n");
}

// A hung pfctl in the DLP daemon does not hold up the heartbeat's edits of the hosts file:
// the DLP daemon holds the shared lock only while it reads and replaces a file.
TEST_F(DlpE2E, AHungPfctlInTheDlpDaemonDoesNotHoldUpTheHeartbeatsBlockDomain) {
  HeartbeatSession heartbeat(paths());
  DlpDaemon dlp(paths().root, QUORVI_SANDBOX_RUNNER, QUORVI_STANDINS_DIR, QUORVI_DLP_BINARY);
  Sandbox& box = dlp.sandbox();
  beside_the_heartbeat(box);
  ASSERT_TRUE(heartbeat.start()) << heartbeat.output();

  // The DLP daemon is inside its pfctl call: the stand-in logged the call, and the daemon has
  // logged no outcome of its DNS-over-HTTPS block yet.
  const auto checks = [&] {
    return count_of(read_file(box.host_path("/var/db/quorvi-standins/pfctl.log")), "-n -f /etc/pf.conf");
  };
  const auto outcomes = [&] { return count_of(dlp.log_text(), "DoH block ap"); };
  bool shown = false;
  // pfctl is killed at its time limit; should the heartbeat's pass come only after that,
  // the attempt proves nothing and is made again.
  for (int attempt = 1; attempt <= 3 && !shown; ++attempt) {
    const auto n = static_cast<std::size_t>(attempt);
    const std::size_t checks_before = checks(), outcomes_before = outcomes();
    const auto pfctl_hangs = [&] { return checks() > checks_before && outcomes() == outcomes_before; };
    box.write("/var/db/quorvi-standins/pfctl.hang", "");
    dlp.start();
    const auto until = std::chrono::steady_clock::now() + 30s;
    while (!pfctl_hangs() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(20ms);
    ASSERT_TRUE(pfctl_hangs()) << dlp.log_text();
    const std::string domain = "c" + std::to_string(attempt) + ".example";
    auto acked = std::async(std::launch::async, [&] {
      return heartbeat.send_signed({{"block_domain", {{"domain", domain}}}});
    });
    bool written_while_hung = false;
    while (acked.wait_for(20ms) != std::future_status::ready) {
      const bool hung = pfctl_hangs();
      if (read_file(dlp.hosts_file()).find("\t" + domain + "\t") != std::string::npos) {
        written_while_hung = written_while_hung || hung;
      }
    }
    const std::vector<AckRecord> acks = acked.get();
    ASSERT_EQ(acks.size(), 1u) << heartbeat.output();
    EXPECT_EQ(acks[0].message, "block_domain : " + domain + " bloque (sinkhole hosts)");
    shown = written_while_hung;
    std::filesystem::remove(box.host_path("/var/db/quorvi-standins/pfctl.hang"));
    // The DLP daemon's own work goes on after the time limit: its hosts block is in place.
    ASSERT_TRUE(dlp.wait_for_log("DoH block apply failed: pfctl rejected", n, 60s)) << dlp.log_text();
    const std::string hosts = read_file(dlp.hosts_file());
    EXPECT_NE(hosts.find(std::string(kBegin) + std::string(kDlpLine)), std::string::npos) << hosts;
    EXPECT_NE(hosts.find("0.0.0.0\t" + domain + "\t# quorvi_blocklist\n"), std::string::npos) << hosts;
    EXPECT_TRUE(exited_cleanly(dlp.stop()));
  }
  EXPECT_TRUE(shown) << "the heartbeat's pass never came while pfctl hung\n" << dlp.log_text();
  EXPECT_EQ(read_file(box.host_path("/etc/pf.conf")), "pass all\n");
}

// The system files lock, held from outside the sandbox as another daemon would hold it.
Result<files::SystemFilesLock> hold_the_lock(const Sandbox& box) {
  return files::lock_system_files(box.host_path("/var/lib/quorvi/system_files.lock"));
}

// A lock held past its deadline fails the start-up's apply; once it is free, the daemon
// applies its block by itself, without a restart or a policy change.
TEST_F(DlpE2E, UnderAHeldLockThatIsReleasedTheBlockIsAppliedByARetry) {
  DlpDaemon dlp(paths().root, QUORVI_SANDBOX_RUNNER, QUORVI_STANDINS_DIR, QUORVI_DLP_BINARY);
  Sandbox& box = dlp.sandbox();
  beside_the_heartbeat(box);
  Result<files::SystemFilesLock> held = hold_the_lock(box);
  ASSERT_TRUE(held) << held.error().report();
  dlp.start();
  ASSERT_TRUE(dlp.wait_for_log("still held by another holder after 30000 ms", 1, 60s)) << dlp.log_text();
  EXPECT_EQ(read_file(dlp.hosts_file()), kUserHosts);
  held = fail("released");
  ASSERT_TRUE(dlp.wait_for_log("hosts: applied 1 blocked domains", 1, 30s)) << dlp.log_text();
  ASSERT_TRUE(dlp.wait_for_log("DoH block applied: browser policies + 6 firewall rules", 1, 30s))
      << dlp.log_text();
  const std::string hosts = read_file(dlp.hosts_file());
  EXPECT_NE(hosts.find(std::string(kBegin) + std::string(kDlpLine)), std::string::npos) << hosts;
  EXPECT_TRUE(exited_cleanly(dlp.stop())) << dlp.log_text();
  EXPECT_EQ(read_file(dlp.hosts_file()), kUserHosts);
}

// SIGTERM while the start-up's network step waits for a held lock: the daemon gives the
// step up and shuts down cleanly, well within launchd's 20 s, instead of waiting out the
// lock's 30 s deadline.
TEST_F(DlpE2E, AStopDuringTheStartUpUnderAHeldLockEndsAtOnce) {
  DlpDaemon dlp(paths().root, QUORVI_SANDBOX_RUNNER, QUORVI_STANDINS_DIR, QUORVI_DLP_BINARY);
  Sandbox& box = dlp.sandbox();
  beside_the_heartbeat(box);
  Result<files::SystemFilesLock> held = hold_the_lock(box);
  ASSERT_TRUE(held) << held.error().report();
  dlp.start();
  ASSERT_TRUE(dlp.wait_for_log("network DLP: 1 blocked domains", 1, 30s)) << dlp.log_text();
  std::this_thread::sleep_for(500ms);  // into the lock's wait
  const int stopped = dlp.stop();
  EXPECT_TRUE(exited_cleanly(stopped)) << stopped << "\n" << dlp.log_text();
  const std::string log = dlp.log_text();
  EXPECT_EQ(count_of(log, "Shutdown"), 1u) << log;
  EXPECT_EQ(count_of(log, "still held by another holder"), 0u) << log;
  EXPECT_EQ(read_file(dlp.hosts_file()), kUserHosts);
}

// SIGTERM while another holder keeps the system files lock after the block was applied: the
// clean-up gives up at its deadline and the daemon ends well within launchd's 20 s, naming
// what it left in place; the next start-up, with the lock free, applies the block again and
// its stop takes it all away.
TEST_F(DlpE2E, AStopUnderALockHeldAfterTheApplyLeavesTheBlockAndEndsInTime) {
  DlpDaemon dlp(paths().root, QUORVI_SANDBOX_RUNNER, QUORVI_STANDINS_DIR, QUORVI_DLP_BINARY);
  Sandbox& box = dlp.sandbox();
  beside_the_heartbeat(box);
  const auto pf_enabled = [&] {
    return std::filesystem::exists(box.host_path("/var/db/quorvi-standins/pfctl-enabled"));
  };
  dlp.start();
  ASSERT_TRUE(dlp.wait_for_log("DoH block applied: browser policies + 6 firewall rules", 1, 60s))
      << dlp.log_text();
  const std::string applied = read_file(dlp.hosts_file());
  const std::string hooked = read_file(box.host_path("/etc/pf.conf"));
  ASSERT_NE(applied.find(std::string(kBegin) + std::string(kDlpLine)), std::string::npos) << applied;

  Result<files::SystemFilesLock> held = hold_the_lock(box);
  ASSERT_TRUE(held) << held.error().report();
  const auto asked = std::chrono::steady_clock::now();
  const int stopped = dlp.stop();
  const auto took = std::chrono::steady_clock::now() - asked;
  EXPECT_TRUE(exited_cleanly(stopped)) << stopped << "\n" << dlp.log_text();
  EXPECT_LT(took, 15s) << dlp.log_text();
  const std::string log = dlp.log_text();
  EXPECT_EQ(count_of(log,
                     "ERROR tessarin_dlp: network DLP: cleanup left the hosts block and the DoH block "
                     "in place"),
            1u)
      << log;
  // The reason of each: the lock still held at the one deadline of the whole clean-up.
  EXPECT_EQ(count_of(log, "still held by another holder after 10000 ms"), 2u) << log;
  EXPECT_EQ(count_of(log, "hosts: Quorvi block removed"), 0u) << log;
  EXPECT_EQ(count_of(log, "DoH block cleaned up"), 0u) << log;
  // Nothing of the block was touched: it stays in force as a whole.
  EXPECT_EQ(read_file(dlp.hosts_file()), applied);
  EXPECT_EQ(read_file(box.host_path("/etc/pf.conf")), hooked);
  EXPECT_TRUE(std::filesystem::exists(box.host_path("/etc/pf.anchors/quorvi-doh-block")));
  EXPECT_TRUE(pf_enabled());

  held = fail("released");
  dlp.start();
  ASSERT_TRUE(dlp.wait_for_log("DoH block applied: browser policies + 6 firewall rules", 2, 60s))
      << dlp.log_text();
  EXPECT_EQ(read_file(dlp.hosts_file()), applied);
  EXPECT_EQ(read_file(box.host_path("/etc/pf.conf")), hooked);
  EXPECT_TRUE(exited_cleanly(dlp.stop())) << dlp.log_text();
  EXPECT_EQ(read_file(dlp.hosts_file()), kUserHosts);
  EXPECT_EQ(read_file(box.host_path("/etc/pf.conf")), "pass all\n");
  EXPECT_FALSE(std::filesystem::exists(box.host_path("/etc/pf.anchors/quorvi-doh-block")));
  EXPECT_FALSE(pf_enabled());
  EXPECT_EQ(count_of(dlp.log_text(), "cleanup left"), 1u) << dlp.log_text();
}

// SIGINT while another holder keeps the system files lock until shortly before the
// clean-up's deadline, after which every program of the clean-up hangs: each gets what is
// left of the deadline, at least half a second, so the daemon still ends well before
// launchd's 20 s, naming what the hung programs left in place; the next start-up applies the
// block again and its stop takes it all away.
TEST_F(DlpE2E, AStopWhoseProgramsHangAfterALongWaitForTheLockEndsInTime) {
  DlpDaemon dlp(paths().root, QUORVI_SANDBOX_RUNNER, QUORVI_STANDINS_DIR, QUORVI_DLP_BINARY);
  Sandbox& box = dlp.sandbox();
  beside_the_heartbeat(box);
  const std::string standins = "/var/db/quorvi-standins/";
  const auto pf_enabled = [&] { return std::filesystem::exists(box.host_path(standins + "pfctl-enabled")); };
  const auto loaded = [&] { return read_file(box.host_path(standins + "pfctl-anchors/quorvi-doh-block")); };
  dlp.start();
  ASSERT_TRUE(dlp.wait_for_log("DoH block applied: browser policies + 6 firewall rules", 1, 60s))
      << dlp.log_text();
  const std::string applied = read_file(dlp.hosts_file());
  const std::string hooked = read_file(box.host_path("/etc/pf.conf"));
  ASSERT_NE(applied.find(std::string(kBegin) + std::string(kDlpLine)), std::string::npos) << applied;

  // The apply ends with the DNS cache flush: the programs hang only once it is done.
  const auto until = std::chrono::steady_clock::now() + 30s;
  while (count_of(read_file(box.host_path(standins + "killall.log")), "-HUP mDNSResponder") < 1 &&
         std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_EQ(count_of(read_file(box.host_path(standins + "killall.log")), "-HUP mDNSResponder"), 1u);
  const std::vector<std::string> hanging = {"defaults", "pfctl", "dscacheutil", "killall"};
  for (const std::string& program : hanging) box.write(standins + program + ".hang", "");
  Result<files::SystemFilesLock> held = hold_the_lock(box);
  ASSERT_TRUE(held) << held.error().report();
  const auto asked = std::chrono::steady_clock::now();
  std::thread releaser([&] {
    std::this_thread::sleep_until(asked + 9500ms);
    held = fail("released");
  });
  const int stopped = dlp.stop(SIGINT);
  const auto took = std::chrono::steady_clock::now() - asked;
  releaser.join();
  const auto took_ms = std::chrono::duration_cast<std::chrono::milliseconds>(took).count();
  RecordProperty("stop_ms", std::to_string(took_ms));
  std::cout << "the stop took " << took_ms << " ms\n";
  EXPECT_TRUE(exited_cleanly(stopped)) << stopped << "\n" << dlp.log_text();
  EXPECT_LT(took, 17s) << dlp.log_text();
  const std::string log = dlp.log_text();
  EXPECT_EQ(count_of(log, "ERROR tessarin_dlp: network DLP: cleanup left the DoH block in place"), 1u) << log;
  EXPECT_EQ(count_of(log, "cleanup left"), 1u) << log;
  for (const std::string_view part :
       {"Chrome managed pref: defaults delete", "Edge managed pref: defaults delete",
        "anchor rules still loaded in pf: pfctl -n -f /etc/pf.conf: no answer within its time limit, "
        "stopped"}) {
    EXPECT_EQ(count_of(log, part), 1u) << part << "\n" << log;
  }
  EXPECT_EQ(count_of(log, "DoH block cleaned up"), 0u) << log;
  // The lock came free before the deadline: the hosts block and the hook went; pf keeps the
  // anchor's rules, and stays on, since its programs hung.
  EXPECT_EQ(count_of(log, "hosts: Quorvi block removed"), 1u) << log;
  EXPECT_EQ(read_file(dlp.hosts_file()), kUserHosts);
  EXPECT_EQ(read_file(box.host_path("/etc/pf.conf")), "pass all\n");
  EXPECT_FALSE(std::filesystem::exists(box.host_path("/etc/pf.anchors/quorvi-doh-block")));
  EXPECT_NE(loaded().find("1.1.1.1"), std::string::npos);
  EXPECT_TRUE(pf_enabled());

  for (const std::string& program : hanging)
    std::filesystem::remove(box.host_path(standins + program + ".hang"));
  dlp.start();
  ASSERT_TRUE(dlp.wait_for_log("DoH block applied: browser policies + 6 firewall rules", 2, 60s))
      << dlp.log_text();
  EXPECT_EQ(read_file(dlp.hosts_file()), applied);
  EXPECT_EQ(read_file(box.host_path("/etc/pf.conf")), hooked);
  EXPECT_TRUE(exited_cleanly(dlp.stop(SIGINT))) << dlp.log_text();
  EXPECT_EQ(read_file(dlp.hosts_file()), kUserHosts);
  EXPECT_EQ(read_file(box.host_path("/etc/pf.conf")), "pass all\n");
  EXPECT_FALSE(std::filesystem::exists(box.host_path("/etc/pf.anchors/quorvi-doh-block")));
  EXPECT_FALSE(pf_enabled());
  EXPECT_EQ(count_of(dlp.log_text(), "cleanup left"), 1u) << dlp.log_text();
}

// pf loses the anchor behind the daemon's back (its rules flushed while the daemon was
// killed, leaving its files in place): the next start-up's apply, which changes no file,
// loads it again.
TEST_F(DlpE2E, ADohAnchorFlushedBehindTheDaemonIsLoadedAgain) {
  DlpDaemon dlp(paths().root, QUORVI_SANDBOX_RUNNER, QUORVI_STANDINS_DIR, QUORVI_DLP_BINARY);
  Sandbox& box = dlp.sandbox();
  beside_the_heartbeat(box);
  const auto loaded = [&] {
    return read_file(box.host_path("/var/db/quorvi-standins/pfctl-anchors/quorvi-doh-block"));
  };
  dlp.start();
  ASSERT_TRUE(dlp.wait_for_log("DoH block applied: browser policies + 6 firewall rules", 1, 60s))
      << dlp.log_text();
  ASSERT_NE(loaded().find("1.1.1.1"), std::string::npos);
  box.kill();
  ASSERT_EQ(box.run({"/sbin/pfctl", "-a", "quorvi-doh-block", "-F", "all"}), 0);
  ASSERT_EQ(loaded(), "");
  const std::string pf_conf = read_file(box.host_path("/etc/pf.conf"));

  dlp.start();
  ASSERT_TRUE(dlp.wait_for_log("DoH block applied: browser policies + 6 firewall rules", 2, 60s))
      << dlp.log_text();
  EXPECT_EQ(read_file(box.host_path("/etc/pf.conf")), pf_conf);
  EXPECT_NE(loaded().find("1.1.1.1"), std::string::npos) << dlp.log_text();
  EXPECT_TRUE(exited_cleanly(dlp.stop()));
  EXPECT_EQ(read_file(box.host_path("/etc/pf.conf")), "pass all\n");
}

}  // namespace
}  // namespace quorvi::test
