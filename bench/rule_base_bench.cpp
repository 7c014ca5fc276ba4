// Building the encrypted rule base: 50,000 rules of 2 KiB on average, each hashed, sealed
// with AES-256-GCM under a fresh nonce and inserted through one prepared statement in one
// transaction, against a bare SQLite loop that inserts the same rows unencrypted the same
// way, in the same run. Goal: the build within 1.5 times the bare loop.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "common/rules/base_regles.h"
#include "common/sqlite.h"
#include "common/time.h"

namespace {

using namespace quorvi;
using namespace quorvi::rules;

constexpr std::size_t kRules = 50000;

struct Fixture {
  std::vector<RuleRow> rows;
  std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("rule_base_bench_" + std::to_string(::getpid()));
  crypto::Aes256Key key{};

  Fixture() {
    std::mt19937_64 random(42);
    std::uniform_int_distribution<std::size_t> size(1024, 3072);  // 2 KiB on average
    std::uniform_int_distribution<int> letter('a', 'z');
    for (std::size_t i = 0; i < kRules; ++i) {
      std::string content = "rule r" + std::to_string(i) + " {\n  strings:\n";
      const std::size_t target = size(random);
      while (content.size() < target) {
        content += "    $s = \"";
        for (int k = 0; k < 40; ++k) content += static_cast<char>(letter(random));
        content += "\"\n";
      }
      content += "  condition: any of them\n}\n";
      rows.push_back(RuleRow{"rule_" + std::to_string(i) + ".yar", "macos", i % 2 ? "yara" : "sigma",
                             "analyze", std::move(content)});
    }
    (void)rule_set_fingerprint(rows);  // name order, as the build takes them
    std::filesystem::create_directories(dir);
    for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i * 7);
  }
  ~Fixture() {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void report_size(benchmark::State& state) {
  std::uint64_t bytes = 0;
  for (const RuleRow& row : fixture().rows) bytes += row.contenu.size();
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes) * state.iterations());
  state.counters["rules"] = static_cast<double>(kRules);
}

void BM_build_encrypted_rule_base(benchmark::State& state) {
  Fixture& f = fixture();
  const std::filesystem::path path = f.dir / "bdd.nouvelle";
  SystemClock clock;
  for (auto _ : state) {
    std::filesystem::remove(path);
    Result<std::string> fingerprint = write_rule_base(path, f.rows, f.key, clock);
    if (!fingerprint) state.SkipWithError(fingerprint.error().what().c_str());
    benchmark::DoNotOptimize(fingerprint);
  }
  report_size(state);
}
BENCHMARK(BM_build_encrypted_rule_base)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);

// The baseline: the same schema, rows and statement, nothing hashed or sealed.
void BM_bare_sqlite_insert_loop(benchmark::State& state) {
  Fixture& f = fixture();
  const std::filesystem::path path = f.dir / "bare.db";
  const std::vector<std::uint8_t> no_nonce(12, 0);
  for (auto _ : state) {
    std::filesystem::remove(path);
    auto db = sqlite::Database::open(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX);
    (void)db->exec(kRuleBaseSchema);
    (void)db->exec("BEGIN DEFERRED");
    auto insert = db->prepare(kInsertRuleSql);
    for (const RuleRow& row : f.rows) {
      (void)insert->bind_text(1, row.nom);
      (void)insert->bind_text(2, row.plateforme);
      (void)insert->bind_text(3, row.famille);
      (void)insert->bind_text(4, row.niveau_action);
      (void)insert->bind_blob(5, no_nonce);
      (void)insert->bind_blob(
          6, {reinterpret_cast<const std::uint8_t*>(row.contenu.data()), row.contenu.size()});
      (void)insert->bind_text(7, "");
      (void)insert->run();
      (void)insert->reset();
    }
    insert->finalize();
    (void)db->exec("COMMIT");
    (void)db->close();
  }
  report_size(state);
}
BENCHMARK(BM_bare_sqlite_insert_loop)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);

}  // namespace

BENCHMARK_MAIN();
