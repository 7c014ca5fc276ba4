#include "heartbeat/agent.h"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/signal_set.hpp>
#include <csignal>
#include <cstdlib>
#include <thread>

#include "common/capabilities/capabilities.h"
#include "common/capabilities/services/dlp.h"
#include "common/capabilities/services/file_transfer.h"
#include "common/capabilities/services/inventory.h"
#include "common/capabilities/services/patch.h"
#include "common/capabilities/services/quarantine.h"
#include "common/capabilities/services/remote_desktop.h"
#include "common/capabilities/services/script_exec.h"
#include "common/capabilities/services/zero_trust.h"
#include "common/host/emplacements.h"
#include "common/logging.h"
#include "common/response/blocklist.h"
#include "common/response/quarantine.h"
#include "heartbeat/leftovers.h"
#include "heartbeat/payload.h"
#include "heartbeat/process_lookup.h"
#include "heartbeat/reply.h"
#include "heartbeat/update_marker.h"

namespace quorvi::heartbeat {

AgentEnvironment AgentEnvironment::host() {
  AgentEnvironment env;
  env.layout = SystemLayout::standard();
  env.config_context = ConfigLoadContext::current();
  env.system_info = make_host_system_info(env.layout);
  env.clock = system_clock();
  return env;
}

namespace {

void reapply_blocklist(const AgentEnvironment& e) {
  blocklist::Host host{e.layout, *e.runner};
  if (Status restored = blocklist::restore_blocklist(host); !restored) {
    log::warn(kLogTarget, "Reapplication de la blocklist au demarrage echouee",
              {{"erreur", restored.error().what()}});
  }
}

// An isolation that a killed process left half applied is made whole or taken down.
void reconcile_isolation(const AgentEnvironment& e, std::string_view server_url) {
  isolation::Host host{e.layout, *e.runner, *e.network};
  (void)isolation::reconcile_isolation(host, server_url);
}

}  // namespace

Agent::Agent(Runtime& runtime, AgentEnvironment env) : runtime_(runtime), env_(std::move(env)) {}

asio::awaitable<Result<std::unique_ptr<Agent>>> Agent::start(Runtime& runtime, AgentEnvironment env) {
  if (!env.runner) env.runner = make_system_process_runner();
  if (!env.network) env.network = std::make_shared<isolation::SystemNetwork>();
  if (!env.executor) {
    CoreActionHost host{env.layout, env.runner, env.system_info, env.network, env.clock};
    host.config_context = env.config_context;
    host.own_pid = own_process_id();
    env.executor = std::make_shared<HostCoreExecutor>(std::move(host), runtime.blocking_pool());
  }
  std::unique_ptr<Agent> agent(new Agent(runtime, std::move(env)));
  Agent& a = *agent;
  const AgentEnvironment& e = a.env_;
  a.kept_figures_ = std::make_unique<KeptFigures>(e.clock);

  // 1. Configuration.
  Result<AppConfig> config = AppConfig::load(e.config_context);
  if (!config) co_return fail(config.error().context("Failed to load configuration"));
  a.config_ = std::move(*config);

  // 2-6. Logging: the level filter over one daily file in the log directory.
  if (e.install_file_logging) {
    log::LevelFilter filter = log::LevelFilter::parse(a.config_.logging.level);
    if (Status made = create_dir_all(a.config_.logging.directory); !made) {
      co_return propagate(made);
    }
    auto sink = log::daily_file_sink(a.config_.logging.directory, std::string(kLogFilePrefix), e.clock);
    if (!sink) co_return fail(sink.error().context("initializing rolling file appender failed"));
    log::install(std::move(filter), {*sink});
  }
  log::info(kLogTarget, "Quorvi Heartbeat service starting");

  // What an interrupted update or file replacement left behind, before anything writes. An
  // update that ended during its installation may leave the only copy of the configuration
  // the package replaced: it is put back, and this run goes on with it.
  const LeftoverSweep sweep = remove_leftovers(
      e.layout, *e.runner,
      {state_dir(e.layout), a.config_.agent.data_dir, a.config_.tessarin_threats.sigma_rules_path,
       a.config_.tessarin_threats.yara_rules_path});
  if (sweep.config_restored) {
    Result<AppConfig> restored = AppConfig::load(e.config_context);
    if (!restored) co_return fail(restored.error().context("Failed to load configuration"));
    a.config_ = std::move(*restored);
  }

  // 7. Server settings.
  if (Status valid = validate_sender_config(a.config_.sender); !valid) {
    co_return fail(valid.error().context("sender configuration failed security validation"));
  }

  // 8. Host identity, once.
  a.identity_ = collect_identity(e.layout, "macos");
  log::info(kLogTarget, "Identity collected", {{"hostname", a.identity_.hostname}});

  // 9. The settings kept for the life of the process.
  a.data_dir_ = a.config_.agent.data_dir;
  a.endpoint_.server_url = a.config_.sender.server_url;
  a.endpoint_.verify_tls = a.config_.sender.verify_tls;
  a.enforce_command_signature_ = a.config_.sender.enforce_command_signature;
  if (a.enforce_command_signature_) {
    log::info(kLogTarget,
              "enforce_command_signature is ENABLED — legacy unsigned commands will be refused. Only "
              "Ed25519-signed commands in signed_commands will dispatch.");
  }

  // 10-13. Service context, services, audit log and supervisor.
  ConfigLoadContext config_context = e.config_context;
  a.api_keys_ = std::make_shared<ApiKeyCache>(e.layout, [config_context] {
    Result<AppConfig> fresh = AppConfig::load(config_context);
    return fresh ? fresh->sender.api_key : std::string();
  });
  a.endpoint_.api_key_provider = make_api_key_provider(a.api_keys_);
  ServiceContext ctx;
  ctx.data_dir = a.data_dir_;
  ctx.endpoint = a.endpoint_;
  ctx.identity = a.identity_;
  ctx.config = nullptr;
  ctx.enforce_command_signature = a.enforce_command_signature_;

  a.posture_tools_ = posture::PostureTools::from_layout(e.layout, e.runner, e.system_info, e.clock);
  const LaunchctlRunner launchctl{e.runner, e.layout.launchctl};
  a.remote_desktop_ = std::make_shared<RemoteDesktopService>(
      RemoteDesktopSetup{runtime.executor(), &runtime.blocking_pool(), launchctl, TunnelTimings{},
                         state_dir(e.layout), e.clock});
  std::vector<std::shared_ptr<const CapabilityService>> services = {
      std::make_shared<PatchService>(runtime.blocking_pool(), a.posture_tools_),
      std::make_shared<QuarantineService>(runtime.blocking_pool()),
      std::make_shared<ZeroTrustService>(runtime.blocking_pool(), e.clock),
      std::make_shared<DlpService>(runtime.blocking_pool()),
      std::make_shared<InventoryService>(runtime.blocking_pool(), a.posture_tools_),
      std::make_shared<FileTransferService>(runtime.blocking_pool(),
                                            TransferGuards{state_dir(e.layout), e.layout.executable_dir()}),
      std::make_shared<ScriptExecService>(runtime.blocking_pool(), ScriptRunner{e.runner, e.layout.bash}),
      a.remote_desktop_,
  };
  a.audit_ = std::make_unique<AuditLog>(a.data_dir_, runtime.blocking_pool(), e.clock);

  reconcile_isolation(e, a.endpoint_.server_url);
  // 12. The saved blocklist, applied again.
  reapply_blocklist(e);
  // Screen sharing that an earlier run switched on for a session it never closed goes off
  // before any new session can start.
  switch_off_leftover_screen_sharing(launchctl, state_dir(e.layout) / kScreenSharingRecordFile);

  a.supervisor_ = std::make_unique<CapabilitySupervisor>(
      ctx, services, *a.audit_, a.data_dir_, runtime.executor(), runtime.blocking_pool(), e.clock);

  // Quarantine work a stop cut short: entries brought in line with where their files are,
  // both stores within one reading allowance; files a crash left in a quarantine folder
  // without an entry are named in the log, kept.
  response::SettleAllowance reading;
  for (const std::filesystem::path& store : {a.data_dir_, state_dir(e.layout)}) {
    (void)response::QuarantineStore::settle_interrupted_work(store, e.clock, &reading);
    (void)response::QuarantineStore::report_unrecorded_files(store);
  }
  // Both read each record whole: what that took goes back to the system now, not with the
  // first pass's figures, which read the record again beside it.
  release_freed_memory();

  // 14. Signing keys of the SOC, provisioned by the operator in the state directory.
  auto keys_path = state_dir(e.layout) / kSocKeysFileName;
  if (Result<PubKeyRegistry> keys = load_soc_keys(keys_path, e.soc_keys_owner); keys) {
    a.keys_ = std::move(*keys);
  } else {
    log::error(kLogTarget, "Failed to load SOC signing keys — registry left empty",
               {{"file", keys_path.string()}, {"error", keys.error().what()}});
  }

  // 15. Nonce cache.
  if (Result<security::NonceCache> nonces = security::NonceCache::load_or_recover(a.data_dir_, e.clock);
      nonces) {
    a.nonces_.emplace(std::move(*nonces));
  } else {
    log::warn(kLogTarget, "Failed to load NonceCache from disk — falling back to in-memory",
              {{"error", nonces.error().chain()}});
    a.nonces_.emplace(security::NonceCache::in_memory(e.clock));
  }

  // 16.
  if (a.keys_.is_empty()) {
    log::info(kLogTarget,
              "PubKeyRegistry is empty — every SignedCommand will be rejected. This is expected until the "
              "backend provisions a signing key.");
  }

  // 17-18. Capability set: persisted, else bootstrapped from the configuration flags.
  Result<CapabilitySet> loaded = CapabilitySet::load(a.data_dir_);
  CapabilitySet initial = loaded ? std::move(*loaded) : CapabilitySet::empty(e.clock->now_utc());
  if (initial.version != 0 || !initial.capabilities.empty()) {
    log::info(kLogTarget, "Capabilities loaded from disk", {{"version", std::to_string(initial.version)}});
  } else {
    log::info(kLogTarget, "No persisted capabilities — bootstrapping from config.toml flags");
    initial = CapabilitySet::from_legacy_config(a.config_);
  }
  Result<std::size_t> reconciled = co_await a.supervisor_->reconcile(std::move(initial));
  if (!reconciled) {
    log::warn(kLogTarget, "Initial capability reconcile failed", {{"error", reconciled.error().chain()}});
  }

  co_return agent;
}

asio::awaitable<Agent::PassStart> Agent::read_pass_start() {
  // One job for both reads: the marker is read only once a key is found, as the pass uses it
  // only then.
  auto read = [endpoint = endpoint_, state = state_dir(env_.layout)] {
    PassStart start{endpoint.api_key(), std::optional<std::string>()};
    if (start.api_key.empty()) return start;
    try {
      start.marker = read_update_marker(state);
    } catch (...) {
      start.marker = fail(detail::join_error(std::current_exception(), "read update marker"));
    }
    return start;
  };
  Result<PassStart> start = co_await spawn_blocking(runtime_.blocking_pool(), std::move(read));
  co_return start ? std::move(*start) : PassStart{};
}

asio::awaitable<void> Agent::heartbeat_pass() {
  // Screen sharing that may still be on for no session (a switch-off that failed, an enable
  // answered too late): switched off again, in the background, until it works; a try that
  // failed makes the next ones wait, a minute and more.
  remote_desktop_->retry_kept_switch_off();

  // 1. The API key; without one nothing else runs.
  PassStart start = co_await read_pass_start();
  while (start.api_key.empty()) {
    log::info(kLogTarget, "API key not configured, waiting...");
    co_await sleep_for(env_.no_key_wait);
    start = co_await read_pass_start();
  }
  const std::string api_key = std::move(start.api_key);

  // 2. The marker of an update that restarted the service: acknowledge its outcome.
  co_await process_update_marker(runtime_.blocking_pool(), state_dir(env_.layout),
                                 endpoint_.with_key(api_key), identity_.hostname, env_.clock,
                                 std::move(start.marker));

  // 3. The automatic posture tasks that are due; the pass waits for them.
  AutoTaskRun auto_tasks{supervisor_.get(), &auto_tasks_gate_, &runtime_.blocking_pool(),
                         posture_tools_,    data_dir_,         identity_.hostname};
  asio::awaitable<AutoTaskFlags> due_tasks = run_due_auto_tasks(std::move(auto_tasks));
  co_await std::move(due_tasks);

  // 4. Gather the figures (a processor sample, /proc and rule-directory reads) and post the
  // heartbeat, both in one job on the blocking pool.
  CapabilitySet held = co_await supervisor_->current();
  PayloadSources sources;
  sources.system_info = env_.system_info.get();
  sources.clock = env_.clock.get();
  sources.cpu_pause = [pause = env_.cpu_sample] { std::this_thread::sleep_for(pause); };
  sources.kept = kept_figures_.get();
  // A reply that carries no capability set has its allowlist saved in the same job: nothing
  // the reply's handling applies comes before that save.
  struct Received {
    HeartbeatResponse response;
    std::optional<Status> allowlist_saved;
  };
  auto collect_and_post = [identity = identity_, data_dir = data_dir_, endpoint = endpoint_, key = api_key,
                           version = held.version, sources = std::move(sources)]() -> Result<Received> {
    const HeartbeatPayload payload =
        collect_heartbeat_payload(identity, data_dir, endpoint.verify_tls, version, sources);
    Result<HeartbeatResponse> response =
        send_heartbeat(endpoint.server_url, endpoint.verify_tls, key, payload);
    if (!response) return propagate(response);
    Received received{std::move(*response), std::nullopt};
    if (saves_allowlist_on_arrival(received.response)) {
      try {
        received.allowlist_saved = save_allowlist(data_dir, received.response.allowlist);
      } catch (...) {
        received.allowlist_saved = fail(detail::join_error(std::current_exception(), {}));
      }
    }
    return received;
  };
  Result<Received> received = co_await spawn_blocking(runtime_.blocking_pool(), std::move(collect_and_post));
  Result<DecodedReply> reply =
      received ? decode_reply(std::move(received->response)) : Result<DecodedReply>(propagate(received));
  if (reply && received) reply->allowlist_saved = std::move(received->allowlist_saved);
  if (!reply) {
    log::warn(kLogTarget, "Heartbeat failed", {{"error", reply.error().chain()}});
    co_return;
  }

  // 5. Apply the reply.
  CommandContext ctx;
  ctx.supervisor = supervisor_.get();
  ctx.audit = audit_.get();
  ctx.data_dir = data_dir_;
  ctx.identity = identity_;
  ctx.keys = &keys_;
  ctx.nonces = &*nonces_;
  ctx.nonce_lock = &nonce_lock_;
  ctx.endpoint = endpoint_.with_key(api_key);
  ctx.enforce_command_signature = enforce_command_signature_;
  ctx.pool = &runtime_.blocking_pool();
  ctx.clock = env_.clock;
  ctx.executor = env_.executor.get();
  co_await apply_heartbeat_reply(ctx, std::move(*reply));
}

asio::awaitable<void> Agent::run_loop() {
  for (;;) {
    co_await heartbeat_pass();
    co_await sleep_for(env_.pass_pause);
  }
}

asio::awaitable<void> Agent::shut_down() {
  auto close_sessions = [remote_desktop = remote_desktop_] { remote_desktop->close_sessions_for_shutdown(); };
  Status closed = co_await spawn_blocking(runtime_.blocking_pool(), std::move(close_sessions));
  if (!closed) log::warn(kLogTarget, "Closing remote sessions failed", {{"error", closed.error().what()}});
}

namespace {

// Start-up, then the loop until SIGINT or SIGTERM, then the remote sessions closed. Returns
// the stopped agent, whose loop still runs: the caller ends the process. Or the start-up's
// error.
asio::awaitable<Result<std::unique_ptr<Agent>>> run_agent(Runtime& runtime) {
  AgentEnvironment host = AgentEnvironment::host();
  Result<std::unique_ptr<Agent>> started = co_await Agent::start(runtime, std::move(host));
  if (!started) co_return propagate(started);
  Agent& agent = **started;

  // Taken over once start-up is done, before any remote session can start: until then the
  // system's default (an end at once) leaves nothing switched on.
  asio::signal_set stop_signals(co_await asio::this_coro::executor);
  boost::system::error_code install_error;
  stop_signals.add(SIGINT, install_error);
  if (!install_error) stop_signals.add(SIGTERM, install_error);
  if (install_error) {
    log::warn(kLogTarget, "Stop signals not handled: remote sessions are not closed on stop",
              {{"error", install_error.message()}});
  }

  // The loop runs on a strand of its own; it never ends, and an exception escaping it ends
  // the process as before.
  asio::co_spawn(runtime.make_strand(), agent.run_loop(), [](std::exception_ptr failure) {
    if (failure) std::rethrow_exception(failure);
  });
  if (install_error) {
    // Nothing to wait for: the loop runs until the process is ended from outside.
    CancellationToken never;
    co_await never.wait();
  }
  auto [waited, signal_number] = co_await stop_signals.async_wait(asio::as_tuple(asio::use_awaitable));
  static_cast<void>(waited);
  log::info(kLogTarget, "Quorvi Heartbeat service stopping",
            {{"signal", signal_number == SIGINT ? "SIGINT" : "SIGTERM"}});
  co_await agent.shut_down();
  co_return std::move(*started);
}

// Blocks from this size on get mappings of their own, unmapped when freed; an arena whose free
// top reaches it is trimmed.
constexpr int kAllocatorThreshold = 128 * 1024;

// glibc raises its mapping threshold to the size of each large mapped block freed (up to
// 32 MiB) and its trim threshold to twice that: once a large record has been read, blocks of
// its size come from the arenas, and up to twice its size stays free at the top of each arena
// after every free. malloc_trim (release_freed_memory) hands free memory back from every
// arena, not only the main one (glibc 2.8 and later), but only where it is called. Fixed
// thresholds keep both where they start, so that a free hands that memory back by itself.
// Both the thresholds and the hand-back are glibc's alone and sit under __GLIBC__ guards: on
// macOS's allocator they compile to nothing and do nothing.
void fix_allocator_thresholds() {
#if defined(__GLIBC__)
  ::mallopt(M_MMAP_THRESHOLD, kAllocatorThreshold);
  ::mallopt(M_TRIM_THRESHOLD, kAllocatorThreshold);
#endif
}

}  // namespace

RuntimeOptions agent_runtime_options() {
  RuntimeOptions options;
  options.blocking.kept_threads = kKeptPoolThreads;
  return options;
}

Status agent_main(RuntimeOptions runtime_options) {
  fix_allocator_thresholds();
  Result<std::unique_ptr<Runtime>> made = Runtime::create(std::move(runtime_options));
  if (!made) return propagate(made);
  Runtime& runtime = **made;
  Result<std::unique_ptr<Agent>> stopped = runtime.block_on(run_agent(runtime));
  if (!stopped) return propagate(stopped);
  // Stopped on request, once the remote sessions are closed. The process ends here, without
  // waiting for the loop's work in flight (a heartbeat request, a script, a download): it
  // ends with the process, as under the signal's default action before, and the files it
  // writes are replaced whole, never left half-written.
  log::flush();
  std::_Exit(0);
}

}  // namespace quorvi::heartbeat
