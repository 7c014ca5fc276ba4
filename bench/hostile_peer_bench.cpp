// What a hostile peer can make the agent hold, and how long a huge command takes to read:
// - a script printing 1 GiB to each stream: peak resident memory above idle, against a script
//   that prints nothing (goal: under 16 MiB above idle);
// - a 1 GiB heartbeat reply, refused at its cap, with a Content-Length and in chunks: peak
//   resident memory above idle, against an empty reply (goal: under 16 MiB above idle). The
//   server runs in a forked child, so that only the agent's side is counted;
// - a reply whose one command has 160,000 params: the time to read it, against a plain JSON
//   parse of the same body (goal: within 2x).
#include <benchmark/benchmark.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <nlohmann/json.hpp>
#include <string>

#include "bench/agent_bench_support.h"
#include "common/capabilities/services/script_exec.h"
#include "common/json.h"
#include "common/platform/process_runner.h"
#include "common/text.h"
#include "heartbeat/payload.h"
#include "heartbeat/wire.h"
#include "tests/support/fake_soc.h"
#include "tests/support/peak_memory.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace quorvi;

constexpr double kGoalMiB = 16.0;
constexpr double kGoalRatio = 2.0;

// ---- script output ----

std::string one_gib_each_stream() {
  return "head -c 1073741824 /dev/zero\nhead -c 1073741824 /dev/zero >&2\n";
}

void BM_script_output_memory(benchmark::State& state, bool flood) {
  test::TempDir dir;
  const ScriptRunner runner{make_system_process_runner(), "/bin/bash"};
  CommandParams params;
  params["script_b64"] = text::base64_encode(flood ? one_gib_each_stream() : "true\n");
  double worst = 0;
  std::string reply;
  for (auto _ : state) {
    test::PeakMemory memory;
    Result<std::string> ran = run_script(runner, dir.path(), true, "rmm_script_exec", params);
    worst = std::max(worst, memory.peak_above_start_mib());
    if (!ran) {
      state.SkipWithError(ran.error().report().c_str());
      return;
    }
    reply = *ran;
  }
  state.counters["peak_rss_above_idle_MiB"] = worst;
  state.counters["goal_MiB"] = kGoalMiB;
  state.SetLabel(reply.substr(reply.find("stdout=")));
  if (flood)
    state.SetBytesProcessed(static_cast<std::int64_t>(2) * (std::int64_t{1} << 30) * state.iterations());
}
BENCHMARK_CAPTURE(BM_script_output_memory, baseline_silent_script, false)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(3);
BENCHMARK_CAPTURE(BM_script_output_memory, one_gib_per_stream, true)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(3);

// ---- heartbeat reply at its cap ----

enum class Reply { kEmpty, kGibDeclared, kGibChunked };

// Starts the fake SOC in a child process; returns its pid and port.
std::pair<pid_t, std::uint16_t> start_server(Reply kind) {
  return bench::fake_soc_in_child([kind](test::FakeSoc& soc) {
    soc.on("POST", "/heartbeat", [kind](const test::SocRequest&) {
      if (kind == Reply::kEmpty) return test::SocReply{200, "{}"};
      return test::filler_reply(std::uint64_t{1} << 30, kind == Reply::kGibChunked);
    });
  });
}

void BM_heartbeat_reply_memory(benchmark::State& state, Reply kind) {
  auto [server, port] = start_server(kind);
  const std::string url = "https://127.0.0.1:" + std::to_string(port);
  const heartbeat::HeartbeatPayload payload{};
  // One exchange first, so that the TLS and connection caches exist before the measure.
  (void)heartbeat::send_heartbeat(url, false, "bench-key", payload);
  double worst = 0;
  std::string outcome;
  for (auto _ : state) {
    test::PeakMemory memory;
    Result<heartbeat::HeartbeatResponse> reply = heartbeat::send_heartbeat(url, false, "bench-key", payload);
    worst = std::max(worst, memory.peak_above_start_mib());
    outcome = reply ? "read" : reply.error().what();
    if (reply.has_value() != (kind == Reply::kEmpty)) {
      state.SkipWithError(("unexpected outcome: " + outcome).c_str());
      break;
    }
  }
  ::kill(server, SIGKILL);
  ::waitpid(server, nullptr, 0);
  state.counters["peak_rss_above_idle_MiB"] = worst;
  state.counters["goal_MiB"] = kGoalMiB;
  state.SetLabel(outcome);
}
BENCHMARK_CAPTURE(BM_heartbeat_reply_memory, baseline_empty_reply, Reply::kEmpty)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(5);
BENCHMARK_CAPTURE(BM_heartbeat_reply_memory, one_gib_with_length, Reply::kGibDeclared)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(5);
BENCHMARK_CAPTURE(BM_heartbeat_reply_memory, one_gib_chunked, Reply::kGibChunked)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(3);

// ---- a command with 160,000 params ----

std::string reply_with_params(std::size_t count) {
  std::string body = R"({"commands":[{"id":"c-1","action":"rmm_inventory","params":{)";
  for (std::size_t i = 0; i < count; ++i) {
    if (i > 0) body += ',';
    body += "\"p" + std::to_string(i) + "\":\"v" + std::to_string(i) + "\"";
  }
  body += "}}]}";
  return body;
}

// Both in each iteration, so that the ratio compares like with like on a busy machine.
void BM_read_many_params(benchmark::State& state) {
  const std::string body = reply_with_params(160000);
  double read_ms = 0;
  double plain_ms = 0;
  double strict_ms = 0;
  auto ms_since = [](std::chrono::steady_clock::time_point t) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t).count();
  };
  for (auto _ : state) {
    auto t = std::chrono::steady_clock::now();
    Result<heartbeat::HeartbeatResponse> reply = heartbeat::parse_heartbeat_response(body);
    read_ms += ms_since(t);
    if (!reply || reply->commands.at(0).params.size() != 160000) {
      state.SkipWithError("the reply was not read whole");
      return;
    }
    t = std::chrono::steady_clock::now();
    nlohmann::json plain = nlohmann::json::parse(body);
    plain_ms += ms_since(t);
    benchmark::DoNotOptimize(plain);
    t = std::chrono::steady_clock::now();
    Result<Json> strict = json::parse_strict(body);
    strict_ms += ms_since(t);
    benchmark::DoNotOptimize(strict);
  }
  const auto n = static_cast<double>(state.iterations());
  state.counters["read_ms"] = read_ms / n;
  state.counters["plain_parse_ms"] = plain_ms / n;
  state.counters["strict_parse_ms"] = strict_ms / n;
  state.counters["read_over_plain"] = read_ms / plain_ms;
  state.counters["goal_ratio"] = kGoalRatio;
  state.SetBytesProcessed(static_cast<std::int64_t>(body.size()) * state.iterations());
}
BENCHMARK(BM_read_many_params)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);

}  // namespace

BENCHMARK_MAIN();
