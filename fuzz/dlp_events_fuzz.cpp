// A line of the DLP events file, and the remote policy cache: the tolerant event reader and
// the stored form agree with each other, and the cache reader never fails on any bytes.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz/fuzz_check.h"
#include "tessarin-dlp/cache.h"
#include "tessarin-dlp/events.h"
#include "tessarin-dlp/network.h"

using quorvi::fuzz::require;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quorvi::dlp;
  const std::string_view line = quorvi::fuzz::as_text(data, size);

  const std::optional<DlpEvent> event = parse_event_line(line);
  if (event) {
    // What the reader accepts, the writer writes (its path is UTF-8, as the line was), and
    // the written line reads back as the same event.
    quorvi::Result<std::string> stored = event_json(*event);
    require(stored.has_value(), "a read event can be written");
    const std::optional<DlpEvent> again = parse_event_line(*stored);
    require(again.has_value() && *again == *event, "the stored form reads back as the same event");
    const std::optional<EventKey> stored_key = stored_event_key(*stored);
    require(stored_key.has_value(), "the stored form has its quick key");
    require(stored_key->timestamp == event->timestamp && stored_key->channel == event->channel &&
                stored_key->decision == event->decision,
            "the stored form's key is the event's");
    const std::optional<EventKey> quick = quick_event_key(*stored);
    require(quick.has_value() && quick->timestamp == event->timestamp && quick->channel == event->channel &&
                quick->decision == event->decision,
            "the stored form's key read from its beginning is the event's");
  }
  if (const std::optional<EventKey> key = stored_event_key(line)) {
    require(event.has_value(), "a line in the stored form is readable");
    quorvi::Result<std::string> stored = event_json(*event);
    require(stored.has_value() && *stored == line, "a line in the stored form is what the writer writes");
    require(key->timestamp == event->timestamp && key->channel == event->channel &&
                key->decision == event->decision,
            "the stored key is the event's");
  }
  if (const std::optional<EventKey> quick = quick_event_key(line); quick && event) {
    require(quick->timestamp == event->timestamp && quick->channel == event->channel &&
                quick->decision == event->decision,
            "the quick key of a readable line is the event's");
  }
  (void)parse_events_text(line);

  if (const std::optional<DlpPolicyCache> cache = DlpPolicyCache::parse(line)) {
    (void)merge_blocked_domains({}, cache->blocked_domains);
  }

  // The hosts file: a text without a block gets one and gives back its exact bytes when it
  // goes; a text with one keeps what is outside it.
  if (quorvi::Result<std::string> kept = strip_hosts_block(line)) {
    quorvi::Result<std::string> placed = place_hosts_block(line, {"127.0.0.1 a.example"});
    require(placed.has_value(), "a text whose block can be stripped can take a new one");
    quorvi::Result<std::string> back = strip_hosts_block(*placed);
    require(back.has_value() && *back == *kept, "the new block goes and leaves the kept text");
    if (*kept == line) require(*back == line, "a text without a block comes back byte for byte");
  }
  return 0;
}
