// Structured logging: level, target, message and name=value fields.
//
// Events go to the installed sinks when the installed filter lets them through. The daemon
// installs one sink, a daily rolling file "NAME.YYYY-MM-DD" (UTC date) in its log directory;
// tests install a capturing sink.
#pragma once

#include <filesystem>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/time.h"

namespace quorvi::log {

enum class Level { Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };
std::string_view level_name(Level level);  // "ERROR", "WARN", "INFO", "DEBUG", "TRACE"

struct Field {
  std::string name;
  std::string value;
};

struct Record {
  Level level;
  std::string target;
  std::string message;
  std::vector<Field> fields;
};

// The filter built from a directive text: comma-separated directives, each a level
// ("off", "error", "warn", "info", "debug", "trace", any letter case) or "target=level".
// A target directive applies to that target and to targets below it ("a" covers "a::b");
// the longest matching target wins, else the bare level, else nothing passes.
class LevelFilter {
 public:
  // Text that cannot be read as directives gives the filter of "info"; the empty text
  // gives a filter that lets nothing through.
  static LevelFilter parse(std::string_view directives);
  // Strict form: nullopt when the text is not a valid directive list.
  static std::optional<LevelFilter> try_parse(std::string_view directives);
  bool enabled(Level level, std::string_view target) const;

 private:
  struct Directive {
    std::string target;          // empty for the bare level
    std::optional<Level> level;  // nullopt is "off"
  };
  std::vector<Directive> directives_;
};

class Sink {
 public:
  virtual ~Sink() = default;
  virtual void write(const Record& record) = 0;
  virtual void flush() {}
};

// A sink that writes one line an event to "<prefix>.YYYY-MM-DD" in `dir`, opening a new file
// when the UTC date changes and appending to the file of the current day. Lines read
// "2026-12-11T08:00:00.123456Z  INFO target: message name=value ...", without colour.
// Fails when the directory cannot be written.
Result<std::shared_ptr<Sink>> daily_file_sink(const std::filesystem::path& dir, std::string prefix);
// The same, with the time of each event taken from `clock` (the file's date is the UTC date
// of the event's own timestamp).
Result<std::shared_ptr<Sink>> daily_file_sink(const std::filesystem::path& dir, std::string prefix,
                                              std::shared_ptr<const Clock> clock);
// Plain lines on standard error (for console output).
std::shared_ptr<Sink> stderr_sink();

// One event as one line, without a final line feed:
// "<UTC time, 6 fractional digits>Z <LEVEL right-aligned in 5> <target>: <message> name=value ...".
// A value that is empty or holds a blank, a quotation mark or a control character is written
// in double quotes with JSON escapes; line feeds in the message are written as \n.
std::string format_line(const Record& record, UtcTime time);

// Replaces the process-wide filter and sinks. Thread-safe.
void install(LevelFilter filter, std::vector<std::shared_ptr<Sink>> sinks);
// Removes every sink (events are dropped).
void reset();
void flush();

bool enabled(Level level, std::string_view target);
void write(Level level, std::string_view target, std::string_view message,
           std::initializer_list<Field> fields = {});

inline void error(std::string_view target, std::string_view message,
                  std::initializer_list<Field> fields = {}) {
  write(Level::Error, target, message, fields);
}
inline void warn(std::string_view target, std::string_view message,
                 std::initializer_list<Field> fields = {}) {
  write(Level::Warn, target, message, fields);
}
inline void info(std::string_view target, std::string_view message,
                 std::initializer_list<Field> fields = {}) {
  write(Level::Info, target, message, fields);
}
inline void debug(std::string_view target, std::string_view message,
                  std::initializer_list<Field> fields = {}) {
  write(Level::Debug, target, message, fields);
}

}  // namespace quorvi::log
