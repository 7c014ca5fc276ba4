#include "tessarin-dlp/expirer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "common/files.h"
#include "common/logging.h"
#include "tessarin-dlp/cache.h"

namespace quorvi::dlp {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kLogTarget = "tessarin_dlp";
constexpr std::size_t kChunkBytes = 1 << 20;
constexpr std::chrono::seconds kMinTimeout{10};
// Above this the age in nanoseconds could not be compared (about 285 years: never).
constexpr std::uint64_t kMaxTimeoutSeconds = 9'000'000'000;

// expiry_step, inlined into the walks, which call it for every line.
[[gnu::always_inline]] inline ExpiryStep step_of(const EventKey& key, UtcTime now,
                                                 std::chrono::seconds timeout) {
  if (key.channel == DlpChannel::kNetworkUpload) return ExpiryStep::kKeep;
  const bool old = key.timestamp < now - kDecidedRetention;
  if (key.decision != DlpDecision::kPending) return old ? ExpiryStep::kDrop : ExpiryStep::kKeep;
  const std::chrono::nanoseconds age = now - key.timestamp;
  if (age < std::chrono::nanoseconds::zero() || age <= timeout) return ExpiryStep::kKeep;
  // Expired now, and dropped at once when it is old enough.
  return old ? ExpiryStep::kDrop : ExpiryStep::kExpire;
}

// The lines of a file, read in chunks: memory holds one chunk and the longest line.
class LineReader {
 public:
  // Reads from the descriptor's offset, which is `start` bytes into the file.
  explicit LineReader(files::UniqueFd fd, std::uint64_t start = 0)
      : fd_(std::move(fd)), start_(start), ended_(start) {}

  int fd() const { return fd_.get(); }

  // Where the last line read that ended in a line feed ends (after that line feed), as an
  // offset in the file; where reading began until then.
  std::uint64_t whole_lines_end() const { return ended_; }

  // The next line without its line feed (and without a carriage return right before it);
  // nullopt at the end of the file. A line found within the buffer is the quick case, inlined
  // into the walks; reading more is left to `refill`.
  [[gnu::always_inline]] Result<std::optional<std::string_view>> next() {
    for (;;) {
      const void* found = std::memchr(buffer_.data() + pos_, '\n', size_ - pos_);
      if (found != nullptr) [[likely]] {
        const auto newline = static_cast<std::size_t>(static_cast<const char*>(found) - buffer_.data());
        std::string_view line(buffer_.data() + pos_, newline - pos_);
        pos_ = newline + 1;
        ended_ = start_ + pos_;
        if (line.ends_with('\r')) line.remove_suffix(1);
        return std::optional<std::string_view>(line);
      }
      if (eof_) {
        if (pos_ >= size_) return std::optional<std::string_view>();
        std::string_view line(buffer_.data() + pos_, size_ - pos_);
        pos_ = size_;
        return std::optional<std::string_view>(line);
      }
      if (Status filled = refill(); !filled) return propagate(filled);
    }
  }

 private:
  // Keeps the start of the line being read, then fills the rest of the buffer, which grows
  // only for a line longer than a chunk.
  [[gnu::noinline]] Status refill() {
    std::memmove(buffer_.data(), buffer_.data() + pos_, size_ - pos_);
    size_ -= pos_;
    start_ += pos_;
    pos_ = 0;
    if (buffer_.size() - size_ < kChunkBytes) buffer_.resize(size_ + kChunkBytes);
    ssize_t n = 0;
    do {
      n = ::read(fd_.get(), buffer_.data() + size_, buffer_.size() - size_);
    } while (n < 0 && errno == EINTR);
    if (n < 0) return fail(Error::from_errno(errno));
    size_ += static_cast<std::size_t>(n);
    eof_ = n == 0;
    return ok();
  }

