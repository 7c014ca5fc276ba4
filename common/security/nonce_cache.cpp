#include "common/security/nonce_cache.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <functional>
#include <iterator>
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

// A nonce as a JSON string. Nonces are nearly always printable ASCII, which needs no escape
// and is copied as it is; anything else goes through the full escaping.
void append_key(std::string& out, std::string_view nonce) {
  const bool plain = std::all_of(nonce.begin(), nonce.end(),
                                 [](char c) { return c >= 0x20 && c < 0x7f && c != '"' && c != '\\'; });
  if (!plain) {
    text::append_json_quoted(out, nonce);
    return;
  }
  out += '"';
  out += nonce;
  out += '"';
}

std::shared_ptr<const Clock> or_system(std::shared_ptr<const Clock> clock) {
  if (clock) return clock;
  return system_clock();
}

}  // namespace

namespace {

// The file's text, handed to `flush` in pieces of about `piece` bytes (the last one ends the
// text). Written directly rather than through a JSON object, whose key lookups are linear;
// the keys of a map are distinct, so the text is the one a JSON object would give.
Status write_nonce_text(const NonceCache::Map& seen, std::size_t piece,
                        const std::function<Status(std::string&)>& flush) {
  constexpr std::size_t kEntryRoom = 96;  // a nonce of 40 bytes and its expiry
  std::string out;
  out.reserve(std::min(piece, seen.size() * kEntryRoom) + 2 * kEntryRoom);
  out += R"({"seen":{)";
  bool first = true;
  for (auto it = seen.begin(); it != seen.end(); ++it) {
    // The entries lie scattered in memory: ask for the next one's text while this one is
    // written.
    if (auto next = std::next(it); next != seen.end()) __builtin_prefetch(next->first.data());
    const auto& [nonce, expires_at] = *it;
    if (!first) out += ',';
    first = false;
    append_key(out, nonce);
    out += R"(:{"expires_at":")";
    append_rfc3339(out, expires_at);
    out += R"("})";
    if (out.size() >= piece) {
      if (Status s = flush(out); !s) return s;
      out.clear();
    }
  }
  out += "}}";
  return flush(out);
}

}  // namespace

std::string nonce_cache_json(const NonceCache::Map& seen) {
  std::string text;
  (void)write_nonce_text(seen, std::string::npos, [&text](std::string& whole) {
    text = std::move(whole);
    return ok();
  });
  return text;
}

Result<NonceCache::Map> parse_nonce_cache(std::string_view text) {
  Result<DiskState> state = json::read_document<DiskState>(text);
  if (!state) return propagate(state);
  return std::move(state->seen.entries);
}

NonceCache::NonceCache(std::optional<std::filesystem::path> path, Map seen,
                       std::shared_ptr<const Clock> clock)
    : path_(std::move(path)), seen_(std::move(seen)), clock_(or_system(std::move(clock))) {
  for (const auto& entry : seen_) earliest_ = std::min(earliest_, entry.second);
}

void NonceCache::purge(UtcTime now) {
  if (now < earliest_) return;  // nothing can have expired: spare a walk over every entry
  earliest_ = UtcTime::max();
  for (auto it = seen_.begin(); it != seen_.end();) {
    if (it->second <= now) {
      it = seen_.erase(it);
    } else {
      earliest_ = std::min(earliest_, it->second);
      ++it;
    }
  }
}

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
  purge(clock_->now_utc());
  std::vector<bool> fresh;
  fresh.reserve(claims.size());
  bool recorded = false;
  for (auto& [nonce, expires_at] : claims) {
    const bool added = seen_.try_emplace(std::move(nonce), expires_at).second;
    if (added) earliest_ = std::min(earliest_, expires_at);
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
  // Streamed in pieces: tens of thousands of nonces make several megabytes of text, which
  // need not stand whole in memory.
  constexpr std::size_t kPiece = 256 * 1024;
  return files::replace_file_with(
      path,
      [this](int fd) {
        return write_nonce_text(seen_, kPiece,
                                [fd](std::string& piece) { return files::write_all(fd, piece); });
      },
      options);
}

}  // namespace quorvi::security
