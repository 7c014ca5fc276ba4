#include "heartbeat/reply.h"

#include <array>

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
constexpr std::string_view kEnforcedMessage = "unsigned command refused — backend must sign via signed_commands";

// Audit writes never stop the command path; their outcome is dropped on purpose.
asio::awaitable<void> audit(CommandContext& ctx, AuditEvent event) {
  if (ctx.audit != nullptr) (void)co_await ctx.audit->record(std::move(event));
}

// Sends one acknowledgement from the blocking pool; the error, if any, for the caller to log.
asio::awaitable<Status> acknowledge(CommandContext& ctx, std::string command_id, std::string status,
                                    std::string message) {
  AckPayload payload{std::move(command_id), ctx.identity.hostname, std::move(status), std::move(message)};
  co_return co_await spawn_blocking(*ctx.pool, [server = ctx.server_url, key = ctx.api_key,
                                                payload = std::move(payload), verify = ctx.verify_tls] {
    return send_command_ack(server, key, payload, verify);
  });
}

asio::awaitable<void> acknowledge_result(CommandContext& ctx, const std::string& command_id,
                                         const Result<std::string>& result, std::string_view failure_log) {
  Status sent = result ? co_await acknowledge(ctx, command_id, "completed", *result)
                       : co_await acknowledge(ctx, command_id, "failed", result.error().what());
  if (!sent) log::error(kTarget, failure_log, {{"error", sent.error().what()}});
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
  if (response.capabilities && !response.capabilities->is_null()) {
    Result<CapabilitySet> set = read_capability_set(*response.capabilities);
    if (!set) return std::unexpected(std::move(set.error()));
    out.capabilities = std::move(*set);
  }
  out.response = std::move(response);
  return out;
}

asio::awaitable<Result<std::string>> route_command(CommandContext& ctx, const RoutedCommand& command) {
  if (is_core_action(command.action)) {
    CoreActionContext core{ctx.server_url, ctx.api_key, ctx.identity.hostname, ctx.verify_tls};
    co_return co_await ctx.executor->execute(core, command);
  }
  co_return co_await ctx.supervisor->dispatch(command.action, command.params);
}

asio::awaitable<void> handle_unsigned_command(CommandContext& ctx, const PendingCommand& command) {
  if (is_destructive_action(command.action)) {
    log::warn(kTarget, "Refusing destructive action from unsigned command",
              {{"id", command.id}, {"action", command.action}});
    co_await audit(ctx, AuditEvent::CommandSignatureRejected{command.id, std::nullopt,
                                                             std::string(kDestructiveReason)});
    Status sent = co_await acknowledge(
        ctx, command.id, "failed",
        "action '" + command.action + "' refusee : destructive, doit etre signee (signed_commands)");
    if (!sent) log::error(kTarget, "Failed to send refusal ack", {{"error", sent.error().what()}});
    co_return;
  }
  if (ctx.enforce_command_signature) {
    log::warn(kTarget, "Refusing unsigned command (enforce_command_signature=true)",
              {{"id", command.id}, {"action", command.action}});
    co_await audit(ctx, AuditEvent::CommandSignatureRejected{command.id, std::nullopt,
                                                             std::string(kEnforcedReason)});
    Status sent = co_await acknowledge(ctx, command.id, "failed", std::string(kEnforcedMessage));
    if (!sent) log::error(kTarget, "Failed to send refusal ack", {{"error", sent.error().what()}});
    co_return;
  }
  log::info(kTarget, "Executing command", {{"id", command.id}, {"action", command.action}});
  Result<std::string> result =
      co_await route_command(ctx, RoutedCommand{command.id, command.action, command.params});
  co_await acknowledge_result(ctx, command.id, result, "Failed to send ack");
}

asio::awaitable<void> handle_signed_command(CommandContext& ctx, const SignedCommand& command) {
  auto verified = verify_signed_command(command, *ctx.keys, *ctx.nonces, ctx.identity, *ctx.clock);
  const std::string& id = command.command.id;
  if (!verified) {
    std::string reason = verified.error().message();
    co_await audit(ctx, AuditEvent::CommandSignatureRejected{id, command.key_id, reason});
    log::warn(kTarget, "Rejected signed command",
              {{"command_id", id}, {"key_id", command.key_id}, {"reason", reason}});
    Status sent = co_await acknowledge(ctx, id, "failed", "signature rejected: " + reason);
    if (!sent) log::error(kTarget, "Failed to send signature-rejection ack", {{"error", sent.error().what()}});
    co_return;
  }

  const CommandPayload& payload = *verified;
  co_await audit(ctx, AuditEvent::CommandSignatureAccepted{payload.id, command.key_id});
  log::info(kTarget, "Signed command verified",
            {{"command_id", payload.id}, {"key_id", command.key_id}, {"action", payload.action}});
  Result<std::string> result =
      co_await route_command(ctx, RoutedCommand{payload.id, payload.action, payload.params});
  if (is_destructive_action(payload.action)) {
    co_await audit(ctx, AuditEvent::ResponseActionExecuted{payload.action,
                                                           response_action_target(payload.params),
                                                           result.has_value()});
  }
  co_await acknowledge_result(ctx, payload.id, result, "Failed to send ack for signed command");
}

asio::awaitable<void> apply_heartbeat_reply(CommandContext& ctx, DecodedReply reply) {
  const HeartbeatResponse& response = reply.response;
  log::info(kTarget, "Heartbeat sent",
            {{"commands", std::to_string(response.commands.size())},
             {"allowlist", std::to_string(response.allowlist.size())},
             {"new_caps", reply.capabilities ? "true" : "false"}});

  if (reply.capabilities) {
    Result<std::size_t> changes = co_await ctx.supervisor->reconcile(std::move(*reply.capabilities));
    if (!changes) log::error(kTarget, "Capability reconcile failed", {{"error", changes.error().what()}});
  }

  if (Status saved = save_allowlist(ctx.data_dir, response.allowlist); !saved) {
    log::error(kTarget, "Failed to save allowlist", {{"error", saved.error().what()}});
  } else if (!response.allowlist.empty()) {
    log::info(kTarget, "Allowlist updated", {{"count", std::to_string(response.allowlist.size())}});
  }

  for (const auto& command : response.commands) co_await handle_unsigned_command(ctx, command);
  for (const auto& command : response.signed_commands) co_await handle_signed_command(ctx, command);
}

}  // namespace quorvi::heartbeat
