// The `rmm_remote_desktop` capability's service: remote sessions on the local screen-sharing
// service (display) or SSH port (console), each run by a detached task that switches the
// local service on, relays it through the session tunnel and puts it back as it was.
#pragma once

#include <array>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/capabilities/service.h"
#include "common/platform/process_runner.h"
#include "common/rmm_tunnel.h"
#include "common/time.h"

namespace quorvi {

inline constexpr std::string_view kScreenSharingJob = "system/com.apple.screensharing";
inline constexpr std::string_view kRemoteDesktopNotSupported =
    "rmm_remote_desktop is not supported on this platform";
inline constexpr std::string_view kDisplayLabel = "affichage";
inline constexpr std::string_view kConsoleLabel = "console SSH";
// In the state directory while screen sharing is on because a session of ours switched it on.
inline constexpr std::string_view kScreenSharingRecordFile = "screensharing.etat";

// A local service that a session exposes. Blocking; run on the blocking pool.
class SessionService {
 public:
  virtual ~SessionService() = default;
  virtual Status open() = 0;
  virtual Status close() = 0;
};

// What a session found before it switched its service on.
enum class PriorState { Active, Inactive, Unknown };

// How launchctl is reached.
struct LaunchctlRunner {
  std::shared_ptr<ProcessRunner> processes;
  std::filesystem::path launchctl;  // absolute
};

// Switches screen sharing on ("enable", then "kickstart -k") or off ("disable", then
// "kill SIGTERM"); only the first step's failure counts: "command failed: <reason>".
Status set_screen_sharing(const LaunchctlRunner& launchctl, bool enable);

// The sessions of this process that need screen sharing on because we switched it on: it is
// switched off only when the last of them ends, so that one session ending never cuts
// another that still runs. While it is on for them, the record file says so on disk: written
// before screen sharing is switched on, removed once it is off again, so that a run that
// ended without closing its sessions (killed, crashed, powered off) is made good at the next
// start-up (switch_off_leftover_screen_sharing).
//
// While a record is kept that no session holds, a running screen sharing is ours, not the
// host's: the next session counts itself as its user and switches it off at its end.
struct ScreenSharingUsers {
  explicit ScreenSharingUsers(std::filesystem::path record_file,
                              std::shared_ptr<const Clock> time = system_clock())
      : record(std::move(record_file)), clock(std::move(time)) {}
  const std::filesystem::path record;
  const std::shared_ptr<const Clock> clock;
  std::mutex mutex;  // held across the launchctl calls that change the count
  int count = 0;
  bool stopping = false;  // the agent is stopping: screen sharing is not switched on any more
  // After a failed try of retry_kept_screen_sharing_switch_off: the pause before the next (a
  // minute, doubled at each further failure up to an hour) and when it ends. Zero and unset
  // while no try has failed since the record was last taken over or removed.
  std::chrono::minutes retry_pause{0};
  std::optional<std::chrono::steady_clock::time_point> next_retry;
};

// The pauses between tries of a switch-off that keeps failing.
inline constexpr std::chrono::minutes kFirstRetryPause{1};
inline constexpr std::chrono::minutes kLongestRetryPause{60};

// As the agent stops: switches screen sharing off, as at the end of the last session, when
// sessions of ours hold it on, and refuses every later open. Their own close then finds
// nothing left to do.
void close_screen_sharing_for_shutdown(const LaunchctlRunner& launchctl, ScreenSharingUsers& users);

// At start-up, before any session: a record left by an earlier run means screen sharing may
// still be on for sessions that were never closed. Logs a WARN naming the record, switches
// screen sharing off and removes the record; a failed switch keeps the record, tried again
// on every heartbeat pass (retry_kept_screen_sharing_switch_off).
void switch_off_leftover_screen_sharing(const LaunchctlRunner& launchctl,
                                        const std::filesystem::path& record);

// A record that no running session holds (a switch-off that failed, an enable that may have
// worked although launchctl did not answer in time): screen sharing may still be on. Tries
// the switch-off again and removes the record once it works. Passes when a session is opening,
// running or closing, or another try still runs, once the agent is stopping, and until the
// pause after a failed try has passed (users.clock's steady time).
void retry_kept_screen_sharing_switch_off(const LaunchctlRunner& launchctl, ScreenSharingUsers& users);

// The screen-sharing service through launchd.
class ScreenSharingService final : public SessionService {
 public:
  ScreenSharingService(LaunchctlRunner launchctl, std::shared_ptr<ScreenSharingUsers> users)
      : launchctl_(std::move(launchctl)), users_(std::move(users)) {}
  Status open() override;
  Status close() override;

 private:
  LaunchctlRunner launchctl_;
  std::shared_ptr<ScreenSharingUsers> users_;
  std::mutex mutex_;
  std::optional<PriorState> prior_;
};

// SSH: not supported on this platform; open always fails.
class SshService final : public SessionService {
 public:
  Status open() override;
  Status close() override;

 private:
  std::mutex mutex_;
  std::optional<PriorState> prior_;
};

// Calls close and logs the outcome; the error goes no further.
void close_session_service(SessionService& service);

// The body of a detached session task: open, tunnel, close, one end log.
asio::awaitable<void> run_remote_session(TunnelConfig config, std::shared_ptr<SessionService> service,
                                         std::string label, BlockingPool& pool, TunnelTimings timings);

// The actions answered on the blocking pool: all fail.
Result<std::string> remote_desktop_blocking_action(std::string_view action);

// Where sessions run and how they reach the host.
struct RemoteDesktopSetup {
  asio::any_io_executor io;  // each session gets a strand of its own on it
  BlockingPool* pool = nullptr;
  LaunchctlRunner launchctl;
  TunnelTimings timings;
  std::filesystem::path state_dir;                      // where the screen-sharing record is kept
  std::shared_ptr<const Clock> clock = system_clock();  // paces the switch-off retries
};

class RemoteDesktopService final : public CapabilityService {
 public:
  static constexpr std::array<std::string_view, 4> kActions = {
      "rmm_remote_desktop_enable", "rmm_remote_desktop_disable", "rmm_remote_desktop_status",
      "rmm_shell_enable"};

  explicit RemoteDesktopService(RemoteDesktopSetup setup)
      : setup_(std::move(setup)),
        users_(std::make_shared<ScreenSharingUsers>(setup_.state_dir / kScreenSharingRecordFile,
                                                    setup_.clock)) {}

  Capability capability() const override { return Capability::RmmRemoteDesktop; }
  asio::awaitable<Result<std::string>> handle_action(ServiceContext ctx, std::string_view action,
                                                     const CommandParams& params) const override;
  std::span<const std::string_view> actions() const override { return kActions; }

  // Starts retry_kept_screen_sharing_switch_off on the blocking pool without waiting for it
  // (launchctl may hang up to its time limit); called on every heartbeat pass.
  void retry_kept_switch_off() const;

  // As the agent stops: closes what the running sessions switched on (blocking; run it on the
  // blocking pool). No session opens afterwards.
  void close_sessions_for_shutdown() const;

 private:
  // Starts the session task and answers at once.
  std::string open_remote_session(const ServiceContext& ctx, std::uint16_t port, std::string_view endpoint,
                                  std::shared_ptr<SessionService> service, std::string_view label) const;

  RemoteDesktopSetup setup_;
  std::shared_ptr<ScreenSharingUsers> users_;
};

}  // namespace quorvi
