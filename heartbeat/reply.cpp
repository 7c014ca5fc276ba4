#include "heartbeat/reply.h"

#include <array>
#include <optional>

#include "common/logging.h"
#include "heartbeat/ack.h"

namespace quorvi::heartbeat {

namespace {

constexpr std::string_view kTarget = "quorvi_heartbeat";

constexpr std::array<std::string_view, 6> kDestructiveActions = {
    "block_ip", "unblock_ip", "delete_file", "kill_process", "block_domain", "unblock_domain",
};

constexpr std::string_view kDestructiveReason = "destructive action requires an Ed25519-signed command";
constexpr std::string_view kEnforcedReason = "unsigned command refused (enforce_command_signature=true)";
constexpr std::string_view kEnforcedMessage =
    "unsigned command refused — backend must sign via signed_commands";

// GCC 12 destroys class temporaries of a co_await expression twice: every argument that
// crosses a co_await below is a named local.

// Audit writes never stop the command path; their outcome is dropped on purpose.
asio::awaitable<void> audit(CommandContext& ctx, AuditEvent event) {
  if (ctx.audit != nullptr) (void)co_await ctx.audit->record(std::move(event));
}

// The blocking step that sends one acknowledgement.
auto ack_sender(const CommandContext& ctx, const std::string& command_id, std::string_view status,
                const std::string& message) {
  return [endpoint = ctx.endpoint,
          payload = AckPayload{command_id, ctx.identity.hostname, std::string(status), message}] {
    return send_command_ack(endpoint.server_url, endpoint.api_key(), payload, endpoint.verify_tls);
  };
}

// Sends one acknowledgement from the blocking pool; the error, if any, for the caller to log.
asio::awaitable<Status> acknowledge(CommandContext& ctx, const std::string& command_id,
                                    std::string_view status, const std::string& message) {
  auto send = ack_sender(ctx, command_id, status, message);
  Status sent = co_await spawn_blocking(*ctx.pool, std::move(send));
  co_return sent;
}

// Audits `event`, then sends one acknowledgement, in one job on the blocking pool: the
// record is written before the acknowledgement leaves, as when each is awaited in turn.
asio::awaitable<Status> audit_and_acknowledge(CommandContext& ctx, AuditEvent event,
                                              const std::string& command_id, std::string_view status,
                                              const std::string& message) {
  if (ctx.audit == nullptr) {
    Status sent = co_await acknowledge(ctx, command_id, status, message);
    co_return sent;
  }
  std::move_only_function<Status()> send = ack_sender(ctx, command_id, status, message);
  AuditLog::Recorded done = co_await ctx.audit->record_then(std::move(event), std::move(send));
  // The record's outcome is dropped, as every audit write's is.
  co_return std::move(done.then);
}

// The outcome of checking one signed command on the blocking pool; an error when the check
// itself could not be joined.
using CheckedCommand = Result<VerifiedCommand>;

// The audit record of a signed command's check: accepted, or rejected with its reason.
AuditEvent check_event(const SignedCommand& command, const CheckedCommand& verified) {
  const std::string& id = command.command.id;
  if (verified && *verified) return AuditEvent::CommandSignatureAccepted{(*verified)->id, command.key_id};
  std::string reason = verified ? verified->error().message() : verified.error().what();
  return AuditEvent::CommandSignatureRejected{id, command.key_id, std::move(reason)};
}

// A signed command's check, and whether its audit record is written.
struct CheckOutcome {
  CheckedCommand verified;
  bool audited = false;
};

// Checks a signed command on the blocking pool, just before it would run: the signature
// costs CPU and the replay check flushes the nonce to disk. The nonce lock is held across
// it, so that no other check reads or records a nonce in between. The check's audit record
// is written in the same job, right after it.
asio::awaitable<CheckOutcome> check_signed_command(CommandContext& ctx, const SignedCommand& command) {
  AsyncMutex::Guard exclusive = co_await ctx.nonce_lock->lock();
  auto check = [&command, keys = ctx.keys, nonces = ctx.nonces, identity = &ctx.identity, clock = ctx.clock] {
    return verify_signed_command(command, *keys, *nonces, *identity, *clock);
  };
  if (ctx.audit == nullptr) {
    CheckedCommand checked = co_await spawn_blocking(*ctx.pool, std::move(check));
    co_return CheckOutcome{std::move(checked), false};
  }
  std::optional<CheckedCommand> checked;
  auto check_then_event = [&checked, &command, check = std::move(check)]() mutable {
    checked.emplace(check());
    return check_event(command, *checked);
  };
  Status recorded = co_await ctx.audit->record_from(std::move(check_then_event));
  if (checked) co_return CheckOutcome{std::move(*checked), true};
  // The job never ran: neither the check nor its record happened.
  co_return CheckOutcome{fail(recorded.error()), false};
}

asio::awaitable<void> acknowledge_result(CommandContext& ctx, const std::string& command_id,
                                         const Result<std::string>& result, std::string_view failure_log) {
  const std::string& message = result ? *result : result.error().what();
  Status sent = co_await acknowledge(ctx, command_id, result ? "completed" : "failed", message);
  if (!sent) log::error(kTarget, failure_log, {{"error", sent.error().chain()}});
}

// The same, with `event` audited just before the acknowledgement leaves.
asio::awaitable<void> audit_and_acknowledge_result(CommandContext& ctx, AuditEvent event,
                                                   const std::string& command_id,
                                                   const Result<std::string>& result,
                                                   std::string_view failure_log) {
  const std::string& message = result ? *result : result.error().what();
  Status sent = co_await audit_and_acknowledge(ctx, std::move(event), command_id,
                                               result ? "completed" : "failed", message);
  if (!sent) log::error(kTarget, failure_log, {{"error", sent.error().chain()}});
}

}  // namespace

bool is_destructive_action(std::string_view action) {
  for (auto name : kDestructiveActions) {
    if (name == action) return true;
  }
  return false;
}

std::string response_action_target(const ParamMap& params) {
  for (const char* key : {"pid", "name", "hash", "ip", "domain", "path"}) {
    auto it = params.find(key);
    if (it != params.end()) return it->second;
  }
  return {};
}

Result<DecodedReply> decode_reply(HeartbeatResponse response) {
  DecodedReply out;
  if (response.capabilities) {
    Result<CapabilitySet> set = read_capability_set(response.capabilities->value);
    if (!set) return propagate(set);
    out.capabilities = std::move(*set);
  }
  out.response = std::move(response);
  return out;
}

bool saves_allowlist_on_arrival(const HeartbeatResponse& response) { return !response.capabilities; }

asio::awaitable<Result<std::string>> route_command(CommandContext& ctx, const RoutedCommand& command) {
  if (is_core_action(command.action)) {
    CoreActionContext core{ctx.endpoint, ctx.identity.hostname};
    co_return co_await ctx.executor->execute(core, command);
  }
  co_return co_await ctx.supervisor->dispatch(command.action, command.params);
}

asio::awaitable<void> handle_unsigned_command(CommandContext& ctx, const PendingCommand& command) {
  if (is_destructive_action(command.action)) {
    log::warn(kTarget, "Refusing destructive action from unsigned command",
              {{"id", command.id}, {"action", command.action}});
    AuditEvent rejected =
        AuditEvent::CommandSignatureRejected{command.id, std::nullopt, std::string(kDestructiveReason)};
    co_await audit(ctx, std::move(rejected));
    std::string message =
        "action '" + command.action + "' refusee : destructive, doit etre signee (signed_commands)";
    Status sent = co_await acknowledge(ctx, command.id, "failed", message);
    if (!sent) log::error(kTarget, "Failed to send refusal ack", {{"error", sent.error().chain()}});
    co_return;
  }
  if (ctx.enforce_command_signature) {
    log::warn(kTarget, "Refusing unsigned command (enforce_command_signature=true)",
              {{"id", command.id}, {"action", command.action}});
    AuditEvent rejected =
        AuditEvent::CommandSignatureRejected{command.id, std::nullopt, std::string(kEnforcedReason)};
    co_await audit(ctx, std::move(rejected));
    const std::string message(kEnforcedMessage);
    Status sent = co_await acknowledge(ctx, command.id, "failed", message);
    if (!sent) log::error(kTarget, "Failed to send refusal ack", {{"error", sent.error().chain()}});
    co_return;
  }
  log::info(kTarget, "Executing command", {{"id", command.id}, {"action", command.action}});
  const RoutedCommand routed{command.id, command.action, command.params};
  Result<std::string> result = co_await route_command(ctx, routed);
  co_await acknowledge_result(ctx, command.id, result, "Failed to send ack");
}

asio::awaitable<void> handle_signed_command(CommandContext& ctx, const SignedCommand& command) {
  CheckOutcome checked = co_await check_signed_command(ctx, command);
  const CheckedCommand& verified = checked.verified;
  const std::string& id = command.command.id;
  if (!checked.audited) {
    AuditEvent event = check_event(command, verified);
    co_await audit(ctx, std::move(event));
  }
  if (!verified || !*verified) {
    std::string reason = verified ? verified->error().message() : verified.error().what();
    log::warn(kTarget, "Rejected signed command",
              {{"command_id", id}, {"key_id", command.key_id}, {"reason", reason}});
    const std::string message = "signature rejected: " + reason;
    Status sent = co_await acknowledge(ctx, id, "failed", message);
    if (!sent)
      log::error(kTarget, "Failed to send signature-rejection ack", {{"error", sent.error().chain()}});
    co_return;
  }

  const CommandPayload& payload = **verified;
  log::info(kTarget, "Signed command verified",
            {{"command_id", payload.id}, {"key_id", command.key_id}, {"action", payload.action}});
  const RoutedCommand routed{payload.id, payload.action, payload.params};
  Result<std::string> result = co_await route_command(ctx, routed);
  constexpr std::string_view kAckFailed = "Failed to send ack for signed command";
  if (is_destructive_action(payload.action)) {
    AuditEvent executed = AuditEvent::ResponseActionExecuted{
        payload.action, response_action_target(payload.params), result.has_value()};
    co_await audit_and_acknowledge_result(ctx, std::move(executed), payload.id, result, kAckFailed);
    co_return;
  }
  co_await acknowledge_result(ctx, payload.id, result, kAckFailed);
}

asio::awaitable<void> apply_heartbeat_reply(CommandContext& ctx, DecodedReply reply) {
  const HeartbeatResponse& response = reply.response;
  log::info(kTarget, "Heartbeat sent",
            {{"commands", std::to_string(response.commands.size())},
             {"allowlist", std::to_string(response.allowlist.size())},
             {"new_caps", reply.capabilities ? "true" : "false"}});

  if (reply.capabilities) {
    Result<std::size_t> changes = co_await ctx.supervisor->reconcile(std::move(*reply.capabilities));
    if (!changes) log::error(kTarget, "Capability reconcile failed", {{"error", changes.error().chain()}});
  }

  Status saved = ok();
  if (reply.allowlist_saved) {
    saved = std::move(*reply.allowlist_saved);
  } else {
    auto save = [data_dir = ctx.data_dir, allowlist = response.allowlist] {
      return save_allowlist(data_dir, allowlist);
    };
    saved = co_await spawn_blocking(*ctx.pool, std::move(save));
  }
  if (!saved) {
    log::error(kTarget, "Failed to save allowlist", {{"error", saved.error().chain()}});
  } else if (!response.allowlist.empty()) {
    log::info(kTarget, "Allowlist updated", {{"count", std::to_string(response.allowlist.size())}});
  }

  for (const auto& command : response.commands) co_await handle_unsigned_command(ctx, command);
  // Each signed command is checked, and its nonce recorded, only when its turn comes: when
  // the process ends during one of them (an update restarts the service), those after it
  // leave no trace and the SOC can send them again.
  for (const auto& command : response.signed_commands) co_await handle_signed_command(ctx, command);
}

}  // namespace quorvi::heartbeat
