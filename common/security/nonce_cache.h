// Replay protection for signed commands: every accepted nonce is remembered until its
// command expires, and is on disk before the command runs, so a restart does not reopen the
// window for a replay. Each accepted nonce is appended to "command_nonces.journal" and
// flushed; the journal is folded into "command_nonces.json", written whole, at start-up and
// whenever it has grown as long as the file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "common/error.h"
#include "common/files.h"
#include "common/time.h"

namespace quorvi::security {

inline constexpr std::string_view kNonceCacheFileName = "command_nonces.json";
// The temporary file through which the cache file is replaced.
inline constexpr std::string_view kNonceCacheTempFileName = "command_nonces.tmp";
// The nonces accepted since "command_nonces.json" was last written whole, one JSON object a
// line: {"nonce":"<nonce>","expires_at":"<RFC 3339, Z>"}.
inline constexpr std::string_view kNonceJournalFileName = "command_nonces.journal";
// The journal is folded into the cache file once it holds this many lines and at least as
// many as the file held when it was last written: the whole write then costs about one
// entry per append.
inline constexpr std::size_t kNonceJournalFoldLines = 4096;

class NonceCache {
 public:
  using Map = std::unordered_map<std::string, UtcTime>;

  // The cache bound to "command_nonces.json" in `data_dir`. A file whose metadata cannot be
  // read (usually: none yet) gives an empty cache bound to that path. Errors: "read <path>"
  // and "parse <path>", each around the cause. Entries already expired are kept until the
  // next check purges them. `clock` defaults to the system clock.
  // The journal beside the file is folded in (a nonce found twice keeps its latest expiry;
  // a line cut short by a crash, whose command never ran, and an unreadable line are
  // skipped, the latter with a WARN), then the file is written whole and the journal
  // removed; when that write fails, the journal is kept and appended to. A journal that
  // cannot be read as a regular file fails: "read <journal>" around the cause.
  // `fold_lines`: the least number of journal lines that are folded into the file while the
  // process runs.
  static Result<NonceCache> load(const std::filesystem::path& data_dir,
                                 std::shared_ptr<const Clock> clock = nullptr,
                                 std::size_t fold_lines = kNonceJournalFoldLines);
  // As load, but a file that cannot be read or parsed is moved aside to
  // "command_nonces.json.corrupt-<UTC time, 20261213T112233Z>" and logged at ERROR; the
  // cache then starts from the journal alone, still bound to "command_nonces.json". A
  // journal that cannot be read is moved aside the same way and the file kept. Fails only
  // when a file cannot be moved aside: "move aside <path>" around the cause.
  static Result<NonceCache> load_or_recover(const std::filesystem::path& data_dir,
                                            std::shared_ptr<const Clock> clock = nullptr,
                                            std::size_t fold_lines = kNonceJournalFoldLines);
  // An empty cache that is never written anywhere.
  static NonceCache in_memory(std::shared_ptr<const Clock> clock = nullptr);

  // Purges entries whose expiry is not after now, then answers false when `nonce` is still
  // known (nothing written), else records it until `expires_at`, appends it to the journal
  // and flushes it to the disk when the cache has a file (one durable append; now and then
  // the whole file instead: see kNonceJournalFoldLines), and answers true. A failure to
  // persist is logged at WARN and does not change the answer; the next accepted nonce then
  // writes the whole cache again.
  bool check_and_record(std::string nonce, UtcTime expires_at);

  const std::optional<std::filesystem::path>& path() const { return path_; }
  const Map& seen() const { return seen_; }

 private:
  // What the journal held when it was read.
  struct Journal {
    Map entries;                  // each nonce with its latest expiry
    std::uint64_t whole_end = 0;  // the end of its last whole line
    std::size_t lines = 0;        // whole lines, unreadable ones included
    bool exists = false;
  };
  static Result<Journal> read_journal(const std::filesystem::path& file);
  static NonceCache assemble(std::filesystem::path path, Map seen, Journal journal,
                             std::shared_ptr<const Clock> clock, std::size_t fold_lines);

  NonceCache(std::optional<std::filesystem::path> path, Map seen, std::shared_ptr<const Clock> clock);
  std::filesystem::path journal_path() const;
  // Puts the nonce just recorded on disk: appended to the journal, or the whole cache written
  // when the journal is due to be folded or an earlier nonce could not be saved.
  Status save(const std::string& nonce, UtcTime expires_at);
  Status append(const std::string& nonce, UtcTime expires_at);
  Status open_journal();
  // Writes the whole map to the cache file, then starts the journal over.
  Status fold_journal();
  Status persist() const;
  // Removes the entries whose expiry is not after `now`.
  void purge(UtcTime now);

  std::optional<std::filesystem::path> path_;
  Map seen_;
  UtcTime earliest_ = UtcTime::max();  // no entry expires before it: until then, nothing to purge
  std::shared_ptr<const Clock> clock_;
  files::UniqueFd journal_;        // open for appending once the first nonce is appended
  std::uint64_t journal_end_ = 0;  // the end of the journal's last whole line
  std::size_t journal_lines_ = 0;
  std::size_t fold_lines_ = kNonceJournalFoldLines;
  std::size_t file_entries_ = 0;  // the nonces of the file when it was last read or written
  bool unsaved_ = false;          // a recorded nonce is not on disk: write everything next
};

// The file's byte form of a map: {"seen":{"<nonce>":{"expires_at":"<RFC 3339, Z>"},...}},
// compact, entries in map order, no final line feed. Linear in the number of entries.
std::string nonce_cache_json(const NonceCache::Map& seen);
// Reads the file's text (object or one-element array form; unknown keys skipped; a missing
// or repeated `seen` or `expires_at` refused; nothing but white space after the document).
// Linear in the size of the text; a nonce given twice keeps its last expiry.
Result<NonceCache::Map> parse_nonce_cache(std::string_view text);

}  // namespace quorvi::security
