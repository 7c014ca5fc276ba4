// The response actions of the real quorvi-heartbeat in the sandbox: signed commands from the
// fake SOC change the hosts file, the pf stand-in's anchors and the quarantine, and the saved
// blocklist outlives a restart.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "common/crypto.h"
#include "tests/e2e/daemon_session.h"
#include "tests/e2e/sandbox_test.h"
#include "tests/support/fake_soc_rules.h"
#include "tests/support/running_process.h"
#include "tests/support/temp_dir.h"

namespace quorvi::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::size_t count_of(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

// A process of the test's own, under a name the daemon can look up.
class Victim {
 public:
  explicit Victim(const fs::path& dir) {
    fs::path exe = dir / "quorvi-victim";
    fs::copy_file("/bin/sleep", exe);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::execl(exe.c_str(), "quorvi-victim", "600", static_cast<char*>(nullptr));
      ::_exit(127);
    }
  }
  ~Victim() {
    if (pid_ > 0 && !reaped_) {
      ::kill(pid_, SIGKILL);
      wait_status();
    }
  }
  int wait_status() {
    int status = 0;
    ::waitpid(pid_, &status, 0);
    reaped_ = true;
    return status;
  }

 private:
  pid_t pid_ = -1;
  bool reaped_ = false;
};

class ResponseE2E : public SandboxTest {};

