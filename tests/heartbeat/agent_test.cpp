// The heartbeat service in process, against the fake SOC: start-up, passes, replies, the
// command path with its acknowledgements, and what a restart keeps.
#include "heartbeat/agent.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/capabilities/capabilities.h"
#include "common/logging.h"
#include "common/response/quarantine.h"
#include "heartbeat/payload.h"
#include "tests/support/case_name.h"
#include "tests/support/fake_process_runner.h"
#include "tests/support/fake_soc.h"
#include "tests/support/fake_system_info.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"

namespace quorvi::heartbeat {
namespace {

using namespace std::chrono_literals;
using test::CommandSpec;
using test::FakeSoc;
using test::PrintTo;
using test::Tamper;

// Written into the sandbox's etc/machine-id with a trailing newline.
constexpr const char* kMachineId = "0123456789abcdef0123456789abcdef";
// The identity the agent is expected to derive from kMachineId, as the start-up test checks: the
// same 32 hex digits, uppercased and grouped 8-4-4-4-12. Signed commands are addressed to it.
constexpr const char* kAgentId = "01234567-89AB-CDEF-0123-456789ABCDEF";

// Each test gets its own root: a temporary directory holding opt/quorvi as the executable's
// folder, etc/machine-id and an API key file. Agents are started on the fixture's Runtime against
// the fixture's FakeSoc, and their logs are captured.
class AgentTest : public ::testing::Test {
 protected:
  AgentTest() : runtime_(2) {
    exe_dir_ = dir_.mkdir("opt/quorvi");
    dir_.write("etc/machine-id", std::string(kMachineId) + "\n");
    set_api_key("key-1");
  }

  // The layout is rooted at the temporary directory, so the agent's files (state directory, hosts
  // file, launchctl path) all land under it.
  SystemLayout layout() const { return SystemLayout::rooted(dir_.path(), exe_dir_ / "quorvi-heartbeat"); }
  std::filesystem::path data_dir() const { return exe_dir_ / "data"; }
  std::filesystem::path state_dir() const { return layout().state_dir; }

  // The file is rewritten in place; the agent reads it again on later passes, as the key-change
  // test shows.
  void set_api_key(std::string_view key) {
    dir_.write("var/lib/quorvi/nevlox-edr.key", std::string(key) + "\n");
  }

  // Maps the fake SOC's key id to its public key and sets mode 0600; the owner check is given the
  // test's own euid in environment().
  void provision_soc_key() {
    auto path = dir_.write("var/lib/quorvi/soc_keys.json",
                           "{\"" + soc_.key_id() + "\": \"" + soc_.public_key_hex() + "\"}");
    ::chmod(path.c_str(), 0600);
  }

  // Environment variables override the configuration: the server address gets a trailing "/" that
  // the heartbeat path must not keep, and TLS verification is off. Extra pairs are appended after
  // the defaults; the unreachable-server test relies on its later EDR__SENDER__SERVER_URL taking
  // effect.
  AgentEnvironment environment(std::vector<std::pair<std::string, std::string>> env = {}) const {
    AgentEnvironment e;
    e.layout = layout();
    e.config_context.executable_path = exe_dir_ / "quorvi-heartbeat";
    e.config_context.working_dir = dir_.path();
    e.config_context.environment = {{"EDR__SENDER__SERVER_URL", soc_.base_url() + "/"},
                                    {"EDR__SENDER__VERIFY_TLS", "false"}};
    for (auto& kv : env) e.config_context.environment.push_back(kv);
    auto info = std::make_shared<test::FakeSystemInfo>();
    info->release = "23.0.0";
    info->product = "14.0";
    info->boot = 0;
    // 8 GiB total, which the heartbeat reports as ram_total_mb 8192.
    info->mem = {8ull << 30, 2ull << 30};
    e.system_info = std::move(info);
    e.clock = system_clock();
    e.runner = std::make_shared<test::FakeProcessRunner>();
    e.executor = std::make_shared<UnavailableCoreExecutor>();
    // Zero pauses let passes run back to back without waiting; the short no-key wait keeps the
    // test that waits for a key fast.
    e.pass_pause = 0ms;
    e.no_key_wait = 20ms;
    e.cpu_sample = 0ms;
    e.install_file_logging = false;
    e.soc_keys_owner = ::geteuid();
    return e;
  }

  // On failure this records a non-fatal test failure with the error's report and returns nullptr,
  // so callers ASSERT_TRUE the result.
  std::unique_ptr<Agent> start(std::vector<std::pair<std::string, std::string>> env = {}) {
    auto agent = runtime_.block_on(Agent::start(runtime_, environment(std::move(env))));
    EXPECT_TRUE(agent) << (agent ? "" : agent.error().report());
    return agent ? std::move(*agent) : nullptr;
  }

  // Blocks until one full heartbeat pass ends, acknowledgements included.
  void pass(Agent& agent) { runtime_.block_on(agent.heartbeat_pass()); }

  // Builds a command for kAgentId with a time window around the present and a nonce made unique by
  // the shared counter, so no two commands built here are taken for a replay.
  CommandSpec command(std::string id, std::string action,
                      std::map<std::string, std::string> params = {}) const {
    auto now = std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
    return CommandSpec{std::move(id),
                       std::move(action),
                       std::move(params),
                       now - 1s,
                       now + 5min,
                       kAgentId,
                       "nonce-" + std::to_string(nonce_counter_++) + "-0123456789abcdef0123456789"};
  }

