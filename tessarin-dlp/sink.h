// The event sink: every event the scans send is logged and appended to the events file.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>

#include "common/runtime.h"
#include "tessarin-dlp/channel.h"
#include "tessarin-dlp/events.h"

namespace quorvi::dlp {

// Held across each append of the sink and each whole pass of the expirer, so that no line
// is appended between the expirer's read and its rename (it would be lost with the old file).
// It also keeps, for the holder only, the events file as the daemon last left it: the expirer
// sets it after a pass, the sink's appends move it on, so that the expirer can tell the
// daemon's own appends from any other change.
class EventFileLock : public AsyncMutex {
 public:
  std::optional<EventFileStamp> known;
};

// Receives events until the channel is closed and empty: logs INFO "DLP event: <path>"
// (fields channel, severity, matches) and appends the event; a failed append is logged
// (ERROR "persist event: <error>") and the event dropped.
asio::awaitable<void> event_sink_task(Channel<DlpEvent>::Receiver events, std::filesystem::path events_path,
                                      std::shared_ptr<EventFileLock> lock, BlockingPool& pool);

}  // namespace quorvi::dlp