TEST_F(ResponseE2E, SignedResponseActionsChangeTheHostAndTheBlocklistOutlivesARestart) {
  HeartbeatSession session(paths());
  Sandbox& box = session.sandbox();
  // The user's lines come back as they were, with LF line ends for CR LF.
  box.write("/etc/hosts", "127.0.0.1\tlocalhost\r\n255.255.255.255\tbroadcasthost\n");
  const std::string user_hosts = "127.0.0.1\tlocalhost\n255.255.255.255\tbroadcasthost\n";
  box.write("/Users/alice/invoice.pdf.app", "dropper");
  Victim victim(dir_.path());
  ASSERT_TRUE(session.start()) << session.output();

  std::vector<AckRecord> acks = session.send_signed({
      {"block_ip", {{"ip", "203.0.113.7"}}},
      {"block_domain", {{"domain", "Evil.Example"}}},
      {"delete_file", {{"path", "/Users/alice/invoice.pdf.app"}, {"hostname", "soc-analyst"}}},
      {"kill_process", {{"name", "quorvi-victim"}}},
      {"isolate"},
  });
  ASSERT_EQ(acks.size(), 5u) << session.output();
  EXPECT_EQ(acks[0].message, "block_ip : 203.0.113.7 bloquee");
  EXPECT_EQ(acks[1].message, "block_domain : Evil.Example bloque (sinkhole hosts)");
  EXPECT_TRUE(
      acks[2].message.starts_with("delete_file : '/Users/alice/invoice.pdf.app' mis en quarantaine (id "))
      << acks[2].message;
  EXPECT_TRUE(acks[3].message.starts_with("kill_process : 1 process tue(s) [")) << acks[3].message;
  EXPECT_EQ(acks[4].message, "poste isole ; SOC autorise : 127.0.0.1") << session.output();
  for (const AckRecord& ack : acks)
    EXPECT_EQ(ack.status, "completed") << ack.command_id << ": " << ack.message;

  int status = victim.wait_status();
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
  EXPECT_FALSE(fs::exists(box.host_path("/Users/alice/invoice.pdf.app")));
  EXPECT_NE(read_file(box.host_path("/var/lib/quorvi/quarantine.json")).find("invoice.pdf.app"),
            std::string::npos);
  // The record names other users' files: root's alone.
  EXPECT_EQ(file_mode(box.host_path("/var/lib/quorvi/quarantine.json")), 0600u);

  std::string hosts = read_file(box.host_path("/etc/hosts"));
  EXPECT_TRUE(hosts.starts_with(user_hosts)) << hosts;
  EXPECT_NE(hosts.find("0.0.0.0\tevil.example\t# quorvi_blocklist\n"), std::string::npos) << hosts;
  const fs::path standin = box.host_path("/var/db/quorvi-standins");
  EXPECT_TRUE(fs::exists(standin / "pfctl-enabled"));
  EXPECT_NE(read_file(standin / "pfctl-anchors/quorvi_blocklist").find("203.0.113.7"), std::string::npos);
  EXPECT_NE(read_file(standin / "pfctl-anchors/quorvi_isolation").find("127.0.0.1"), std::string::npos);
  EXPECT_TRUE(fs::exists(box.host_path("/var/lib/quorvi/isolation.etat")));
  std::string flushes = read_file(standin / "dscacheutil.log");
  EXPECT_NE(flushes.find("-flushcache"), std::string::npos);

  acks = session.send_signed({{"unisolate"}, {"kill_process", {{"pid", "1"}}}});
  ASSERT_EQ(acks.size(), 2u) << session.output();
  EXPECT_EQ(acks[0].message, "poste desisole");
  EXPECT_EQ(acks[1].status, "failed");
  EXPECT_EQ(acks[1].message, "kill_process : tues=[] echecs=[1: pid 1 refuse]");
  EXPECT_FALSE(fs::exists(box.host_path("/var/lib/quorvi/isolation.etat")));
  EXPECT_FALSE(fs::exists(standin / "pfctl-anchors/quorvi_isolation"));
  EXPECT_TRUE(fs::exists(standin / "pfctl-enabled"));  // the blocklist still needs pf

  // A restart after a reboot, which emptied pf, loads the saved blocklist into pf again and
  // adds no second sinkhole.
  session.stop();
  fs::remove_all(standin / "pfctl-anchors");
  fs::remove(standin / "pfctl-enabled");
  ASSERT_TRUE(session.start()) << session.output();
  EXPECT_TRUE(fs::exists(standin / "pfctl-enabled"));
  EXPECT_NE(read_file(standin / "pfctl-anchors/quorvi_blocklist").find("203.0.113.7"), std::string::npos);
  hosts = read_file(box.host_path("/etc/hosts"));
  EXPECT_EQ(count_of(hosts, "evil.example"), 2u) << hosts;  // one IPv4 and one IPv6 line
  EXPECT_TRUE(hosts.starts_with(user_hosts)) << hosts;

  acks = session.send_signed(
      {{"unblock_domain", {{"domain", "evil.example"}}}, {"unblock_ip", {{"ip", "203.0.113.7"}}}});
  ASSERT_EQ(acks.size(), 2u) << session.output();
  EXPECT_EQ(acks[0].message, "unblock_domain : evil.example debloque");
  EXPECT_EQ(acks[1].message, "unblock_ip : 203.0.113.7 debloquee");
  EXPECT_EQ(read_file(box.host_path("/etc/hosts")), user_hosts);
  EXPECT_FALSE(fs::exists(standin / "pfctl-enabled"));
}

// A process that runs byte-identical copies of one program in turn, another about every
// millisecond, looked for by the digest of its program among every process of the host: a
// signed kill_process with its hash kills it, or the reply says the search was partial.
TEST_F(ResponseE2E, KillByHashKillsAProcessThatRunsIdenticalCopiesInTurn) {
  HeartbeatSession session(paths());
  ASSERT_TRUE(session.start()) << session.output();
  const std::string nonce = "\nhopping-e2e-" + std::to_string(::getpid());
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    HoppingProcess hopper(QUORVI_EXEC_HOPPER, dir_.path() / ("hopper-" + std::to_string(round)), nonce, 3,
                          1 << 20);
    ASSERT_TRUE(hopper.hopping());

    const std::vector<AckRecord> acks = session.send_signed({{"kill_process", {{"hash", hopper.digest()}}}});
    ASSERT_EQ(acks.size(), 1u) << session.output();
    EXPECT_EQ(acks[0].status, "completed") << acks[0].message;
    if (acks[0].message.find(" ; recherche partielle : ") != std::string::npos) continue;
    EXPECT_EQ(acks[0].message, "kill_process : 1 process tue(s) [" + std::to_string(hopper.pid()) + "]");
    EXPECT_TRUE(hopper.killed_within(10s));
  }
}

