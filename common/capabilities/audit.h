// The capability audit log: one compact JSON object per line in "capability_audit.jsonl",
// recording command-security decisions and the life of capability services. Best-effort:
// callers discard a failed record. The file is moved aside to ".1" once it grows past
// 10 MiB.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "common/capabilities/capabilities.h"
#include "common/error.h"
#include "common/runtime.h"
#include "common/time.h"

namespace quorvi {

inline constexpr std::string_view kAuditLogFile = "capability_audit.jsonl";
inline constexpr std::string_view kAuditLogTarget = "common::capabilities::audit";
// A file is rotated when its size exceeds this (10 MiB); exactly this size is kept.
inline constexpr std::uint64_t kAuditRotateBytes = 10ULL * 1024 * 1024;

// Why the supervisor stopped a service.
enum class StopReason : std::uint8_t { DisabledByPolicy, ConfigChanged };
// "disabled_by_policy", "config_changed": the audit form.
std::string_view stop_reason_name(StopReason reason);
// "DisabledByPolicy", "ConfigChanged": the log form.
std::string_view stop_reason_log_form(StopReason reason);

// One audit record: a kind with its fields, written in this order after "timestamp" and
// "event". Absent optional texts are written as null.
struct AuditEvent {
  struct Reconciled {
    std::uint64_t from_version = 0;
    std::uint64_t to_version = 0;
    std::uint64_t changes = 0;
  };
  struct ServiceStarted {
    Capability capability{};
    std::optional<std::string> policy_id;
  };
  struct ServiceStopped {
    Capability capability{};
    StopReason reason{};
  };
  struct ServiceCrashed {
    Capability capability{};
    std::string error;
  };
  struct CommandRefused {
    std::string action;
    Capability capability{};
  };
  struct CommandExecuted {
    std::string action;
    Capability capability{};
    std::uint64_t duration_ms = 0;
    bool success = false;
  };
  struct CommandSignatureRejected {
    std::optional<std::string> command_id;
    std::optional<std::string> key_id;
    std::string reason;
  };
  struct CommandSignatureAccepted {
    std::string command_id;
    std::string key_id;
  };
  struct ResponseActionExecuted {
    std::string action;
    std::string target;
    bool success = false;
  };

  using Kind = std::variant<Reconciled, ServiceStarted, ServiceStopped, ServiceCrashed, CommandRefused,
                            CommandExecuted, CommandSignatureRejected, CommandSignatureAccepted,
                            ResponseActionExecuted>;

  template <class K>
  requires std::is_constructible_v<Kind, K&&> AuditEvent(K&& kind)
      : kind_(std::forward<K>(kind)) {}  // NOLINT: implicit by design

  const Kind& kind() const { return kind_; }
  // The value of "event": "reconciled", "service_started", ...
  std::string_view name() const;

 private:
  Kind kind_;
};

// One line of the log for `event` written at `now`: the compact JSON object followed by a
// line feed.
std::string audit_line(const AuditEvent& event, UtcTime now);

// The writer. Copies share one file handle behind one asynchronous mutex, so records from
// any copy and any task never interleave.
class AuditLog {
 public:
  // Touches no file. File-system steps run on `pool`; `clock` stamps the records.
  AuditLog(const std::filesystem::path& data_dir, BlockingPool& pool,
           std::shared_ptr<const Clock> clock = system_clock());

  const std::filesystem::path& path() const { return path_; }

  // Appends one record. Errors: "create <dir>", "open <file>", "serialize audit line",
  // "write audit line", "flush audit log", each over the cause. Callers discard them.
  asio::awaitable<Status> record(AuditEvent event) const;

  // What record_then reports: the record's outcome, then the follow-up's.
  struct Recorded {
    Status record;
    Status then;
  };
  // Appends one record, then runs `then` in the same blocking job: the record is with the
  // system before `then` starts, as when record() is awaited first, and the log is free for
  // other records while `then` runs. An exception escaping `then` becomes its error.
  asio::awaitable<Recorded> record_then(AuditEvent event, std::move_only_function<Status()> then) const;

  // Runs `first`, then appends the record it returns, in one blocking job holding the log:
  // for a step whose outcome is what gets audited. An exception escaping `first` fails the
  // job: nothing is recorded, and the error is the join error.
  asio::awaitable<Status> record_from(std::move_only_function<AuditEvent()> first) const;

 private:
  struct Slot;

  std::filesystem::path path_;
  BlockingPool* pool_;
  std::shared_ptr<const Clock> clock_;
  std::shared_ptr<Slot> slot_;
};

}  // namespace quorvi
