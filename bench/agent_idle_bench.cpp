// Resident memory of an idle heartbeat agent: ten passes against the fake SOC with empty
// replies, measured against the process before the agent started.
#include <benchmark/benchmark.h>

#include <fstream>
#include <string>

#include "heartbeat/agent.h"
#include "tests/support/fake_soc.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace quorvi;
using namespace quorvi::heartbeat;

double resident_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6));
  }
  return 0;
}

void BM_idle_agent_ten_passes(benchmark::State& state) {
  for (auto _ : state) {
    double before = resident_kib();
    test::TempDir dir;
    test::FakeSoc soc;
    auto exe_dir = dir.mkdir("opt/quorvi");
    dir.write("var/lib/quorvi/nevlox-edr.key", "bench-key\n");
    dir.write("etc/machine-id", "0123456789abcdef0123456789abcdef\n");

    Runtime runtime(2);
    AgentEnvironment env;
    env.layout = SystemLayout::rooted(dir.path(), exe_dir / "quorvi-heartbeat");
    env.config_context.executable_path = exe_dir / "quorvi-heartbeat";
    env.config_context.working_dir = dir.path();
    env.config_context.environment = {{"EDR__SENDER__SERVER_URL", soc.base_url()},
                                      {"EDR__SENDER__VERIFY_TLS", "false"},
                                      {"EDR__LOGGING__LEVEL", "off"}};
    env.system_info = make_host_system_info(env.layout);
    env.clock = system_clock();
    env.executor = std::make_shared<UnavailableCoreExecutor>();
    env.pass_pause = std::chrono::milliseconds(0);
    env.cpu_sample = std::chrono::milliseconds(200);
    auto agent = runtime.block_on(Agent::start(runtime, std::move(env)));
    if (!agent) {
      state.SkipWithError(agent.error().what().c_str());
      return;
    }
    for (int i = 0; i < 10; ++i) runtime.block_on((*agent)->heartbeat_pass());
    double after = resident_kib();
    state.counters["rss_kib_after_10_passes"] = after;
    state.counters["rss_kib_before_agent"] = before;
    state.counters["agent_rss_kib"] = after - before;
    state.counters["heartbeats"] = static_cast<double>(soc.heartbeats().size());
  }
}

BENCHMARK(BM_idle_agent_ten_passes)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
