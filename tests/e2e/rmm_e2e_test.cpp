// Remote management with the real quorvi-heartbeat binary in the sandbox: signed file push,
// file pull and script execution against the fake SOC, and screen sharing put back when the
// daemon stops or is killed during a display session.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <fstream>
#include <map>
#include <memory>
#include <thread>

#include "common/crypto.h"
#include "common/text.h"
#include "tests/e2e/daemon_session.h"
#include "tests/e2e/sandbox.h"
#include "tests/e2e/sandbox_test.h"
#include "tests/e2e/scenario.h"
#include "tests/support/fake_soc_rmm.h"
#include "tests/support/gate.h"
#include "tests/support/temp_dir.h"

namespace quorvi::test {
namespace {

using namespace std::chrono_literals;

// Bytes of every value, so a transfer that drops or changes one shows.
std::string payload(std::size_t size) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 131 + i / 7) & 0xFF);
  return bytes;
}

class RmmE2E : public SandboxTest {};

// ---- screen sharing and the end of the daemon ----

constexpr const char* kRemoteDesktopEnabled = "\n[rmm]\nremote_desktop_enabled = true\n";
constexpr const char* kScreenSharingRecord = "/var/lib/quorvi/screensharing.etat";
constexpr const char* kStandinState = "/var/db/quorvi-standins";

// What the launchctl stand-in keeps of screen sharing: switched on ("enabled") and started.
struct ScreenSharing {
  bool enabled;
  bool running;
  friend bool operator==(const ScreenSharing&, const ScreenSharing&) = default;
  friend std::ostream& operator<<(std::ostream& out, const ScreenSharing& s) {
    return out << "{enabled " << s.enabled << ", running " << s.running << "}";
  }
};

ScreenSharing screen_sharing(HeartbeatSession& session) {
  const auto state = session.sandbox().host_path(kStandinState);
  return {std::filesystem::exists(state / "screensharing-enabled"),
          std::filesystem::exists(state / "screensharing-running")};
}

bool recorded(HeartbeatSession& session) {
  return std::filesystem::exists(session.sandbox().host_path(kScreenSharingRecord));
}

bool exited_cleanly(int status) { return WIFEXITED(status) && WEXITSTATUS(status) == 0; }

// Opens a display session that stays open: the fake SOC holds the tunnel's upgrade request
// at `gate`, so the session waits in its tunnel's opening with screen sharing switched on.
void open_held_display_session(HeartbeatSession& session, const std::shared_ptr<Gate>& gate) {
  const std::string uuid = session.heartbeats().back().json.value("system_uuid", std::string());
  session.soc().on("GET", "/api/rmm/agent-tunnel/" + uuid, [gate](const SocRequest&) {
    gate->wait();
    return SocReply{503, ""};
  });
  std::vector<AckRecord> acks = session.send_signed({{"rmm_remote_desktop_enable"}});
  ASSERT_EQ(acks.size(), 1u) << session.output();
  EXPECT_EQ(acks[0].status, "completed") << acks[0].message;
  EXPECT_EQ(acks[0].message,
            "session affichage ouverte (port local 5900, service referme en fin de session)");
  ASSERT_TRUE(gate->wait_for_caller(30s)) << "the session's tunnel never reached the SOC\n"
                                          << session.output();
  ASSERT_EQ(screen_sharing(session), (ScreenSharing{true, true}));
  ASSERT_TRUE(recorded(session));
}

TEST_F(RmmE2E, StopDuringADisplaySessionLeavesScreenSharingOff) {
  auto gate = std::make_shared<Gate>();
  HeartbeatSession session(paths(), kRemoteDesktopEnabled);
  ASSERT_TRUE(session.start()) << session.output();
  ASSERT_NO_FATAL_FAILURE(open_held_display_session(session, gate));

  const int status = session.stop();
  gate->open();
  EXPECT_TRUE(exited_cleanly(status)) << "wait status " << status << "\n" << session.output();
  EXPECT_EQ(screen_sharing(session), (ScreenSharing{false, false}));
  EXPECT_FALSE(recorded(session));
  const std::string log = session.log_text();
  EXPECT_NE(log.find("Quorvi Heartbeat service stopping"), std::string::npos) << log;
  EXPECT_NE(log.find("service d'affichage referme (etat par defaut : coupe)"), std::string::npos) << log;
}

