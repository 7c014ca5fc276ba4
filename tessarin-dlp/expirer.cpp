#include "tessarin-dlp/expirer.h"

#include <fcntl.h>
#include <unistd.h>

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

// The lines of a file, read in chunks: memory holds one chunk and the longest line.
class LineReader {
 public:
  explicit LineReader(files::UniqueFd fd) : fd_(std::move(fd)) {}

  // The next line without its line feed (and without a carriage return right before it);
  // nullopt at the end of the file.
  Result<std::optional<std::string_view>> next() {
    for (;;) {
      const void* found = std::memchr(buffer_.data() + pos_, '\n', size_ - pos_);
      if (found != nullptr) {
        const auto newline = static_cast<std::size_t>(static_cast<const char*>(found) - buffer_.data());
        std::string_view line(buffer_.data() + pos_, newline - pos_);
        pos_ = newline + 1;
        if (line.ends_with('\r')) line.remove_suffix(1);
        return std::optional<std::string_view>(line);
      }
      if (eof_) {
        if (pos_ >= size_) return std::optional<std::string_view>();
        std::string_view line(buffer_.data() + pos_, size_ - pos_);
        pos_ = size_;
        return std::optional<std::string_view>(line);
      }
      // Keep the start of the line being read, then fill the rest of the buffer, which
      // grows only for a line longer than a chunk.
      std::memmove(buffer_.data(), buffer_.data() + pos_, size_ - pos_);
      size_ -= pos_;
      pos_ = 0;
      if (buffer_.size() - size_ < kChunkBytes) buffer_.resize(size_ + kChunkBytes);
      ssize_t n = 0;
      do {
        n = ::read(fd_.get(), buffer_.data() + size_, buffer_.size() - size_);
      } while (n < 0 && errno == EINTR);
      if (n < 0) return fail(Error::from_errno(errno));
      size_ += static_cast<std::size_t>(n);
      eof_ = n == 0;
    }
  }

 private:
  files::UniqueFd fd_;
  std::string buffer_;
  std::size_t size_ = 0;  // bytes of buffer_ that hold file content
  std::size_t pos_ = 0;
  bool eof_ = false;
};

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
    if (is_blank_line(**line)) continue;
    if (!on_line(**line)) return ok();
  }
}

template <class OnLine>
Status for_each_line(const fs::path& path, OnLine on_line) {
  return for_each_raw_line(path, [&](std::string_view raw) { return on_line(classify(raw)); });
}

}  // namespace

ExpiryStep expiry_step(const EventKey& key, UtcTime now, std::chrono::seconds timeout) {
  if (key.channel == DlpChannel::kNetworkUpload) return ExpiryStep::kKeep;
  const bool old = key.timestamp < now - kDecidedRetention;
  if (key.decision != DlpDecision::kPending) return old ? ExpiryStep::kDrop : ExpiryStep::kKeep;
  const std::chrono::nanoseconds age = now - key.timestamp;
  if (age < std::chrono::nanoseconds::zero() || age <= timeout) return ExpiryStep::kKeep;
  // Expired now, and dropped at once when it is old enough.
  return old ? ExpiryStep::kDrop : ExpiryStep::kExpire;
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
  ExpiryPass pass;
  // First walk: does anything change? It stops at the first line that does. Lines are
  // keyed from their beginning first; one that would change is read in full, since a line
  // that only begins like an old event is kept as it is and changes nothing.
  bool changes = false;
  Status scanned = for_each_raw_line(events_path, [&](std::string_view raw) {
    std::optional<EventKey> key = quick_event_key(raw);
    if (key && expiry_step(*key, now, timeout) == ExpiryStep::kKeep) return true;
    key = classify(raw).key;
    if (key && expiry_step(*key, now, timeout) != ExpiryStep::kKeep) changes = true;
    return !changes;
  });
  // A path that cannot be read (a folder, a file without read access) reads as no events:
  // nothing changes and nothing is reported.
  if (!scanned || !changes) return pass;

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
        const ExpiryStep step = expiry_step(*line.key, now, timeout);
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
  for (;;) {
    co_await interval.tick();
    AsyncMutex::Guard guard = co_await lock->lock();
    const UtcTime now = clock->now_utc();
    auto run = [events_path, timeout, now] { return expire_and_compact(events_path, timeout, now); };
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
