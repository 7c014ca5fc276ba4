// Line counting of a large event file already in the page cache, against `wc -l` on the
// same file in the same run.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "heartbeat/figures.h"

namespace {

// Creates the test file once per process, named by its size in MiB, and returns the same path on
// every later call.
const std::filesystem::path& event_file() {
  static const std::filesystem::path path = [] {
    std::uint64_t mib = 1024;
    // The default is 1024 MiB, and strtoull gives 0 for text that is not a number.
    if (const char* env = std::getenv("QUORVI_BENCH_FILE_MIB")) mib = std::strtoull(env, nullptr, 10);
    auto p =
        std::filesystem::temp_directory_path() / ("quorvi-bench-events-" + std::to_string(mib) + ".jsonl");
    // A file at least as large as asked is reused, while a smaller or missing one is rewritten.
    if (!std::filesystem::exists(p) || std::filesystem::file_size(p) < mib * 1048576) {
      std::ofstream out(p, std::ios::binary | std::ios::trunc);
      std::string line =
          R"({"timestamp":"2026-12-13T08:00:00Z","rule.severity":"high","host":"web-01","process":"/usr/bin/curl","message":"outbound connection to 203.0.113.7:443 flagged by rule 4711"})";
      line += '\n';
      std::string block;
      while (block.size() < (1u << 20)) block += line;
      // Whole blocks of just over 1 MiB are written, so the file can end slightly above mib MiB.
      for (std::uint64_t written = 0; written < mib * 1048576; written += block.size()) out << block;
    }
    return p;
  }();
  return path;
}

void warm(const std::filesystem::path& p) {
  // An untimed full read, so both benchmarks start with the file in the page cache.
  benchmark::DoNotOptimize(quorvi::heartbeat::count_file_lines(p));
}

void BM_count_file_lines(benchmark::State& state) {
  const auto& p = event_file();
  warm(p);
  std::uint64_t lines = 0;
  for (auto _ : state) lines = quorvi::heartbeat::count_file_lines(p);
  state.counters["lines"] = static_cast<double>(lines);
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(std::filesystem::file_size(p)));
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  // On Linux ru_maxrss is the peak of the whole process, in KiB.
  state.counters["max_rss_kib"] = static_cast<double>(usage.ru_maxrss);
}

void BM_wc_l_baseline(benchmark::State& state) {
  const auto& p = event_file();
  warm(p);
  // Redirected input makes wc print the count alone, without a file name.
  std::string cmd = "wc -l < '" + p.string() + "'";
  for (auto _ : state) {
    FILE* f = ::popen(cmd.c_str(), "r");
    char buf[64] = {};
    // Reading waits for wc's output, so each iteration includes starting the process.
    benchmark::DoNotOptimize(std::fgets(buf, sizeof buf, f));
    ::pclose(f);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(std::filesystem::file_size(p)));
}

BENCHMARK(BM_wc_l_baseline)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_count_file_lines)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
