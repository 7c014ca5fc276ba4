#include "heartbeat/wire.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "common/files.h"

namespace quorvi::heartbeat {

namespace {

// Creates or truncates `path` and writes `bytes`, mode 0666 before the umask.
Status write_in_place(const std::filesystem::path& path, std::string_view bytes) {
  auto failed = [&](const Error& cause) {
    return fail(Error("write " + path.string() + ": " + cause.what()));
  };
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return failed(Error::from_errno(errno));
  if (Status written = files::write_all(fd, bytes); !written) {
    ::close(fd);
    return failed(written.error());
  }
  if (::close(fd) != 0) return failed(Error::from_errno(errno));
  return ok();
}

}  // namespace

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

Status save_allowlist(const std::filesystem::path& data_dir,
                      const std::vector<AllowlistEntry>& entries) {
  return write_in_place(data_dir / kAllowlistFileName, allowlist_json(entries));
}

}  // namespace quorvi::heartbeat
