// Verification of signed commands on one core: the whole check (key lookup, hex decoding,
// canonical text, Ed25519, dates, agent, nonce) against the bare Ed25519 verification of the
// same text in the same run.
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>
#include <vector>

#include "common/crypto.h"
#include "common/text.h"
#include "heartbeat/signature.h"

namespace {

using namespace quorvi;
using namespace quorvi::heartbeat;

// The count is also the length of one pass: after 4096 verifications the benchmark starts over
// with a fresh nonce cache.
constexpr std::size_t kCommands = 4096;
// The same agent id goes into every payload and into the host identity below, so that the agent
// comparison in the full check matches.
const std::string kAgent = "5F0C1D2E-3A4B-5C6D-7E8F-90A1B2C3D4E5";

struct Fixture {
  crypto::Ed25519KeyPair key = *crypto::Ed25519KeyPair::generate();
  PubKeyRegistry registry;
  std::vector<SignedCommand> commands;
  HostIdentity identity{"bench", "00:11:22:33:44:55", kAgent, "127.0.0.1", "macos"};

  // Builds 4096 commands that differ only in id and nonce. Each is signed over its canonical JSON
  // text and stored with its hex signature and the key id "soc-1", which is registered with the
  // public key just above.
  Fixture() {
    registry.insert("soc-1", key.public_key);
    const UtcTime now = quorvi::system_clock()->now_utc();
    for (std::size_t i = 0; i < kCommands; ++i) {
      CommandPayload p;
      p.id = "cmd-" + std::to_string(i);
      p.action = "block_ip";
      p.params["ip"] = "203.0.113.7";
      p.params["reason"] = "bench";
      p.issued_at = now;
      // Valid for 24 hours from construction, so the date checks pass as long as a run stays
      // inside that window.
      p.expires_at = now + std::chrono::hours(24);
      p.agent_id = kAgent;
      p.nonce = "nonce-" + std::to_string(i) + "-0123456789abcdef0123456789abcdef";
      std::string text = *canonical_command_json(p);
      auto sig = *key.sign({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
      commands.push_back(SignedCommand{p, text::hex_encode(sig), "soc-1"});
    }
  }
};

// A function-local static: the key, registry and 4096 signatures are built once, on the first call
// before any timed loop, and both benchmarks share them.
Fixture& fixture() {
  static Fixture f;
  return f;
}

void BM_verify_signed_command(benchmark::State& state) {
  Fixture& f = fixture();
  auto nonces = security::NonceCache::in_memory();
  std::size_t i = 0;
  for (auto _ : state) {
    // The index and the nonce cache are reset together, with timing paused, so each pass over the
    // commands starts with an empty in-memory cache instead of one that already holds those
    // nonces.
    if (i == kCommands) {
      state.PauseTiming();
      nonces = security::NonceCache::in_memory();
      i = 0;
      state.ResumeTiming();
    }
    auto verified = verify_signed_command(f.commands[i++], f.registry, nonces, f.identity, *system_clock());
    if (!verified) state.SkipWithError(verified.error().message().c_str());
    benchmark::DoNotOptimize(verified);
  }
  state.counters["verifications_per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_ed25519_verify_baseline(benchmark::State& state) {
  Fixture& f = fixture();
  // The text and the signature of command 0 are rebuilt and decoded outside the loop, so the loop
  // times only the bare Ed25519 check on the same bytes the full check signs.
  std::string text = *canonical_command_json(f.commands[0].command);
  auto sig = *text::hex_decode(f.commands[0].signature);
  for (auto _ : state) {
    bool ok = crypto::ed25519_verify(f.key.public_key,
                                     {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()},
                                     std::span<const std::uint8_t, 64>(sig.data(), 64));
    benchmark::DoNotOptimize(ok);
  }
  // kIsRate divides the iteration count by the elapsed seconds, giving a figure in the same unit
  // as the full check's counter.
  state.counters["verifications_per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

BENCHMARK(BM_ed25519_verify_baseline)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_verify_signed_command)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
