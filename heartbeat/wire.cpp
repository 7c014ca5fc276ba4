#include "heartbeat/wire.h"

#include <utility>

#include "common/files.h"

namespace quorvi::heartbeat {

Result<HeartbeatResponse> parse_heartbeat_response(std::string_view body) {
  return json::read_document<HeartbeatResponse>(body);
}

std::string allowlist_json(const std::vector<AllowlistEntry>& entries) {
  Json rows = Json::array();
  for (const AllowlistEntry& e : entries) {
    Json row = Json::object();
    row["rule_name"] = e.rule_name;
    if (e.process) row["process"] = *e.process;
    if (e.category) row["category"] = *e.category;
    if (e.source) row["source"] = *e.source;
    rows.push_back(std::move(row));
  }
  return json::dump_pretty(rows);
}

Status save_allowlist(const std::filesystem::path& data_dir, const std::vector<AllowlistEntry>& entries) {
  const std::filesystem::path path = data_dir / kAllowlistFileName;
  const std::string text = allowlist_json(entries);
  // The list changes rarely: a file that already holds it is left alone, which spares two
  // flushes to the disk and a rename on nearly every pass.
  if (files::file_holds(path, text)) return ok();
  if (Status written = files::replace_file(path, text); !written) {
    return fail(Error("write " + path.string() + ": " + written.error().chain()));
  }
  return ok();
}

}  // namespace quorvi::heartbeat