  static test::Json unsigned_command(std::string id, std::string action) {
    return {{"id", std::move(id)}, {"action", std::move(action)}, {"params", test::Json::object()}};
  }

  // Serialised with write_capability_set and parsed back, so the reply carries the set in the
  // agent's own wire format; dlp is enabled or disabled with policy "policy-1".
  static test::Json capabilities(std::uint64_t version, bool dlp) {
    CapabilitySet set = CapabilitySet::empty(system_clock()->now_utc());
    set.version = version;
    set.capabilities[Capability::Dlp] = CapabilityState{dlp, nullptr, "policy-1"};
    return test::Json::parse(write_capability_set(set));
  }

  // Static, so nonces stay unique across every test in the process, not just within one fixture.
  static inline int nonce_counter_ = 0;
  test::TempDir dir_;
  std::filesystem::path exe_dir_;
  FakeSoc soc_;
  test::LogCapture logs_;
  // Declared last, so it is destroyed first: the runtime goes before the fake SOC and the
  // temporary directory its agents used.
  Runtime runtime_;
};

TEST_F(AgentTest, StartUpThenAPassPostsTheHeartbeatAndAppliesAnEmptyReply) {
  auto agent = start();
  ASSERT_TRUE(agent);
  EXPECT_EQ(agent->identity().system_uuid, kAgentId);
  EXPECT_TRUE(logs_.find("Quorvi Heartbeat service starting"));
  EXPECT_TRUE(logs_.find("No persisted capabilities — bootstrapping from config.toml flags"));
  EXPECT_TRUE(
      logs_.find("PubKeyRegistry is empty — every SignedCommand will be rejected. This is expected "
                 "until the backend provisions a signing key."));
  EXPECT_TRUE(logs_.contains(
      log::Level::Warn,
      "verify_tls is DISABLED — accepts ANY TLS certificate. MUST NOT be used in production."));

  pass(*agent);
  ASSERT_EQ(soc_.heartbeats().size(), 1u);
  auto heartbeats = soc_.heartbeats();
  const auto& hb = heartbeats[0];
  EXPECT_EQ(hb.path, "/heartbeat");  // the trailing "/" of the server address is dropped
  EXPECT_EQ(hb.header("X-EDR-API-Key"), "key-1");
  EXPECT_EQ(hb.header("Content-Type"), "application/json");
  EXPECT_EQ(hb.json["system_uuid"], kAgentId);
  EXPECT_EQ(hb.json["platform"], "macos");
  EXPECT_EQ(hb.json["agent_version"], "2.3.4");
  // No capability set has been applied yet, so the version sent is 0.
  EXPECT_EQ(hb.json["capabilities_version"], 0);
  EXPECT_EQ(hb.json["tls_verification_disabled"], true);
  EXPECT_EQ(hb.json["system"]["ram_total_mb"], 8192);

  // Even an empty reply writes the allowlist file, as "[]".
  EXPECT_EQ(test::read_file(data_dir() / "allowlist.json"), "[]");
  EXPECT_TRUE(std::filesystem::exists(data_dir() / "capabilities.json"));
  auto sent = logs_.find("Heartbeat sent");
  ASSERT_TRUE(sent);
  // The "Heartbeat sent" record has exactly three fields.
  EXPECT_EQ(sent->fields.size(), 3u);
}

// Four unsigned commands and four signed ones give eight acknowledgements, unsigned ones first.
// The signed ones are: s-1, accepted once and then refused as a replay of the same nonce; one
// signed under an unknown key id; and s-3, whose parameters are given out of order but signed in
// sorted order.
TEST_F(AgentTest, CommandsOfAReplyAreHandledUnsignedFirstEachAcknowledgedInOrder) {
  provision_soc_key();
  // A remote dlp policy file for the signed dlp_clear_policy to remove, which is checked after the
  // pass.
  std::filesystem::create_directories(data_dir());
  dir_.write("opt/quorvi/data/dlp_policy_remote.json", "{}");
  auto agent = start();
  ASSERT_TRUE(agent);
  // One signing key was read from soc_keys.json.
  EXPECT_EQ(agent->keys().size(), 1u);

  auto accepted = soc_.sign_command(command("s-1", "dlp_clear_policy"));
  Tamper rotated;
  rotated.key_id = "rotated";
  // The allowlist rule has a null process, which is left out of the saved file.
  test::Json reply = {
      {"commands",
       {unsigned_command("u-1", "block_ip"), unsigned_command("u-2", "isolate"),
        unsigned_command("u-3", "Block_IP"), unsigned_command("u-4", "rmm_script_exec")}},
      {"signed_commands",
       {accepted, accepted, soc_.sign_command(command("s-2", "dlp_clear_policy"), rotated),
        soc_.sign_command(command("s-3", "dlp_clear_policy", {{"b", "2"}, {"a", "1"}}))}},
      {"allowlist", {{{"rule_name", "r1"}, {"process", nullptr}}}},
      {"capabilities", capabilities(5, true)},
  };
  soc_.script_heartbeat(reply);
  pass(*agent);

  auto acks = soc_.acks();
  ASSERT_EQ(acks.size(), 8u);
  EXPECT_EQ(acks[0].message, "action 'block_ip' refusee : destructive, doit etre signee (signed_commands)");
  EXPECT_EQ(acks[1].message, "core action 'isolate' is not available on this agent");
  EXPECT_EQ(acks[2].message, "unknown action: Block_IP");
  // Served by a registered service whose capability this reply leaves disabled.
  EXPECT_EQ(acks[3].message, "capability 'rmm_script_exec' is disabled — action 'rmm_script_exec' refused");
  EXPECT_EQ(acks[4].command_id, "s-1");
  EXPECT_EQ(acks[4].status, "completed");
  EXPECT_EQ(acks[5].command_id, "s-1");
  EXPECT_EQ(acks[5].status, "failed");
  // rfind with position 0 is a prefix test: the message must start with "signature rejected: nonce
  // ".
  EXPECT_EQ(acks[5].message.rfind("signature rejected: nonce ", 0), 0u) << acks[5].message;
  EXPECT_EQ(acks[6].message, "signature rejected: unknown SOC key_id: rotated");
  EXPECT_EQ(acks[7].command_id, "s-3");  // two parameters, signed in sorted order
  EXPECT_EQ(acks[7].status, "completed") << acks[7].message;
  for (const auto& a : acks) EXPECT_EQ(a.hostname, agent->identity().hostname);

  EXPECT_FALSE(std::filesystem::exists(data_dir() / "dlp_policy_remote.json"));
  EXPECT_EQ(test::read_file(data_dir() / "allowlist.json"), "[\n  {\n    \"rule_name\": \"r1\"\n  }\n]");
  auto persisted = CapabilitySet::load(data_dir());
  ASSERT_TRUE(persisted);
  EXPECT_EQ(persisted->version, 5u);
  ASSERT_TRUE(persisted->find(Capability::Dlp));
  EXPECT_TRUE(persisted->find(Capability::Dlp)->enabled);
  EXPECT_EQ(persisted->find(Capability::Dlp)->policy_id, "policy-1");

  // The audit file records the refused unsigned destructive command with a null key_id, the
  // accepted signature and the executed command under its capability.
  std::string audit = test::read_file(data_dir() / "capability_audit.jsonl");
  EXPECT_NE(
      audit.find(
          R"("event":"command_signature_rejected","command_id":"u-1","key_id":null,"reason":"destructive action requires an Ed25519-signed command")"),
      std::string::npos)
      << audit;
  EXPECT_NE(audit.find(R"("event":"command_signature_accepted","command_id":"s-1")"), std::string::npos);
  EXPECT_NE(audit.find(R"("event":"command_executed","action":"dlp_clear_policy","capability":"dlp")"),
            std::string::npos);
}

// Records, for each figure read, whether it ran on one of the runtime's I/O threads.
class WatchedInfo : public test::FakeSystemInfo {
 public:
  explicit WatchedInfo(asio::io_context& io) : io_(io) {}
  MemoryFigures memory() override {
    on_io_ = on_io_ || io_.get_executor().running_in_this_thread();
    ++reads_;
    return test::FakeSystemInfo::memory();
  }
  std::atomic<bool> on_io_{false};
  std::atomic<int> reads_{0};

