// Host and agent figures gathered for every heartbeat. None of these fails: a source that
// cannot be read gives its fixed fallback.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.h"
#include "common/platform/system_info.h"
#include "common/response/quarantine.h"
#include "common/time.h"

namespace quorvi::heartbeat {

struct RuleCounts {
  std::uint64_t sigma_count = 0;
  std::uint64_t yara_count = 0;
};

struct SystemFigures {
  float cpu_usage_percent = 0.0f;
  std::uint64_t ram_total_mb = 0;
  std::uint64_t ram_used_mb = 0;
  float ram_usage_percent = 0.0f;
  double disk_total_gb = 0.0;
  double disk_free_gb = 0.0;
  float disk_usage_percent = 0.0f;
};

// Rounds to one decimal, halves away from zero, in the precision of the argument.
float round1(float x);
double round1(double x);

// Entries of `dir` (not recursive, any kind) whose extension, the text after the last dot
// that is not the first character, is `a` or `b` exactly. 0 when the directory cannot be read.
std::uint64_t count_rule_files(const std::filesystem::path& dir, std::string_view a, std::string_view b);

// Number of lines of a file, streamed in constant memory: every line feed ends a line and a
// last line without one counts too. 0 when the file cannot be opened.
std::uint64_t count_file_lines(const std::filesystem::path& path);

// Counts lines as count_file_lines does, for files that only grow: what was counted of each
// file is remembered (the file's device and inode, the size counted and its last bytes), and
// the next count reads only what was appended since. A file that was replaced, shrank, or no
// longer ends the counted part with the same bytes is counted again from its start. Not for
// use by two threads at once.
class LineCounter {
 public:
  std::uint64_t count(const std::filesystem::path& path);

 private:
  struct Counted {
    dev_t device = 0;
    ino_t inode = 0;
    std::uint64_t size = 0;      // bytes counted
    std::uint64_t newlines = 0;  // line feeds among them
    std::string tail;            // the last bytes counted, up to kTailBytes
  };
  static constexpr std::size_t kTailBytes = 64;
  std::map<std::filesystem::path, Counted> counted_;
};

// Figures from this size on are large: the memory that built them is handed back to the
// system once they are done with, rather than kept by the allocator until the next pass.
inline constexpr std::size_t kLargeFigureBytes = 1 << 20;
// Hands memory freed since back to the system when `bytes` (the size of what was built) is
// large; nothing otherwise.
void release_freed_memory_after(std::size_t bytes);
// Hands memory freed since back to the system, whatever its size.
void release_freed_memory();

// A JSON value held as its compact text, which passes share without copying it.
class JsonText {
 public:
  JsonText();                   // null
  JsonText(const Json& value);  // implicit: a value and its text stand for each other
  explicit JsonText(std::shared_ptr<const std::string> text);
  const std::string& text() const { return *text_; }
  // The text itself, shared.
  const std::shared_ptr<const std::string>& shared_text() const { return text_; }

 private:
  std::shared_ptr<const std::string> text_;
};

// The heartbeat's `quarantine` object of a record: compact, keys and entries as
// quarantine_info_to_json writes them. Built entry by entry, so that a large record never
// stands whole as a JSON value beside its text.
std::string quarantine_figure_text(const response::QuarantineInfo& info);

// The quarantine store's record as a pass reads it: the store in `data_dir` opened for this
// call (with its own side effects and fallbacks) and dropped. Nothing when the record could not
// be read for a passing reason (the store has logged it): the pass keeps what it reported last.
std::optional<response::QuarantineInfo> load_quarantine_record(const std::filesystem::path& data_dir);

// The heartbeat's `quarantine` object, loaded again only when "quarantine.json" changed. The
// file is known by its device, inode, size, and modification and change times, taken before
// it is loaded, so that a change made during the load is seen by the next call; a file
// changed within the last kRecentChange is loaded again on every call, since a change in the
// same tick of the file system's clock would not show in its times. Only the text is kept.
class QuarantineFigure {
 public:
  using Loader =
      std::function<std::optional<response::QuarantineInfo>(const std::filesystem::path& data_dir)>;
  static constexpr std::chrono::seconds kRecentChange{2};

  explicit QuarantineFigure(Loader loader = load_quarantine_record,
                            std::shared_ptr<const Clock> clock = nullptr);
  JsonText text(const std::filesystem::path& data_dir);

 private:
  struct FileKey {
    std::filesystem::path path;
    bool exists = false;
    dev_t device = 0;
    ino_t inode = 0;
    std::int64_t size = 0;
    UtcTime modified;
    UtcTime changed;
    friend bool operator==(const FileKey&, const FileKey&) = default;
  };

  Loader loader_;
  std::shared_ptr<const Clock> clock_;
  std::optional<FileKey> key_;  // of the text kept; unset while nothing may be reused
  JsonText text_;
};

// The figures a daemon keeps from one pass to the next; safe to use from any thread.
class KeptFigures {
 public:
  explicit KeptFigures(std::shared_ptr<const Clock> clock = nullptr)
      : quarantine_(load_quarantine_record, std::move(clock)) {}
  std::uint64_t lines(const std::filesystem::path& path);
  JsonText quarantine(const std::filesystem::path& data_dir);

 private:
  std::mutex mutex_;
  LineCounter lines_;
  QuarantineFigure quarantine_;
};

// The directory holding "rules/sigma" and "rules/yara": the parent of the data directory as
// written (a trailing "/" ignored, a last ".." removed like a name), or the data directory
// itself when it has no parent (the root directory or the empty path).
std::filesystem::path rules_base_dir(const std::filesystem::path& data_dir);

RuleCounts collect_rule_counts(const std::filesystem::path& data_dir);

// Samples the processors twice, `pause` apart (the daemon passes a 200 ms sleep).
// `boot_time_seen`, when given, receives the boot time the processor sample carried (nullopt
// when it carried none), which spares uptime_seconds a read of its own.
SystemFigures collect_system_figures(SystemInfo& info, const std::function<void()>& pause,
                                     std::optional<std::int64_t>* boot_time_seen = nullptr);

// Seconds since boot; the boot time counts as 0 when it cannot be read. A boot time already
// seen in this pass's processor sample is used instead of reading it again.
std::uint64_t uptime_seconds(SystemInfo& info, std::int64_t now_seconds,
                             std::optional<std::int64_t> boot_time_seen = std::nullopt);

// The patch store's record as the heartbeat reports it: every member, `last_scan` left out
// while no scan has run; the empty record when "patches.json" is missing or unreadable.
Json patches_figure(const std::filesystem::path& data_dir);
// The zero-trust store's record, likewise (`last_analysis` left out while absent).
Json zero_trust_figure(const std::filesystem::path& data_dir);

}  // namespace quorvi::heartbeat
