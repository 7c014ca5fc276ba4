#include "common/capabilities/services/remote_desktop.h"

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>

#include "common/files.h"
#include "common/json.h"
#include "common/logging.h"
#include "common/text.h"
#include "common/time.h"

namespace quorvi {

namespace {

constexpr std::string_view kServiceTarget = "remote_desktop";
constexpr std::string_view kSessionTarget = "rmm_session";
constexpr std::string_view kOpenContext = "demarrage du service d'affichage local";

// Each launchctl call; a hung one is killed, so that no session, start-up or stop waits on it
// for good.
constexpr std::chrono::seconds kLaunchctlLimit{15};

Error not_supported() { return Error(std::string(kRemoteDesktopNotSupported)); }
Error command_failed(std::string_view reason) { return Error("command failed: " + std::string(reason)); }

Result<ProcessOutcome> launchctl_call(const LaunchctlRunner& launchctl, std::vector<std::string> args) {
  ProcessSpec job;
  job.program = launchctl.launchctl;
  job.args = std::move(args);
  job.capture_output = true;
  job.timeout = kLaunchctlLimit;
  return launchctl.processes->run(job);
}

// Written before screen sharing is switched on; its content is for the operator who finds it.
Status write_screen_sharing_record(const std::filesystem::path& record) {
  std::error_code ec;
  std::filesystem::create_directories(record.parent_path(), ec);
  Json content = Json::object();
  content["service"] = std::string(kScreenSharingJob);
  content["enabled_at"] = format_rfc3339(system_clock()->now_utc());
  files::ReplaceOptions options;
  options.mode = 0600;
  if (Status written = files::replace_file(record, json::dump_pretty(content), options); !written) {
    return fail(
        std::move(written.error()).context("cannot record the screen-sharing session in " + record.string()));
  }
  return ok();
}

void remove_screen_sharing_record(const std::filesystem::path& record) {
  std::error_code ec;
  if (!std::filesystem::remove(record, ec) && ec) {
    // Harmless: the next start-up switches screen sharing off once more and removes it.
    log::warn(kServiceTarget, "cannot remove the screen-sharing record",
              {{"fichier", record.string()}, {"erreur", ec.message()}});
  }
}

// Logs the outcome of switching screen sharing off at the end of a session.
void log_screen_sharing_closed(const Status& closed) {
  if (closed) {
    log::info(kTunnelLogTarget, "service d'affichage referme (etat par defaut : coupe)");
  } else {
    log::warn(kTunnelLogTarget, "ECHEC de la fermeture du service d'affichage — il peut rester ouvert",
              {{"erreur", closed.error().what()}});
  }
}

// Whether a record stands at its place (whatever it holds): screen sharing may be on for us.
bool record_kept(const std::filesystem::path& record) {
  std::error_code ec;
  return std::filesystem::exists(std::filesystem::symlink_status(record, ec));
}

// A session holds screen sharing now, or the record went: no pause is owed to a failed try.
void forget_failed_retries(ScreenSharingUsers& users) {
  users.retry_pause = std::chrono::minutes(0);
  users.next_retry.reset();
}

// What the probe says of screen sharing before the session: running, not, or unknown.
PriorState probe_screen_sharing(const LaunchctlRunner& launchctl) {
  Result<ProcessOutcome> printed = launchctl_call(launchctl, {"print", std::string(kScreenSharingJob)});
  if (!printed) return PriorState::Unknown;
  return printed->success() ? PriorState::Active : PriorState::Inactive;
}

// Runs close if the session ends without reaching its own close step (the task dropped
// while the tunnel runs, at shutdown).
class CloseGuard {
 public:
  explicit CloseGuard(std::shared_ptr<SessionService> service) : service_(std::move(service)) {}
  CloseGuard(const CloseGuard&) = delete;
  CloseGuard& operator=(const CloseGuard&) = delete;
  ~CloseGuard() {
    if (service_) close_session_service(*service_);
  }
  std::shared_ptr<SessionService> release() { return std::move(service_); }

