// Memory of the `sync_rules` command: the fake SOC (in a child process, so that its pages do
// not count) serves 16 Sigma pages of 2000 rules, 48 MiB each, and no YARA rule. The command
// runs whole, as the agent runs it: both families into their folders, then, when the rule-base
// key is there, the rule base, which downloads both families again. Reports the peak resident
// memory of this process during the command (the agent's own, the idle level included) and
// that peak above the idle level. Goal: a peak under 512 MiB. The rule folders lie under
// TMPDIR: TMPDIR=/dev/shm keeps the disk's flushes out of the time taken.
#include <benchmark/benchmark.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdint>
#include <fstream>
#include <memory>
#include <string>

#include "bench/agent_bench_support.h"
#include "heartbeat/sync_rules.h"
#include "tests/support/fake_process_runner.h"
#include "tests/support/fake_soc_rules.h"
#include "tests/support/peak_memory.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace quorvi;

constexpr std::uint64_t kPages = 16;
constexpr std::uint64_t kRulesPerPage = 2000;
constexpr std::size_t kPageBytes = std::size_t{48} << 20;
constexpr double kGoalMiB = 512.0;
constexpr std::string_view kKeyHex = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";

std::uint16_t soc_port = 0;

// One page of Sigma rules from `offset`, about kPageBytes of JSON: each rule a YAML text of
// detection lines, its line feeds escaped.
std::string sigma_page(std::uint64_t offset) {
  if (offset >= kPages * kRulesPerPage)
    return "{\"rules\":[],\"total\":" + std::to_string(kPages * kRulesPerPage) + "}";
  const std::size_t per_rule = kPageBytes / kRulesPerPage;
  std::string page = "{\"rules\":[";
  page.reserve(kPageBytes + 4096);
  for (std::uint64_t n = offset; n < offset + kRulesPerPage; ++n) {
    if (n != offset) page += ',';
    const std::size_t start = page.size();
    page += "{\"filename\":\"s" + std::to_string(n) +
            ".yml\",\"action_tier\":\"detect\",\"content\":\"title: rule " + std::to_string(n) +
            "\\ndetection:\\n  selection:\\n";
    for (std::uint64_t line = 0; page.size() - start + 64 < per_rule; ++line) {
      page += "    - 'CommandLine|contains: ";
      page += std::to_string(n * 7919 + line);
      page += "'\\n";
    }
    page += "\"}";
  }
  page += "],\"total\":" + std::to_string(kPages * kRulesPerPage) + "}";
  return page;
}

void serve(test::FakeSoc& soc) {
  test::serve_rule_pages(soc, "sigma", "macos", [](const test::RulePageQuery& q) {
    return test::SocReply{200, sigma_page(q.offset), "application/json"};
  });
  test::serve_rule_pages(soc, "yara", "macos", [](const test::RulePageQuery&) {
    return test::SocReply{200, "{\"rules\":[],\"total\":0}", "application/json"};
  });
  test::serve_manifest(soc, "macos", "bench-signature");
}

void sync_rules(benchmark::State& state, bool with_rule_base) {
  double worst_peak = 0;
  double worst_above_idle = 0;
  double after = 0;
  std::string reply;
  for (auto _ : state) {
    state.PauseTiming();
    test::TempDir dir;
    const std::filesystem::path exe_dir = dir.mkdir("opt/quorvi");
    if (with_rule_base) dir.write("var/lib/quorvi/cle_regles", std::string(kKeyHex) + "\n");
    const SystemLayout layout = SystemLayout::rooted(dir.path(), exe_dir / "quorvi-heartbeat");
    ConfigLoadContext context;
    context.executable_path = exe_dir / "quorvi-heartbeat";
    context.working_dir = dir.path();
    SocEndpoint endpoint{"https://127.0.0.1:" + std::to_string(soc_port), false,
                         [] { return std::string("bench-key"); }};
    test::FakeProcessRunner runner;
    Runtime runtime(2);
    const test::PeakMemory probe;  // resets the peak to the idle level
    state.ResumeTiming();
    Result<std::string> done = runtime.block_on(heartbeat::run_sync_rules(
        endpoint, layout, context, runtime.blocking_pool(), runner, system_clock()));
    state.PauseTiming();
    worst_peak = std::max(worst_peak, test::PeakMemory::status_mib("VmHWM:"));
    worst_above_idle = std::max(worst_above_idle, probe.peak_above_start_mib());
    after = test::PeakMemory::status_mib("VmRSS:");
    reply = done ? *done : done.error().what();
    state.ResumeTiming();
  }
  state.counters["peak_rss_MiB"] = worst_peak;
  state.counters["peak_above_idle_MiB"] = worst_above_idle;
  state.counters["rss_after_MiB"] = after;
  state.counters["goal_MiB"] = kGoalMiB;
  state.SetLabel(reply);
  state.SetBytesProcessed(static_cast<std::int64_t>(kPages * kPageBytes) * state.iterations());
}

BENCHMARK_CAPTURE(sync_rules, files_only, false)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK_CAPTURE(sync_rules, files_and_rule_base, true)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1);

}  // namespace

int main(int argc, char** argv) {
  // The server is forked off before any thread exists.
  auto [server, port] = bench::fake_soc_in_child(serve);
  soc_port = port;
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  ::kill(server, SIGKILL);
  ::waitpid(server, nullptr, 0);
  return 0;
}
