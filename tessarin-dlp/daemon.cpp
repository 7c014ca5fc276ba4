#include "tessarin-dlp/daemon.h"

#include <algorithm>
#include <boost/asio/detached.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <csignal>
#include <utility>

#include "common/host/emplacements.h"
#include "common/logging.h"
#include "tessarin-dlp/cache.h"
#include "tessarin-dlp/expirer.h"
#include "tessarin-dlp/network.h"
#include "tessarin-dlp/scanner/patterns.h"
#include "tessarin-dlp/scanner/policy.h"
#include "tessarin-dlp/scanner/scan.h"
#include "tessarin-dlp/sink.h"

namespace quorvi::dlp {
namespace {

namespace fs = std::filesystem;

// --- Start-up steps ---------------------------------------------------------------------

Status set_up_logging(const AppConfig& config, const DlpEnvironment& env) {
  if (!env.install_file_logging) return ok();
  log::LevelFilter filter = log::LevelFilter::parse(config.logging.level);
  if (Status made = create_dir_all(config.logging.directory); !made) {
    return fail(std::move(made.error()).context("initializing rolling file appender failed"));
  }
  auto sink = log::daily_file_sink(config.logging.directory, std::string(kLogFilePrefix), env.clock);
  if (!sink) return fail(std::move(sink.error()).context("initializing rolling file appender failed"));
  log::install(std::move(filter), {*sink});
  return ok();
}

// The data directory joined with the events file (an absolute events file stands alone).
fs::path events_path_of(const AppConfig& config) {
  return config.agent.data_dir / fs::path(config.tessarin_dlp.events_file);
}

fs::path policies_path_of(const SystemLayout& layout) {
  return layout.executable_dir().value_or(fs::path(".")) / kPoliciesFile;
}

std::string version_text(const std::string& version) { return version.empty() ? "none" : version; }

// The stop request: SIGINT or SIGTERM (what launchd sends on stop and uninstall). The
// handlers are installed as soon as the daemon knows it will run, so that a signal that
// comes during the start-up is not the system's default (an end without clean-up) but a
// shutdown: a start-up step that waits for programs gives way to it.
class StopRequest {
 public:
  StopRequest(asio::any_io_executor executor, std::optional<CancellationToken> token)
      : token_(token.value_or(CancellationToken())) {
    if (token) return;
    auto signals = std::make_shared<asio::signal_set>(executor);
    boost::system::error_code install_error;
    signals->add(SIGINT, install_error);
    if (!install_error) signals->add(SIGTERM, install_error);
    if (install_error) {
      // Without handlers nothing could end the wait: it ends at once.
      token_.cancel();
      return;
    }
    signals_ = signals;
    asio::co_spawn(executor, watch(signals, token_), asio::detached);
  }
  ~StopRequest() {
    if (signals_) signals_->cancel();
  }
  StopRequest(const StopRequest&) = delete;
  StopRequest& operator=(const StopRequest&) = delete;

  const CancellationToken& token() const { return token_; }
  bool requested() const { return token_.is_cancelled(); }
  // Completes on the request; at once when the handlers could not be installed.
  asio::awaitable<void> wait() const { co_await token_.wait(); }

 private:
  static asio::awaitable<void> watch(std::shared_ptr<asio::signal_set> signals, CancellationToken token) {
    auto [waited, number] = co_await signals->async_wait(asio::as_tuple(asio::use_awaitable));
    (void)number;
    if (!waited) token.cancel();
  }

