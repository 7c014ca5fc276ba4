// Remote management with the real quorvi-heartbeat binary in the sandbox: signed file push,
// file pull and script execution against the fake SOC.
#include <gtest/gtest.h>

#include <map>

#include "common/crypto.h"
#include "common/text.h"
#include "tests/e2e/sandbox.h"
#include "tests/e2e/scenario.h"
#include "tests/support/fake_soc_rmm.h"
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

class RmmE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = Sandbox::unavailable_reason(QUORVI_SANDBOX_RUNNER)) GTEST_SKIP() << *why;
  }
};

TEST_F(RmmE2E, SignedPushPullAndScriptRunAndAreAcknowledged) {
  TempDir dir;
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

  ScenarioResult r = run_command_scenario(
      ScenarioPaths{QUORVI_HEARTBEAT_BINARY, QUORVI_SANDBOX_RUNNER, QUORVI_STANDINS_DIR, dir.path() / "root"},
      scenario);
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
