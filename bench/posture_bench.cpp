// The zero-trust analysis of a file longer than its 20,480,000-byte tail of realistic "threats.jsonl" lines,
// against a plain parse of the same lines with the project's JSON reader in the same run; and
// the tail reader on one 20 MB line against 5,000 lines of the same total; step 3 of the
// heartbeat pass with the three posture capabilities on and the gate closed,
// against an empty coroutine on the same runtime.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "common/capabilities/audit.h"
#include "common/capabilities/supervisor.h"
#include "common/json.h"
#include "common/posture/inventory.h"
#include "common/posture/zero_trust.h"
#include "heartbeat/auto_tasks.h"

namespace {

namespace fs = std::filesystem;
using namespace quorvi;

const fs::path& data_dir() {
  static const fs::path dir = [] {
    fs::path d = fs::temp_directory_path() / "quorvi-bench-zero-trust";
    fs::create_directories(d);
    const fs::path threats = d / "threats.jsonl";
    if (!fs::exists(threats) || fs::file_size(threats) < posture::kTailBytes + 4096) {
      std::ofstream out(threats, std::ios::binary | std::ios::trunc);
      const char* severities[] = {"critical", "high", "medium", "low", "informational"};
      const char* rules[] = {"Credential dumping", "Suspicious PowerShell", "Outbound beacon",
                             "Persistence via launchd"};
      std::uint64_t written = 0;
      for (std::uint64_t i = 0; written < posture::kTailBytes + 4096; ++i) {
        std::string line =
            R"({"@timestamp":"2026-12-13T08:)" + std::to_string(10 + i % 50) + R"(:00.123Z",)" +
            R"("hostname":"mac-)" + std::to_string(i % 40) + R"(","user.name":"user)" +
            std::to_string(i % 25) + R"(","rule.severity":")" + severities[i % 5] + R"(","rule.name":")" +
            rules[i % 4] + R"(","process.executable":"/usr/local/bin/tool)" + std::to_string(i % 7) +
            R"(","event.action":"process_start","process.pid":)" + std::to_string(1000 + i) +
            R"(,"message":"process started with arguments --flag value and a longer description"})" + "\n";
        out << line;
        written += line.size();
      }
    }
    return d;
  }();
  return dir;
}

// Every line of the 20,480,000-byte tail, and the last 5,000 of them: what the analysis reads.
const std::vector<std::string>& tail_lines() {
  static const std::vector<std::string> lines = [] {
    std::ifstream in(data_dir() / "threats.jsonl", std::ios::binary);
    const auto size = fs::file_size(data_dir() / "threats.jsonl");
    in.seekg(static_cast<std::streamoff>(size - posture::kTailBytes));
    std::vector<std::string> all;
    for (std::string line; std::getline(in, line);) all.push_back(line);
    all.erase(all.begin());  // the cut first line
    return all;
  }();
  return lines;
}

void report_memory(benchmark::State& state) {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  state.counters["max_rss_kib"] = static_cast<double>(usage.ru_maxrss);
}

// The analysis proper: both tails read and every kept line scored.
void BM_zero_trust_analysis(benchmark::State& state) {
  std::size_t entities = 0;
  for (auto _ : state) {
    const std::vector<std::string> threats = posture::read_jsonl_tail(data_dir() / posture::kThreatsFileName);
    const std::vector<std::string> logs = posture::read_jsonl_tail(data_dir() / posture::kLogsFileName);
    entities = posture::analyze_lines(threats, logs).entities.size();
  }
  state.counters["entities"] = static_cast<double>(entities);
  report_memory(state);
}