  CancellationToken token_;
  std::shared_ptr<asio::signal_set> signals_;
};

// Runs the network step on the blocking pool, then lets the start-up go on.
asio::awaitable<void> apply_network_task(std::shared_ptr<NetworkBlocker> blocker,
                                         std::vector<std::string> domains, BlockingPool& pool,
                                         CancellationToken done) {
  auto apply = [blocker, domains = std::move(domains)] { return blocker->apply(domains); };
  Result<bool> applied = co_await spawn_blocking(pool, std::move(apply));
  (void)applied;
  done.cancel();
}

// Applies again, on the blocking pool, a network block whose apply did not go through (the
// system files lock still held at its deadline, a program that failed), until it does. The
// next attempt starts `pause` after the one before began, the pause doubling from `first`
// to `longest` while attempts keep failing; an attempt that waited for the lock thus starts
// the next at once. Ends with the stop request.
asio::awaitable<void> network_retry_task(std::shared_ptr<NetworkBlocker> blocker, BlockingPool& pool,
                                         CancellationToken stop, std::chrono::steady_clock::duration first,
                                         std::chrono::steady_clock::duration longest) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  auto pause = first;
  auto next = std::chrono::steady_clock::now() + pause;
  while (!stop.is_cancelled()) {
    timer.expires_at(next);
    auto [waited] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    (void)waited;
    if (stop.is_cancelled()) co_return;
    const auto began = std::chrono::steady_clock::now();
    if (!blocker->retry_pending()) {
      pause = first;
      next = began + pause;
      continue;
    }
    auto retry = [blocker] { return blocker->retry(); };
    Result<bool> left = co_await spawn_blocking(pool, std::move(retry));
    const bool failed_again = !left || *left;
    pause = failed_again ? std::min(pause * 2, longest) : first;
    next = std::max(began + pause, std::chrono::steady_clock::now());
  }
}

// Lets the start-up go on when the stop is requested.
asio::awaitable<void> forward_stop(CancellationToken stop, CancellationToken go_on) {
  co_await stop.wait();
  go_on.cancel();
}

// Runs a task on its own strand; it keeps running after the caller has moved on.
template <class Awaitable>
void spawn_task(Runtime& runtime, Awaitable task) {
  asio::co_spawn(runtime.make_strand(), std::move(task), asio::detached);
}

// The shutdown: removes the network block that an apply wrote (after an apply still under
// way has finished), waiting for the system files lock at most the clean-up's wait in all,
// and cancels the dispatcher and the sink.
asio::awaitable<Status> shut_down(Runtime& runtime, std::shared_ptr<NetworkBlocker> blocker,
                                  Channel<DlpScanJob>::Receiver& jobs, Channel<DlpEvent>::Receiver& events) {
  log::info(kLogTarget, "Shutdown");
  // An apply under way ends at its next step (or its next look while it waits for the
  // system files lock), so the removal below starts within moments.
  blocker->request_stop();
  auto remove = [blocker] { return blocker->remove_at_shutdown(); };
  Result<bool> removed = co_await spawn_blocking(runtime.blocking_pool(), std::move(remove));
  (void)removed;
  jobs.cancel();
  events.cancel();
  co_return ok();
}

}  // namespace

DlpEnvironment DlpEnvironment::host() {
  DlpEnvironment env;
  env.layout = SystemLayout::standard();
  env.config_context = ConfigLoadContext::current();
  env.runner = make_system_process_runner();
  env.clock = system_clock();
  return env;
}

asio::awaitable<void> scan_dispatcher_task(Channel<DlpScanJob>::Receiver jobs,
                                           Channel<DlpEvent>::Sender events, ScanFunction scan,
                                           BlockingPool& pool) {
  auto shared_scan = std::make_shared<const ScanFunction>(std::move(scan));
  for (;;) {
    std::optional<DlpScanJob> job = co_await jobs.receive();
    if (!job) co_return;
    auto run_one = [](std::shared_ptr<const ScanFunction> fn, DlpScanJob one, Channel<DlpEvent>::Sender out,
                      BlockingPool& blocking) -> asio::awaitable<void> {
      auto work = [fn, one = std::move(one)] { return (*fn)(one); };
      Result<std::optional<DlpEvent>> event = co_await spawn_blocking(blocking, std::move(work));
      if (!event) {
        log::error(kLogTarget, "scan task failed", {{"error", event.error().chain()}});
        co_return;
      }
      if (!*event) co_return;  // nothing to report for this file
      DlpEvent made = std::move(**event);
      const bool sent = co_await out.send(made);
      if (!sent) log::error(kLogTarget, "out channel closed: SendError { .. }");
    };
    asio::any_io_executor executor = co_await asio::this_coro::executor;
    asio::co_spawn(executor, run_one(shared_scan, std::move(*job), events, pool), asio::detached);
  }
}

