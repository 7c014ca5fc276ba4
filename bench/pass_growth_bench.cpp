// What a heartbeat pass costs as the agent's data grows: event logs that only grow, a large
// quarantine record, replies carrying many signed commands; and the nonce cache and the
// allowlist file on their own. CPU time is the whole process's (the fake SOC runs in a child
// process), per pass; the pass runs without the processor-sampling pause. Each figure is
// printed beside its goal; the baseline is the same program built from the code before the
// change, run on the same machine.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/agent_bench_support.h"
#include "common/crypto.h"
#include "common/json.h"
#include "common/response/quarantine.h"
#include "common/security/nonce_cache.h"
#include "common/text.h"
#include "heartbeat/payload.h"
#include "heartbeat/signature.h"
#include "heartbeat/wire.h"
#include "tests/support/quarantine_records.h"

namespace {

using namespace quorvi;
using namespace quorvi::heartbeat;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

using bench::soc;
using test::quarantine_record;

double ms(std::chrono::nanoseconds d) { return std::chrono::duration<double, std::milli>(d).count(); }

// An agent rooted in a temporary folder, started, whose first pass has run.
struct StartedAgent {
  test::TempDir dir;
  Runtime runtime{2};
  std::unique_ptr<Agent> agent;
  std::string error;

  explicit StartedAgent(const std::function<void(const test::TempDir&)>& prepare = {}) {
    AgentEnvironment env = bench::agent_environment(dir, soc->base_url(), 0ms);
    if (prepare) prepare(dir);
    auto started = runtime.block_on(Agent::start(runtime, std::move(env)));
    if (!started) {
      error = started.error().what();
      return;
    }
    agent = std::move(*started);
  }
  fs::path data_dir() const { return dir.path() / "opt/quorvi/data"; }
  void pass() { runtime.block_on(agent->heartbeat_pass()); }
};

// ---- event logs that only grow ----

const std::string kEventLine =
    R"({"timestamp":"2026-12-13T08:00:00Z","rule.severity":"high","host":"web-01","process":"/usr/bin/curl","message":"outbound connection to 203.0.113.7:443 flagged by rule 4711"})"
    "\n";

void write_events(const fs::path& path, std::uint64_t mib) {
  fs::create_directories(path.parent_path());
  std::string block;
  while (block.size() < (1u << 20)) block += kEventLine;
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  for (std::uint64_t written = 0; written < mib * 1048576; written += block.size()) out << block;
}

void append_event(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  if (fd < 0) return;
  [[maybe_unused]] ssize_t n = ::write(fd, kEventLine.data(), kEventLine.size());
  ::close(fd);
}

// "logs.jsonl" of state.range(0) MiB and "threats.jsonl" of a tenth of it, each growing by
// one event before every pass.
void BM_pass_with_growing_logs(benchmark::State& state) {
  const auto mib = static_cast<std::uint64_t>(state.range(0));
  StartedAgent a([&](const test::TempDir& dir) {
    write_events(dir.path() / "opt/quorvi/data/logs.jsonl", mib);
    write_events(dir.path() / "opt/quorvi/data/threats.jsonl", std::max<std::uint64_t>(1, mib / 10));
  });
  if (!a.agent) {
    state.SkipWithError(a.error.c_str());
    return;
  }
  a.pass();
  std::chrono::nanoseconds cpu{0};
  for (auto _ : state) {
    append_event(a.data_dir() / "logs.jsonl");
    append_event(a.data_dir() / "threats.jsonl");
    const auto before = bench::process_cpu();
    a.pass();
    cpu += bench::process_cpu() - before;
  }
  state.counters["cpu_ms_per_pass"] = ms(cpu) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_pass_with_growing_logs)
    ->Arg(1)
    ->Arg(1024)
    ->Iterations(20)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// ---- a large quarantine record ----

// "quarantine.json" of state.range(0) entries, unchanged between passes. Memory: resident
// memory after the passes less that before the first pass (run this one alone for a clean
// figure: --benchmark_filter=quarantine).
void BM_pass_with_quarantine_record(benchmark::State& state) {
  const auto entries = static_cast<std::size_t>(state.range(0));
  std::size_t record_bytes = 0;
  StartedAgent a([&](const test::TempDir& dir) {
    const std::string text = response::quarantine_info_json(quarantine_record(entries));
    record_bytes = text.size();
    dir.write("opt/quorvi/data/quarantine.json", text);
  });
  if (!a.agent) {
    state.SkipWithError(a.error.c_str());
    return;
  }
  const double rss_before = bench::proc_status("VmRSS");
  a.pass();
  // The daemon's passes are 10 s apart: a record written just now has long settled by the
  // next one (a record changed within the last 2 s is read again on every pass).
  std::this_thread::sleep_for(2500ms);
  std::chrono::nanoseconds cpu{0};
  for (auto _ : state) {
    const auto before = bench::process_cpu();
    a.pass();
    cpu += bench::process_cpu() - before;
  }
  state.counters["cpu_ms_per_pass"] = ms(cpu) / static_cast<double>(state.iterations());
  state.counters["rss_growth_mib"] = (bench::proc_status("VmRSS") - rss_before) / 1024.0;
  state.counters["record_mib"] = static_cast<double>(record_bytes) / 1048576.0;
}
BENCHMARK(BM_pass_with_quarantine_record)
    ->Arg(10000)
    ->Iterations(10)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

#if QUORVI_BENCH_KEPT_FIGURES
// Gathering the figures and building the body with the same record, without the post: kept
// between passes (the daemon's way now) against read afresh for every pass (the way before,
// still what collect_heartbeat_payload does without kept figures).
void gather_with_quarantine_record(benchmark::State& state, bool kept) {
  const auto entries = static_cast<std::size_t>(state.range(0));
  test::TempDir dir;
  const fs::path data = dir.path() / "data";
  dir.write("data/quarantine.json", response::quarantine_info_json(quarantine_record(entries)));
  std::this_thread::sleep_for(2500ms);  // settled, as between the daemon's passes
  KeptFigures figures;
  PayloadSources sources;
  sources.posture = [](const fs::path& d) { return read_posture_records(d); };
  if (kept) sources.kept = &figures;
  std::size_t body = 0;
  const double rss_before = bench::proc_status("VmRSS");
  for (auto _ : state) {
    const HeartbeatPayload p = collect_heartbeat_payload({}, data, true, 0, sources);
    body = payload_body(p).size();
  }
  state.counters["body_mib"] = static_cast<double>(body) / 1048576.0;
  state.counters["rss_growth_mib"] = (bench::proc_status("VmRSS") - rss_before) / 1024.0;
}
BENCHMARK_CAPTURE(gather_with_quarantine_record, kept, true)
    ->Arg(10000)
    ->MeasureProcessCPUTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(gather_with_quarantine_record, read_every_pass, false)
    ->Arg(10000)
    ->Iterations(10)
    ->MeasureProcessCPUTime()
    ->Unit(benchmark::kMillisecond);
#endif

// ---- signed commands ----

// The signing key of the fake SOC of these benchmarks, provisioned in the agent's state
// directory as "soc_keys.json".
const crypto::Ed25519KeyPair& signing_key() {
  static const crypto::Ed25519KeyPair key = *crypto::Ed25519KeyPair::generate();
  return key;
}

void provision_key(const test::TempDir& dir) {
  const fs::path file = dir.write("var/lib/quorvi/soc_keys.json",
                                  R"({"bench":")" + text::hex_encode(signing_key().public_key) + R"("})");
  fs::permissions(file, fs::perms(0600));
}

// A reply of `count` signed commands for `agent_id`, each with its own nonce.
std::string signed_reply(std::size_t count, const std::string& agent_id, std::size_t& serial) {
  const UtcTime now = system_clock()->now_utc();
  Json commands = Json::array();
  for (std::size_t i = 0; i < count; ++i, ++serial) {
    CommandPayload p;
    p.id = "cmd-" + std::to_string(serial);
    p.action = "block_ip";
    p.params["ip"] = "203.0.113.7";
    p.issued_at = now;
    p.expires_at = now + std::chrono::hours(1);
    p.agent_id = agent_id;
    p.nonce = "nonce-" + std::to_string(serial) + "-0123456789abcdef0123456789abcdef";
    const std::string text = *canonical_command_json(p);
    const auto sig = *signing_key().sign({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
    Json c = Json::object();
    c["command"] = *json::parse_strict(text);
    c["signature"] = text::hex_encode(sig);
    c["key_id"] = "bench";
    commands.push_back(std::move(c));
  }
  Json reply = Json::object();
  reply["signed_commands"] = std::move(commands);
  return json::dump_compact(reply);
}

// A pass whose reply carries state.range(0) signed commands (block_ip, which the benchmark's
// executor refuses): verified, audited, run and acknowledged one by one.
void BM_pass_with_signed_commands(benchmark::State& state) {
  const auto count = static_cast<std::size_t>(state.range(0));
  StartedAgent a(provision_key);
  if (!a.agent) {
    state.SkipWithError(a.error.c_str());
    return;
  }
  a.pass();
  std::size_t serial = 0;
  std::chrono::nanoseconds cpu{0};
  for (auto _ : state) {
    {
      std::ofstream reply(soc->reply_file(), std::ios::binary | std::ios::trunc);
      reply << signed_reply(count, a.agent->identity().system_uuid, serial);
    }
    const auto before = bench::process_cpu();
    a.pass();
    cpu += bench::process_cpu() - before;
  }
  fs::remove(soc->reply_file());
  state.counters["cpu_ms_per_pass"] = ms(cpu) / static_cast<double>(state.iterations());
  if (count != 0) {
    state.counters["cpu_ms_per_command"] =
        ms(cpu) / static_cast<double>(state.iterations()) / static_cast<double>(count);
  }
}
BENCHMARK(BM_pass_with_signed_commands)
    ->Arg(0)
    ->Arg(1)
    ->Arg(10)
    ->Arg(100)
    ->Iterations(10)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// The Ed25519 verification of one command's canonical text: what every signed command costs
// at the least.
void BM_ed25519_verify(benchmark::State& state) {
  CommandPayload p;
  p.id = "cmd-1";
  p.action = "block_ip";
  p.params["ip"] = "203.0.113.7";
  p.nonce = std::string(48, 'n');
  const std::string text = *canonical_command_json(p);
  const std::span<const std::uint8_t> message(reinterpret_cast<const std::uint8_t*>(text.data()),
                                              text.size());
  const auto sig = *signing_key().sign(message);
  for (auto _ : state)
    benchmark::DoNotOptimize(crypto::ed25519_verify(signing_key().public_key, message, sig));
}
BENCHMARK(BM_ed25519_verify)->Unit(benchmark::kMicrosecond);

// ---- the nonce cache on its own ----

// A "command_nonces.json" of `count` nonces, all live for a day.
std::string nonce_file(std::size_t count) {
  const UtcTime expiry = system_clock()->now_utc() + std::chrono::hours(24);
  security::NonceCache::Map seen;
  for (std::size_t i = 0; i < count; ++i) {
    seen.emplace("nonce-" + std::to_string(i) + "-0123456789abcdef0123456789abcdef", expiry);
  }
  return security::nonce_cache_json(seen);
}

// Loading a cache of state.range(0) live nonces, as the start-up does.
void BM_nonce_cache_load(benchmark::State& state) {
  test::TempDir dir;
  dir.write("command_nonces.json", nonce_file(static_cast<std::size_t>(state.range(0))));
  for (auto _ : state) {
    auto cache = security::NonceCache::load(dir.path());
    if (!cache) state.SkipWithError(cache.error().what().c_str());
    benchmark::DoNotOptimize(cache);
  }
}
BENCHMARK(BM_nonce_cache_load)->Arg(64000)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

// The text of a cache of state.range(0) live nonces, the part of a write done in memory.
void BM_nonce_cache_text(benchmark::State& state) {
  Result<security::NonceCache::Map> seen =
      security::parse_nonce_cache(nonce_file(static_cast<std::size_t>(state.range(0))));
  if (!seen) {
    state.SkipWithError(seen.error().what().c_str());
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(security::nonce_cache_json(*seen));
}
BENCHMARK(BM_nonce_cache_text)->Arg(64000)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

// One accepted nonce while state.range(0) are live: one line appended to the journal and
// flushed to the disk (the whole file is written again once the journal is as long as it).
void BM_nonce_cache_write(benchmark::State& state) {
  test::TempDir dir;
  dir.write("command_nonces.json", nonce_file(static_cast<std::size_t>(state.range(0))));
  auto cache = security::NonceCache::load(dir.path());
  if (!cache) {
    state.SkipWithError(cache.error().what().c_str());
    return;
  }
  const UtcTime expiry = system_clock()->now_utc() + std::chrono::hours(1);
  std::size_t serial = 0;
  for (auto _ : state) {
    if (!cache->check_and_record("fresh-" + std::to_string(serial++) + "-0123456789abcdef0123456789",
                                 expiry)) {
      state.SkipWithError("nonce refused");
    }
  }
  state.counters["file_mib"] =
      static_cast<double>(fs::file_size(dir.path() / "command_nonces.json")) / 1048576.0;
}
BENCHMARK(BM_nonce_cache_write)->Arg(64000)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

// The start-up after a crash at the worst: state.range(0) live nonces in the file and as many
// in the journal, which is the longest it grows; both are read and the file written whole.
void BM_nonce_cache_load_with_journal(benchmark::State& state) {
  const auto count = static_cast<std::size_t>(state.range(0));
  test::TempDir dir;
  const std::string file = nonce_file(count);
  const UtcTime expiry = system_clock()->now_utc() + std::chrono::hours(24);
  std::string journal;
  for (std::size_t i = 0; i < count; ++i) {
    journal += R"({"nonce":"journal-)" + std::to_string(i) +
               R"(-0123456789abcdef0123456789abcdef","expires_at":")" + format_rfc3339(expiry) + "\"}\n";
  }
  for (auto _ : state) {
    state.PauseTiming();
    dir.write("command_nonces.json", file);
    dir.write("command_nonces.journal", journal);
    state.ResumeTiming();
    auto cache = security::NonceCache::load(dir.path());
    if (!cache) state.SkipWithError(cache.error().what().c_str());
    benchmark::DoNotOptimize(cache);
  }
}
BENCHMARK(BM_nonce_cache_load_with_journal)
    ->Arg(64000)
    ->Iterations(3)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// ---- the allowlist ----

// Saving the allowlist of every reply when it is the same as the last one.
void BM_save_unchanged_allowlist(benchmark::State& state) {
  test::TempDir dir;
  std::vector<AllowlistEntry> list;
  for (int i = 0; i < 20; ++i) {
    list.push_back({"rule-" + std::to_string(i), "/usr/bin/tool" + std::to_string(i), "network", "soc"});
  }
  for (auto _ : state) {
    if (!save_allowlist(dir.path(), list)) state.SkipWithError("save failed");
  }
}
BENCHMARK(BM_save_unchanged_allowlist)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) { return quorvi::bench::benchmarks_main(argc, argv); }
