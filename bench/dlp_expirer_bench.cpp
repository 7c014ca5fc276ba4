// One expirer pass over an events file of 1,000,000 or 10,000,000 events already in the page
// cache, against a plain read of the same file (chunks split into lines) in the same run. Goal:
// the pass within 3x of the plain read when nothing changes, memory bounded (not growing with
// the file). The running expirer's passes, which read only what was appended while nothing
// can have changed, are timed too. A pass that drops events rewrites the file durably; it is
// set beside a plain durable copy of the same file (read, written beside, flushed to the disk,
// renamed over it), the least any such rewrite costs.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "tessarin-dlp/expirer.h"

namespace {

namespace fs = std::filesystem;
using namespace quorvi;
using namespace std::chrono_literals;

constexpr int kEvents = 1'000'000;
constexpr int kManyEvents = 10'000'000;
const UtcTime kNow = UtcTime(std::chrono::sys_days{std::chrono::year{2026} / 12 / 13});

dlp::DlpEvent event(int i, UtcTime at, dlp::DlpDecision decision) {
  dlp::DlpEvent e;
  e.id = "6f1c2a9e-" + std::to_string(i);
  e.timestamp = at + std::chrono::milliseconds(i % 1000);
  e.channel = i % 3 == 0 ? dlp::DlpChannel::kCloudSync : dlp::DlpChannel::kRemovableUsb;
  e.file_path =
      "/Users/ana/Library/CloudStorage/OneDrive-Company/Finance/Q3 forecast " + std::to_string(i) + ".xlsx";
  e.file_size = 48'213 + static_cast<std::uint64_t>(i);
  e.drive_label = i % 3 == 0 ? std::nullopt : std::optional<std::string>("KINGSTON");
  e.decision = decision;
  e.findings = {{"CREDIT_CARD", 3, dlp::DlpSeverity::kCritical}, {"EMAIL", 12, dlp::DlpSeverity::kLow}};
  e.severity = dlp::DlpSeverity::kCritical;
  return e;
}

// `count` recent events: `old` of them at the start are decided and nine days old.
fs::path events_file(const std::string& name, int old, int count = kEvents) {
  const fs::path path = fs::temp_directory_path() / name;
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  std::string block;
  for (int i = 0; i < count; ++i) {
    const bool stale = i < old;
    block += *dlp::event_json(event(i, stale ? kNow - 9 * 24h : kNow - 30s,
                                    stale ? dlp::DlpDecision::kAllowed : dlp::DlpDecision::kPending));
    block += '\n';
    if (block.size() > (1 << 20)) {
      out << block;
      block.clear();
    }
  }
  out << block;
  return path;
}

double max_rss_kib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss);
}

// The file of `count` events that no pass changes, made on first use.
const fs::path& unchanged_file(std::int64_t count) {
  static const fs::path small = events_file("quorvi-bench-dlp-events.jsonl", 0);
  if (count == kEvents) return small;
  static const fs::path large = events_file("quorvi-bench-dlp-events-10m.jsonl", 0, kManyEvents);
  return large;
}

// The file of `count` events whose first 1% are old and decided, made on first use.
const fs::path& dropping_file(std::int64_t count) {
  static const fs::path small = events_file("quorvi-bench-dlp-events-old.jsonl", kEvents / 100);
  if (count == kEvents) return small;
  static const fs::path large =
      events_file("quorvi-bench-dlp-events-old-10m.jsonl", kManyEvents / 100, kManyEvents);
  return large;
}

// The working copy a rewriting benchmark changes, made again before each iteration.
fs::path working_copy(benchmark::State& state, const fs::path& source) {
  const fs::path path = fs::temp_directory_path() / "quorvi-bench-dlp-events-work.jsonl";
  state.PauseTiming();
  fs::copy_file(source, path, fs::copy_options::overwrite_existing);
  state.ResumeTiming();
  return path;
}

void BM_plain_read_baseline(benchmark::State& state) {
  const fs::path& path = unchanged_file(state.range(0));
  std::string buffer(1 << 20, '\0');
  std::size_t lines = 0;
  for (auto _ : state) {
    lines = 0;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    for (ssize_t n; (n = ::read(fd, buffer.data(), buffer.size())) > 0;) {
      const char* end = buffer.data() + n;
      for (const char* p = buffer.data();
           (p = static_cast<const char*>(std::memchr(p, '\n', static_cast<std::size_t>(end - p)))) != nullptr;
           ++p) {
        ++lines;
      }
    }
    ::close(fd);
    benchmark::DoNotOptimize(lines);
  }
  state.counters["lines"] = static_cast<double>(lines);
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(fs::file_size(path)));
}