// A reply [update, block_ip, block_domain] whose update ends the daemon, as a package that
// replaces the service does: the two commands that never ran leave no trace, and sent again
// to the daemon that starts next they run; the update, whose nonce was on disk before it
// ran, is not run a second time.
TEST_F(ResponseE2E, SignedCommandsAfterAnUpdateThatEndsTheDaemonRunWhenSentAgain) {
  HeartbeatSession session(paths());
  Sandbox& box = session.sandbox();
  FakeSoc& soc = session.soc();
  const std::string package = "package bytes";
  const Json offer{{"update_available", true},
                   {"latest_version", "2.4.0"},
                   {"download_url", soc.base_url() + "/pkg/quorvi-2.4.0.pkg"},
                   {"sha256", crypto::sha256_hex(package)}};
  serve_update_check(soc, [offer](const std::string&, const std::string&) {
    return SocReply{200, offer.dump()};
  });
  serve_package(soc, "/pkg/quorvi-2.4.0.pkg", package, false);
  box.write("/var/db/quorvi-standins/installer.kill-caller", "");
  const fs::path standin = box.host_path("/var/db/quorvi-standins");
  const auto blocked_ip = [&] {
    const fs::path anchor = standin / "pfctl-anchors/quorvi_blocklist";
    return fs::exists(anchor) && read_file(anchor).find("203.0.113.7") != std::string::npos;
  };
  const auto sinkholed = [&] {
    return read_file(box.host_path("/etc/hosts")).find("c2.example") != std::string::npos;
  };
  ASSERT_TRUE(session.start(60s)) << session.output();

  const std::vector<Json> reply = session.sign(
      {{"update"}, {"block_ip", {{"ip", "203.0.113.7"}}}, {"block_domain", {{"domain", "c2.example"}}}});
  std::vector<AckRecord> acks = session.send_reply(reply, 1);
  ASSERT_EQ(acks.size(), 1u) << session.output();
  EXPECT_EQ(acks[0].command_id, reply[0]["command"]["id"]);
  EXPECT_EQ(acks[0].status, "in_progress") << acks[0].message;
  for (int i = 0; i < 200 && box.find_process("quorvi-heartbeat"); ++i) std::this_thread::sleep_for(50ms);
  ASSERT_FALSE(box.find_process("quorvi-heartbeat").has_value()) << "the installer did not end the daemon";
  session.stop();
  EXPECT_EQ(soc.acks().size(), 1u);
  EXPECT_FALSE(blocked_ip());
  EXPECT_FALSE(sinkholed());

  fs::remove(standin / "installer.kill-caller");
  ASSERT_TRUE(session.start(60s)) << session.output();
  // The daemon that starts next reports the update's outcome from its marker first.
  ASSERT_TRUE(soc.wait_for_acks(2, 60s)) << session.output();

  acks = session.send_reply(reply, 3);
  ASSERT_EQ(acks.size(), 3u) << session.output();
  EXPECT_EQ(acks[0].command_id, reply[0]["command"]["id"]);
  EXPECT_EQ(acks[0].status, "failed");
  EXPECT_EQ(acks[0].message, "signature rejected: nonce " + reply[0]["command"]["nonce"].get<std::string>() +
                                 " already seen \u2014 replay rejected");
  EXPECT_EQ(acks[1].command_id, reply[1]["command"]["id"]);
  EXPECT_EQ(acks[1].status, "completed") << acks[1].message;
  EXPECT_EQ(acks[1].message, "block_ip : 203.0.113.7 bloquee");
  EXPECT_EQ(acks[2].command_id, reply[2]["command"]["id"]);
  EXPECT_EQ(acks[2].status, "completed") << acks[2].message;
  EXPECT_EQ(acks[2].message, "block_domain : c2.example bloque (sinkhole hosts)");
  EXPECT_TRUE(blocked_ip());
  EXPECT_TRUE(sinkholed());
  // Only the first daemon's update ran the installer.
  const std::string installs = read_file(standin / "installer.log");
  EXPECT_EQ(count_of(installs, "-pkg "), 1u) << installs;
}

