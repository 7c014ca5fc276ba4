/*
 * Formats log events as single text lines and hands them to the installed sinks, filtered by
 * per-target level directives. LevelFilter::try_parse turns a comma-separated directive string
 * into target/level rules, and enabled applies the longest covering target rule, else the bare
 * one. write checks the process-wide installed state (one filter plus its sinks), builds one
 * Record and passes it to each sink, which renders it with format_line. install and reset swap
 * that state whole under a mutex, and callers keep a shared reference to it. DailyFileSink appends
 * to one file per UTC date and switches files when an event's date differs from the open file's.
 */
#include "common/logging.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <utility>

#include "common/files.h"
#include "common/text.h"

namespace quorvi::log {
namespace {

using std::chrono::system_clock;

// Strips only SP, HT, LF and CR from both ends; other bytes such as form feed stay.
std::string_view trim_ascii(std::string_view s) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

// Only `a` is lower-cased, so `b` must already be lower case: iequals("WARN", "warn") is true but
// iequals("warn", "WARN") is false.
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (x != b[i]) return false;
  }
  return true;
}

// A level word: nullopt outside, inner nullopt for "off".
std::optional<std::optional<Level>> parse_level_word(std::string_view word) {
  // The case of `word` is ignored, so "DEBUG" and "Debug" both give Level::Debug.
  if (iequals(word, "off")) return std::optional<Level>{};
  if (iequals(word, "error")) return Level::Error;
  if (iequals(word, "warn")) return Level::Warn;
  if (iequals(word, "info")) return Level::Info;
  if (iequals(word, "debug")) return Level::Debug;
  if (iequals(word, "trace")) return Level::Trace;
  return std::nullopt;
}

// "a" covers "a" and "a::b", not "ab".
bool target_covers(std::string_view directive, std::string_view target) {
  // A target shorter than the directive or not starting with it is rejected first; substr clamps
  // at the end, so "a" against target "a:" compares ":" with "::" and fails.
  if (target.size() < directive.size() || target.substr(0, directive.size()) != directive) return false;
  return target.size() == directive.size() || target.substr(directive.size(), 2) == "::";
}

// --- line format ---------------------------------------------------------------------------

void append_timestamp(std::string& out, UtcTime time) {
  const UtcCivilTime civil = utc_civil_time(time);
  char buf[48];
  // Nanoseconds are divided by 1000 and printed with six digits, so the stamp holds microseconds,
  // truncated: 123456789 ns prints ".123456".
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02d.%06lldZ", static_cast<int>(civil.date.year()),
                static_cast<unsigned>(civil.date.month()), static_cast<unsigned>(civil.date.day()),
                civil.hour, civil.minute, civil.second, static_cast<long long>(civil.nanos / 1'000));
  out += buf;
}

// Message text: kept as it is except that line breaks are escaped, so one event is one line.
void append_message(std::string& out, std::string_view message) {
  for (char c : message) {
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else {
      out.push_back(c);
    }
  }
}

// Empty values, spaces, quotes and control bytes (below 0x20 or DEL) force quoting, so each field
// stays one space-separated name=value token: "x1" stays bare, "a b" is quoted.
bool needs_quotes(std::string_view value) {
  if (value.empty()) return true;
  for (char c : value) {
    const auto u = static_cast<unsigned char>(c);
    if (c == ' ' || c == '"' || u < 0x20 || u == 0x7F) return true;
  }
  return false;
}

// Quoted as a JSON string, but with DEL escaped too and the bytes of the value kept as they are.
void append_quoted(std::string& out, std::string_view value) {
  text::append_json_quoted(out, value, {.escape_delete = true, .replace_invalid_utf8 = false});
}

UtcTime wall_now() { return UtcTime(system_clock::now()); }

// --- sinks ---------------------------------------------------------------------------------

class DailyFileSink final : public Sink {
 public:
  DailyFileSink(std::filesystem::path dir, std::string prefix, std::shared_ptr<const Clock> clock)
      : dir_(std::move(dir)), prefix_(std::move(prefix)), clock_(std::move(clock)) {}
  ~DailyFileSink() override {
    if (fd_ >= 0) ::close(fd_);
  }
  DailyFileSink(const DailyFileSink&) = delete;
  DailyFileSink& operator=(const DailyFileSink&) = delete;

  // Opens (creating or appending to) the file of `date`; replaces the current file on success.
  Status open_for(const std::string& date) {
    const auto path = dir_ / (prefix_ + "." + date);
    // O_APPEND puts every write at the current end of the file, and O_CLOEXEC keeps the descriptor
    // out of programs started by exec.
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) return fail(Error::from_errno(errno).context("cannot open log file " + path.string()));
    // The old descriptor is closed only after the new one opened, so a failed open leaves the
    // current file and date in use.
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
    date_ = date;
    return ok();
  }

  // Takes the lock itself because open_for expects its caller to hold mutex_.
  Status open_today() {
    std::lock_guard lock(mutex_);
    return open_for(utc_date_text(now()));
  }

  void write(const Record& record) override {
    // The line is formatted before locking, so only the date check and the write are serialised;
    // the file chosen follows the same timestamp the line carries.
    const UtcTime time = now();
    std::string line = format_line(record, time);
    line.push_back('\n');
    std::lock_guard lock(mutex_);
    const std::string date = utc_date_text(time);
    // When the new day's file cannot be opened the event still goes to the current file
    // rather than being lost; the next event tries again.
    if (date != date_) (void)open_for(date);
    if (fd_ >= 0) (void)files::write_all(fd_, line);
  }

 private:
  // A supplied clock decides both the timestamp in the line and which day's file receives it;
  // without one, wall time is used.
  UtcTime now() const { return clock_ ? clock_->now_utc() : wall_now(); }

  const std::filesystem::path dir_;
  const std::string prefix_;
  const std::shared_ptr<const Clock> clock_;
  std::mutex mutex_;
  int fd_ = -1;
  // UTC date text of the file fd_ refers to; write compares each event's date against it.
  std::string date_;
};

