// The heartbeat request: what the agent tells the server about the host and itself on every
// pass, and the POST that carries it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/host/identity.h"
#include "common/http_client.h"
#include "common/json.h"
#include "common/platform/system_info.h"
#include "common/time.h"
#include "heartbeat/figures.h"
#include "heartbeat/wire.h"

namespace quorvi::heartbeat {

struct HeartbeatPayload {
  HostIdentity identity;
  std::uint64_t uptime_seconds = 0;
  RuleCounts rules;
  std::uint64_t threats_total = 0;
  std::uint64_t logs_total = 0;
  std::optional<std::string> last_events_sent;
  std::optional<std::string> last_rules_sync;
  SystemFigures system;
  JsonText quarantine;  // the quarantine store's record, whole
  Json patches;         // the patch store's record, whole
  Json zero_trust;      // the zero-trust store's record, whole
  std::uint64_t capabilities_version = 0;
  bool tls_verification_disabled = false;
};

// The body: compact JSON, keys in wire order.
std::string payload_body(const HeartbeatPayload& payload);
// The same body in three parts, sent one after another: the members before `quarantine`, the
// quarantine record's text as the payload shares it (not copied), and the members after it.
std::vector<std::shared_ptr<const std::string>> payload_body_parts(const HeartbeatPayload& payload);
// The body as a JSON value.
Json payload_to_json(const HeartbeatPayload& payload);

// The three store records the heartbeat reports whole, read afresh for each pass.
struct PostureRecords {
  Json quarantine;
  Json patches;
  Json zero_trust;
};
// The records of stores that hold nothing yet.
PostureRecords empty_posture_records();
// The records of the stores in `data_dir`, each opened for this call and dropped: a store
// whose file is missing or unusable reports its empty record.
PostureRecords read_posture_records(const std::filesystem::path& data_dir);
// The same across passes: when "quarantine.json" cannot be read for a passing reason (an I/O
// error, too many open files; the error is logged), the pass reports `last_quarantine`, the
// record of the last pass that read it, and leaves the file alone. Each good read updates it.
PostureRecords read_posture_records(const std::filesystem::path& data_dir,
                                    std::optional<Json>& last_quarantine);

// What gathering reads from; the daemon passes the host's sources, tests their fakes.
struct PayloadSources {
  SystemInfo* system_info = nullptr;
  const Clock* clock = nullptr;
  std::function<void()> cpu_pause;                                      // 200 ms in the daemon
  std::function<PostureRecords(const std::filesystem::path&)> posture;  // per data directory
  // The daemon's figures kept between passes: when set, the line counts and the quarantine
  // record come from it instead of `posture` and full counts.
  KeptFigures* kept = nullptr;
};

// Gathers the figures of one pass. Never fails.
HeartbeatPayload collect_heartbeat_payload(const HostIdentity& identity,
                                           const std::filesystem::path& data_dir, bool verify_tls,
                                           std::uint64_t capabilities_version, const PayloadSources& sources);

// The largest heartbeat reply read: room for many commands at their largest (a script
// command carries up to 256 KiB of script, a third more in base64) and a long allowlist.
inline constexpr std::uint64_t kMaxHeartbeatReplyBytes = std::uint64_t{8} << 20;

// POSTs the payload to "{server}/heartbeat" (15 s limit) and reads the reply, refusing one
// above kMaxHeartbeatReplyBytes. Blocking.
Result<HeartbeatResponse> send_heartbeat(std::string_view server_url, bool verify_tls,
                                         const std::string& api_key, const HeartbeatPayload& payload);

}  // namespace quorvi::heartbeat