 private:
  std::shared_ptr<SessionService> service_;
};

}  // namespace

namespace {

// The outcome of switching screen sharing on or off, and whether the switch may have taken
// effect although it failed: launchctl ran past its time limit, or could not be watched to
// its end, so what it did is unknown.
struct Switch {
  Status status;
  bool uncertain = false;
};

Switch switch_screen_sharing(const LaunchctlRunner& launchctl, bool enable) {
  Result<ProcessOutcome> switched =
      launchctl_call(launchctl, {enable ? "enable" : "disable", std::string(kScreenSharingJob)});
  if (!switched) return {fail(command_failed(switched.error().what()))};
  if (switched->timed_out) {
    return {fail(command_failed(launchctl.launchctl.string() + " did not finish within " +
                                std::to_string(kLaunchctlLimit.count()) + " s")),
            true};
  }
  if (switched->wait_error) return {fail(command_failed(switched->wait_error->what())), true};
  if (!switched->success()) {
    const std::string reason = text::utf8_lossy(switched->stderr_text);
    return {fail(command_failed(text::trim(reason)))};
  }
  // Starting or stopping the job itself: its outcome does not count.
  if (enable) {
    static_cast<void>(launchctl_call(launchctl, {"kickstart", "-k", std::string(kScreenSharingJob)}));
  } else {
    static_cast<void>(launchctl_call(launchctl, {"kill", "SIGTERM", std::string(kScreenSharingJob)}));
  }
  return {ok()};
}

// Switches screen sharing off for a record no session holds; the record goes once it is off.
// Whether it is off.
bool switch_off_recorded(const LaunchctlRunner& launchctl, const std::filesystem::path& record) {
  Status switched = set_screen_sharing(launchctl, false);
  log_screen_sharing_closed(switched);
  if (switched) remove_screen_sharing_record(record);
  return static_cast<bool>(switched);
}

}  // namespace

Status set_screen_sharing(const LaunchctlRunner& launchctl, bool enable) {
  return switch_screen_sharing(launchctl, enable).status;
}

Status ScreenSharingService::open() {
  std::lock_guard users(users_->mutex);
  if (users_->stopping) return fail("the agent is stopping");
  if (users_->count > 0) {
    // We switched it on for a session that still runs: this one shares it.
    ++users_->count;
    std::lock_guard lock(mutex_);
    prior_ = PriorState::Inactive;
    return ok();
  }
  const PriorState prior = probe_screen_sharing(launchctl_);
  // A record no session holds: screen sharing may be on because of us (a switch-off that
  // failed, an enable answered too late).
  const bool kept = record_kept(users_->record);
  if (prior == PriorState::Active && kept) {
    // Running while our record stands: it is ours, not the host's. This session counts as
    // its user, so that no retry cuts it meanwhile and its close switches it off and removes
    // the record.
    {
      std::lock_guard lock(mutex_);
      prior_ = PriorState::Inactive;
    }
    users_->count = 1;
    forget_failed_retries(*users_);
    log::info(kServiceTarget, "service d'affichage deja actif de notre fait : coupe en fin de session",
              {{"fichier", users_->record.string()}});
    return ok();
  }
  {
    std::lock_guard lock(mutex_);
    prior_ = prior;
  }
  if (prior == PriorState::Active) {
    log::info(kServiceTarget, "service d'affichage deja actif sur ce poste : laisse tel quel");
    return ok();
  }
  // On disk before it is on: however this process ends, the next start-up knows.
  if (Status recorded = write_screen_sharing_record(users_->record); !recorded) return recorded;
  if (Switch switched = switch_screen_sharing(launchctl_, true); !switched.status) {
    // Close will not be called.
    if (!switched.uncertain) {
      // Nothing was switched on now; a record kept from before still stands for what may be
      // on from then, until a retry switches it off.
      if (!kept) remove_screen_sharing_record(users_->record);
    } else {
      // It may be on all the same: switched off now, and the record kept until that works.
      log::warn(kServiceTarget, "activation du partage d'ecran sans reponse : coupe par precaution",
                {{"erreur", switched.status.error().what()}});
      switch_off_recorded(launchctl_, users_->record);
    }
    return std::move(switched.status);
  }
  users_->count = 1;
  forget_failed_retries(*users_);
  return ok();
}

Status ScreenSharingService::close() {
  std::optional<PriorState> prior;
  {
    std::lock_guard lock(mutex_);
    prior = std::exchange(prior_, std::nullopt);
  }
  if (!prior) return ok();
  switch (*prior) {
    case PriorState::Active:
      log::info(kServiceTarget, "service d'affichage laisse actif : il l'etait avant notre session");
      return ok();
    case PriorState::Inactive:
    case PriorState::Unknown:
      break;
  }
  std::lock_guard users(users_->mutex);
  if (users_->stopping) return ok();  // switched off already, as the agent stops
  if (users_->count > 1) {
    --users_->count;
    log::info(kServiceTarget, "service d'affichage laisse actif : une autre session l'utilise encore");
    return ok();
  }
  users_->count = 0;
  Status switched = set_screen_sharing(launchctl_, false);
  // A failed switch keeps the record: the next start-up tries again.
  if (switched) remove_screen_sharing_record(users_->record);
  return switched;
}

void close_screen_sharing_for_shutdown(const LaunchctlRunner& launchctl, ScreenSharingUsers& users) {
  std::lock_guard lock(users.mutex);
  users.stopping = true;
  if (users.count == 0) return;
  log::info(kServiceTarget, "arret de l'agent : fermeture des sessions d'affichage en cours",
            {{"sessions", std::to_string(users.count)}});
  users.count = 0;
  Status switched = set_screen_sharing(launchctl, false);
  log_screen_sharing_closed(switched);
  if (switched) remove_screen_sharing_record(users.record);
}

void switch_off_leftover_screen_sharing(const LaunchctlRunner& launchctl,
                                        const std::filesystem::path& record) {
  std::error_code ec;
  if (!std::filesystem::exists(std::filesystem::symlink_status(record, ec))) return;
  log::warn(kServiceTarget, "partage d'ecran laisse actif par une execution precedente : coupe au demarrage",
            {{"fichier", record.string()}});
  switch_off_recorded(launchctl, record);
}

void retry_kept_screen_sharing_switch_off(const LaunchctlRunner& launchctl, ScreenSharingUsers& users) {
  // A session opening or closing, or an earlier try still waiting on launchctl: the next one.
  std::unique_lock lock(users.mutex, std::try_to_lock);
  if (!lock.owns_lock() || users.stopping || users.count > 0) return;
  if (!record_kept(users.record)) {
    forget_failed_retries(users);
    return;
  }
  // A switch-off that fails the same way pass after pass is tried again less and less often.
  if (users.next_retry && users.clock->now_steady() < *users.next_retry) return;
  log::warn(kServiceTarget, "partage d'ecran peut-etre encore actif : nouvel essai de coupure",
            {{"fichier", users.record.string()}});
  if (switch_off_recorded(launchctl, users.record)) {
    forget_failed_retries(users);
    return;
  }
  users.retry_pause =
      users.retry_pause.count() == 0 ? kFirstRetryPause : std::min(users.retry_pause * 2, kLongestRetryPause);
  users.next_retry = users.clock->now_steady() + users.retry_pause;
}

Status SshService::open() {
  {
    std::lock_guard lock(mutex_);
    prior_ = PriorState::Unknown;
  }
  return fail(not_supported());
}

Status SshService::close() {
  std::optional<PriorState> prior;
  {
    std::lock_guard lock(mutex_);
    prior = std::exchange(prior_, std::nullopt);
  }
  if (!prior) return ok();
  return fail(not_supported());
}

void close_session_service(SessionService& service) { log_screen_sharing_closed(service.close()); }

asio::awaitable<void> run_remote_session(TunnelConfig config, std::shared_ptr<SessionService> service,
                                         std::string label, BlockingPool& pool, TunnelTimings timings) {
  auto open_service = [service] { return service->open(); };
  Status opened = co_await spawn_blocking(pool, std::move(open_service), kSpawnBlockingJoin);
  if (!opened) {
    const Error failure = opened.error().context(std::string(kOpenContext));
    log::warn(kSessionTarget, "session distante interrompue, service referme",
              {{"service", label}, {"erreur", failure.what()}});
    co_return;
  }
  log::info(kTunnelLogTarget, "service d'affichage ouvert pour une session de prise de main",
            {{"port", std::to_string(config.local_port)}});

  CloseGuard guard(service);
  Result<TunnelOutcome> outcome = co_await run_tunnel(config, timings);
  auto close_service = [held = guard.release()] { close_session_service(*held); };
  Status closed = co_await spawn_blocking(pool, std::move(close_service), kSpawnBlockingJoin);
  static_cast<void>(closed);

  if (outcome) {
    log::info(kSessionTarget, "session distante terminee, service referme",
              {{"service", label}, {"issue", outcome->debug_text()}});
  } else {
    log::warn(kSessionTarget, "session distante interrompue, service referme",
              {{"service", label}, {"erreur", outcome.error().what()}});
  }
}

Result<std::string> remote_desktop_blocking_action(std::string_view action) {
  if (action == "rmm_remote_desktop_enable" || action == "rmm_remote_desktop_disable" ||
      action == "rmm_remote_desktop_status") {
    return fail(not_supported());
  }
  return fail(unsupported_action(action));
}

std::string RemoteDesktopService::open_remote_session(const ServiceContext& ctx, std::uint16_t port,
                                                      std::string_view endpoint,
                                                      std::shared_ptr<SessionService> service,
                                                      std::string_view label) const {
  TunnelConfig config{
      ctx.endpoint.server_url, ctx.endpoint.api_key(), ctx.identity.system_uuid, std::string(endpoint), port,
      ctx.endpoint.verify_tls};
  // Detached: nothing waits for the session; it reports through the log only.
  asio::co_spawn(asio::make_strand(setup_.io),
                 run_remote_session(std::move(config), std::move(service), std::string(label), *setup_.pool,
                                    setup_.timings),
                 asio::detached);
  return "session " + std::string(label) + " ouverte (port local " + std::to_string(port) +
         ", service referme en fin de session)";
}

void RemoteDesktopService::retry_kept_switch_off() const {
  BlockingPool::Job job = [launchctl = setup_.launchctl, users = users_] {
    retry_kept_screen_sharing_switch_off(launchctl, *users);
  };
  if (Status submitted = setup_.pool->submit(job); !submitted) {
    log::warn(kServiceTarget, "nouvel essai de coupure du partage d'ecran non lance",
              {{"erreur", submitted.error().what()}});
  }
}

void RemoteDesktopService::close_sessions_for_shutdown() const {
  close_screen_sharing_for_shutdown(setup_.launchctl, *users_);
}

asio::awaitable<Result<std::string>> RemoteDesktopService::handle_action(
    ServiceContext ctx, std::string_view action, const CommandParams& /*params*/) const {
  if (action == "rmm_shell_enable") {
    co_return open_remote_session(ctx, 22, "/api/rmm/agent-shell-tunnel", std::make_shared<SshService>(),
                                  kConsoleLabel);
  }
  if (action == "rmm_remote_desktop_enable") {
    co_return open_remote_session(ctx, 5900, "/api/rmm/agent-tunnel",
                                  std::make_shared<ScreenSharingService>(setup_.launchctl, users_),
                                  kDisplayLabel);
  }
  auto work = [owned_action = std::string(action)] { return remote_desktop_blocking_action(owned_action); };
  // A failed join is returned as it is, without the usual context.
  Result<std::string> reply = co_await spawn_blocking(*setup_.pool, std::move(work));
  co_return reply;
}

}  // namespace quorvi