 private:
  asio::io_context& io_;
};

// Records the SOC endpoint a core action is handed, after the key file changed under it.
class EndpointRecorder : public CoreExecutor {
 public:
  explicit EndpointRecorder(std::function<void()> change_key) : change_key_(std::move(change_key)) {}
  asio::awaitable<Result<std::string>> execute(const CoreActionContext& ctx, const RoutedCommand&) override {
    change_key_();
    seen_ = ctx.endpoint;
    key_ = ctx.endpoint.api_key();
    co_return std::string("done");
  }
  std::function<void()> change_key_;
  SocEndpoint seen_;
  std::string key_;
};

TEST_F(AgentTest, APassGathersOffTheIoThreadsAndHandsCoreActionsItsOwnKey) {
  AgentEnvironment env = environment();
  auto info = std::make_shared<WatchedInfo>(runtime_.io());
  auto recorder = std::make_shared<EndpointRecorder>([this] { set_api_key("key-2"); });
  env.system_info = info;
  env.executor = recorder;
  auto agent = runtime_.block_on(Agent::start(runtime_, std::move(env)));
  ASSERT_TRUE(agent) << agent.error().report();

  // An unsigned isolate reaches the recorder's execute, whose "done" becomes the acknowledgement's
  // message.
  soc_.script_heartbeat(test::Json{{"commands", {unsigned_command("u-1", "isolate")}}});
  pass(**agent);
  EXPECT_GT(info->reads_.load(), 0);
  EXPECT_FALSE(info->on_io_.load()) << "the figures were read on an I/O thread";
  EXPECT_EQ(recorder->seen_.server_url, soc_.base_url() + "/");
  EXPECT_FALSE(recorder->seen_.verify_tls);
  EXPECT_EQ(recorder->key_, "key-1") << "the core action must use the key of its pass";
  auto acks = soc_.acks();
  ASSERT_EQ(acks.size(), 1u);
  EXPECT_EQ(acks[0].message, "done");

  // The key changed during the first pass is used by the next heartbeat's header.
  pass(**agent);  // the next pass reads the changed key
  auto heartbeats = soc_.heartbeats();
  ASSERT_EQ(heartbeats.size(), 2u);
  EXPECT_EQ(heartbeats[1].header("X-EDR-API-Key"), "key-2");
}

// With enforcement on, the unsigned isolate is refused with the enforcement message, while
// block_ip still gets the destructive-command refusal.
TEST_F(AgentTest, EnforcedSignaturesRefuseEveryUnsignedCommand) {
  auto agent = start({{"EDR__SENDER__ENFORCE_COMMAND_SIGNATURE", "true"}});
  ASSERT_TRUE(agent);
  EXPECT_TRUE(
      logs_.find("enforce_command_signature is ENABLED — legacy unsigned commands will be refused. Only "
                 "Ed25519-signed commands in signed_commands will dispatch."));
  soc_.script_heartbeat(
      test::Json{{"commands", {unsigned_command("u-1", "isolate"), unsigned_command("u-2", "block_ip")}}});
  pass(*agent);
  auto acks = soc_.acks();
  ASSERT_EQ(acks.size(), 2u);
  EXPECT_EQ(acks[0].message, "unsigned command refused — backend must sign via signed_commands");
  EXPECT_EQ(acks[1].message, "action 'block_ip' refusee : destructive, doit etre signee (signed_commands)");
}

// Each case is a reply that makes the heartbeat fail: a command id that is a number, a non-numeric
// capability version, an empty body, a 503. Logs are cleared for each, so every check sees only
// its own case.
TEST_F(AgentTest, AFailedHeartbeatAppliesNothing) {
  struct Case {
    const char* name;
    test::SocReply reply;
  } cases[] = {
      {"malformed reply", {200, R"({"commands":[{"id":"1","action":"isolate"},{"id":2,"action":"x"}]})"}},
      {"unreadable capability set", {200, R"({"capabilities":{"version":"x"}})"}},
      {"empty body", {200, ""}},
      {"server error", {503, "{}"}},
  };
  auto agent = start();
  ASSERT_TRUE(agent);
  for (const auto& c : cases) {
    logs_.clear();
    soc_.script_heartbeat(c.reply);
    pass(*agent);
    auto failed = logs_.find("Heartbeat failed");
    ASSERT_TRUE(failed) << c.name;
    EXPECT_EQ(failed->level, log::Level::Warn);
    // No part of a failed reply is applied: no allowlist file and no acknowledgement.
    EXPECT_FALSE(std::filesystem::exists(data_dir() / "allowlist.json")) << c.name;
    EXPECT_TRUE(soc_.acks().empty()) << c.name;
  }
  // Logs were cleared before each case, so the record left is the last case's, the 503.
  EXPECT_EQ(logs_.find("Heartbeat failed")->fields.at(0).value, "Server returned 503 Service Unavailable");
}

// A reply above its cap is a failed heartbeat naming the cap, refused on its declared length
// and as it streams; the next pass goes on as usual.
TEST_F(AgentTest, AReplyAboveItsCapIsAFailedHeartbeat) {
  auto agent = start();
  ASSERT_TRUE(agent);
  // The declared case announces 8388609 bytes, one over the cap of 8388608, and is refused on the
  // length alone; the streamed case sends 1 GiB chunked and is cut off once it passes the cap, so
  // its message names only the cap.
  for (const bool chunked : {false, true}) {
    SCOPED_TRACE(chunked ? "streamed" : "declared");
    logs_.clear();
    soc_.script_heartbeat(test::filler_reply(
        chunked ? std::uint64_t{1} << 30 : heartbeat::kMaxHeartbeatReplyBytes + 1, chunked));
    pass(*agent);
    auto failed = logs_.find("Heartbeat failed");
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->fields.at(0).value,
              chunked ? "response body exceeds the cap of 8388608 bytes"
                      : "response body of 8388609 bytes exceeds the cap of 8388608 bytes");
    EXPECT_FALSE(std::filesystem::exists(data_dir() / "allowlist.json"));
  }
  logs_.clear();
  // A normal reply afterwards is applied, so the oversized answers left the agent able to carry
  // on.
  soc_.script_heartbeat(test::Json{{"allowlist", test::Json::array()}});
  pass(*agent);
  EXPECT_FALSE(logs_.find("Heartbeat failed"));
  EXPECT_TRUE(std::filesystem::exists(data_dir() / "allowlist.json"));
}

TEST_F(AgentTest, ARepeatedKeyInTheCapabilitySetFailsTheReplyAsTheFileIsRefused) {
  // The dlp entry has the key "enabled" twice.
  const std::string set_text =
      R"({"version":9,"asserted_at":"2030-01-01T00:00:00Z","capabilities":{"dlp":{"enabled":true,"enabled":false}}})";
  auto agent = start();
  ASSERT_TRUE(agent);
  // Kept to show the failed reply left the supervisor's capability set untouched.
  const CapabilitySet before = runtime_.block_on(agent->supervisor().current());
  soc_.script_heartbeat(
      test::SocReply{200, R"({"allowlist":[{"rule_name":"r"}],"capabilities":)" + set_text + "}"});
  pass(*agent);

  auto failed = logs_.find("Heartbeat failed");
  ASSERT_TRUE(failed);
  EXPECT_FALSE(std::filesystem::exists(data_dir() / "allowlist.json"));
  EXPECT_EQ(runtime_.block_on(agent->supervisor().current()), before);

  // The same text loaded from a capabilities file fails with exactly one cause, and that cause is
  // word for word the message of the failed heartbeat.
  test::TempDir elsewhere;
  elsewhere.write(std::string(kCapabilitiesFile), set_text);
  Result<CapabilitySet> from_file = CapabilitySet::load(elsewhere.path());
  ASSERT_FALSE(from_file);
  ASSERT_EQ(from_file.error().causes().size(), 1u) << from_file.error().report();
  EXPECT_EQ(failed->fields.at(0).value, from_file.error().causes()[0]);
  EXPECT_EQ(failed->fields.at(0).value, "duplicate field `enabled` at capabilities.dlp");
}

TEST_F(AgentTest, AnUnreachableServerIsAFailedHeartbeat) {
  auto agent = start({{"EDR__SENDER__SERVER_URL", "https://127.0.0.1:1"}});
  ASSERT_TRUE(agent);
  pass(*agent);
  EXPECT_TRUE(logs_.find("Heartbeat failed"));
  EXPECT_FALSE(std::filesystem::exists(data_dir() / "allowlist.json"));
}

// The first agent is destroyed at the end of its block before the second starts. The second finds
// version 7 on disk and still remembers s-1's nonce, so the same signed command is refused as a
// replay.
TEST_F(AgentTest, ARestartKeepsTheCapabilitySetAndTheSeenNonces) {
  provision_soc_key();
  auto signed_cmd = soc_.sign_command(command("s-1", "dlp_clear_policy"));
  {
    auto agent = start();
    ASSERT_TRUE(agent);
    soc_.script_heartbeat(
        test::Json{{"capabilities", capabilities(7, true)}, {"signed_commands", {signed_cmd}}});
    pass(*agent);
    ASSERT_EQ(soc_.acks().size(), 1u);
    EXPECT_EQ(soc_.acks()[0].status, "completed") << soc_.acks()[0].message;
  }
  logs_.clear();
  auto agent = start();
  ASSERT_TRUE(agent);
  auto loaded = logs_.find("Capabilities loaded from disk");
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->fields.at(0).value, "7");
  soc_.script_heartbeat(test::Json{{"signed_commands", {signed_cmd}}});
  pass(*agent);
  ASSERT_EQ(soc_.acks().size(), 2u);
  EXPECT_EQ(soc_.heartbeats().back().json["capabilities_version"], 7);
  EXPECT_EQ(soc_.acks()[1].message.rfind("signature rejected: nonce ", 0), 0u) << soc_.acks()[1].message;
}

