/*
 * Drives a sandboxed heartbeat daemon against a fake SOC, one scripted heartbeat reply at a time.
 * The constructor lays out the sandbox. start launches the daemon and takes the agent id from the
 * first new heartbeat. sign stamps every order with that id, so start must succeed before signing
 * means anything. send_signed and send_reply both script the next reply, then wait until the SOC's
 * acknowledgement count grows past the count taken before scripting. stop and kill signal the
 * sandbox only while it runs.
 */
#include "tests/e2e/daemon_session.h"

#include <fstream>
#include <sstream>

namespace quorvi::test {

using namespace std::chrono_literals;

HeartbeatSession::HeartbeatSession(const ScenarioPaths& paths, const std::string& sender_extra)
    : root_(paths.root), sandbox_(paths.root, paths.sandbox_runner, paths.standins) {
  prepare_heartbeat_sandbox(sandbox_, soc_, paths.heartbeat_binary, sender_extra);
}

// Stops the daemon whenever the session leaves scope, including on a test's early return.
HeartbeatSession::~HeartbeatSession() { stop(); }

bool HeartbeatSession::start(std::chrono::seconds timeout, std::optional<mode_t> umask) {
  // Counting first means only a heartbeat from this launch satisfies the wait: with 3 already seen
  // after a restart, it waits for a 4th.
  std::size_t seen = soc_.heartbeats().size();
  sandbox_.start({kSandboxHeartbeatBinary, "run"}, root_ / "daemon.out", umask);
  if (!soc_.wait_for_heartbeats(seen + 1, timeout)) return false;
  // The newest heartbeat's system_uuid becomes the agent id that sign puts into every command; it
  // is empty when the field is missing.
  agent_id_ = soc_.heartbeats().back().json.value("system_uuid", std::string());
  return true;
}

// Returns 0 without signalling when nothing runs, so the destructor's call after an explicit stop
// or kill sends no second signal.
int HeartbeatSession::stop() { return sandbox_.running() ? sandbox_.stop() : 0; }

int HeartbeatSession::kill() { return sandbox_.running() ? sandbox_.kill() : 0; }

std::string HeartbeatSession::log_text() const {
  std::string text;
  std::error_code ec;
  // Passing ec makes a missing logs directory yield an empty string instead of throwing; directory
  // order is unspecified, so rotated files join in no fixed order.
  for (const auto& entry : std::filesystem::directory_iterator(root_ / "opt/quorvi/logs", ec)) {
    if (!entry.path().filename().string().starts_with("heartbeat.log.")) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    text += ss.str();
  }
  return text;
}

std::vector<Json> HeartbeatSession::sign(const std::vector<SignedOrder>& orders) {
  // One timestamp per batch: every order in it gets the same window, from one second before now to
  // five minutes after.
  auto now = std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
  std::vector<Json> signed_commands;
  for (const SignedOrder& order : orders) {
    // The counter lives for the whole session, so ids stay unique across calls: a first batch of
    // two gets cmd-1 and cmd-2, and the next batch starts at cmd-3.
    std::string id = "cmd-" + std::to_string(++next_command_);
    CommandSpec signed_order{
        id,
        order.action,
        order.params,
        now - 1s,
        now + 5min,
        agent_id_,
        "e2e-nonce-" + id + "-" + std::to_string(now.time_since_epoch().count()) + "-0123456789"};
    signed_commands.push_back(soc_.sign_command(signed_order));
  }
  return signed_commands;
}

std::vector<AckRecord> HeartbeatSession::send_signed(const std::vector<SignedOrder>& orders,
                                                     std::chrono::seconds timeout) {
  const std::vector<Json> signed_commands = sign(orders);
  std::vector<std::string> ids;
  // The ids let the result keep only acknowledgements for this batch, ignoring any others the SOC
  // holds.
  for (const Json& command : signed_commands) ids.push_back(command["command"]["id"].get<std::string>());
  std::size_t before = soc_.acks().size();
  soc_.script_heartbeat(Json{{"status", "ok"}, {"signed_commands", signed_commands}});
  // The wait's outcome is ignored; on timeout the caller simply gets fewer acknowledgements.
  soc_.wait_for_acks(before + orders.size(), timeout);
  std::vector<AckRecord> mine;
  // The result follows the SOC's acknowledgement order, and an id acknowledged twice appears
  // twice.
  for (const AckRecord& ack : soc_.acks()) {
    for (const std::string& id : ids) {
      if (ack.command_id == id) mine.push_back(ack);
    }
  }
  return mine;
}

std::vector<AckRecord> HeartbeatSession::send_reply(const std::vector<Json>& signed_commands,
                                                    std::size_t acks, std::chrono::seconds timeout) {
  const std::size_t before = soc_.acks().size();
  soc_.script_heartbeat(Json{{"status", "ok"}, {"signed_commands", signed_commands}});
  soc_.wait_for_acks(before + acks, timeout);
  const std::vector<AckRecord> all = soc_.acks();
  // Slicing at the count taken before scripting returns only acknowledgements that arrived
  // afterwards, assuming earlier ones are never removed.
  return std::vector<AckRecord>(all.begin() + static_cast<std::ptrdiff_t>(before), all.end());
}

std::string HeartbeatSession::output() const {
  std::ifstream in(root_ / "daemon.out", std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace quorvi::test
