// Resident memory and threads of an idle heartbeat agent after twenty passes against the fake
// SOC with empty replies. The server runs in a child process, so the figures are the agent's.
#include <benchmark/benchmark.h>

#include <string>

#include "bench/agent_bench_support.h"

namespace {

using namespace quorvi;
using namespace quorvi::heartbeat;

using bench::soc;

constexpr int kPasses = 20;
constexpr double kGoalRssKib = 15 * 1024;

void BM_idle_agent_twenty_passes(benchmark::State& state) {
  for (auto _ : state) {
    const double before = bench::proc_status("VmRSS");
    test::TempDir dir;
    Runtime runtime(2);
    auto agent = runtime.block_on(Agent::start(
        runtime, bench::agent_environment(dir, soc->base_url(), std::chrono::milliseconds(200))));
    if (!agent) {
      state.SkipWithError(agent.error().what().c_str());
      return;
    }
    soc->drain();
    for (int i = 0; i < kPasses; ++i) runtime.block_on((*agent)->heartbeat_pass());
    int heartbeats = 0;
    while (soc->next_heartbeat(std::chrono::milliseconds(0))) ++heartbeats;
    const double after = bench::proc_status("VmRSS");
    state.counters["rss_kib"] = after;
    state.counters["rss_goal_kib"] = kGoalRssKib;
    state.counters["rss_kib_before_agent"] = before;
    state.counters["threads"] = bench::proc_status("Threads");
    state.counters["heartbeats"] = heartbeats;
    state.SetLabel(after <= kGoalRssKib ? "RSS within the 15 MiB goal" : "RSS over the 15 MiB goal");
  }
}

BENCHMARK(BM_idle_agent_twenty_passes)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

int main(int argc, char** argv) { return quorvi::bench::benchmarks_main(argc, argv); }
