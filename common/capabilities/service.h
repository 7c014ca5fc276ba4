// The interface of every capability service, the context handed to each of its calls, and
// the pattern the command handlers use to run blocking work on the runtime's blocking pool.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "common/capabilities/capabilities.h"
#include "common/error.h"
#include "common/host/identity.h"
#include "common/host/soc_endpoint.h"
#include "common/json.h"
#include "common/runtime.h"

namespace quorvi {

// What a service may know of the agent. Copied for every service start and every command:
// texts, identity and config deeply; the endpoint's API-key provider is shared.
struct ServiceContext {
  std::filesystem::path data_dir;
  SocEndpoint endpoint;
  HostIdentity identity;
  Json config;  // the capability's config; null in the base context
  bool enforce_command_signature = false;
};

// A command's parameters, in the order the server sent them.
using CommandParams = json::OrderedMap<std::string>;

// A capability service. Objects are immutable and may be called from several tasks at once.
class CapabilityService {
 public:
  virtual ~CapabilityService() = default;

  virtual Capability capability() const = 0;

  // The long-running body, started while the capability is enabled. The default waits until
  // the token is cancelled, holding its context, then succeeds.
  virtual asio::awaitable<Status> run(ServiceContext ctx, CancellationToken token) const;

  // Answers one command. `action` and `params` are borrowed for the call (the caller awaits
  // it). A name outside actions() is answered "unsupported action: <name>".
  virtual asio::awaitable<Result<std::string>> handle_action(ServiceContext ctx, std::string_view action,
                                                             const CommandParams& params) const = 0;

  // The fixed list of action names the service answers; the same on every call.
  virtual std::span<const std::string_view> actions() const = 0;
};

// The error context of blocking handler work that could not be joined.
inline constexpr std::string_view kSpawnBlockingJoin = "spawn_blocking join";

// "unsupported action: <action>".
Error unsupported_action(std::string_view action);

// The value of the parameter `name`, or nullopt when the command does not carry it.
std::optional<std::string> find_param(const CommandParams& params, std::string_view name);

// A numeric parameter: an optional "+" followed by decimal digits whose value fits in 64
// bits unsigned; nullopt for anything else (blanks, signs other than "+", an empty text).
std::optional<std::uint64_t> parse_unsigned_param(std::string_view text);

// Runs a handler's blocking work (which must own everything it uses) on `pool` and returns
// its own result unchanged; work that cannot be joined (it threw) gives the error
// "spawn_blocking join" over the failure.
template <class F>
asio::awaitable<Result<std::string>> run_blocking_request(BlockingPool& pool, F work) {
  // Named locals only around co_await: GCC 12 may destroy its temporaries twice.
  std::string join(kSpawnBlockingJoin);
  Result<std::string> result = co_await spawn_blocking(pool, std::move(work), std::move(join));
  co_return result;
}

}  // namespace quorvi
