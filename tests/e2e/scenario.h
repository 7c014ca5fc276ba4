// The end-to-end scenario of the heartbeat daemon: the real binary in a sandbox against the
// fake SOC. Shared by the end-to-end test, the demo and the daemon benchmark.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "tests/e2e/sandbox.h"
#include "tests/support/fake_soc.h"

namespace quorvi::test {

class Sandbox;

struct ScenarioPaths {
  std::filesystem::path heartbeat_binary;
  std::filesystem::path sandbox_runner;
  std::filesystem::path standins;
  std::filesystem::path root;  // the sandbox's root, kept afterwards
};

struct ScenarioResult {
  std::vector<SocRequest> heartbeats;
  std::vector<Json> replies;  // what the fake SOC answered, in order
  std::vector<AckRecord> acks;
  bool acks_complete = false;
  std::string daemon_output;
  std::filesystem::path root;
  // From starting the sandboxed daemon to the fake SOC receiving its first heartbeat.
  std::optional<std::chrono::steady_clock::duration> first_heartbeat_after;
  std::vector<SocRequest> requests;  // every request the fake SOC received
};

// Lays out `sandbox` for the heartbeat daemon against `soc`: the binary at
// kSandboxHeartbeatBinary with its config.toml (data directory kSandboxDataDir, certificates
// verified), a machine id, the API key "demo-api-key", the SOC's signing key and its CA.
inline constexpr const char* kSandboxHeartbeatBinary = "/opt/quorvi/quorvi-heartbeat";
inline constexpr const char* kSandboxDataDir = "/opt/quorvi/data";
// `sender_extra` is added to the [sender] section of the configuration.
void prepare_heartbeat_sandbox(Sandbox& sandbox, const FakeSoc& soc,
                               const std::filesystem::path& heartbeat_binary,
                               const std::string& sender_extra = "");

// Called once the heartbeats asked for were seen, while the daemon still runs, with the
// daemon's process id (nullopt when no quorvi-heartbeat process was found in the sandbox).
using BeforeStop = std::function<void(std::optional<pid_t> daemon)>;

// Called from the waiting thread once the `n`th heartbeat (from 1) was answered, while the
// daemon goes on with its pass, with the daemon's process id as for BeforeStop.
using AfterHeartbeat = std::function<void(std::size_t n, std::optional<pid_t> daemon)>;

// Runs quorvi-heartbeat in the sandbox until the commands of the first reply are all
// acknowledged (or `passes` heartbeats were seen, when more are asked for), then stops it.
// The first reply enables the dlp capability and carries an unsigned destructive command, an
// unsigned capability command and a signed one. When `narrate` is set, each step is printed.
ScenarioResult run_heartbeat_scenario(const ScenarioPaths& paths, std::size_t passes, std::ostream* narrate,
                                      const BeforeStop& before_stop = {},
                                      const AfterHeartbeat& after_heartbeat = {});

// A run whose first reply the test builds: the daemon runs until `acks` acknowledgements
// came (or 60 s passed), then stops. `sender_extra` is added to the [sender] section of the
// configuration; `prepare` may add files to the sandbox and routes to the fake SOC first.
struct CommandScenario {
  std::function<Json(const FakeSoc& soc, const std::string& agent_id)> first_reply;
  std::size_t acks = 0;
  std::string sender_extra;
  std::function<void(FakeSoc& soc, Sandbox& sandbox)> prepare;
  // Shell commands run by /bin/bash inside the sandbox just before the daemon, which it then
  // becomes: what they leave in the sandbox's own /tmp (not seen from the host) is there when
  // the daemon starts.
  std::string shell_before_start;
};
ScenarioResult run_command_scenario(const ScenarioPaths& paths, const CommandScenario& scenario);

// The number of acknowledgements the first reply asks for.
inline constexpr std::size_t kScenarioAcks = 3;

}  // namespace quorvi::test
