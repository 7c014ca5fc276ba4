// The update marker "maj-en-cours.json": written by the self-update just before it installs,
// read back by the heartbeat pass of whichever version then runs, which acknowledges the
// update's outcome to the server and deletes the marker.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "common/awaitable.h"
#include "common/host/soc_endpoint.h"
#include "common/json.h"
#include "common/runtime.h"
#include "common/time.h"

namespace quorvi::heartbeat {

struct MajEnCours {
  std::string command_id;
  std::string version_depart;
  std::string version_cible;
  std::string lance_a;
  friend bool operator==(const MajEnCours&, const MajEnCours&) = default;
};

constexpr auto json_record(json::Tag<MajEnCours>) {
  return json::record<MajEnCours>("MajEnCours", json::required("command_id", &MajEnCours::command_id),
                                  json::required("version_depart", &MajEnCours::version_depart),
                                  json::required("version_cible", &MajEnCours::version_cible),
                                  json::required("lance_a", &MajEnCours::lance_a));
}

// The file's text: pretty JSON, the four members in order, no final newline.
std::string update_marker_json(const MajEnCours& marker);

// Leaves the marker of the update command `command_id` that installs `target_version`. A
// failure is logged; the update goes on without a marker.
void write_update_marker(const std::filesystem::path& state_dir, std::string_view command_id,
                         std::string_view target_version, const Clock& clock);

// What a marker means to the version now running.
struct MarkerVerdict {
  bool stale = false;  // dropped without acknowledgement
  std::string status;  // "completed" or "failed"
  std::string message;
};
MarkerVerdict judge_update_marker(const MajEnCours& marker, std::string_view running_version, UtcTime now);

// One step of the heartbeat pass: acknowledges the outcome a marker records (with the
// pass's key) and deletes it, or keeps it for the next pass when the acknowledgement could
// not be delivered.
asio::awaitable<void> process_update_marker(BlockingPool& pool, std::filesystem::path state_dir,
                                            SocEndpoint endpoint, std::string hostname,
                                            std::shared_ptr<const Clock> clock);

// The marker's text in `state_dir`, nullopt when there is none: the blocking read the step
// above starts with, for a caller that reads it in a job of its own.
using MarkerText = Result<std::optional<std::string>>;
MarkerText read_update_marker(const std::filesystem::path& state_dir);

// The same step over a marker text already read by read_update_marker.
asio::awaitable<void> process_update_marker(BlockingPool& pool, std::filesystem::path state_dir,
                                            SocEndpoint endpoint, std::string hostname,
                                            std::shared_ptr<const Clock> clock, MarkerText text);

}  // namespace quorvi::heartbeat
