#include "common/capabilities/services/remote_desktop.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>

#include "common/logging.h"
#include "common/text.h"

namespace quorvi {

namespace {

constexpr std::string_view kServiceTarget = "remote_desktop";
constexpr std::string_view kSessionTarget = "rmm_session";
constexpr std::string_view kOpenContext = "demarrage du service d'affichage local";

Error not_supported() { return Error(std::string(kRemoteDesktopNotSupported)); }
Error command_failed(std::string_view reason) { return Error("command failed: " + std::string(reason)); }

Result<ProcessOutcome> launchctl_call(const LaunchctlRunner& launchctl, std::vector<std::string> args) {
  ProcessSpec job;
  job.program = launchctl.launchctl;
  job.args = std::move(args);
  job.capture_output = true;
  return launchctl.processes->run(job);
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

Status set_screen_sharing(const LaunchctlRunner& launchctl, bool enable) {
  Result<ProcessOutcome> switched =
      launchctl_call(launchctl, {enable ? "enable" : "disable", std::string(kScreenSharingJob)});
  if (!switched) return fail(command_failed(switched.error().what()));
  if (!switched->success()) {
    const std::string reason = text::utf8_lossy(switched->stderr_text);
    return fail(command_failed(text::trim(reason)));
  }
  // Starting or stopping the job itself: its outcome does not count.
  if (enable) {
    static_cast<void>(launchctl_call(launchctl, {"kickstart", "-k", std::string(kScreenSharingJob)}));
  } else {
    static_cast<void>(launchctl_call(launchctl, {"kill", "SIGTERM", std::string(kScreenSharingJob)}));
  }
  return ok();
}

Status ScreenSharingService::open() {
  std::lock_guard users(users_->mutex);
  if (users_->count > 0) {
    // We switched it on for a session that still runs: this one shares it.
    ++users_->count;
    std::lock_guard lock(mutex_);
    prior_ = PriorState::Inactive;
    return ok();
  }
  const PriorState prior = probe_screen_sharing(launchctl_);
  {
    std::lock_guard lock(mutex_);
    prior_ = prior;
  }
  if (prior == PriorState::Active) {
    log::info(kServiceTarget, "service d'affichage deja actif sur ce poste : laisse tel quel");
    return ok();
  }
  if (Status switched = set_screen_sharing(launchctl_, true); !switched) return switched;
  users_->count = 1;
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
  if (users_->count > 1) {
    --users_->count;
    log::info(kServiceTarget, "service d'affichage laisse actif : une autre session l'utilise encore");
    return ok();
  }
  users_->count = 0;
  return set_screen_sharing(launchctl_, false);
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

void close_session_service(SessionService& service) {
  if (Status closed = service.close(); closed) {
    log::info(kTunnelLogTarget, "service d'affichage referme (etat par defaut : coupe)");
  } else {
    log::warn(kTunnelLogTarget, "ECHEC de la fermeture du service d'affichage — il peut rester ouvert",
              {{"erreur", closed.error().what()}});
  }
}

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
