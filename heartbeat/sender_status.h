// The status file of the agent's sender component ("sender_status.json"), which only the
// sender writes. The heartbeat reads it once a pass and forwards two of its timestamps.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.h"

namespace quorvi::heartbeat {

inline constexpr std::string_view kSenderStatusFileName = "sender_status.json";

// Outcome of the sender's latest send of one kind of data. Texts are carried unchanged.
struct SendResult {
  std::string timestamp;
  bool success = false;
  std::uint64_t count = 0;
  std::string endpoint;
  std::string message;

  friend bool operator==(const SendResult&, const SendResult&) = default;
};

// Outcome of the latest rules synchronisation.
struct SyncStatus {
  std::string timestamp;
  bool success = false;
  std::uint64_t sigma_count = 0;
  std::uint64_t yara_count = 0;
  std::string message;

  friend bool operator==(const SyncStatus&, const SyncStatus&) = default;
};

// Outcome of the latest update check.
struct UpdateCheckStatus {
  std::string timestamp;
  bool update_available = false;
  std::string current_version;
  std::string latest_version;

  friend bool operator==(const UpdateCheckStatus&, const UpdateCheckStatus&) = default;
};

// The whole file. A member is absent when its key is missing or null.
struct SenderStatus {
  std::optional<SendResult> last_logs_send;
  std::optional<SendResult> last_threats_send;
  std::optional<SyncStatus> last_rules_sync;
  std::optional<UpdateCheckStatus> last_update_check;
  std::optional<SendResult> last_quarantine_send;
  std::optional<SendResult> last_patches_send;
  std::optional<SendResult> last_zero_trust_send;

  friend bool operator==(const SenderStatus&, const SenderStatus&) = default;
};

// Reads the status document strictly: a defect anywhere (bad JSON, trailing text, a wrong
// type, a missing or repeated field, an integer with a fraction, an exponent or a sign) gives
// nullopt, never a partial record.
std::optional<SenderStatus> parse_sender_status(std::string_view text);

// Reads "sender_status.json" in `data_dir`. Never fails and logs nothing: a missing,
// unreadable or invalid file gives the record with every member absent.
SenderStatus read_sender_status(const std::filesystem::path& data_dir);

}  // namespace quorvi::heartbeat
