#include "common/capabilities/supervisor.h"

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <system_error>

#include "common/files.h"
#include "common/logging.h"

namespace quorvi {

namespace {

std::string cap(Capability c) { return std::string(capability_name(c)); }

// A wiring fault of the program itself: no input reaches it, so the program stops.
[[noreturn]] void stop_program(const std::string& message) {
  log::error(kSupervisorLogTarget, message);
  log::flush();
  std::fprintf(stderr, "%s\n", message.c_str());
  std::abort();
}

bool integers_equal(const Json& a, const Json& b) {
  const bool a_unsigned = a.is_number_unsigned();
  const bool b_unsigned = b.is_number_unsigned();
  if (a_unsigned && b_unsigned) return a.get<std::uint64_t>() == b.get<std::uint64_t>();
  if (!a_unsigned && !b_unsigned) return a.get<std::int64_t>() == b.get<std::int64_t>();
  const Json& s = a_unsigned ? b : a;
  const Json& u = a_unsigned ? a : b;
  const std::int64_t sv = s.get<std::int64_t>();
  return sv >= 0 && static_cast<std::uint64_t>(sv) == u.get<std::uint64_t>();
}

}  // namespace

Result<ServiceWiring> wire_services(const std::vector<std::shared_ptr<const CapabilityService>>& services) {
  ServiceWiring wiring;
  for (const auto& service : services) {
    const Capability c = service->capability();
    if (wiring.services.contains(c)) {
      return fail("duplicate service registered for capability " + cap(c));
    }
    wiring.services.emplace(c, service);
    for (std::string_view action : service->actions()) {
      if (auto it = wiring.routes.find(action); it != wiring.routes.end()) {
        return fail("action '" + std::string(action) + "' claimed by both " + cap(it->second) + " and " +
                    cap(c));
      }
      wiring.routes.emplace(std::string(action), c);
    }
  }
  return wiring;
}

bool config_equal(const Json& a, const Json& b) {
  if (a.is_null() || b.is_null()) return a.is_null() && b.is_null();
  if (a.is_boolean()) return b.is_boolean() && a.get<bool>() == b.get<bool>();
  if (a.is_string())
    return b.is_string() && a.get_ref<const std::string&>() == b.get_ref<const std::string&>();
  if (a.is_number_integer()) return b.is_number_integer() && integers_equal(a, b);
  if (a.is_number_float()) return b.is_number_float() && a.get<double>() == b.get<double>();
  if (a.is_array()) {
    if (!b.is_array() || a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
      if (!config_equal(a[i], b[i])) return false;
    }
    return true;
  }
  if (a.is_object()) {
    if (!b.is_object() || a.size() != b.size()) return false;
    for (auto it = a.begin(); it != a.end(); ++it) {
      auto other = b.find(it.key());
      if (other == b.end() || !config_equal(it.value(), *other)) return false;
    }
    return true;
  }
  return a.type() == b.type() && a == b;
}

Status persist_capability_set(const std::filesystem::path& data_dir, const CapabilitySet& set) {
  auto wrap = [](Error e) { return fail(std::move(e).context("persist CapabilitySet")); };
  std::error_code ec;
  std::filesystem::create_directories(data_dir, ec);
  if (ec) return wrap(Error::from_error_code(ec).context("create " + data_dir.string()));
  const std::filesystem::path target = data_dir / kCapabilitiesFile;
  files::ReplaceOptions options;
  options.temp_name = kCapabilitiesTempFile;
  if (Status written = files::replace_file(target, write_capability_set(set), options); !written) {
    return wrap(std::move(written.error()));
  }
  return ok();
}

// The end of one service task: set once, when the task has finished one way or the other.
struct CapabilitySupervisor::TaskState {
  CancellationToken done;
  std::mutex mutex;
  bool joined = true;  // false when the task ended by an exception
  std::string join_error;
  Status result;
};

namespace {

// The body of a service task: the service's run, with a failure reported as a crash.
asio::awaitable<Status> run_service_task(std::shared_ptr<const CapabilityService> service, ServiceContext ctx,
                                         CancellationToken token, AuditLog audit, Capability c) {
  Status result = co_await service->run(std::move(ctx), std::move(token));
  if (!result) {
    log::error(kSupervisorLogTarget, "Service crashed",
               {{"capability", cap(c)}, {"error", result.error().chain()}});
    AuditEvent event = AuditEvent::ServiceCrashed{c, result.error().what()};
    static_cast<void>(co_await audit.record(std::move(event)));
  }
  co_return result;
}

}  // namespace

CapabilitySupervisor::CapabilitySupervisor(
    ServiceContext ctx, const std::vector<std::shared_ptr<const CapabilityService>>& services, AuditLog audit,
    std::filesystem::path data_dir, asio::any_io_executor executor, BlockingPool& pool,
    std::shared_ptr<const Clock> clock)
    : ctx_(std::move(ctx)),
      audit_(std::move(audit)),
      data_dir_(std::move(data_dir)),
      state_(CapabilitySet::empty(clock->now_utc())),
      executor_(std::move(executor)),
      pool_(&pool),
      clock_(std::move(clock)) {
  Result<ServiceWiring> wiring = wire_services(services);
  if (!wiring) stop_program(wiring.error().what());
  services_ = std::move(wiring->services);
  routes_ = std::move(wiring->routes);
}

CapabilitySupervisor::~CapabilitySupervisor() {
  // Let the tasks of services still running end instead of waiting forever on a token that
  // nobody could cancel any more.
  for (auto& [c, entry] : running_) entry.cancel.cancel();
}

asio::awaitable<bool> CapabilitySupervisor::is_enabled(Capability capability) const {
  AsyncRwLock::ReadGuard guard = co_await state_lock_.read();
  const CapabilityState* state = state_.find(capability);
  co_return state != nullptr && state->enabled;
}

asio::awaitable<CapabilitySet> CapabilitySupervisor::current() const {
  AsyncRwLock::ReadGuard guard = co_await state_lock_.read();
  CapabilitySet copy = state_;
  co_return copy;
}

asio::awaitable<void> CapabilitySupervisor::start_service(Capability c, const CapabilityState& state) {
  ServiceContext ctx = ctx_;
  ctx.config = state.config;
  CancellationToken token;
  auto handle = std::make_shared<TaskState>();
  asio::co_spawn(asio::make_strand(executor_),
                 run_service_task(services_.at(c), std::move(ctx), token, audit_, c),
                 [handle](std::exception_ptr failure, Status result) {
                   {
                     std::lock_guard lock(handle->mutex);
                     if (failure) {
                       handle->joined = false;
                       handle->join_error = exception_text(failure, "service task");
                     } else {
                       handle->result = std::move(result);
                     }
                   }
                   handle->done.cancel();
                 });
  running_.insert_or_assign(c, RunningService{state.policy_id, state.config, token, handle});
  AuditEvent event = AuditEvent::ServiceStarted{c, state.policy_id};
  static_cast<void>(co_await audit_.record(std::move(event)));
  log::info(kSupervisorLogTarget, "Service started", {{"capability", cap(c)}});
}

asio::awaitable<void> CapabilitySupervisor::stop_service(Capability c, StopReason reason) {
  auto it = running_.find(c);
  if (it == running_.end()) co_return;
  RunningService entry = std::move(it->second);
  running_.erase(it);
  entry.cancel.cancel();
  co_await entry.handle->done.wait();
  {
    std::lock_guard lock(entry.handle->mutex);
    if (!entry.handle->joined) {
      log::warn(kSupervisorLogTarget, "Service join failed",
                {{"capability", cap(c)}, {"error", entry.handle->join_error}});
    } else if (!entry.handle->result) {
      log::warn(kSupervisorLogTarget, "Service exited with error",
                {{"capability", cap(c)}, {"error", entry.handle->result.error().chain()}});
    }
  }
  AuditEvent event = AuditEvent::ServiceStopped{c, reason};
  static_cast<void>(co_await audit_.record(std::move(event)));
  log::info(kSupervisorLogTarget, "Service stopped",
            {{"capability", cap(c)}, {"reason", std::string(stop_reason_log_form(reason))}});
}

asio::awaitable<Status> CapabilitySupervisor::persist(const CapabilitySet& set) const {
  auto write = [data_dir = data_dir_, set] { return persist_capability_set(data_dir, set); };
  Status written = co_await spawn_blocking(*pool_, std::move(write));
  co_return written;
}

asio::awaitable<Result<std::size_t>> CapabilitySupervisor::reconcile(CapabilitySet next) {
  AsyncMutex::Guard exclusive = co_await reconcile_mutex_.lock();
  const CapabilitySet previous = co_await current();

  for (auto it = running_.begin(); it != running_.end();) {
    if (it->second.handle->done.is_cancelled()) {
      log::warn(kSupervisorLogTarget, "Pruning dead service handle", {{"capability", cap(it->first)}});
      it = running_.erase(it);
    } else {
      ++it;
    }
  }

  if (previous.version != 0 && next.version <= previous.version) co_return std::size_t{0};

  std::size_t changes = 0;
  for (const auto& [c, service] : services_) {
    CapabilityState desired;
    if (const CapabilityState* given = next.find(c)) desired = *given;
    auto it = running_.find(c);
    if (it != running_.end()) {
      if (!desired.enabled) {
        co_await stop_service(c, StopReason::DisabledByPolicy);
        ++changes;
      } else if (!config_equal(desired.config, it->second.config) ||
                 desired.policy_id != it->second.policy_id) {
        co_await stop_service(c, StopReason::ConfigChanged);
        co_await start_service(c, desired);
        ++changes;
      }
    } else if (desired.enabled) {
      co_await start_service(c, desired);
      ++changes;
    }
  }

  {
    AsyncRwLock::WriteGuard guard = co_await state_lock_.write();
    state_ = next;
  }

  Status persisted = co_await persist(next);
  if (!persisted) co_return propagate(persisted);

  AuditEvent event = AuditEvent::Reconciled{previous.version, next.version, changes};
  static_cast<void>(co_await audit_.record(std::move(event)));
  log::info(kSupervisorLogTarget, "Capabilities reconciled",
            {{"from", std::to_string(previous.version)},
             {"to", std::to_string(next.version)},
             {"changes", std::to_string(changes)}});
  co_return changes;
}

asio::awaitable<Result<std::string>> CapabilitySupervisor::dispatch(std::string_view action,
                                                                    const CommandParams& params) {
  auto route = routes_.find(action);
  if (route == routes_.end()) co_return fail("unknown action: " + std::string(action));
  const Capability c = route->second;

  if (!co_await is_enabled(c)) {
    AuditEvent event = AuditEvent::CommandRefused{std::string(action), c};
    static_cast<void>(co_await audit_.record(std::move(event)));
    Error refused("capability '" + cap(c) + "' is disabled \xE2\x80\x94 action '" + std::string(action) +
                  "' refused");
    co_return fail(std::move(refused));
  }

  auto service = services_.find(c);
  if (service == services_.end()) stop_program("action routed to unregistered capability");

  ServiceContext ctx = ctx_;
  {
    AsyncRwLock::ReadGuard guard = co_await state_lock_.read();
    if (const CapabilityState* state = state_.find(c)) ctx.config = state->config;
  }

  const auto started = clock_->now_steady();
  Result<std::string> result = co_await service->second->handle_action(std::move(ctx), action, params);
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(clock_->now_steady() - started);
  const std::uint64_t duration_ms = elapsed.count() > 0 ? static_cast<std::uint64_t>(elapsed.count()) : 0;

  AuditEvent event = AuditEvent::CommandExecuted{std::string(action), c, duration_ms, result.has_value()};
  static_cast<void>(co_await audit_.record(std::move(event)));
  co_return result;
}

}  // namespace quorvi
