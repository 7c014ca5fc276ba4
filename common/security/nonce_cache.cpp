#include "common/security/nonce_cache.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <utility>

#include "common/files.h"
#include "common/json.h"
#include "common/logging.h"
#include "common/text.h"

namespace quorvi::security {

namespace {

constexpr std::string_view kLogTarget = "common::security::nonce_cache";

struct NonceEntry {
  UtcTime expires_at{};
};

struct DiskState {
  json::OrderedMap<NonceEntry> seen;
};

constexpr auto json_record(json::Tag<NonceEntry>) {
  return json::record<NonceEntry>("NonceEntry",
                                  json::required("expires_at", &NonceEntry::expires_at));
}

constexpr auto json_record(json::Tag<DiskState>) {
  return json::record<DiskState>("DiskState", json::required("seen", &DiskState::seen));
}

std::shared_ptr<const Clock> or_system(std::shared_ptr<const Clock> clock) {
  if (clock) return clock;
  return system_clock();
}

}  // namespace

std::string nonce_cache_json(const NonceCache::Map& seen) {
  Json entries = Json::object();
  for (const auto& [nonce, expires_at] : seen) {
    Json entry = Json::object();
    entry["expires_at"] = format_rfc3339(expires_at);
    entries[nonce] = std::move(entry);
  }
  Json root = Json::object();
  root["seen"] = std::move(entries);
  return json::dump_compact(root);
}

Result<NonceCache::Map> parse_nonce_cache(std::string_view text) {
  Result<DiskState> state = json::read_document<DiskState>(text);
  if (!state) return propagate(state);
  NonceCache::Map seen;
  for (auto& [nonce, entry] : state->seen) seen.insert_or_assign(nonce, entry.expires_at);
  return seen;
}

NonceCache::NonceCache(std::optional<std::filesystem::path> path, Map seen,
                       std::shared_ptr<const Clock> clock)
    : path_(std::move(path)), seen_(std::move(seen)), clock_(or_system(std::move(clock))) {}

Result<NonceCache> NonceCache::load(const std::filesystem::path& data_dir,
                                    std::shared_ptr<const Clock> clock) {
  std::filesystem::path path = data_dir / kNonceCacheFileName;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return NonceCache(std::move(path), {}, std::move(clock));

  Result<std::string> text = files::read_file(path);
  if (text && !text::is_valid_utf8(*text)) {
    text = fail("stream did not contain valid UTF-8");
  }
  if (!text) return fail(std::move(text.error()).context("read " + path.string()));

  Result<Map> seen = parse_nonce_cache(*text);
  if (!seen) return fail(std::move(seen.error()).context("parse " + path.string()));
  return NonceCache(std::move(path), std::move(*seen), std::move(clock));
}

NonceCache NonceCache::in_memory(std::shared_ptr<const Clock> clock) {
  return NonceCache(std::nullopt, {}, std::move(clock));
}

bool NonceCache::check_and_record(std::string nonce, UtcTime expires_at) {
  const UtcTime now = clock_->now_utc();
  std::erase_if(seen_, [&](const auto& entry) { return entry.second <= now; });
  if (seen_.contains(nonce)) return false;
  seen_.emplace(std::move(nonce), expires_at);
  if (path_) {
    Status s = persist();
    if (!s) {
      log::warn(kLogTarget, "failed to persist nonce cache", {{"error", s.error().chain()}});
    }
  }
  return true;
}

Status NonceCache::persist() const {
  const std::filesystem::path& path = *path_;
  if (path.has_parent_path()) {
    std::error_code ec;
    std::filesystem::create_directories(path.parent_path(), ec);
    if (ec) {
      return fail(Error::from_error_code(ec).context("create " + path.parent_path().string()));
    }
  }
  std::filesystem::path tmp = path;
  tmp.replace_extension("tmp");
  Status written = files::write_file_synced(tmp, nonce_cache_json(seen_));
  if (!written) return fail(std::move(written.error()).context("write " + tmp.string()));
  std::error_code ec;
  std::filesystem::rename(tmp, path, ec);
  if (ec) {
    return fail(Error::from_error_code(ec).context("rename " + tmp.string() + " -> " +
                                                   path.string()));
  }
  return ok();
}

}  // namespace quorvi::security
