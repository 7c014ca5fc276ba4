#include "common/security/nonce_cache.h"

#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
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
  return json::record<NonceEntry>("NonceEntry", json::required("expires_at", &NonceEntry::expires_at));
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

Result<NonceCache> NonceCache::load_or_recover(const std::filesystem::path& data_dir,
                                               std::shared_ptr<const Clock> clock) {
  clock = or_system(std::move(clock));
  Result<NonceCache> loaded = load(data_dir, clock);
  if (loaded) return loaded;

  // The file is useless as it is; keep it for a look and start again from nothing, so the
  // cache still outlives restarts from now on.
  std::filesystem::path path = data_dir / kNonceCacheFileName;
  std::filesystem::path moved = path;
  moved += ".corrupt-" + basic_utc_stamp(clock->now_utc());
  if (::rename(path.c_str(), moved.c_str()) != 0) {
    return fail(Error::from_errno(errno).context("move aside " + path.string()));
  }
  log::error(kLogTarget, "nonce cache file unusable, moved aside; starting empty",
             {{"file", path.string()}, {"moved_to", moved.string()}, {"error", loaded.error().chain()}});
  return NonceCache(std::move(path), {}, std::move(clock));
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
  files::ReplaceOptions options;
  options.temp_name = kNonceCacheTempFileName;
  return files::replace_file(path, nonce_cache_json(seen_), options);
}

}  // namespace quorvi::security
