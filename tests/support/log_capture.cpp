/*
 * Keeps log records in memory under a mutex; LogCapture installs its sink as the only one with the
 * parsed filter, and every query works on a copy from records(), so logging from other threads
 * never changes a result mid-scan.
 */
#include "tests/support/log_capture.h"

namespace quorvi::test {

void CapturingSink::write(const log::Record& record) {
  std::lock_guard lock(mutex_);
  records_.push_back(record);
}

// Returns a copy so callers scan it without holding the lock.
std::vector<log::Record> CapturingSink::records() const {
  std::lock_guard lock(mutex_);
  return records_;
}

void CapturingSink::clear() {
  std::lock_guard lock(mutex_);
  records_.clear();
}

std::optional<std::string> field(const log::Record& record, std::string_view name) {
  for (const auto& f : record.fields) {
    if (f.name == name) return f.value;
  }
  return std::nullopt;
}

LogCapture::LogCapture(std::string_view filter) : sink_(std::make_shared<CapturingSink>()) {
  log::install(log::LevelFilter::parse(filter), {sink_});
}

LogCapture::~LogCapture() { log::reset(); }

// Moving r is fine: it belongs to the snapshot, not the sink.
std::vector<log::Record> LogCapture::with_message(std::string_view message) const {
  std::vector<log::Record> out;
  for (auto& r : sink_->records()) {
    if (r.message == message) out.push_back(std::move(r));
  }
  return out;
}

std::optional<log::Record> LogCapture::find(std::string_view message) const {
  auto matches = with_message(message);
  if (matches.empty()) return std::nullopt;
  return std::move(matches.front());
}

std::size_t LogCapture::count_starting(std::string_view prefix) const {
  std::size_t n = 0;
  for (const auto& r : sink_->records()) {
    if (r.message.starts_with(prefix)) ++n;
  }
  return n;
}

// Matches the message first, then looks for the level among those records.
bool LogCapture::contains(log::Level level, std::string_view message) const {
  for (const auto& r : with_message(message)) {
    if (r.level == level) return true;
  }
  return false;
}

}  // namespace quorvi::test
