/*
 * Turns audit events into JSON lines and appends them to one file. audit_line writes the timestamp
 * and the event name, then append_fields adds the kind's own fields through a visitor.
 * write_record creates the folder, moves an oversized file to ".jsonl.1", opens the file if needed
 * and writes the whole line. Every AuditLog copy shares one Slot, whose async mutex is held while
 * the blocking pool runs write_record, so only one job touches the descriptor at a time. The three
 * record methods differ only in what runs around that write inside the same job.
 */
#include "common/capabilities/audit.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "common/json.h"
#include "common/logging.h"

namespace quorvi {

namespace {

// Merges the lambdas into one visitor, so std::visit picks a lambda by the alternative's type; a
// kind with no matching lambda fails to compile.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};

Json optional_text(const std::optional<std::string>& value) { return value ? Json(*value) : Json(nullptr); }

std::string cap(Capability c) { return std::string(capability_name(c)); }

// The kind's fields, in their order, appended to `out`.
void append_fields(Json& out, const AuditEvent::Kind& kind) {
  std::visit(Overloaded{
                 [&](const AuditEvent::Reconciled& e) {
                   out["from_version"] = e.from_version;
                   out["to_version"] = e.to_version;
                   out["changes"] = e.changes;
                 },
                 [&](const AuditEvent::ServiceStarted& e) {
                   out["capability"] = cap(e.capability);
                   out["policy_id"] = optional_text(e.policy_id);
                 },
                 [&](const AuditEvent::ServiceStopped& e) {
                   out["capability"] = cap(e.capability);
                   out["reason"] = std::string(stop_reason_name(e.reason));
                 },
                 [&](const AuditEvent::ServiceCrashed& e) {
                   out["capability"] = cap(e.capability);
                   out["error"] = e.error;
                 },
                 [&](const AuditEvent::CommandRefused& e) {
                   out["action"] = e.action;
                   out["capability"] = cap(e.capability);
                 },
                 [&](const AuditEvent::CommandExecuted& e) {
                   out["action"] = e.action;
                   out["capability"] = cap(e.capability);
                   out["duration_ms"] = e.duration_ms;
                   out["success"] = e.success;
                 },
                 [&](const AuditEvent::CommandSignatureRejected& e) {
                   out["command_id"] = optional_text(e.command_id);
                   out["key_id"] = optional_text(e.key_id);
                   out["reason"] = e.reason;
                 },
                 [&](const AuditEvent::CommandSignatureAccepted& e) {
                   out["command_id"] = e.command_id;
                   out["key_id"] = e.key_id;
                 },
                 [&](const AuditEvent::ResponseActionExecuted& e) {
                   out["action"] = e.action;
                   out["target"] = e.target;
                   out["success"] = e.success;
                 },
             },
             kind);
}

// replace_extension swaps only the last extension, so "capability_audit.jsonl" becomes
// "capability_audit.jsonl.1"; each rotation overwrites the single older generation.
std::filesystem::path old_generation(const std::filesystem::path& path) {
  return std::filesystem::path(path).replace_extension("jsonl.1");
}

}  // namespace

std::string_view stop_reason_name(StopReason reason) {
  switch (reason) {
    case StopReason::DisabledByPolicy:
      return "disabled_by_policy";
    case StopReason::ConfigChanged:
      return "config_changed";
  }
  // Reached only for a value outside the enum, which is then named like the first reason.
  return "disabled_by_policy";
}

std::string_view stop_reason_log_form(StopReason reason) {
  switch (reason) {
    case StopReason::DisabledByPolicy:
      return "DisabledByPolicy";
    case StopReason::ConfigChanged:
      return "ConfigChanged";
  }
  return "DisabledByPolicy";
}

std::string_view AuditEvent::name() const {
  return std::visit(
      Overloaded{
          [](const Reconciled&) { return std::string_view("reconciled"); },
          [](const ServiceStarted&) { return std::string_view("service_started"); },
          [](const ServiceStopped&) { return std::string_view("service_stopped"); },
          [](const ServiceCrashed&) { return std::string_view("service_crashed"); },
          [](const CommandRefused&) { return std::string_view("command_refused"); },
          [](const CommandExecuted&) { return std::string_view("command_executed"); },
          [](const CommandSignatureRejected&) { return std::string_view("command_signature_rejected"); },
          [](const CommandSignatureAccepted&) { return std::string_view("command_signature_accepted"); },
          [](const ResponseActionExecuted&) { return std::string_view("response_action_executed"); },
      },
      kind_);
}

// The time comes from the caller, written with a Z suffix. The trailing line feed keeps each
// record on its own line of the file.
std::string audit_line(const AuditEvent& event, UtcTime now) {
  Json out = Json::object();
  out["timestamp"] = format_rfc3339(now, Rfc3339Suffix::Z);
  out["event"] = std::string(event.name());
  append_fields(out, event.kind());
  std::string line = json::dump_compact(out);
  line += '\n';
  return line;
}

// The handle slot shared by every copy: the open file (or none) behind one async mutex.
struct AuditLog::Slot {
  AsyncMutex mutex;
  // -1 means no file is open; write_record opens the file lazily when it sees this value.
  int fd = -1;  // touched only while `mutex` is held

  Slot() = default;
  Slot(const Slot&) = delete;
  Slot& operator=(const Slot&) = delete;
  // Runs when the last shared owner lets go, which can be a blocking job that still holds a copy
  // of the slot, not the AuditLog.
  ~Slot() { close(); }