// Writes through this sink are serialised by its mutex, so two of its events never interleave;
// lines always carry wall time.
class StderrSink final : public Sink {
 public:
  void write(const Record& record) override {
    std::string line = format_line(record, wall_now());
    line.push_back('\n');
    std::lock_guard lock(mutex_);
    (void)files::write_all(STDERR_FILENO, line);
  }

 private:
  std::mutex mutex_;
};

// --- process-wide state ----------------------------------------------------------------------

struct Installed {
  LevelFilter filter;
  std::vector<std::shared_ptr<Sink>> sinks;
};

// Writers take a reference to the installed state and release the lock before calling sinks,
// so a sink replaced by install() or reset() stays alive until the writes using it end.
struct Global {
  std::mutex mutex;
  // Null before install and after reset; enabled and write then treat logging as off.
  std::shared_ptr<const Installed> installed;
};

Global& global() {
  static Global g;
  return g;
}

// The shared pointer is copied under the lock, so the caller keeps that state alive after the lock
// is released.
std::shared_ptr<const Installed> current() {
  Global& g = global();
  std::lock_guard lock(g.mutex);
  return g.installed;
}

}  // namespace

std::string_view level_name(Level level) {
  switch (level) {
    case Level::Error:
      return "ERROR";
    case Level::Warn:
      return "WARN";
    case Level::Info:
      return "INFO";
    case Level::Debug:
      return "DEBUG";
    case Level::Trace:
      return "TRACE";
  }
  // Reached only for a value outside the listed enumerators, which then prints as TRACE.
  return "TRACE";
}