TEST_F(AgentTest, StartUpFailuresEndTheDaemonWithTheirContext) {
  auto refused = runtime_.block_on(
      Agent::start(runtime_, environment({{"EDR__SENDER__SERVER_URL", "http://soc.example"}})));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().report(),
            "sender configuration failed security validation\n\nCaused by:\n    Refusing to start: "
            "sender.server_url is 'http://...' — only https:// is allowed.");

  auto bad_config =
      runtime_.block_on(Agent::start(runtime_, environment({{"EDR__SENDER__VERIFY_TLS", "maybe"}})));
  ASSERT_FALSE(bad_config);
  EXPECT_EQ(bad_config.error().what(), "Failed to load configuration");
}

// Two start-ups each apply the saved blocklist, and the hosts file still holds one sinkhole entry
// set after the user's line: reapplying replaces the earlier lines instead of adding to them.
TEST_F(AgentTest, StartUpAppliesTheSavedBlocklistAgainWithoutDuplicatingIt) {
  dir_.write("etc/hosts", "127.0.0.1 localhost\n");
  dir_.write("var/lib/quorvi/blocklist.etat", R"({"ips": [], "domaines": ["evil.example"]})");
  for (int restart = 0; restart < 2; ++restart) {
    auto agent = start();
    ASSERT_TRUE(agent);
  }
  std::string hosts = test::read_file(layout().hosts_file);
  EXPECT_TRUE(hosts.starts_with("127.0.0.1 localhost\n")) << hosts;
  EXPECT_EQ(std::count(hosts.begin(), hosts.end(), '\n'), 3) << hosts;  // user line + two sinkhole lines
  EXPECT_NE(hosts.find("0.0.0.0\tevil.example\t# quorvi_blocklist\n"), std::string::npos) << hosts;
}