TEST_F(RmmE2E, RestartAfterAKillDuringADisplaySessionSwitchesScreenSharingOff) {
  auto gate = std::make_shared<Gate>();
  HeartbeatSession session(paths(), kRemoteDesktopEnabled);
  ASSERT_TRUE(session.start()) << session.output();
  ASSERT_NO_FATAL_FAILURE(open_held_display_session(session, gate));

  session.kill();
  gate->open();
  // Nothing ran at the end: screen sharing stays on, and the record says why.
  EXPECT_EQ(screen_sharing(session), (ScreenSharing{true, true}));
  EXPECT_TRUE(recorded(session));

  ASSERT_TRUE(session.start()) << session.output();
  EXPECT_EQ(screen_sharing(session), (ScreenSharing{false, false}));
  EXPECT_FALSE(recorded(session));
  const std::string log = session.log_text();
  const auto warned =
      log.find("partage d'ecran laisse actif par une execution precedente : coupe au demarrage");
  ASSERT_NE(warned, std::string::npos) << log;
  const std::string line = log.substr(warned, log.find('\n', warned) - warned);
  EXPECT_NE(line.find(kScreenSharingRecord), std::string::npos) << line;
}

// The launchctl calls that switched screen sharing off, as the stand-in logged them.
std::size_t switch_offs(HeartbeatSession& session) {
  std::ifstream log(session.sandbox().host_path(kStandinState) / "launchctl.log");
  std::size_t count = 0;
  for (std::string line; std::getline(log, line);) {
    if (line == "disable system/com.apple.screensharing") ++count;
  }
  return count;
}

// Screen sharing left on by a switch-off that launchctl refused (at start-up, then at the
// first pass) is ours: a display session opened meanwhile holds it, so once launchctl obeys
// again the next pass does not cut it under the session, and the session's end switches it
// off and removes the record.
TEST_F(RmmE2E, DisplaySessionOverScreenSharingLeftOnHoldsItAndSwitchesItOffAtItsEnd) {
  // The session waits at the gate in its tunnel's opening, which gives up after 30 s; the test
  // opens the gate well before.
  auto gate = std::make_shared<Gate>(60s);
  HeartbeatSession session(paths(), kRemoteDesktopEnabled);
  const auto standin = session.sandbox().host_path(kStandinState);
  const auto enabled_flag = standin / "screensharing-enabled";
  // A folder with a file in it where the flag goes: the stand-in cannot clear it, as a
  // launchctl that refuses to disable.
  std::filesystem::create_directories(enabled_flag / "held");
  std::ofstream(standin / "screensharing-running").put('\n');
  std::filesystem::create_directories(session.sandbox().host_path(kScreenSharingRecord).parent_path());
  std::ofstream(session.sandbox().host_path(kScreenSharingRecord)) << "{}";

  ASSERT_TRUE(session.start()) << session.output();
  // Refused at start-up and by the first pass's retry, which then waits.
  for (int i = 0; i < 300 && switch_offs(session) < 2; ++i) std::this_thread::sleep_for(100ms);
  ASSERT_GE(switch_offs(session), 2u) << session.output();
  ASSERT_TRUE(recorded(session));

  ASSERT_NO_FATAL_FAILURE(open_held_display_session(session, gate));
  const std::size_t refused = switch_offs(session);
  // launchctl obeys again; a further pass, whose retry comes before its heartbeat, while the
  // session still opens.
  std::filesystem::remove_all(enabled_flag);
  std::ofstream(enabled_flag).put('\n');
  std::vector<AckRecord> acks = session.send_signed({{"no_such_action"}});
  ASSERT_EQ(acks.size(), 1u) << session.output();
  EXPECT_FALSE(gate->gave_up());
  EXPECT_EQ(screen_sharing(session), (ScreenSharing{true, true})) << "cut under the running session";
  EXPECT_EQ(switch_offs(session), refused);
  EXPECT_TRUE(recorded(session));

  // The session ends (the SOC refuses the tunnel): its close switches screen sharing off.
  gate->open();
  for (int i = 0; i < 300 && recorded(session); ++i) std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(recorded(session));
  EXPECT_EQ(screen_sharing(session), (ScreenSharing{false, false}));
  EXPECT_EQ(switch_offs(session), refused + 1);
  EXPECT_TRUE(exited_cleanly(session.stop())) << session.output();
  const std::string log = session.log_text();
  EXPECT_NE(log.find("service d'affichage deja actif de notre fait : coupe en fin de session"),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("service d'affichage deja actif sur ce poste : laisse tel quel"), std::string::npos)
      << log;
}

