// Replay protection for signed commands: every accepted nonce is remembered until its
// command expires, and written to "command_nonces.json" so a restart does not reopen the
// window for a replay.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/error.h"
#include "common/time.h"

namespace quorvi::security {

inline constexpr std::string_view kNonceCacheFileName = "command_nonces.json";
// The temporary file through which the cache file is replaced.
inline constexpr std::string_view kNonceCacheTempFileName = "command_nonces.tmp";

class NonceCache {
 public:
  using Map = std::unordered_map<std::string, UtcTime>;

  // The cache bound to "command_nonces.json" in `data_dir`. A file whose metadata cannot be
  // read (usually: none yet) gives an empty cache bound to that path. Errors: "read <path>"
  // and "parse <path>", each around the cause. Entries already expired are kept until the
  // next check purges them. `clock` defaults to the system clock.
  static Result<NonceCache> load(const std::filesystem::path& data_dir,
                                 std::shared_ptr<const Clock> clock = nullptr);
  // As load, but a file that cannot be read or parsed is moved aside to
  // "command_nonces.json.corrupt-<UTC time, 20261213T112233Z>" and logged at ERROR; the
  // cache then starts empty, still bound to "command_nonces.json". Fails only when the file
  // cannot be moved aside: "move aside <path>" around the cause.
  static Result<NonceCache> load_or_recover(const std::filesystem::path& data_dir,
                                            std::shared_ptr<const Clock> clock = nullptr);
  // An empty cache that is never written anywhere.
  static NonceCache in_memory(std::shared_ptr<const Clock> clock = nullptr);

  // Purges entries whose expiry is not after now, then answers false when `nonce` is still
  // known (nothing written), else records it until `expires_at`, persists the map when the
  // cache has a file and answers true. A failure to persist is logged at WARN and does not
  // change the answer.
  bool check_and_record(std::string nonce, UtcTime expires_at);

  // One nonce and the expiry of its command.
  using Claim = std::pair<std::string, UtcTime>;
  // check_and_record for the commands of one reply together: purges once, then answers for
  // each claim in order whether its nonce is new (a nonce already known, or claimed earlier
  // in the same batch, is refused) and records the new ones. The map is persisted once,
  // before this returns and only when something was recorded, so that no command of the
  // batch runs before every nonce of it is on disk.
  std::vector<bool> check_and_record_all(std::vector<Claim> claims);

  const std::optional<std::filesystem::path>& path() const { return path_; }
  const Map& seen() const { return seen_; }

 private:
  NonceCache(std::optional<std::filesystem::path> path, Map seen, std::shared_ptr<const Clock> clock);
  Status persist() const;
  // Removes the entries whose expiry is not after `now`.
  void purge(UtcTime now);

  std::optional<std::filesystem::path> path_;
  Map seen_;
  UtcTime earliest_ = UtcTime::max();  // no entry expires before it: until then, nothing to purge
  std::shared_ptr<const Clock> clock_;
};

// The file's byte form of a map: {"seen":{"<nonce>":{"expires_at":"<RFC 3339, Z>"},...}},
// compact, entries in map order, no final line feed. Linear in the number of entries.
std::string nonce_cache_json(const NonceCache::Map& seen);
// Reads the file's text (object or one-element array form; unknown keys skipped; a missing
// or repeated `seen` or `expires_at` refused; nothing but white space after the document).
// Linear in the size of the text; a nonce given twice keeps its last expiry.
Result<NonceCache::Map> parse_nonce_cache(std::string_view text);

}  // namespace quorvi::security