  files::UniqueFd fd_;
  std::string buffer_;
  std::size_t size_ = 0;  // bytes of buffer_ that hold file content
  std::size_t pos_ = 0;
  std::uint64_t start_ = 0;  // offset in the file of buffer_[0]
  std::uint64_t ended_ = 0;
  bool eof_ = false;
};

// is_blank_line, with its quick case (a line that begins with a visible ASCII character, as
// every event line does) inlined.
[[gnu::always_inline]] inline bool blank(std::string_view line) {
  return (line.empty() || line[0] <= ' ' || line[0] >= '\x7f') && is_blank_line(line);
}

// The events file opened for reading; an empty descriptor when it does not exist.
Result<files::UniqueFd> open_events(const fs::path& path) {
  files::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd && errno != ENOENT) return fail(Error::from_errno(errno).context("read " + path.string()));
  return fd;
}

// One line of the events file as the pass sees it: the line, and the event's key when the
// line is readable. Lines in the stored form are keyed without building the event.
struct PassLine {
  std::string_view raw;
  std::optional<EventKey> key;
  bool stored_form = false;
};

PassLine classify(std::string_view raw) {
  PassLine line{raw, stored_event_key(raw), false};
  line.stored_form = line.key.has_value();
  if (!line.key) {
    if (std::optional<DlpEvent> event = parse_event_line(raw)) {
      line.key = EventKey{event->timestamp, event->channel, event->decision};
    }
  }
  return line;
}

// Walks the file's lines that are not blank: `on_line(line)`; stops early when it returns
// false.
template <class OnLine>
Status for_each_raw_line(const fs::path& path, OnLine on_line) {
  Result<files::UniqueFd> fd = open_events(path);
  if (!fd) return propagate(fd);
  if (!*fd) return ok();
  LineReader reader(std::move(*fd));
  for (;;) {
    Result<std::optional<std::string_view>> line = reader.next();
    if (!line) return fail(std::move(line.error()).context("read " + path.string()));
    if (!*line) return ok();
    if (blank(**line)) continue;
    if (!on_line(**line)) return ok();
  }
}

template <class OnLine>
Status for_each_line(const fs::path& path, OnLine on_line) {
  return for_each_raw_line(path, [&](std::string_view raw) { return on_line(classify(raw)); });
}

// The earliest instant at which a line of this key can change, kept as the oldest timestamps:
// expiry_step keeps a later timestamp whenever it keeps an earlier one (of the same decision).
void remember(ExpiryMemory& memory, const EventKey& key) {
  if (key.channel == DlpChannel::kNetworkUpload) return;
  std::optional<UtcTime>& oldest =
      key.decision == DlpDecision::kPending ? memory.oldest_pending : memory.oldest_decided;
  if (!oldest || key.timestamp < *oldest) oldest = key.timestamp;
}

// Whether an event read by an earlier pass may change at `now`.
bool remembered_may_change(const ExpiryMemory& memory, UtcTime now, std::chrono::seconds timeout) {
  auto changes = [&](const std::optional<UtcTime>& oldest, DlpDecision decision) {
    return oldest &&
           step_of(EventKey{*oldest, DlpChannel::kRemovableUsb, decision}, now, timeout) != ExpiryStep::kKeep;
  };
  return changes(memory.oldest_pending, DlpDecision::kPending) ||
         changes(memory.oldest_decided, DlpDecision::kAllowed);
}

// How much of the file's beginning, and of what comes before the point it was read to, a
// pass keeps to recognise the file: a few lines, with their ids and timestamps.
constexpr std::size_t kEdgeBytes = 1024;

