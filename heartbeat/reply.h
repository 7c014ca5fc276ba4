// Applying a heartbeat reply: the capability set, the allowlist, then the unsigned and the
// signed commands, each in reply order and each to its end before the next.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/capabilities/audit.h"
#include "common/capabilities/capabilities.h"
#include "common/capabilities/supervisor.h"
#include "common/host/identity.h"
#include "common/host/soc_endpoint.h"
#include "common/runtime.h"
#include "common/security/nonce_cache.h"
#include "common/time.h"
#include "heartbeat/executor.h"
#include "heartbeat/signature.h"
#include "heartbeat/wire.h"

namespace quorvi::heartbeat {

// Everything one pass hands to the reply handling. The pointers refer to objects the main
// task owns for the life of the process.
struct CommandContext {
  CapabilitySupervisor* supervisor = nullptr;
  const AuditLog* audit = nullptr;
  std::filesystem::path data_dir;
  HostIdentity identity;
  const PubKeyRegistry* keys = nullptr;
  security::NonceCache* nonces = nullptr;
  AsyncMutex* nonce_lock = nullptr;  // keeps each replay check and record whole across passes
  SocEndpoint endpoint;              // its key is the pass's
  bool enforce_command_signature = false;
  BlockingPool* pool = nullptr;
  std::shared_ptr<const Clock> clock;
  CoreExecutor* executor = nullptr;
};

// The actions that never run from an unsigned command. Exact, case-sensitive.
bool is_destructive_action(std::string_view action);

// The audit `target` of a destructive action: the first of the parameters pid, name, hash,
// ip, domain, path that is present (even empty), else "".
std::string response_action_target(const ParamMap& params);

// A reply whose `capabilities` member the set's own reader refuses is unreadable as a whole.
struct DecodedReply {
  HeartbeatResponse response;
  std::optional<CapabilitySet> capabilities;
  // The allowlist's save, when the job that received the reply already made it (a reply
  // without capabilities has nothing to apply before it); nullopt leaves it to the handling.
  std::optional<Status> allowlist_saved;
};
Result<DecodedReply> decode_reply(HeartbeatResponse response);

// Whether the allowlist of `response` can be saved as soon as the reply arrives: nothing that
// the handling applies before it (a capability set) is in the reply.
bool saves_allowlist_on_arrival(const HeartbeatResponse& response);

// Core actions go to the core executor; every other action to the capability supervisor.
asio::awaitable<Result<std::string>> route_command(CommandContext& ctx, const RoutedCommand& command);

asio::awaitable<void> handle_unsigned_command(CommandContext& ctx, const PendingCommand& command);
asio::awaitable<void> handle_signed_command(CommandContext& ctx, const SignedCommand& command);
asio::awaitable<void> apply_heartbeat_reply(CommandContext& ctx, DecodedReply reply);

}  // namespace quorvi::heartbeat
