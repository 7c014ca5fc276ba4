/*
 * Runs the real heartbeat binary in a sandbox against an in-process fake SOC and collects what the
 * SOC saw. prepare_heartbeat_sandbox lays out the sandbox: the binary, the configuration, a
 * machine id, the API key, the SOC's signing key and trust in its CA. Each runner then installs a
 * /heartbeat route that answers the first request with a scripted reply and every later one with
 * an empty object. It starts the daemon, waits for acknowledgements (and, in
 * run_heartbeat_scenario, for a number of answered heartbeats), stops it, and copies the requests,
 * acknowledgements and daemon output into a ScenarioResult. The route handler and the waiting code
 * share the reply count and result.replies under one mutex, and the route is installed before the
 * daemon starts, so the very first heartbeat gets the scripted reply.
 */
#include "tests/e2e/scenario.h"

#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <sstream>

#include "tests/e2e/sandbox.h"

namespace quorvi::test {

namespace {

using namespace std::chrono_literals;

// Pulls the whole file through its stream buffer in binary mode, so bytes come back unchanged; a
// file that cannot be opened yields no characters and so an empty string, not an exception.
std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The scripted first reply holds two unsigned commands and one command signed by the fake SOC for
// `agent_id`, which makes the three acknowledgements of kScenarioAcks. It also carries an
// allowlist rule and a version-3 capability set with dlp enabled.
Json first_reply(const FakeSoc& soc, const std::string& agent_id) {
  auto now = std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
  // The two times bracket the present, one second before and five minutes after, so a check
  // against the current clock made at any point of the 60 s wait falls between them.
  CommandSpec clear{"cmd-signed-1",
                    "dlp_clear_policy",
                    {},
                    now - 1s,
                    now + 5min,
                    agent_id,
                    "7c1b2f0e9d8a4c3b6a5f4e3d2c1b0a99-demo"};
  Json capabilities = {
      {"version", 3},
      {"asserted_at", FakeSoc::rfc3339(now)},
      {"capabilities", {{"dlp", {{"enabled", true}, {"config", Json::object()}, {"policy_id", "demo"}}}}},
  };
  return Json{
      {"status", "ok"},
      {"commands",
       {{{"id", "cmd-unsigned-1"}, {"action", "block_ip"}, {"params", {{"ip", "203.0.113.7"}}}},
        {{"id", "cmd-unsigned-2"}, {"action", "dlp_clear_policy"}, {"params", Json::object()}}}},
      {"signed_commands", {soc.sign_command(clear)}},
      {"allowlist", {{{"rule_name", "allow-backup"}, {"process", "backupd"}}}},
      {"capabilities", capabilities},
  };
}

}  // namespace

// `sender_extra` is appended right after verify_tls, and [sender] is the last table of the text,
// so any keys it holds belong to [sender].
void prepare_heartbeat_sandbox(Sandbox& sandbox, const FakeSoc& soc,
                               const std::filesystem::path& heartbeat_binary,
                               const std::string& sender_extra) {
  // verify_tls is true below, so the daemon's TLS connections to the fake SOC depend on this CA
  // being trusted inside the sandbox.
  sandbox.trust_certificate(soc.ca_pem());
  sandbox.install(heartbeat_binary, kSandboxHeartbeatBinary);
  sandbox.write("/opt/quorvi/config.toml",
                "[agent]\ndata_dir = \"data\"\n\n[logging]\nlevel = \"info\"\n\n[sender]\nserver_url = \"" +
                    soc.base_url() + "\"\nverify_tls = true\n" + sender_extra);
  sandbox.write("/etc/machine-id", "5f0c1d2e3a4b5c6d7e8f90a1b2c3d4e5\n");
  // pf's configuration as a Mac ships it.
  sandbox.write("/etc/pf.conf",
                "scrub-anchor \"com.apple/*\"\nanchor \"com.apple/*\"\nload anchor \"com.apple\" from "
                "\"/etc/pf.anchors/com.apple\"\n");
  sandbox.write("/etc/pf.anchors/com.apple", "anchor \"200.AirDrop/*\"\n");
  // The key files are written with mode 0600.
  sandbox.write("/var/lib/quorvi/nevlox-edr.key", "demo-api-key\n", 0600);
  // A one-entry JSON object mapping the fake SOC's key id to its public key in hex, the same shape
  // the in-process agent tests provision.
  sandbox.write("/var/lib/quorvi/soc_keys.json",
                "{\"" + soc.key_id() + "\": \"" + soc.public_key_hex() + "\"}\n", 0600);
}

ScenarioResult run_command_scenario(const ScenarioPaths& paths, const CommandScenario& scenario) {
  ScenarioResult result;
  result.root = paths.root;
  // The route lambda below captures `soc`, `result` and `scenario` by reference; all of them
  // outlive the daemon, which is stopped before this function returns.
  FakeSoc soc;
  std::mutex replies_mutex;
  bool answered = false;
  // Only the first heartbeat gets the scenario's reply; every later one gets an empty object, so
  // its commands are sent once. `answered` is set under the lock, so two heartbeats racing in
  // cannot both get it.
  soc.on("POST", "/heartbeat", [&](const SocRequest& request) {
    std::lock_guard lock(replies_mutex);
    Json reply = Json::object();
    // The agent id is the `system_uuid` the daemon reported, or an empty string when the field is
    // missing.
    if (!answered) reply = scenario.first_reply(soc, request.json.value("system_uuid", std::string()));
    answered = true;
    result.replies.push_back(reply);
    return SocReply{200, reply.dump()};
  });
  Sandbox sandbox(paths.root, paths.sandbox_runner, paths.standins);
  prepare_heartbeat_sandbox(sandbox, soc, paths.heartbeat_binary, scenario.sender_extra);
  // `prepare` runs after the standard layout, so it can overwrite those files and add routes
  // before the daemon makes its first request.
  if (scenario.prepare) scenario.prepare(soc, sandbox);

  auto output = paths.root / "daemon.out";
  std::vector<std::string> command = {kSandboxHeartbeatBinary, "run"};
  // With shell commands, bash runs them and then execs the daemon, so the daemon takes over the
  // shell's process and inherits what the commands left in the sandbox.
  if (!scenario.shell_before_start.empty()) {
    command = {"/bin/bash", "-c",
               scenario.shell_before_start + "\nexec " + std::string(kSandboxHeartbeatBinary) + " run"};
  }
  sandbox.start(command, output);
  // Waits up to 60 s; the flag records whether every expected acknowledgement came, and the run
  // goes on to stop either way.
  result.acks_complete = soc.wait_for_acks(scenario.acks, 60s);
  // The daemon is stopped before the copies below are taken, so no request or output arrives after
  // them.
  sandbox.stop();
  result.requests = soc.requests();
  for (const auto& r : result.requests) {
    if (r.path == "/heartbeat") result.heartbeats.push_back(r);
  }
  result.acks = soc.acks();
  result.daemon_output = slurp(output);
  return result;
}

ScenarioResult run_heartbeat_scenario(const ScenarioPaths& paths, std::size_t passes, std::ostream* narrate,
                                      const BeforeStop& before_stop, const AfterHeartbeat& after_heartbeat) {
  // Narration is a no-op without a stream; std::endl flushes each line so progress shows while the
  // run is still going.
  auto say = [&](const std::string& line) {
    if (narrate != nullptr) *narrate << line << std::endl;
  };
  ScenarioResult result;
  result.root = paths.root;

  FakeSoc soc;
  std::mutex replies_mutex;
  std::condition_variable answered_more;
  std::size_t answered = 0;
  // Set once, under the lock, on the steady clock, so it can be subtracted from `started`.
  std::optional<std::chrono::steady_clock::time_point> first_heartbeat_at;
  soc.on("POST", "/heartbeat", [&](const SocRequest& request) {
    std::lock_guard lock(replies_mutex);
    if (!first_heartbeat_at) first_heartbeat_at = std::chrono::steady_clock::now();
    // The post-increment returns the old count: the first request (0) gets the scripted reply and
    // each later one gets `{}`. Every answer is counted, and the wait loop below reads that count.
    Json reply =
        answered++ == 0 ? first_reply(soc, request.json.value("system_uuid", std::string())) : Json::object();
    result.replies.push_back(reply);
    // Wakes the loop that waits for `answered` to reach each pass number.
    answered_more.notify_all();
    return SocReply{200, reply.dump()};
  });
  say("fake SOC listening on " + soc.base_url());

  Sandbox sandbox(paths.root, paths.sandbox_runner, paths.standins);
  prepare_heartbeat_sandbox(sandbox, soc, paths.heartbeat_binary);
  // A remote dlp policy file for the first reply's signed dlp_clear_policy to remove.
  sandbox.write("/opt/quorvi/data/dlp_policy_remote.json", "{\"version\": 1, \"blocked_domains\": []}\n");
  say("sandbox ready at " + paths.root.string() + " (SOC signing key " + soc.key_id() + " provisioned)");

  auto output = paths.root / "daemon.out";
  // Taken just before start, so first_heartbeat_after spans from launching the daemon to the fake
  // SOC receiving its first heartbeat.
  const auto started = std::chrono::steady_clock::now();
  sandbox.start({kSandboxHeartbeatBinary, "run"}, output);
  say("started quorvi-heartbeat run");

  // The three acknowledgements of the first reply come first; the extra passes are waited for only
  // after them.
  result.acks_complete = soc.wait_for_acks(kScenarioAcks, 60s);
  if (passes > 1) {
    // This route replaces the fake SOC's own heartbeat handling, so its heartbeat count stays
    // at zero: count the answers given here instead.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15 * passes);
    std::unique_lock lock(replies_mutex);
    // With a callback, n walks from 1 to `passes` so it runs after each answer; without one, only
    // n = passes is waited for. For example, passes = 3 and no callback means a single wait for
    // answered >= 3.
    for (std::size_t n = after_heartbeat ? 1 : passes; n <= passes; ++n) {
      // A timeout ends the loop, so the callbacks for the remaining heartbeats are not made.
      if (!answered_more.wait_until(lock, deadline, [&] { return answered >= n; })) break;
      if (after_heartbeat) {
        // The lock is released around the callback because the heartbeat route needs the same
        // mutex to answer the next heartbeat while the callback runs.
        lock.unlock();
        after_heartbeat(n, sandbox.find_process("quorvi-heartbeat"));
        lock.lock();
      }
    }
  }
  // Called whether or not the waits above succeeded, while the daemon is still running.
  if (before_stop) before_stop(sandbox.find_process("quorvi-heartbeat"));
  sandbox.stop();
  {
    std::lock_guard lock(replies_mutex);
    if (first_heartbeat_at) result.first_heartbeat_after = *first_heartbeat_at - started;
  }

  for (const auto& r : soc.requests()) {
    if (r.path == "/heartbeat") result.heartbeats.push_back(r);
  }
  result.acks = soc.acks();
  result.daemon_output = slurp(output);

  // Heartbeat i is paired with the i-th recorded reply; the bound check skips narration of replies
  // for heartbeats that have no recorded reply.
  for (std::size_t i = 0; i < result.heartbeats.size(); ++i) {
    const auto& body = result.heartbeats[i].json;
    say("heartbeat " + std::to_string(i + 1) + ": host " + body.value("hostname", std::string("?")) +
        ", agent " + body.value("system_uuid", std::string("?")) + ", capabilities_version " +
        std::to_string(body.value("capabilities_version", 0)));
    if (i < result.replies.size()) {
      const Json& reply = result.replies[i];
      // value() with an empty-array default lets the `{}` replies print no command lines.
      for (const auto& c : reply.value("commands", Json::array())) {
        say("  sent unsigned command " + c["id"].get<std::string>() + " (" + c["action"].get<std::string>() +
            ")");
      }
      for (const auto& c : reply.value("signed_commands", Json::array())) {
        say("  sent signed command " + c["command"]["id"].get<std::string>() + " (" +
            c["command"]["action"].get<std::string>() + ", key " + c["key_id"].get<std::string>() + ")");
      }
    }
  }
  for (const auto& a : result.acks) say("ack " + a.command_id + ": " + a.status + " — " + a.message);
  return result;
}

}  // namespace quorvi::test
