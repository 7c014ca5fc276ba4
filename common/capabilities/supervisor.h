// The capability supervisor: owns the capability services, routes every non-core command
// action to the service that claims it, and applies the capability sets the server sends by
// starting, stopping and restarting services, then persisting the set.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/capabilities/audit.h"
#include "common/capabilities/capabilities.h"
#include "common/capabilities/service.h"
#include "common/error.h"
#include "common/runtime.h"
#include "common/time.h"

namespace quorvi {

inline constexpr std::string_view kSupervisorLogTarget = "common::capabilities::supervisor";

using ServiceRegistry = std::map<Capability, std::shared_ptr<const CapabilityService>>;
using RouteTable = std::map<std::string, Capability, std::less<>>;

struct ServiceWiring {
  ServiceRegistry services;
  RouteTable routes;
};

// Builds the registry and the route table from the services in registration order. Errors:
// "duplicate service registered for capability <c>", "action '<a>' claimed by both <first>
// and <second>".
Result<ServiceWiring> wire_services(const std::vector<std::shared_ptr<const CapabilityService>>& services);

// Equality of capability configs: object members compared whatever their order; an integer
// never equals a floating-point number (1 differs from 1.0).
bool config_equal(const Json& a, const Json& b);

// The temporary file through which "capabilities.json" is replaced.
inline constexpr std::string_view kCapabilitiesTempFile = "capabilities.tmp";

// Replaces "capabilities.json" in `data_dir` through "capabilities.tmp" (files::replace_file),
// creating the directory first. Errors, under "persist CapabilitySet": "create <dir>", or the
// replace's step ("write <tmp>", "rename <tmp> -> <target>", ...).
Status persist_capability_set(const std::filesystem::path& data_dir, const CapabilitySet& set);

class CapabilitySupervisor {
 public:
  // Stops the program on a wiring error (a capability or an action registered twice): the
  // list of services is fixed at build time, no input reaches it. Service tasks are spawned
  // on strands of `executor`, the held set is written from `pool`; `clock` measures command
  // durations.
  CapabilitySupervisor(ServiceContext ctx,
                       const std::vector<std::shared_ptr<const CapabilityService>>& services, AuditLog audit,
                       std::filesystem::path data_dir, asio::any_io_executor executor, BlockingPool& pool,
                       std::shared_ptr<const Clock> clock = system_clock());
  ~CapabilitySupervisor();
  CapabilitySupervisor(const CapabilitySupervisor&) = delete;
  CapabilitySupervisor& operator=(const CapabilitySupervisor&) = delete;

  // Whether the held set enables `capability` (false without an entry).
  asio::awaitable<bool> is_enabled(Capability capability) const;
  // A copy of the held set.
  asio::awaitable<CapabilitySet> current() const;
  asio::awaitable<CapabilitySet> current_set() const { return current(); }

  // Applies `next` unless the held version is not 0 and `next` is not newer; returns the
  // number of service changes (a restart counts once). Fails only in persistence, after the
  // services and the held set were already updated.
  asio::awaitable<Result<std::size_t>> reconcile(CapabilitySet next);

  // Routes a non-core action to its service's handler while its capability is enabled.
  // Errors: "unknown action: <a>", "capability '<c>' is disabled — action '<a>' refused",
  // or the handler's own error unchanged.
  asio::awaitable<Result<std::string>> dispatch(std::string_view action, const CommandParams& params);

  const ServiceRegistry& services() const { return services_; }
  const RouteTable& routes() const { return routes_; }

 private:
  struct TaskState;
  struct RunningService {
    std::optional<std::string> policy_id;
    Json config;
    CancellationToken cancel;
    std::shared_ptr<TaskState> handle;
  };

  asio::awaitable<void> start_service(Capability capability, const CapabilityState& state);
  asio::awaitable<void> stop_service(Capability capability, StopReason reason);
  // Writes `set` from the blocking pool.
  asio::awaitable<Status> persist(const CapabilitySet& set) const;

  ServiceContext ctx_;
  AuditLog audit_;
  std::filesystem::path data_dir_;
  ServiceRegistry services_;
  RouteTable routes_;
  mutable AsyncRwLock state_lock_;
  CapabilitySet state_;
  std::map<Capability, RunningService> running_;
  // Reconciliation needs the supervisor to itself: the running table is only touched under it.
  AsyncMutex reconcile_mutex_;
  asio::any_io_executor executor_;
  BlockingPool* pool_;
  std::shared_ptr<const Clock> clock_;
};

}  // namespace quorvi
