/*
 * Builds the heartbeat body that the agent posts on each pass, and sends it.
 * collect_heartbeat_payload gathers counts, timestamps, host figures and store records from
 * `data_dir` and `sources` into a HeartbeatPayload. payload_body_parts turns it into three
 * strings: the head members, the quarantine text shared with the payload, and the tail members.
 * payload_body, payload_to_json and send_heartbeat all build on those parts. The second
 * read_posture_records overload keeps the last good quarantine record in a caller-owned optional
 * from one pass to the next.
 */
#include "heartbeat/payload.h"

#include <chrono>

#include "common/http_client.h"
#include "common/response/quarantine.h"
#include "common/version.h"
#include "heartbeat/sender_status.h"

namespace quorvi::heartbeat {

namespace {

// Keys are written in wire order. Percentages and disk sizes go through json::json_f32 or
// json::json_f64, while the RAM figures go in as they are.
Json system_to_json(const SystemFigures& s) {
  Json out = Json::object();
  out["cpu_usage_percent"] = json::json_f32(s.cpu_usage_percent);
  out["ram_total_mb"] = s.ram_total_mb;
  out["ram_used_mb"] = s.ram_used_mb;
  out["ram_usage_percent"] = json::json_f32(s.ram_usage_percent);
  out["disk_total_gb"] = json::json_f64(s.disk_total_gb);
  out["disk_free_gb"] = json::json_f64(s.disk_free_gb);
  out["disk_usage_percent"] = json::json_f32(s.disk_usage_percent);
  return out;
}

}  // namespace

std::vector<std::shared_ptr<const std::string>> payload_body_parts(const HeartbeatPayload& p) {
  // The quarantine record can be large and is kept as text between passes: it goes out as it
  // is, between the members before it and those after it, without a copy into the body.
  Json head = Json::object();
  head["hostname"] = p.identity.hostname;
  head["mac_address"] = p.identity.mac_address;
  head["system_uuid"] = p.identity.system_uuid;
  head["ip_address"] = p.identity.ip_address;
  head["platform"] = p.identity.platform;
  head["agent_version"] = std::string(kAgentVersion);
  head["services"] = Json::object();
  head["uptime_seconds"] = p.uptime_seconds;
  head["rules"] = Json::object();
  head["rules"]["sigma_count"] = p.rules.sigma_count;
  head["rules"]["yara_count"] = p.rules.yara_count;
  head["threats_total"] = p.threats_total;
  head["logs_total"] = p.logs_total;
  // An unset timestamp leaves its key out of the body altogether, rather than writing an empty or
  // null value.
  if (p.last_events_sent) head["last_events_sent"] = *p.last_events_sent;
  if (p.last_rules_sync) head["last_rules_sync"] = *p.last_rules_sync;
  head["system"] = system_to_json(p.system);

  Json tail = Json::object();
  tail["patches"] = p.patches;
  tail["zero_trust"] = p.zero_trust;
  tail["capabilities_version"] = p.capabilities_version;
  tail["tls_verification_disabled"] = p.tls_verification_disabled;

  // Splicing needs the compact dump to end in '}'. For example, {"hostname":"a"} becomes
  // {"hostname":"a","quarantine": and the tail {"patches":{}} becomes ,"patches":{}}. Joined
  // around the quarantine text, they give {"hostname":"a","quarantine":<text>,"patches":{}}.
  // Neither object is ever empty, so no stray comma can appear.
  std::string before = json::dump_compact(head);
  before.pop_back();  // its closing brace
  before += R"(,"quarantine":)";
  std::string after = json::dump_compact(tail);
  after.front() = ',';  // in place of its opening brace
  return {std::make_shared<const std::string>(std::move(before)), p.quarantine.shared_text(),
          std::make_shared<const std::string>(std::move(after))};
}

// Sums the part sizes first, so the whole body is allocated only once.
std::string payload_body(const HeartbeatPayload& p) {
  const std::vector<std::shared_ptr<const std::string>> parts = payload_body_parts(p);
  std::string body;
  std::size_t size = 0;
  for (const auto& part : parts) size += part->size();
  body.reserve(size);
  for (const auto& part : parts) body += *part;
  return body;
}

// Round-trips through the strict parser. A parse failure yields a default Json rather than an
// error.
Json payload_to_json(const HeartbeatPayload& p) {
  Result<Json> body = json::parse_strict(payload_body(p));
  return body ? std::move(*body) : Json();
}

// Every counter starts at zero and every list starts empty. The quarantine record comes from a
// default QuarantineInfo.
PostureRecords empty_posture_records() {
  PostureRecords r;
  r.quarantine = response::quarantine_info_to_json(response::QuarantineInfo{});
  r.patches = Json::object();
  r.patches["total_endpoints"] = 0u;
  r.patches["patches_available"] = 0u;
  r.patches["patches_deployed"] = 0u;
  r.patches["compliance_rate"] = json::json_f64(0.0);
  r.patches["patches"] = Json::array();
  r.zero_trust = Json::object();
  r.zero_trust["overall_trust_score"] = 0u;
  r.zero_trust["users_monitored"] = 0u;
  r.zero_trust["endpoints_analyzed"] = 0u;
  r.zero_trust["anomalies_detected"] = 0u;
  r.zero_trust["entities"] = Json::array();
  return r;
}

// Uses a throwaway cache, so a failed quarantine load reports the empty record.
PostureRecords read_posture_records(const std::filesystem::path& data_dir) {
  std::optional<Json> last;
  return read_posture_records(data_dir, last);
}

PostureRecords read_posture_records(const std::filesystem::path& data_dir,
                                    std::optional<Json>& last_quarantine) {
  PostureRecords r = empty_posture_records();
  const response::QuarantineStore quarantine = response::QuarantineStore::open(data_dir);
  // On a load error, the record from the last good read is reported if there is one; otherwise the
  // empty record stays. The cache is left unchanged.
  if (quarantine.load_error()) {
    if (last_quarantine) r.quarantine = *last_quarantine;
    return r;
  }
  r.quarantine = response::quarantine_info_to_json(quarantine.snapshot());
  // Only a successful read replaces the cached record.
  last_quarantine = r.quarantine;
  return r;
}

HeartbeatPayload collect_heartbeat_payload(const HostIdentity& identity,
                                           const std::filesystem::path& data_dir, bool verify_tls,
                                           std::uint64_t capabilities_version,
                                           const PayloadSources& sources) {
  HeartbeatPayload p;
  p.capabilities_version = capabilities_version;
  p.tls_verification_disabled = !verify_tls;
  p.rules = collect_rule_counts(data_dir);
  // Kept figures take precedence. Without them, both files are counted in full on every pass.
  if (sources.kept != nullptr) {
    p.threats_total = sources.kept->lines(data_dir / "threats.jsonl");
    p.logs_total = sources.kept->lines(data_dir / "logs.jsonl");
  } else {
    p.threats_total = count_file_lines(data_dir / "threats.jsonl");
    p.logs_total = count_file_lines(data_dir / "logs.jsonl");
  }

  SenderStatus status = read_sender_status(data_dir);
  if (status.last_logs_send) p.last_events_sent = status.last_logs_send->timestamp;
  if (status.last_rules_sync) p.last_rules_sync = status.last_rules_sync->timestamp;

  // Without system_info, the system figures and uptime keep their zero defaults.
  if (sources.system_info != nullptr) {
    std::optional<std::int64_t> boot_time;
    p.system = collect_system_figures(*sources.system_info, sources.cpu_pause, &boot_time);
    // Falls back to the system clock when no clock is supplied.
    auto now = sources.clock != nullptr ? sources.clock->now_utc() : system_clock()->now_utc();
    p.uptime_seconds = uptime_seconds(*sources.system_info, now.seconds_since_epoch(), boot_time);
  }

  if (sources.kept != nullptr) {
    p.quarantine = sources.kept->quarantine(data_dir);
  } else {
    // With neither kept figures nor a posture reader, the quarantine record is the empty one.
    PostureRecords records = sources.posture ? sources.posture(data_dir) : empty_posture_records();
    p.quarantine = records.quarantine;
  }
  // Patch and zero-trust figures are read from `data_dir` whatever the sources are.
  p.patches = patches_figure(data_dir);
  p.zero_trust = zero_trust_figure(data_dir);

  p.identity = identity;
  return p;
}

}  // namespace quorvi::heartbeat

namespace quorvi::heartbeat {

Result<HeartbeatResponse> send_heartbeat(std::string_view server_url, bool verify_tls,
                                         const std::string& api_key, const HeartbeatPayload& payload) {
  HttpRequest request =
      server_json_post(server_url, "/heartbeat", api_key, {}, std::chrono::seconds(15), verify_tls);
  request.body_parts = payload_body_parts(payload);
  request.max_body_bytes = kMaxHeartbeatReplyBytes;
  Result<HttpResponse> response = perform_request(request);
  // What this pass built around the kept quarantine text (large patch or zero-trust records).
  const std::size_t built = request.body_parts.front()->size() + request.body_parts.back()->size();
  // Clearing the request drops its references to the head and tail strings, so they are freed
  // before release_freed_memory_after runs. The quarantine text is still held by `payload`.
  request = HttpRequest{};
  release_freed_memory_after(built);
  // A transport error is passed on only after that memory has been released.
  if (!response) return propagate(response);
  // Any status outside 200–299 is a failure, and the body is parsed only on success.
  if (response->status < 200 || response->status > 299) {
    return fail("Server returned " + status_text(response->status));
  }
  return parse_heartbeat_response(response->body);
}

}  // namespace quorvi::heartbeat
