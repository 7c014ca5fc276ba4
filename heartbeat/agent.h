// The heartbeat daemon's body: start-up once, then the heartbeat loop for ever.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <vector>

#include "common/capabilities/audit.h"
#include "common/capabilities/services/remote_desktop.h"
#include "common/capabilities/supervisor.h"
#include "common/config/config.h"
#include "common/error.h"
#include "common/host/api_key.h"
#include "common/host/identity.h"
#include "common/host/soc_endpoint.h"
#include "common/json.h"
#include "common/platform/process_runner.h"
#include "common/platform/system_info.h"
#include "common/platform/system_layout.h"
#include "common/runtime.h"
#include "common/security/nonce_cache.h"
#include "common/time.h"
#include "heartbeat/auto_tasks.h"
#include "heartbeat/executor.h"
#include "heartbeat/figures.h"
#include "heartbeat/signature.h"
#include "heartbeat/update_marker.h"

namespace quorvi::heartbeat {

inline constexpr std::string_view kLogTarget = "quorvi_heartbeat";
inline constexpr std::string_view kLogFilePrefix = "heartbeat.log";

// What the daemon runs against. agent_main uses the host's; tests root the layout in a
// temporary folder, shorten the pauses and keep their own log sink.
struct AgentEnvironment {
  SystemLayout layout;
  ConfigLoadContext config_context;
  std::shared_ptr<SystemInfo> system_info;
  std::shared_ptr<const Clock> clock;
  // Starts the external programs (pf, launchctl, the posture collectors); the system's runner
  // when unset.
  std::shared_ptr<ProcessRunner> runner;
  // Name resolution and the reachability test of isolation; the system's when unset.
  std::shared_ptr<isolation::Network> network;
  // The core actions; when unset, start-up builds the host's executor from the above.
  std::shared_ptr<CoreExecutor> executor;
  std::chrono::milliseconds pass_pause{10000};   // after every pass
  std::chrono::milliseconds no_key_wait{30000};  // while no API key is found
  std::chrono::milliseconds cpu_sample{200};     // between the two processor samples
  bool install_file_logging = true;
  // Who must own "soc_keys.json": root on a host, where only root may name the signing keys.
  uid_t soc_keys_owner = 0;

  static AgentEnvironment host();
};

class Agent {
 public:
  // Runs the start-up; an error ends the daemon.
  static asio::awaitable<Result<std::unique_ptr<Agent>>> start(Runtime& runtime, AgentEnvironment env);

  // One pass: API key, heartbeat, reply. Does not include the pause that follows it.
  asio::awaitable<void> heartbeat_pass();
  // Passes and pauses, for ever.
  asio::awaitable<void> run_loop();
  // As the daemon stops: closes what the remote sessions switched on (screen sharing goes off
  // as at a session's normal end); no session opens afterwards.
  asio::awaitable<void> shut_down();

  CapabilitySupervisor& supervisor() { return *supervisor_; }
  const HostIdentity& identity() const { return identity_; }
  const PubKeyRegistry& keys() const { return keys_; }

 private:
  Agent(Runtime& runtime, AgentEnvironment env);

  // What a pass starts from: the API key ("" when none is found; the cache may reload the
  // configuration) and, once there is a key, the update marker's text.
  struct PassStart {
    std::string api_key;
    MarkerText marker;
  };
  // Both read in one job on the blocking pool.
  asio::awaitable<PassStart> read_pass_start();

  Runtime& runtime_;
  AgentEnvironment env_;
  AppConfig config_;
  std::filesystem::path data_dir_;
  SocEndpoint endpoint_;  // its provider reads the API key through api_keys_
  bool enforce_command_signature_ = false;
  HostIdentity identity_;
  std::shared_ptr<ApiKeyCache> api_keys_;
  std::unique_ptr<AuditLog> audit_;
  std::shared_ptr<RemoteDesktopService> remote_desktop_;
  std::unique_ptr<CapabilitySupervisor> supervisor_;
  PubKeyRegistry keys_;
  std::optional<security::NonceCache> nonces_;
  AsyncMutex nonce_lock_;
  posture::PostureTools posture_tools_;
  AutoTaskGate auto_tasks_gate_;
  std::unique_ptr<KeptFigures> kept_figures_;  // line counts and the quarantine record
};

// Blocking-pool threads the daemon keeps through the pause between passes, so that a pass
// does not start its threads again every time: one pass runs its blocking steps one after
// the other, beside the occasional job of a capability service.
inline constexpr std::size_t kKeptPoolThreads = 2;

// The runtime of the daemon: the default one, keeping kKeptPoolThreads pool threads.
RuntimeOptions agent_runtime_options();

// The daemon: builds the runtime, starts up and runs the loop until SIGINT or SIGTERM, which
// close the remote sessions and end the process with status 0. Returns only when the runtime
// or the start-up fails.
Status agent_main(RuntimeOptions runtime_options = agent_runtime_options());

}  // namespace quorvi::heartbeat