TEST_F(RmmE2E, SignedPushPullAndScriptRunAndAreAcknowledged) {
  const std::string pushed = payload(300000);
  const std::string pulled = payload(123457);
  const std::string script = "echo hello\necho err >&2\nexit 3\n";

  CommandScenario scenario;
  scenario.acks = 3;
  scenario.sender_extra = "enforce_command_signature = true\n";
  scenario.prepare = [&](FakeSoc& soc, Sandbox& sandbox) {
    serve_file_push(soc, "/files/report.bin", pushed);
    accept_file_pull(soc, "cmd-pull-1");
    sandbox.write("/srv/outbox/data.bin", pulled, 0600);
  };
  scenario.first_reply = [&](const FakeSoc& soc, const std::string& agent_id) {
    auto now = std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
    auto command = [&](std::string id, std::string action, std::map<std::string, std::string> params) {
      return soc.sign_command(CommandSpec{id, std::move(action), std::move(params), now - 1s, now + 5min,
                                          agent_id, "nonce-0123456789abcdef0123456789abcdef-" + id});
    };
    Json capabilities = {
        {"version", 4},
        {"asserted_at", FakeSoc::rfc3339(now)},
        {"capabilities",
         {{"rmm_file_transfer", {{"enabled", true}, {"config", Json::object()}}},
          {"rmm_script_exec", {{"enabled", true}, {"config", Json::object()}}}}},
    };
    return Json{
        {"status", "ok"},
        {"signed_commands",
         {command("cmd-push-1", "rmm_file_push",
                  {{"remote_path", "files/report.bin"},
                   {"local_path", "/srv/inbox/report.bin"},
                   {"sha256", crypto::sha256_hex(pushed)}}),
          command("cmd-pull-1", "rmm_file_pull",
                  {{"local_path", "/srv/outbox/data.bin"}, {"command_id", "cmd-pull-1"}}),
          command("cmd-script-1", "rmm_script_exec",
                  {{"script_b64", text::base64_encode(script)}, {"sha256", crypto::sha256_hex(script)}})}},
        {"capabilities", capabilities},
    };
  };

  ScenarioResult r = run_command_scenario(paths(), scenario);
  ASSERT_TRUE(r.acks_complete) << r.daemon_output;
  ASSERT_EQ(r.acks.size(), 3u);

  EXPECT_EQ(r.acks[0].command_id, "cmd-push-1");
  EXPECT_EQ(r.acks[0].status, "completed") << r.acks[0].message;
  EXPECT_EQ(r.acks[0].message, "Pushed 300000 bytes from files/report.bin to /srv/inbox/report.bin");
  const std::string landed = read_file(r.root / "srv/inbox/report.bin");
  EXPECT_EQ(landed.size(), pushed.size());
  EXPECT_TRUE(landed == pushed) << "pushed bytes differ";
  EXPECT_FALSE(std::filesystem::exists(r.root / "srv/inbox/report.quorvi.tmp"));

  EXPECT_EQ(r.acks[1].command_id, "cmd-pull-1");
  EXPECT_EQ(r.acks[1].status, "completed") << r.acks[1].message;
  EXPECT_EQ(r.acks[1].message, "Pulled 123457 bytes from /srv/outbox/data.bin (command_id=cmd-pull-1)");
  std::optional<SocRequest> upload;
  for (const auto& request : r.requests) {
    if (request.path == "/file-pull/cmd-pull-1") upload = request;
  }
  ASSERT_TRUE(upload.has_value());
  EXPECT_TRUE(upload->body == pulled) << "pulled bytes differ";
  EXPECT_EQ(upload->header("X-EDR-File-SHA256"), crypto::sha256_hex(pulled));
  EXPECT_EQ(upload->header("X-EDR-File-Path"), "/srv/outbox/data.bin");
  EXPECT_EQ(upload->header("X-EDR-API-Key"), "demo-api-key");

  EXPECT_EQ(r.acks[2].command_id, "cmd-script-1");
  EXPECT_EQ(r.acks[2].status, "completed") << r.acks[2].message;
  EXPECT_TRUE(r.acks[2].message.starts_with("exit=3 duration=")) << r.acks[2].message;
  EXPECT_TRUE(r.acks[2].message.ends_with("ms stdout=6B stderr=4B")) << r.acks[2].message;
  const auto scripts = r.root / "opt/quorvi/data/rmm-scripts";
  ASSERT_TRUE(std::filesystem::is_directory(scripts));
  EXPECT_TRUE(std::filesystem::is_empty(scripts));
}

}  // namespace
}  // namespace quorvi::test
