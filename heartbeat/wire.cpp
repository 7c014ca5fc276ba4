#include "heartbeat/wire.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace quorvi::heartbeat {

namespace {

// Creates or truncates `path` and writes `bytes`, mode 0666 before the umask.
Status write_in_place(const std::filesystem::path& path, std::string_view bytes) {
  auto failed = [&](int err) {
    return fail(Error("write " + path.string() + ": " + Error::from_errno(err).what()));
  };
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return failed(errno);
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return failed(err);
    }
    done += static_cast<std::size_t>(n);
  }
  if (::close(fd) != 0) return failed(errno);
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