// The daemon killed part way through an isolation and through its lift: at the next start the
// isolation is made whole when its record exists and none when it does not, and the log says
// which.
TEST_F(ResponseE2E, AKilledIsolateOrUnisolateIsMadeWholeOrNoneAtTheNextStart) {
  HeartbeatSession session(paths());
  Sandbox& box = session.sandbox();
  const std::string user_hosts = "127.0.0.1\tlocalhost\n255.255.255.255\tbroadcasthost\n";
  box.write("/etc/hosts", user_hosts);
  const fs::path standin = box.host_path("/var/db/quorvi-standins");
  const fs::path kill_caller = standin / "pfctl.kill-caller";
  const fs::path record = box.host_path("/var/lib/quorvi/isolation.etat");
  const auto hooked = [&] {
    return read_file(box.host_path("/etc/pf.conf")).find("anchor \"quorvi_isolation\"") != std::string::npos;
  };
  const auto pinned = [&] {
    return read_file(box.host_path("/etc/hosts")).find("# quorvi_isolation") != std::string::npos;
  };
  ASSERT_TRUE(session.start()) << session.output();

  // Killed as it turns pf on: pins, anchor and hook stand, the record does not.
  box.write("/var/db/quorvi-standins/pfctl.kill-caller", "-e");
  EXPECT_TRUE(session.send_signed({{"isolate"}}, 25s).empty());
  session.kill();
  fs::remove(kill_caller);
  ASSERT_TRUE(pinned() && hooked() && !fs::exists(record)) << session.output();
  ASSERT_TRUE(session.start()) << session.output();
  EXPECT_NE(session.log_text().find("Isolation incomplete retiree au demarrage : poste non isole"),
            std::string::npos)
      << session.log_text();
  EXPECT_EQ(read_file(box.host_path("/etc/hosts")), user_hosts);
  EXPECT_FALSE(hooked());
  EXPECT_FALSE(fs::exists(box.host_path("/etc/pf.anchors/quorvi_isolation")));
  EXPECT_FALSE(fs::exists(standin / "pfctl-enabled"));

  // Isolated, then killed as the lift flushes the anchor: the hook is gone, the rest and the
  // record stand.
  std::vector<AckRecord> acks = session.send_signed({{"isolate"}});
  ASSERT_EQ(acks.size(), 1u) << session.output();
  EXPECT_EQ(acks[0].message, "poste isole ; SOC autorise : 127.0.0.1");
  box.write("/var/db/quorvi-standins/pfctl.kill-caller", "-a quorvi_isolation -F all");
  EXPECT_TRUE(session.send_signed({{"unisolate"}}, 25s).empty());
  session.kill();
  fs::remove(kill_caller);
  ASSERT_TRUE(!hooked() && pinned() && fs::exists(record)) << session.output();
  // A reboot meanwhile has emptied pf.
  fs::remove_all(standin / "pfctl-anchors");
  fs::remove(standin / "pfctl-enabled");
  ASSERT_TRUE(session.start()) << session.output();
  EXPECT_NE(session.log_text().find("Isolation retablie au demarrage : seul le SOC reste joignable"),
            std::string::npos)
      << session.log_text();
  EXPECT_TRUE(hooked());
  EXPECT_TRUE(pinned());
  EXPECT_TRUE(fs::exists(record));
  EXPECT_TRUE(fs::exists(standin / "pfctl-enabled"));
  EXPECT_NE(read_file(standin / "pfctl-anchors/quorvi_isolation").find("127.0.0.1"), std::string::npos);

  // The lift, once it runs whole, takes everything down.
  acks = session.send_signed({{"unisolate"}});
  ASSERT_EQ(acks.size(), 1u) << session.output();
  EXPECT_EQ(acks[0].message, "poste desisole");
  EXPECT_FALSE(hooked());
  EXPECT_FALSE(pinned());
  EXPECT_FALSE(fs::exists(standin / "pfctl-enabled"));
}

}  // namespace
}  // namespace quorvi::test