TEST_F(AgentTest, AFailedBlocklistReapplicationIsLoggedAndStartUpGoesOn) {
  // No hosts file to rewrite: the sinkhole cannot be written.
  dir_.write("var/lib/quorvi/blocklist.etat", R"({"ips": [], "domaines": ["evil.example"]})");
  // A directory where the hosts file should be makes the rewrite fail; start-up must still succeed
  // and log a warning with an "erreur" field.
  std::filesystem::create_directories(layout().hosts_file);
  auto agent = start();
  ASSERT_TRUE(agent);
  auto warned = logs_.find("Reapplication de la blocklist au demarrage echouee");
  ASSERT_TRUE(warned);
  EXPECT_TRUE(test::field(*warned, "erreur"));
}

// A screensharing record left on disk makes start-up run launchctl disable and then kill with
// SIGTERM, delete the record and warn naming the file.
TEST_F(AgentTest, StartUpSwitchesOffScreenSharingThatAnEarlierRunLeftOn) {
  const auto record = dir_.write("var/lib/quorvi/screensharing.etat", "{}");
  AgentEnvironment env = environment();
  auto runner = std::static_pointer_cast<test::FakeProcessRunner>(env.runner);
  auto agent = runtime_.block_on(Agent::start(runtime_, std::move(env)));
  ASSERT_TRUE(agent) << agent.error().report();
  const std::string job = "system/com.apple.screensharing";
  EXPECT_EQ(runner->arg_lists(layout().launchctl),
            (std::vector<std::vector<std::string>>{{"disable", job}, {"kill", "SIGTERM", job}}));
  EXPECT_FALSE(std::filesystem::exists(record));
  auto warned = logs_.find("partage d'ecran laisse actif par une execution precedente : coupe au demarrage");
  ASSERT_TRUE(warned);
  EXPECT_EQ(test::field(*warned, "fichier"), record.string());

  // A stop with no session running has nothing to switch off.
  runner->clear_calls();
  // The record was removed at start-up, so shutting down makes no launchctl calls.
  runtime_.block_on((*agent)->shut_down());
  EXPECT_TRUE(runner->calls().empty());
}

