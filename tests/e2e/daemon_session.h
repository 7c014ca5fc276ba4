// The real quorvi-heartbeat in a sandbox against the fake SOC, driven a reply at a time: the
// test hands signed commands to the next heartbeat reply and waits for their
// acknowledgements; the daemon can be stopped and started again on the same sandbox.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "tests/e2e/sandbox.h"
#include "tests/e2e/scenario.h"
#include "tests/support/fake_soc.h"

namespace quorvi::test {

struct SignedOrder {
  std::string action;
  std::map<std::string, std::string> params = {};
};

class HeartbeatSession {
 public:
  // Lays out the sandbox: configuration, machine id, API key, the SOC's signing key.
  // `sender_extra` is added to the [sender] section of the configuration (and may open
  // further sections after it).
  explicit HeartbeatSession(const ScenarioPaths& paths, const std::string& sender_extra = "");
  ~HeartbeatSession();
  HeartbeatSession(const HeartbeatSession&) = delete;
  HeartbeatSession& operator=(const HeartbeatSession&) = delete;

  FakeSoc& soc() { return soc_; }
  Sandbox& sandbox() { return sandbox_; }
  const std::filesystem::path& root() const { return root_; }

  // Starts the daemon (with `umask`, when given) and waits for its next heartbeat; false
  // when none came.
  bool start(std::chrono::seconds timeout = std::chrono::seconds(30),
             std::optional<mode_t> umask = std::nullopt);
  // SIGTERM (SIGKILL after a grace period); the wait status, 0 when it was not running.
  int stop();
  // SIGKILL at once; the wait status.
  int kill();
  // The daemon's log files, joined.
  std::string log_text() const;

  // Signs the orders for this host, puts them into the reply to the next heartbeat and
  // waits until each is acknowledged. Returns their acknowledgements, in order (fewer when
  // the time ran out).
  std::vector<AckRecord> send_signed(const std::vector<SignedOrder>& orders,
                                     std::chrono::seconds timeout = std::chrono::seconds(60));
  // The orders signed for this host, each with an id and a nonce of its own, as elements of
  // a reply's `signed_commands`.
  std::vector<Json> sign(const std::vector<SignedOrder>& orders);
  // Puts `signed_commands` (from sign, any of them sent before included) into the reply to
  // the next heartbeat and waits for `acks` more acknowledgements. Returns the ones that
  // came meanwhile, in order (fewer when the time ran out).
  std::vector<AckRecord> send_reply(const std::vector<Json>& signed_commands, std::size_t acks,
                                    std::chrono::seconds timeout = std::chrono::seconds(60));

  // The heartbeats the fake SOC received, in order.
  std::vector<SocRequest> heartbeats() const { return soc_.heartbeats(); }
  // What the daemon wrote to its standard streams.
  std::string output() const;

 private:
  std::filesystem::path root_;
  FakeSoc soc_;
  Sandbox sandbox_;
  std::string agent_id_;
  int next_command_ = 0;
};

}  // namespace quorvi::test