// The `length` bytes of the file before `end`, or nothing when they cannot be read.
std::optional<std::string> bytes_before(int fd, std::uint64_t end, std::size_t length) {
  std::string bytes(length, '\0');
  std::size_t got = 0;
  while (got < length) {
    const ssize_t n = ::pread(fd, bytes.data() + got, length - got, static_cast<off_t>(end - length + got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    got += static_cast<std::size_t>(n);
  }
  return bytes;
}

// The first walk of a pass: whether any line may change at `now`. It reads the file from
// where `memory` says the lines before cannot change yet (from the start when it knows
// nothing of this file), and leaves in it what the next pass needs; it stops at the first
// line that may change, and `memory` then knows nothing.
Result<bool> may_change(const fs::path& path, std::chrono::seconds timeout, UtcTime now,
                        ExpiryMemory& memory) {
  Result<files::UniqueFd> fd = open_events(path);
  if (!fd) return propagate(fd);
  if (!*fd) {
    memory = ExpiryMemory();
    return false;
  }
  struct stat meta {};
  if (::fstat(fd->get(), &meta) != 0) return fail(Error::from_errno(errno).context("read " + path.string()));
  const auto size = static_cast<std::uint64_t>(std::max<off_t>(meta.st_size, 0));
  const EventFileStamp found = EventFileStamp::of(meta);
  const bool same_file = memory.known && memory.file == found && memory.read_to <= size &&
                         bytes_before(fd->get(), memory.head.size(), memory.head.size()) == memory.head &&
                         bytes_before(fd->get(), memory.read_to, memory.tail.size()) == memory.tail;
  if (!same_file || remembered_may_change(memory, now, timeout)) memory = ExpiryMemory();
  const std::uint64_t start = memory.read_to;
  if (start > 0 && ::lseek(fd->get(), static_cast<off_t>(start), SEEK_SET) < 0) {
    return fail(Error::from_errno(errno).context("read " + path.string()));
  }
  LineReader reader(std::move(*fd), start);
  for (;;) {
    Result<std::optional<std::string_view>> line = reader.next();
    if (!line) return fail(std::move(line.error()).context("read " + path.string()));
    if (!*line) break;
    if (blank(**line)) continue;
    // A line is keyed from its beginning first; one that would change is read in full, since a
    // line that only begins like an old event is kept as it is and changes nothing.
    std::optional<EventKey> key = quick_event_key(**line);
    if (!key || step_of(*key, now, timeout) != ExpiryStep::kKeep) key = classify(**line).key;
    if (!key) continue;
    if (step_of(*key, now, timeout) != ExpiryStep::kKeep) {
      memory = ExpiryMemory();
      return true;
    }
    remember(memory, *key);
  }
  // A last line without a line feed may still be being written: it is read again next time.
  memory.known = true;
  // As the file was before this read: a change made while it ran is seen next time.
  memory.file = found;
  memory.read_to = reader.whole_lines_end();
  const std::size_t edge = static_cast<std::size_t>(std::min<std::uint64_t>(memory.read_to, kEdgeBytes));
  std::optional<std::string> head = bytes_before(reader.fd(), edge, edge);
  std::optional<std::string> tail = bytes_before(reader.fd(), memory.read_to, edge);
  if (!head || !tail) {
    memory = ExpiryMemory();
  } else {
    memory.head = std::move(*head);
    memory.tail = std::move(*tail);
  }
  return false;
}

}  // namespace

ExpiryStep expiry_step(const EventKey& key, UtcTime now, std::chrono::seconds timeout) {
  return step_of(key, now, timeout);
}

ExpiryStep expire_event(DlpEvent& event, UtcTime now, std::chrono::seconds timeout) {
  const ExpiryStep step = expiry_step(EventKey{event.timestamp, event.channel, event.decision}, now, timeout);
  if (step != ExpiryStep::kKeep && event.decision == DlpDecision::kPending) {
    event.decision = DlpDecision::kExpired;
    event.decided_at = now;
  }
  return step;
}

Result<ExpiryPass> expire_and_compact(const fs::path& events_path, std::chrono::seconds timeout,
                                      UtcTime now) {
  ExpiryMemory memory;
  return expire_and_compact(events_path, timeout, now, memory);
}

Result<ExpiryPass> expire_and_compact(const fs::path& events_path, std::chrono::seconds timeout, UtcTime now,
                                      ExpiryMemory& memory) {
  ExpiryPass pass;
  ExpiryMemory learnt = std::move(memory);
  memory = ExpiryMemory();
  // First walk: may anything change? It stops at the first line that may. Lines are keyed
  // from their beginning alone; the second walk reads them in full.
  Result<bool> changes = may_change(events_path, timeout, now, learnt);
  // A path that cannot be read (a folder, a file without read access) reads as no events:
  // nothing changes and nothing is reported.
  if (!changes) return pass;
  if (!*changes) {
    memory = std::move(learnt);
    return pass;
  }

  // Second walk, writing the new file as it goes: lines in the stored form that stay as they
  // are, and lines that cannot be read, are copied; the others are written anew.
  auto write = [&](int fd) -> Status {
    std::string out;
    Status failed = ok();
    auto flush = [&] {
      if (failed) failed = files::write_all(fd, out);
      out.clear();
    };
    auto copy = [&](std::string_view raw) {
      out.append(raw);
      out += '\n';
    };
    Status walked = for_each_line(events_path, [&](const PassLine& line) {
      if (!line.key) {
        copy(line.raw);
      } else {
        ++pass.events_read;
        const ExpiryStep step = step_of(*line.key, now, timeout);
        if (step != ExpiryStep::kDrop) {
          ++pass.events_kept;
          if (step == ExpiryStep::kKeep && line.stored_form) {
            copy(line.raw);
          } else {
            std::optional<DlpEvent> event = parse_event_line(line.raw);
            Result<std::string> text = fail("unreadable");
            if (event) {
              expire_event(*event, now, timeout);
              text = event_json(*event);
            }
            copy(text ? std::string_view(*text) : line.raw);
          }
        }
      }
      if (out.size() >= kChunkBytes) flush();
      return static_cast<bool>(failed);
    });
    flush();
    if (!walked) return walked;
    return failed;
  };
  files::ReplaceOptions options;
  options.temp_name = events_temp_path(events_path).filename().string();
  if (Status replaced = files::replace_file_with(events_path, write, options); !replaced)
    return propagate(replaced);
  pass.rewritten = true;
  return pass;
}

std::chrono::seconds expirer_timeout(std::uint64_t configured_seconds) {
  const auto capped = std::min<std::uint64_t>(configured_seconds, kMaxTimeoutSeconds);
  return std::max(kMinTimeout, std::chrono::seconds(static_cast<std::int64_t>(capped)));
}

asio::awaitable<void> event_expirer_task(fs::path events_path, std::chrono::seconds timeout,
                                         std::shared_ptr<EventFileLock> lock,
                                         std::shared_ptr<const Clock> clock, BlockingPool& pool,
                                         std::chrono::steady_clock::duration period) {
  TickInterval interval(co_await asio::this_coro::executor, period);
  // What each pass learnt for the next one (shared with the pool's thread for the pass). The
  // file as the daemon last left it is kept with the lock, where the sink's appends move it on.
  const auto memory = std::make_shared<ExpiryMemory>();
  for (;;) {
    co_await interval.tick();
    AsyncMutex::Guard guard = co_await lock->lock();
    const UtcTime now = clock->now_utc();
    auto run = [events_path, timeout, now, memory, lock] {
      memory->file = lock->known;
      Result<ExpiryPass> pass = expire_and_compact(events_path, timeout, now, *memory);
      lock->known = memory->file;
      return pass;
    };
    Result<ExpiryPass> pass = co_await spawn_blocking(pool, std::move(run));
    guard.release();
    if (!pass) {
      log::warn(kLogTarget, "expirer: " + pass.error().chain());
    } else if (pass->rewritten && pass->events_kept != pass->events_read) {
      log::info(kLogTarget, "DLP jsonl compacted: " + std::to_string(pass->events_read) + " -> " +
                                std::to_string(pass->events_kept) + " events");
    }
  }
}

}  // namespace quorvi::dlp
