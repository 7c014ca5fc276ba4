// CPU time of a heartbeat pass and of the HTTPS post inside it, and the wall time from start-up
// to the first heartbeat. The fake SOC runs in a child process, so the process CPU time
// measured here (all threads of this process) is the agent's alone. The pass runs with no
// processor-sampling pause. The baseline is the client as it was: a new libcurl handle per
// request, which reloads the CA store and makes a full TLS handshake every time.
#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <chrono>
#include <string>

#include "bench/agent_bench_support.h"
#include "common/http_client.h"

namespace {

using namespace quorvi;
using namespace quorvi::heartbeat;
using namespace std::chrono_literals;

using bench::soc;

constexpr double kGoalCpuMsPerPass = 5.0;

double cpu_ms_per_iteration(std::chrono::nanoseconds cpu, benchmark::IterationCount iterations) {
  return std::chrono::duration<double, std::milli>(cpu).count() / static_cast<double>(iterations);
}

void BM_heartbeat_pass(benchmark::State& state) {
  test::TempDir dir;
  Runtime runtime(2);
  auto agent = runtime.block_on(Agent::start(runtime, bench::agent_environment(dir, soc->base_url(), 0ms)));
  if (!agent) {
    state.SkipWithError(agent.error().what().c_str());
    return;
  }
  runtime.block_on((*agent)->heartbeat_pass());  // the first pass builds the caches
  const auto cpu_before = bench::process_cpu();
  for (auto _ : state) runtime.block_on((*agent)->heartbeat_pass());
  const double per_pass = cpu_ms_per_iteration(bench::process_cpu() - cpu_before, state.iterations());
  state.counters["cpu_ms_per_pass"] = per_pass;
  state.counters["cpu_goal_ms"] = kGoalCpuMsPerPass;
  state.SetLabel(per_pass <= kGoalCpuMsPerPass ? "within the 5 ms goal" : "over the 5 ms goal");
}
BENCHMARK(BM_heartbeat_pass)->MeasureProcessCPUTime()->UseRealTime()->Unit(benchmark::kMillisecond);

size_t discard(char*, size_t size, size_t count, void*) { return size * count; }

// The heartbeat post as the client made it before: a new handle for every request.
bool post_on_a_new_handle(const std::string& url, bool verify_tls) {
  CURL* h = curl_easy_init();
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, 10000L);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(h, CURLOPT_POSTFIELDS, "{}");
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &discard);
  if (!verify_tls) {
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 0L);
  }
  const bool sent = curl_easy_perform(h) == CURLE_OK;
  curl_easy_cleanup(h);
  curl_slist_free_all(headers);
  return sent;
}

void BM_post_new_handle_each_time(benchmark::State& state) {
  const std::string url = soc->base_url() + "/heartbeat";
  const auto cpu_before = bench::process_cpu();
  for (auto _ : state) {
    if (!post_on_a_new_handle(url, false)) {
      state.SkipWithError("post failed");
      return;
    }
  }
  state.counters["cpu_ms_per_post"] =
      cpu_ms_per_iteration(bench::process_cpu() - cpu_before, state.iterations());
}
BENCHMARK(BM_post_new_handle_each_time)
    ->MeasureProcessCPUTime()
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

void BM_post_through_the_client(benchmark::State& state) {
  const HttpRequest request = server_json_post(soc->base_url(), "/heartbeat", "bench-key", "{}", 10s, false);
  if (!perform_request(request)) {
    state.SkipWithError("post failed");
    return;
  }
  const auto cpu_before = bench::process_cpu();
  for (auto _ : state) {
    if (!perform_request(request)) {
      state.SkipWithError("post failed");
      return;
    }
  }
  state.counters["cpu_ms_per_post"] =
      cpu_ms_per_iteration(bench::process_cpu() - cpu_before, state.iterations());
}
BENCHMARK(BM_post_through_the_client)->MeasureProcessCPUTime()->UseRealTime()->Unit(benchmark::kMillisecond);

// A verifying client loads the system CA bundle for its handshake. The fake SOC's authority
// is not in it, so every one of these handshakes ends in a refused certificate: the CPU time
// measured is the CA store and the handshake, with the new handle per request against the
// client's kept store.
void verifying_handshakes(benchmark::State& state, bool new_handle_each_time) {
  const HttpRequest request = server_json_post(soc->base_url(), "/heartbeat", "bench-key", "{}", 10s, true);
  auto handshake = [&] {
    if (new_handle_each_time) return post_on_a_new_handle(request.url, true);
    return perform_request(request).has_value();
  };
  benchmark::DoNotOptimize(handshake());
  const auto cpu_before = bench::process_cpu();
  for (auto _ : state) benchmark::DoNotOptimize(handshake());
  state.counters["cpu_ms_per_handshake"] =
      cpu_ms_per_iteration(bench::process_cpu() - cpu_before, state.iterations());
}
BENCHMARK_CAPTURE(verifying_handshakes, new_handle_each_time, true)
    ->MeasureProcessCPUTime()
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(verifying_handshakes, through_the_client, false)
    ->MeasureProcessCPUTime()
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// From Agent::start to the first heartbeat the server records, with the daemon's own 200 ms
// processor sample in the first pass. No goal is set for it: it is reported.
void BM_start_to_first_heartbeat(benchmark::State& state) {
  for (auto _ : state) {
    test::TempDir dir;
    Runtime runtime(2);
    soc->drain();
    const auto started = std::chrono::steady_clock::now();
    auto agent =
        runtime.block_on(Agent::start(runtime, bench::agent_environment(dir, soc->base_url(), 200ms)));
    if (!agent) {
      state.SkipWithError(agent.error().what().c_str());
      return;
    }
    runtime.block_on((*agent)->heartbeat_pass());
    const auto first = soc->next_heartbeat(10s);
    if (!first) {
      state.SkipWithError("no heartbeat arrived");
      return;
    }
    state.counters["start_to_first_heartbeat_ms"] =
        std::chrono::duration<double, std::milli>(*first - started).count();
  }
}
BENCHMARK(BM_start_to_first_heartbeat)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) { return quorvi::bench::benchmarks_main(argc, argv); }
