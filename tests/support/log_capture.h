// A logging sink that keeps every record in memory, and a guard that installs it for the
// length of a test and resets logging afterwards.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/logging.h"

namespace quorvi::test {

class CapturingSink final : public log::Sink {
 public:
  void write(const log::Record& record) override;

  std::vector<log::Record> records() const;
  void clear();

 private:
  mutable std::mutex mutex_;
  std::vector<log::Record> records_;
};

// The value of the field `name` of a record, if it has one.
std::optional<std::string> field(const log::Record& record, std::string_view name);

// Installs a CapturingSink with `filter` (everything by default) as the only sink; the
// destructor resets logging so no later test writes into it.
class LogCapture {
 public:
  explicit LogCapture(std::string_view filter = "trace");
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<log::Record> records() const { return sink_->records(); }
  void clear() { sink_->clear(); }
  // Records with exactly this message (any level and target).
  std::vector<log::Record> with_message(std::string_view message) const;
  // The first record with this message, if any.
  std::optional<log::Record> find(std::string_view message) const;
  bool contains(log::Level level, std::string_view message) const;
  std::size_t count(std::string_view message) const { return with_message(message).size(); }
  // The number of records whose message begins with `prefix`.
  std::size_t count_starting(std::string_view prefix) const;

 private:
  std::shared_ptr<CapturingSink> sink_;
};

}  // namespace quorvi::test
