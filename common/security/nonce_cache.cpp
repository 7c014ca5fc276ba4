#include "common/security/nonce_cache.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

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

// One line of the journal.
struct JournalEntry {
  std::string nonce;
  UtcTime expires_at{};
};

constexpr auto json_record(json::Tag<JournalEntry>) {
  return json::record<JournalEntry>("JournalEntry", json::required("nonce", &JournalEntry::nonce),
                                    json::required("expires_at", &JournalEntry::expires_at));
}

// Records `expires_at` for `nonce`, keeping the later expiry when it is already there: a
// nonce is accepted again only once its earlier expiry has passed, so its latest record is
// the one that lasts longest.
void record_latest(NonceCache::Map& seen, std::string nonce, UtcTime expires_at) {
  auto [it, added] = seen.try_emplace(std::move(nonce), expires_at);
  if (!added) it->second = std::max(it->second, expires_at);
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

// One line of the journal, its line feed included.
std::string journal_line(std::string_view nonce, UtcTime expires_at) {
  std::string line;
  line.reserve(nonce.size() + 64);
  line += R"({"nonce":)";
  append_key(line, nonce);
  line += R"(,"expires_at":")";
  append_rfc3339(line, expires_at);
  line += "\"}\n";
  return line;
}

Error os_error(std::string step, const std::filesystem::path& path) {
  return Error::from_errno(errno).context(std::move(step) + " " + path.string());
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

namespace {

// The cache file's entries; an empty map when its metadata cannot be read (no file yet).
Result<NonceCache::Map> read_cache_file(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return NonceCache::Map{};

  Result<std::string> text = files::read_file(path);
  if (text && !text::is_valid_utf8(*text)) {
    text = fail("stream did not contain valid UTF-8");
  }
  if (!text) return fail(std::move(text.error()).context("read " + path.string()));

  Result<NonceCache::Map> seen = parse_nonce_cache(*text);
  if (!seen) return fail(std::move(seen.error()).context("parse " + path.string()));
  return seen;
}

// Moves `file` aside as "<file>.corrupt-<stamp>" and says so at ERROR: `message`, with `why`.
Status move_aside(const std::filesystem::path& file, const Clock& clock, std::string_view message,
                  const Error& why) {
  std::filesystem::path moved = file;
  moved += ".corrupt-" + basic_utc_stamp(clock.now_utc());
  if (::rename(file.c_str(), moved.c_str()) != 0) return fail(os_error("move aside", file));
  log::error(kLogTarget, message,
             {{"file", file.string()}, {"moved_to", moved.string()}, {"error", why.chain()}});
  return ok();
}

}  // namespace

Result<NonceCache::Journal> NonceCache::read_journal(const std::filesystem::path& file) {
  Journal journal;
  const std::filesystem::path dir_path = file.parent_path().empty() ? "." : file.parent_path();
  const files::UniqueFd dir(::open(dir_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) {
    if (errno == ENOENT || errno == ENOTDIR) return journal;  // no folder, no journal
    return fail(os_error("read", file));
  }
  const std::string name = file.filename().string();
  struct stat st {};
  if (::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT) return journal;
  Result<files::OpenedFile> opened = files::open_regular_at(dir.get(), name);
  if (!opened) return fail(std::move(opened.error()).context("read " + file.string()));
  Result<std::string> text = files::read_all(opened->fd.get());
  if (!text) return fail(std::move(text.error()).context("read " + file.string()));

  journal.exists = true;
  std::size_t skipped = 0;
  // What follows the last line feed is a line cut short by a crash: its command never ran,
  // and the next append cuts it off.
  std::string_view rest = *text;
  for (std::size_t end = rest.find('\n'); end != std::string_view::npos; end = rest.find('\n')) {
    const std::string_view line = rest.substr(0, end);
    rest.remove_prefix(end + 1);
    journal.whole_end += end + 1;
    ++journal.lines;
    // A line that does not read is the remains of a write that failed (its nonce was logged
    // as not persisted, and written whole with the next one).
    Result<JournalEntry> entry =
        text::is_valid_utf8(line) ? json::read_document<JournalEntry>(line) : fail("not UTF-8");
    if (!entry) {
      ++skipped;
      continue;
    }
    record_latest(journal.entries, std::move(entry->nonce), entry->expires_at);
  }
  if (skipped != 0) {
    log::warn(kLogTarget, "unreadable lines of the nonce journal skipped",
              {{"file", file.string()}, {"lines", std::to_string(skipped)}});
  }
  return journal;
}

NonceCache NonceCache::assemble(std::filesystem::path path, Map seen, Journal journal,
                                std::shared_ptr<const Clock> clock, std::size_t fold_lines) {
  const std::size_t file_entries = seen.size();
  for (auto& [nonce, expires_at] : journal.entries) record_latest(seen, nonce, expires_at);
  NonceCache cache(std::move(path), std::move(seen), std::move(clock));
  cache.journal_end_ = journal.whole_end;
  cache.journal_lines_ = journal.lines;
  cache.fold_lines_ = fold_lines;
  cache.file_entries_ = file_entries;
  if (journal.exists) {
    if (Status folded = cache.fold_journal(); !folded) {
      log::warn(kLogTarget, "failed to fold nonce journal into the cache file",
                {{"error", folded.error().chain()}});
    }
  }
  return cache;
}

Result<NonceCache> NonceCache::load(const std::filesystem::path& data_dir, std::shared_ptr<const Clock> clock,
                                    std::size_t fold_lines) {
  std::filesystem::path path = data_dir / kNonceCacheFileName;
  Result<Map> seen = read_cache_file(path);
  if (!seen) return propagate(seen);
  Result<Journal> journal = read_journal(data_dir / kNonceJournalFileName);
  if (!journal) return propagate(journal);
  return assemble(std::move(path), std::move(*seen), std::move(*journal), std::move(clock), fold_lines);
}

Result<NonceCache> NonceCache::load_or_recover(const std::filesystem::path& data_dir,
                                               std::shared_ptr<const Clock> clock, std::size_t fold_lines) {
  clock = or_system(std::move(clock));
  // Each file that is useless as it is is kept for a look, and the cache goes on from the
  // other, so that it still outlives restarts from now on.
  std::filesystem::path path = data_dir / kNonceCacheFileName;
  Result<Map> seen = read_cache_file(path);
  if (!seen) {
    if (Status moved =
            move_aside(path, *clock, "nonce cache file unusable, moved aside; starting empty", seen.error());
        !moved)
      return propagate(moved);
    seen = Map{};
  }
  const std::filesystem::path journal_file = data_dir / kNonceJournalFileName;
  Result<Journal> journal = read_journal(journal_file);
  if (!journal) {
    if (Status moved =
            move_aside(journal_file, *clock, "nonce journal unusable, moved aside", journal.error());
        !moved)
      return propagate(moved);
    journal = Journal{};
  }
  return assemble(std::move(path), std::move(*seen), std::move(*journal), std::move(clock), fold_lines);
}

NonceCache NonceCache::in_memory(std::shared_ptr<const Clock> clock) {
  return NonceCache(std::nullopt, {}, std::move(clock));
}

bool NonceCache::check_and_record(std::string nonce, UtcTime expires_at) {
  purge(clock_->now_utc());
  const auto [it, added] = seen_.try_emplace(std::move(nonce), expires_at);
  if (!added) return false;
  earliest_ = std::min(earliest_, expires_at);
  if (path_) {
    if (Status s = save(it->first, expires_at); !s) {
      log::warn(kLogTarget, "failed to persist nonce cache", {{"error", s.error().chain()}});
    }
  }
  return true;
}

std::filesystem::path NonceCache::journal_path() const {
  return path_->parent_path() / kNonceJournalFileName;
}

Status NonceCache::save(const std::string& nonce, UtcTime expires_at) {
  const bool fold_due = journal_lines_ >= std::max(fold_lines_, file_entries_);
  // A journal to append to is opened first: one found shorter than what was written to it
  // has lost lines, which only a whole write puts back on disk.
  if (!journal_ && !unsaved_ && !fold_due) {
    if (Status opened = open_journal(); !opened) {
      unsaved_ = true;
      return opened;
    }
  }
  if (!unsaved_ && !fold_due) return append(nonce, expires_at);
  Status folded = fold_journal();
  if (folded) return ok();
  // The whole write failed: this nonce at least goes to the journal. What is still on no
  // disk stays marked as such (only a whole write clears it), so the next nonce tries again.
  if (Status appended = append(nonce, expires_at); !appended) return appended;
  if (unsaved_) return folded;  // an earlier nonce is still on no disk
  log::warn(kLogTarget, "failed to fold nonce journal into the cache file",
            {{"error", folded.error().chain()}});
  return ok();
}

Status NonceCache::open_journal() {
  const std::filesystem::path file = journal_path();
  const std::filesystem::path dir_path = file.parent_path();
  if (!dir_path.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(dir_path, ec);
    if (ec) return fail(Error::from_error_code(ec).context("create " + dir_path.string()));
  }
  const files::UniqueFd dir(
      ::open(dir_path.empty() ? "." : dir_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return fail(os_error("open", dir_path));
  const std::string name = file.filename().string();
  constexpr int kFlags = O_RDWR | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
  files::UniqueFd fd(::openat(dir.get(), name.c_str(), kFlags));
  const bool created = !fd && errno == ENOENT;
  if (created) fd.reset(::openat(dir.get(), name.c_str(), kFlags | O_CREAT | O_EXCL, 0666));
  if (!fd) {
    if (errno == ELOOP) return fail(Error("a symbolic link, not followed").context("open " + file.string()));
    return fail(os_error("open", file));
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return fail(os_error("inspect", file));
  if (!S_ISREG(st.st_mode)) {
    return fail(Error("not a regular file (" + files::file_kind(st) + ")").context("open " + file.string()));
  }
  const auto size = static_cast<std::uint64_t>(st.st_size);
  if (size < journal_end_) {
    // Shorter than what was written: lines are gone, so everything is written whole at the
    // next nonce. The lines still there stay, the only copy on disk of their nonces until
    // that write is done; a line cut short at the end is closed, so that the next one
    // starts a line of its own (the cut one is skipped as unreadable when read).
    unsaved_ = true;
    char last = '\n';
    if (size > 0 && ::pread(fd.get(), &last, 1, static_cast<off_t>(size - 1)) != 1) {
      return fail(os_error("read", file));
    }
    if (last != '\n') {
      if (Status closed = files::write_all(fd.get(), "\n"); !closed) {
        return fail(std::move(closed.error()).context("write " + file.string()));
      }
      journal_end_ = size + 1;
    } else {
      journal_end_ = size;
    }
  } else if (size > journal_end_) {
    // Past the last whole line: the remains of a write cut short, which the next line must
    // not follow.
    if (::ftruncate(fd.get(), static_cast<off_t>(journal_end_)) != 0) return fail(os_error("truncate", file));
  }
  // A new journal's name must last as long as the lines flushed into it.
  if (created && ::fsync(dir.get()) != 0) return fail(os_error("sync directory", dir_path));
  journal_ = std::move(fd);
  return ok();
}

Status NonceCache::append(const std::string& nonce, UtcTime expires_at) {
  if (!journal_) {
    if (Status opened = open_journal(); !opened) {
      unsaved_ = true;
      return opened;
    }
  }
  const std::string line = journal_line(nonce, expires_at);
  Status written = files::write_all(journal_.get(), line);
  if (!written) {
    written = fail(std::move(written.error()).context("write " + journal_path().string()));
  } else if (::fdatasync(journal_.get()) != 0) {
    written = fail(os_error("sync", journal_path()));
  }
  if (!written) {
    unsaved_ = true;
    // Back to the last whole line; failing that, the next opening cuts the journal there.
    if (::ftruncate(journal_.get(), static_cast<off_t>(journal_end_)) != 0) journal_.reset();
    return written;
  }
  journal_end_ += line.size();
  ++journal_lines_;
  return ok();
}

Status NonceCache::fold_journal() {
  if (Status whole = persist(); !whole) return whole;
  // Every nonce is in the cache file now: the journal starts over. Should it outlast a
  // crash, its lines are folded in again, which changes nothing, and the next opening cuts it
  // back to nothing.
  journal_.reset();
  const std::filesystem::path file = journal_path();
  if (::unlink(file.c_str()) != 0 && errno != ENOENT) {
    log::warn(kLogTarget, "failed to remove nonce journal", {{"error", os_error("remove", file).chain()}});
  }
  journal_end_ = 0;
  journal_lines_ = 0;
  file_entries_ = seen_.size();
  unsaved_ = false;
  return ok();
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
