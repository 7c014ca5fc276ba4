/*
 * Takes events off the channel one at a time, logs each one, and appends it to the events file in
 * a blocking-pool job. The shared file lock is held for the whole append, so the expirer's pass
 * cannot run between an append's start and end.
 */
#include "tessarin-dlp/sink.h"

#include <string>
#include <utility>

#include "common/logging.h"
#include "common/text.h"

namespace quorvi::dlp {
namespace {

constexpr std::string_view kLogTarget = "tessarin_dlp";

}  // namespace

asio::awaitable<void> event_sink_task(Channel<DlpEvent>::Receiver events, std::filesystem::path events_path,
                                      std::shared_ptr<EventFileLock> lock, BlockingPool& pool) {
  for (;;) {
    std::optional<DlpEvent> event = co_await events.receive();
    // An empty receive means the channel is closed and drained, and that ends the task.
    if (!event) co_return;
    log::info(kLogTarget, "DLP event: " + text::utf8_lossy(event->file_path.native()),
              {{"channel", std::string(display_name(event->channel))},
               {"severity", std::string(display_name(event->severity))},
               {"matches", std::to_string(event->findings.size())}});
    AsyncMutex::Guard guard = co_await lock->lock();
    // The job owns its own path, the moved event and a lock pointer, so `known` stays alive while
    // the pool runs it.
    auto append = [path = events_path, e = std::move(*event), lock] {
      return append_event_line(path, e, &lock->known);
    };
    Status appended = co_await spawn_blocking(pool, std::move(append));
    // The lock is freed once the append is done. A failure is only logged after that.
    guard.release();
    if (!appended) log::error(kLogTarget, "persist event: " + appended.error().chain());
  }
}

}  // namespace quorvi::dlp
