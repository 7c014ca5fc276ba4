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

// The `seen` object, read member by member straight into the hash map: a reader that keeps
// the document's order looks every key up among those before it, which is quadratic in the
// tens of thousands of nonces a busy agent holds.
struct SeenMap {
  NonceCache::Map entries;
};

struct DiskState {
  SeenMap seen;
};

constexpr auto json_record(json::Tag<NonceEntry>) {
  return json::record<NonceEntry>("NonceEntry", json::required("expires_at", &NonceEntry::expires_at));
}

// A nonce given twice keeps its last expiry.
Result<SeenMap> read_json(json::Tag<SeenMap>, const Json& value, const json::Path& at) {
  if (!value.is_object()) return fail(json::invalid_type(value, "a map", at));
  SeenMap out;
  out.entries.reserve(value.size());
  for (auto it = value.begin(); it != value.end(); ++it) {
    Result<NonceEntry> entry = json::Reader<NonceEntry>::read(it.value(), at.field(it.key()));
    if (!entry) return propagate(entry);
    out.entries.insert_or_assign(it.key(), entry->expires_at);
  }
  return out;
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
  // Written directly rather than through a JSON object, whose key lookups are linear. The
  // keys of a map are distinct, so the text is the one a JSON object would give.
  std::string out;
  out.reserve(16 + seen.size() * 96);
  out += R"({"seen":{)";
  bool first = true;
  for (const auto& [nonce, expires_at] : seen) {
    if (!first) out += ',';
    first = false;
    out += json::escape_string(nonce);
    out += R"(:{"expires_at":")";
    out += format_rfc3339(expires_at);
    out += R"("})";
  }
  out += "}}";
  return out;
}

Result<NonceCache::Map> parse_nonce_cache(std::string_view text) {
  Result<DiskState> state = json::read_document<DiskState>(text);
  if (!state) return propagate(state);
  return std::move(state->seen.entries);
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
  std::vector<Claim> one;
  one.emplace_back(std::move(nonce), expires_at);
  return check_and_record_all(std::move(one)).front();
}

std::vector<bool> NonceCache::check_and_record_all(std::vector<Claim> claims) {
  const UtcTime now = clock_->now_utc();
  std::erase_if(seen_, [&](const auto& entry) { return entry.second <= now; });
  std::vector<bool> fresh;
  fresh.reserve(claims.size());
  bool recorded = false;
  for (auto& [nonce, expires_at] : claims) {
    const bool added = seen_.try_emplace(std::move(nonce), expires_at).second;
    fresh.push_back(added);
    recorded = recorded || added;
  }
  if (recorded && path_) {
    Status s = persist();
    if (!s) {
      log::warn(kLogTarget, "failed to persist nonce cache", {{"error", s.error().chain()}});
    }
  }
  return fresh;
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