void BM_expirer_pass_nothing_changes(benchmark::State& state) {
  const fs::path& path = unchanged_file(state.range(0));
  const double rss_before = max_rss_kib();
  for (auto _ : state) {
    Result<dlp::ExpiryPass> pass = dlp::expire_and_compact(path, 300s, kNow);
    if (!pass || pass->rewritten) state.SkipWithError("the pass rewrote or failed");
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(fs::file_size(path)));
  state.counters["max_rss_kib"] = max_rss_kib();
  state.counters["max_rss_growth_kib"] = max_rss_kib() - rss_before;
}

// The passes of the running expirer: it remembers what it read, and while nothing read can
// have changed yet, each pass reads only the 100 events that the daemon's sink appended since
// the one before.
void BM_expirer_pass_remembered(benchmark::State& state) {
  const fs::path& path = unchanged_file(state.range(0));
  const auto original = fs::file_size(path);
  dlp::ExpiryMemory memory;
  if (!dlp::expire_and_compact(path, 300s, kNow, memory)) state.SkipWithError("the first pass failed");
  std::string appended;
  for (int i = 0; i < 100; ++i) {
    appended += *dlp::event_json(event(i, kNow - 30s, dlp::DlpDecision::kPending));
    appended += '\n';
  }
  for (auto _ : state) {
    state.PauseTiming();
    for (int i = 0; i < 100; ++i) {
      if (!dlp::append_event_line(path, event(i, kNow - 30s, dlp::DlpDecision::kPending), &memory.file)) {
        state.SkipWithError("an append failed");
      }
    }
    if (!memory.file) state.SkipWithError("the sink's appends were taken for another writer's");
    state.ResumeTiming();
    Result<dlp::ExpiryPass> pass = dlp::expire_and_compact(path, 300s, kNow, memory);
    if (!pass || pass->rewritten) state.SkipWithError("the pass rewrote or failed");
  }
  fs::resize_file(path, original);
  state.counters["appended_bytes"] = static_cast<double>(appended.size());
}

// The file read in chunks and written beside itself, flushed to the disk and renamed over it:
// what every durable rewrite of the file costs at least.
void BM_plain_durable_copy_baseline(benchmark::State& state) {
  const fs::path& source = dropping_file(state.range(0));
  std::string buffer(1 << 20, '\0');
  fs::path path;
  for (auto _ : state) {
    path = working_copy(state, source);
    const fs::path temp = path.string() + ".tmp";
    const int in = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    const int out = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    bool written = in >= 0 && out >= 0;
    for (ssize_t n; written && (n = ::read(in, buffer.data(), buffer.size())) > 0;) {
      written = ::write(out, buffer.data(), static_cast<std::size_t>(n)) == n;
    }
    written = written && ::fsync(out) == 0;
    ::close(in);
    ::close(out);
    if (!written || ::rename(temp.c_str(), path.c_str()) != 0) state.SkipWithError("the copy failed");
  }
  fs::remove(path);
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(fs::file_size(source)));
}

// 1% of the events are old and decided: the pass drops them and rewrites the file.
void BM_expirer_pass_dropping_one_percent(benchmark::State& state) {
  const fs::path& source = dropping_file(state.range(0));
  const double rss_before = max_rss_kib();
  fs::path path;
  for (auto _ : state) {
    path = working_copy(state, source);
    Result<dlp::ExpiryPass> pass = dlp::expire_and_compact(path, 300s, kNow);
    if (!pass || !pass->rewritten) state.SkipWithError("the pass did not rewrite");
  }
  fs::remove(path);
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(fs::file_size(source)));
  state.counters["max_rss_growth_kib"] = max_rss_kib() - rss_before;
}

BENCHMARK(BM_plain_read_baseline)->Unit(benchmark::kMillisecond)->Arg(kEvents)->Arg(kManyEvents);
BENCHMARK(BM_expirer_pass_nothing_changes)->Unit(benchmark::kMillisecond)->Arg(kEvents)->Arg(kManyEvents);
BENCHMARK(BM_expirer_pass_remembered)->Unit(benchmark::kMicrosecond)->Arg(kEvents)->Arg(kManyEvents);
// The rewriting passes of 10,000,000 events write 4.7 GB each: one iteration.
BENCHMARK(BM_plain_durable_copy_baseline)->Unit(benchmark::kMillisecond)->Arg(kEvents)->Iterations(3);
BENCHMARK(BM_plain_durable_copy_baseline)->Unit(benchmark::kMillisecond)->Arg(kManyEvents)->Iterations(1);
BENCHMARK(BM_expirer_pass_dropping_one_percent)->Unit(benchmark::kMillisecond)->Arg(kEvents)->Iterations(3);
BENCHMARK(BM_expirer_pass_dropping_one_percent)
    ->Unit(benchmark::kMillisecond)
    ->Arg(kManyEvents)
    ->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