// The same with the record written durably (fsync of the file and its directory).
void BM_zero_trust_analyze_and_persist(benchmark::State& state) {
  posture::ZeroTrustAnalyzer analyzer = posture::ZeroTrustAnalyzer::open(data_dir());
  for (auto _ : state)
    benchmark::DoNotOptimize(analyzer.analyze(UtcTime(std::chrono::seconds(1'893'456'000))));
}

void BM_parse_kept_lines_baseline(benchmark::State& state) {
  const std::vector<std::string>& all = tail_lines();
  const std::vector<std::string> kept(all.end() - posture::kTailLines, all.end());
  for (auto _ : state) {
    for (const std::string& line : kept) benchmark::DoNotOptimize(json::parse_strict(line));
  }
  state.counters["lines"] = static_cast<double>(kept.size());
}

void BM_parse_whole_tail_baseline(benchmark::State& state) {
  const std::vector<std::string>& all = tail_lines();
  for (auto _ : state) {
    for (const std::string& line : all) benchmark::DoNotOptimize(json::parse_strict(line));
  }
  state.counters["lines"] = static_cast<double>(all.size());
}

// The tail reader on its two extreme shapes of the same size: one 20 MB line (read in many
// blocks that all belong to it) against 5,000 lines of 4,000 bytes, the baseline.
fs::path tail_file(const std::string& name, std::size_t lines, std::size_t line_bytes) {
  const fs::path path = fs::temp_directory_path() / "quorvi-bench-tail" / name;
  if (!fs::exists(path) || fs::file_size(path) != lines * (line_bytes + 1)) {
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    const std::string line(line_bytes, 'x');
    for (std::size_t i = 0; i < lines; ++i) out << line << '\n';
  }
  return path;
}

void BM_tail_one_long_line(benchmark::State& state) {
  const fs::path path = tail_file("one-line.jsonl", 1, 20'000'000);
  for (auto _ : state) benchmark::DoNotOptimize(posture::read_jsonl_tail(path));
}

void BM_tail_many_lines_baseline(benchmark::State& state) {
  const fs::path path = tail_file("many-lines.jsonl", 5'000, 4'000);
  for (auto _ : state) benchmark::DoNotOptimize(posture::read_jsonl_tail(path));
}

// Step 3 of a pass with the three capabilities on, inside the 900 s and with a fresh inventory.
struct ClosedGate {
  Runtime runtime{1};
  fs::path dir = fs::temp_directory_path() / "quorvi-bench-auto-tasks";
  AuditLog audit{dir, runtime.blocking_pool()};
  std::unique_ptr<CapabilitySupervisor> supervisor;
  heartbeat::AutoTaskGate gate;
  ClosedGate() {
    fs::create_directories(dir);
    std::ofstream(dir / posture::kInventoryFileName) << "{}";
    ServiceContext ctx;
    ctx.data_dir = dir;
    supervisor =
        std::make_unique<CapabilitySupervisor>(ctx, std::vector<std::shared_ptr<const CapabilityService>>{},
                                               audit, dir, runtime.executor(), runtime.blocking_pool());
    CapabilitySet set = CapabilitySet::empty(system_clock()->now_utc());
    set.version = 1;
    for (Capability c : {Capability::PatchManagement, Capability::ZeroTrust, Capability::RmmInventory}) {
      set.capabilities[c] = CapabilityState{true, nullptr, ""};
    }
    runtime.block_on(supervisor->reconcile(std::move(set)));
    gate.take_if_due(std::chrono::steady_clock::now());
  }
};

void BM_auto_tasks_gate_closed(benchmark::State& state) {
  ClosedGate closed;
  for (auto _ : state) {
    heartbeat::AutoTaskRun run{
        closed.supervisor.get(), &closed.gate, &closed.runtime.blocking_pool(), {}, closed.dir, "mac-01"};
    benchmark::DoNotOptimize(closed.runtime.block_on(heartbeat::run_due_auto_tasks(std::move(run))));
  }
}

asio::awaitable<int> empty_step() { co_return 0; }

void BM_empty_step_baseline(benchmark::State& state) {
  ClosedGate closed;
  for (auto _ : state) benchmark::DoNotOptimize(closed.runtime.block_on(empty_step()));
}

}  // namespace

BENCHMARK(BM_zero_trust_analysis)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_zero_trust_analyze_and_persist)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_parse_kept_lines_baseline)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_parse_whole_tail_baseline)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_tail_one_long_line)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_tail_many_lines_baseline)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_auto_tasks_gate_closed)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_empty_step_baseline)->Unit(benchmark::kMicrosecond);
BENCHMARK_MAIN();
