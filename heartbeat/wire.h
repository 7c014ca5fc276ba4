// The records the server sends back on every heartbeat: unsigned and signed commands, the
// allowlist and, at times, a capability set; and the file the allowlist is kept in.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/json.h"
#include "common/time.h"

namespace quorvi::heartbeat {

inline constexpr std::string_view kAllowlistFileName = "allowlist.json";

// Command parameters, text to text. A key repeated in the reply keeps its last value. The
// map keeps the reply's order; the canonical text of a signed payload sorts it.
using ParamMap = json::OrderedMap<std::string>;

// An unsigned command.
struct PendingCommand {
  std::string id;
  std::string action;
  ParamMap params;

  friend bool operator==(const PendingCommand&, const PendingCommand&) = default;
};

// The signed part of a signed command.
struct CommandPayload {
  std::string id;
  std::string action;
  ParamMap params;
  UtcTime issued_at{};
  UtcTime expires_at{};
  std::string agent_id;
  std::string nonce;

  friend bool operator==(const CommandPayload&, const CommandPayload&) = default;
};

// A command with its Ed25519 signature (hexadecimal) and the id of the signing key.
struct SignedCommand {
  CommandPayload command;
  std::string signature;
  std::string key_id;

  friend bool operator==(const SignedCommand&, const SignedCommand&) = default;
};

// One allowlist row; the optional fields are absent when missing or null.
struct AllowlistEntry {
  std::string rule_name;
  std::optional<std::string> process;
  std::optional<std::string> category;
  std::optional<std::string> source;

  friend bool operator==(const AllowlistEntry&, const AllowlistEntry&) = default;
};

// The reply to a heartbeat. Every field may be absent.
struct HeartbeatResponse {
  std::string status;
  std::vector<PendingCommand> commands;
  std::vector<SignedCommand> signed_commands;
  std::vector<AllowlistEntry> allowlist;
  // The capability set as sent (null or missing: none), repeated keys kept, so that its own
  // reader judges it exactly as it judges "capabilities.json".
  std::optional<json::Unread> capabilities;
};

constexpr auto json_record(json::Tag<PendingCommand>) {
  return json::record<PendingCommand>("PendingCommand", json::required("id", &PendingCommand::id),
                                      json::required("action", &PendingCommand::action),
                                      json::defaulted("params", &PendingCommand::params));
}

constexpr auto json_record(json::Tag<CommandPayload>) {
  return json::record<CommandPayload>(
      "CommandPayload", json::required("id", &CommandPayload::id),
      json::required("action", &CommandPayload::action), json::defaulted("params", &CommandPayload::params),
      json::required("issued_at", &CommandPayload::issued_at),
      json::required("expires_at", &CommandPayload::expires_at),
      json::required("agent_id", &CommandPayload::agent_id), json::required("nonce", &CommandPayload::nonce));
}

constexpr auto json_record(json::Tag<SignedCommand>) {
  return json::record<SignedCommand>("SignedCommand", json::required("command", &SignedCommand::command),
                                     json::required("signature", &SignedCommand::signature),
                                     json::required("key_id", &SignedCommand::key_id));
}

constexpr auto json_record(json::Tag<AllowlistEntry>) {
  return json::record<AllowlistEntry>("AllowlistEntry",
                                      json::required("rule_name", &AllowlistEntry::rule_name),
                                      json::defaulted("process", &AllowlistEntry::process),
                                      json::defaulted("category", &AllowlistEntry::category),
                                      json::defaulted("source", &AllowlistEntry::source));
}

constexpr auto json_record(json::Tag<HeartbeatResponse>) {
  return json::record<HeartbeatResponse>(
      "HeartbeatResponse", json::defaulted("status", &HeartbeatResponse::status),
      json::defaulted("commands", &HeartbeatResponse::commands),
      json::defaulted("signed_commands", &HeartbeatResponse::signed_commands),
      json::defaulted("allowlist", &HeartbeatResponse::allowlist),
      json::defaulted("capabilities", &HeartbeatResponse::capabilities));
}

// Reads a heartbeat reply body. One malformed element anywhere fails the whole reply; an
// empty body and text after the document are errors.
Result<HeartbeatResponse> parse_heartbeat_response(std::string_view body);

// The text of "allowlist.json": pretty JSON, rows in order, keys rule_name, process,
// category, source, absent fields left out; "[]" for no rows; no final line feed.
std::string allowlist_json(const std::vector<AllowlistEntry>& entries);

// Replaces "allowlist.json" in `data_dir` whole (files::replace_file): its old content
// stays when anything fails. A file that already holds the list is not written again. The
// directory is not created. Errors: "write <path>: <reason>".
Status save_allowlist(const std::filesystem::path& data_dir, const std::vector<AllowlistEntry>& entries);

}  // namespace quorvi::heartbeat