asio::awaitable<Status> run_dlp_daemon(Runtime& runtime, DlpEnvironment env) {
  // Configuration and logging.
  Result<AppConfig> loaded = AppConfig::load(env.config_context);
  if (!loaded) co_return fail(std::move(loaded.error()).context("load config"));
  const AppConfig config = std::move(*loaded);
  if (Status logging = set_up_logging(config, env); !logging) co_return logging;

  // The enabled switch.
  if (!config.tessarin_dlp.enabled) {
    log::info(kLogTarget, "tessarin_dlp disabled in config, exiting");
    co_return ok();
  }
  StopRequest stop(co_await asio::this_coro::executor, env.stop_token);
  log::info(kLogTarget, "Quorvi DLP starting");
  const fs::path events_path = events_path_of(config);

  // Policies.
  auto policies = std::make_shared<const Policies>(load_policies_for_startup(policies_path_of(env.layout)));

  // Channels: nothing in the daemon submits scan jobs, so the job channel's sending end goes at once.
  auto [job_sender, job_receiver] = Channel<DlpScanJob>::make(runtime.executor(), kChannelCapacity);
  auto [event_sender, event_receiver] = Channel<DlpEvent>::make(runtime.executor(), kChannelCapacity);
  job_sender.release();

  // Remote policy cache and the merged blocked domains.
  const NetworkDlpConfig& network = config.tessarin_dlp.network;
  std::optional<DlpPolicyCache> cache = DlpPolicyCache::load(config.agent.data_dir);
  const std::vector<std::string> merged = merge_blocked_domains(
      network.blocked_domains, cache ? cache->blocked_domains : std::vector<std::string>{});
  const std::string initial_version = cache ? cache->version : std::string();
  log::info(kLogTarget, "network DLP: " + std::to_string(merged.size()) +
                            " blocked domains (config + server v" + version_text(initial_version) + ")");

  // The reload task, then the network block.
  auto blocker = std::make_shared<NetworkBlocker>(env.layout, env.runner, network, env.cleanup_lock_wait);
  spawn_task(runtime, policy_reload_task(initial_version, config.agent.data_dir, network.blocked_domains,
                                         blocker, runtime.blocking_pool(), env.reload_period));
  // The network step runs external programs (each with its time limit); a stop request while
  // it runs ends the start-up, and the shutdown's removal waits for the step to finish.
  CancellationToken go_on;
  spawn_task(runtime, apply_network_task(blocker, merged, runtime.blocking_pool(), go_on));
  spawn_task(runtime, forward_stop(stop.token(), go_on));
  co_await go_on.wait();
  if (stop.requested()) {
    co_return co_await shut_down(runtime, blocker, job_receiver, event_receiver);
  }

  // An apply that did not go through is tried again until it does.
  spawn_task(runtime, network_retry_task(blocker, runtime.blocking_pool(), stop.token(),
                                         env.retry_first_pause, env.retry_longest_pause));

  // Detectors, the dispatcher, the sink and the expirer.
  std::shared_ptr<const DetectorTable> detectors = build_detector_table();
  ScanFunction scan = [detectors, policies, clock = env.clock](const DlpScanJob& job) {
    return scan_file(job, *detectors, *policies, *clock);
  };
  spawn_task(runtime,
             scan_dispatcher_task(job_receiver, event_sender, std::move(scan), runtime.blocking_pool()));
  event_sender.release();
  auto events_lock = std::make_shared<EventFileLock>();
  spawn_task(runtime, event_sink_task(event_receiver, events_path, events_lock, runtime.blocking_pool()));
  spawn_task(runtime,
             event_expirer_task(events_path, expirer_timeout(config.tessarin_dlp.decision_timeout_seconds),
                                events_lock, env.clock, runtime.blocking_pool(), env.expirer_period));

  // Wait, then shut down.
  co_await stop.wait();
  co_return co_await shut_down(runtime, blocker, job_receiver, event_receiver);
}

Status dlp_main() {
  Result<std::unique_ptr<Runtime>> made = Runtime::create();
  if (!made) return propagate(made);
  Runtime& runtime = **made;
  Status result = runtime.block_on(run_dlp_daemon(runtime, DlpEnvironment::host()));
  log::flush();
  return result;
}

}  // namespace quorvi::dlp
