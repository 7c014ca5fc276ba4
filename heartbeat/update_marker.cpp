/*
 * Writes, judges and acknowledges the update marker. write_update_marker records the running
 * version, the target version and the launch time just before an update installs. On a later
 * heartbeat pass, process_update_marker reads the file in a blocking job, parses it and asks
 * judge_update_marker what it means to the running version. A verdict that is not stale is sent as
 * an acknowledgement in a second blocking job. The marker is removed once it is unparseable,
 * stale, acknowledged or refused; a delivery failure keeps it for the next pass.
 */
#include "heartbeat/update_marker.h"

#include "common/files.h"
#include "common/host/emplacements.h"
#include "common/logging.h"
#include "common/rules/updater.h"
#include "common/version.h"
#include "heartbeat/ack.h"

namespace quorvi::heartbeat {
namespace {

constexpr std::string_view kTarget = "quorvi_heartbeat";
// 86'400 seconds is 24 hours: an attempt still on its start version after that long is dropped
// instead of reported failed.
constexpr std::int64_t kStaleAfterSeconds = 86'400;

}  // namespace

std::string update_marker_json(const MajEnCours& marker) {
  Json doc = Json::object();
  doc["command_id"] = marker.command_id;
  doc["version_depart"] = marker.version_depart;
  doc["version_cible"] = marker.version_cible;
  doc["lance_a"] = marker.lance_a;
  return json::dump_pretty(doc);
}

void write_update_marker(const std::filesystem::path& state_dir, std::string_view command_id,
                         std::string_view target_version, const Clock& clock) {
  // The start version is kAgentVersion, the version of the binary that writes the marker, so a
  // later run can tell whether the install changed it.
  const MajEnCours marker{std::string(command_id), std::string(kAgentVersion), std::string(target_version),
                          format_rfc3339(clock.now_utc(), Rfc3339Suffix::PlusZero)};
  (void)create_dir_all(state_dir);
  // The result of create_dir_all is ignored: a directory that could not be made shows up as this
  // write's error instead.
  if (Status written = files::replace_file(state_dir / rules::kUpdateMarkerFile, update_marker_json(marker));
      !written) {
    log::warn(kTarget, "Marqueur de mise a jour non pose : l'ordre risque de rester sans acquittement",
              {{"erreur", written.error().chain()}});
  }
}

// The target is tested first, so a marker whose start and target are both the running version
// counts as completed. Example: marker 1.2 -> 1.3 with 1.2 still running, launched 2 h ago: age
// 7200 < 86400, so "failed"; launched 25 h ago: age 90000, so stale. With 1.4 running, neither
// version matches and the report is "completed" with the installed version.
MarkerVerdict judge_update_marker(const MajEnCours& marker, std::string_view running_version, UtcTime now) {
  if (marker.version_cible == running_version) {
    return {false, "completed",
            "mise a jour effectuee : " + marker.version_depart + " -> " + marker.version_cible};
  }
  if (marker.version_depart == running_version) {
    Result<UtcTime> launched = parse_rfc3339(marker.lance_a);
    // A launch time that does not parse cannot be aged, so the marker is treated as stale.
    if (!launched) return {true, {}, {}};
    // Whole seconds, truncated toward zero (a launch time in the future gives a negative age).
    const std::int64_t age = (now - *launched).count() / UtcTime::kNanosPerSecond;
    if (age >= kStaleAfterSeconds) return {true, {}, {}};
    return {false, "failed",
            "le poste tourne toujours en " + marker.version_depart + " apres tentative d'installation de " +
                marker.version_cible};
  }
  return {
      false, "completed",
      "version installee " + std::string(running_version) + " (cible annoncee " + marker.version_cible + ")"};
}

MarkerText read_update_marker(const std::filesystem::path& state_dir) {
  return files::read_utf8_file(state_dir / rules::kUpdateMarkerFile);
}

asio::awaitable<void> process_update_marker(BlockingPool& pool, std::filesystem::path state_dir,
                                            SocEndpoint endpoint, std::string hostname,
                                            std::shared_ptr<const Clock> clock) {
  // Capturing state_dir by reference holds because the coroutine frame owns it until this co_await
  // ends; it is only moved afterwards.
  auto read = [&state_dir] { return read_update_marker(state_dir); };
  MarkerText text = co_await spawn_blocking(pool, std::move(read), "read update marker");
  co_await process_update_marker(pool, std::move(state_dir), std::move(endpoint), std::move(hostname),
                                 std::move(clock), std::move(text));
}

asio::awaitable<void> process_update_marker(BlockingPool& pool, std::filesystem::path state_dir,
                                            SocEndpoint endpoint, std::string hostname,
                                            std::shared_ptr<const Clock> clock, MarkerText text) {
  // A read error or a missing file ends the step with nothing changed.
  if (!text || !*text) co_return;
  Result<MajEnCours> marker = json::read_document<MajEnCours>(**text);
  if (!marker) {
    // An unparseable marker can never be judged, so it is removed instead of being read again on
    // every pass.
    rules::remove_update_marker(state_dir);
    co_return;
  }
  const MarkerVerdict verdict = judge_update_marker(*marker, kAgentVersion, clock->now_utc());
  if (verdict.stale) {
    log::warn(kTarget, "Marqueur de mise a jour perime : abandonne sans acquittement",
              {{"command_id", marker->command_id}});
    rules::remove_update_marker(state_dir);
    co_return;
  }
  AckPayload payload{marker->command_id, hostname, verdict.status, verdict.message};
  // References into the coroutine frame stay valid while the blocking job runs, since the frame is
  // suspended at the co_await below.
  auto send = [&endpoint, &payload] {
    return send_ack(endpoint.server_url, endpoint.api_key(), payload, endpoint.verify_tls);
  };
  Result<AckOutcome> outcome = co_await spawn_blocking(pool, std::move(send), "update marker ack");
  // An error from the job or from send_ack leaves the marker in place, so the next heartbeat
  // retries the same acknowledgement.
  if (!outcome) {
    log::warn(kTarget, "Acquittement de la mise a jour remis au prochain battement",
              {{"erreur", outcome.error().what()}});
    co_return;
  }
  // Sent and Rejected both remove the marker; only Failed keeps it for another attempt.
  switch (outcome->kind()) {
    case AckOutcome::Kind::Sent:
      log::info(
          kTarget, "Mise a jour acquittee au demarrage",
          {{"command_id", marker->command_id}, {"statut", verdict.status}, {"resultat", verdict.message}});
      rules::remove_update_marker(state_dir);
      break;
    case AckOutcome::Kind::Rejected:
      log::warn(kTarget, "Acquittement refuse par le SOC : marqueur abandonne",
                {{"command_id", marker->command_id}, {"code", std::to_string(outcome->status())}});
      rules::remove_update_marker(state_dir);
      break;
    case AckOutcome::Kind::Failed:
      log::warn(kTarget, "Acquittement de la mise a jour remis au prochain battement",
                {{"erreur", outcome->text()}});
      break;
  }
}

}  // namespace quorvi::heartbeat