// Core actions that all succeed; while `update` runs, `during_update` is called: the moment
// when a package that replaces the service ends the process.
class EndingUpdateExecutor final : public CoreExecutor {
 public:
  explicit EndingUpdateExecutor(std::function<void()> during_update)
      : during_update_(std::move(during_update)) {}
  asio::awaitable<Result<std::string>> execute(const CoreActionContext&,
                                               const RoutedCommand& command) override {
    if (command.action == "update") during_update_();
    co_return command.action + " done";
  }

 private:
  std::function<void()> during_update_;
};

// A reply [update, block_ip, block_domain] whose update ends the process: the next start-up
// finds on disk the nonce of the update only, so the SOC can send the two commands that never
// ran again and they run, while the update itself is not run twice.
TEST_F(AgentTest, SignedCommandsAfterOneThatEndsTheProcessCanBeSentAgain) {
  provision_soc_key();
  const std::vector<std::string> nonce_files = {"command_nonces.json", "command_nonces.journal"};
  test::TempDir at_the_end;
  auto keep_disk_as_it_stands = [&] {
    for (const std::string& name : nonce_files) {
      // copy_file with default options fails when the target exists, so the old copy is removed
      // first; each call replaces the snapshot.
      std::filesystem::remove(at_the_end.path() / name);
      if (std::filesystem::exists(data_dir() / name)) {
        std::filesystem::copy_file(data_dir() / name, at_the_end.path() / name);
      }
    }
  };
  auto start_with_executor = [&] {
    AgentEnvironment env = environment();
    env.executor = std::make_shared<EndingUpdateExecutor>(keep_disk_as_it_stands);
    auto agent = runtime_.block_on(Agent::start(runtime_, std::move(env)));
    EXPECT_TRUE(agent) << (agent ? "" : agent.error().report());
    return agent ? std::move(*agent) : nullptr;
  };
  const test::Json reply = {
      {"signed_commands",
       {soc_.sign_command(command("s-update", "update")),
        soc_.sign_command(command("s-ip", "block_ip", {{"ip", "203.0.113.7"}})),
        soc_.sign_command(command("s-domain", "block_domain", {{"domain", "c2.example"}}))}}};
  {
    auto agent = start_with_executor();
    ASSERT_TRUE(agent);
    soc_.script_heartbeat(reply);
    pass(*agent);
    ASSERT_EQ(soc_.acks().size(), 3u);
  }
  // The process ended during the update: its files stand as they stood then.
  for (const std::string& name : nonce_files) {
    // Restores exactly the snapshot: a file that did not exist at the update is removed and not
    // put back.
    std::filesystem::remove(data_dir() / name);
    if (std::filesystem::exists(at_the_end.path() / name)) {
      std::filesystem::copy_file(at_the_end.path() / name, data_dir() / name);
    }
  }

  auto agent = start_with_executor();
  ASSERT_TRUE(agent);
  soc_.script_heartbeat(reply);
  pass(*agent);
  const std::vector<test::AckRecord> acks = soc_.acks();
  ASSERT_EQ(acks.size(), 6u);
  EXPECT_EQ(acks[3].command_id, "s-update");
  EXPECT_EQ(acks[3].status, "failed");
  EXPECT_TRUE(acks[3].message.starts_with("signature rejected: nonce ")) << acks[3].message;
  EXPECT_TRUE(acks[3].message.ends_with(" already seen \u2014 replay rejected")) << acks[3].message;
  EXPECT_EQ(acks[4].command_id, "s-ip");
  EXPECT_EQ(acks[4].status, "completed") << acks[4].message;
  EXPECT_EQ(acks[4].message, "block_ip done");
  EXPECT_EQ(acks[5].command_id, "s-domain");
  EXPECT_EQ(acks[5].status, "completed") << acks[5].message;
  EXPECT_EQ(acks[5].message, "block_domain done");
}

