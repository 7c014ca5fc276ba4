// The event expirer: every 60 s, pending events older than the decision time-out become
// expired, and decided events older than seven days are dropped; the events file is
// rewritten only when something changed.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "common/error.h"
#include "common/runtime.h"
#include "common/time.h"
#include "tessarin-dlp/events.h"
#include "tessarin-dlp/sink.h"

namespace quorvi::dlp {

// Decided events are kept this long, counted from their timestamp.
inline constexpr std::chrono::seconds kDecidedRetention{604'800};

// What one pass does to one event.
enum class ExpiryStep { kKeep, kExpire, kDrop };

// Applies the pass's rules to one event at `now`: a pending event (not network_upload)
// whose age is above `timeout` becomes expired with decided_at = now (kExpire); then a
// decided event (not network_upload) whose timestamp is before now less seven days is
// dropped (kDrop, also right after expiring it).
ExpiryStep expire_event(DlpEvent& event, UtcTime now, std::chrono::seconds timeout);
// The step alone, from what it depends on.
ExpiryStep expiry_step(const EventKey& key, UtcTime now, std::chrono::seconds timeout);

struct ExpiryPass {
  bool rewritten = false;
  std::size_t events_read = 0;  // events of the file that could be read
  std::size_t events_kept = 0;  // of those, the events in the file afterwards
};

// What a pass that changed nothing learnt of the events file, so that the next pass reads
// only what was appended since, as long as nothing read before can have changed by then: the
// file as the pass found it (identity, size, change time), how far it was read (to the end of
// its last whole line), its first bytes and the bytes before that point, and the oldest
// timestamps of the pending and of the decided events read (the events of network_upload,
// which never change, left out). The daemon's own appends move `file` on (append_event_line);
// a file changed in any other way (replaced, appended to, edited in place even at the same
// size) no longer matches `file` and is read again whole.
struct ExpiryMemory {
  bool known = false;
  std::optional<EventFileStamp> file;  // set while known
  std::uint64_t read_to = 0;
  std::string head;
  std::string tail;
  std::optional<UtcTime> oldest_pending;
  std::optional<UtcTime> oldest_decided;
};

// One pass over the events file, streaming it line by line (memory does not grow with the
// file). Nothing is written when no event expired or was dropped. Otherwise the file is
// replaced through "<name>.jsonl.tmp" (flushed to the disk, renamed): readable events in
// their stored form, lines that cannot be read kept as they were, blank lines left out.
// A missing file is an empty one and is not created.
Result<ExpiryPass> expire_and_compact(const std::filesystem::path& events_path, std::chrono::seconds timeout,
                                      UtcTime now);
// The same pass, starting where `memory` allows and leaving in it what the next pass needs.
Result<ExpiryPass> expire_and_compact(const std::filesystem::path& events_path, std::chrono::seconds timeout,
                                      UtcTime now, ExpiryMemory& memory);

// The decision time-out the expirer uses: the configured seconds, at least 10.
std::chrono::seconds expirer_timeout(std::uint64_t configured_seconds);

// Runs a pass at once and then every `period`, each under the events file lock; logs
// "DLP jsonl compacted: {} -> {} events" when the rewrite changed the number of events, and
// WARN "expirer: <error>" when a pass failed. Never returns.
asio::awaitable<void> event_expirer_task(std::filesystem::path events_path, std::chrono::seconds timeout,
                                         std::shared_ptr<EventFileLock> lock,
                                         std::shared_ptr<const Clock> clock, BlockingPool& pool,
                                         std::chrono::steady_clock::duration period);

}  // namespace quorvi::dlp