std::optional<LevelFilter> LevelFilter::try_parse(std::string_view directives) {
  LevelFilter filter;
  // An empty or blank string gives a filter with no directives, for which enabled is false for
  // every level and target.
  if (trim_ascii(directives).empty()) return filter;
  std::string_view rest = directives;
  for (;;) {
    const std::size_t comma = rest.find(',');
    const std::string_view item = trim_ascii(rest.substr(0, comma));
    // An empty item, as in "info,,debug" or a trailing comma, rejects the whole string.
    if (item.empty()) return std::nullopt;
    Directive directive;
    const std::size_t eq = item.find('=');
    // Without "=" the whole item is the level word and the target stays empty, making this the
    // bare default rule.
    std::string_view level_word = item;
    if (eq != std::string_view::npos) {
      const std::string_view target = trim_ascii(item.substr(0, eq));
      level_word = trim_ascii(item.substr(eq + 1));
      if (target.empty()) return std::nullopt;
      directive.target = std::string(target);
    }
    const auto level = parse_level_word(level_word);
    if (!level) return std::nullopt;
    directive.level = *level;
    // A later directive for the same target replaces an earlier one.
    std::erase_if(filter.directives_, [&](const Directive& d) { return d.target == directive.target; });
    filter.directives_.push_back(std::move(directive));
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return filter;
}

LevelFilter LevelFilter::parse(std::string_view directives) {
  if (auto filter = try_parse(directives)) return std::move(*filter);
  // Any bad item makes the whole string fall back to a single bare info rule.
  return *try_parse("info");
}

bool LevelFilter::enabled(Level level, std::string_view target) const {
  const Directive* best = nullptr;
  const Directive* bare = nullptr;
  for (const auto& d : directives_) {
    if (d.target.empty()) {
      bare = &d;
    } else if (target_covers(d.target, target) && (!best || d.target.size() > best->target.size())) {
      best = &d;
    }
  }
  const Directive* rule = best ? best : bare;
  if (!rule || !rule->level) return false;
  // An "off" rule (empty level) blocks everything; otherwise the message passes when its level's
  // numeric value is not above the rule's.
  return static_cast<int>(level) <= static_cast<int>(*rule->level);
}

std::string format_line(const Record& record, UtcTime time) {
  std::string out;
  out.reserve(64 + record.target.size() + record.message.size());
  append_timestamp(out, time);
  out.push_back(' ');
  const std::string_view name = level_name(record.level);
  // Level names are right-aligned to five columns: "INFO" gets one leading space, "ERROR" none.
  out.append(5 - std::min<std::size_t>(5, name.size()), ' ');
  out += name;
  out.push_back(' ');
  out += record.target;
  out += ": ";
  append_message(out, record.message);
  for (const auto& field : record.fields) {
    out.push_back(' ');
    out += field.name;
    out.push_back('=');
    if (needs_quotes(field.value)) {
      append_quoted(out, field.value);
    } else {
      out += field.value;
    }
  }
  return out;
}

Result<std::shared_ptr<Sink>> daily_file_sink(const std::filesystem::path& dir, std::string prefix,
                                              std::shared_ptr<const Clock> clock) {
  auto sink = std::make_shared<DailyFileSink>(dir, std::move(prefix), std::move(clock));
  // Opening today's file here makes a directory or permission error reach the caller instead of
  // being dropped on the first write.
  if (auto opened = sink->open_today(); !opened) return propagate(opened);
  return sink;
}

Result<std::shared_ptr<Sink>> daily_file_sink(const std::filesystem::path& dir, std::string prefix) {
  return daily_file_sink(dir, std::move(prefix), nullptr);
}

std::shared_ptr<Sink> stderr_sink() { return std::make_shared<StderrSink>(); }

void install(LevelFilter filter, std::vector<std::shared_ptr<Sink>> sinks) {
  // The new state is built outside the lock; only the pointer swap is serialised, and writers
  // already holding the old state finish with its sinks.
  auto next = std::make_shared<const Installed>(Installed{std::move(filter), std::move(sinks)});
  Global& g = global();
  std::lock_guard lock(g.mutex);
  g.installed = std::move(next);
}

void reset() {
  std::shared_ptr<const Installed> previous;
  Global& g = global();
  {
    std::lock_guard lock(g.mutex);
    previous = std::move(g.installed);
  }
  // Whatever the dropped sinks buffered goes out before they are released.
  if (previous) {
    // Flushing runs after the lock is released, so a slow flush does not hold up threads reading
    // the state.
    for (const auto& sink : previous->sinks) sink->flush();
  }
}

void flush() {
  if (auto state = current()) {
    for (const auto& sink : state->sinks) sink->flush();
  }
}

bool enabled(Level level, std::string_view target) {
  auto state = current();
  // No state, no sinks or a filtered-out level all give false, the same test write applies before
  // building a Record.
  return state && !state->sinks.empty() && state->filter.enabled(level, target);
}

void write(Level level, std::string_view target, std::string_view message,
           std::initializer_list<Field> fields) {
  auto state = current();
  if (!state || state->sinks.empty() || !state->filter.enabled(level, target)) return;
  // Target and message are copied into one owned Record, which every sink then receives.
  const Record record{level, std::string(target), std::string(message), std::vector<Field>(fields)};
  for (const auto& sink : state->sinks) sink->write(record);
}

}  // namespace quorvi::log