// launchctl hangs at start-up: the record stays, and the passes try the switch-off again
// until launchctl answers, without waiting for the next start-up.
TEST_F(AgentTest, ScreenSharingLeftOnIsSwitchedOffByALaterPassOnceLaunchctlAnswers) {
  const auto record = dir_.write("var/lib/quorvi/screensharing.etat", "{}");
  AgentEnvironment env = environment();
  auto runner = std::static_pointer_cast<test::FakeProcessRunner>(env.runner);
  // A launchctl that timed out and was killed with signal 9 counts as a failed switch-off, so the
  // record stays after start-up.
  ProcessOutcome hung;
  hung.term_signal = 9;
  hung.timed_out = true;
  runner->answer(layout().launchctl, {"disable"}, hung);
  auto agent = runtime_.block_on(Agent::start(runtime_, std::move(env)));
  ASSERT_TRUE(agent) << agent.error().report();
  ASSERT_TRUE(std::filesystem::exists(record));

  runner->answer(layout().launchctl, {"disable"}, test::FakeProcessRunner::exited(0));
  runner->clear_calls();
  pass(**agent);
  // The try runs beside the pass; a generous deadline only catches one that never comes.
  for (int i = 0; i < 500 && std::filesystem::exists(record); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(std::filesystem::exists(record));
  const std::string job = "system/com.apple.screensharing";
  EXPECT_EQ(runner->arg_lists(layout().launchctl),
            (std::vector<std::vector<std::string>>{{"disable", job}, {"kill", "SIGTERM", job}}));
}

// A signed destructive command leaves its two audit records, in order, and the second is in
// the file before the command's acknowledgement leaves: both records are written before the
// SOC hears the command is done.
TEST_F(AgentTest, ASignedDestructiveCommandIsAuditedBeforeItsAcknowledgementLeaves) {
  provision_soc_key();
  auto agent = start();
  ASSERT_TRUE(agent);
  const std::filesystem::path audit_file = data_dir() / "capability_audit.jsonl";
  const std::string before = std::filesystem::exists(audit_file) ? test::read_file(audit_file) : "";
  const auto lines_before = std::count(before.begin(), before.end(), '\n');
  std::mutex seen_mutex;
  std::vector<std::string> seen_at_ack;
  soc_.on("POST", "/heartbeat/ack", [&](const test::SocRequest&) {
    std::lock_guard lock(seen_mutex);
    seen_at_ack.push_back(test::read_file(audit_file));
    return test::SocReply{200, "", ""};
  });
  soc_.script_heartbeat(test::Json{{"signed_commands",
                                    {soc_.sign_command(command("s-1", "block_ip", {{"ip", "203.0.113.7"}})),
                                     soc_.sign_command(command("s-2", "kill_process", {{"pid", "77"}}))}}});
  pass(*agent);

  std::istringstream in(test::read_file(audit_file));
  std::vector<std::string> events;
  for (std::string line; std::getline(in, line);) {
    const test::Json record = test::Json::parse(line);
    const std::string event = record.value("event", "");
    // Only the two event kinds of interest are kept; other audit lines are skipped.
    if (event != "command_signature_accepted" && event != "response_action_executed") continue;
    // An execution record is named by its target, an acceptance by its command id.
    events.push_back(record["event"].get<std::string>() + " " +
                     (record.contains("target") ? record["target"].get<std::string>()
                                                : record["command_id"].get<std::string>()));
  }
  EXPECT_EQ(events, (std::vector<std::string>{
                        "command_signature_accepted s-1", "response_action_executed 203.0.113.7",
                        "command_signature_accepted s-2", "response_action_executed 77"}));
  std::lock_guard lock(seen_mutex);
  ASSERT_EQ(seen_at_ack.size(), 2u);
  // What the file held when each acknowledgement arrived: every record up to that command's.
  EXPECT_EQ(std::count(seen_at_ack[0].begin(), seen_at_ack[0].end(), '\n'), lines_before + 2);
  EXPECT_EQ(std::count(seen_at_ack[1].begin(), seen_at_ack[1].end(), '\n'), lines_before + 4);
  EXPECT_NE(seen_at_ack[1].find(R"("target":"77","success":false)"), std::string::npos) << seen_at_ack[1];
}

// The allowlist of a reply without a capability set is saved as the reply arrives; a save
// that fails is logged as before, and the reply's commands still run.
TEST_F(AgentTest, AnAllowlistThatCannotBeSavedIsLoggedAndTheCommandsStillRun) {
  auto agent = start();
  ASSERT_TRUE(agent);
  // A directory in place of allowlist.json makes the save fail.
  std::filesystem::create_directories(data_dir() / "allowlist.json");
  soc_.script_heartbeat(
      test::Json{{"commands", {unsigned_command("u-1", "isolate")}}, {"allowlist", {{{"rule_name", "r1"}}}}});
  pass(*agent);
  EXPECT_TRUE(logs_.contains(log::Level::Error, "Failed to save allowlist"));
  EXPECT_FALSE(logs_.find("Allowlist updated"));
  ASSERT_EQ(soc_.acks().size(), 1u);
  EXPECT_EQ(soc_.acks()[0].command_id, "u-1");

  // With the directory gone, the next reply's allowlist is saved and logged as updated.
  std::filesystem::remove(data_dir() / "allowlist.json");
  soc_.script_heartbeat(test::Json{{"allowlist", {{{"rule_name", "r1"}}}}});
  pass(*agent);
  EXPECT_TRUE(logs_.find("Allowlist updated"));
  EXPECT_EQ(test::read_file(data_dir() / "allowlist.json"), "[\n  {\n    \"rule_name\": \"r1\"\n  }\n]");
}

TEST_F(AgentTest, WaitsForAnApiKeyAndGoesOnOnceOneAppears) {
  // No key file: the pass must wait for one.
  std::filesystem::remove(state_dir() / "nevlox-edr.key");
  auto agent = start();
  ASSERT_TRUE(agent);
  // Writes the key after 100 ms, while the pass is retrying every 20 ms and logging that it waits;
  // joined before the checks so the thread is done.
  std::thread writer([this] {
    std::this_thread::sleep_for(100ms);
    set_api_key("late-key");
  });
  pass(*agent);
  writer.join();
  EXPECT_GE(logs_.count("API key not configured, waiting..."), 1u);
  ASSERT_EQ(soc_.heartbeats().size(), 1u);
  // Only one heartbeat is sent, carrying the key that appeared.
  EXPECT_EQ(soc_.heartbeats()[0].header("X-EDR-API-Key"), "late-key");
}

// The quarantine capability (on by the configuration's bootstrap) works on the data
// directory's store, and each heartbeat reports that store as it stands.
TEST_F(AgentTest, QuarantineCommandsChangeTheStoreThatTheNextHeartbeatReports) {
  const std::string victim = dir_.write("srv/report.pdf", "%PDF").string();
  // Quarantined through a store opened on the data directory before the agent starts, so the agent
  // finds the item there.
  Result<response::QuarantineEntry> entry =
      response::QuarantineStore::open(data_dir()).quarantine_file(victim, "web1");
  ASSERT_TRUE(entry) << entry.error().chain();
  auto agent = start();
  ASSERT_TRUE(agent);

  soc_.script_heartbeat(
      test::Json{{"commands",
                  {{{"id", "q-1"}, {"action", "quarantine_release"}, {"params", {{"item_id", entry->id}}}},
                   {{"id", "q-2"}, {"action", "quarantine_delete"}, {"params", {{"item_id", "missing"}}}}}}});
  // The release completes and the file is back with its content; deleting an unknown id fails.
  pass(*agent);
  auto acks = soc_.acks();
  ASSERT_EQ(acks.size(), 2u);
  EXPECT_EQ(acks[0].status, "completed");
  EXPECT_EQ(acks[0].message, "Item " + entry->id + " released");
  EXPECT_EQ(acks[1].status, "failed");
  EXPECT_EQ(acks[1].message, "Item missing not found");
  EXPECT_EQ(test::read_file(victim), "%PDF");

  pass(*agent);
  auto heartbeats = soc_.heartbeats();
  ASSERT_EQ(heartbeats.size(), 2u);
  // The first heartbeat was sent before that reply's commands ran, so it still shows the item
  // quarantined.
  const test::Json& before = heartbeats[0].json["quarantine"];
  EXPECT_EQ(before["total_items"], 1);
  EXPECT_EQ(before["files_quarantined"], 1);
  ASSERT_EQ(before["items"].size(), 1u);
  EXPECT_EQ(before["items"][0]["id"], entry->id);
  EXPECT_EQ(before["items"][0]["status"], "quarantined");
  // After the release the total is 0 while the item is still listed, now with status released.
  const test::Json& after = heartbeats[1].json["quarantine"];
  EXPECT_EQ(after["total_items"], 0);
  EXPECT_EQ(after["items"][0]["status"], "released");
}

// A pass posts its heartbeat and then acknowledges each command of the reply. Against a SOC
// that keeps connections and answers acknowledgements with a body, the whole pass uses one
// connection; against one that closes them, every request opens its own.
struct PassConnectionsCase {
  const char* name;
  bool soc_closes;
  std::size_t connections;  // for the heartbeat and kSignedInAPass acknowledgements
};

constexpr std::size_t kSignedInAPass = 6;

class PassConnections : public AgentTest, public ::testing::WithParamInterface<PassConnectionsCase> {};

// Six signed commands with an unknown action each get an acknowledgement, making seven requests
// with the heartbeat. A SOC that keeps connections sees 1 connection for all seven, one that
// closes them sees 7.
TEST_P(PassConnections, OneConnectionServesThePassWhereTheSocKeepsIt) {
  provision_soc_key();
  soc_.answer_acks_with(R"({"status":"received","detail":"acknowledgement stored"})");
  soc_.close_connections(GetParam().soc_closes);
  auto agent = start();
  ASSERT_TRUE(agent);
  test::Json signed_commands = test::Json::array();
  for (std::size_t i = 0; i < kSignedInAPass; ++i) {
    signed_commands.push_back(soc_.sign_command(command("s-" + std::to_string(i), "no_such_action")));
  }
  soc_.script_heartbeat(test::Json{{"signed_commands", signed_commands}});
  pass(*agent);

  const auto acks = soc_.acks();
  ASSERT_EQ(acks.size(), kSignedInAPass);
  for (const auto& a : acks) EXPECT_EQ(a.message, "unknown action: no_such_action") << a.command_id;
  EXPECT_EQ(soc_.connections(), GetParam().connections);
  EXPECT_EQ(soc_.requests().size(), kSignedInAPass + 1);
}

INSTANTIATE_TEST_SUITE_P(Socs, PassConnections,
                         ::testing::Values(PassConnectionsCase{"Kept", false, 1},
                                           PassConnectionsCase{"Closed", true, kSignedInAPass + 1}),
                         test::CaseName{});

}  // namespace
}  // namespace quorvi::heartbeat