  void close() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

namespace {

// The whole record, run on the blocking pool while the slot's mutex is held.
Status write_record(int& fd, const std::filesystem::path& path, const Clock& clock, const AuditEvent& event) {
  const std::filesystem::path parent = path.parent_path();
  if (!parent.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(parent, ec);
    if (ec) return fail(Error::from_error_code(ec).context("create " + parent.string()));
  }

  struct stat st {};
  // Rotation happens only when the size is strictly above the limit, so a file of exactly 10485760
  // bytes still takes the next line. A stat failure, such as a missing file, skips rotation
  // entirely.
  if (::stat(path.c_str(), &st) == 0 && static_cast<std::uint64_t>(st.st_size) > kAuditRotateBytes) {
    // The handle is closed before the rename, so the open below creates a new file at the path
    // instead of appending to the moved one.
    if (fd >= 0) ::close(fd);
    fd = -1;
    const std::filesystem::path old = old_generation(path);
    ::unlink(old.c_str());  // best effort: a failure shows in the rename below
    // If the rename fails, the old file stays at the path and is reopened below. The record is
    // still written, and the size check repeats on every later record.
    if (::rename(path.c_str(), old.c_str()) != 0) {
      const Error cause = Error::from_errno(errno);
      log::warn(kAuditLogTarget,
                "audit log rotation failed (" + cause.what() + "), continuing on the current file");
    }
  }

  if (fd < 0) {
    // O_APPEND puts every write at the current end of the file; the 0666 mode is reduced by the
    // process umask.
    const int opened = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
    if (opened < 0) return fail(Error::from_errno(errno).context("open " + path.string()));
    fd = opened;
  }

  const std::string line = audit_line(event, clock.now_utc());
  std::size_t written = 0;
  // write may accept fewer bytes than asked, so the loop resumes at the offset reached. EINTR
  // retries the same slice, and a zero return fails the call instead of looping forever.
  while (written < line.size()) {
    const ssize_t n = ::write(fd, line.data() + written, line.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(Error::from_errno(errno).context("write audit line"));
    }
    if (n == 0) return fail(Error("failed to write whole buffer").context("write audit line"));
    written += static_cast<std::size_t>(n);
  }
  // Unbuffered handle: every byte is already with the operating system, so there is
  // nothing left to flush.
  return ok();
}

}  // namespace

// Only composes the path; the directory and the file are created on the first record.
AuditLog::AuditLog(const std::filesystem::path& data_dir, BlockingPool& pool,
                   std::shared_ptr<const Clock> clock)
    : path_(data_dir / kAuditLogFile),
      pool_(&pool),
      clock_(std::move(clock)),
      slot_(std::make_shared<Slot>()) {}

asio::awaitable<Status> AuditLog::record(AuditEvent event) const {
  // The coroutine and its job each hold their own copy of the shared pointer, so the Slot stays
  // alive while a write is pending even if this AuditLog is destroyed.
  std::shared_ptr<Slot> slot = slot_;
  // The guard lives in the coroutine frame until co_return, so the lock covers the whole blocking
  // write.
  AsyncMutex::Guard guard = co_await slot->mutex.lock();
  auto work = [slot, path = path_, clock = clock_, event = std::move(event)]() -> Status {
    return write_record(slot->fd, path, *clock, event);
  };
  // Named locals only around co_await: GCC 12 may destroy its temporaries twice.
  Status written = co_await spawn_blocking(*pool_, std::move(work));
  co_return written;
}

asio::awaitable<AuditLog::Recorded> AuditLog::record_then(AuditEvent event,
                                                          std::move_only_function<Status()> then) const {
  std::shared_ptr<Slot> slot = slot_;
  AsyncMutex::Guard guard = co_await slot->mutex.lock();
  // Here the guard moves into the job and is released right after the write, before `then` runs. A
  // record that fails, even by throwing, still frees the log and still lets `then` run.
  auto work = [slot, path = path_, clock = clock_, event = std::move(event), guard = std::move(guard),
               then = std::move(then)]() mutable {
    Recorded out{ok(), ok()};
    try {
      out.record = write_record(slot->fd, path, *clock, event);
    } catch (...) {
      out.record = fail(detail::join_error(std::current_exception(), {}));
    }
    guard.release();
    try {
      out.then = then();
    } catch (...) {
      out.then = fail(detail::join_error(std::current_exception(), {}));
    }
    return out;
  };
  Result<Recorded> done = co_await spawn_blocking(*pool_, std::move(work));
  // If spawning fails, both statuses carry the same spawn error.
  if (!done) {
    // The job never ran: neither step happened.
    Recorded refused{fail(done.error()), fail(done.error())};
    co_return refused;
  }
  co_return std::move(*done);
}

asio::awaitable<Status> AuditLog::record_from(std::move_only_function<AuditEvent()> first) const {
  std::shared_ptr<Slot> slot = slot_;
  AsyncMutex::Guard guard = co_await slot->mutex.lock();
  // `first` runs while the lock is held, so the outcome it reports and the line written for it
  // cannot be separated by another record.
  auto work = [slot, path = path_, clock = clock_, first = std::move(first)]() mutable -> Status {
    const AuditEvent event = first();
    return write_record(slot->fd, path, *clock, event);
  };
  Status written = co_await spawn_blocking(*pool_, std::move(work));
  co_return written;
}

}  // namespace quorvi
